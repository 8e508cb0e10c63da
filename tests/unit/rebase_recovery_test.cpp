// Finding, aborting and counting a rebase that was left half done.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kBranch = "a-tovan";

std::uint32_t recovered_aborts() { return load_sync_settings().recovered_aborts; }

// A rebase stopped on a conflict in the agent's worktree, as an earlier
// version's sync killed before it could end it left it (made here with git
// itself): the next sync ends it, counts it, keeps what was written since,
// and goes on with its own work, which meets the same conflict aside.
TEST(RebaseRecovery, RealConflictIsEndedCountedAndTheReconcileGoesOn) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempHome home;
  const fs::path remote = home.path() / "remote.git";
  const fs::path worktree = home.path() / "wt";
  testing::init_bare_remote(remote);
  testing::make_linked_worktree(home.path() / "seed", worktree, kBranch);
  testing::git_ok(worktree, {"remote", "add", "origin", remote.native()});
  testing::commit_file(worktree, "note.md", "v1\n", "add note");
  testing::commit_file(worktree, "diary.md", "day 1\n", "add diary");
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
  testing::git_ok(worktree, {"fetch", "-q", "origin"});
  ASSERT_FALSE(testing::git_in(worktree, {"rebase", "-X", "theirs", "origin/a-tovan"}).success());
  ASSERT_TRUE(linked_rebase_in_progress(worktree));
  testing::write_text(worktree / "diary.md", "day 1\nday 2\n");  // written since

  const SyncReport report = sync_branch(kBranch, worktree);

  EXPECT_EQ(report.outcome, SyncReport::Outcome::Failed);  // the same conflict, aside
  EXPECT_EQ(report.step, SyncStep::Rebase);
  EXPECT_FALSE(linked_rebase_in_progress(worktree));
  EXPECT_EQ(recovered_aborts(), 1U);
  EXPECT_EQ(testing::git_ok(worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(testing::rev(worktree, "HEAD"), local_head);
  EXPECT_EQ(testing::slurp(worktree / "note.md"), "v2\n");
  EXPECT_EQ(testing::slurp(worktree / "diary.md"), "day 1\nday 2\n");
  EXPECT_EQ(testing::git_in(worktree, {"stash", "list"}).out, "");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
}

// A rebase whose start a full disk cut short: its state directory is there,
// `onto` is empty, and `git rebase --abort` fails on it every time. It is
// ended without touching a file, HEAD stays on the branch, and the next
// payload commit lands.
TEST(RebaseRecovery, ARebaseGitCannotReadIsEndedWithoutTouchingFiles) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempHome home;
  const auto worktree = ensure_worktree("tovan");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
  testing::write_text(*worktree / "note.md", "v1\n");
  ASSERT_TRUE(commit_agent_payload("tovan", {"note.md"}, "note").has_value());
  const std::string head = testing::rev(*worktree, kBranch);
  std::string git_dir = testing::git_ok(*worktree, {"rev-parse", "--absolute-git-dir"});
  git_dir.pop_back();  // the line feed
  const fs::path state = fs::path(git_dir) / "rebase-merge";
  fs::create_directories(state);
  testing::write_text(state / "head-name", "refs/heads/a-tovan\n");
  testing::write_text(state / "orig-head", head + "\n");
  testing::write_text(state / "onto", "");
  testing::write_text(state / "interactive", "");
  ASSERT_FALSE(testing::git_in(*worktree, {"rebase", "--abort"}).success());
  testing::write_text(*worktree / "note.md", "v1\nwritten since\n");
  testing::write_text(*worktree / "new.md", "new\n");

  ASSERT_TRUE(ensure_worktree("tovan").has_value());

  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(testing::git_ok(*worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(testing::rev(*worktree, kBranch), head);
  EXPECT_EQ(testing::slurp(*worktree / "note.md"), "v1\nwritten since\n");
  EXPECT_EQ(testing::slurp(*worktree / "new.md"), "new\n");
  EXPECT_EQ(testing::git_in(*worktree, {"stash", "list"}).out, "");
  EXPECT_EQ(recovered_aborts(), 1U);
  const auto committed = commit_agent_payload("tovan", {"note.md", "new.md"}, "after");
  ASSERT_TRUE(committed.has_value()) << committed.error().debug();
  EXPECT_EQ(testing::git_ok(*worktree, {"show", "a-tovan:note.md"}), "v1\nwritten since\n");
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
