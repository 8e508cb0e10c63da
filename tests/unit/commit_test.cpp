// Payload commits: staging, the stamped message, failures, and the sync that
// follows only a commit.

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

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    // The stamp reads the working directory: make it a known project.
    fs::create_directories(project_);
    testing::git_ok(project_, {"init", "-q", "-b", "trunk"});
    testing::commit_file(project_, "readme", "r\n", "project subject");
    cwd_.emplace(project_);
    const auto dir = ensure_worktree("tovan");
    if (!dir) testing::stop_case(dir.error().debug());
    worktree_ = *dir;
  }

  [[nodiscard]] std::string trailers() const {
    return "Machine: test-box\nProject: proj\nBranch: trunk\nHead-SHA: " +
           testing::rev(project_, "HEAD") + "\nHead-Subject: project subject";
  }

  // The whole message of the last commit, as git stored it.
  [[nodiscard]] std::string last_message() const {
    const std::string raw = testing::git_ok(worktree_, {"cat-file", "commit", "HEAD"});
    return raw.substr(raw.find("\n\n") + 2);
  }

  [[nodiscard]] std::string head() const { return testing::rev(worktree_, "HEAD"); }

  testing::TempHome home_;
  testing::ScopedEnv machine_{"COMPUTERNAME", "test-box"};
  fs::path project_ = home_.path() / "work" / "proj";
  std::optional<testing::ScopedCwd> cwd_;
  fs::path worktree_;
};

TEST_F(CommitTest, PayloadsBecomeCommitsWithTheStampAfterABlankLine) {
  testing::write_text(worktree_ / "test.md", "phase 35 test\n");
  ASSERT_EQ(commit_agent_payload("tovan", {"test.md"}, "phase 35 test"), TrackedResult<void>());
  EXPECT_EQ(last_message(), "phase 35 test\n\n" + trailers() + "\n");
  EXPECT_EQ(
      testing::git_ok(worktree_, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
      "kiv-bootstrap <kiv-bootstrap@kiv.invalid>|kiv-bootstrap <kiv-bootstrap@kiv.invalid>\n");

  testing::write_text(worktree_ / "test.md", "phase 35 test v2\n");
  ASSERT_EQ(commit_agent_payload("tovan", {"test.md"}, "phase 35 test v2"), TrackedResult<void>());
  EXPECT_EQ(testing::subjects(worktree_, "a-tovan"),
            (std::vector<std::string>{"phase 35 test v2", "phase 35 test", "init: tracked seed"}));
}

// A failed commit runs no sync: with a remote that would take the branch,
// the branch is not pushed and nothing is recorded.
TEST_F(CommitTest, FailuresCommitNothingAndDoNotSync) {
  testing::write_text(worktree_ / "a.md", "a\n");
  ASSERT_EQ(commit_agent_payload("tovan", {"a.md"}, "first"), TrackedResult<void>());
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  wire_origin(worktree_);
  const std::string settings_before = testing::slurp(home_.path() / "settings.json");
  const std::string before = head();

  // git says "nothing to commit" on standard output, which the error then
  // carries; a missing path on standard error.
  const std::string nothing_added =
      "On branch a-tovan\nUntracked files:\n"
      "  (use \"git add <file>...\" to include in what will be committed)\n\tb.md\n\n"
      "nothing added to commit but untracked files present (use \"git add\" to track)\n";
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string text;  // of the GitFailed
  } cases[] = {
      {"unchanged file: nothing to commit", {"a.md"}, nothing_added},
      {"missing path after a valid one",
       {"b.md", "missing.md"},
       "fatal: pathspec 'missing.md' did not match any files\n"},
      {"empty list with nothing staged", {}, nothing_added},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(worktree_ / "b.md", "b\n");

    const auto committed = commit_agent_payload("tovan", c.paths, "should not land");

    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().debug(), TrackedError::git_failed(c.text).debug());
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(testing::has_ref(remote, "a-tovan"));
    EXPECT_EQ(testing::slurp(home_.path() / "settings.json"), settings_before);
    testing::git_ok(worktree_, {"reset", "-q"});
  }
  // The paths go to git in one `add`: the valid one beside the missing one
  // is not staged either, so a later commit cannot take it in unasked.
  static_cast<void>(commit_agent_payload("tovan", {"b.md", "missing.md"}, "m"));
  EXPECT_EQ(testing::git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");
  // The same remote takes the branch from a commit that succeeds.
  testing::git_ok(worktree_, {"reset", "-q"});
  ASSERT_EQ(commit_agent_payload("tovan", {"b.md"}, "lands"), TrackedResult<void>());
  EXPECT_EQ(testing::rev(remote, "a-tovan"), head());
}

TEST_F(CommitTest, EmptyListCommitsWhatIsStaged) {
  testing::write_text(worktree_ / "staged.md", "s\n");
  testing::git_ok(worktree_, {"add", "staged.md"});
  ASSERT_EQ(commit_agent_payload("tovan", {}, "staged earlier"), TrackedResult<void>());
  EXPECT_EQ(testing::git_ok(worktree_, {"show", "--name-only", "--format=%s", "HEAD"}),
            "staged earlier\n\nstaged.md\n");
}

TEST_F(CommitTest, EmptyMessageLeavesOnlyTheStamp) {
  testing::write_text(worktree_ / "a.md", "a\n");
  ASSERT_EQ(commit_agent_payload("tovan", {"a.md"}, ""), TrackedResult<void>());
  // git drops the leading blank lines of "\n\n<trailers>".
  EXPECT_EQ(last_message(), trailers() + "\n");
}

TEST_F(CommitTest, FailedSyncNeverFailsTheCommit) {
  ASSERT_TRUE(
      save_sync_settings(testing::sync_enabled_to((home_.path() / "no-such-remote.git").native()))
          .has_value());
  ASSERT_TRUE(ensure_worktree("tovan").has_value());  // wires origin to the missing remote
  testing::write_text(worktree_ / "a.md", "a\n");

  ASSERT_EQ(commit_agent_payload("tovan", {"a.md"}, "kept locally"), TrackedResult<void>());

  EXPECT_EQ(testing::subjects(worktree_, "a-tovan").front(), "kept locally");
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, 1U);
  ASSERT_TRUE(after.last_failure_reason.has_value());
  EXPECT_TRUE(after.last_failure_reason->starts_with("nonzero: ")) << *after.last_failure_reason;
}

// commit_in_worktree commits into the worktree it is handed, whichever
// member's: a project's branch moves, the agent's whose worktree the
// fixture made does not.
TEST_F(CommitTest, CommitInWorktreeUsesTheWorktreeItIsGiven) {
  const auto project = ensure_member_worktree(TrackedKind::Project, "kiv");
  ASSERT_TRUE(project.has_value()) << project.error().debug();
  const std::string agent_before = testing::rev(worktree_, "a-tovan");
  const std::string project_before = testing::rev(*project, "p-kiv");
  testing::write_text(*project / "direct.md", "d\n");

  ASSERT_EQ(commit_in_worktree(*project, {"direct.md"}, "direct", std::chrono::seconds(2)),
            TrackedResult<void>());

  EXPECT_EQ(testing::rev(worktree_, "a-tovan"), agent_before);
  EXPECT_NE(testing::rev(*project, "p-kiv"), project_before);
  EXPECT_EQ(testing::subjects(*project, "p-kiv"),
            (std::vector<std::string>{"direct", "init: tracked seed"}));
  EXPECT_EQ(testing::git_ok(*project, {"show", "p-kiv:direct.md"}), "d\n");
  EXPECT_FALSE(fs::exists(worktree_ / "direct.md"));
}

// A person checked another branch out in the agent's worktree (or left HEAD
// detached). A commit there would go to that branch, and a sync would move
// the agent's branch behind the person's back: both are refused, saying
// which branch is there and what puts the agent's back, and nothing moves.
TEST_F(CommitTest, AWorktreeOffItsBranchTakesNoCommitAndNoSync) {
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  wire_origin(worktree_);
  testing::write_text(worktree_ / "kept.md", "k\n");
  ASSERT_EQ(commit_agent_payload("tovan", {"kept.md"}, "kept"), TrackedResult<void>());
  const struct {
    const char* name;
    std::vector<std::string> switch_to;
    std::string where;
  } cases[] = {
      {"main, by hand", {"switch", "-q", "main"}, "on branch \"main\""},
      {"a branch of the person's", {"switch", "-q", "-c", "mine"}, "on branch \"mine\""},
      {"no branch", {"switch", "-q", "--detach"}, "on no branch"},
  };
  const std::string agent_branch = testing::rev(worktree_, "a-tovan");
  const std::string main_before = testing::rev(worktree_, "main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::git_ok(worktree_, c.switch_to);
    const std::string head_before = head();
    testing::write_text(worktree_ / "draft.md", "not yet\n");

    const auto committed = commit_agent_payload("tovan", {"draft.md"}, "should not land");

    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message(),
              "git failed: " + worktree_.native() + " is " + c.where +
                  ", not on a-tovan; nothing was committed (kiv-store repair puts a-tovan back)");
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(testing::rev(worktree_, "a-tovan"), agent_branch);
    EXPECT_EQ(testing::rev(worktree_, "main"), main_before);
    EXPECT_EQ(testing::git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(testing::slurp(worktree_ / "draft.md"), "not yet\n");
    EXPECT_EQ(sync_branch("a-tovan", worktree_).outcome, SyncReport::Outcome::Refused);
    EXPECT_EQ(testing::rev(remote, "a-tovan"), agent_branch);
    testing::git_ok(worktree_, {"switch", "-q", "a-tovan"});
  }
}

}  // namespace
}  // namespace kiv
