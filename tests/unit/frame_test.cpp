// The scenario frame: skip without git, KIV_HOME put back and the temporary
// home removed however the case ends, and the bare remote fixture.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/tracked.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScenarioHome;

std::optional<std::string> kiv_home() {
  const char* value = std::getenv("KIV_HOME");
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Runs the frame around `body` and returns the failures it reported.
std::vector<std::string> frame_failures(const std::function<void(const ScenarioHome&)>& body) {
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    testing::run_scenario_case("frame_case", body);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.emplace_back(results.GetTestPartResult(i).message());
  return messages;
}

TEST(ScenarioFrame, WithoutGitOnlyTheSkipLine) {
  const testing::FakeBin no_git(/*keep_path=*/false);
  const testing::TempDir temp_root;
  const testing::ScopedEnv tmpdir("TMPDIR", temp_root.path().native());
  const testing::ScopedEnv home("KIV_HOME", "/untouched");
  bool ran = false;
  testing::CapturedStderr err;

  EXPECT_FALSE(testing::git_available());
  const auto failures = frame_failures([&ran](const ScenarioHome&) { ran = true; });

  EXPECT_EQ(err.text(), "skip frame_case: git not on PATH\n");
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(ran);
  EXPECT_EQ(kiv_home(), "/untouched");
  EXPECT_TRUE(fs::is_empty(temp_root.path()));
}

TEST(ScenarioFrame, PutsBackKivHomeAndRemovesTheTemporaryHomeHoweverTheCaseEnds) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const struct {
    const char* name;
    std::function<void()> ending;
    const char* failure;  // nullptr: the case passes
  } endings[] = {
      {"passes", [] {}, nullptr},
      {"fails an assertion", [] { ADD_FAILURE() << "assertion failed"; }, "assertion failed"},
      {"stops", [] { testing::stop_case("stopped here"); }, "stopped here"},
      {"throws", [] { throw std::runtime_error("thrown"); }, "thrown"},
  };
  const std::optional<std::string> before_values[] = {std::nullopt, "/previous/home"};
  for (const auto& before : before_values) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(ending.name) +
                   (before ? " with KIV_HOME set" : " with KIV_HOME unset"));
      const testing::ScopedEnv home("KIV_HOME", before);
      fs::path seen_root;
      const auto failures = frame_failures([&](const ScenarioHome& h) {
        seen_root = h.root;
        EXPECT_EQ(kiv_home(), h.root.native());
        EXPECT_EQ(h.remote_dir, h.root / "fake-remote.git");
        EXPECT_EQ(h.remote_url, h.remote_dir.native());
        EXPECT_EQ(testing::git_in(h.remote_dir, {"rev-parse", "--is-bare-repository"}).out,
                  "true\n");
        ending.ending();
      });
      ASSERT_FALSE(seen_root.empty());
      EXPECT_EQ(kiv_home(), before);
      EXPECT_FALSE(fs::exists(seen_root));
      if (ending.failure == nullptr) {
        EXPECT_TRUE(failures.empty());
      } else {
        ASSERT_EQ(failures.size(), 1U);
        EXPECT_NE(failures[0].find(ending.failure), std::string::npos) << failures[0];
      }
    }
  }
}

TEST(ScenarioFixtures, BareRemoteFallsBackWhenGitRejectsTheBranchOption) {
  if (testing::real_git().empty()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir dir;
  const testing::FakeBin bin;
  const fs::path log = dir.path() / "calls";
  bin.add("git", "echo \"$*\" >> \"" + log.native() +
                     "\"\ncase \"$*\" in *--initial-branch*) echo 'error: unknown option' >&2; "
                     "exit 129;; esac\nexec \"$REAL_GIT\" \"$@\"");
  const fs::path remote = dir.path() / "nested" / "remote.git";

  testing::init_bare_remote(remote);

  const std::string calls = testing::slurp(log);
  EXPECT_NE(calls.find("init --bare --initial-branch=main " + remote.native() + "\ninit --bare " +
                       remote.native() + "\n"),
            std::string::npos)
      << calls;
  EXPECT_EQ(testing::git_in(remote, {"rev-parse", "--is-bare-repository"}).out, "true\n");
}

TEST(ScenarioFixtures, FailuresStopTheCaseWithTheirMessage) {
  const testing::TempDir dir;
  const testing::FakeBin bin;
  bin.add("git", "echo 'fatal: cannot init' >&2; exit 1");
  try {
    testing::init_bare_remote(dir.path() / "r.git");
    ADD_FAILURE() << "did not stop";
  } catch (const testing::CaseStop& stop) {
    EXPECT_STREQ(stop.what(), "git init --bare failed: fatal: cannot init\n");
  }
  // git_in reports an unsuccessful git through the status, not by stopping.
  const auto run = testing::git_in(dir.path(), {"status"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "fatal: cannot init\n");
}

// Two refs that are both missing must never compare equal, and a log of a
// missing branch must not hand back an empty list to take .front() of: rev()
// and subjects() stop the case instead, and has_ref() is how a test asks
// whether a ref is there.
TEST(ScenarioFixtures, MissingRefsStopTheCase) {
  if (testing::real_git().empty()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  testing::git_ok(repo, {"init", "-q", "-b", "main"});
  testing::commit_file(repo, "a.md", "a\n", "first");

  EXPECT_TRUE(testing::has_ref(repo, "main"));
  EXPECT_EQ(testing::rev(repo, "main").size(), 40U);
  EXPECT_EQ(testing::subjects(repo, "main"), std::vector<std::string>{"first"});
  EXPECT_FALSE(testing::has_ref(repo, "missing"));
  EXPECT_FALSE(testing::has_ref(dir.path() / "no-repo", "main"));
  for (const fs::path& where : {repo, dir.path() / "no-repo"}) {
    SCOPED_TRACE(where.native());
    EXPECT_THROW(static_cast<void>(testing::rev(where, "missing")), testing::CaseStop);
    EXPECT_THROW(static_cast<void>(testing::subjects(where, "missing")), testing::CaseStop);
  }
}

// The call log that some tests read to see whether git ran at all: it sees
// every command the store runs, each once, without the store's standing -c
// settings. A log that saw nothing would let every "no git ran" check pass.
TEST(GitCallLog, SeesEveryCommandOfTheStoreWithoutItsStandingSettings) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempHome home;
  const testing::GitCallLog log;

  ASSERT_TRUE(kiv::ensure_seed_repo().has_value());

  const std::string seed = kiv::seed_repo_dir().native();
  const auto calls = log.calls();
  ASSERT_GE(calls.size(), 2U) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.front(), "init --bare " + seed);
  EXPECT_EQ(log.calls_with(" commit-tree ").size(), 1U) << ::testing::PrintToString(calls);
  EXPECT_TRUE(log.calls_with(" commit-tree ").front().starts_with("-C " + seed + " commit-tree "))
      << ::testing::PrintToString(calls);
  EXPECT_TRUE(log.calls_with("-c ").empty()) << ::testing::PrintToString(calls);
  log.clear();
  EXPECT_TRUE(log.calls().empty());
}

}  // namespace
}  // namespace kiv
