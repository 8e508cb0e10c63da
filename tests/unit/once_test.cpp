// Warnings written at most once per process, each checked in a fresh process.

#include <gtest/gtest.h>

#include <string>

#include "common/sync_fixtures.hpp"

namespace kiv {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search restarts one past each match, so overlapping matches count: "aa" in "aaa" gives 2.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(OncePerProcess, GitUnavailableWarning) {
  const std::string warning =
      "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still "
      "functional)\n";
  const struct {
    const char* mode;
    std::size_t errors;
  } cases[] = {{"git-unavailable", 2}, {"git-unavailable-threads", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto run = testing::capture_program(KIV_ONCE_PROBE, {c.mode});
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(run->success()) << run->out << run->err;
    EXPECT_EQ(count_of(run->out, "GitUnavailable\n"), c.errors) << run->out;
    EXPECT_EQ(run->err, warning);
  }
}

}  // namespace
}  // namespace kiv
