// Ids, paths and URLs that try to be something other than data: options,
// paths outside the worktree, NUL bytes, transports that run programs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// Every public entry that takes an id, with ids that would be paths,
// options, or nothing git can carry. A refused id is refused before anything
// is touched: the home stays empty, so no info record was written at
// agents/<id>/info.json and no lock removed at <gitdir of <id>>/index.lock
// or at <seed>/refs/heads/a-<id>.lock.
// A valid id may begin with "-": it only ever follows "a-", "p-" or
// "../agents/", and every entry takes it.
TEST(Ids, EveryEntryRefusesWhatIsNoIdAndTakesEveryId) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  // An absolute id names a directory of the test's own, never a system one:
  // a store that took it as a path would write there.
  const testing::TempDir elsewhere("kiv-elsewhere-");
  const std::string refused[] = {
      "",          "..",     "../x", "a/../../b", elsewhere.path().string(),  "a/b",
      "a.b",       "a b",    "\n",   "a\nb",      "-x/..", std::string("a\0b", 3),
      "caf\u00e9", "\u0661", "a\\b",
  };
  for (const std::string& id : refused) {
    SCOPED_TRACE(::testing::PrintToString(id));
    const testing::TempHome home;
    const TrackedResult<fs::path> no_dir = std::unexpected(TrackedError::invalid_id(id));
    const TrackedResult<void> no_commit = std::unexpected(TrackedError::invalid_id(id));
    testing::CapturedStderr err;

    EXPECT_EQ(ensure_worktree(id), no_dir);
    EXPECT_EQ(ensure_member_worktree(TrackedKind::Agent, id), no_dir);
    EXPECT_EQ(ensure_member_worktree(TrackedKind::Project, id), no_dir);
    EXPECT_EQ(commit_agent_payload(id, {"a.md"}, "m"), no_commit);
    EXPECT_EQ(commit_agent_files(id, {"a.md"}, "m", std::chrono::seconds(2)), no_commit);
    EXPECT_FALSE(seed_tracked_info(id));
    clear_stale_index_lock(id);
    clear_stale_index_lock(TrackedKind::Project, id);
    clear_stale_git_locks(TrackedKind::Agent, id);
    clear_stale_git_locks(TrackedKind::Project, id);

    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(fs::is_empty(home.path()));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }

  const std::string taken[] = {"-", "-x", "--force", "A-z_09"};
  const testing::TempHome home;
  for (const std::string& id : taken) {
    SCOPED_TRACE(id);
    const auto dir = ensure_worktree(id);
    ASSERT_TRUE(dir.has_value()) << dir.error().debug();
    EXPECT_EQ(*dir, tracked_dir() / "agents" / id);
    EXPECT_EQ(testing::git_ok(*dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-" + id + "\n");
    const auto project = ensure_member_worktree(TrackedKind::Project, id);
    ASSERT_TRUE(project.has_value()) << project.error().debug();
    EXPECT_EQ(*project, tracked_dir() / "projects" / id);
    EXPECT_EQ(testing::git_ok(*project, {"symbolic-ref", "HEAD"}), "refs/heads/p-" + id + "\n");
    EXPECT_TRUE(seed_tracked_info(id));
    testing::write_text(*dir / "a.md", id + "\n");
    ASSERT_EQ(commit_agent_payload(id, {"a.md", "info.json"}, "payload"), TrackedResult<void>());
    EXPECT_EQ(testing::git_ok(*dir, {"show", "a-" + id + ":a.md"}), id + "\n");
    testing::write_text(*dir / "b.md", id + "\n");
    ASSERT_EQ(commit_agent_files(id, {"b.md"}, "files", std::chrono::seconds(2)),
              TrackedResult<void>());
    EXPECT_EQ(testing::subjects(*dir, "a-" + id).front(), "files");
  }
  EXPECT_EQ(testing::git_ok(seed_repo_dir(), {"for-each-ref", "--format=%(refname:short)",
                                              "--sort=refname", "refs/heads/a-*"}),
            "a--\na---force\na--x\na-A-z_09\n");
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
}

// Payload names that git would read as options or pathspec magic are staged
// as the one file they name: a bystander written alongside each, which an
// option (--all, -A) or a pattern would sweep in, stays out of the commit.
TEST_F(HostileInput, PayloadNamesThatLookLikeOptionsOrPatternsAreThoseFiles) {
  const std::string names[] = {"-n.md", "--all",    "-A", "-q",
                               "--",    ":(glob)*", "*",  "caf\u00e9 \u2014 notes.md"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    testing::write_text(worktree_ / name, name + "\n");
    testing::write_text(worktree_ / "bystander", name + "\n");
    ASSERT_EQ(commit_agent_payload("tovan", {name}, "odd name " + name), TrackedResult<void>());
    EXPECT_EQ(testing::git_ok(worktree_, {"-c", "core.quotePath=false", "show", "--name-only",
                                          "--format=%s", "HEAD"}),
              "odd name " + name + "\n\n" + name + "\n");
  }
  EXPECT_EQ(testing::git_ok(worktree_, {"status", "--porcelain"}), "?? bystander\n");
}

// A remote URL that reads as an option of `remote add`, or names a transport
// that runs a program, is wired as the URL it is, exactly, and the sync
// through it runs nothing: it fails, counted once.
TEST_F(HostileInput, RemoteUrlsThatLookLikeOptionsAreWiredAsUrlsAndRunNothing) {
  const fs::path marker = home_.path() / "ran";
  const std::string urls[] = {
      "--upload-pack=touch " + marker.native(),
      "--receive-pack=touch " + marker.native(),
      "-oProxyCommand=touch " + marker.native(),
      "ext::sh -c touch% " + marker.native(),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    static_cast<void>(testing::git_in(worktree_, {"remote", "remove", "origin"}));
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(url)).has_value());
    ASSERT_TRUE(ensure_worktree("tovan").has_value());  // wires origin to the URL
    EXPECT_EQ(testing::git_in(worktree_, {"config", "--get-all", "remote.origin.url"}).out,
              url + "\n");
    testing::write_text(worktree_ / "p.md", url);

    ASSERT_EQ(commit_agent_payload("tovan", {"p.md"}, "payload"), TrackedResult<void>());

    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
  }
}

}  // namespace
}  // namespace kiv
