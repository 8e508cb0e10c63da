// The post-commit sync against a bare remote on disk and against a real git
// server on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "sync/retry_window.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::subjects;

constexpr const char* kBranch = "a-tovan";

// Fixture: each test gets a temporary home holding a bare remote, a seed repository and a worktree
// linked from it. Sync settings are changed through load/save_sync_settings. settings_text reads
// the raw settings.json under that home, so a test can tell whether a sync wrote anything.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test shells out to git, so a missing git skips the suite instead of failing it.
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    remote_ = home_.path() / "remote.git";
    testing::init_bare_remote(remote_);
    // The worktree sits under psyche/tracked/agents; the failed-replay test expects any scratch
    // worktree under psyche/tracked/.sync-scratch beside it.
    worktree_ = home_.path() / "psyche" / "tracked" / "agents" / "tovan";
    // seed is the repository the worktree is linked from; later tests add a neighbour worktree
    // through it and list its worktrees.
    testing::make_linked_worktree(home_.path() / "seed", worktree_, kBranch);
  }

  // Loads, changes two fields and saves, so fields such as failure counts keep their values. An
  // ASSERT in this helper returns only from the helper, not from the calling test.
  static void set_sync(SyncState state, std::optional<std::string> url) {
    SyncSettings s = load_sync_settings();
    s.state = state;
    s.remote_url = std::move(url);
    ASSERT_TRUE(save_sync_settings(s).has_value());
  }

  // Points sync at the bare remote by its plain filesystem path.
  void enable() { set_sync(SyncState::Enabled, remote_.native()); }

  // Raw `git remote -v` output: two lines, "origin\t<url> (fetch)" and "origin\t<url> (push)",
  // once wired; empty when the worktree has no remote.
  [[nodiscard]] std::string remotes() const {
    return testing::git_in(worktree_, {"remote", "-v"}).out;
  }

  [[nodiscard]] std::string settings_text() const {
    const fs::path file = home_.path() / "settings.json";
    // An absent file reads as empty, so before/after comparisons work whether or not the file
    // exists yet.
    return fs::exists(file) ? testing::slurp(file) : std::string();
  }

  // Whether the remote's copy of the branch is the worktree's.
  [[nodiscard]] bool remote_has_the_branch_as_it_is_here() const {
    // has_ref comes first, so rev is only asked for a branch the remote has. The result is false
    // both when the branch is missing and when it points at another commit.
    return testing::has_ref(remote_, kBranch) &&
           testing::rev(remote_, kBranch) == testing::rev(worktree_, kBranch);
  }

  // Root for the remote, seed, worktree and settings.json; every path in a test hangs off it.
  testing::TempHome home_;
  fs::path remote_;
  fs::path worktree_;
};

// Only "enabled" wires and syncs. The enabled row comes last (it wires the
// worktree for good) and shows that the same steps do run and reach the
// remote when they should, so that neither an empty call log nor a remote
// that cannot be reached passes the other rows.
TEST_F(SyncTest, NothingRunsUnlessSyncIsEnabled) {
  // Gives the worktree a commit the remote lacks. A sync that ran would leave the remote's branch
  // equal to the worktree's, and one that did not would not.
  commit_file(worktree_, "note.md", "n\n", "note");
  const struct {
    SyncState state;
    bool runs;
  } cases[] = {
      {SyncState::Unset, false},   {SyncState::Declined, false}, {SyncState::RemindLater, false},
      {SyncState::Failing, false}, {SyncState::Enabled, true},
  };
  for (const auto& c : cases) {
    // Names the row's state in any failure message.
    SCOPED_TRACE(std::string(sync_state_name(c.state)));
    set_sync(c.state, remote_.native());
    const std::string before = settings_text();
    // Made after set_sync and the settings snapshot, just before the two calls under test, so its
    // calls are judged for this row alone.
    const testing::GitCallLog log;

    wire_origin(worktree_);
    post_commit_sync(kBranch, worktree_);

    // A state other than Enabled allows no git call at all, not even one that fails.
    EXPECT_EQ(log.calls().empty(), !c.runs) << ::testing::PrintToString(log.calls());
    EXPECT_EQ(remotes(), c.runs ? "origin\t" + remote_.native() + " (fetch)\norigin\t" +
                                      remote_.native() + " (push)\n"
                                : "");
    EXPECT_EQ(remote_has_the_branch_as_it_is_here(), c.runs);
    if (c.runs) {
      EXPECT_TRUE(testing::sync_health_is_clean());
    } else {
      // A skipped sync must not write settings either, such as a failure count or a retry time.
      EXPECT_EQ(settings_text(), before);
    }
  }
}

// wire_origin adds origin only where none exists; a later change of the configured URL does not
// rewrite it.
TEST_F(SyncTest, WireOriginAddsTheConfiguredRemoteOnce) {
  enable();
  wire_origin(worktree_);
  EXPECT_EQ(remotes(),
            "origin\t" + remote_.native() + " (fetch)\norigin\t" + remote_.native() + " (push)\n");

  // A second call, even with another URL configured, adds and changes nothing.
  const std::string wired = remotes();
  wire_origin(worktree_);
  // other.git is never created. A wire_origin that switched origin to it would show in remotes()
  // below.
  set_sync(SyncState::Enabled, (home_.path() / "other.git").native());
  wire_origin(worktree_);
  EXPECT_EQ(remotes(), wired);
}

TEST_F(SyncTest, AnOriginThatPointsElsewhereIsKeptAndPushedTo) {
  const fs::path elsewhere = home_.path() / "elsewhere.git";
  testing::init_bare_remote(elsewhere);
  // origin is added before sync is enabled, so wire_origin finds one already present and must keep
  // it.
  testing::git_ok(worktree_, {"remote", "add", "origin", elsewhere.native()});
  enable();

  wire_origin(worktree_);
  commit_file(worktree_, "note.md", "n\n", "note");
  post_commit_sync(kBranch, worktree_);

  EXPECT_NE(remotes().find(elsewhere.native()), std::string::npos);
  EXPECT_EQ(remotes().find(remote_.native()), std::string::npos);
  EXPECT_EQ(testing::rev(elsewhere, kBranch), testing::rev(worktree_, kBranch));
  // The configured remote gets nothing, because pushes follow the worktree's existing origin.
  EXPECT_FALSE(testing::has_ref(remote_, kBranch));
}

TEST_F(SyncTest, WithoutUrlNothingIsWiredAndThePushFailureIsRecorded) {
  set_sync(SyncState::Enabled, std::nullopt);
  wire_origin(worktree_);
  // With no URL, wire_origin adds no remote, so the sync below runs against a missing origin.
  EXPECT_EQ(remotes(), "");

  commit_file(worktree_, "note.md", "n\n", "note");
  post_commit_sync(kBranch, worktree_);

  // The fetch fails unrecorded; the push's failure is the one counted.
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  // One failure is counted, though both the fetch and the push ran and failed.
  EXPECT_EQ(s.consecutive_failures, 1U);
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_TRUE(s.last_failure_reason->starts_with(
      "nonzero: fatal: 'origin' does not appear to be a git repository"))
      << *s.last_failure_reason;
  // After the first failure, the recorded retry time lies 60 seconds past the failure.
  EXPECT_EQ(testing::recorded_retry_wait(s), std::chrono::seconds(60));
}

// Nearly always nobody else wrote to the branch: the push is all there is,
// one round trip, and nothing is fetched.
TEST_F(SyncTest, APushTheRemoteTakesIsTheWholeSync) {
  enable();
  wire_origin(worktree_);
  commit_file(worktree_, "a.md", "a\n", "first");
  const testing::GitCallLog log;
  // A commit the remote lacks is accepted in one push, with no fetch first.
  EXPECT_EQ(sync_branch(kBranch, worktree_).outcome, SyncReport::Outcome::Pushed);
  commit_file(worktree_, "a.md", "a2\n", "second");
  EXPECT_EQ(sync_branch(kBranch, worktree_).outcome, SyncReport::Outcome::Pushed);
  // Nothing new to send still costs a push call. The log below counts three pushes for these three
  // syncs, and that third one reports UpToDate.
  EXPECT_EQ(sync_branch(kBranch, worktree_).outcome, SyncReport::Outcome::UpToDate);

  // Subjects are newest first; "init" is the commit the branch already had when the test began.
  EXPECT_EQ(subjects(remote_, kBranch), (std::vector<std::string>{"second", "first", "init"}));
  EXPECT_TRUE(testing::sync_health_is_clean());
  EXPECT_EQ(log.calls_with("fetch"), std::vector<std::string>{});
  EXPECT_EQ(log.calls_with("push").size(), 3U) << ::testing::PrintToString(log.calls());
}

TEST_F(SyncTest, LocalCommitsAreReplayedOntoTheRemoteAndWinConflicts) {
  enable();
  wire_origin(worktree_);
  commit_file(worktree_, "shared.md", "base\n", "base");
  // Puts "base" on the remote so both sides start from the same commit.
  post_commit_sync(kBranch, worktree_);

  // Another machine pushes to the same branch.
  const fs::path other = home_.path() / "other";
  // A second clone stands in for another machine that edits shared.md and adds a file of its own.
  testing::git_ok(home_.path(), {"clone", "-q", "-b", kBranch, remote_.native(), other.native()});
  commit_file(other, "shared.md", "theirs\n", "remote edit");
  commit_file(other, "remote-only.md", "r\n", "remote file");
  testing::git_ok(other, {"push", "-q", "origin", kBranch});

  // Edits the line the other side also changed, so the replay meets a content conflict.
  commit_file(worktree_, "shared.md", "ours\n", "local edit");
  post_commit_sync(kBranch, worktree_);

  // The local commit is replayed on top of both remote commits, keeping history linear with the
  // local edit newest.
  EXPECT_EQ(subjects(remote_, kBranch),
            (std::vector<std::string>{"local edit", "remote file", "remote edit", "base", "init"}));
  // On the conflicting file this side's content wins.
  EXPECT_EQ(testing::slurp(worktree_ / "shared.md"), "ours\n");
  EXPECT_EQ(testing::slurp(worktree_ / "remote-only.md"), "r\n");
  EXPECT_TRUE(testing::sync_health_is_clean());
}

TEST_F(SyncTest, RetryWindowHoldsTheSyncBackWithoutRunningGit) {
  enable();
  wire_origin(worktree_);
  const struct {
    const char* name;
    const char* next_retry;
    bool runs;
  } cases[] = {
      {"window open", "9999-12-31T23:59:59Z", false},
      {"window passed", "2000-01-01T00:00:00Z", true},
      // Compared as text, "g" sorts after every digit: sync would stop for good.
      {"a retry time that is no time holds nothing back", "garbage", true},
  };
  // Numbers each row's file so every row makes a new commit for the remote to lack.
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit_file(worktree_, "row-" + std::to_string(++row) + ".md", "a\n", c.name);
    const bool remote_had_it = testing::has_ref(remote_, kBranch);
    // An empty string when the remote lacks the branch; that row is held, so the later comparison
    // is skipped.
    const std::string remote_before = remote_had_it ? testing::rev(remote_, kBranch) : "";
    SyncSettings s = load_sync_settings();
    // Three earlier failures are recorded, so the retry time alone decides whether this row syncs.
    s.consecutive_failures = 3;
    s.next_retry_after_ts = c.next_retry;
    ASSERT_TRUE(save_sync_settings(s).has_value());
    const std::string before = settings_text();
    const testing::GitCallLog log;

    post_commit_sync(kBranch, worktree_);

    EXPECT_EQ(log.calls().empty(), !c.runs);
    // A row that runs pushes every commit made so far, including those of held rows before it.
    EXPECT_EQ(remote_has_the_branch_as_it_is_here(), c.runs);
    if (c.runs) {
      EXPECT_TRUE(testing::sync_health_is_clean());
    } else {
      EXPECT_EQ(settings_text(), before);
      // A held row leaves the remote's ref as it was, whether present or absent.
      EXPECT_EQ(testing::has_ref(remote_, kBranch), remote_had_it);
      if (remote_had_it) {
        EXPECT_EQ(testing::rev(remote_, kBranch), remote_before);
      }
    }
  }
}

// Where settings.json could not take the last failure, the window the
// process keeps for that file holds the sync back as the file's own would;
// another home's does not.
TEST_F(SyncTest, AWindowThisProcessKeepsHoldsTheSyncBackForItsFileOnly) {
  enable();
  wire_origin(worktree_);
  const struct {
    const char* name;
    // The settings file whose sync the in-process window is meant to hold.
    fs::path settings_file;
    const char* next_retry;
    bool runs;
  } cases[] = {
      {"window open", settings_path(), "9999-12-31T23:59:59Z", false},
      {"window passed", settings_path(), "2000-01-01T00:00:00Z", true},
      {"another home's window", home_.path() / "elsewhere" / "settings.json",
       "9999-12-31T23:59:59Z", true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit_file(worktree_, "kept-" + std::to_string(++row) + ".md", "a\n", c.name);
    // Registers a window in this process keyed by the settings file.
    detail::keep_unsaved_backoff({c.settings_file, 1, c.next_retry});
    const std::string before = settings_text();
    const testing::GitCallLog log;

    post_commit_sync(kBranch, worktree_);

    EXPECT_EQ(log.calls().empty(), !c.runs) << ::testing::PrintToString(log.calls());
    EXPECT_EQ(remote_has_the_branch_as_it_is_here(), c.runs);
    if (!c.runs) {
      EXPECT_EQ(settings_text(), before);
    }
    // Dropped after each row so no row's window carries into the next.
    detail::drop_unsaved_backoff(c.settings_file);
  }
}

// The stash is the repository's, shared by every worktree: a sync never
// touches it, whatever entries other worktrees or the user keep there.
TEST_F(SyncTest, TheStashIsNeverTouched) {
  enable();
  wire_origin(worktree_);
  const fs::path neighbour = home_.path() / "psyche" / "tracked" / "agents" / "nox";
  // A second linked worktree of the same repository; it shares the stash with worktree_.
  testing::git_ok(home_.path() / "seed",
                  {"worktree", "add", "-q", neighbour.native(), "-b", "a-nox", "main"});
  testing::write_text(neighbour / "nox.md", "nox's own\n");
  // With -u the untracked file goes into the stash, so nox.md exists only inside the stash entry.
  testing::git_ok(neighbour, {"stash", "push", "-q", "-u", "-m", "kiv-sync a-nox"});
  testing::write_text(neighbour / "hand.md", "stashed by hand\n");
  testing::git_ok(neighbour, {"stash", "push", "-q", "-u", "-m", "by hand"});
  // Entries with their hashes; seen from worktree_ because the stash is shared, and compared again
  // after the sync.
  const std::string theirs = testing::git_ok(worktree_, {"stash", "list", "--format=%H %gs"});
  commit_file(worktree_, "payload.md", "p\n", "payload");
  // The payload commit reaches the remote directly, before the other clone pushes on top of it.
  testing::git_ok(worktree_, {"push", "-q", "origin", kBranch});
  const fs::path other = home_.path() / "other";
  testing::git_ok(home_.path(), {"clone", "-q", "-b", kBranch, remote_.native(), other.native()});
  commit_file(other, "theirs.md", "t\n", "theirs");
  // The remote now holds a commit the worktree lacks, so this sync must fetch and replay, not just
  // push.
  testing::git_ok(other, {"push", "-q", "origin", kBranch});

  // An untracked file the replay must leave in place.
  testing::write_text(worktree_ / "mine.md", "tovan's own\n");
  commit_file(worktree_, "payload.md", "p2\n", "payload 2");
  EXPECT_EQ(sync_branch(kBranch, worktree_).outcome, SyncReport::Outcome::Pushed);

  EXPECT_EQ(testing::slurp(worktree_ / "mine.md"), "tovan's own\n");
  EXPECT_EQ(testing::slurp(worktree_ / "theirs.md"), "t\n");
  // nox.md would appear if a stash entry from the neighbour were applied here.
  EXPECT_FALSE(fs::exists(worktree_ / "nox.md"));
  EXPECT_EQ(testing::git_ok(worktree_, {"stash", "list", "--format=%H %gs"}), theirs);
}

// A rebase that stops on a conflict -X theirs cannot settle (the remote
// deleted a file this side changed) stops in the scratch worktree: the
// agent's worktree is never in the middle of anything, the branch keeps its
// commits, the failure is recorded with a backoff, and the scratch worktree
// is gone.
TEST_F(SyncTest, AReplayThatStopsLeavesTheWorktreeAsItWas) {
  enable();
  wire_origin(worktree_);
  commit_file(worktree_, "note.md", "v1\n", "add note");
  post_commit_sync(kBranch, worktree_);
  const fs::path other = home_.path() / "other";
  testing::git_ok(home_.path(), {"clone", "-q", "-b", kBranch, remote_.native(), other.native()});
  // The remote deletes note.md while this side changes it, so -X theirs cannot settle the replay.
  testing::git_ok(other, {"rm", "-q", "note.md"});
  testing::git_ok(other, {"commit", "-q", "-m", "delete note"});
  testing::git_ok(other, {"push", "-q", "origin", kBranch});
  commit_file(worktree_, "note.md", "v2\n", "change note");
  // Taken before the sync to prove the branch keeps its commits.
  const std::string local_head = testing::rev(worktree_, kBranch);
  testing::write_text(worktree_ / "draft.md", "uncommitted\n");
  // Covers the conflicting file and an uncommitted draft, taken after both are in place.
  const std::string before = testing::fingerprint(worktree_, {"note.md", "draft.md"});

  const SyncReport report = sync_branch(kBranch, worktree_);

  EXPECT_EQ(report.outcome, SyncReport::Outcome::Failed);
  EXPECT_EQ(report.step, SyncStep::Rebase);
  EXPECT_FALSE(linked_rebase_in_progress(worktree_));
  EXPECT_EQ(testing::git_ok(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(testing::rev(worktree_, kBranch), local_head);
  EXPECT_EQ(testing::fingerprint(worktree_, {"note.md", "draft.md"}), before);
  EXPECT_FALSE(testing::has_ref(worktree_, "refs/stash"));
  EXPECT_FALSE(fs::exists(home_.path() / "psyche" / "tracked" / ".sync-scratch" / kBranch));
  // The seed repository's worktree list must hold no scratch entry either, not only the directory
  // gone from disk.
  EXPECT_EQ(testing::git_ok(home_.path() / "seed", {"worktree", "list", "--porcelain"})
                .find(".sync-scratch"),
            std::string::npos);
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.consecutive_failures, 1U);
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: ")) << *s.last_failure_reason;
  EXPECT_EQ(testing::recorded_retry_wait(s), std::chrono::seconds(60));
  EXPECT_EQ(s.recovered_aborts, 0U);
}

TEST_F(SyncTest, AgainstAGitServerFailuresBackOffAndRecover) {
  if (!testing::GitDaemon::available()) GTEST_SKIP() << "skip: git daemon is not installed";
  const fs::path served = home_.path() / "served";
  testing::init_bare_remote(served / "remote.git");
  // Serves the served directory over git's network protocol, so stopping the daemon makes the
  // remote unreachable.
  testing::GitDaemon daemon(served);
  set_sync(SyncState::Enabled, daemon.url("remote.git"));
  wire_origin(worktree_);

  commit_file(worktree_, "a.md", "1\n", "one");
  post_commit_sync(kBranch, worktree_);
  EXPECT_TRUE(testing::sync_health_is_clean());
  commit_file(worktree_, "a.md", "2\n", "two");
  post_commit_sync(kBranch, worktree_);
  EXPECT_TRUE(testing::sync_health_is_clean());
  EXPECT_EQ(subjects(served / "remote.git", kBranch),
            (std::vector<std::string>{"two", "one", "init"}));

  // From here the push cannot connect and the failure is recorded.
  daemon.stop();
  commit_file(worktree_, "a.md", "3\n", "three");
  post_commit_sync(kBranch, worktree_);
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.consecutive_failures, 1U);
  // A network failure fills the failure time, the reason and the next retry time.
  ASSERT_TRUE(s.last_failure_ts && s.last_failure_reason && s.next_retry_after_ts);
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: ")) << *s.last_failure_reason;
  EXPECT_EQ(testing::recorded_retry_wait(s), std::chrono::seconds(60));

  // Inside the window nothing is tried: a try would find the server down
  // and count a second failure.
  commit_file(worktree_, "a.md", "4\n", "four");
  post_commit_sync(kBranch, worktree_);
  // Inside the window the settings stay equal to s: no second failure counted, no new times.
  EXPECT_EQ(load_sync_settings(), s);
  EXPECT_EQ(subjects(served / "remote.git", kBranch),
            (std::vector<std::string>{"two", "one", "init"}));

  daemon.start();
  // Moves the window into the past instead of waiting out the 60 seconds.
  s.next_retry_after_ts = "2000-01-01T00:00:00Z";  // the window has passed
  ASSERT_TRUE(save_sync_settings(s).has_value());
  // No new commit is made; this sync pushes both "three" and "four", held back until now.
  post_commit_sync(kBranch, worktree_);
  EXPECT_TRUE(testing::sync_health_is_clean());
  EXPECT_EQ(subjects(served / "remote.git", kBranch),
            (std::vector<std::string>{"four", "three", "two", "one", "init"}));
}

}  // namespace
}  // namespace kiv
