// Ids, paths and URLs that try to be something other than data: options,
// paths outside the worktree, NUL bytes, transports that run programs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    const auto dir = ensure_worktree("tovan");
    ASSERT_TRUE(dir.has_value()) << dir.error().debug();
    worktree_ = *dir;
  }

  [[nodiscard]] std::string head() const { return testing::rev(worktree_, "HEAD"); }

  testing::TempHome home_;
  testing::ScopedEnv machine_{"COMPUTERNAME", "box"};
  fs::path worktree_;
};

TEST_F(HostileInput, IdsNeverBecomePathsOrOptions) {
  // An absolute id names a directory of the test's own, never a system one:
  // a store that took it as a path would write there.
  const testing::TempDir elsewhere("kiv-elsewhere-");
  const std::string refused[] = {
      "..",        "../x", "a/../../b", elsewhere.path().native(), "a/b", std::string("a\0b", 3),
      "caf\u00e9", "a b",  "\n",        "-x/..",                   ""};
  // Where an id would become a path: an info record written at
  // agents/<id>/info.json and a lock removed at <gitdir of <id>>/index.lock.
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ensure_worktree(id), std::unexpected(TrackedError::invalid_id(id)));
    EXPECT_EQ(ensure_member_worktree(TrackedKind::Project, id),
              std::unexpected(TrackedError::invalid_id(id)));
    EXPECT_EQ(commit_agent_payload(id, {"a.md"}, "m"), std::unexpected(TrackedError::invalid_id(id)));
    EXPECT_FALSE(seed_tracked_info(id));
    clear_stale_index_lock(id);
    clear_stale_index_lock(TrackedKind::Project, id);
  }
  // seed_tracked_info("../../..") would have written <home>/psyche/info.json
  // and the like; nothing was written anywhere outside the worktrees.
  for (const fs::path& root : {home_.path(), elsewhere.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      EXPECT_NE(entry.path().filename(), "info.json") << entry.path();
    }
  }
  EXPECT_EQ(testing::git_ok(seed_repo_dir(), {"branch", "--format=%(refname:short)"}),
            "a-tovan\nmain\n");

  // A valid id may begin with "-": it only ever follows "a-" or "../agents/".
  for (const std::string id : {"-x", "--force"}) {
    SCOPED_TRACE(id);
    const auto dir = ensure_worktree(id);
    ASSERT_TRUE(dir.has_value()) << dir.error().debug();
    EXPECT_EQ(*dir, tracked_dir() / "agents" / id);
    EXPECT_EQ(testing::git_ok(*dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-" + id + "\n");
  }
}

// The sync takes only the store's own branches: one that reads as an option
// of fetch or push ("--upload-pack=<command>") would run a program.
TEST_F(HostileInput, BranchesThatAreNotTheStoresAreRefusedBeforeGitRuns) {
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  wire_origin(worktree_);
  const fs::path pwned = home_.path() / "pwned";
  const std::string refused[] = {"--upload-pack=touch " + pwned.native() + ";false",
                                 "--receive-pack=touch " + pwned.native(),
                                 "-v",
                                 "main",
                                 "a-",
                                 "a-../x",
                                 "x-tovan",
                                 std::string("a-to\0van", 9),
                                 ""};
  for (const auto& branch : refused) {
    SCOPED_TRACE(branch);
    const std::string settings_before = testing::slurp(settings_path());
    const testing::GitCallLog log;
    post_commit_sync(branch, worktree_);
    const auto reconciled = reconcile_with_remote(branch, worktree_);
    const auto pushed = push_to_remote(branch, worktree_);
    ASSERT_FALSE(reconciled.has_value());
    EXPECT_EQ(reconciled.error().kind(), GitError::Kind::InvalidArgument);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().kind(), GitError::Kind::InvalidArgument);
    EXPECT_TRUE(log.calls().empty()) << ::testing::PrintToString(log.calls());
    EXPECT_EQ(testing::slurp(settings_path()), settings_before);  // nothing recorded
    EXPECT_FALSE(fs::exists(pwned));
  }
  EXPECT_TRUE(is_store_branch("a-tovan"));
  EXPECT_TRUE(is_store_branch("p--x"));
}

TEST_F(HostileInput, PathsAreStagedAsPathsInsideTheWorktreeOnly) {
  const testing::TempDir outside;
  testing::write_text(outside.path() / "secret", "not yours\n");
  const std::string before = head();
  const struct {
    const char* name;
    std::string path;
  } refused[] = {
      {"relative path out of the worktree", "../../../../" + (outside.path() / "secret").native()},
      {"absolute path", (outside.path() / "secret").native()},
      {"into the seed repository", "../../seed/HEAD"},
      {"git's own directory", ".git"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto committed = commit_agent_payload("tovan", {c.path}, "should not land");
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed) << committed.error().debug();
    EXPECT_EQ(head(), before);
  }
  // A NUL byte would cut the argument short; it is the caller's mistake, no
  // git runs for it, and the once-per-process "git unavailable" warning is
  // not spent on it.
  {
    const testing::GitCallLog log;
    const auto committed = commit_agent_payload("tovan", {std::string("a.md\0--all", 10)}, "m");
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind(), TrackedError::Kind::Io);
    EXPECT_EQ(committed.error().io_error().code(), std::errc::invalid_argument);
    EXPECT_EQ(committed.error().message(),
              "io error: payload path \"a.md\\0--all\" holds a NUL byte");
    EXPECT_TRUE(log.calls().empty());
  }
  EXPECT_EQ(head(), before);

  for (const std::string name : {"caf\u00e9 \u2014 notes.md", "-q", "--", ":(glob)*", "*"}) {
    SCOPED_TRACE(name);
    testing::write_text(worktree_ / name, name + "\n");
    testing::write_text(worktree_ / "bystander", name + "\n");  // a pathspec would sweep it in
    ASSERT_EQ(commit_agent_payload("tovan", {name}, "odd"), TrackedResult<void>());
    EXPECT_EQ(testing::git_ok(worktree_, {"-c", "core.quotePath=false", "show", "--name-only",
                                          "--format=", "HEAD"}),
              name + "\n");
  }
}

TEST_F(HostileInput, RemoteUrlsThatWouldRunProgramsDoNothing) {
  const fs::path marker = home_.path() / "ran";
  const std::string urls[] = {
      "--upload-pack=touch " + marker.native(),
      "ext::sh -c touch% " + marker.native(),
      "-oProxyCommand=touch " + marker.native(),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    testing::git_in(worktree_, {"remote", "remove", "origin"});
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(url)).has_value());
    ASSERT_TRUE(ensure_worktree("tovan").has_value());  // wires origin to the URL, as data
    testing::write_text(worktree_ / "p.md", url);

    ASSERT_EQ(commit_agent_payload("tovan", {"p.md"}, "payload"), TrackedResult<void>());

    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
  }
}

TEST_F(HostileInput, LegacyFileNamesBecomeIdsOnlyByTheRule) {
  for (const char* name : {"-x.log", "..log", "a b.md", ".md", "x\xff.log"}) {
    testing::write_text(tracked_dir() / name, "legacy\n");
  }
  std::thread([] { ASSERT_TRUE(ensure_worktree("other").has_value()); }).join();

  EXPECT_EQ(testing::slurp(agent_dir("-x") / "daemon.log"), "legacy\n");
  for (const char* name : {"..log", "a b.md", ".md", "x\xff.log"}) {
    EXPECT_TRUE(fs::exists(tracked_dir() / name)) << name;
  }
  EXPECT_EQ(testing::git_ok(seed_repo_dir(), {"branch", "--format=%(refname:short)"}),
            "a--x\na-other\na-tovan\nmain\n");
}

}  // namespace
}  // namespace kiv
