// kiv/tracked.hpp - the tracked store: error kinds, the shared repository,
// member worktrees, payload commits and the legacy layout migration.
//
// Every store operation that can fail returns std::expected<T, TrackedError>.
// Store operations run on the caller's thread, one git command at a time.
// Requests for different members may come from several threads and processes
// at once; callers must not work on the same worktree from two threads or
// processes at once. The environment (KIV_HOME) is read on every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"
#include "kiv/io_error.hpp"
#include "kiv/owlery.hpp"

namespace kiv {

// ---------------------------------------------------------------------------
// Error kinds

class TrackedError {
 public:
  enum class Kind {
    GitUnavailable,  // the git program could not be started at all
    GitFailed,       // a git command timed out or failed; the text says how
    Io,              // a file-system or process I/O operation failed
    InvalidId,       // an agent or project id broke the id rule
    WorktreeFailed,  // creating or salvaging a worktree failed (not a timeout)
    InvalidTrigger,  // a trigger name is not boot, pulse, commune or signoff
    // An object, ref or index of the member's branch cannot be read (what a
    // power cut leaves); the text names it. repair() (kiv/status.hpp) mends
    // it from the remote or the worktree.
    RepositoryDamaged,
  };

  static TrackedError git_unavailable() { return TrackedError(Kind::GitUnavailable, {}); }
  static TrackedError git_failed(std::string text) { return {Kind::GitFailed, std::move(text)}; }
  static TrackedError io(IoError error);
  static TrackedError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id)}; }
  static TrackedError worktree_failed(std::string text) {
    return {Kind::WorktreeFailed, std::move(text)};
  }
  static TrackedError invalid_trigger(std::string trigger) {
    return {Kind::InvalidTrigger, std::move(trigger)};
  }
  static TrackedError repository_damaged(std::string what) {
    return {Kind::RepositoryDamaged, std::move(what)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text payload; empty for GitUnavailable and Io. For
  // RepositoryDamaged, what is damaged ("object 3f2a... is empty").
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The Io payload; a default IoError for the other kinds.
  [[nodiscard]] const IoError& io_error() const noexcept { return io_error_; }

  // One line for people, e.g. "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)",
  // "repository damaged: object 3f2a... is empty (kiv-store repair mends it
  // from the remote or the worktree)".
  // git's text keeps its words, without its trailing line break and with
  // inner line breaks written as \n (text() holds it as git wrote it).
  [[nodiscard]] std::string message() const;
  // The variant and its payload, e.g. GitFailed("git timed out").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const TrackedError&, const TrackedError&) = default;

 private:
  TrackedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  IoError io_error_;
};

template <typename T>
using TrackedResult = std::expected<T, TrackedError>;

// A text between double quotes, with backslash escapes for backslash, double
// quote, tab (\t), carriage return (\r), line feed (\n), NUL (\0) and \u{hex}
// for every other non-printable character. Invalid UTF-8 shows as U+FFFD.
std::string quoted_form(std::string_view text);

// The longest id: with the longest file names git makes for it ("a-<id>.lock")
// it stays within one path component of every file system, and the paths of
// a worktree's files within the 260 characters that programs without
// long-path support can open on Windows, for a home of usual depth.
inline constexpr std::size_t kMaxIdLength = 64;

// The id rule: non-empty, at most kMaxIdLength characters, only ASCII
// letters, ASCII digits, '_' and '-', and not a name Windows reserves for a
// device (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, in any case) on any
// system, since an agent's branch goes to every machine that syncs it.
// InvalidId says "(must match [A-Za-z0-9_-]+)" for the first two parts, and
// "(longer than 64 characters)" or "(a device name on Windows)" for the
// others.
bool is_valid_id(std::string_view id) noexcept;

// Whether `branch` is one of the store's own: "a-" or "p-" followed by a
// valid id. The sync takes no other branch.
bool is_store_branch(std::string_view branch) noexcept;

// Turns a runner failure into the store's error kind: SpawnFailed becomes
// GitUnavailable (writing, once per process, "WARNING: git unavailable —
// tracked-dir not versioned (commune/signoff still functional)"), TimedOut
// becomes GitFailed("git timed out"), NonZeroExit GitFailed(git's standard
// error, or its standard output when the error is blank), WaitFailed Io, and
// InvalidArgument Io with std::errc::invalid_argument (the caller's mistake:
// no warning).
TrackedError from_git_failure(const GitError& error);

// ---------------------------------------------------------------------------
// The shared repository and member worktrees

// Makes sure the seed repository (tracked_dir()/seed, bare) exists and returns
// its path. On first use: `git init --bare`, three settings, its attributes
// (info/attributes), and main holding one commit "init: tracked seed" of the
// empty tree by kiv-bootstrap. Later (HEAD names main and main exists):
// nothing, not one git command. A repository an earlier bootstrap left
// unfinished is completed. Either way, the first call on a thread then runs
// migrate_legacy_layout().
//
// Threads and processes may make requests on one home at once: the work that
// changes the seed's administration (bootstrap, prune, worktree add) is
// serialised by a lock file in tracked_dir(), and the migration runs once at a
// time per home.
TrackedResult<std::filesystem::path> ensure_seed_repo();

// Makes sure the member's worktree exists and returns its directory,
// tracked_dir()/{agents,projects}/<id> on branch a-<id> / p-<id>:
//   - an invalid id is refused before anything is touched;
//   - a present worktree (its .git exists) whose registration in the seed no
//     longer names it (the home was moved: git keeps absolute paths) is
//     repaired (`git worktree repair`), never pruned;
//   - a present worktree has what interrupted work left put right before it
//     is handed out: stale lock files of the member and of the seed removed
//     (clear_stale_git_locks()), a move of its branch that a killed sync
//     left half made finished, and a rebase an earlier version left ended
//     without losing what was written since (see abort_interrupted_rebase());
//   - otherwise the branch is made from main; where git says it already
//     exists, dead registrations are pruned (every other worktree's repaired
//     first) and the existing branch is attached (which brings back a deleted
//     worktree directory with its committed files), and a directory filled
//     while git was missing is salvaged without losing its files.
// In the steady state (a present worktree, nothing to put right) this runs
// no git command at all.
TrackedResult<std::filesystem::path> ensure_member_worktree(TrackedKind kind, std::string_view id);

// ensure_member_worktree() for an agent, then wire_origin() on success.
TrackedResult<std::filesystem::path> ensure_worktree(std::string_view agent);

// Removes the member worktree's index.lock (in the private directory its .git
// file names) when it is empty and more than 60 seconds old (a git that died
// holding it), writing a line either way. An invalid id touches nothing.
// Never fails.
void clear_stale_index_lock(TrackedKind kind, std::string_view id);
// The same for an agent.
void clear_stale_index_lock(std::string_view id);

// What a handout of a present worktree removes: the member's index.lock by
// the rule above, and the other lock files of the member and of the seed
// that the store's rule calls stale (GitLock, kiv/status.hpp), each with a
// line "tracked: removed stale <what> at <path> (<why>)", or the WARNING
// when it cannot be removed. An invalid id touches nothing. Never fails.
void clear_stale_git_locks(TrackedKind kind, std::string_view id);

// Turns `dir`, which holds files but no .git, into a worktree on `branch`
// without losing anything: it is moved aside, git creates the worktree at
// `rel` (relative to `seed`), and its entries are moved back over what the
// branch brought, directory by directory: a file replaces the branch's file
// of that name, a directory the branch also has is merged into it. Only an
// entry that cannot go back (a file where the branch has a directory, a
// directory where it has a file, a move that fails) stays in the aside
// directory (`<name>.salvage-<UTC stamp>`), each reported on standard
// error; the salvage is then incomplete, a WorktreeFailed "salvage:
// incomplete: ..." naming the aside directory, although the worktree is
// made. When git cannot create the worktree, the directory is moved back.
// Every failure is a WorktreeFailed whose text begins "salvage: ".
TrackedResult<std::filesystem::path> salvage_worktree(std::string_view seed, std::string_view rel,
                                                      std::string_view branch,
                                                      const std::filesystem::path& dir,
                                                      std::chrono::nanoseconds deadline);

// ---------------------------------------------------------------------------
// Payload commits

// Commits `paths` (relative to the agent's worktree) as one commit on the
// agent's branch, with `message`, a blank line and the provenance trailers,
// by kiv-bootstrap; then runs the post-commit sync, whose outcome never
// changes the result. Each git command has 500 ms. A worktree where another
// branch (or none) is checked out is refused (GitFailed, naming the branch
// and `kiv-store repair`) before anything is staged. On failure nothing is
// synced, and files stay in the worktree as they were (a path git cannot
// find stages none of the others).
TrackedResult<void> commit_agent_payload(std::string_view agent,
                                         const std::vector<std::string>& paths,
                                         std::string_view message);

// ensure_worktree() and commit_in_worktree(), without the sync.
TrackedResult<void> commit_agent_files(std::string_view agent,
                                       const std::vector<std::string>& paths,
                                       std::string_view message, std::chrono::nanoseconds deadline);

// Stages the paths literally, in one `git add` (one beginning with "-" or
// holding "*" is still just that path; a directory is staged with everything
// in it), stamps the message and commits everything staged. An empty list
// commits what is already staged; nothing staged is a GitFailed. A command
// that finds the index locked by another git (a person's `git status`) is
// tried again for a few seconds.
TrackedResult<void> commit_in_worktree(const std::filesystem::path& worktree,
                                       const std::vector<std::string>& paths,
                                       std::string_view message, std::chrono::nanoseconds deadline);

// ---------------------------------------------------------------------------
// The legacy flat layout

// Brings the old flat layout of tracked_dir() into worktrees: removes a
// repository at tracked_dir()/.git, and for each agent with flat files
// (<id>.log, <id>.md, <id>-memformat.xml) moves them into its worktree as
// daemon.log, live_context.md and memformat.xml, seeds its info.json and
// commits them, one commit per agent. A legacy file is removed only once its
// content is at its destination. Runs once per thread: ensure_seed_repo()
// calls it on every request, and later calls on the thread return 0 at once.
// Returns how many agents were committed; fails (Io) only when tracked_dir()
// cannot be listed. Reports each problem on standard error and goes on.
TrackedResult<std::size_t> migrate_legacy_layout(bool orphan_recovery);

// Writes a first info.json for the agent when its worktree has none (an
// invalid id writes nothing and returns false): this
// machine, the legacy record's project history, and the legacy record's
// modification time (else now) as the time of every entry. Returns whether it
// wrote one; an existing record is never changed.
bool seed_tracked_info(std::string_view agent);

// The placeholder e-mail address of the store's commit identity
// ("kiv-bootstrap"). It is given on the command line of each commit only and
// never written into a configuration.
inline constexpr std::string_view kCommitUserName = "kiv-bootstrap";
inline constexpr std::string_view kCommitUserEmail = "kiv-bootstrap@kiv.invalid";

}  // namespace kiv
