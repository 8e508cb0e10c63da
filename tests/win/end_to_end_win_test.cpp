// A payload commit through the public API with the host's real git, reached
// through the shim git.exe (git_shim.cpp). Runs only under Wine with a git
// at /usr/bin/git; skipped elsewhere.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kiv/store.hpp"
#include "util/text.hpp"
#include "win_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

bool under_wine_with_git() {
  return ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name") !=
             nullptr &&
         fs::exists(L"Z:\\usr\\bin\\git") && fs::exists(L"Z:\\bin\\sh");
}

TEST(WindowsEndToEnd, PayloadCommitWithTheRealGitThroughTheShim) {
  if (!under_wine_with_git()) GTEST_SKIP() << "needs Wine and the host's /usr/bin/git";
  // On Z:, Wine's drive for the Unix root: git writes Unix paths into the
  // worktree's .git file, and the store, reading one back relative to the
  // worktree, keeps the worktree's drive.
  const testing::TempDir home_dir("kiv-home-", fs::path(L"Z:\\tmp"));
  const testing::HomeGuard home(home_dir.path());
  const testing::ScopedWideEnv path(L"PATH", (testing::program_dir() / "shimbin").wstring());
  const testing::ScopedEnv machine("COMPUTERNAME", "wine-box");

  const auto worktree = ensure_worktree("tovan");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
  EXPECT_EQ(*worktree, agent_dir("tovan"));
  // Line ends as written: nothing between the store and git translates them.
  testing::write_text(*worktree / "notes.md", "remember the milk\nand bread\r\n");
  const auto done = commit_agent_payload("tovan", {"notes.md"}, "notes: milk");
  ASSERT_TRUE(done.has_value()) << done.error().debug();

  const std::string wt = detail::path_to_text(*worktree);
  EXPECT_EQ(run_git({"-C", wt, "log", "-1", "--format=%s"}, std::nullopt, std::chrono::seconds(60))
                .value_or("failed"),
            "notes: milk");
  const auto body = run_git({"-C", wt, "log", "-1", "--format=%b"}, std::nullopt,
                            std::chrono::seconds(60));
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("Machine: wine-box"), std::string::npos) << *body;
  // Trimmed by run_git: the last line end is not compared.
  EXPECT_EQ(run_git({"-C", wt, "show", "HEAD:notes.md"}, std::nullopt, std::chrono::seconds(60))
                .value_or("failed"),
            "remember the milk\nand bread");
  EXPECT_EQ(run_git({"-C", wt, "status", "--porcelain"}, std::nullopt, std::chrono::seconds(60))
                .value_or("failed"),
            "");
}

}  // namespace
}  // namespace kiv
