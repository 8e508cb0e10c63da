// What a sync killed half way leaves in an agent's worktree, and how the next
// request for the worktree (or the next sync) puts it right.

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

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    const auto dir = ensure_worktree("tovan");
    ASSERT_TRUE(dir.has_value()) << dir.error().debug();
    worktree_ = *dir;
    testing::write_text(worktree_ / "diary.md", "day 1\n");
    ASSERT_TRUE(commit_agent_payload("tovan", {"diary.md"}, "diary").has_value());
  }

  // What a sync killed between its stash and its restore leaves: the files
  // only in an entry of the repository's stash, marked with the branch.
  std::string stash_as_a_sync_would(const std::string& message = "kiv-sync a-tovan") const {
    testing::git_ok(worktree_, {"stash", "push", "-q", "--include-untracked", "-m", message});
    return testing::rev(worktree_, "refs/stash");
  }

  [[nodiscard]] std::string stash_list() const {
    return testing::git_in(worktree_, {"stash", "list", "--format=%H %gs"}).out;
  }

  testing::TempHome home_;
  fs::path worktree_;
};

// Handed out, or synced: either way the files come back before anything
// else happens to the worktree.
TEST_F(LeftoversTest, FilesAKilledSyncStashedAreBackAtTheNextRequest) {
  const struct {
    const char* name;
    void (*next)();
  } entries[] = {
      {"the worktree is handed out", [] { ASSERT_TRUE(ensure_worktree("tovan").has_value()); }},
      {"the worktree is synced",
       [] {
         ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to("/nonexistent/remote.git")));
         post_commit_sync("a-tovan", agent_dir("tovan"));
         ASSERT_TRUE(save_sync_settings(SyncSettings{}));
       }},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    const std::string committed = testing::slurp(worktree_ / "diary.md");
    const std::string edited = committed + entry.name + "\n";
    testing::write_text(worktree_ / "diary.md", edited);
    testing::write_text(worktree_ / "notes.md", "remember\n");
    stash_as_a_sync_would();
    ASSERT_EQ(testing::slurp(worktree_ / "diary.md"), committed);
    ASSERT_FALSE(fs::exists(worktree_ / "notes.md"));

    testing::CapturedStderr err;
    entry.next();

    EXPECT_EQ(testing::slurp(worktree_ / "diary.md"), edited);
    EXPECT_EQ(testing::slurp(worktree_ / "notes.md"), "remember\n");
    EXPECT_EQ(stash_list(), "");
    EXPECT_EQ(err.text(), "");
    // Committed, so that the next round starts clean.
    ASSERT_TRUE(commit_agent_payload("tovan", {"diary.md", "notes.md"}, "kept").has_value());
    fs::remove(worktree_ / "notes.md");
    ASSERT_TRUE(commit_agent_payload("tovan", {"notes.md"}, "clean").has_value());
  }
}

// The agent wrote the same file again before the worktree was asked for:
// the newer bytes stay, the entry stays, and one line says how to get it.
TEST_F(LeftoversTest, AFileWrittenSinceKeepsTheEntryAndSaysHowToGetItBack) {
  testing::write_text(worktree_ / "notes.md", "older\n");
  const std::string entry = stash_as_a_sync_would();
  testing::write_text(worktree_ / "notes.md", "newer\n");

  testing::CapturedStderr err;
  ASSERT_TRUE(ensure_worktree("tovan").has_value());

  EXPECT_EQ(testing::slurp(worktree_ / "notes.md"), "newer\n");
  EXPECT_EQ(stash_list(), entry + " On a-tovan: kiv-sync a-tovan\n");
  EXPECT_EQ(err.text(), "WARNING: files a sync set aside from " + worktree_.native() +
                            " stay in the stash (\"notes.md\" changed since); bring them back "
                            "with: git -C \"" +
                            worktree_.native() + "\" stash apply " + entry + "\n");
  // The command it names does bring them back.
  fs::remove(worktree_ / "notes.md");
  EXPECT_TRUE(testing::git_in(worktree_, {"stash", "apply", entry}).success());
  EXPECT_EQ(testing::slurp(worktree_ / "notes.md"), "older\n");
}

// A restore that wrote the files and was killed before it dropped the entry:
// the files are already in place, so the entry just goes.
TEST_F(LeftoversTest, AnEntryWhoseFilesAreAlreadyBackIsDropped) {
  testing::write_text(worktree_ / "diary.md", "day 1\nday 2\n");
  testing::write_text(worktree_ / "notes.md", "remember\n");
  const std::string entry = stash_as_a_sync_would();
  testing::git_ok(worktree_, {"stash", "apply", "-q", entry});

  testing::CapturedStderr err;
  ASSERT_TRUE(ensure_worktree("tovan").has_value());

  EXPECT_EQ(stash_list(), "");
  EXPECT_EQ(testing::slurp(worktree_ / "diary.md"), "day 1\nday 2\n");
  EXPECT_EQ(testing::slurp(worktree_ / "notes.md"), "remember\n");
  EXPECT_EQ(err.text(), "");
}

// Entries the store did not make for this branch are not the store's to
// touch: the user's own, and those an older version left ("WIP on ...").
TEST_F(LeftoversTest, EntriesNotMarkedForTheBranchAreLeftAlone) {
  testing::write_text(worktree_ / "mine.md", "the user's\n");
  stash_as_a_sync_would("the user's own");
  testing::write_text(worktree_ / "old.md", "an older version's\n");
  testing::git_ok(worktree_, {"stash", "-q", "--include-untracked"});
  const std::string before = stash_list();
  testing::CapturedStderr err;

  ASSERT_TRUE(ensure_worktree("tovan").has_value());

  EXPECT_EQ(stash_list(), before);
  EXPECT_FALSE(fs::exists(worktree_ / "mine.md"));
  EXPECT_FALSE(fs::exists(worktree_ / "old.md"));
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace kiv
