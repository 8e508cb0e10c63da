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
using Args = std::vector<std::string>;
using cli::Reach;

// Each row below pairs one builder's result with the argument vector it must produce and the reach
// it must report; the loop at the end checks both for every row, so any change in spelling fails
// under the builder's name.
TEST(CommandLines, EachBuilderSpellsItsCommand) {
  // Values that would be options or patterns if git read them as such.
  const std::string repo = "/home/u/psyche/tracked/seed";
  // The worktree path ends in "-x", and the branch names, remote URL and paths below also start
  // with or hold dashes or glob characters, so each expected line shows whether the builder places
  // them after "--", after "--end-of-options" or under "--literal-pathspecs".
  const std::string wt = "/home/u/psyche/tracked/agents/-x";
  // Every command built through `in` carries this pair, which points git's hooks path at /dev/null
  // so no hook in the repository runs; init_bare carries it without any "-C".
  const Args hooks_off = {"-c", "core.hooksPath=/dev/null"};
  // `in` gives the shape most commands share: "-C dir" first, then the hooks pair, then the
  // command's own words. For example, in(repo, {"worktree", "prune"}) yields {"-C", repo, "-c",
  // "core.hooksPath=/dev/null", "worktree", "prune"}.
  const auto in = [&hooks_off](const std::string& dir, const Args& rest) {
    Args args{"-C", dir};
    args.insert(args.end(), hooks_off.begin(), hooks_off.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  // as_store puts the store's identity and unsigned commits ahead of the command as three "-c"
  // pairs and then passes the lot through `in`. The result is "-C dir", the hooks pair, the three
  // store pairs, then the command. It is expected for the rows that write commits: commit_tree,
  // commit_staged, rebase_onto_origin and stash_push.
  const auto as_store = [&in](const std::string& dir, const Args& rest) {
    Args args{"-c", "user.name=kiv-bootstrap", "-c", "user.email=kiv-bootstrap@kiv.invalid",
              "-c", "commit.gpgSign=false"};
    args.insert(args.end(), rest.begin(), rest.end());
    return in(dir, args);
  };
  // Each row has a name for the trace, the builder's result (argv and reach), and the argv it must
  // equal.
  const struct {
    const char* name;
    cli::Args built;
    Args expected;
    // Rows that give no fourth value expect Reach::Local. Only fetch_branch, push_branch and
    // refetch_branches name Reach::Remote.
    Reach reach = Reach::Local;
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
      {"worktree_repair", cli::worktree_repair(repo, {"/home/u/psyche/tracked/agents/-x"}),
       in(repo, {"worktree", "repair", "--", "/home/u/psyche/tracked/agents/-x"})},
      {"commit_staged", cli::commit_staged(wt),
       as_store(wt, {"commit", "--allow-empty-message", "-F", "-"})},
      {"head_names", cli::head_names(),
       {"rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"}},
      {"show_toplevel", cli::show_toplevel(), {"rev-parse", "--show-toplevel"}},
      {"head_subject", cli::head_subject(), {"log", "-1", "--no-show-signature", "--pretty=%s"}},
      {"list_remotes", cli::list_remotes(wt), in(wt, {"remote"})},
      {"add_origin", cli::add_origin(wt, "--upload-pack=touch x"),
       in(wt, {"remote", "add", "--", "origin", "--upload-pack=touch x"})},
      {"abort_rebase", cli::abort_rebase(wt), in(wt, {"rebase", "--abort"})},
      {"fetch_branch", cli::fetch_branch(wt, "a--x"), in(wt, {"fetch", "origin", "a--x"}),
       Reach::Remote},
      {"quit_rebase", cli::quit_rebase(wt), in(wt, {"rebase", "--quit"})},
      {"attach_head", cli::attach_head(wt, "a--x"),
       in(wt, {"symbolic-ref", "HEAD", "refs/heads/a--x"})},
      {"reset_index_to_head", cli::reset_index_to_head(wt),
       in(wt, {"reset", "--quiet", "--mixed"})},
      {"push_branch", cli::push_branch(wt, "a--x"),
       in(wt, {"-c", "push.gpgSign=false", "push", "--porcelain", "origin", "a--x"}),
       Reach::Remote},
      {"scratch_add", cli::scratch_add(repo, "/home/u/psyche/tracked/.sync-scratch/a--x", "abc"),
       in(repo, {"worktree", "add", "--force", "--detach", "--quiet",
                 "/home/u/psyche/tracked/.sync-scratch/a--x", "abc"})},
      {"scratch_remove", cli::scratch_remove(repo, "/s/a--x"),
       in(repo, {"worktree", "remove", "--force", "--force", "/s/a--x"})},
      {"rebase_onto_origin", cli::rebase_onto_origin(wt, "a--x"),
       as_store(wt, {"rebase", "-X", "theirs", "refs/remotes/origin/a--x"})},
      {"resolve_head", cli::resolve_head(wt),
       in(wt, {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"})},
      {"branch_commit", cli::branch_commit(wt, "a--x"),
       in(wt, {"rev-parse", "--verify", "-q", "--end-of-options", "refs/heads/a--x^{commit}"})},
      {"remote_branch_commit", cli::remote_branch_commit(wt, "a--x"),
       in(wt, {"rev-parse", "--verify", "-q", "--end-of-options",
               "refs/remotes/origin/a--x^{commit}"})},
      {"tree_changes", cli::tree_changes(wt, "abc", "def"),
       in(wt, {"diff-tree", "-r", "-z", "--no-renames", "--no-commit-id", "abc", "def", "--"})},
      {"tracked_changes", cli::tracked_changes(wt),
       in(wt, {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=no",
               "--no-renames", "--ignore-submodules=none"})},
      {"checkout_paths_from", cli::checkout_paths_from(wt, "abc", {"-p", "*"}),
       in(wt, {"--literal-pathspecs", "checkout", "--quiet", "abc", "--", "-p", "*"})},
      {"reset_index_paths_to", cli::reset_index_paths_to(wt, "abc", {"-p", "*"}),
       in(wt, {"--literal-pathspecs", "reset", "--quiet", "abc", "--", "-p", "*"})},
      {"move_branch", cli::move_branch(wt, "a--x", "new", "old"),
       in(wt, {"update-ref", "-m", "kiv-sync: take in the remote's commits", "refs/heads/a--x",
               "new", "old"})},
      {"hash_stdin", cli::hash_stdin(wt), in(wt, {"hash-object", "--no-filters", "--stdin"})},
      {"merge_base", cli::merge_base(wt, "abc", "def"),
       in(wt, {"merge-base", "--all", "abc", "def"})},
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
      {"restore_worktree_from", cli::restore_worktree_from(wt, "abc", {"-p", "*"}),
       in(wt, {"--literal-pathspecs", "restore", "--source=abc", "--worktree", "--", "-p", "*"})},
      {"checkout_from_head", cli::checkout_from_head(wt, {"-p", "*"}),
       in(wt, {"--literal-pathspecs", "checkout", "HEAD", "--", "-p", "*"})},
      {"remove_paths", cli::remove_paths(wt, {"-p", "*"}),
       in(wt, {"--literal-pathspecs", "rm", "-q", "-f", "--ignore-unmatch", "--", "-p", "*"})},
      {"stage_paths", cli::stage_paths(wt, {"-p", "*"}),
       in(wt, {"--literal-pathspecs", "add", "--", "-p", "*"})},
      {"fsck", cli::fsck(repo), in(repo, {"fsck", "--no-dangling", "--no-progress"})},
      {"refetch_branches", cli::refetch_branches(wt, {"a--x", "p-y"}),
       in(wt, {"fetch", "--refetch", "--no-write-fetch-head", "--no-auto-gc", "origin", "a--x",
               "p-y"}),
       Reach::Remote},
      {"objects_complete", cli::objects_complete(repo, "abc"),
       in(repo, {"rev-list", "--objects", "--quiet", "--end-of-options", "abc", "--"})},
      {"reachable_objects", cli::reachable_objects(repo, "refs/heads/a--x"),
       in(repo, {"rev-list", "--objects", "--no-object-names", "--end-of-options",
                 "refs/heads/a--x", "--"})},
      {"point_branch", cli::point_branch(repo, "a--x", "abc"),
       in(repo, {"update-ref", "-m", "kiv-repair: back to the newest intact commit",
                 "refs/heads/a--x", "abc"})},
      {"count_objects", cli::count_objects(repo), in(repo, {"count-objects", "-v"})},
      {"gc_seed", cli::gc_seed(repo), in(repo, {"gc", "--quiet"})},
  };
  for (const auto& c : cases) {
    // Labels any failure in this pass with the builder's name, since the two checks below would
    // otherwise look the same for every row.
    SCOPED_TRACE(c.name);
    // Compares the whole vector, so an extra, missing or reordered word fails as well as a changed
    // one.
    EXPECT_EQ(c.built.argv, c.expected);
    // Checks reach on its own, so a builder whose words match but whose reach is wrong still
    // fails.
    EXPECT_EQ(c.built.reach, c.reach);
  }
}

// Long path lists are split so that no command line outgrows what Windows
// takes (32,767 characters), and nothing is lost or reordered on the way.
TEST(CommandLines, PathBatchesKeepEveryPathInOrderWithinTheLimit) {
  // Each row gives a path list and how many batches it must split into.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    // For "one longer than a batch", the 10000-character path cannot share a batch, so it stands
    // alone and "b.md" starts a second one: 2. An empty list gives no batches at all, not one
    // empty batch.
    std::size_t batches;
  } cases[] = {
      {"none", {}, 0},
      {"one", {"a.md"}, 1},
      // 15 of 8192 each: 546 to a batch.
      {"many short ones", std::vector<std::string>(5000, "notes/day.md"), 10},
      {"one longer than a batch", {std::string(10000, 'x'), "b.md"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same checks run on every row's batches, whatever their count.
    const auto batches = cli::path_batches(c.paths);
    EXPECT_EQ(batches.size(), c.batches);
    std::vector<std::string> joined;
    for (const auto& batch : batches) {
      // No batch may be empty, so the empty list passes only by producing zero batches.
      EXPECT_FALSE(batch.empty());
      std::size_t length = 0;
      // The test charges each path its size plus 3 and sums these per batch. For example,
      // "notes/day.md" costs 12 + 3 = 15.
      for (const std::string& path : batch) length += path.size() + 3;
      // A batch of a single path may go over 8192, as the 10000-character path does; any batch of
      // two or more must stay within it. The streamed length is printed on failure.
      EXPECT_TRUE(batch.size() == 1 || length <= 8192) << length;
      // Concatenates the batches in order so the whole split can be compared with the input
      // afterwards.
      joined.insert(joined.end(), batch.begin(), batch.end());
    }
    // Equality with the input proves that no path was dropped, duplicated or moved across a batch
    // boundary out of order.
    EXPECT_EQ(joined, c.paths);
  }
}

}  // namespace
}  // namespace kiv
