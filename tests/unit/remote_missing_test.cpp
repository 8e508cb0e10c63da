// How a failed push is recorded, against real servers on 127.0.0.1 and a bare
// repository on disk: only the remote's own "no such repository" answer
// stops sync; everything else is retried with backoff.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/http_git_server.hpp"
#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kBranch = "a-tovan";

enum class Server { Http, Daemon, Path };

const char* server_name(Server server) {
  switch (server) {
    case Server::Http:
      return "Http";
    case Server::Daemon:
      return "Daemon";
    case Server::Path:
      return "Path";
  }
  return "Unknown";
}

void PrintTo(Server server, std::ostream* os) { *os << server_name(server); }

class PushToServer : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    fs::create_directories(served_);
    switch (GetParam()) {
      case Server::Http:
        if (!testing::HttpGitServer::available()) {
          GTEST_SKIP() << "lighttpd or git-http-backend is not installed";
        }
        http_.emplace(served_);
        break;
      case Server::Daemon:
        if (!testing::GitDaemon::available()) GTEST_SKIP() << "git daemon is not installed";
        daemon_.emplace(served_);
        break;
      case Server::Path:
        break;
    }
    testing::make_linked_worktree(home_.path() / "seed", worktree_, kBranch);
    testing::commit_file(worktree_, "a.md", "a\n", "payload");
  }

  [[nodiscard]] std::string url(const std::string& repo) const {
    if (http_) return http_->url(repo);
    if (daemon_) return daemon_->url(repo);
    return (served_ / repo).native();
  }

  // A served bare repository whose pre-receive hook refuses every push.
  [[nodiscard]] fs::path refusing_repository(const std::string& repo) const {
    const fs::path dir = served_ / repo;
    testing::init_bare_remote(dir);
    const fs::path hook = dir / "hooks" / "pre-receive";
    testing::write_text(hook, "#!/bin/sh\necho 'refused by the test hook' >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    return dir;
  }

  // A fresh sync record enabled towards `remote_url` and the worktree's
  // origin pointing there, then the store's push of the branch.
  [[nodiscard]] std::expected<void, GitError> push_with_sync_to(
      const std::string& remote_url) const {
    EXPECT_TRUE(save_sync_settings(testing::sync_enabled_to(remote_url)).has_value());
    static_cast<void>(testing::git_in(worktree_, {"remote", "remove", "origin"}));
    wire_origin(worktree_);
    return push_to_remote(kBranch, worktree_);
  }

  [[nodiscard]] std::string server_log() const { return http_ ? http_->log() : std::string(); }

  testing::TempHome home_;
  fs::path served_ = home_.path() / "served";
  fs::path worktree_ = home_.path() / "psyche" / "tracked" / "agents" / "tovan";
  std::optional<testing::HttpGitServer> http_;
  std::optional<testing::GitDaemon> daemon_;
};

// The servers work: without this, a server that answers every request with
// "not found" would pass the cases below for the wrong reason.
TEST_P(PushToServer, AcceptedPushLeavesCleanHealth) {
  const fs::path remote = served_ / "accepting.git";
  testing::init_bare_remote(remote);

  ASSERT_TRUE(push_with_sync_to(url("accepting.git")).has_value()) << server_log();

  EXPECT_EQ(testing::subjects(remote, kBranch), (std::vector<std::string>{"payload", "init"}));
  EXPECT_TRUE(testing::sync_health_is_clean());
}

// What git prints when nothing is at the address:
//   HTTP:   fatal: repository 'http://127.0.0.1:<port>/git/missing.git/' not found
//   daemon: fatal: remote error: no such repository: /missing.git
//   path:   fatal: '<path>' does not appear to be a git repository
//           fatal: Could not read from remote repository. ...
// Only the first is a server's answer that the repository does not exist.
// The daemon names the cause only when run with --informative-errors (else it
// says "access denied or repository not exported", which a permission problem
// says too), and a path may be a disk that is not mounted yet: both are
// retried with backoff.
TEST_P(PushToServer, MissingRepositoryStopsSyncOnlyWhenTheServerSaysSo) {
  const struct {
    Server server;
    const char* reason_part;  // nullptr: remote missing
  } expectations[] = {
      {Server::Http, nullptr},
      {Server::Daemon, "fatal: remote error: no such repository: /missing.git"},
      {Server::Path, "' does not appear to be a git repository"},
  };
  const auto pushed = push_with_sync_to(url("missing.git"));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().kind(), GitError::Kind::NonZeroExit);
  const SyncSettings s = load_sync_settings();
  for (const auto& e : expectations) {
    if (e.server != GetParam()) continue;
    ASSERT_TRUE(s.last_failure_reason.has_value());
    ASSERT_TRUE(s.last_failure_ts.has_value());
    if (e.reason_part == nullptr) {
      EXPECT_EQ(s.state, SyncState::Failing);
      EXPECT_EQ(*s.last_failure_reason, "remote-404");
      EXPECT_EQ(s.consecutive_failures, 0U);
      EXPECT_EQ(s.next_retry_after_ts, std::nullopt);
    } else {
      EXPECT_EQ(s.state, SyncState::Enabled);
      EXPECT_THAT(*s.last_failure_reason, HasSubstr(std::string("nonzero: ")));
      EXPECT_THAT(*s.last_failure_reason, HasSubstr(e.reason_part));
      EXPECT_EQ(s.consecutive_failures, 1U);
      EXPECT_EQ(testing::recorded_retry_wait(s), std::chrono::seconds(60));
    }
  }
}

// A refusal names the repository ("To <url>", "failed to push some refs to
// '<url>'"), so a 404 in the address is in the text too; it is no answer
// that the repository is missing.
TEST_P(PushToServer, RefusedPushIsRetriedWithBackoff) {
  for (const char* repo : {"refusing.git", "notes-404.git"}) {
    SCOPED_TRACE(repo);
    const fs::path remote = refusing_repository(repo);

    const auto pushed = push_with_sync_to(url(repo));

    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().kind(), GitError::Kind::NonZeroExit);
    EXPECT_FALSE(testing::has_ref(remote, kBranch));
    const SyncSettings s = load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Enabled);
    EXPECT_EQ(s.consecutive_failures, 1U);
    ASSERT_TRUE(s.last_failure_reason.has_value());
    EXPECT_THAT(*s.last_failure_reason, HasSubstr("refused by the test hook"));
    EXPECT_THAT(*s.last_failure_reason, HasSubstr("pre-receive hook declined"));
    EXPECT_THAT(*s.last_failure_reason, HasSubstr(repo));
    EXPECT_EQ(testing::recorded_retry_wait(s), std::chrono::seconds(60));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PushToServer,
                         ::testing::Values(Server::Http, Server::Daemon, Server::Path),
                         [](const auto& param) { return std::string(server_name(param.param)); });

}  // namespace
}  // namespace kiv
