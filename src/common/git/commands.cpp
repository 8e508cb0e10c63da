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
  Args args{"-C", std::string(dir), "-c", no_hooks()};
  args.insert(args.end(), rest.begin(), rest.end());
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
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace

Args init_bare(std::string_view repo) {
  return {"-c", no_hooks(), "init", "--bare", std::string(repo)};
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

Args worktree_add_new_branch(std::string_view repo, std::string_view rel, std::string_view branch) {
  return in(repo, {"worktree", "add", rel, "-b", branch, "main"});
}

Args worktree_add_existing_branch(std::string_view repo, std::string_view rel,
                                  std::string_view branch) {
  return in(repo, {"worktree", "add", rel, branch});
}

Args stage_path(std::string_view wt, std::string_view path) {
  return in(wt, {"--literal-pathspecs", "add", "--", path});
}

Args commit_staged(std::string_view wt) {
  // The message comes on standard input: on the command line a long one
  // would pass Windows' limit of 32,767 characters and fail to start git.
  return with_identity(wt, {"commit", "--allow-empty-message", "-F", "-"});
}

Args show_toplevel() { return {"rev-parse", "--show-toplevel"}; }
Args head_commit() { return {"rev-parse", "HEAD"}; }
Args head_branch() { return {"rev-parse", "--abbrev-ref", "HEAD"}; }
Args head_subject() { return {"log", "-1", "--pretty=%s"}; }

Args list_remotes(std::string_view wt) { return in(wt, {"remote"}); }

Args add_origin(std::string_view wt, std::string_view url) {
  return in(wt, {"remote", "add", "--", "origin", url});
}

Args abort_rebase(std::string_view wt) { return in(wt, {"rebase", "--abort"}); }

Args fetch_branch(std::string_view wt, std::string_view branch) {
  return in(wt, {"fetch", "origin", branch});
}

Args rebase_onto_origin(std::string_view wt, std::string_view branch) {
  return with_identity(wt, {"rebase", "-X", "theirs", "origin/" + std::string(branch)});
}

Args push_branch(std::string_view wt, std::string_view branch) {
  return in(wt, {"push", "origin", branch});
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

Args restore_worktree_from(std::string_view wt, std::string_view source) {
  return in(wt, {"--literal-pathspecs", "restore", "--source=" + std::string(source), "--worktree",
                 "--pathspec-from-file=-", "--pathspec-file-nul"});
}

Args checkout_from_head(std::string_view wt) {
  return in(wt, {"--literal-pathspecs", "checkout", "HEAD", "--pathspec-from-file=-",
                 "--pathspec-file-nul"});
}

Args remove_paths(std::string_view wt) {
  return in(wt, {"--literal-pathspecs", "rm", "-q", "-f", "--pathspec-from-file=-",
                 "--pathspec-file-nul"});
}

Args stage_paths_from_stdin(std::string_view wt) {
  return in(wt, {"--literal-pathspecs", "add", "--pathspec-from-file=-", "--pathspec-file-nul"});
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
