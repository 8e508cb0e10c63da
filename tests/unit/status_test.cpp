// The library's view of a home (members, seed, worktree status, stash
// entries, payload history, sync health) and the steps kiv-store takes on
// request (sync, resume, stale locks).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Every path the tests check is built from this, so all of it stays inside the fixture's temporary
// home.
fs::path tracked(const testing::TempHome& home) { return home.path() / "psyche" / "tracked"; }

// Gives a test an agent whose worktree holds one payload commit of diary.md. Any failure ends the
// case at once, so callers can use the returned directory without checking it.
fs::path agent_with_commit(const std::string& id) {
  const auto dir = ensure_worktree(id);
  if (!dir) testing::stop_case(dir.error().debug());
  testing::write_text(*dir / "diary.md", "day 1\n");
  if (!commit_agent_payload(id, {"diary.md"}, "diary: day 1")) testing::stop_case("commit failed");
  return *dir;
}

// home_ is built before SetUp runs, so each test, skipped or not, gets its own home. Without git
// on PATH, every test here is skipped rather than failed.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  }
  testing::TempHome home_;
};

// Only list_members is expected to read the tree. It must not create the tracked directory when
// asked on an empty home.
TEST_F(StatusTest, MembersAreTheDirectoriesNamedByIds) {
  EXPECT_TRUE(list_members().empty());
  EXPECT_FALSE(fs::exists(tracked(home_))) << "looking made the tracked directory";

  for (const char* dir : {"agents/zed", "agents/ann", "agents/tovan.salvage-20260101T000000",
                          "agents/a b", "projects/kiv"}) {
    fs::create_directories(tracked(home_) / dir);
  }
  testing::write_text(tracked(home_) / "agents" / "file", "not a member\n");
  // Only plainly named directories count as members. The salvage-suffixed directory, the one with
  // a space and the plain file are all left out. Agents come first, each kind sorted by id, which
  // puts ann before zed.
  EXPECT_EQ(list_members(), (std::vector<Member>{{TrackedKind::Agent, "ann"},
                                                 {TrackedKind::Agent, "zed"},
                                                 {TrackedKind::Project, "kiv"}}));
  // A directory that is no worktree yet is a member that needs a person.
  const auto zed = member_status(TrackedKind::Agent, "zed");
  ASSERT_TRUE(zed.has_value());
  EXPECT_FALSE(zed->worktree);
  // A member directory that is not yet a worktree reports exactly one problem.
  EXPECT_EQ(zed->problems(), std::vector<std::string_view>{kProblemNotAWorktree});
  // An id with no directory at all is not an error and has no problems. An id containing a slash
  // is refused as InvalidId before anything is looked up.
  EXPECT_TRUE(member_status(TrackedKind::Agent, "nobody")->problems().empty());
  EXPECT_EQ(member_status(TrackedKind::Agent, "a/b").error().kind(), TrackedError::Kind::InvalidId);
}

// A bare repository at the seed path is only Incomplete. ensure_seed_repo makes it Complete, and
// pointing HEAD at another branch drops it back to Incomplete, so Complete depends on HEAD as well
// as on the repository existing.
TEST_F(StatusTest, SeedStateFollowsWhatTheBootstrapMade) {
  const fs::path seed = tracked(home_) / "seed";
  EXPECT_EQ(seed_state(), SeedState::Missing);
  testing::git_ok(home_.path(), {"init", "-q", "--bare", seed.native()});
  EXPECT_EQ(seed_state(), SeedState::Incomplete);
  ASSERT_TRUE(ensure_seed_repo().has_value());
  EXPECT_EQ(seed_state(), SeedState::Complete);
  testing::git_ok(seed, {"symbolic-ref", "HEAD", "refs/heads/other"});
  EXPECT_EQ(seed_state(), SeedState::Incomplete);
}

TEST_F(StatusTest, WorktreeStatusCountsChangesAndComparesWithTheRemote) {
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  const fs::path wt = agent_with_commit("tovan");

  // The extra commit is pushed so the remote branch exists, and so that deleting gone.md
  // afterwards counts as an uncommitted change to a tracked file.
  testing::commit_file(wt, "gone.md", "x\n", "gone");
  ASSERT_TRUE(push_to_remote("a-tovan", wt).has_value());
  fs::remove(wt / "gone.md");                       // deleted: uncommitted
  testing::write_text(wt / "diary.md", "day 2\n");  // changed: uncommitted
  fs::create_directories(wt / "sub");
  testing::write_text(wt / "sub" / "new.md", "n\n");  // untracked, in a new directory
  // Another machine pushed one commit, which a fetch brought in.
  const fs::path other = home_.path() / "other";
  // A second clone of the same branch stands in for another machine that pushes one commit.
  testing::git_ok(home_.path(), {"clone", "-q", "-b", "a-tovan", remote.native(), other.native()});
  testing::commit_file(other, "theirs.md", "t\n", "theirs");
  testing::git_ok(other, {"push", "-q", "origin", "a-tovan"});
  // The fetch moves only the remote-tracking ref and merges nothing. Together with the local
  // commit below, this gives one commit each way: ahead 1, behind 1.
  testing::git_ok(wt, {"fetch", "-q", "origin"});
  testing::commit_file(wt, "mine.md", "m\n", "mine");

  const auto status = member_status(TrackedKind::Agent, "tovan");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->worktree);
  EXPECT_EQ(status->checked_out, "a-tovan");
  // Two uncommitted changes, the deletion and the edit, and one untracked entry for sub/new.md.
  EXPECT_EQ(status->uncommitted, 2U);
  EXPECT_EQ(status->untracked, 1U);
  EXPECT_EQ(status->ahead_behind, (AheadBehind{1, 1}));
  ASSERT_TRUE(status->last_commit.has_value());
  EXPECT_EQ(status->last_commit->subject, "mine");
  // short_id is expected to be the first 7 characters of the full HEAD id.
  EXPECT_EQ(status->last_commit->short_id, testing::rev(wt, "HEAD").substr(0, 7));
  EXPECT_EQ(status->origin_url, remote.native());
  EXPECT_EQ(status->origin_matches, true);
  EXPECT_FALSE(status->git_error.has_value());
  EXPECT_TRUE(status->problems().empty());

  // Without a configured remote there is nothing to match.
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
  // With default settings, origin_matches is nullopt, which is kept apart from a false mismatch.
  EXPECT_EQ(member_status(TrackedKind::Agent, "tovan")->origin_matches, std::nullopt);
}

// The stash is the repository's, shared by every worktree: a member sees the
// entries a sync made for its own branch and no others.
TEST_F(StatusTest, StashEntriesAreThoseMarkedForTheMembersBranch) {
  const fs::path tovan = agent_with_commit("tovan");
  const fs::path bob = agent_with_commit("bob");
  {
    // The log records git commands run while it is in scope. An empty stash must be answered
    // without running any.
    const testing::GitCallLog log;
    EXPECT_TRUE(stash_entries(TrackedKind::Agent, "tovan").empty());
    EXPECT_TRUE(log.calls().empty()) << "an empty stash log costs no git command";
  }
  // Each call leaves scratch.md with the message as its text and stashes it as untracked. It
  // returns the id of the new top entry.
  const auto stash = [](const fs::path& wt, const std::string& message) {
    testing::write_text(wt / "scratch.md", message + "\n");
    testing::git_ok(wt, {"stash", "push", "-q", "--include-untracked", "-m", message});
    return testing::rev(wt, "refs/stash");
  };
  // The stash is a stack, so the list ends up newest first: second, a-tovan-2, by hand, bob's,
  // first. Only the two entries marked exactly "kiv-sync a-tovan" belong to tovan.
  const std::string first = stash(tovan, "kiv-sync a-tovan");
  stash(bob, "kiv-sync a-bob");
  stash(tovan, "by hand");
  stash(tovan, "kiv-sync a-tovan-2");  // another branch whose name begins the same
  const std::string second = stash(tovan, "kiv-sync a-tovan");

  // git prefixes each subject with "On <branch>: ". The entry for a-tovan-2 is left out, so a mere
  // prefix match on the branch name is not enough.
  EXPECT_EQ(stash_entries(TrackedKind::Agent, "tovan"),
            (std::vector<StashEntry>{{second, "On a-tovan: kiv-sync a-tovan"},
                                     {first, "On a-tovan: kiv-sync a-tovan"}}));
  EXPECT_EQ(stash_entries(TrackedKind::Agent, "bob").size(), 1U);
  // The same id under another kind has a different branch, so it sees none of these entries.
  EXPECT_TRUE(stash_entries(TrackedKind::Project, "tovan").empty());
  // Both come back, newest first, and only they leave the stash.
  fs::remove(tovan / "scratch.md");
  EXPECT_EQ(restore_stranded_entries(tovan, "a-tovan"), 2U);
  EXPECT_EQ(testing::slurp(tovan / "scratch.md"), "kiv-sync a-tovan\n");
  EXPECT_TRUE(stash_entries(TrackedKind::Agent, "tovan").empty());
  // The other three entries stay in their original order.
  EXPECT_EQ(testing::git_ok(tovan, {"stash", "list", "--format=%gs"}),
            "On a-tovan: kiv-sync a-tovan-2\nOn a-tovan: by hand\nOn a-bob: kiv-sync a-bob\n");
}

TEST_F(StatusTest, PayloadLogCarriesTheTrailers) {
  const fs::path wt = agent_with_commit("tovan");
  testing::write_text(wt / "diary.md", "day 2\n");
  // A second payload commit, so the log below has two entries, newest first.
  ASSERT_TRUE(commit_agent_payload("tovan", {"diary.md"}, "diary: day 2").has_value());
  // The stamp of the commit is that of the working directory, here none.
  const auto log = payload_log("tovan", 10);
  ASSERT_TRUE(log.has_value()) << log.error().debug();
  ASSERT_EQ(log->size(), 2U);
  const PayloadCommit& newest = log->front();
  EXPECT_EQ(newest.subject, "diary: day 2");
  EXPECT_EQ(newest.id, testing::rev(wt, "HEAD"));
  // Only a prefix relation is checked, so short_id may be of any length.
  EXPECT_EQ(newest.short_id, newest.id.substr(0, newest.short_id.size()));
  EXPECT_EQ(newest.machine, machine_name());
  EXPECT_FALSE(newest.project.empty());
  // The commit's time trailer is compared with the current epoch seconds, allowing up to 60
  // seconds either way.
  const auto now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(std::abs(now - newest.time), 60);
  // The count caps the log: 1 gives one entry and 0 gives none. An id with a space is rejected as
  // InvalidId. An id with no worktree fails inside git.
  EXPECT_EQ(payload_log("tovan", 1)->size(), 1U);
  EXPECT_TRUE(payload_log("tovan", 0)->empty());
  EXPECT_EQ(payload_log("a b", 1).error().kind(), TrackedError::Kind::InvalidId);
  EXPECT_EQ(payload_log("nobody", 1).error().kind(), TrackedError::Kind::GitFailed);
}

// sync_status takes "now" as an argument. Here the failure is at minute 0, the retry at minute 5
// and now at minute 1, which gives 60 s since the failure and 300 − 60 = 240 s until the retry.
TEST_F(StatusTest, SyncStatusWorksOutTheTimes) {
  SyncSettings settings = testing::sync_enabled_to("/r.git");
  settings.last_failure_ts = "2026-03-03T09:00:00Z";
  settings.next_retry_after_ts = "2026-03-03T09:05:00Z";
  ASSERT_TRUE(save_sync_settings(settings).has_value());

  SyncStatus status = sync_status("2026-03-03T09:01:00Z");
  EXPECT_TRUE(status.retry_window_open);
  EXPECT_EQ(status.since_last_failure, seconds(60));
  EXPECT_EQ(status.until_next_retry, seconds(240));
  EXPECT_EQ(status.problems(), std::vector<std::string_view>{kProblemRetryWindowOpen});

  // At minute 6 the window has closed, and until_next_retry is reported as −60 s instead of being
  // clamped to zero.
  status = sync_status("2026-03-03T09:06:00Z");
  EXPECT_FALSE(status.retry_window_open);
  EXPECT_EQ(status.until_next_retry, seconds(-60));
  EXPECT_TRUE(status.problems().empty());

  settings.state = SyncState::Failing;
  // An unparseable retry time gives nullopt. The Failing state alone accounts for the single
  // problem, with no retry-window problem.
  settings.next_retry_after_ts = "not a time";
  ASSERT_TRUE(save_sync_settings(settings).has_value());
  status = sync_status("2026-03-03T09:01:00Z");
  EXPECT_EQ(status.until_next_retry, std::nullopt);
  EXPECT_EQ(status.problems(), std::vector<std::string_view>{kProblemSyncFailing});
}

// Every failure field is filled in `failed`, so a reset can be told apart from an unchanged value.
TEST_F(StatusTest, ResumeTurnsOnlyAFailingOrEnabledSyncBack) {
  SyncSettings failed = testing::sync_enabled_to("/r.git");
  failed.consecutive_failures = 4;
  failed.recovered_aborts = 2;
  failed.acked_ts = "2026-01-01T00:00:00Z";
  failed.last_failure_ts = "2026-03-03T09:00:00Z";
  failed.last_failure_reason = "remote-404";
  failed.next_retry_after_ts = "2026-03-04T09:00:00Z";
  const struct {
    SyncState state;
    bool failures;
    ResumeOutcome outcome;
  } cases[] = {
      {SyncState::Failing, true, ResumeOutcome::Resumed},
      {SyncState::Enabled, true, ResumeOutcome::Cleared},
      {SyncState::Enabled, false, ResumeOutcome::WasHealthy},
      {SyncState::Declined, true, ResumeOutcome::NotEnabled},
      {SyncState::Unset, false, ResumeOutcome::NotEnabled},
      {SyncState::RemindLater, true, ResumeOutcome::NotEnabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sync_state_name(c.state)) + (c.failures ? " with failures" : ""));
    // Cases without failures start from clean enabled settings, which is what makes Enabled give
    // WasHealthy instead of Cleared.
    SyncSettings before = c.failures ? failed : testing::sync_enabled_to("/r.git");
    before.state = c.state;
    ASSERT_TRUE(save_sync_settings(before).has_value());
    EXPECT_EQ(resume_sync(), c.outcome);
    // Only state, consecutive_failures and the three failure fields are reset. recovered_aborts
    // and acked_ts must survive a resume. Any other outcome must leave the settings exactly as
    // saved.
    SyncSettings expected = before;
    if (c.outcome == ResumeOutcome::Resumed || c.outcome == ResumeOutcome::Cleared) {
      expected.state = SyncState::Enabled;
      expected.consecutive_failures = 0;
      expected.last_failure_ts.reset();
      expected.last_failure_reason.reset();
      expected.next_retry_after_ts.reset();
    }
    EXPECT_EQ(load_sync_settings(), expected);
  }
}

TEST_F(StatusTest, SyncAgentRunsOnlyForAnAgentThatIsThere) {
  // The missing agent is reported as an I/O error, not-found. The check that follows makes sure
  // the sync did not create the directory.
  const auto missing = sync_agent("nobody", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(tracked(home_) / "agents" / "nobody")) << "a sync made an agent";

  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  agent_with_commit("tovan");
  // With default settings, sync is off, so the run is skipped and not failed.
  auto run = sync_agent("tovan", false);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->skipped, SyncRun::Skip::NotEnabled);

  // One failure and a retry time far in the future keep the window open. The skip reports that
  // retry time back, and nothing reaches the remote.
  SyncSettings settings = testing::sync_enabled_to(remote.native());
  settings.consecutive_failures = 1;
  settings.next_retry_after_ts = "2999-01-01T00:00:00Z";
  ASSERT_TRUE(save_sync_settings(settings).has_value());
  run = sync_agent("tovan", false);
  EXPECT_EQ(run->skipped, SyncRun::Skip::RetryWindowOpen);
  EXPECT_EQ(run->retry_after, "2999-01-01T00:00:00Z");
  EXPECT_FALSE(testing::has_ref(remote, "a-tovan"));

  // Passed true, the same call ignores the window: it pushes HEAD to a-tovan and resets the
  // failure count to 0.
  run = sync_agent("tovan", true);
  EXPECT_TRUE(run->pushed());
  EXPECT_EQ(testing::rev(remote, "a-tovan"), testing::rev(agent_dir("tovan"), "HEAD"));
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);
}

// The store's rule for a stale lock, as status reports it and repair applies it.
TEST_F(StatusTest, IndexLockIsStaleWhenEmptyAndOlderThanAMinute) {
  const fs::path wt = agent_with_commit("tovan");
  // A linked worktree's .git is a file of the form "gitdir: <path>\n". The 8 characters of
  // "gitdir: " are skipped up to the newline to reach the worktree's own git directory, which is
  // where index.lock lives.
  const std::string text = testing::slurp(wt / ".git");
  const fs::path lock = fs::path(text.substr(8, text.find('\n') - 8)) / "index.lock";
  // With no lock present, nothing is reported and removal says NoLock.
  EXPECT_EQ(index_lock(TrackedKind::Agent, "tovan"), std::nullopt);
  EXPECT_EQ(remove_stale_index_lock(TrackedKind::Agent, "tovan"), LockRemoval::NoLock);
  // A lock is stale only when it is empty and more than a minute old. A non-empty lock is never
  // stale. A modification time in the future, a negative age, is not stale either.
  const struct {
    const char* name;
    std::string content;
    seconds age;
    bool stale;
  } cases[] = {
      {"empty, 2 min old", "", seconds(120), true},
      {"empty, 30 s old", "", seconds(30), false},
      {"5 bytes, an hour old", "12345", seconds(3600), false},
      {"empty, from the future", "", seconds(-600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(lock, c.content);
    // The modification time is set back by the case's age. The negative case puts it ten minutes
    // ahead.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - c.age);
    const auto found = index_lock(TrackedKind::Agent, "tovan");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, lock);
    EXPECT_EQ(found->size, c.content.size());
    // A tolerance of 2 seconds covers time passing between setting the time and reading it.
    EXPECT_NEAR(static_cast<double>(found->age.count()), static_cast<double>(c.age.count()), 2);
    EXPECT_EQ(found->stale, c.stale);
    // stderr is captured so the removal notice can be checked. It must appear only when the lock
    // was actually removed.
    testing::CapturedStderr err;
    EXPECT_EQ(remove_stale_index_lock(TrackedKind::Agent, "tovan"),
              c.stale ? LockRemoval::Removed : LockRemoval::NotStale);
    EXPECT_EQ(fs::exists(lock), !c.stale);
    EXPECT_EQ(err.text().starts_with("tracked: removed stale index.lock at "), c.stale);
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// What store_status() takes from one look at the seed must be what each
// worktree says on its own: in sync, ahead and behind, on another branch,
// detached, in the middle of a rebase, with a worktree configuration of
// its own, and without a remote-tracking branch.
TEST_F(StatusTest, TheSeedsAnswerIsEachWorktreesAnswer) {
  // Six agents cover the cases that store_status must answer like member_status.
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  const fs::path synced = agent_with_commit("synced");
  const fs::path ahead = agent_with_commit("ahead");
  testing::commit_file(ahead, "more.md", "m\n", "more");
  const fs::path foreign = agent_with_commit("foreign");
  testing::git_ok(foreign, {"checkout", "-q", "-b", "side"});
  const fs::path detached = agent_with_commit("detached");
  // HEAD is detached one commit back, so no branch is checked out.
  testing::git_ok(detached, {"checkout", "-q", "--detach", "HEAD~1"});
  // a-rebasing changes note.md, while `other` deletes it. Replaying the change onto `other` gives
  // a modify/delete conflict that -X theirs does not settle, so the rebase stops partway, which
  // the assert confirms.
  const fs::path rebasing = agent_with_commit("rebasing");
  testing::commit_file(rebasing, "note.md", "v1\n", "add note");
  testing::git_ok(rebasing, {"branch", "other"});
  testing::commit_file(rebasing, "note.md", "v2\n", "change note");
  testing::git_ok(rebasing, {"checkout", "-q", "other"});
  testing::git_ok(rebasing, {"rm", "-q", "note.md"});
  testing::git_ok(rebasing, {"commit", "-q", "-m", "delete note"});
  testing::git_ok(rebasing, {"checkout", "-q", "a-rebasing"});
  ASSERT_FALSE(testing::git_in(rebasing, {"rebase", "-X", "theirs", "other"}).success());
  // unsynced is created while sync is off and then sync is turned back on. Below it is expected to
  // have no ahead/behind count.
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
  const fs::path unsynced = agent_with_commit("unsynced");
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());

  // Both a serial and a parallel run must give, for every member, a status equal to the one
  // member_status computes alone.
  for (const unsigned parallel : {1U, 4U}) {
    SCOPED_TRACE(parallel);
    StatusOptions options;
    options.parallel = parallel;
    const auto all = store_status(options);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->members.size(), 6U);
    for (const MemberStatus& seen : all->members) {
      SCOPED_TRACE(seen.member.id);
      const auto alone = member_status(seen.member.kind, seen.member.id);
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(seen, *alone);
    }
  }
  const auto status = store_status();
  // The result of the find is dereferenced without a check, so every id asked for here must be
  // among the members.
  const auto find = [&](std::string_view id) {
    return *std::ranges::find(status->members, id, [](const MemberStatus& m) { return m.member.id; });
  };
  // ahead has one commit the remote lacks. unsynced has nothing to compare against, so it is
  // nullopt and not zero.
  EXPECT_EQ(find("ahead").ahead_behind, (AheadBehind{1, 0}));
  EXPECT_EQ(find("synced").ahead_behind, (AheadBehind{0, 0}));
  EXPECT_EQ(find("unsynced").ahead_behind, std::nullopt);
  EXPECT_EQ(find("foreign").problems(), (std::vector<std::string_view>{kProblemForeignBranch}));
  EXPECT_EQ(find("detached").problems(), (std::vector<std::string_view>{kProblemDetachedHead}));
  EXPECT_EQ(find("rebasing").problems(),
            (std::vector<std::string_view>{kProblemRebaseInProgress}));
}

// Why settings.json cannot be read, kind by kind; the default record where
// there is no file or no "sync".
TEST_F(StatusTest, ReadSyncSettingsSaysWhy) {
  // The settings file is read from the given home.
  const fs::path file = home_.path() / "settings.json";
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file; "/": a directory
    std::optional<SettingsProblem::Kind> problem;
    const char* detail;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"no sync", R"({"theme": "dark"})", std::nullopt, ""},
      {"cut short", R"({"sync": {"state": "ena)", SettingsProblem::Kind::NotAnObject, "cut short"},
      {"an array", "[1, 2]", SettingsProblem::Kind::NotAnObject, "not a JSON object"},
      {"empty", "", SettingsProblem::Kind::NotAnObject, "is empty"},
      {"a newer state", R"({"sync": {"state": "paused"}})", SettingsProblem::Kind::SyncUnreadable,
       "state \"paused\" is not one this version knows"},
      {"a wrong type", R"({"sync": {"state": "enabled", "consecutive_failures": "3"}})",
       SettingsProblem::Kind::SyncUnreadable, "consecutive_failures"},
      {"a directory", "/", SettingsProblem::Kind::CannotRead, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears what the last case left behind, whether that was a file or a directory.
    fs::remove_all(file);
    if (c.text == "/") {
      fs::create_directory(file);
    } else if (c.text) {
      testing::write_text(file, *c.text);
    }
    const auto read = read_sync_settings(home_.path());
    // No file, or a file without "sync", reads as the default record and not as an error.
    if (!c.problem) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, SyncSettings{});
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.problem);
    // Only a fragment of the detail is required. The full text is printed when the check fails.
    EXPECT_NE(read.error().detail.find(c.detail), std::string::npos) << read.error().detail;
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// What a salvage could not put back waits for a person: the salvage step of
// repair is never "done" while it is aside, status names the aside
// directory, also of an id that has nothing else left, and the plan says
// what a person must do.
TEST_F(StatusTest, WhatASalvageLeftAsideNeedsAPerson) {
  // After notes/x.md is committed, the worktree is wiped and rebuilt as a plain directory. There,
  // a file named notes sits where the branch has a directory, so a salvage cannot put it back.
  // ok.md can go back.
  const fs::path wt = agent_with_commit("tovan");
  testing::commit_file(wt, "notes/x.md", "x\n", "notes");
  fs::remove_all(wt);
  fs::create_directories(wt);
  testing::write_text(wt / "notes", "a file where the branch has a directory\n");
  testing::write_text(wt / "ok.md", "goes back\n");
  // A salvage directory for an id that has no worktree and no member directory.
  const fs::path ghost = tracked(home_) / "agents" / "ghost.salvage-20260101T000000";
  fs::create_directories(ghost);
  testing::write_text(ghost / "daemon.log", "cut short\n");

  // Finds the first action of a step for a given member id. Actions without a member are skipped.
  const auto find = [](const std::vector<RepairAction>& actions, RepairAction::Step step,
                       const std::string& id) {
    return std::ranges::find_if(actions, [&](const RepairAction& a) {
      return a.step == step && a.member && a.member->id == id;
    });
  };
  std::vector<RepairAction> actions;
  {
    // The repair's stderr is captured here and not checked.
    testing::CapturedStderr err;
    actions = repair();
  }
  const auto salvage = find(actions, RepairAction::Step::SalvageWorktree, "tovan");
  ASSERT_NE(salvage, actions.end());
  const auto aside = salvage_leftovers(TrackedKind::Agent, "tovan");
  ASSERT_EQ(aside.size(), 1U);
  // The salvage step stays not done, and its error names the aside directory. ok.md went back,
  // while the conflicting notes file is in the aside directory.
  EXPECT_FALSE(salvage->done);
  EXPECT_TRUE(salvage->error.starts_with("left aside in " + aside[0].native() + ": "))
      << salvage->error;
  EXPECT_EQ(testing::slurp(wt / "ok.md"), "goes back\n");
  EXPECT_EQ(testing::slurp(aside[0] / "notes"), "a file where the branch has a directory\n");
  // ghost gets only a manual NeedsPerson step. It gets no salvage and no worktree.
  const auto ghost_step = find(actions, RepairAction::Step::NeedsPerson, "ghost");
  ASSERT_NE(ghost_step, actions.end());
  EXPECT_TRUE(ghost_step->manual);
  EXPECT_EQ(find(actions, RepairAction::Step::SalvageWorktree, "ghost"), actions.end());
  EXPECT_FALSE(fs::exists(tracked(home_) / "agents" / "ghost")) << "repair made a worktree of it";

  const auto status = store_status();
  ASSERT_TRUE(status.has_value());
  // Status lists ghost even though it is not a member. It comes first, before tovan, and it is not
  // a worktree.
  ASSERT_EQ(status->members.size(), 2U);
  EXPECT_EQ(status->members[0].member.id, "ghost");
  EXPECT_FALSE(status->members[0].worktree);
  EXPECT_EQ(status->members[0].left_aside, std::vector<fs::path>{ghost});
  EXPECT_EQ(status->members[0].problems(),
            std::vector<std::string_view>{kProblemSalvageLeftAside});
  // tovan's entry must equal what member_status gives, including left_aside.
  EXPECT_EQ(status->members[1], *member_status(TrackedKind::Agent, "tovan"));
  EXPECT_EQ(status->members[1].left_aside, aside);
  EXPECT_EQ(status->members[1].problems(),
            std::vector<std::string_view>{kProblemSalvageLeftAside});
  EXPECT_TRUE(status->needs_attention());
  // The aside directory does not make ghost a member.
  EXPECT_EQ(list_members(), (std::vector<Member>{{TrackedKind::Agent, "tovan"}}));

  // The plan names the aside directory in the subject and tells where to move its contents.
  const auto plan = plan_repair();
  const auto person = find(plan, RepairAction::Step::NeedsPerson, "tovan");
  ASSERT_NE(person, plan.end());
  EXPECT_EQ(person->subject, "salvage-left-aside: what a salvage could not put back is in " +
                                 aside[0].native());
  EXPECT_NE(person->hint.find("move what it holds into " + wt.native()), std::string::npos);

  // Once a person has emptied it, nothing is left to say.
  fs::remove_all(aside[0]);
  // Once both directories are emptied, needs_attention turns false.
  fs::remove_all(ghost);
  EXPECT_FALSE(store_status()->needs_attention());
}

// git's automatic maintenance is off for the store's commands; the store
// runs gc itself, when the seed holds more loose objects than git's own
// threshold, and repair plans it only then.
TEST_F(StatusTest, MaintenanceRunsWhenTheSeedHasManyLooseObjects) {
  const fs::path wt = agent_with_commit("tovan");
  const auto is_maintenance = [](const RepairAction& a) {
    return a.step == RepairAction::Step::RunMaintenance;
  };
  // A seed with one commit is under the limit, so the plan has no maintenance step.
  const auto small = seed_object_counts();
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(needs_maintenance(*small));
  EXPECT_TRUE(std::ranges::none_of(plan_repair(), is_maintenance));
  {
    testing::CapturedStderr err;
    // Run when not needed, maintenance does nothing, leaves the counts unchanged and writes
    // nothing to stderr.
    const auto idle = run_maintenance();
    ASSERT_TRUE(idle.has_value()) << idle.error().debug();
    EXPECT_FALSE(idle->ran);
    EXPECT_EQ(idle->after, idle->before);
    EXPECT_EQ(err.text(), "");
  }

  // One commit of 6800 files: as many loose blobs, and their trees.
  fs::create_directories(wt / "bulk");
  // Each file has distinct text, so each becomes its own loose blob.
  for (int i = 0; i < 6800; ++i) {
    testing::write_text(wt / "bulk" / ("f" + std::to_string(i)), std::to_string(i) + "\n");
  }
  ASSERT_TRUE(commit_in_worktree(wt, {"bulk"}, "bulk", seconds(60)).has_value());
  const auto many = seed_object_counts();
  ASSERT_TRUE(many.has_value());
  // The counts must exceed kLooseObjectsLimit before needs_maintenance and the plan change.
  EXPECT_GT(many->loose, kLooseObjectsLimit);
  EXPECT_TRUE(needs_maintenance(*many));
  const auto plan = plan_repair();
  const auto planned = std::ranges::find_if(plan, is_maintenance);
  ASSERT_NE(planned, plan.end());
  // The subject gives the seed path with the loose-object and pack counts.
  EXPECT_EQ(planned->subject, (tracked(home_) / "seed").native() + " (" +
                                  std::to_string(many->loose) + " loose objects, 0 packs)");

  // A gc that another process runs (its gc.pid is live by git's rule) is
  // not run twice, and its gc.pid stays.
  const fs::path gc_pid = tracked(home_) / "seed" / "gc.pid";
  // gc.pid is written with this process's pid and host, so git sees a live gc. The last byte of
  // host is reserved, so the name stays terminated even if it is cut.
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  testing::write_text(gc_pid, std::to_string(::getpid()) + " " + host.data());
  const auto busy = run_maintenance();
  // The busy run fails with "gc is already running" and leaves gc.pid in place. The test removes
  // it afterwards so repair can run.
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().text().find("gc is already running"), std::string::npos)
      << busy.error().debug();
  EXPECT_TRUE(fs::exists(gc_pid));
  fs::remove(gc_pid);

  testing::CapturedStderr err;
  const auto actions = repair();
  const auto ran = std::ranges::find_if(actions, is_maintenance);
  ASSERT_NE(ran, actions.end());
  EXPECT_TRUE(ran->done) << ran->error;
  const auto after = seed_object_counts();
  ASSERT_TRUE(after.has_value());
  // After gc, fewer than 100 loose objects are left and at least one pack exists.
  EXPECT_LT(after->loose, 100U);
  EXPECT_GE(after->packs, 1U);
  // The result reports the counts before and after the arrow, with "pack" singular only for
  // exactly one.
  EXPECT_EQ(ran->result, std::to_string(many->loose) + " loose objects, 0 packs -> " +
                             std::to_string(after->loose) + " loose objects, " +
                             std::to_string(after->packs) + (after->packs == 1 ? " pack" : " packs"));
  // The stderr notice uses the normalized seed path and the count before gc.
  EXPECT_NE(err.text().find("tracked: maintenance of " + normalize_path(tracked(home_) / "seed") +
                            ": git gc ran; " + std::to_string(many->loose) + " loose objects -> "),
            std::string::npos)
      << err.text();
  // Nothing was lost, and nothing is left to do.
  EXPECT_EQ(testing::slurp(wt / "bulk" / "f6799"), "6799\n");
  // The last file reads back, fsck passes, the worktree is clean and no maintenance is planned any
  // more.
  EXPECT_TRUE(testing::git_in(tracked(home_) / "seed", {"fsck", "--no-progress"}).success());
  EXPECT_EQ(testing::git_ok(wt, {"status", "--porcelain"}), "");
  EXPECT_TRUE(std::ranges::none_of(plan_repair(), is_maintenance));
}

}  // namespace
}  // namespace kiv
