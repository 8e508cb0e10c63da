// Member worktrees: creation, the fallback onto an existing branch, stale
// index locks, salvage of filled directories, and the remote wiring.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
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

// Where case is ignored, "Tovan" would be handed tovan's directory and share
// its loose ref: a new id that differs from a member only by case is refused
// on every system, before anything is made for it. The other kind, and the
// member itself, are not affected.
TEST_F(WorktreeTest, NewIdDifferingOnlyByCaseFromAMemberIsRefused) {
  const fs::path tovan = ensured("tovan");
  for (const char* twin : {"Tovan", "TOVAN"}) {
    SCOPED_TRACE(twin);
    const auto refused = ensure_worktree(twin);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TrackedError::Kind::WorktreeFailed);
    EXPECT_NE(refused.error().message().find("differs only by case from the existing \"tovan\""),
              std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(fs::exists(tracked_dir() / "agents" / twin / ".git"));
    EXPECT_FALSE(testing::has_ref(seed_repo_dir(), std::string("refs/heads/a-") + twin));
  }
  EXPECT_TRUE(ensure_member_worktree(TrackedKind::Project, "Tovan").has_value());
  EXPECT_EQ(ensured("tovan"), tovan);
}

// A present worktree is handed out as the agent left it: what it had staged,
// changed and added is still there, and no other worktree was made for it.
TEST_F(WorktreeTest, PresentWorktreeIsHandedOutAsItIs) {
  const fs::path first = ensured("tovan");
  testing::commit_file(first, "kept.md", "committed\n", "keep");
  testing::write_text(first / "kept.md", "changed\n");
  testing::write_text(first / "staged.md", "staged\n");
  testing::git_ok(first, {"add", "staged.md"});
  testing::write_text(first / "new.md", "new\n");
  const std::string head = testing::rev(first, "HEAD");
  const std::string status = testing::git_ok(first, {"status", "--porcelain"});

  EXPECT_EQ(ensured("tovan"), first);

  EXPECT_EQ(testing::rev(first, "HEAD"), head);
  EXPECT_EQ(testing::git_ok(first, {"status", "--porcelain"}), status);
  EXPECT_EQ(testing::slurp(first / "kept.md"), "changed\n");
  std::vector<std::string> listed;
  std::istringstream lines(testing::git_ok(seed_repo_dir(), {"worktree", "list", "--porcelain"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("worktree ")) listed.push_back(line.substr(9));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{seed_repo_dir().native(), first.native()}));
  std::size_t private_dirs = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(seed_repo_dir() / "worktrees")) {
    ++private_dirs;
  }
  EXPECT_EQ(private_dirs, 1U);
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
    testing::back_date(lock, c.age);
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
    testing::back_date(lock, 120s);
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
  testing::back_date(lock, 120s);
  // Whoever runs the request may read the home but not change the worktree's
  // private directory; root is made someone else for that.
  for (fs::path p = private_dir; p != home_.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(private_dir.c_str(), 0555);
  testing::CapturedStderr err;

  const fs::path expected = agent_dir("tovan");

  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto dir = ensure_worktree("tovan");
    ::_exit(!dir ? 1 : *dir != expected ? 2 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(private_dir.c_str(), 0755);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the request failed, 2: it gave another directory, "
                                       "3: could not become someone else";
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(err.text(), "WARNING: failed to remove stale index.lock at " + normalize_path(lock) +
                            ": Permission denied (continuing)\n");
}

TEST_F(WorktreeTest, DeletedWorktreeComesBackWithItsCommittedFiles) {
  const fs::path dir = ensured("tovan");
  testing::commit_file(dir, "kept.md", "committed\n", "keep");
  fs::remove_all(dir);

  EXPECT_EQ(ensured("tovan"), dir);

  EXPECT_EQ(testing::slurp(dir / "kept.md"), "committed\n");
  EXPECT_EQ(testing::git_ok(dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  EXPECT_EQ(testing::subjects(dir, "a-tovan"),
            (std::vector<std::string>{"keep", "init: tracked seed"}));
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

// Without git on PATH, what needs no git still works, quickly and without a
// word: a ready seed and present worktrees are handed out. Only a worktree
// that must be made fails.
TEST_F(WorktreeTest, WithoutGitWhatIsThereIsStillHandedOutSilently) {
  const fs::path agent = ensured("tovan");
  const auto project = ensure_member_worktree(TrackedKind::Project, "kiv");
  ASSERT_TRUE(project.has_value()) << project.error().debug();
  const testing::FakeBin no_git(/*keep_path=*/false);
  const struct {
    const char* name;
    std::function<TrackedResult<fs::path>()> request;
    TrackedResult<fs::path> expected;
    bool silent;  // the git-unavailable warning is written once per process
  } cases[] = {
      {"the ready seed", ensure_seed_repo, seed_repo_dir(), true},
      {"a present agent worktree", [] { return ensure_worktree("tovan"); }, agent, true},
      {"a present project worktree",
       [] { return ensure_member_worktree(TrackedKind::Project, "kiv"); }, *project, true},
      {"a new agent", [] { return ensure_worktree("other"); },
       std::unexpected(TrackedError::git_unavailable()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedStderr err;
    const auto started = std::chrono::steady_clock::now();

    EXPECT_EQ(c.request(), c.expected);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const std::string said = err.text();
    if (c.silent) {
      EXPECT_EQ(said, "");
    }
  }
  EXPECT_FALSE(fs::exists(agent_dir("other") / ".git"));
}

// A request that succeeds wires origin; one that fails leaves origin alone.
TEST_F(WorktreeTest, OriginIsWiredAfterEverySuccessOnly) {
  const fs::path remote = home_.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  const std::string wired =
      "origin\t" + remote.native() + " (fetch)\norigin\t" + remote.native() + " (push)\n";

  const fs::path dir = ensured("tovan");
  EXPECT_EQ(testing::git_ok(dir, {"remote", "-v"}), wired);

  // Origin went missing: the next request wires it again.
  testing::git_ok(dir, {"remote", "remove", "origin"});
  EXPECT_EQ(ensured("tovan"), dir);
  EXPECT_EQ(testing::git_ok(dir, {"remote", "-v"}), wired);

  // A request that fails wires nothing: a wiring would show as a remote
  // command in the fake's own log, which records every call.
  const testing::TempDir calls;
  const fs::path log = calls.path() / "git";
  {
    const testing::FakeBin failing_add;
    failing_add.add("git", "echo \"$*\" >> '" + log.native() +
                               "'\ncase \"$*\" in *'worktree add'*) echo 'fatal: no' >&2; "
                               "exit 128;; esac\nexec \"$REAL_GIT\" \"$@\"");
    EXPECT_EQ(ensure_worktree("other"),
              std::unexpected(TrackedError::worktree_failed("fatal: no\n")));
  }
  const std::string ran = testing::slurp(log);
  EXPECT_NE(ran.find(" worktree add "), std::string::npos) << ran;
  EXPECT_EQ(ran.find(" remote"), std::string::npos) << ran;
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

// Directories the branch also has are merged, at every depth: every byte
// of the filled directory ends up in the worktree, a salvaged file winning
// over the branch's of the same name, and the branch's other files stay.
TEST_F(WorktreeTest, SalvageMergesDirectoriesTheBranchAlsoHas) {
  const fs::path dir = ensured("tovan");
  testing::commit_file(dir, "notes/a.md", "branch a\n", "a");
  testing::commit_file(dir, "notes/deep/x.md", "branch x\n", "x");
  testing::commit_file(dir, "top.md", "branch top\n", "top");
  fs::remove_all(dir);
  const std::map<std::string, std::string> salvaged = {
      {"notes/a.md", "newer a\n"},       {"notes/b.md", "only here b\n"},
      {"notes/deep/y.md", "only here y\n"}, {"fresh/z.md", "a directory the branch lacks\n"},
      {"top.md", "newer top\n"},
  };
  for (const auto& [path, content] : salvaged) {
    fs::create_directories((dir / path).parent_path());
    testing::write_text(dir / path, content);
  }
  testing::CapturedStderr err;

  EXPECT_EQ(ensured("tovan"), dir);

  for (const auto& [path, content] : salvaged) EXPECT_EQ(testing::slurp(dir / path), content) << path;
  EXPECT_EQ(testing::slurp(dir / "notes" / "deep" / "x.md"), "branch x\n");
  EXPECT_TRUE(aside_dirs().empty());
  EXPECT_EQ(testing::git_ok(dir, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovan\n");
  // Four files and one whole directory moved.
  EXPECT_EQ(err.text(), "tracked: salvaged pre-populated " + dir.native() +
                            " (moved aside, materialized worktree, restored 5 entries)\n");
}

// A file where the branch has a directory, or a directory where it has a
// file: neither can go back without losing something, so each stays aside,
// is reported, and the salvage is incomplete; everything else goes back.
TEST_F(WorktreeTest, SalvageLeavesARealConflictAsideAndSaysItIsIncomplete) {
  const fs::path dir = ensured("tovan");
  testing::commit_file(dir, "notes/x.md", "x\n", "notes");
  testing::commit_file(dir, "plan", "a file on the branch\n", "plan");
  fs::remove_all(dir);
  fs::create_directories(dir / "plan");
  testing::write_text(dir / "notes", "a file where the branch has a directory\n");
  testing::write_text(dir / "plan" / "inner.md", "a directory where the branch has a file\n");
  testing::write_text(dir / "ok.md", "goes back\n");
  testing::git_ok(seed_repo_dir(), {"worktree", "prune"});  // as the request does first
  testing::CapturedStderr err;

  const auto salvaged =
      salvage_worktree(seed_repo_dir().native(), "../agents/tovan", "a-tovan", dir, 2s);

  const auto aside = aside_dirs();
  ASSERT_EQ(aside.size(), 1U);
  ASSERT_FALSE(salvaged.has_value());
  EXPECT_EQ(salvaged.error().text(),
            "salvage: incomplete: 2 entries left aside in " + aside[0].native() +
                " (restored 1; a person must move the rest into " + dir.native() + ")");
  EXPECT_TRUE(fs::exists(dir / ".git"));
  EXPECT_EQ(testing::slurp(dir / "ok.md"), "goes back\n");
  EXPECT_EQ(testing::slurp(dir / "notes" / "x.md"), "x\n");
  EXPECT_EQ(testing::slurp(dir / "plan"), "a file on the branch\n");
  EXPECT_EQ(testing::slurp(aside[0] / "notes"), "a file where the branch has a directory\n");
  EXPECT_EQ(testing::slurp(aside[0] / "plan" / "inner.md"),
            "a directory where the branch has a file\n");
  const std::string text = err.text();
  for (const std::string& line : {
           "tracked: salvage failed to restore " + (aside[0] / "notes").native() + " -> " +
               (dir / "notes").native() +
               ": the branch has a directory of that name (continuing)\n",
           "tracked: salvage failed to restore " + (aside[0] / "plan").native() + " -> " +
               (dir / "plan").native() +
               ": the branch has a file or link of that name (continuing)\n",
           "tracked: salvage of " + dir.native() + " " + salvaged.error().text().substr(9) + "\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("salvaged pre-populated"), std::string::npos) << text;
  // The worktree is there: the next request hands it out.
  EXPECT_EQ(ensured("tovan"), dir);
}

// Through the request, the caller hears what the salvage says (entries left
// aside, and where), not git's "already exists" that led to it.
TEST_F(WorktreeTest, AnIncompleteSalvageIsWhatTheRequestReports) {
  const fs::path dir = ensured("tovan");
  testing::commit_file(dir, "plan", "a file on the branch\n", "plan");
  fs::remove_all(dir);
  fs::create_directories(dir / "plan");
  testing::write_text(dir / "plan" / "inner.md", "a directory where the branch has a file\n");

  const auto requested = ensure_worktree("tovan");

  ASSERT_FALSE(requested.has_value());
  EXPECT_EQ(requested.error().kind(), TrackedError::Kind::WorktreeFailed);
  EXPECT_TRUE(requested.error().text().starts_with("salvage: incomplete: 1 entry left aside in "))
      << requested.error().text();
  EXPECT_EQ(ensured("tovan"), dir);  // the worktree is there for the next request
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

// A home moved to another place (a new disk, a renamed account): git keeps
// absolute paths in both directions between the seed and each worktree. The
// first request after the move, even one that makes git prune (an agent
// whose directory was deleted), leaves every other worktree working, with
// its history and its uncommitted files.
TEST(MovedHome, TheFirstRequestsAfterTheMoveFindEveryWorktreeWhole) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir parent("kiv-moved-");
  const fs::path before = parent.path() / "before";
  const fs::path after = parent.path() / "after";
  {
    const testing::HomeGuard guard(before);
    for (const char* id : {"ann", "bob", "cyd"}) {
      const auto wt = ensure_worktree(id);
      ASSERT_TRUE(wt.has_value()) << wt.error().debug();
      testing::write_text(*wt / "notes.md", std::string(id) + "'s notes\n");
      ASSERT_TRUE(commit_agent_payload(id, {"notes.md"}, std::string(id) + " notes").has_value());
      testing::write_text(*wt / "draft.md", std::string(id) + "'s draft\n");
    }
    fs::remove_all(agent_dir("cyd"));
  }
  fs::rename(before, after);
  const testing::HomeGuard guard(after);

  // cyd's directory is gone: its request makes git prune dead registrations.
  const auto cyd = ensure_worktree("cyd");
  ASSERT_TRUE(cyd.has_value()) << cyd.error().debug();
  EXPECT_EQ(testing::slurp(*cyd / "notes.md"), "cyd's notes\n");
  for (const char* id : {"ann", "bob"}) {
    SCOPED_TRACE(id);
    const auto wt = ensure_worktree(id);
    ASSERT_TRUE(wt.has_value()) << wt.error().debug();
    EXPECT_EQ(*wt, after / "psyche" / "tracked" / "agents" / id);
    EXPECT_EQ(testing::git_ok(*wt, {"log", "-1", "--format=%s"}), std::string(id) + " notes\n");
    EXPECT_EQ(testing::slurp(*wt / "draft.md"), std::string(id) + "'s draft\n");
    EXPECT_EQ(testing::git_ok(*wt, {"status", "--porcelain"}), "?? draft.md\n");
    ASSERT_TRUE(commit_agent_payload(id, {"draft.md"}, "draft").has_value());
  }
  EXPECT_EQ(testing::git_ok(after / "psyche" / "tracked" / "seed",
                            {"worktree", "list", "--porcelain"})
                .find("prunable"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv
