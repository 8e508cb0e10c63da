// The lock files a killed git leaves in the store's repositories: each file
// at each age, as a handout, status and repair treat it, and the git
// commands that a stale one stops until it is gone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
using namespace std::chrono_literals;

fs::path git_dir_of(const fs::path& worktree) {
  const std::string text = testing::slurp(worktree / ".git");
  const auto start = text.find("gitdir: ") + 8;
  return fs::path(text.substr(start, text.find('\n', start) - start));
}

std::string host_name() {
  std::array<char, 256> raw{};
  ::gethostname(raw.data(), raw.size() - 1);
  return raw.data();
}

// The id of a process that has ended: a child, reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class GitLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    const auto dir = ensure_worktree("tovan");
    if (!dir) testing::stop_case(dir.error().debug());
    worktree_ = *dir;
  }

  static std::vector<RepairAction> lock_steps(const std::vector<RepairAction>& actions) {
    std::vector<RepairAction> steps;
    std::ranges::copy_if(actions, std::back_inserter(steps), [](const RepairAction& a) {
      return a.step == RepairAction::Step::RemoveStaleLock;
    });
    return steps;
  }

  testing::TempHome home_;
  fs::path worktree_;
};

// Each lock file of the member and of the seed, fresh, stale and from the
// future: what status says, what a handout does, what repair plans and does.
TEST_F(GitLocksTest, EachLockAtEachAge) {
  const fs::path seed = seed_repo_dir();
  const fs::path private_dir = git_dir_of(worktree_);
  const std::string me = std::to_string(::getpid());
  const std::string gone = std::to_string(ended_pid());
  const std::string host = host_name();
  struct Case {
    const char* name;
    bool member;       // the member's, else the seed's
    fs::path dir;      // its git directory
    std::string what;  // its path there
    std::string content;
    std::chrono::seconds age;  // negative: modified in the future
    bool stale;
    std::string why;  // of a stale one, as the removal line gives it
  };
  const std::vector<Case> cases = {
      // index.lock keeps its rule: empty and more than 60 s old.
      {"index.lock, empty, 2 min", true, private_dir, "index.lock", "", 120s, true,
       ">60s old, 0 bytes"},
      {"index.lock, 5 bytes, an hour", true, private_dir, "index.lock", "12345", 3600s, false, ""},
      {"worktree HEAD.lock, 30 s", true, private_dir, "HEAD.lock", "", 30s, false, ""},
      {"worktree HEAD.lock, 2 min, with content", true, private_dir, "HEAD.lock",
       "ref: refs/heads/a-tovan\n", 120s, true, ">60s old"},
      {"worktree HEAD.lock, from the future", true, private_dir, "HEAD.lock", "", -3600s, false,
       ""},
      {"branch lock, 30 s", true, seed, "refs/heads/a-tovan.lock", "", 30s, false, ""},
      {"branch lock, 61 s", true, seed, "refs/heads/a-tovan.lock", "", 61s, true, ">60s old"},
      {"branch lock, from the future", true, seed, "refs/heads/a-tovan.lock", "", -600s, false, ""},
      {"remote-tracking lock, 2 min", true, seed, "refs/remotes/origin/a-tovan.lock", "", 120s,
       true, ">60s old"},
      {"seed HEAD.lock, 2 min", false, seed, "HEAD.lock", "", 120s, true, ">60s old"},
      {"config.lock, 2 min, half written", false, seed, "config.lock", "[core]\n", 120s, true,
       ">60s old"},
      {"config.lock, 59 s", false, seed, "config.lock", "", 59s, false, ""},
      {"packed-refs.lock, 2 min", false, seed, "packed-refs.lock", "", 120s, true, ">60s old"},
      {"packed-refs.lock, from the future", false, seed, "packed-refs.lock", "", -120s, false, ""},
      {"stash lock, 2 min", false, seed, "refs/stash.lock", "", 120s, true, ">60s old"},
      // A maintenance run may hold its lock for many minutes.
      {"maintenance.lock, 30 min", false, seed, "objects/maintenance.lock", "", 1800s, false, ""},
      {"maintenance.lock, 2 h", false, seed, "objects/maintenance.lock", "", 7200s, true,
       ">1h old"},
      {"maintenance.lock, from the future", false, seed, "objects/maintenance.lock", "", -7200s,
       false, ""},
      // gc.pid: git's own rule.
      {"gc.pid of a running process, fresh", false, seed, "gc.pid", me + " " + host, 60s, false,
       ""},
      {"gc.pid of a running process, 13 h", false, seed, "gc.pid", me + " " + host, 13 * 3600s,
       true, ">12h old"},
      {"gc.pid of an ended process, fresh", false, seed, "gc.pid", gone + " " + host, 60s, true,
       "process " + gone + " of " + host + ", which no longer runs"},
      {"gc.pid of an ended process, from the future", false, seed, "gc.pid", gone + " " + host,
       -60s, true, "process " + gone + " of " + host + ", which no longer runs"},
      {"gc.pid of a running process, from the future", false, seed, "gc.pid", me + " " + host,
       -60s, false, ""},
      {"gc.pid of another host, fresh", false, seed, "gc.pid", gone + " elsewhere.example", 60s,
       false, ""},
      {"gc.pid naming no process", false, seed, "gc.pid", "", 60s, true, "names no process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path lock = c.dir / c.what;
    const auto place = [&] {
      fs::create_directories(lock.parent_path());
      testing::write_text(lock, c.content);
      testing::back_date(lock, c.age);
    };
    place();

    // Status lists it, with the store's verdict.
    const auto status = store_status();
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->members.size(), 1U);
    const MemberStatus& member = status->members.front();
    std::vector<GitLock> seen = c.member ? member.git_locks : status->seed_locks;
    if (c.what == "index.lock") {
      ASSERT_TRUE(member.index_lock.has_value());
      seen = {GitLock{"index.lock", member.index_lock->path, member.index_lock->size,
                      member.index_lock->age, member.index_lock->stale, c.stale ? c.why : ""}};
    }
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].what, c.what);
    EXPECT_EQ(seen[0].path, lock);
    EXPECT_EQ(seen[0].size, c.content.size());
    EXPECT_NEAR(static_cast<double>(seen[0].age.count()), static_cast<double>(c.age.count()), 2);
    EXPECT_EQ(seen[0].stale, c.stale);
    if (c.stale) {
      EXPECT_EQ(seen[0].why, c.why);
    }
    const std::string_view problem =
        c.what == "index.lock" ? kProblemStaleIndexLock : kProblemStaleGitLock;
    const auto problems = c.member ? member.problems() : status->seed_problems();
    EXPECT_EQ(std::ranges::find(problems, problem) != problems.end(), c.stale);
    EXPECT_EQ(status->needs_attention(), c.stale);

    // Repair plans its removal only when it is stale.
    const auto planned = lock_steps(plan_repair());
    if (c.stale) {
      ASSERT_EQ(planned.size(), 1U);
      EXPECT_EQ(planned[0].subject, lock.native());
      EXPECT_EQ(planned[0].member.has_value(), c.member);
    } else {
      EXPECT_TRUE(planned.empty());
    }

    // A handout removes a stale one, saying so, and leaves the rest.
    const std::string line =
        "tracked: removed stale " + c.what + " at " + normalize_path(lock) + " (" + c.why + ")\n";
    {
      testing::CapturedStderr err;
      ASSERT_TRUE(ensure_worktree("tovan").has_value());
      EXPECT_EQ(fs::exists(lock), !c.stale);
      EXPECT_EQ(err.text(), c.stale ? line : "");
    }

    // Repair removes it as planned.
    if (c.stale) {
      place();
      testing::CapturedStderr err;
      const auto done = lock_steps(repair());
      ASSERT_EQ(done.size(), 1U);
      EXPECT_TRUE(done[0].done) << done[0].error;
      EXPECT_FALSE(fs::exists(lock));
      EXPECT_NE(err.text().find(line), std::string::npos) << err.text();
    }
    fs::remove(lock);
  }
}

// A lock repair planned that became live meanwhile (a git took it again)
// stays, and the step says why; one that went is done.
TEST_F(GitLocksTest, RepairLeavesALockThatIsNoLongerStale) {
  const fs::path lock = seed_repo_dir() / "packed-refs.lock";
  testing::write_text(lock, "");
  testing::back_date(lock, 120s);
  RepairOptions options;
  options.before_step = [&](std::size_t, const RepairAction&) {
    testing::back_date(lock, 1s);
    return true;
  };
  auto done = lock_steps(repair(options));
  ASSERT_EQ(done.size(), 1U);
  EXPECT_FALSE(done[0].done);
  EXPECT_EQ(done[0].error, "it was used again and is no longer stale");
  EXPECT_TRUE(fs::exists(lock));

  testing::back_date(lock, 120s);
  options.before_step = [&](std::size_t, const RepairAction&) {
    fs::remove(lock);
    return true;
  };
  done = lock_steps(repair(options));
  ASSERT_EQ(done.size(), 1U);
  EXPECT_TRUE(done[0].done) << done[0].error;
}

// A directory where a lock file would be stops git just as well, but no git
// made it: status shows it, and nothing removes it.
TEST_F(GitLocksTest, ADirectoryWhereALockWouldBeIsShownAndLeft) {
  const fs::path odd = seed_repo_dir() / "config.lock";
  fs::create_directory(odd);
  testing::back_date(odd, 7200s);
  testing::CapturedStderr err;

  ASSERT_TRUE(ensure_worktree("tovan").has_value());

  EXPECT_TRUE(fs::is_directory(odd));
  EXPECT_EQ(err.text(), "");
  const auto locks = seed_git_locks();
  ASSERT_EQ(locks.size(), 1U);
  EXPECT_EQ(locks[0].what, "config.lock");
  EXPECT_FALSE(locks[0].stale);
  EXPECT_EQ(locks[0].why, "not a file: a person must look");
  EXPECT_TRUE(lock_steps(plan_repair()).empty());
}

// What a stale lock stops, with git's own misleading words, and that the
// next handout frees it: a commit of the member's branch, the worktree's
// HEAD, and the wiring of origin into the seed's configuration.
TEST_F(GitLocksTest, WhatAStaleLockStopsWorksAfterTheHandout) {
  const fs::path private_dir = git_dir_of(worktree_);
  const struct {
    const char* name;
    fs::path lock;
  } cases[] = {
      {"the branch's lock", seed_repo_dir() / "refs" / "heads" / "a-tovan.lock"},
      {"the worktree's HEAD.lock", private_dir / "HEAD.lock"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "day" + std::to_string(++n) + ".md";
    testing::write_text(c.lock, "");
    testing::back_date(c.lock, 120s);
    testing::write_text(worktree_ / file, "written\n");

    const auto blocked = commit_in_worktree(worktree_, {file}, "blocked", 2s);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().text().find("File exists"), std::string::npos)
        << blocked.error().text();

    testing::CapturedStderr err;
    ASSERT_TRUE(commit_agent_payload("tovan", {file}, "notes").has_value());
    EXPECT_FALSE(fs::exists(c.lock));
    EXPECT_EQ(testing::subjects(worktree_, "a-tovan").front(), "notes");
  }

  // Origin lives in the seed's configuration: a stale config.lock keeps a
  // freshly enabled sync from wiring it.
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  const fs::path config_lock = seed_repo_dir() / "config.lock";
  testing::write_text(config_lock, "");
  testing::back_date(config_lock, 120s);
  ASSERT_FALSE(testing::git_in(worktree_, {"remote", "add", "origin", remote.native()}).success());

  testing::CapturedStderr err;
  ASSERT_TRUE(ensure_worktree("tovan").has_value());
  EXPECT_EQ(testing::git_ok(worktree_, {"config", "remote.origin.url"}), remote.native() + "\n");
  EXPECT_NE(err.text().find("tracked: removed stale config.lock at "), std::string::npos);
}

// A lock the handout finds stale but cannot remove is reported, and the
// worktree is still handed out.
TEST_F(GitLocksTest, AStaleLockThatCannotBeRemovedIsReported) {
  const fs::path heads = seed_repo_dir() / "refs" / "heads";
  const fs::path lock = heads / "a-tovan.lock";
  testing::write_text(lock, "");
  testing::back_date(lock, 120s);
  // Whoever runs the request may read the home but not change the branch
  // directory; root is made someone else for that.
  for (fs::path p = heads.parent_path(); p != home_.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(heads.c_str(), 0555);
  testing::CapturedStderr err;

  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto dir = ensure_member_worktree(TrackedKind::Agent, "tovan");
    ::_exit(!dir ? 1 : *dir != worktree_ ? 2 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(heads.c_str(), 0755);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the request failed, 2: it gave another directory, "
                                       "3: could not become someone else";
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(err.text(), "WARNING: failed to remove stale refs/heads/a-tovan.lock at " +
                            normalize_path(lock) + ": Permission denied (continuing)\n");
}

}  // namespace
}  // namespace kiv
