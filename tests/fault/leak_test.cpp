// Many git runs leave the process as they found it: descriptors, threads and
// child processes, read from /proc.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "common/test_support.hpp"
#include "kiv/git.hpp"

namespace kiv {
namespace {

void run_many(int calls) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  testing::warm_up_for_census();
  const auto before = testing::take_census();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    // Plain runs, runs that feed input, ones that fail and, every 25th, one
    // that its deadline ends, so that every path through the runner is
    // taken many times.
    if (i % 25 == 24) {
      const GitOutput out = run_git({"-c", "alias.hang=!sleep 10", "hang"}, std::nullopt,
                                    std::chrono::milliseconds(20));
      ASSERT_EQ(out, std::unexpected(GitError::timed_out())) << i;
      continue;
    }
    GitOutput out;
    switch (i % 3) {
      case 0:
        out = run_git({"--version"}, std::nullopt, std::chrono::seconds(5));
        break;
      case 1:
        out = run_git({"hash-object", "--stdin"}, std::string_view("x"), std::chrono::seconds(5));
        break;
      default:
        out = run_git({"no-such-command"}, std::nullopt, std::chrono::seconds(5));
        ASSERT_FALSE(out.has_value()) << i;
        ASSERT_EQ(out.error().kind(), GitError::Kind::NonZeroExit) << i;
        continue;
    }
    ASSERT_TRUE(out.has_value()) << i << ": " << out.error().debug();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "[leak] " << calls << " run_git calls in " << took.count() << " ms\n";
  EXPECT_EQ(testing::take_census(), before);
}

TEST(Leaks, AThousandRunsLeaveNothing) { run_many(1000); }

TEST(SlowLeaks, TenThousandRunsLeaveNothing) { run_many(10000); }

}  // namespace
}  // namespace kiv
