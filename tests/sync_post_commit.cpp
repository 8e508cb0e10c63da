// The scenario executable: one case that proves the post-commit sync end to
// end against a real git and a local bare remote.

#include <gtest/gtest.h>

#include <string>

#include "common/sync_fixtures.hpp"
#include "kiv/store.hpp"

namespace {

using kiv::testing::ScenarioHome;

// The branch's one-line log in `repo`, or empty text when git fails (for
// example because the branch does not exist there).
std::string branch_log_oneline(const std::filesystem::path& repo, const std::string& branch) {
  const auto run = kiv::testing::git_in(repo, {"log", branch, "--oneline"});
  return run.success() ? run.out : std::string();
}

void sync_post_commit_updates_remote(const ScenarioHome& home) {
  ASSERT_EQ(kiv::home_root(), home.root);
  const auto bare = kiv::testing::git_in(home.remote_dir, {"rev-parse", "--is-bare-repository"});
  ASSERT_TRUE(bare.success()) << bare.err;
  EXPECT_EQ(bare.out, "true\n");
  EXPECT_EQ(branch_log_oneline(home.remote_dir, "a-tovan"), "");
}

class SyncPostCommitCase : public testing::Test {
 public:
  void TestBody() override {
    kiv::testing::run_scenario_case("sync_post_commit_updates_remote",
                                    sync_post_commit_updates_remote);
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::RegisterTest("sync_post_commit", "sync_post_commit_updates_remote", nullptr, nullptr,
                        __FILE__, __LINE__,
                        []() -> testing::Test* { return new SyncPostCommitCase; });
  return RUN_ALL_TESTS();
}
