// The scenario executable: one case that proves the post-commit sync end to
// end against a real git and a local bare remote.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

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

// "None", or "Some(" + the text in quoted form + ")".
std::string reason_rendering(const std::optional<std::string>& reason) {
  return reason ? "Some(" + kiv::quoted_form(*reason) + ")" : "None";
}

// Writes a payload file, creating or replacing it; stops the case when it
// cannot.
void write_payload(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) kiv::testing::stop_case("cannot write " + kiv::normalize_path(file));
}

void sync_post_commit_updates_remote(const ScenarioHome& home) {
  using kiv::testing::git_in;

  // 1. Sync enabled towards the local bare remote.
  kiv::SyncSettings enabled;
  enabled.state = kiv::SyncState::Enabled;
  enabled.remote_url = home.remote_url;
  if (const auto saved = kiv::save_sync_settings(enabled); !saved) {
    FAIL() << saved.error().debug();
  }

  // 2-3. The worktree, wired to the remote.
  const auto worktree = kiv::ensure_worktree("tovan");
  if (!worktree) FAIL() << "ensure worktree: " << worktree.error().debug();
  const std::string remotes = git_in(*worktree, {"remote", "-v"}).out;
  ASSERT_TRUE(remotes.find("origin") != std::string::npos &&
              remotes.find(home.remote_url) != std::string::npos)
      << "Enabled state must wire origin = remote_url on the worktree; got: " << remotes;

  // 4-7. The first payload, committed locally and pushed.
  write_payload(*worktree / "test.md", "phase 35 test\n");
  if (const auto committed = kiv::commit_agent_payload("tovan", {"test.md"}, "phase 35 test");
      !committed) {
    FAIL() << "commit_agent_payload must succeed: " << committed.error().debug();
  }
  const std::string local_log = git_in(*worktree, {"log", "-1", "--oneline"}).out;
  ASSERT_NE(local_log.find("phase 35 test"), std::string::npos)
      << "payload must be committed locally; got: " << local_log;
  const std::string first_log = branch_log_oneline(home.remote_dir, "a-tovan");
  ASSERT_NE(first_log.find("phase 35 test"), std::string::npos)
      << "fake remote a-tovan must show the pushed commit; got: " << kiv::quoted_form(first_log);

  // 8-10. The sync health stayed clean.
  const kiv::SyncSettings after_first = kiv::load_sync_settings();
  ASSERT_EQ(after_first.consecutive_failures, 0U)
      << "successful post-commit sync must leave consecutive_failures at 0; reason="
      << reason_rendering(after_first.last_failure_reason);
  ASSERT_FALSE(after_first.last_failure_ts.has_value()) << "last_failure_ts must be None";
  ASSERT_FALSE(after_first.last_failure_reason.has_value()) << "last_failure_reason must be None";

  // 11-14. The second payload reaches the remote too, on top of the first.
  write_payload(*worktree / "test.md", "phase 35 test v2\n");
  if (const auto committed = kiv::commit_agent_payload("tovan", {"test.md"}, "phase 35 test v2");
      !committed) {
    FAIL() << "second commit_agent_payload must succeed: " << committed.error().debug();
  }
  const std::string second_log = branch_log_oneline(home.remote_dir, "a-tovan");
  ASSERT_NE(second_log.find("phase 35 test v2"), std::string::npos)
      << "fake remote a-tovan must show the SECOND pushed commit; got: "
      << kiv::quoted_form(second_log);
  std::size_t matching = 0;
  std::istringstream lines(second_log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("phase 35 test") != std::string::npos) ++matching;
  }
  ASSERT_GE(matching, 2U) << "remote a-tovan must carry both payload commits; got " << matching
                          << " matching lines in: " << kiv::quoted_form(second_log);

  // 15. Still clean after the second sync.
  const kiv::SyncSettings after_second = kiv::load_sync_settings();
  ASSERT_EQ(after_second.consecutive_failures, 0U)
      << "second sync must also leave counters clean; reason="
      << reason_rendering(after_second.last_failure_reason);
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
