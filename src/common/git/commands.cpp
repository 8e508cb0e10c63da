#include "git/commands.hpp"

#include "kiv/tracked.hpp"
#ifdef _WIN32
#include "util/win32.hpp"
#endif

namespace kiv::detail::cli {
namespace {

// The user's hooks (core.hooksPath of their global configuration, or a
// template that put hooks into the seed) run for no command of the store: a
// failing or slow hook would fail or stall a commit that was made, and none
// of them was written for the store's repositories. A hooks directory that
// cannot hold files switches them all off: /dev/null on POSIX. On Windows
// "/dev/null" is C:\dev\null, a folder that any user may create where the
// drive allows it and fill with hooks for everyone's store; there the path
// is one beneath a file of the system itself, which no user can replace by
// a directory.
const std::string& no_hooks() {
#ifdef _WIN32
  static const std::string setting = "core.hooksPath=" + detail::system_file_path();
#else
  static const std::string setting = "core.hooksPath=/dev/null";
#endif
  return setting;
}

Args in(std::string_view dir, std::initializer_list<std::string_view> rest) {
  Args args{{"-C", std::string(dir), "-c", no_hooks()}};
  args.argv.insert(args.argv.end(), rest.begin(), rest.end());
  return args;
}

// A command that talks to the remote.
Args remote(Args args) {
  args.reach = Reach::Remote;
  return args;
}

// For every command that writes a commit (commit-tree, commit, stash,
// rebase): the store's identity, so that a machine without one (or one whose
// user.useConfigOnly is set) can commit, and never a signature, which would
// fail or prompt wherever the user's signer is not at hand.
Args with_identity(std::string_view dir, std::initializer_list<std::string_view> rest) {
  const std::string name = "user.name=" + std::string(kCommitUserName);
  const std::string email = "user.email=" + std::string(kCommitUserEmail);
  Args args = in(dir, {"-c", name, "-c", email, "-c", "commit.gpgSign=false"});
  args.argv.insert(args.argv.end(), rest.begin(), rest.end());
  return args;
}

Args with_paths(Args args, const std::vector<std::string>& paths) {
  args.argv.insert(args.argv.end(), paths.begin(), paths.end());
  return args;
}

}  // namespace

Args init_bare(std::string_view repo) {
  return {{"-c", no_hooks(), "init", "--bare", std::string(repo)}};
}

Args set_config(std::string_view repo, std::string_view key, std::string_view value) {
  return in(repo, {"config", key, value});
}

Args hash_tree_from_stdin(std::string_view repo) {
  return in(repo, {"hash-object", "-t", "tree", "-w", "--stdin"});
}

Args commit_tree(std::string_view repo, std::string_view tree, std::string_view message) {
  return with_identity(repo, {"commit-tree", tree, "-m", message});
}

Args update_main(std::string_view repo, std::string_view commit) {
  return in(repo, {"update-ref", "refs/heads/main", commit});
}

Args point_head_at_main(std::string_view repo) {
  return in(repo, {"symbolic-ref", "HEAD", "refs/heads/main"});
}

Args worktree_prune(std::string_view repo) { return in(repo, {"worktree", "prune"}); }

Args worktree_repair(std::string_view repo, const std::vector<std::string>& dirs) {
  return with_paths(in(repo, {"worktree", "repair", "--"}), dirs);
}

Args worktree_add_new_branch(std::string_view repo, std::string_view rel, std::string_view branch) {
  return in(repo, {"worktree", "add", rel, "-b", branch, "main"});
}

Args worktree_add_existing_branch(std::string_view repo, std::string_view rel,
                                  std::string_view branch) {
  return in(repo, {"worktree", "add", rel, branch});
}

Args commit_staged(std::string_view wt) {
  // The message comes on standard input: on the command line a long one
  // would pass Windows' limit of 32,767 characters and fail to start git.
  return with_identity(wt, {"commit", "--allow-empty-message", "-F", "-"});
}

Args head_names() { return {{"rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"}}; }
Args show_toplevel() { return {{"rev-parse", "--show-toplevel"}}; }
Args head_subject() { return {{"log", "-1", "--no-show-signature", "--pretty=%s"}}; }

Args list_remotes(std::string_view wt) { return in(wt, {"remote"}); }

Args add_origin(std::string_view wt, std::string_view url) {
  return in(wt, {"remote", "add", "--", "origin", url});
}

Args abort_rebase(std::string_view wt) { return in(wt, {"rebase", "--abort"}); }

Args quit_rebase(std::string_view wt) { return in(wt, {"rebase", "--quit"}); }

Args attach_head(std::string_view wt, std::string_view branch) {
  return in(wt, {"symbolic-ref", "HEAD", "refs/heads/" + std::string(branch)});
}

Args reset_index_to_head(std::string_view wt) { return in(wt, {"reset", "--quiet", "--mixed"}); }

Args fetch_branch(std::string_view wt, std::string_view branch) {
  return remote(in(wt, {"fetch", "origin", branch}));
}

// push.gpgSign of the user's configuration would sign the push with their
// key, or fail where the signer is not at hand.
Args push_branch(std::string_view wt, std::string_view branch) {
  return remote(in(wt, {"-c", "push.gpgSign=false", "push", "--porcelain", "origin", branch}));
}

Args scratch_add(std::string_view repo, std::string_view path, std::string_view commit) {
  return in(repo, {"worktree", "add", "--force", "--detach", "--quiet", path, commit});
}

Args scratch_remove(std::string_view repo, std::string_view path) {
  return in(repo, {"worktree", "remove", "--force", "--force", path});
}

Args rebase_onto_origin(std::string_view wt, std::string_view branch) {
  return with_identity(wt, {"rebase", "-X", "theirs", "refs/remotes/origin/" + std::string(branch)});
}

Args resolve_head(std::string_view wt) {
  return in(wt, {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"});
}

Args branch_commit(std::string_view wt, std::string_view branch) {
  return in(wt, {"rev-parse", "--verify", "-q", "--end-of-options",
                 "refs/heads/" + std::string(branch) + "^{commit}"});
}

Args remote_branch_commit(std::string_view wt, std::string_view branch) {
  return in(wt, {"rev-parse", "--verify", "-q", "--end-of-options",
                 "refs/remotes/origin/" + std::string(branch) + "^{commit}"});
}

Args tree_changes(std::string_view wt, std::string_view from, std::string_view to) {
  return in(wt, {"diff-tree", "-r", "-z", "--no-renames", "--no-commit-id", from, to, "--"});
}

Args tracked_changes(std::string_view wt) {
  return in(wt, {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=no",
                 "--no-renames", "--ignore-submodules=none"});
}

Args checkout_paths_from(std::string_view wt, std::string_view commit,
                         const std::vector<std::string>& paths) {
  return with_paths(in(wt, {"--literal-pathspecs", "checkout", "--quiet", commit, "--"}), paths);
}

Args reset_index_paths_to(std::string_view wt, std::string_view commit,
                          const std::vector<std::string>& paths) {
  return with_paths(in(wt, {"--literal-pathspecs", "reset", "--quiet", commit, "--"}), paths);
}

std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths) {
  // A quarter of the Windows limit leaves room for the rest of the command
  // and for quoting.
  constexpr std::size_t kBudget = 8192;
  std::vector<std::vector<std::string>> batches;
  std::size_t used = 0;
  for (const std::string& path : paths) {
    const std::size_t cost = path.size() + 3;  // a blank and quotes
    if (batches.empty() || (used + cost > kBudget && !batches.back().empty())) {
      batches.emplace_back();
      used = 0;
    }
    batches.back().push_back(path);
    used += cost;
  }
  return batches;
}

Args move_branch(std::string_view wt, std::string_view branch, std::string_view to,
                 std::string_view old) {
  return in(wt, {"update-ref", "-m", "kiv-sync: take in the remote's commits",
                 "refs/heads/" + std::string(branch), to, old});
}

Args hash_stdin(std::string_view wt) { return in(wt, {"hash-object", "--no-filters", "--stdin"}); }

Args merge_base(std::string_view wt, std::string_view a, std::string_view b) {
  return in(wt, {"merge-base", "--all", a, b});
}

Args stash_push(std::string_view wt, std::string_view message) {
  return with_identity(wt, {"stash", "push", "--include-untracked", "-m", message});
}

Args stash_top(std::string_view wt) { return in(wt, {"rev-parse", "--verify", "-q", "refs/stash"}); }

Args stash_list(std::string_view wt) { return in(wt, {"stash", "list", "--format=%H%x09%gs"}); }

Args stash_drop(std::string_view wt, std::size_t index) {
  return in(wt, {"stash", "drop", "-q", "stash@{" + std::to_string(index) + "}"});
}

Args parents_of(std::string_view wt, std::string_view commit) {
  return in(wt, {"rev-parse", std::string(commit) + "^@"});
}

Args changed_paths(std::string_view wt, std::string_view from, std::string_view to) {
  return in(wt, {"diff", "--name-status", "-z", "--no-renames", "--no-ext-diff", "--no-textconv",
                 from, to, "--"});
}

Args tree_entries(std::string_view wt, std::string_view tree) {
  return in(wt, {"ls-tree", "-r", "-z", "--full-tree", tree});
}

Args worktree_status(std::string_view wt) {
  return in(wt, {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=all",
                 "--no-renames"});
}

Args unmerged_entries(std::string_view wt) { return in(wt, {"ls-files", "-u", "-z"}); }

Args hash_files(std::string_view wt) {
  return in(wt, {"hash-object", "--no-filters", "--stdin-paths"});
}

Args restore_worktree_from(std::string_view wt, std::string_view source,
                           const std::vector<std::string>& paths) {
  return with_paths(in(wt, {"--literal-pathspecs", "restore", "--source=" + std::string(source),
                            "--worktree", "--"}),
                    paths);
}

Args checkout_from_head(std::string_view wt, const std::vector<std::string>& paths) {
  return with_paths(in(wt, {"--literal-pathspecs", "checkout", "HEAD", "--"}), paths);
}

Args remove_paths(std::string_view wt, const std::vector<std::string>& paths) {
  return with_paths(in(wt, {"--literal-pathspecs", "rm", "-q", "-f", "--ignore-unmatch", "--"}),
                    paths);
}

Args stage_paths(std::string_view wt, const std::vector<std::string>& paths) {
  return with_paths(in(wt, {"--literal-pathspecs", "add", "--"}), paths);
}

Args last_commit(std::string_view wt) {
  return in(wt, {"log", "-1", "--no-show-signature", "--format=%h%x1f%ct%x1f%s", "HEAD", "--"});
}

Args origin_url(std::string_view wt) { return in(wt, {"config", "--get", "remote.origin.url"}); }

Args ahead_behind(std::string_view wt, std::string_view branch) {
  return in(wt, {"rev-list", "--left-right", "--count",
                 "HEAD...refs/remotes/origin/" + std::string(branch), "--"});
}

Args worktree_list(std::string_view repo) { return in(repo, {"worktree", "list", "--porcelain"}); }

Args payload_log(std::string_view repo, std::string_view branch, std::size_t limit) {
  return in(repo, {"log", "-z", "--no-show-signature", "-n", std::to_string(limit),
                   "--format=%H%x1f%h%x1f%ct%x1f%(trailers:only,unfold)%x1f%s",
                   "refs/heads/main..refs/heads/" + std::string(branch), "--"});
}

Args set_origin_url(std::string_view wt, std::string_view url) {
  return in(wt, {"remote", "set-url", "--", "origin", url});
}

}  // namespace kiv::detail::cli

// ---------------------------------------------------------------------------
// kiv-store's second pass.
namespace kiv::detail::cli {

Args ref_tips(std::string_view repo) {
  return in(repo, {"for-each-ref",
                   "--format=%(refname)%00%(objectname)%00%(objectname:short)%00"
                   "%(committerdate:unix)%00%(subject)%00",
                   "refs/heads", "refs/remotes/origin"});
}

Args origin_settings(std::string_view repo) {
  return in(repo, {"config", "--get-regexp", R"(^(remote\.origin\.url|extensions\.worktreeconfig)$)"});
}

Args branch_tips(std::string_view wt, std::string_view branch) {
  return in(wt, {"for-each-ref", "--format=%(objectname)", "refs/heads/" + std::string(branch),
                 "refs/remotes/origin/" + std::string(branch)});
}

Args list_remote_heads(std::string_view dir, std::string_view url) {
  return remote(in(dir, {"ls-remote", "--heads", "--", url}));
}

Args switch_to_branch(std::string_view wt, std::string_view branch) {
  return in(wt, {"switch", "--no-guess", branch});
}

}  // namespace kiv::detail::cli

// ---------------------------------------------------------------------------
// Mending a damaged repository.
namespace kiv::detail::cli {

Args fsck(std::string_view repo) { return in(repo, {"fsck", "--no-dangling", "--no-progress"}); }

Args refetch_branches(std::string_view wt, const std::vector<std::string>& branches) {
  return remote(with_paths(
      in(wt, {"fetch", "--refetch", "--no-write-fetch-head", "--no-auto-gc", "origin"}), branches));
}

Args objects_complete(std::string_view repo, std::string_view commit) {
  return in(repo, {"rev-list", "--objects", "--quiet", "--end-of-options", commit, "--"});
}

Args reachable_objects(std::string_view repo, std::string_view ref) {
  return in(repo, {"rev-list", "--objects", "--no-object-names", "--end-of-options", ref, "--"});
}

Args point_branch(std::string_view repo, std::string_view branch, std::string_view commit) {
  return in(repo, {"update-ref", "-m", "kiv-repair: back to the newest intact commit",
                   "refs/heads/" + std::string(branch), commit});
}

}  // namespace kiv::detail::cli

// ---------------------------------------------------------------------------
// Maintenance.
namespace kiv::detail::cli {

Args count_objects(std::string_view repo) { return in(repo, {"count-objects", "-v"}); }

// Not --auto: whether it is needed is the store's to say (gc.auto is 0 for
// every command of the store), and an automatic gc would go to the
// background, beyond the deadline.
Args gc_seed(std::string_view repo) { return in(repo, {"gc", "--quiet"}); }

}  // namespace kiv::detail::cli
