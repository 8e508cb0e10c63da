// The store through its public API with a git built for Windows
// (scripts/build-windows-git): the faults that only a Windows machine shows.
// Skipped where KIV_WINDOWS_GIT_DIR names no such git.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "git/commands.hpp"
#include "kiv/store.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"
#include "win_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RealGit : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = detail::read_environment(L"KIV_WINDOWS_GIT_DIR");
    if (!dir || dir->empty() || !fs::exists(fs::path(*dir) / "git.exe")) {
      GTEST_SKIP() << "no git built for Windows (KIV_WINDOWS_GIT_DIR)";
    }
    path_.emplace(L"PATH", *dir);
  }

  // Reads the worktree's git as the test sees it.
  static std::string git(const fs::path& wt, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", detail::path_to_text(wt)});
    return run_git(args, std::nullopt, 60s).value_or("failed");
  }

  std::optional<testing::ScopedWideEnv> path_;
  // No configuration of the prefix's user, as on a fresh machine.
  testing::ScopedWideEnv global_{L"GIT_CONFIG_GLOBAL", testing::quiet_global_git_config()};
  testing::ScopedWideEnv system_{L"GIT_CONFIG_NOSYSTEM", L"1"};
  testing::TempDir home_dir_{"kiv-home-"};
  testing::HomeGuard home_{home_dir_.path()};
};

// The hooks path of every store command names a place where nobody can put
// a hook: an attacker who makes every directory along it still cannot make
// a file beneath it. ("/dev/null" failed this: \dev\null of the drive.)
TEST(HooksPath, NothingCanBeCreatedBeneathIt) {
  // A path without a drive is taken on the current one, as git takes it on
  // its worktree's: a temporary directory's (under Wine the test runner's is
  // Z:, where \dev\null is Linux's own device).
  const testing::TempDir somewhere;
  const testing::ScopedCwd cwd(somewhere.path());
  const auto args = detail::cli::commit_staged("C:\\wt").argv;
  const auto setting = std::ranges::find_if(
      args, [](const std::string& a) { return a.starts_with("core.hooksPath="); });
  ASSERT_NE(setting, args.end());
  const fs::path hooks = detail::path_from_text(setting->substr(setting->find('=') + 1));
  std::vector<fs::path> made;
  fs::path along;
  for (const fs::path& part : hooks) {
    along /= part;
    if (::CreateDirectoryW(along.c_str(), nullptr) != FALSE) made.push_back(along);
  }
  const fs::path hook = hooks / "pre-commit";
  const detail::UniqueHandle planted(::CreateFileW(hook.c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  const bool could_plant = planted.valid();
  if (could_plant) ::DeleteFileW(hook.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::RemoveDirectoryW(it->c_str());
  EXPECT_FALSE(could_plant) << "a hook could be put at " << detail::path_to_text(hook);
  EXPECT_TRUE(made.empty()) << "a directory could be made at " << detail::path_to_text(made.back());
}

// "/dev/null" as the hooks path is \dev\null on the drive of git's working
// directory on Windows, a folder that other users can make: hooks put there
// must not run for the store. A hook that fails stops the commit if it runs.
TEST_F(RealGit, HooksUnderDevNullOfTheDriveDoNotRun) {
  const fs::path drive_root = home_dir_.path().root_path();
  const fs::path planted = drive_root / "dev" / "null";
  if (fs::exists(drive_root / "dev")) GTEST_SKIP() << "this machine has its own \\dev";
  fs::create_directories(planted);
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{drive_root / "dev"};
  for (const char* hook : {"pre-commit", "commit-msg", "post-checkout"}) {
    testing::write_text(planted / hook, "#!/bin/sh\nexit 1\n");
  }

  const auto worktree = ensure_worktree("tovan");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
  testing::write_text(*worktree / "notes.md", "milk\n");
  const auto done = commit_agent_payload("tovan", {"notes.md"}, "notes: milk");
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(git(*worktree, {"log", "-1", "--format=%s"}), "notes: milk");
}

// A message past the 32,767 characters of a Windows command line.
TEST_F(RealGit, CommitMessageLongerThanACommandLine) {
  const auto worktree = ensure_worktree("tovan");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
  testing::write_text(*worktree / "notes.md", "milk\n");
  std::string message = "notes: a long one\n\n";
  while (message.size() < 40000) message += "remember the milk and the bread and the eggs\n";
  const auto done = commit_agent_payload("tovan", {"notes.md"}, message);
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  const std::string body = git(*worktree, {"log", "-1", "--format=%B"});
  EXPECT_GT(body.size(), 40000U);
  EXPECT_TRUE(body.starts_with("notes: a long one\n\nremember the milk")) << body.substr(0, 80);
}

// On a file system that ignores case, "Tovan" is tovan's directory and its
// loose ref: refused, and tovan's branch gets nothing of it.
TEST_F(RealGit, IdsThatDifferOnlyByCaseDoNotShareAWorktree) {
  const auto tovan = ensure_worktree("tovan");
  ASSERT_TRUE(tovan.has_value()) << tovan.error().debug();
  const std::string head = git(*tovan, {"rev-parse", "HEAD"});
  testing::write_text(*tovan / "notes.md", "Tovan's\n");
  const auto refused = commit_agent_payload("Tovan", {"notes.md"}, "not tovan's");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TrackedError::Kind::WorktreeFailed);
  EXPECT_EQ(git(*tovan, {"rev-parse", "HEAD"}), head);
}

// Device names never reach git or the disk.
TEST_F(RealGit, DeviceNamesAreNoIds) {
  for (const char* id : {"con", "NUL", "Aux", "com1", "LPT9"}) {
    SCOPED_TRACE(id);
    const auto refused = ensure_worktree(id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TrackedError::Kind::InvalidId);
  }
  EXPECT_FALSE(fs::exists(home_dir_.path() / "psyche"));
}

}  // namespace
}  // namespace kiv
