// Every command line the store gives git, once, as the builders make them.
// Other tests look at what the commands did; this one says how they are
// spelled: an option git would read from a value, a missing "--", or a
// command run with the user's hooks or without the store's identity shows
// here as a changed line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/commands.hpp"

namespace kiv {
namespace {

namespace cli = detail::cli;
using Args = cli::Args;

TEST(CommandLines, EachBuilderSpellsItsCommand) {
  // Values that would be options or patterns if git read them as such.
  const std::string repo = "/home/u/psyche/tracked/seed";
  const std::string wt = "/home/u/psyche/tracked/agents/-x";
  const Args hooks_off = {"-c", "core.hooksPath=/dev/null"};
  const auto in = [&hooks_off](const std::string& dir, const Args& rest) {
    Args args{"-C", dir};
    args.insert(args.end(), hooks_off.begin(), hooks_off.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  const auto as_store = [&in](const std::string& dir, const Args& rest) {
    Args args{"-c", "user.name=kiv-bootstrap", "-c", "user.email=kiv-bootstrap@kiv.invalid",
              "-c", "commit.gpgSign=false"};
    args.insert(args.end(), rest.begin(), rest.end());
    return in(dir, args);
  };
  const struct {
    const char* name;
    Args built;
    Args expected;
  } cases[] = {
      {"init_bare",
       cli::init_bare(repo),
       {"-c", "core.hooksPath=/dev/null", "init", "--bare", repo}},
      {"set_config", cli::set_config(repo, "core.eol", "lf"),
       in(repo, {"config", "core.eol", "lf"})},
      {"hash_tree_from_stdin", cli::hash_tree_from_stdin(repo),
       in(repo, {"hash-object", "-t", "tree", "-w", "--stdin"})},
      {"commit_tree", cli::commit_tree(repo, "4b825dc", "-m"),
       as_store(repo, {"commit-tree", "4b825dc", "-m", "-m"})},
      {"update_main", cli::update_main(repo, "abc123"),
       in(repo, {"update-ref", "refs/heads/main", "abc123"})},
      {"point_head_at_main", cli::point_head_at_main(repo),
       in(repo, {"symbolic-ref", "HEAD", "refs/heads/main"})},
      {"worktree_prune", cli::worktree_prune(repo), in(repo, {"worktree", "prune"})},
      {"worktree_add_new_branch", cli::worktree_add_new_branch(repo, "../agents/-x", "a--x"),
       in(repo, {"worktree", "add", "../agents/-x", "-b", "a--x", "main"})},
      {"worktree_add_existing_branch",
       cli::worktree_add_existing_branch(repo, "../agents/-x", "a--x"),
       in(repo, {"worktree", "add", "../agents/-x", "a--x"})},
      {"stage_path", cli::stage_path(wt, "--all"),
       in(wt, {"--literal-pathspecs", "add", "--", "--all"})},
      {"commit_staged", cli::commit_staged(wt),
       as_store(wt, {"commit", "--allow-empty-message", "-F", "-"})},
      {"show_toplevel", cli::show_toplevel(), {"rev-parse", "--show-toplevel"}},
      {"head_commit", cli::head_commit(), {"rev-parse", "HEAD"}},
      {"head_branch", cli::head_branch(), {"rev-parse", "--abbrev-ref", "HEAD"}},
      {"head_subject", cli::head_subject(), {"log", "-1", "--pretty=%s"}},
      {"list_remotes", cli::list_remotes(wt), in(wt, {"remote"})},
      {"add_origin", cli::add_origin(wt, "--upload-pack=touch x"),
       in(wt, {"remote", "add", "--", "origin", "--upload-pack=touch x"})},
      {"abort_rebase", cli::abort_rebase(wt), in(wt, {"rebase", "--abort"})},
      {"fetch_branch", cli::fetch_branch(wt, "a--x"), in(wt, {"fetch", "origin", "a--x"})},
      {"rebase_onto_origin", cli::rebase_onto_origin(wt, "a--x"),
       as_store(wt, {"rebase", "-X", "theirs", "origin/a--x"})},
      {"push_branch", cli::push_branch(wt, "a--x"), in(wt, {"push", "origin", "a--x"})},
      {"stash_push", cli::stash_push(wt, "kiv-sync a--x"),
       as_store(wt, {"stash", "push", "--include-untracked", "-m", "kiv-sync a--x"})},
      {"stash_top", cli::stash_top(wt), in(wt, {"rev-parse", "--verify", "-q", "refs/stash"})},
      {"stash_list", cli::stash_list(wt), in(wt, {"stash", "list", "--format=%H%x09%gs"})},
      {"stash_drop", cli::stash_drop(wt, 3), in(wt, {"stash", "drop", "-q", "stash@{3}"})},
      {"parents_of", cli::parents_of(wt, "abc123"), in(wt, {"rev-parse", "abc123^@"})},
      {"changed_paths", cli::changed_paths(wt, "abc", "def"),
       in(wt, {"diff", "--name-status", "-z", "--no-renames", "--no-ext-diff", "--no-textconv",
               "abc", "def", "--"})},
      {"tree_entries", cli::tree_entries(wt, "abc"),
       in(wt, {"ls-tree", "-r", "-z", "--full-tree", "abc"})},
      {"worktree_status", cli::worktree_status(wt),
       in(wt, {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=all",
               "--no-renames"})},
      {"unmerged_entries", cli::unmerged_entries(wt), in(wt, {"ls-files", "-u", "-z"})},
      {"hash_files", cli::hash_files(wt), in(wt, {"hash-object", "--no-filters", "--stdin-paths"})},
      {"restore_worktree_from", cli::restore_worktree_from(wt, "abc"),
       in(wt, {"--literal-pathspecs", "restore", "--source=abc", "--worktree",
               "--pathspec-from-file=-", "--pathspec-file-nul"})},
      {"checkout_from_head", cli::checkout_from_head(wt),
       in(wt, {"--literal-pathspecs", "checkout", "HEAD", "--pathspec-from-file=-",
               "--pathspec-file-nul"})},
      {"remove_paths", cli::remove_paths(wt),
       in(wt, {"--literal-pathspecs", "rm", "-q", "-f", "--pathspec-from-file=-",
               "--pathspec-file-nul"})},
      {"stage_paths_from_stdin", cli::stage_paths_from_stdin(wt),
       in(wt, {"--literal-pathspecs", "add", "--pathspec-from-file=-", "--pathspec-file-nul"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
}

}  // namespace
}  // namespace kiv
