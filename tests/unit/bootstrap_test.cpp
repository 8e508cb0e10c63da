// The seed repository: bootstrap on first use, prune only afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/tracked.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  }
  testing::TempHome home_;
};

TEST_F(BootstrapTest, FreshHomeGetsOneEmptySeedCommitOnMain) {
  const auto seed = ensure_seed_repo();

  ASSERT_TRUE(seed.has_value()) << seed.error().debug();
  EXPECT_EQ(*seed, seed_repo_dir());
  EXPECT_EQ(testing::git_ok(*seed, {"rev-parse", "--is-bare-repository"}), "true\n");
  EXPECT_EQ(
      testing::git_ok(*seed, {"log", "--format=%an <%ae>|%cn|%P|%s", "main"}),
      "kiv-bootstrap <" + std::string(kCommitUserEmail) + ">|kiv-bootstrap||init: tracked seed\n");
  EXPECT_EQ(testing::git_ok(*seed, {"ls-tree", "main"}), "");
  EXPECT_EQ(testing::git_ok(*seed, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  const std::pair<const char*, const char*> config[] = {
      {"gc.worktreePruneExpire", "never\n"}, {"core.autocrlf", "false\n"}, {"core.eol", "lf\n"},
      {"core.longpaths", "true\n"}};
  for (const auto& [key, value] : config) {
    SCOPED_TRACE(key);
    EXPECT_EQ(testing::git_ok(*seed, {"config", "--get", key}), value);
  }
  // The identity is given per command, never configured.
  EXPECT_FALSE(testing::git_in(*seed, {"config", "--get", "user.name"}).success());
}

// Which file is at `file` and when it was last written: git writes a changed
// configuration to a new file and renames it over the old one.
std::pair<ino_t, std::int64_t> version_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) testing::stop_case("cannot stat " + file.native());
  return {info.st_ino, std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec};
}

// What a request leaves of a ready seed: its configuration and main as they
// were, so no second bootstrap ran over it.
::testing::AssertionResult left_as_ready(const fs::path& seed, const std::string& main,
                                         const std::pair<ino_t, std::int64_t>& config) {
  if (testing::rev(seed, "main") != main) return ::testing::AssertionFailure() << "main moved";
  if (version_of(seed / "config") != config) {
    return ::testing::AssertionFailure() << "the configuration was written again";
  }
  return ::testing::AssertionSuccess();
}

// A ready seed costs no git command: its registrations are left as they are
// (a dead one is pruned only by the request that needs its branch back).
TEST_F(BootstrapTest, ReadyRepositoryRunsNoGitCommand) {
  const auto first = ensure_worktree("tovan");
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  const fs::path seed = seed_repo_dir();
  const std::string main = testing::rev(seed, "main");
  const auto config = version_of(seed / "config");
  fs::remove_all(*first);
  const testing::GitCallLog log;

  const auto again = ensure_seed_repo();

  EXPECT_EQ(log.calls(), std::vector<std::string>{});
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(*again, seed);
  EXPECT_TRUE(left_as_ready(seed, main, config));
  EXPECT_TRUE(fs::exists(seed / "worktrees" / "tovan"));
  // The request that wants the worktree back gets it, with its branch.
  ASSERT_TRUE(ensure_worktree("tovan").has_value());
  EXPECT_EQ(testing::git_ok(*first, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
}

// A bootstrap that stops after `init` (a config step meeting git's "could not
// lock config file", as concurrent first use did, or a git killed in it that
// left config.lock) leaves HEAD but no main. The next request completes it
// instead of failing for good with "not a valid object name: 'main'".
TEST_F(BootstrapTest, CutShortBootstrapIsCompletedByTheNextRequest) {
  {
    const testing::FakeBin bin;
    bin.add(
        "git",
        "case \" $* \" in *\" config \"*) echo 'error: could not lock config file' >&2; exit 255;; "
        "esac\nexec \"$REAL_GIT\" \"$@\"");
    EXPECT_EQ(ensure_seed_repo(),
              std::unexpected(TrackedError::git_failed("error: could not lock config file\n")));
  }
  ASSERT_TRUE(fs::exists(seed_repo_dir() / "HEAD"));
  // And the git it stopped left its lock behind, a minute ago and more.
  testing::write_text(seed_repo_dir() / "config.lock", "");
  testing::back_date(seed_repo_dir() / "config.lock", std::chrono::minutes(2));

  const auto worktree = ensure_worktree("tovan");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
  const fs::path seed = seed_repo_dir();
  EXPECT_EQ(testing::git_ok(seed, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_EQ(testing::git_ok(seed, {"log", "--format=%s", "main"}), "init: tracked seed\n");
  EXPECT_EQ(testing::git_ok(seed, {"config", "core.eol"}), "lf\n");
  EXPECT_EQ(testing::rev(*worktree, "a-tovan"), testing::rev(seed, "main"));
  EXPECT_TRUE(testing::git_in(seed, {"fsck", "--no-progress"}).success());
  EXPECT_FALSE(fs::exists(seed / "config.lock"));

  // Complete now: the next request finds it ready, as any ready seed.
  const std::string main = testing::rev(seed, "main");
  const auto config = version_of(seed / "config");
  ASSERT_TRUE(ensure_seed_repo().has_value());
  EXPECT_TRUE(left_as_ready(seed, main, config));
}

TEST(BootstrapWithoutGit, FailsOnceWarnsOnceAndLeavesAnEmptySeed) {
  const testing::TempHome home;
  const auto run = testing::capture_program(KIV_ONCE_PROBE, {"bootstrap-without-git"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "GitUnavailable\nGitUnavailable\n");
  EXPECT_EQ(
      run->err,
      "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still "
      "functional)\n");
  const fs::path seed = home.path() / "psyche" / "tracked" / "seed";
  EXPECT_TRUE(fs::is_directory(seed));
  EXPECT_TRUE(fs::is_empty(seed));
}

}  // namespace
}  // namespace kiv
