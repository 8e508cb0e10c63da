// kiv/sync.hpp - the post-commit sync of an agent's branch to a remote.
//
// When the sync section of settings.json says "enabled", every worktree gets
// an `origin` remote pointing at `remote_url`, and every payload commit is
// followed by a sync of the agent's branch. The sync never reports to its
// caller; its outcome is recorded in the settings file (consecutive
// failures, the reason, a retry time with growing backoff). A push that the
// remote answers with "no such repository" switches sync to "failing" until
// the user changes it back.
//
// What a sync does:
//   1. It pushes the branch. Nearly always nobody else wrote to it since the
//      last sync, the remote takes the new commits, and that is all: one
//      round trip, nothing local touched.
//   2. Only when the remote refuses because it has commits the branch lacks
//      (another machine ran the same agent) does it fetch them and replay the
//      branch's own commits onto them, local commits winning conflicting
//      hunks, in a scratch worktree of its own, never in the agent's.
//   3. The branch, and the agent's worktree with it, then move to the result,
//      but only where that touches nothing the agent has not committed: when
//      a path the move would write holds an uncommitted edit, an untracked or
//      ignored file, an empty directory or a link, nothing moves and the sync
//      is "deferred". That is not a failure and is not recorded: the next
//      commit tries again, with no backoff, and the agent commits its files
//      often. waiting_path() says which path waits.
//   4. Once moved, the branch is pushed.
// A sync never writes, moves, deletes or hides a byte the agent has not
// committed, and it never uses git's stash.
//
// The store calls wire_origin() after every successful worktree request and
// post_commit_sync() after every successful payload commit. sync_branch()
// is the same sync without the gate of the settings, with its outcome.
//
// Branches must be the store's own (is_store_branch(): "a-<id>", "p-<id>");
// any other, and a worktree path holding a NUL byte, is refused before git
// runs, and nothing is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/git.hpp"

namespace kiv {

// ---------------------------------------------------------------------------
// Sync

// Adds `origin` with the configured remote_url to the worktree when sync is
// enabled and the worktree has no `origin` yet. An existing `origin` is never
// changed, whatever it points to. Reports nothing.
//
// git keeps remotes in the repository's configuration, which every linked
// worktree of the seed shares: the first worktree wired gives every other
// one (and every later one) its `origin`, and a remote_url changed
// afterwards reaches none of them. rewire_origin() (kiv/status.hpp) changes
// it on request.
void wire_origin(const std::filesystem::path& worktree);

// The step of a sync an outcome comes from: only a push can find that the
// remote repository is missing.
enum class SyncStep { Fetch, Rebase, Push };

// A path of the agent's worktree whose uncommitted content keeps its branch
// from taking in the remote's commits, and why ("uncommitted changes",
// "untracked or ignored, where the remote has a file", ...). An empty path
// stands for the worktree as a whole: the move could not be worked out or
// made (git could not read the worktree, or could not write to it), which
// the next commit tries again.
struct WaitingPath {
  std::string path;  // relative to the worktree, with '/'; empty: the whole worktree
  std::string why;

  friend bool operator==(const WaitingPath&, const WaitingPath&) = default;
};

// What one sync of a branch came to.
struct SyncReport {
  enum class Outcome {
    Refused,   // not the store's branch, or the worktree is not on it: nothing ran
    UpToDate,  // the remote already had the branch as it is here
    Pushed,    // the remote took the branch's new commits
    Deferred,  // the remote has commits that would touch `waiting`: nothing moved
    Failed,    // `error` at `step`; recorded, and retried after the backoff
  };
  Outcome outcome = Outcome::Refused;
  // The branch moved onto the remote's commits before it was pushed.
  bool took_remote_commits = false;
  std::optional<WaitingPath> waiting;  // Deferred
  SyncStep step = SyncStep::Push;      // Failed
  std::optional<GitError> error;       // Failed, and Refused (why)
};

// Syncs `branch` of the worktree when sync is enabled and no retry window is
// open (sync_branch()): neither the settings file's nor, where the file
// could not take the last failures, this process's own (record_sync_outcome()),
// whichever ends later. Reports nothing; outcomes go into the settings file.
void post_commit_sync(std::string_view branch, const std::filesystem::path& worktree);

// One sync of `branch` of the worktree, as described at the top, whatever
// the settings say: first whatever a killed sync left is finished (a move
// half made) or removed (its scratch worktree), then push, and only when the
// remote refuses, reconcile_with_remote() and push again. Records the
// outcome (a success, or the failure of the step that ended it); a deferred
// or refused sync records nothing.
SyncReport sync_branch(std::string_view branch, const std::filesystem::path& worktree);

// Takes the remote's commits into the branch: fetches origin/<branch>,
// replays the branch's own commits onto it aside (local commits winning
// conflicting hunks), and moves the branch and the worktree to the result
// when that touches nothing uncommitted. Returns std::nullopt when the
// branch moved (or had nothing to take in), the path that waits when the
// move would touch uncommitted content (nothing moved, nothing recorded),
// or the failure of the fetch or the replay, which is recorded.
std::expected<std::optional<WaitingPath>, GitError> reconcile_with_remote(
    std::string_view branch, const std::filesystem::path& worktree);

// Pushes `branch` to origin and records the outcome.
std::expected<void, GitError> push_to_remote(std::string_view branch,
                                             const std::filesystem::path& worktree);

// When refs/remotes/origin/<branch>, as last fetched, has commits the branch
// lacks, and a path those commits change holds uncommitted content in the
// worktree: that path. What a deferred sync waits for, worked out without
// the network and without changing anything.
std::optional<WaitingPath> waiting_path(std::string_view branch,
                                        const std::filesystem::path& worktree);

// ---------------------------------------------------------------------------
// Sync health

// Now in UTC in the store's timestamp form, e.g. 2026-03-03T09:05:07Z.
std::string utc_now_text();

// Records the outcome of a sync's step in the sync section, at
// utc_now_text():
//   success          -> consecutive_failures 0, failure fields emptied;
//   remote missing   -> state "failing", reason "remote-404", failure time;
//                       only a push that exits non-zero with a standard error
//                       that is_remote_missing() accepts;
//   credentials      -> a fetch or a push that exits non-zero with a
//                       standard error that wants_credentials() accepts: as
//                       any other error (counted, with the backoff), with
//                       the reason "credentials-wanted: " followed by git's
//                       words, trimmed;
//   any other error  -> one more consecutive failure (saturating), failure
//                       time, reason ("nonzero: " and git's words, trimmed,
//                       "timeout", ...), next_retry_after_ts = now + backoff.
// A fetch's or a rebase's failure is never "remote missing", and a rebase's
// never "credentials", whatever its text says.
//
// When settings.json cannot be written (a read-only file system, a
// directory without write permission, a full disk), a failure still backs
// off, in this process only: the failures in a row and the next retry time
// are kept in the process's memory, for that settings file, and
// post_commit_sync() honours that window as it honours the file's, so a
// remote that keeps failing does not cost every commit the network deadline.
// A remote-missing answer that cannot be saved backs off the same way. The
// first such outcome in the process writes one line on standard error:
//   "WARNING: sync health cannot be recorded in <settings path>: <why> (backing off in this process only)"
// An outcome that reaches the file, and a success, forget the record. This
// is process-wide state, beside the two warned-once flags (git unavailable,
// provenance): one record, of the last outcome that could not be saved, and
// one warning flag.
void record_sync_outcome(SyncStep step, const GitOutput& outcome);
// The same at a given `now` (in the store's timestamp form).
void record_sync_outcome(SyncStep step, const GitOutput& outcome, std::string_view now);

// Whether the standard error of a push says that the remote repository does
// not exist. Only the remote's own not-found answers count: a hosting
// service's "Repository not found" or "remote: Repository" anywhere in the
// text, or a line that is git's own report of an HTTP 404,
// "fatal: repository '<url>' not found" (a carriage return before the line
// feed allowed). All case-sensitive. Other mentions of 404 (a path, a commit
// subject, an abbreviated hash) and the texts of `git daemon` and of a path
// remote that holds no repository do not count: those may be passing states
// of the remote and get the ordinary backoff.
bool is_remote_missing(std::string_view stderr_text) noexcept;

// Whether the standard error of a fetch or a push says that the remote
// wanted credentials this machine could not give without a person. The
// store's git may neither prompt nor start an askpass program (kiv/git.hpp),
// so git or ssh gives up and says why. Plain, case-sensitive substrings of
// their words under LC_ALL=C, anywhere in the text:
//   git:  "could not read Username", "could not read Password" (no helper
//         had them), "terminal prompts disabled", "Authentication failed"
//         (the server refused what a helper gave);
//   ssh:  "Permission denied (publickey", "(password",
//         "(keyboard-interactive", "(gssapi" (no key or method it could
//         use without asking), "Host key verification failed" (a host key
//         nobody has confirmed);
//   a hosting service: "HTTP Basic: Access denied".
// A remote that refuses a known user (HTTP 403, the daemon's "access
// denied"), a local "Permission denied" and an unreachable host do not
// count: no credentials would change those.
bool wants_credentials(std::string_view stderr_text) noexcept;

// The wait before the next sync after `consecutive_failures` failures in a
// row: 60 s, 300 s, 900 s, 3600 s, 21600 s, then 86400 s from the sixth on.
std::chrono::seconds backoff_for(std::uint32_t consecutive_failures) noexcept;

// `now` plus `backoff`, in the store's timestamp form; `now` unchanged when it
// cannot be parsed as an RFC 3339 date-time.
std::string next_retry_time(std::string_view now, std::chrono::seconds backoff);

// ---------------------------------------------------------------------------
// Interrupted-rebase recovery

// When the worktree is in the middle of a rebase (git's rebase-merge or
// rebase-apply is in its git directory, found through a `.git` directory or
// the "gitdir:" line of a `.git` file), which only earlier versions of the
// store (or a person) start there, ends it without losing what was written
// since it was interrupted: conflicts git left are settled (files git wrote
// go back to HEAD's version, files written since are kept), everything
// uncommitted is stashed, `git rebase --abort` puts the branch back, and the
// stashed files are written back. When the files cannot be set aside, the
// rebase is left as it is rather than aborted over them (the store then
// refuses to commit into the worktree until it is ended). A rebase whose
// state git cannot read (a full disk cut its start short), which no abort
// ends, is ended with `git rebase --quit`, which touches no file, and HEAD is
// put back on the branch it was rebasing. Counts the attempt in
// recovered_aborts (also when the abort failed) and returns true. Otherwise
// returns false without running git or touching the settings.
bool abort_interrupted_rebase(const std::filesystem::path& worktree);

// Earlier versions of the store set uncommitted files aside in the
// repository's shared stash while they synced, in entries marked "kiv-sync
// <branch>", and a killed process could leave one there. This puts such
// entries of `branch` back, newest first, each only when every file it holds
// is absent from the worktree or still has the bytes it had when it was set
// aside (the entry's base), so that nothing written or committed since is
// overwritten; nothing is merged, and no path is written or deleted through
// a link. An entry that cannot go back stays in the stash, with one line on
// standard error naming the path that blocks it and the command that shows
// the entry. Returns how many entries were put back and dropped. Costs no
// git command when the stash log mentions no entry for the branch. The sync
// never calls it; repair() does.
std::size_t restore_stranded_entries(const std::filesystem::path& worktree,
                                     std::string_view branch);

// Whether the worktree's `.git` file has a "gitdir:" line (anywhere, blanks
// around the path allowed) naming a git directory that holds a rebase mark. A
// relative path is taken relative to the worktree, as git does.
bool linked_rebase_in_progress(const std::filesystem::path& worktree);

}  // namespace kiv
