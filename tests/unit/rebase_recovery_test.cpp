// Finding, aborting and counting a rebase that was left half done.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kBranch = "a-tovan";

std::uint32_t recovered_aborts() { return load_sync_settings().recovered_aborts; }

TEST(RebaseRecovery, RealConflictIsAbortedCountedAndTheReconcileGoesOn) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempHome home;
  const testing::CommitterIdentity identity;
  const fs::path remote = home.path() / "remote.git";
  const fs::path worktree = home.path() / "wt";
  testing::init_bare_remote(remote);
  testing::make_linked_worktree(home.path() / "seed", worktree, kBranch);
  testing::git_ok(worktree, {"remote", "add", "origin", remote.native()});
  testing::commit_file(worktree, "note.md", "v1\n", "add note");
  ASSERT_TRUE(push_to_remote(kBranch, worktree).has_value());

  // Another machine deletes the file while this one changes it: a
  // modify/delete conflict, which -X theirs does not settle.
  const fs::path other = home.path() / "other";
  testing::git_ok(home.path(), {"clone", "-q", "-b", kBranch, remote.native(), other.native()});
  testing::git_ok(other, {"rm", "-q", "note.md"});
  testing::git_ok(other, {"commit", "-q", "-m", "delete note"});
  testing::git_ok(other, {"push", "-q", "origin", kBranch});
  testing::commit_file(worktree, "note.md", "v2\n", "change note");
  const std::string local_head = testing::rev(worktree, kBranch);

  const auto stopped = reconcile_with_remote(kBranch, worktree);

  ASSERT_FALSE(stopped.has_value());
  ASSERT_TRUE(linked_rebase_in_progress(worktree));
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
  EXPECT_EQ(recovered_aborts(), 0U);

  EXPECT_TRUE(abort_interrupted_rebase(worktree));
  EXPECT_FALSE(linked_rebase_in_progress(worktree));
  EXPECT_EQ(recovered_aborts(), 1U);
  EXPECT_EQ(testing::git_ok(worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(testing::rev(worktree, "HEAD"), local_head);
  EXPECT_EQ(testing::slurp(worktree / "note.md"), "v2\n");

  // Stopped again; the next reconcile aborts first and then does its work.
  ASSERT_FALSE(reconcile_with_remote(kBranch, worktree).has_value());
  const testing::GitCallLog log;
  static_cast<void>(reconcile_with_remote(kBranch, worktree));
  EXPECT_EQ(recovered_aborts(), 2U);
  const std::string wt = "-C " + worktree.native() + " ";
  const auto calls = log.calls();
  ASSERT_GE(calls.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{wt + "rebase --abort", wt + "stash --include-untracked",
                                      wt + "fetch origin a-tovan",
                                      wt + "rebase -X theirs origin/a-tovan"}));
}

// How the worktree's git directory is laid out, and whether a mark is found.
TEST(RebaseRecovery, MarksFoundThroughEitherFormOfGitDirectory) {
  const struct {
    const char* name;
    std::string dot_git_file;  // empty: .git is a directory
    const char* mark_in;       // directory (relative to the test root) holding the mark
    const char* mark;
    bool linked;
    bool found;
  } cases[] = {
      {"own .git directory, rebase-apply", "", "wt/.git", "rebase-apply", false, true},
      {"own .git directory, rebase-merge", "", "wt/.git", "rebase-merge", false, true},
      {"own .git directory, clean", "", "wt/.git", nullptr, false, false},
      {"linked, gitdir first", "gitdir: {root}/private\n", "private", "rebase-merge", true, true},
      {"linked, gitdir not first, blanks around the path",
       "# written by hand\r\n   gitdir:   {root}/private   \r\n", "private", "rebase-apply", true,
       true},
      {"linked, relative path", "gitdir: ../private\n", "private", "rebase-merge", true, true},
      {"linked, second gitdir line names the marked directory",
       "gitdir: {root}/missing\ngitdir: {root}/private\n", "private", "rebase-merge", true, true},
      {"linked, clean", "gitdir: {root}/private\n", "private", nullptr, false, false},
      {"linked, path does not exist", "gitdir: {root}/nowhere\n", "private", "rebase-merge", false,
       false},
      {"no gitdir line", "worktree: {root}/private\n", "private", "rebase-merge", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const testing::FakeBin no_git(/*keep_path=*/false);  // an abort attempt fails; it still counts
    const fs::path wt = home.path() / "wt";
    fs::create_directories(home.path() / c.mark_in);
    fs::create_directories(wt);
    if (!c.dot_git_file.empty()) {
      std::string text = c.dot_git_file;
      for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
        text.replace(at, 6, home.path().native());
      }
      testing::write_text(wt / ".git", text);
    }
    if (c.mark != nullptr) fs::create_directory(home.path() / c.mark_in / c.mark);

    EXPECT_EQ(linked_rebase_in_progress(wt), c.linked);
    EXPECT_EQ(abort_interrupted_rebase(wt), c.found);
    EXPECT_EQ(abort_interrupted_rebase(wt), c.found);  // the marks stay: counted again
    if (c.found) {
      EXPECT_EQ(recovered_aborts(), 2U);
    } else {
      EXPECT_FALSE(fs::exists(home.path() / "settings.json"));
    }
  }
}

TEST(RebaseRecovery, CountSaturates) {
  const testing::TempHome home;
  const testing::FakeBin no_git(/*keep_path=*/false);
  fs::create_directories(home.path() / "wt" / ".git" / "rebase-merge");
  SyncSettings s;
  s.recovered_aborts = 4294967295U;
  ASSERT_TRUE(save_sync_settings(s).has_value());
  EXPECT_TRUE(abort_interrupted_rebase(home.path() / "wt"));
  EXPECT_EQ(recovered_aborts(), 4294967295U);
}

}  // namespace
}  // namespace kiv
