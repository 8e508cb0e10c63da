// Load: many synced commits against a git server on 127.0.0.1, and several
// processes committing to different agents of one home at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every payload committed in order, and synced to a real server, with the
// health record clean at the end.
void synced_commits(int count) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  if (!testing::GitDaemon::available()) GTEST_SKIP() << "skip: git daemon is not installed";
  const testing::TempHome home;
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  const fs::path served = home.path() / "served";
  testing::init_bare_remote(served / "remote.git");
  testing::GitDaemon daemon(served);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(daemon.url("remote.git"))).has_value());
  const auto worktree = ensure_worktree("tovan");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();

  const auto started = Clock::now();
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p-" + std::to_string(i) + ".md";
    testing::write_text(*worktree / name, name + "\n");
    const auto committed = commit_agent_payload("tovan", {name}, "payload " + std::to_string(i));
    if (!committed) {
      ++failed;
      std::cout << "[load] payload " << i << ": " << committed.error().debug() << "\n";
    }
  }
  const long long took = testing::ms_since(started);
  std::cout << "[load] " << count << " synced commits in " << took << " ms (" << took / count
            << " ms each), " << failed << " failed\n";

  EXPECT_EQ(failed, 0);
  const auto remote = testing::subjects(served / "remote.git", "a-tovan");
  ASSERT_EQ(remote.size(), static_cast<std::size_t>(count) + 1);  // and the seed commit
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(remote[static_cast<std::size_t>(count - 1 - i)], "payload " + std::to_string(i));
  }
  EXPECT_TRUE(testing::sync_health_is_clean());
}

TEST(Load, FiftySyncedCommitsReachTheServerInOrder) { synced_commits(50); }

TEST(SlowLoad, AThousandSyncedCommitsReachTheServerInOrder) { synced_commits(1000); }

// `processes` workers commit `each` payloads to agents of their own in one
// home at the same time. Requests for different agents must not fail each
// other: every commit succeeds, and every payload is on its agent's branch
// (or, should a commit fail, still in the worktree).
enum class Start { WarmHome, ColdHome, WarmHomeWithSync };

void concurrent_agents(int processes, int each, Start start) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempHome home;
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  const bool cold_home = start == Start::ColdHome;
  const bool synced = start == Start::WarmHomeWithSync;
  if (!cold_home) {
    ASSERT_TRUE(ensure_seed_repo().has_value());
  }
  const std::string wider_tool = R"({"theme":"dark","recent":["a","b"]})";
  if (synced) {
    testing::init_bare_remote(home.path() / "remote.git");
    testing::write_text(home.path() / "settings.json", wider_tool);
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to((home.path() / "remote.git").native()))
                    .has_value());
  }

  const auto started = Clock::now();
  std::vector<std::thread> runs;
  std::vector<std::optional<testing::CapturedRun>> results(static_cast<std::size_t>(processes));
  for (int p = 0; p < processes; ++p) {
    runs.emplace_back([p, each, &results] {
      results[static_cast<std::size_t>(p)] = testing::capture_program(
          KIV_LOAD_WORKER,
          {"agent" + std::to_string(p), std::to_string(each), "w" + std::to_string(p)});
    });
  }
  for (auto& t : runs) t.join();
  const long long took = testing::ms_since(started);

  int ok = 0;
  int failed = 0;
  for (int p = 0; p < processes; ++p) {
    SCOPED_TRACE("agent" + std::to_string(p));
    const auto& run = results[static_cast<std::size_t>(p)];
    ASSERT_TRUE(run.has_value() && run->success()) << (run ? run->err : "cannot start");
    std::set<int> unwritten;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ok ")) {
        ++ok;
        continue;
      }
      ++failed;
      std::cout << "[load] agent" << p << ": " << line << "\n";
      if (line.starts_with("unwritten ")) unwritten.insert(std::stoi(line.substr(10)));
    }
    const fs::path worktree = agent_dir("agent" + std::to_string(p));
    const std::string history =
        fs::exists(worktree)
            ? testing::git_ok(worktree, {"log", "--format=%s", "a-agent" + std::to_string(p)})
            : std::string();
    for (int i = 0; i < each; ++i) {
      if (unwritten.contains(i)) continue;  // nothing was written that could be lost
      const std::string name = "w" + std::to_string(p) + "-" + std::to_string(i);
      const bool committed =
          history.find("payload " + name + "\n") != std::string::npos ||
          !testing::git_in(worktree, {"log", "-1", "--format=%h", "--", name + ".md"}).out.empty();
      const bool on_disk = fs::exists(worktree / (name + ".md"));
      EXPECT_TRUE(committed || on_disk) << name << " is lost";
    }
  }
  if (synced) {
    // Every process rewrote the settings many times; the file must still be
    // the wider tool's, with sync still on.
    const std::string text = testing::slurp(home.path() / "settings.json");
    EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"dark\",\n  \"recent\": [")) << text;
    EXPECT_EQ(load_sync_settings().state, SyncState::Enabled) << text;
  }
  std::cout << "[load] " << processes << " processes x " << each << " commits"
            << (cold_home ? " (cold home)" : "") << (synced ? " (sync on)" : "") << " in " << took
            << " ms: " << ok << " ok, " << failed << " failed\n";
  EXPECT_EQ(ok + failed, processes * each);
  EXPECT_EQ(failed, 0);
}

TEST(Load, FourProcessesTenCommitsEach) { concurrent_agents(4, 10, Start::WarmHome); }

TEST(Load, FourProcessesWithSyncKeepTheSettingsWhole) {
  concurrent_agents(4, 10, Start::WarmHomeWithSync);
}

TEST(Load, FourProcessesStartingInAColdHome) { concurrent_agents(4, 5, Start::ColdHome); }

TEST(SlowLoad, FourProcessesAHundredCommitsEach) { concurrent_agents(4, 100, Start::WarmHome); }

}  // namespace
}  // namespace kiv
