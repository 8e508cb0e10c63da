// Every command line the store passes to git, and the deadline classes they
// run under. No other file spells a git command line; callers pick a builder
// here and hand its result to run_git() or capture_git().
//
// <repo> is the seed repository, <wt> a worktree, both as text
// (path_to_text). Every command on the store's own repositories runs with
// the user's hooks switched off, and every command that writes a commit with
// the store's identity and without signing, all given with -c on the command
// line and never written into a configuration.
//
// What the callers rely on in the answers:
//   - worktree add: git's standard error contains "already exists" when the
//     branch or a non-empty target directory exists, and "already used by
//     worktree" when the branch belongs to another worktree;
//   - push: standard error contains "Repository not found" or "remote:
//     Repository", or has a line "fatal: repository '<url>' not found" (git's
//     words for an HTTP 404), when the remote repository does not exist;
//   - stash push: standard output says "No local changes to save" when there
//     was nothing to stash;
//   - remote: the remote names, one per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::detail::cli {

using Args = std::vector<std::string>;

// Deadline classes.
inline constexpr std::chrono::milliseconds kLocalQuery{
    500};  // prunes, payload add/commit, provenance
inline constexpr std::chrono::milliseconds kSetup{
    2000};  // bootstrap, worktree add, migration commits
inline constexpr std::chrono::milliseconds kRemoteWiring{
    5000};                                                   // remote listing and add, rebase abort
inline constexpr std::chrono::milliseconds kNetwork{30000};  // stash, fetch, rebase, push
// The read-only queries of status, log and repair, which a person waits for
// and which may run by the thousand on a busy machine.
inline constexpr std::chrono::milliseconds kInspect{5000};

// --- Bootstrap of the seed repository, in the order they run.
Args init_bare(std::string_view repo);
Args set_config(std::string_view repo, std::string_view key, std::string_view value);
// Reads the tree to hash from standard input and writes it into the object
// store (a seed commit of a tree that is not stored fails `git fsck`); run
// with empty input for the empty tree.
Args hash_tree_from_stdin(std::string_view repo);
// With the store's identity on the command line only.
Args commit_tree(std::string_view repo, std::string_view tree, std::string_view message);
Args update_main(std::string_view repo, std::string_view commit);
Args point_head_at_main(std::string_view repo);

// --- Worktrees.
Args worktree_prune(std::string_view repo);
// A new branch <branch> from main, checked out at <rel> (relative to <repo>).
Args worktree_add_new_branch(std::string_view repo, std::string_view rel, std::string_view branch);
// The existing branch <branch> checked out at <rel>.
Args worktree_add_existing_branch(std::string_view repo, std::string_view rel,
                                  std::string_view branch);

// --- Payload commits. The path follows "--", so a path that begins with "-"
// is staged as a file and never read as an option, and pathspecs are literal,
// so a file named "*" or ":(glob)*" is that file and never a pattern that
// stages others.
Args stage_path(std::string_view wt, std::string_view path);
// Commits the index with the store's identity on the command line only; the
// message is the command's standard input.
Args commit_staged(std::string_view wt);

// --- Provenance queries, for capture_git (which puts "-C <dir>" in front).
Args show_toplevel();
Args head_commit();
Args head_branch();
Args head_subject();

// --- Remote sync.
Args list_remotes(std::string_view wt);
// The URL follows "--", so a URL that begins with "-" is never read as an option.
Args add_origin(std::string_view wt, std::string_view url);
Args abort_rebase(std::string_view wt);
Args fetch_branch(std::string_view wt, std::string_view branch);
// Replays the local commits onto origin/<branch>, settling conflicting hunks
// in favour of the local commits.
Args rebase_onto_origin(std::string_view wt, std::string_view branch);
Args push_branch(std::string_view wt, std::string_view branch);

// --- Setting uncommitted files aside while a sync rebases, and back after.
// Tracked edits and untracked files into a new entry of the repository's
// stash, with `message`; standard output says "No local changes to save"
// when there was nothing.
Args stash_push(std::string_view wt, std::string_view message);
Args stash_top(std::string_view wt);  // out: the newest entry's commit id
// out: "<commit id>\t<reflog subject>" per entry, newest first.
Args stash_list(std::string_view wt);
Args stash_drop(std::string_view wt, std::size_t index);
Args parents_of(std::string_view wt, std::string_view commit);  // out: one id per line
// out: NUL-separated status letter and path pairs; renames as delete + add.
Args changed_paths(std::string_view wt, std::string_view from, std::string_view to);
// out: "<mode> <type> <id>\t<path>" records, NUL-separated, the whole tree.
Args tree_entries(std::string_view wt, std::string_view tree);
// out: porcelain v2 records ("1 XY ... <path>", "u ...", "? <path>"),
// NUL-separated, every untracked file listed; takes
// no lock on the index, so it never fails for a lock another git holds.
Args worktree_status(std::string_view wt);
// out: "<mode> <id> <stage>\t<path>" records, NUL-separated, of unmerged paths.
Args unmerged_entries(std::string_view wt);
// Hashes the files whose paths (one per line) come on standard input, as
// they are on disk; out: one id per line.
Args hash_files(std::string_view wt);
// Writes the paths (NUL-separated on standard input, literal) from `source`
// into the worktree; the index is left alone.
Args restore_worktree_from(std::string_view wt, std::string_view source);
// Index and worktree of the paths on standard input back to HEAD's version:
// ends a conflict git left on them.
Args checkout_from_head(std::string_view wt);
// The paths on standard input out of the index and the worktree: ends a
// conflict git left on paths HEAD does not have.
Args remove_paths(std::string_view wt);
// Records the worktree's version of the paths on standard input in the
// index: ends a conflict on them with what is on disk.
Args stage_paths_from_stdin(std::string_view wt);

// --- Looking at the store without changing it (status, log, repair's plan).
// None of these writes to the repository, the index included.
// out: "<short id>\x1f<committer time, Unix seconds>\x1f<subject>" of HEAD.
Args last_commit(std::string_view wt);
// out: the URL of `origin`; exits 1 when there is no such setting.
Args origin_url(std::string_view wt);
// out: "<ahead>\t<behind>": commits of HEAD not on refs/remotes/origin/<branch>,
// and the other way round, as the remote-tracking branch was last fetched.
Args ahead_behind(std::string_view wt, std::string_view branch);
// out: "worktree <path>" records, each with its "prunable <reason>" line
// when git would prune it, separated by blank lines.
Args worktree_list(std::string_view repo);
// out: per commit of main..<branch>, newest first, at most `limit`:
// "<id>\x1f<short id>\x1f<committer time>\x1f<trailer lines>\x1f<subject>",
// commits separated by NUL.
Args payload_log(std::string_view repo, std::string_view branch, std::size_t limit);

// --- Repair.
// The URL follows "--", so a URL that begins with "-" is never read as an option.
Args set_origin_url(std::string_view wt, std::string_view url);

}  // namespace kiv::detail::cli
