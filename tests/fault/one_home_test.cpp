// Requests on one home from threads and processes at once, all released at
// one moment: each asks for the worktree of an agent of its own and commits
// payloads to it while the home is bootstrapped and, in a home of the old
// flat layout, migrated. Every request and commit must succeed, every legacy
// byte must reach its agent's worktree and branch, and the seed must stay
// whole.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <latch>
#include <map>
#include <optional>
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

constexpr int kThreads = 4;
constexpr int kProcesses = 3;
constexpr int kCommits = 3;

struct HomeCase {
  const char* name;
  // Agents with files in the flat layout before the start; some of them
  // also make requests of their own (t0, p0), the others do not.
  std::vector<std::string> legacy;
};

void PrintTo(const HomeCase& home_case, std::ostream* os) { *os << home_case.name; }

// The old layout of a busy machine: the longer the migration, the more
// requests overlap it.
std::vector<std::string> many_legacy_agents() {
  std::vector<std::string> ids{"t0", "p0"};
  for (int i = 0; i < 28; ++i) ids.push_back("old" + std::to_string(i));
  return ids;
}

const HomeCase kHomes[] = {
    {"FreshHome", {}},
    {"LegacyHome", {"t0", "p0", "old"}},
    {"LegacyHomeOfThirtyAgents", many_legacy_agents()},
};

// The flat layout's names of an agent's files, and their names in its worktree.
struct LegacyName {
  const char* suffix;
  const char* in_worktree;
};
constexpr LegacyName kLegacyNames[] = {
    {".log", "daemon.log"}, {".md", "live_context.md"}, {"-memformat.xml", "memformat.xml"}};

// Writes the flat layout of an older version, with the repository it kept
// in the tracked directory, and returns every agent's bytes by worktree name.
std::map<std::string, std::map<std::string, std::string>> write_legacy_home(
    const std::vector<std::string>& agents) {
  std::map<std::string, std::map<std::string, std::string>> bytes;
  if (agents.empty()) return bytes;
  const fs::path tracked = tracked_dir();
  fs::create_directories(tracked / ".git" / "objects");
  testing::write_text(tracked / ".git" / "HEAD", "ref: refs/heads/master\n");
  for (const std::string& id : agents) {
    for (const LegacyName& name : kLegacyNames) {
      std::string content;
      for (int line = 0; line < 40; ++line) {
        content += id + " " + name.in_worktree + " line " + std::to_string(line) + " \xc3\xa9\n";
      }
      testing::write_text(tracked / (id + name.suffix), content);
      bytes[id][name.in_worktree] = content;
    }
    testing::write_legacy_record(id, R"({"project_history":["proj-)" + id + R"("]})");
  }
  return bytes;
}

// What one requester of this process saw go wrong.
std::vector<std::string> request_and_commit(const std::string& agent) {
  std::vector<std::string> failures;
  for (int i = 0; i < kCommits; ++i) {
    const std::string name = agent + "-" + std::to_string(i);
    const auto worktree = ensure_worktree(agent);
    if (!worktree) {
      failures.push_back("request " + std::to_string(i) + ": " + worktree.error().debug());
      continue;
    }
    testing::write_text(*worktree / (name + ".md"), name + "\n");
    if (const auto done = commit_agent_payload(agent, {name + ".md"}, "payload " + name); !done) {
      failures.push_back("commit " + std::to_string(i) + ": " + done.error().debug());
    }
  }
  return failures;
}

std::vector<std::string> warnings_in(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING") != std::string::npos) found.push_back(line);
  }
  return found;
}

class OneHome : public ::testing::TestWithParam<HomeCase> {};

TEST_P(OneHome, ThreadsAndProcessesReleasedTogetherAllSucceedAndLoseNothing) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const HomeCase& home_case = GetParam();
  const testing::TempHome home;
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  const testing::TempDir gate("kiv-start-");
  const fs::path start = gate.path() / "start";
  const auto legacy = write_legacy_home(home_case.legacy);

  std::vector<std::string> agents;
  for (int t = 0; t < kThreads; ++t) agents.push_back("t" + std::to_string(t));
  for (int p = 0; p < kProcesses; ++p) agents.push_back("p" + std::to_string(p));

  // Processes announce that they wait for the start file; threads wait on
  // the latch. Both are released together once every process is waiting.
  std::latch go(1);
  std::vector<std::optional<testing::CapturedRun>> runs(kProcesses);
  std::vector<std::vector<std::string>> thread_failures(kThreads);
  std::vector<std::thread> launchers;
  for (int p = 0; p < kProcesses; ++p) {
    launchers.emplace_back([&runs, &start, p] {
      const std::string agent = "p" + std::to_string(p);
      runs[static_cast<std::size_t>(p)] = testing::capture_program(
          KIV_LOAD_WORKER, {agent, std::to_string(kCommits), agent, start.native()});
    });
  }
  testing::CapturedStderr threads_said;
  std::vector<std::thread> requesters;
  for (int t = 0; t < kThreads; ++t) {
    requesters.emplace_back([&go, &thread_failures, t] {
      go.wait();
      thread_failures[static_cast<std::size_t>(t)] = request_and_commit("t" + std::to_string(t));
    });
  }
  const auto all_waiting = [&] {
    std::error_code ec;
    for (int p = 0; p < kProcesses; ++p) {
      if (!fs::exists(start.native() + ".ready.p" + std::to_string(p), ec)) return false;
    }
    return true;
  };
  const auto patience = Clock::now() + std::chrono::minutes(2);
  while (!all_waiting() && Clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool released_together = all_waiting();
  const auto started = Clock::now();
  testing::write_text(start, "");
  go.count_down();
  for (auto& t : requesters) t.join();
  for (auto& t : launchers) t.join();
  const long long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const std::string stderr_text = threads_said.text();
  EXPECT_TRUE(released_together) << "not every process was waiting for the start";

  // Every request and every commit succeeded, and nothing was said about it.
  int failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& failure : thread_failures[static_cast<std::size_t>(t)]) {
      ++failed;
      ADD_FAILURE() << "t" << t << ": " << failure;
    }
  }
  for (int p = 0; p < kProcesses; ++p) {
    const auto& run = runs[static_cast<std::size_t>(p)];
    ASSERT_TRUE(run.has_value()) << "cannot start the load worker";
    EXPECT_TRUE(run->success()) << "p" << p << " exited with " << run->exit_code << ":\n"
                                << run->err;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ok ")) continue;
      ++failed;
      ADD_FAILURE() << "p" << p << ": " << line;
    }
    for (const std::string& warning : warnings_in(run->err))
      ADD_FAILURE() << "p" << p << ": " << warning;
  }
  for (const std::string& warning : warnings_in(stderr_text)) ADD_FAILURE() << warning;

  // One seed, made once: main is the one bootstrap commit, and every branch
  // grows from it.
  const fs::path seed = seed_repo_dir();
  EXPECT_EQ(testing::git_ok(seed, {"log", "--format=%s", "main"}), "init: tracked seed\n");
  for (const std::string& agent : agents) {
    SCOPED_TRACE(agent);
    EXPECT_TRUE(
        testing::git_in(seed, {"merge-base", "--is-ancestor", "main", "a-" + agent}).success());
    for (int i = 0; i < kCommits; ++i) {
      const std::string name = agent + "-" + std::to_string(i);
      EXPECT_EQ(testing::git_in(seed, {"show", "a-" + agent + ":" + name + ".md"}).out,
                name + "\n");
    }
  }

  // Every legacy byte is in its agent's worktree and on its branch, in one
  // migration commit, and nothing is left in the flat layout.
  std::size_t legacy_files = 0;
  std::size_t not_in_worktree = 0;
  std::size_t not_on_branch = 0;
  std::size_t still_flat = 0;
  for (const auto& [id, files] : legacy) {
    SCOPED_TRACE("legacy agent " + id);
    for (const auto& [name, content] : files) {
      ++legacy_files;
      std::error_code ec;
      const fs::path in_worktree = agent_dir(id) / name;
      const std::string found =
          fs::exists(in_worktree, ec) ? testing::slurp(in_worktree) : "(missing)";
      const std::string committed = testing::git_in(seed, {"show", "a-" + id + ":" + name}).out;
      not_in_worktree += found == content ? 0U : 1U;
      not_on_branch += committed == content ? 0U : 1U;
      EXPECT_EQ(found, content) << name;
      EXPECT_EQ(committed, content) << name;
    }
    for (const LegacyName& name : kLegacyNames) {
      const bool left = fs::exists(tracked_dir() / (id + name.suffix));
      still_flat += left ? 1U : 0U;
      EXPECT_FALSE(left) << id << name.suffix;
    }
    EXPECT_NE(testing::git_in(seed, {"show", "a-" + id + ":info.json"})
                  .out.find(R"("name":"proj-)" + id + R"(")"),
              std::string::npos);
    const std::string subjects = testing::git_ok(seed, {"log", "--format=%s", "a-" + id});
    std::size_t migrations = 0;
    for (auto at = subjects.find("migrate: " + id + " "); at != std::string::npos;
         at = subjects.find("migrate: " + id + " ", at + 1)) {
      ++migrations;
    }
    EXPECT_EQ(migrations, 1U) << subjects;
  }
  if (!legacy.empty()) {
    EXPECT_FALSE(fs::exists(tracked_dir() / ".git"));
  }

  const auto fsck = testing::git_in(seed, {"fsck", "--no-dangling", "--no-progress"});
  EXPECT_TRUE(fsck.success()) << fsck.out << fsck.err;
  EXPECT_EQ(fsck.out, "");

  std::cout << "[load] " << home_case.name << ": " << kThreads << " threads and " << kProcesses
            << " processes released together, " << kCommits << " requests and commits each, in "
            << took << " ms: " << (kThreads + kProcesses) * kCommits << " commits, " << failed
            << " requests or commits failed; " << legacy_files << " legacy files of "
            << legacy.size() << " agents: " << not_in_worktree << " not in the worktree, "
            << not_on_branch << " not on the branch, " << still_flat
            << " still in the flat layout\n";
}

INSTANTIATE_TEST_SUITE_P(Homes, OneHome, ::testing::ValuesIn(kHomes),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kiv
