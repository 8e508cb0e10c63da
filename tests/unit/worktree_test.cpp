// Member worktrees: creation, the fallback onto an existing branch, stale
// index locks, salvage of filled directories, and the remote wiring.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  }

  static fs::path ensured(std::string_view agent) {
    const auto dir = ensure_worktree(agent);
    if (!dir) testing::stop_case("ensure_worktree: " + dir.error().debug());
    return *dir;
  }

  // The aside directories a salvage left next to the agent's directory.
  static std::vector<fs::path> aside_dirs() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tracked_dir() / "agents")) {
      if (entry.path().filename().native().starts_with("tovan.salvage-"))
        found.push_back(entry.path());
    }
    return found;
  }

  testing::TempHome home_;
};

TEST_F(WorktreeTest, FreshAgentGetsItsBranchFromTheSeedCommit) {
  const fs::path dir = ensured("tovan");

  EXPECT_EQ(dir, home_.path() / "psyche" / "tracked" / "agents" / "tovan");
  EXPECT_TRUE(fs::exists(dir / ".git"));
  EXPECT_EQ(testing::git_ok(dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(testing::rev(dir, "a-tovan"), testing::rev(seed_repo_dir(), "main"));

  const auto project = ensure_member_worktree(TrackedKind::Project, "kiv");
  ASSERT_TRUE(project.has_value()) << project.error().debug();
  EXPECT_EQ(*project, home_.path() / "psyche" / "tracked" / "projects" / "kiv");
  EXPECT_EQ(testing::git_ok(*project, {"symbolic-ref", "HEAD"}), "refs/heads/p-kiv\n");
  // Sync was never enabled here, and there was nothing to count: the wider
  // tool's settings file is not the store's to create.
  EXPECT_FALSE(fs::exists(home_.path() / "settings.json"));
}

TEST_F(WorktreeTest, PresentWorktreeRunsNoAdd) {
  const fs::path first = ensured("tovan");
  const testing::GitCallLog log;
  EXPECT_EQ(ensured("tovan"), first);
  EXPECT_TRUE(log.calls_with("worktree add").empty());
  EXPECT_EQ(log.calls_with("worktree prune").size(), 2U);
}

TEST_F(WorktreeTest, StaleIndexLocks) {
  const fs::path dir = ensured("tovan");
  const fs::path lock = seed_repo_dir() / "worktrees" / "tovan" / "index.lock";
  const std::string removed_line =
      "tracked: removed stale index.lock at " + normalize_path(lock) + " (>60s old, 0 bytes)\n";
  const struct {
    const char* name;
    std::string content;
    std::chrono::seconds age;  // negative: modified in the future
    bool removed;
  } cases[] = {
      {"empty, two minutes old", "", 120s, true},
      {"empty, just over a minute old", "", 62s, true},
      {"empty, half a minute old", "", 30s, false},
      {"five bytes, an hour old", "12345", 3600s, false},
      {"empty, modified in the future", "", -3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(lock, c.content);
    fs::last_write_time(lock, fs::file_time_type::clock::now() - c.age);
    testing::CapturedStderr err;

    const auto again = ensure_worktree("tovan");

    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(fs::exists(lock), !c.removed);
    EXPECT_EQ(err.text(), c.removed ? removed_line : "");
    fs::remove(lock);
  }
}

// git names a worktree's private directory after the directory's last name
// and numbers it when that name is taken: a project "tovan" beside an agent
// "tovan" has its index in worktrees/tovan1. Each stale lock is found through
// its own worktree's .git file.
TEST_F(WorktreeTest, StaleLockOfAWorktreeWhosePrivateDirectoryIsNumbered) {
  ensured("tovan");
  const auto project = ensure_member_worktree(TrackedKind::Project, "tovan");
  ASSERT_TRUE(project.has_value()) << project.error().debug();
  const fs::path agent_lock = seed_repo_dir() / "worktrees" / "tovan" / "index.lock";
  const fs::path project_lock = seed_repo_dir() / "worktrees" / "tovan1" / "index.lock";
  ASSERT_TRUE(fs::is_directory(project_lock.parent_path()));
  for (const fs::path& lock : {agent_lock, project_lock}) {
    testing::write_text(lock, "");
    fs::last_write_time(lock, fs::file_time_type::clock::now() - 120s);
  }

  testing::CapturedStderr err;
  ASSERT_TRUE(ensure_member_worktree(TrackedKind::Project, "tovan").has_value());

  EXPECT_FALSE(fs::exists(project_lock));
  EXPECT_TRUE(fs::exists(agent_lock));  // the agent's is the agent's request's to remove
  EXPECT_EQ(err.text(), "tracked: removed stale index.lock at " + normalize_path(project_lock) +
                            " (>60s old, 0 bytes)\n");
  testing::write_text(*project / "plan.md", "plan\n");
  // The request that found the lock can commit.
  EXPECT_TRUE(commit_in_worktree(*project, {"plan.md"}, "plan", 2s).has_value());
}

TEST_F(WorktreeTest, StaleLockThatCannotBeRemovedIsReportedAndTheRequestSucceeds) {
  ensured("tovan");
  const fs::path private_dir = seed_repo_dir() / "worktrees" / "tovan";
  const fs::path lock = private_dir / "index.lock";
  testing::write_text(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - 120s);
  // Whoever runs the request may read the home but not change the worktree's
  // private directory; root is made someone else for that.
  for (fs::path p = private_dir; p != home_.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(private_dir.c_str(), 0555);
  testing::CapturedStderr err;

  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    clear_stale_index_lock("tovan");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(private_dir.c_str(), 0755);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(err.text(), "WARNING: failed to remove stale index.lock at " + normalize_path(lock) +
                            ": Permission denied (continuing)\n");
}

TEST_F(WorktreeTest, DeletedWorktreeComesBackWithItsCommittedFiles) {
  const fs::path dir = ensured("tovan");
  testing::commit_file(dir, "kept.md", "committed\n", "keep");
  fs::remove_all(dir);

  const testing::GitCallLog log;
  EXPECT_EQ(ensured("tovan"), dir);

  EXPECT_EQ(testing::slurp(dir / "kept.md"), "committed\n");
  EXPECT_EQ(testing::git_ok(dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(log.calls_with("worktree add").size(), 2U);
}

TEST_F(WorktreeTest, FallbackMatchIgnoresLetterCase) {
  ASSERT_TRUE(ensure_seed_repo().has_value());
  testing::git_ok(seed_repo_dir(), {"branch", "a-tovan", "main"});
  for (const char* text : {"fatal: A BRANCH NAMED 'a-tovan' ALREADY EXISTS",
                           "fatal: 'a-tovan' is Already Used By Wor\u212Atree at '/x'"}) {
    SCOPED_TRACE(text);
    fs::remove_all(agent_dir("tovan"));
    const testing::FakeBin bin;
    // The first add answers with the odd text; everything else is real git.
    bin.add("git", std::string("case \"$*\" in *'worktree add '*' -b '*) echo \"") + text +
                       "\" >&2; exit 128;; esac\nexec \"$REAL_GIT\" \"$@\"");
    const auto dir = ensure_worktree("tovan");
    ASSERT_TRUE(dir.has_value()) << dir.error().debug();
    EXPECT_EQ(testing::git_ok(*dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
    testing::git_ok(seed_repo_dir(), {"worktree", "remove", "--force", dir->native()});
  }
}

TEST_F(WorktreeTest, GitFailuresOfTheAddsAndTheirErrors) {
  ASSERT_TRUE(ensure_seed_repo().has_value());
  const struct {
    const char* name;
    std::string script;  // for `worktree add`; everything else is real git
    TrackedError expected;
    std::size_t adds;
  } cases[] = {
      {"first add fails without the phrases", "echo 'fatal: disk full' >&2; exit 128",
       TrackedError::worktree_failed("fatal: disk full\n"), 1},
      {"fallback fails too", "echo 'fatal: it already exists' >&2; exit 128",
       TrackedError::worktree_failed("fatal: it already exists\n"), 2},
      {"first add times out", "sleep 5", TrackedError::git_failed("worktree add timed out"), 1},
      {"fallback times out",
       "case \"$*\" in *' -b '*) echo 'fatal: already exists' >&2; exit 128;; esac\nsleep 5",
       TrackedError::git_failed("worktree add (fallback) timed out"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir calls;
    const testing::FakeBin bin;
    bin.add("git", "case \"$*\" in *'worktree add '*) echo x >> '" +
                       (calls.path() / "adds").native() + "'\n" + c.script +
                       ";; esac\nexec \"$REAL_GIT\" \"$@\"");
    EXPECT_EQ(ensure_worktree("tovan"), std::unexpected(c.expected));
    EXPECT_EQ(testing::slurp(calls.path() / "adds").size(), 2 * c.adds);
  }
}

TEST_F(WorktreeTest, WithoutGitAPresentWorktreeIsStillGivenSilently) {
  const fs::path dir = ensured("tovan");
  const testing::FakeBin no_git(/*keep_path=*/false);
  testing::CapturedStderr err;
  EXPECT_EQ(ensure_worktree("tovan"), dir);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(ensure_worktree("other"), std::unexpected(TrackedError::git_unavailable()));
}

TEST_F(WorktreeTest, OriginIsWiredAfterEverySuccessOnly) {
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  const testing::GitCallLog log;

  const fs::path dir = ensured("tovan");
  EXPECT_EQ(log.calls_with(" remote").size(), 2U);  // listing, then add
  EXPECT_NE(testing::git_ok(dir, {"remote", "-v"}).find(remote.native()), std::string::npos);

  log.clear();
  ensured("tovan");
  EXPECT_EQ(log.calls_with(" remote").size(), 1U);  // listing only: origin is there

  log.clear();
  EXPECT_FALSE(ensure_worktree("bad id").has_value());
  EXPECT_TRUE(log.calls().empty());
  {
    const testing::FakeBin failing_add;
    failing_add.add("git",
                    "case \"$*\" in *'worktree add'*) echo 'fatal: no' >&2; exit 128;; esac\n"
                    "exec \"$REAL_GIT\" \"$@\"");
    EXPECT_FALSE(ensure_worktree("other").has_value());
  }
  EXPECT_TRUE(log.calls_with(" remote").empty());
}

// --- Salvage of directories filled while there was no worktree

TEST_F(WorktreeTest, FilledDirectoryOnAnExistingBranchIsSalvaged) {
  const fs::path dir = ensured("tovan");
  testing::commit_file(dir, "kept.md", "committed\n", "keep");
  fs::remove_all(dir);
  fs::create_directories(dir);
  testing::write_text(dir / "a.md", "written while git was missing\n");
  testing::write_text(dir / "kept.md", "newer than the branch\n");
  testing::CapturedStderr err;

  EXPECT_EQ(ensured("tovan"), dir);

  EXPECT_EQ(testing::git_ok(dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(testing::slurp(dir / "a.md"), "written while git was missing\n");
  EXPECT_EQ(testing::slurp(dir / "kept.md"), "newer than the branch\n");
  EXPECT_TRUE(aside_dirs().empty());
  EXPECT_EQ(err.text(), "tracked: salvaged pre-populated " + dir.native() +
                            " (moved aside, materialized worktree, restored 2 entries)\n");
}

TEST_F(WorktreeTest, FilledDirectoryOfANewAgentIsSalvaged) {
  ASSERT_TRUE(ensure_seed_repo().has_value());
  const fs::path dir = agent_dir("tovan");
  fs::create_directories(dir);
  testing::write_text(dir / "daemon.log", "log\n");

  EXPECT_EQ(ensured("tovan"), dir);
  EXPECT_EQ(testing::slurp(dir / "daemon.log"), "log\n");
  EXPECT_TRUE(fs::exists(dir / ".git"));
}

TEST_F(WorktreeTest, EntryCollidingWithABranchDirectoryStaysAsideAndIsReported) {
  const fs::path dir = ensured("tovan");
  testing::commit_file(dir, "notes/x.md", "x\n", "notes");
  fs::remove_all(dir);
  fs::create_directories(dir / "notes");
  testing::write_text(dir / "notes" / "y.md", "only here\n");
  testing::write_text(dir / "a.md", "a\n");
  testing::CapturedStderr err;

  EXPECT_EQ(ensured("tovan"), dir);

  const auto aside = aside_dirs();
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(testing::slurp(aside[0] / "notes" / "y.md"), "only here\n");
  EXPECT_EQ(testing::slurp(dir / "a.md"), "a\n");
  EXPECT_EQ(testing::slurp(dir / "notes" / "x.md"), "x\n");
  const std::string text = err.text();
  EXPECT_NE(text.find("tracked: salvage failed to restore " + (aside[0] / "notes").native() +
                      " -> " + (dir / "notes").native() + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" (continuing)\ntracked: salvaged pre-populated " + dir.native() +
                      " (moved aside, materialized worktree, restored 1 entries)\n"),
            std::string::npos)
      << text;
}

TEST_F(WorktreeTest, SalvageRollsBackWhenGitCannotCreateTheWorktree) {
  const testing::FakeBin bin;
  bin.add("git", "case \" $* \" in *' update-ref '*) exit 0;; esac\nexec \"$REAL_GIT\" \"$@\"");
  ASSERT_TRUE(ensure_seed_repo().has_value());  // main never made
  const fs::path dir = agent_dir("tovan");
  fs::create_directories(dir);
  testing::write_text(dir / "a.md", "a\n");

  const auto salvaged =
      salvage_worktree(seed_repo_dir().native(), "../agents/tovan", "a-tovan", dir, 2s);

  ASSERT_FALSE(salvaged.has_value());
  EXPECT_TRUE(salvaged.error().text().starts_with(
      "salvage: worktree add retry against empty target failed (rolled back from " +
      (tracked_dir() / "agents").native() + "/tovan.salvage-"))
      << salvaged.error().text();
  EXPECT_EQ(testing::slurp(dir / "a.md"), "a\n");
  EXPECT_TRUE(aside_dirs().empty());
}

TEST_F(WorktreeTest, FilesStayAsideAndAreNamedWhenTheRollbackIsBlocked) {
  ASSERT_TRUE(ensure_seed_repo().has_value());
  const fs::path dir = agent_dir("tovan");
  fs::create_directories(dir);
  testing::write_text(dir / "a.md", "precious\n");
  const testing::FakeBin bin;
  // An add that dies half-way, leaving a filled directory where ours was.
  bin.add("git", "case \"$*\" in *'worktree add'*) mkdir -p '" + dir.native() + "' && echo x > '" +
                     dir.native() +
                     "/partial'; echo 'fatal: died' >&2; exit 128;; esac\n"
                     "exec \"$REAL_GIT\" \"$@\"");
  testing::CapturedStderr err;

  const auto salvaged =
      salvage_worktree(seed_repo_dir().native(), "../agents/tovan", "a-tovan", dir, 2s);

  ASSERT_FALSE(salvaged.has_value());
  const auto aside = aside_dirs();
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(testing::slurp(aside[0] / "a.md"), "precious\n");
  EXPECT_EQ(err.text(), "tracked: salvage could not move " + aside[0].native() + " back to " +
                            dir.native() + ": Directory not empty (its contents stay at " +
                            aside[0].native() + ")\n");
}

TEST(Salvage, PathsWithoutParentOrNameTouchNothing) {
  const struct {
    fs::path dir;
    const char* text;
  } cases[] = {
      {"/", "salvage: worktree path has no parent"},
      {"", "salvage: worktree path has no parent"},
      {"/tmp/..", "salvage: worktree path has no usable file_name"},
      {"/tmp/\xff", "salvage: worktree path has no usable file_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.native());
    EXPECT_EQ(salvage_worktree("/nowhere", "../agents/x", "a-x", c.dir, 2s),
              std::unexpected(TrackedError::worktree_failed(c.text)));
  }
}

}  // namespace
}  // namespace kiv
