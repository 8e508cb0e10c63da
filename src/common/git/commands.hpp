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
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"

namespace kiv::detail::cli {

// Whether a command talks to a remote. A local one sees only the
// repository's own configuration; a remote one keeps the user's for the
// transport (git/child_env.hpp, store_environment()).
enum class Reach { Local, Remote };

// One command line of the store for git: the arguments after `git`, and its
// reach.
struct Args {
  std::vector<std::string> argv;
  Reach reach = Reach::Local;

  friend bool operator==(const Args&, const Args&) = default;
};

// run_git() of a command of the store, with the store's environment for its
// reach. (Found by argument-dependent lookup wherever a builder's result is
// handed to run_git.)
GitOutput run_git(const Args& command, std::optional<std::string_view> input,
                  std::chrono::nanoseconds deadline);

// capture_git() of a store query (a builder of the provenance section) on
// `dir`, with the environment of a local command.
std::optional<std::string> capture(const std::filesystem::path& dir, const Args& query);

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
// Points the registrations of the worktrees at `dirs` (absolute) and their
// `.git` files at each other again, after they or the repository moved.
Args worktree_repair(std::string_view repo, const std::vector<std::string>& dirs);
// A new branch <branch> from main, checked out at <rel> (relative to <repo>).
Args worktree_add_new_branch(std::string_view repo, std::string_view rel, std::string_view branch);
// The existing branch <branch> checked out at <rel>.
Args worktree_add_existing_branch(std::string_view repo, std::string_view rel,
                                  std::string_view branch);

// --- Payload commits. They are staged with stage_paths() (below): the paths
// follow "--", so one that begins with "-" is staged as a file and never read
// as an option, and pathspecs are literal, so a file named "*" or ":(glob)*"
// is that file and never a pattern that stages others.
// Commits the index with the store's identity on the command line only; the
// message is the command's standard input.
Args commit_staged(std::string_view wt);

// --- Provenance queries, for capture() (which puts "-C <dir>" in front).
// out: the top-level directory, HEAD's commit id and HEAD's branch name (or
// "HEAD" when detached), one per line; fails where HEAD names no commit.
Args head_names();
// out: the top-level directory alone, for a repository without commits.
Args show_toplevel();
Args head_subject();

// --- Remote sync.
Args list_remotes(std::string_view wt);
// The URL follows "--", so a URL that begins with "-" is never read as an option.
Args add_origin(std::string_view wt, std::string_view url);
Args abort_rebase(std::string_view wt);
// Ends a rebase without touching the index or the files: for a rebase whose
// state git cannot read, which `rebase --abort` cannot end.
Args quit_rebase(std::string_view wt);
// Points the worktree's HEAD at refs/heads/<branch>, index and files left
// as they are.
Args attach_head(std::string_view wt, std::string_view branch);
// The index set to HEAD's tree, files left as they are.
Args reset_index_to_head(std::string_view wt);
Args fetch_branch(std::string_view wt, std::string_view branch);
// Pushes <branch> to origin's branch of the same name. Standard output is
// git's porcelain report: per ref a line "<flag>\t<from>:<to>\t<summary>",
// flag '=' for a ref that was up to date, '!' for one the remote refused;
// a refusal because the remote has commits the branch lacks has the summary
// "[rejected] (fetch first)" or "[rejected] (non-fast-forward)".
Args push_branch(std::string_view wt, std::string_view branch);

// --- Bringing the remote's commits in, aside from the agent's worktree.
// A scratch worktree at <path> (absolute), HEAD detached at <commit>; a
// registration left for a path whose directory is gone is taken over.
Args scratch_add(std::string_view repo, std::string_view path, std::string_view commit);
// Removes the scratch worktree, its files and its registration, whatever
// state it was left in.
Args scratch_remove(std::string_view repo, std::string_view path);
// Replays the commits of HEAD that origin/<branch> lacks onto it, settling
// conflicting hunks in favour of those commits.
Args rebase_onto_origin(std::string_view wt, std::string_view branch);
// out: the full id of the commit HEAD names.
Args resolve_head(std::string_view wt);
// out: the full id of refs/heads/<branch>; exits 1 without output when there
// is no such branch.
Args branch_commit(std::string_view wt, std::string_view branch);
// The same for refs/remotes/origin/<branch>, as last fetched or pushed.
Args remote_branch_commit(std::string_view wt, std::string_view branch);
// out: NUL-separated ":<old mode> <new mode> <old id> <new id> <status>" and
// path records of every file that differs between two commits; a file that
// one side lacks has mode 000000.
Args tree_changes(std::string_view wt, std::string_view from, std::string_view to);
// out: porcelain v2 records ("1 XY ... <path>", "u ... <path>") of tracked
// paths whose index or file differs from HEAD, NUL-separated; untracked
// files are not listed. Takes no lock on the index.
Args tracked_changes(std::string_view wt);
// Writes `paths` (literal, as arguments: see above; with none, git would
// check <commit> out whole and detach HEAD) from <commit> into the index and
// the worktree.
Args checkout_paths_from(std::string_view wt, std::string_view commit,
                         const std::vector<std::string>& paths);
// The index entries of `paths` set to <commit>'s, files left alone (as
// arguments: without paths, `git reset <commit>` would move the branch).
Args reset_index_paths_to(std::string_view wt, std::string_view commit,
                          const std::vector<std::string>& paths);
// `paths` in batches whose arguments stay well within what a command line
// may carry on every system (Windows: 32,767 characters in all).
std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths);
// Moves refs/heads/<branch> from <old> to <to>, only if it is still at <old>.
Args move_branch(std::string_view wt, std::string_view branch, std::string_view to,
                 std::string_view old);
// Hashes standard input as a blob, the bytes as they are; out: its id.
Args hash_stdin(std::string_view wt);
// out: the ids of the commits both <a> and <b> come from (one, usually).
Args merge_base(std::string_view wt, std::string_view a, std::string_view b);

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
// The commands below take their paths (literal) as arguments after "--",
// never from standard input: a list read from a pipe whose writer was killed
// half way may end in a cut path, which names another file, or be empty,
// which some of them read as "everything". Callers split long lists with
// path_batches().
//
// Writes `paths` from `source` into the worktree; the index is left alone.
Args restore_worktree_from(std::string_view wt, std::string_view source,
                           const std::vector<std::string>& paths);
// Index and worktree of `paths` back to HEAD's version: ends a conflict git
// left on them.
Args checkout_from_head(std::string_view wt, const std::vector<std::string>& paths);
// `paths` out of the index and the worktree (a path the index lacks is
// passed over): ends a conflict git left on paths HEAD does not have, and
// removes what a branch that moves on no longer has.
Args remove_paths(std::string_view wt, const std::vector<std::string>& paths);
// Records the worktree's version of `paths` in the index: ends a conflict
// on them with what is on disk.
Args stage_paths(std::string_view wt, const std::vector<std::string>& paths);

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

// ---------------------------------------------------------------------------
// kiv-store's second pass: the seed-wide queries that answer for every
// worktree at once, the remote check, and the branch repair.
namespace kiv::detail::cli {

// out: per branch and remote-tracking branch of origin, one record
// "<ref>\0<id>\0<short id>\0<committer time>\0<subject>\0" followed by a line
// feed; every field but the subject is free of NUL and line feeds, and git
// folds a subject onto one line.
Args ref_tips(std::string_view repo);
// out: "remote.origin.url <url>" and "extensions.worktreeconfig <value>"
// lines for those that are set; exits 1 when neither is.
Args origin_settings(std::string_view repo);
// out: the ids of refs/heads/<branch> and refs/remotes/origin/<branch>, one
// per line, of those that exist.
Args branch_tips(std::string_view wt, std::string_view branch);
// Lists the branches of the repository at `url` (no fetch, nothing
// written); whether the remote answers. The URL follows "--", so one that
// begins with "-" is never read as an option.
Args list_remote_heads(std::string_view dir, std::string_view url);
// Checks out `branch` in the worktree; git refuses where a file would be
// overwritten, and where the branch is checked out elsewhere.
Args switch_to_branch(std::string_view wt, std::string_view branch);

}  // namespace kiv::detail::cli

// ---------------------------------------------------------------------------
// Mending a damaged repository (what a power cut leaves).
namespace kiv::detail::cli {

// Checks every object and every ref and reflog of the repository; writes
// nothing. out and err: "missing <type> <id>", "broken link from ...",
// "error: <id>: object corrupt or missing: <path>", "error: <ref>: invalid
// sha1 pointer <id>", "error: <ref>: invalid reflog entry <id>"; exits
// non-zero when it found any.
Args fsck(std::string_view repo);
// Fetches the branches from origin with every object they reach, whether
// or not the repository has it already (one that is damaged or gone comes
// back), updating their remote-tracking branches.
Args refetch_branches(std::string_view wt, const std::vector<std::string>& branches);
// Whether every object <commit> reaches is there: exits non-zero, without
// output, at the first that is not.
Args objects_complete(std::string_view repo, std::string_view commit);
// out: the ids of every object <ref> reaches, one per line; exits
// non-zero where one cannot be read.
Args reachable_objects(std::string_view repo, std::string_view ref);
// Points refs/heads/<branch> at <commit>, whatever it named before (a ref
// file that names nothing cannot be compared).
Args point_branch(std::string_view repo, std::string_view branch, std::string_view commit);

}  // namespace kiv::detail::cli

// ---------------------------------------------------------------------------
// Maintenance, which the store runs itself: every command of the store runs
// without git's automatic one (git/child_env.hpp).
namespace kiv::detail::cli {

// A gc of the seed: it repacks everything a store of thousands of agents
// holds, which may take minutes where a commit takes milliseconds.
inline constexpr std::chrono::milliseconds kMaintenance{600000};

// out: "count: <n>", "size: <KiB>", "in-pack: <n>", "packs: <n>",
// "size-pack: <KiB>", "prune-packable: <n>", "garbage: <n>",
// "size-garbage: <KiB>", one per line.
Args count_objects(std::string_view repo);
// Packs objects and refs and drops what git may drop, in the foreground:
// unreachable objects once two weeks old, reflog entries once 90 days old
// (the stash's never, as git keeps them unless told otherwise).
Args gc_seed(std::string_view repo);

}  // namespace kiv::detail::cli
