// kiv/sync.hpp - the post-commit sync of an agent's branch to a remote.
//
// When the sync section of settings.json says "enabled", every worktree gets
// an `origin` remote pointing at `remote_url`, and every payload commit is
// followed by a sync: the branch is rebased onto origin/<branch> and pushed.
// The sync never reports to its caller; each rebase and push outcome is
// recorded in the settings file (consecutive failures, the reason, a retry
// time with growing backoff). A push that the remote answers with "no such
// repository" switches sync to "failing" until the user changes it back.
//
// The store calls wire_origin() after every successful worktree request and
// post_commit_sync() after every successful payload commit; callers rarely
// need the other functions, which are the steps of a sync.
//
// Nothing the agent has not committed is lost or hidden by a sync: its
// uncommitted edits and untracked files are stashed for the rebase and
// written back right after it, and a rebase that stops is ended by the same
// sync. The stash is the repository's, shared by every worktree; the store's
// entries are marked "kiv-sync <branch>", and an entry a killed sync left is
// put back the next time the worktree is handed out or synced.
//
// Branches must be the store's own (is_store_branch(): "a-<id>", "p-<id>");
// any other, and a worktree path holding a NUL byte, is refused with
// GitError::InvalidArgument before git runs, and nothing is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// Syncs `branch` of the worktree when sync is enabled and no retry window is
// open: reconcile_with_remote(), then push_to_remote() whatever became of the
// reconcile. Reports nothing; outcomes go into the settings file.
void post_commit_sync(std::string_view branch, const std::filesystem::path& worktree);

// Ends an interrupted rebase (abort_interrupted_rebase()) and puts back
// entries a killed sync left, stashes uncommitted changes and untracked
// files, fetches origin/<branch> and rebases onto it with local commits
// winning conflicting hunks; a rebase that stops on a conflict is aborted
// (the branch keeps its commits); then the stashed files are written back
// with the bytes they had (see the note at the top). A failed fetch is
// returned unrecorded (the branch may not be on the remote yet); the
// rebase's outcome is recorded and returned.
std::expected<void, GitError> reconcile_with_remote(std::string_view branch,
                                                    const std::filesystem::path& worktree);

// Pushes `branch` to origin and records the outcome.
std::expected<void, GitError> push_to_remote(std::string_view branch,
                                             const std::filesystem::path& worktree);

// ---------------------------------------------------------------------------
// Sync health

// Now in UTC in the store's timestamp form, e.g. 2026-03-03T09:05:07Z.
std::string utc_now_text();

// The step of a sync an outcome comes from: only a push talks to the remote,
// so only a push can find that the remote repository is missing.
enum class SyncStep { Rebase, Push };

// Records one rebase or push outcome in the sync section, at utc_now_text():
//   success          -> consecutive_failures 0, failure fields emptied;
//   remote missing   -> state "failing", reason "remote-404", failure time;
//                       only a push that exits non-zero with a standard error
//                       that is_remote_missing() accepts;
//   any other error  -> one more consecutive failure (saturating), failure
//                       time, reason, next_retry_after_ts = now + backoff.
// A rebase's failure is never "remote missing", whatever its text says.
// A failure to save the settings is ignored.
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
// the "gitdir:" line of a `.git` file), ends it without losing what was
// written since it was interrupted: conflicts git left are settled (files
// git wrote go back to HEAD's version, files written since are kept),
// everything uncommitted is stashed, `git rebase --abort` puts the branch
// back, and the stashed files are written back. When the files cannot be set
// aside, the rebase is left as it is rather than aborted over them (the
// store then refuses to commit into the worktree until it is ended). Counts
// the attempt in recovered_aborts (also when the abort failed) and returns
// true. Otherwise returns false without running git or touching the
// settings.
bool abort_interrupted_rebase(const std::filesystem::path& worktree);

// Puts back, newest first, every entry of the repository's shared stash that
// a sync made for `branch` ("kiv-sync <branch>") and did not put back (the
// process was killed between stash and restore). Each file an entry holds
// gets the bytes it had when it was stashed, written into the worktree only;
// nothing is merged. An entry one of whose files was changed since stays in
// the stash, with one line on standard error that names the command that
// brings it back. Returns how many entries were put back and dropped. Costs
// no git command when the stash log mentions no entry for the branch. Every
// request for a present worktree and every sync does this first.
std::size_t restore_stranded_entries(const std::filesystem::path& worktree,
                                     std::string_view branch);

// Whether the worktree's `.git` file has a "gitdir:" line (anywhere, blanks
// around the path allowed) naming a git directory that holds a rebase mark. A
// relative path is taken relative to the worktree, as git does.
bool linked_rebase_in_progress(const std::filesystem::path& worktree);

}  // namespace kiv
