// Stash entries that earlier versions of the store left in the repository's
// shared stash ("kiv-sync <branch>", made while they synced): no request or
// sync touches them any more, and a repair puts one back only over files
// nobody has written since.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
    testing::write_text(worktree_ / "gone.md", "to be deleted\n");
    ASSERT_TRUE(commit_agent_payload("tovan", {"diary.md", "gone.md"}, "diary").has_value());
  }

  // What an earlier version's sync, killed between its stash and its
  // restore, left: the files only in an entry marked with the branch.
  std::string stash_as_an_earlier_sync_would(const std::string& message = "kiv-sync a-tovan") const {
    testing::git_ok(worktree_, {"stash", "push", "-q", "--include-untracked", "-m", message});
    return testing::rev(worktree_, "refs/stash");
  }

  [[nodiscard]] std::string stash_list() const {
    return testing::git_in(worktree_, {"stash", "list", "--format=%H %gs"}).out;
  }

  testing::TempHome home_;
  fs::path worktree_;
};

// The entry holds an edit of diary.md, the deletion of gone.md and the new
// notes.md. Nothing but a repair brings them back: not a request for the
// worktree, not a sync.
TEST_F(LeftoversTest, NeitherRequestsNorSyncsTouchAnEntry) {
  testing::write_text(worktree_ / "diary.md", "day 1\nday 2\n");
  fs::remove(worktree_ / "gone.md");
  testing::write_text(worktree_ / "notes.md", "remember\n");
  const std::string entry = stash_as_an_earlier_sync_would();
  const std::string list = stash_list();
  const std::string before = testing::fingerprint(worktree_, {"diary.md", "gone.md", "notes.md"});

  ASSERT_TRUE(ensure_worktree("tovan").has_value());
  testing::init_bare_remote(home_.path() / "remote.git");
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to((home_.path() / "remote.git").native())));
  wire_origin(worktree_);
  EXPECT_EQ(sync_branch("a-tovan", worktree_).outcome, SyncReport::Outcome::Pushed);

  EXPECT_EQ(stash_list(), list);
  EXPECT_EQ(testing::fingerprint(worktree_, {"diary.md", "gone.md", "notes.md"}), before);

  testing::CapturedStderr err;
  EXPECT_EQ(restore_stranded_entries(worktree_, "a-tovan"), 1U);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(testing::slurp(worktree_ / "diary.md"), "day 1\nday 2\n");
  EXPECT_FALSE(fs::exists(worktree_ / "gone.md"));
  EXPECT_EQ(testing::slurp(worktree_ / "notes.md"), "remember\n");
  EXPECT_EQ(stash_list(), "");
  EXPECT_NE(entry, "");
}

// What happened to the worktree between the entry and the repair decides:
// a file written or committed since keeps its bytes and the entry stays,
// with one line naming the path and a command that shows the entry.
TEST_F(LeftoversTest, AnEntryGoesBackOnlyOverFilesNobodyWroteSince) {
  const struct {
    const char* name;
    std::function<void(const fs::path& wt)> since;  // after the entry was made
    const char* blocked;                             // nullptr: it goes back
  } cases[] = {
      {"nothing happened since", [](const fs::path&) {}, nullptr},
      {"a restore cut short put the files back already",
       [](const fs::path& wt) {
         testing::git_ok(wt, {"stash", "apply", "-q", "stash@{0}"});
       },
       nullptr},
      {"the edited file was written again",
       [](const fs::path& wt) { testing::write_text(wt / "diary.md", "day 1\nnewer\n"); },
       "diary.md"},
      {"the edited file was committed since",
       [](const fs::path& wt) {
         testing::write_text(wt / "diary.md", "day 1\ncommitted\n");
         ASSERT_TRUE(commit_agent_payload("tovan", {"diary.md"}, "later").has_value());
       },
       "diary.md"},
      {"the file the entry deleted was committed since",
       [](const fs::path& wt) {
         testing::write_text(wt / "gone.md", "kept after all\n");
         ASSERT_TRUE(commit_agent_payload("tovan", {"gone.md"}, "keep gone.md").has_value());
       },
       "gone.md"},
      {"the new file was written again",
       [](const fs::path& wt) { testing::write_text(wt / "notes.md", "other notes\n"); },
       "notes.md"},
  };
  const std::vector<std::string> files{"diary.md", "gone.md", "notes.md"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(worktree_ / "diary.md", "day 1\nday 2\n");
    fs::remove(worktree_ / "gone.md");
    testing::write_text(worktree_ / "notes.md", "remember\n");
    const std::string entry = stash_as_an_earlier_sync_would();
    c.since(worktree_);
    const std::string before = testing::fingerprint(worktree_, files);

    testing::CapturedStderr err;
    const std::size_t restored = restore_stranded_entries(worktree_, "a-tovan");
    const std::string said = err.text();

    if (c.blocked == nullptr) {
      EXPECT_EQ(restored, 1U);
      EXPECT_EQ(said, "");
      EXPECT_EQ(stash_list(), "");
      EXPECT_EQ(testing::slurp(worktree_ / "diary.md"), "day 1\nday 2\n");
      EXPECT_FALSE(fs::exists(worktree_ / "gone.md"));
      EXPECT_EQ(testing::slurp(worktree_ / "notes.md"), "remember\n");
    } else {
      EXPECT_EQ(restored, 0U);
      EXPECT_EQ(testing::fingerprint(worktree_, files), before);
      EXPECT_EQ(stash_list(), entry + " On a-tovan: kiv-sync a-tovan\n");
      const std::string show = "git -C \"" + worktree_.native() +
                               "\" stash show --include-untracked -p " + entry;
      EXPECT_EQ(said, "WARNING: files an earlier sync set aside from " + worktree_.native() +
                          " stay in the stash (\"" + c.blocked +
                          "\" was written since); look at them with: " + show + "\n");
      // The command it names shows what the entry holds.
      const auto shown = testing::git_in(
          worktree_, {"stash", "show", "--include-untracked", "-p", entry});
      EXPECT_TRUE(shown.success()) << shown.err;
      EXPECT_NE(shown.out.find("+remember"), std::string::npos) << shown.out;
      testing::git_ok(worktree_, {"stash", "drop", "-q"});
    }
    // The next round starts from the committed state.
    testing::git_ok(worktree_, {"checkout", "-q", "--", "."});
    testing::git_ok(worktree_, {"clean", "-q", "-f"});
    if (!fs::exists(worktree_ / "gone.md")) {
      testing::write_text(worktree_ / "gone.md", "to be deleted\n");
      ASSERT_TRUE(commit_agent_payload("tovan", {"gone.md"}, "gone.md again").has_value());
    }
  }
}

// A directory of the entry's files that became a link since (to somewhere
// outside the worktree) is never written or deleted through.
TEST_F(LeftoversTest, NothingIsWrittenOrDeletedThroughALink) {
  fs::create_directories(worktree_ / "box");
  testing::write_text(worktree_ / "box" / "kept.md", "committed\n");
  ASSERT_TRUE(commit_agent_payload("tovan", {"box/kept.md"}, "box").has_value());
  fs::remove(worktree_ / "box" / "kept.md");  // deleted, not committed
  testing::write_text(worktree_ / "box" / "new.md", "new\n");
  stash_as_an_earlier_sync_would();
  const testing::TempDir outside("kiv-outside-");
  testing::write_text(outside.path() / "kept.md", "someone else's\n");
  fs::remove_all(worktree_ / "box");
  fs::create_directory_symlink(outside.path(), worktree_ / "box");

  testing::CapturedStderr err;
  EXPECT_EQ(restore_stranded_entries(worktree_, "a-tovan"), 0U);

  EXPECT_EQ(testing::slurp(outside.path() / "kept.md"), "someone else's\n");
  EXPECT_FALSE(fs::exists(outside.path() / "new.md"));
  EXPECT_NE(err.text().find("lies below a link"), std::string::npos) << err.text();
}

// Entries the store did not make for this branch are not the store's to
// touch: the user's own, and those an older version left ("WIP on ...").
TEST_F(LeftoversTest, EntriesNotMarkedForTheBranchAreLeftAlone) {
  testing::write_text(worktree_ / "mine.md", "the user's\n");
  stash_as_an_earlier_sync_would("the user's own");
  testing::write_text(worktree_ / "old.md", "an older version's\n");
  testing::git_ok(worktree_, {"stash", "-q", "--include-untracked"});
  const std::string before = stash_list();
  testing::CapturedStderr err;

  EXPECT_EQ(restore_stranded_entries(worktree_, "a-tovan"), 0U);

  EXPECT_EQ(stash_list(), before);
  EXPECT_FALSE(fs::exists(worktree_ / "mine.md"));
  EXPECT_FALSE(fs::exists(worktree_ / "old.md"));
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace kiv
