// kiv/status.hpp - looking at the store and mending it: the members of a
// home and the state of each worktree, the seed repository, the sync's
// health, a sync run on request, and the repair steps that put right what
// interrupted work left behind.
//
// Everything that only looks (list_members, seed_state, member_status,
// stash_entries, payload_log, sync_status, store_status, prunable_worktrees,
// plan_repair) reads files and runs read-only git commands: it never talks to
// the network, never takes a lock, never writes a byte under the home and
// never creates a directory there (the home root itself aside, which
// home_root() creates when it is missing). Each git command runs under a
// deadline of 5 s.
//
// These are the functions the kiv-store program is made of; a tool that
// wants to show or mend the store calls them the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"
#include "kiv/io_error.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"

namespace kiv {

// ---------------------------------------------------------------------------
// Members and the seed repository

// An agent or a project of the home.
struct Member {
  TrackedKind kind = TrackedKind::Agent;
  std::string id;

  friend bool operator==(const Member&, const Member&) = default;
};

// "agent" or "project".
std::string_view kind_name(TrackedKind kind) noexcept;

// The directories under tracked_dir()/agents and tracked_dir()/projects
// whose names are valid ids (is_valid_id()), agents first, each kind sorted
// by id. A directory counts whether or not it is a worktree yet; other
// entries (files, the aside directories of a salvage, names that are no ids)
// do not. Empty when the tracked directory does not exist.
std::vector<Member> list_members();

// What a bootstrap has made of the seed repository.
enum class SeedState {
  Missing,     // no HEAD in tracked_dir()/seed: nothing made yet
  Incomplete,  // HEAD there, but main missing or HEAD not naming it: a bootstrap cut short
  Complete,    // HEAD names main, and main exists
};

// "missing", "incomplete", "complete".
std::string_view seed_state_name(SeedState state) noexcept;

// The seed repository's state, from git's files alone (no git command). The
// same test ensure_seed_repo() uses to tell whether it must bootstrap.
SeedState seed_state();

// ---------------------------------------------------------------------------
// One member's worktree

// A worktree's index.lock: git holds it while it changes the index, and a git
// that died leaves it behind, which then stops every commit.
struct IndexLock {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  // Now minus its modification time, in whole seconds; negative when it was
  // modified in the future.
  std::chrono::seconds age{0};
  // The store's rule (the one ensure_member_worktree() applies): empty and
  // more than 60 s old. A lock that is not stale may belong to a running git.
  bool stale = false;

  friend bool operator==(const IndexLock&, const IndexLock&) = default;
};

// The member's index.lock, in the private directory its `.git` file names;
// std::nullopt when there is none, the id is invalid or the member has no
// worktree.
std::optional<IndexLock> index_lock(TrackedKind kind, std::string_view id);

// What remove_stale_index_lock() did.
enum class LockRemoval {
  NoLock,    // there was none
  NotStale,  // there is one, but the store's rule does not call it stale
  Removed,
  Failed,  // stale, but it could not be removed
};

// Removes the member's index.lock when it is stale by the store's rule,
// writing the store's line about it on standard error ("tracked: removed
// stale index.lock at ..." or the WARNING when removing fails). This is
// clear_stale_index_lock() with its outcome. An invalid id is NoLock.
LockRemoval remove_stale_index_lock(TrackedKind kind, std::string_view id);

// An entry of the repository's stash that a sync made for a branch.
struct StashEntry {
  std::string commit;   // the entry's commit id
  std::string subject;  // git's reflog subject, "On a-tovan: kiv-sync a-tovan"

  friend bool operator==(const StashEntry&, const StashEntry&) = default;
};

// The entries of the shared stash marked for the member's branch ("kiv-sync
// <branch>"), newest first: files a sync set aside and has not put back.
// Costs no git command when the stash log mentions none. Empty for an invalid
// id, a member without a worktree, or when git cannot list the stash.
std::vector<StashEntry> stash_entries(TrackedKind kind, std::string_view id);

// The newest commit of a worktree.
struct CommitSummary {
  std::string short_id;
  std::int64_t time = 0;  // committer time, Unix seconds
  std::string subject;

  friend bool operator==(const CommitSummary&, const CommitSummary&) = default;
};

struct AheadBehind {
  std::uint32_t ahead = 0;   // commits of the branch the remote-tracking branch lacks
  std::uint32_t behind = 0;  // and the other way round

  friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

// Problems of a member that need a person; the texts are stable (they are
// part of kiv-store's JSON).
inline constexpr std::string_view kProblemNotAWorktree = "not-a-worktree";
inline constexpr std::string_view kProblemRebaseInProgress = "rebase-in-progress";
inline constexpr std::string_view kProblemStaleIndexLock = "stale-index-lock";
inline constexpr std::string_view kProblemStashedFiles = "stashed-files";
inline constexpr std::string_view kProblemOriginDiffers = "origin-differs";
inline constexpr std::string_view kProblemGitFailed = "git-failed";

// Everything about one member's worktree that can be read without the
// network. Fields that need git are empty when git could not answer; the
// first such failure is in `git_error`.
struct MemberStatus {
  Member member;
  std::filesystem::path dir;
  std::string branch;     // branch_name() of the member: the branch it should be on
  bool worktree = false;  // `.git` exists in `dir`; every field below needs it
  // The branch checked out (during a rebase: the branch being rebased);
  // std::nullopt for a detached HEAD.
  std::optional<std::string> checked_out;
  std::optional<CommitSummary> last_commit;
  std::size_t uncommitted = 0;  // tracked files changed, deleted or in conflict
  std::size_t untracked = 0;
  bool rebase_in_progress = false;
  std::optional<IndexLock> index_lock;
  std::vector<StashEntry> stash;
  std::optional<std::string> origin_url;  // std::nullopt: no origin
  // Whether `origin` is the remote_url of the sync settings; std::nullopt when
  // no remote_url is configured.
  std::optional<bool> origin_matches;
  // Against refs/remotes/origin/<branch> as last fetched or pushed;
  // std::nullopt when there is no such ref.
  std::optional<AheadBehind> ahead_behind;
  std::optional<std::string> git_error;

  // The problem texts above that apply, in the order they are declared.
  [[nodiscard]] std::vector<std::string_view> problems() const;

  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

// The status of one member. InvalidId for an id that breaks the id rule;
// otherwise always a status, also for a member that does not exist (worktree
// false; then `not-a-worktree` is among its problems only when its directory
// exists). Runs at most four git commands: status, the last commit, the
// origin URL and, when the remote-tracking branch exists, the ahead/behind
// count.
TrackedResult<MemberStatus> member_status(TrackedKind kind, std::string_view id);

// ---------------------------------------------------------------------------
// The sync's health

inline constexpr std::string_view kProblemSyncFailing = "sync-failing";
inline constexpr std::string_view kProblemRetryWindowOpen = "retry-window-open";

struct SyncStatus {
  SyncSettings settings;
  std::string now;  // the time the figures below were taken at
  // next_retry_after_ts lies after `now`: post_commit_sync() does nothing
  // until then. The same test the sync applies.
  bool retry_window_open = false;
  // now - last_failure_ts; std::nullopt without a readable failure time.
  std::optional<std::chrono::seconds> since_last_failure;
  // next_retry_after_ts - now (negative once passed); std::nullopt without a
  // readable retry time.
  std::optional<std::chrono::seconds> until_next_retry;

  // sync-failing when the state is Failing; retry-window-open when sync is
  // enabled and the window is open.
  [[nodiscard]] std::vector<std::string_view> problems() const;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// The sync section with its times worked out against utc_now_text(), or
// against `now` (the store's timestamp form).
SyncStatus sync_status();
SyncStatus sync_status(std::string_view now);

// ---------------------------------------------------------------------------
// The whole home

inline constexpr std::string_view kProblemSeedIncomplete = "seed-incomplete";

struct StoreStatus {
  std::filesystem::path home;
  std::filesystem::path seed;
  SeedState seed_state = SeedState::Missing;
  std::vector<MemberStatus> members;
  SyncStatus sync;

  // Whether anything needs a person: an incomplete seed, or a problem of the
  // sync or of a member.
  [[nodiscard]] bool needs_attention() const;
};

// The status of the given members (all of list_members() when `only` is
// empty), the seed and the sync. Members named in `only` are looked at
// whether or not they exist; InvalidId for the first invalid id among them.
TrackedResult<StoreStatus> store_status(const std::vector<Member>& only = {});

// ---------------------------------------------------------------------------
// Payload history

// A commit of an agent's branch that is not on main, with its provenance
// trailers (see format_trailers()). A trailer the commit does not carry is
// empty.
struct PayloadCommit {
  std::string id;
  std::string short_id;
  std::int64_t time = 0;  // committer time, Unix seconds
  std::string subject;
  std::string machine;
  std::string project;
  std::string branch;
  std::string head_sha;
  std::string head_subject;

  friend bool operator==(const PayloadCommit&, const PayloadCommit&) = default;
};

// The newest `limit` commits of the agent's branch that main does not have,
// newest first, read from the seed repository. InvalidId for an invalid id;
// GitFailed when the branch does not exist or git fails.
TrackedResult<std::vector<PayloadCommit>> payload_log(std::string_view agent, std::size_t limit);

// ---------------------------------------------------------------------------
// Sync on request, and resuming a sync that stopped

// What sync_agent() did.
struct SyncRun {
  enum class Skip {
    None,             // it ran
    NotEnabled,       // the state is not Enabled (see `state`)
    RetryWindowOpen,  // a failure's retry time lies ahead (see `retry_after`)
  };
  Skip skipped = Skip::None;
  SyncState state = SyncState::Unset;
  std::optional<std::string> retry_after;
  // When it ran: what sync_branch() came to.
  SyncReport report;

  // It ran, and the remote has the branch as it is here.
  [[nodiscard]] bool pushed() const {
    return skipped == Skip::None && (report.outcome == SyncReport::Outcome::Pushed ||
                                     report.outcome == SyncReport::Outcome::UpToDate);
  }
};

// The post-commit sync of an agent's branch, run now: the worktree is handed
// out as ensure_worktree() does (which wires `origin` and puts right what an
// interrupted sync left), then, when sync is enabled and (unless
// `ignore_retry_window`) no retry window is open, sync_branch(), whose
// outcome is recorded as always. InvalidId for an
// invalid id; an Io error (no_such_file_or_directory) for an agent without a
// worktree, which is never created here; ensure_worktree()'s error when the
// worktree cannot be handed out.
TrackedResult<SyncRun> sync_agent(std::string_view agent, bool ignore_retry_window);

// What resume_sync() did.
enum class ResumeOutcome {
  Resumed,     // the state was Failing: now Enabled, failure fields cleared
  Cleared,     // the state was Enabled with failures recorded: fields cleared
  WasHealthy,  // Enabled without failures: nothing changed
  NotEnabled,  // Unset, Declined or RemindLater: the user's choice, left alone
};

// After the remote is back: turns a Failing sync back to Enabled and clears
// consecutive_failures, last_failure_ts, last_failure_reason and
// next_retry_after_ts, so that the next payload commit syncs. An Enabled sync
// only has those fields cleared (its retry window closes). recovered_aborts,
// the remote and the wider tool's fields are kept. The error of
// save_sync_settings() when the file cannot be written.
std::expected<ResumeOutcome, IoError> resume_sync();

// ---------------------------------------------------------------------------
// Repair

// A registration of a worktree in the seed repository that git would prune.
struct PrunableWorktree {
  std::string path;    // where the worktree was
  std::string reason;  // git's words, e.g. "gitdir file points to non-existent location"

  friend bool operator==(const PrunableWorktree&, const PrunableWorktree&) = default;
};

// The registrations `git worktree prune` would drop (`git worktree list
// --porcelain`). Empty when the seed is not complete or git fails.
std::vector<PrunableWorktree> prunable_worktrees();

// `git worktree prune` in the seed, under the lock that serialises the seed's
// administration.
TrackedResult<void> prune_worktrees();

// Points the worktree's `origin` at the configured remote_url: added when
// missing, changed when it points elsewhere (which wire_origin() never does;
// the remote is shared by every worktree of the seed). Returns whether it
// changed anything; GitFailed("no remote_url is configured") without one.
TrackedResult<bool> rewire_origin(const std::filesystem::path& worktree);

// One step of a repair.
struct RepairAction {
  enum class Step {
    CompleteSeed,     // ensure_seed_repo() on an incomplete seed
    PruneWorktrees,   // prune_worktrees(); `subject` is the registration
    RemoveStaleLock,  // remove_stale_index_lock(); `subject` is the lock
    EndRebase,        // abort_interrupted_rebase(), which keeps what was written since
    RestoreStash,     // restore_stranded_entries(); `subject` is the entry's commit
    RewireOrigin,     // rewire_origin(); `subject` is the URL it had
    // ensure_member_worktree() for a member directory that holds files but
    // is no worktree (written while git was missing): the salvage makes it
    // one without losing a file. `subject` is the directory.
    SalvageWorktree,
  };
  Step step = Step::CompleteSeed;
  std::optional<Member> member;  // the member it concerns; none for the seed
  std::string subject;
  bool done = false;  // false in a plan, and when it failed
  std::string error;  // why it failed; empty otherwise

  friend bool operator==(const RepairAction&, const RepairAction&) = default;
};

// "complete-seed", "prune-worktree", "remove-stale-lock", "end-rebase",
// "restore-stash", "rewire-origin", "salvage-worktree".
std::string_view repair_step_name(RepairAction::Step step) noexcept;

struct RepairOptions {
  bool rewire_origin = false;  // also point an origin that differs at remote_url
};

// What repair() would do, in the order it would do it: complete an
// incomplete seed, prune dead registrations, then for each member with a
// worktree remove a stale lock, end a rebase under way, restore its stranded
// stash entries and (with rewire_origin) rewire its origin, and for each
// member directory that is no worktree salvage it. Changes nothing.
std::vector<RepairAction> plan_repair(const RepairOptions& options = {});

// Carries out the plan, step by step, and returns each step with its
// outcome. A step that fails does not stop the others. The store's own lines
// about what it did go to standard error as always.
std::vector<RepairAction> repair(const RepairOptions& options = {});

}  // namespace kiv
