// The legacy flat layout brought into worktrees, end to end with real git.

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/tracked.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The subject of the migration commit; the orphan-recovery test expects it with " (orphan
// recovery)" appended.
const std::string kMigrateMessage = "migrate: tovan \u2014 import legacy flat layout";

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here drives real git, so without it there is nothing to check.
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  }

  // The migration runs once per thread; each step that must see it runs on
  // a thread of its own.
  static void on_fresh_thread(const std::function<void()>& work) { std::thread(work).join(); }

  // `agent` is captured by reference, and the thread is joined before this function returns, so
  // the reference outlives the work. An ASSERT failure inside the lambda ends only the lambda, but
  // gtest still records it.
  static void ensure_on_fresh_thread(const std::string& agent) {
    on_fresh_thread([&agent] { ASSERT_TRUE(ensure_worktree(agent).has_value()); });
  }

  // Writes a file straight into the tracked directory, the flat layout the migration scans. The
  // path is returned so a test can check whether the file was moved away or left.
  static fs::path legacy(const std::string& name, const std::string& content = "x\n") {
    const fs::path path = tracked_dir() / name;
    testing::write_text(path, content);
    return path;
  }

  static std::string branches() {
    // Short names of the seed repository's branches, one per line in git's sorted order, e.g.
    // "a-other\nmain\n".
    return testing::git_ok(seed_repo_dir(), {"branch", "--format=%(refname:short)"});
  }

  static std::string committed_files(const fs::path& worktree) {
    // The empty format drops the commit header, leaving only the names of the files HEAD touched,
    // one per line.
    return testing::git_ok(worktree, {"show", "--name-only", "--format=", "HEAD"});
  }

  testing::TempHome home_;
  // Pins COMPUTERNAME for the whole test.
  testing::ScopedEnv machine_{"COMPUTERNAME", "box"};
};

// tovan.log becomes daemon.log, and tovan-memformat.xml becomes memformat.xml. An info.json is
// generated, and all three land in one commit on top of the seed commit.
TEST_F(MigrationTest, FlatFilesOfAFreshHomeBecomeOneCommitOnTheAgentsBranch) {
  const fs::path log = legacy("tovan.log", "daemon output\n");
  const fs::path memformat = legacy("tovan-memformat.xml", "<memformat/>\n");
  testing::CapturedStderr err;

  ensure_on_fresh_thread("tovan");

  const fs::path wt = agent_dir("tovan");
  EXPECT_EQ(testing::slurp(wt / "daemon.log"), "daemon output\n");
  EXPECT_EQ(testing::slurp(wt / "memformat.xml"), "<memformat/>\n");
  EXPECT_TRUE(testing::slurp(wt / "info.json").starts_with(R"({"agent_id":"tovan",)"));
  EXPECT_EQ(testing::subjects(wt, "a-tovan"),
            (std::vector<std::string>{kMigrateMessage, "init: tracked seed"}));
  EXPECT_EQ(committed_files(wt), "daemon.log\ninfo.json\nmemformat.xml\n");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(memformat));
  // The leading line feed lets ends_with require a whole last line, even when the summary is the
  // only output.
  const std::string lines = "\n" + err.text();
  EXPECT_TRUE(lines.ends_with("\nmigrated 1 agents to forked layout\n")) << lines;
}

TEST_F(MigrationTest, FilesFoundBesideAnExistingSeedAreAnOrphanRecovery) {
  // The seed already exists when the second call finds the flat files, so their commits carry the
  // orphan-recovery suffix. A .md file becomes live_context.md.
  on_fresh_thread([] { ASSERT_TRUE(ensure_seed_repo().has_value()); });
  legacy("tovan.md", "context\n");
  legacy("rhea.log");

  on_fresh_thread([] { ASSERT_TRUE(ensure_seed_repo().has_value()); });

  EXPECT_EQ(testing::slurp(agent_dir("tovan") / "live_context.md"), "context\n");
  EXPECT_EQ(testing::subjects(agent_dir("tovan"), "a-tovan").front(),
            kMigrateMessage + " (orphan recovery)");
  EXPECT_EQ(testing::subjects(agent_dir("rhea"), "a-rhea").front(),
            "migrate: rhea \u2014 import legacy flat layout (orphan recovery)");
}

TEST_F(MigrationTest, OncePerThread) {
  // Inside one thread, the first ensure_worktree uses up that thread's migration. A flat file
  // written afterwards is ignored both by a second call and by an explicit
  // migrate_legacy_layout(false), which reports 0.
  on_fresh_thread([] {
    ASSERT_TRUE(ensure_worktree("other").has_value());
    const fs::path late = legacy("tovan.log");
    ASSERT_TRUE(ensure_worktree("other").has_value());
    EXPECT_TRUE(fs::exists(late));  // this thread has had its migration
    EXPECT_EQ(migrate_legacy_layout(false), std::size_t{0});
    EXPECT_TRUE(fs::exists(late));
  });
  // A new thread gets its own migration and moves the late file.
  ensure_on_fresh_thread("other");  // another thread migrates it
  EXPECT_FALSE(fs::exists(tracked_dir() / "tovan.log"));
  EXPECT_TRUE(fs::exists(agent_dir("tovan") / "daemon.log"));
}

// A flat file belongs to the agent whose id is its name without the suffix,
// by the id rule; the reserved names of the layout and names that are no
// ids (or no text) are not agents' files and stay where they are.
TEST_F(MigrationTest, LegacyNamesBecomeAgentsOnlyByTheIdRule) {
  // Cases: "-x.log" names agent "-x", whose branch is "a--x". seed.log, agents.md and
  // projects-memformat.xml are reserved names. Names with a blank, an extra dot, an empty id, an
  // unknown suffix or non-ASCII text stay where they are.
  const struct {
    std::string name;
    const char* agent;     // nullptr: left alone
    const char* moved_to;  // its name in the agent's worktree
  } cases[] = {
      {"-x.log", "-x", "daemon.log"},
      {"x-memformat.xml", "x", "memformat.xml"},
      {"seed.log", nullptr, nullptr},
      {"agents.md", nullptr, nullptr},
      {"projects-memformat.xml", nullptr, nullptr},
      {"bad name.log", nullptr, nullptr},
      {"a b.md", nullptr, nullptr},
      {".log", nullptr, nullptr},
      {".md", nullptr, nullptr},
      {"..log", nullptr, nullptr},
      {"a.b.log", nullptr, nullptr},
      {"tovan.txt", nullptr, nullptr},
      {"caf\u00e9.md", nullptr, nullptr},
      {"x\xff.log", nullptr, nullptr},
  };
  // Each file holds its own name, so the committed content shows which flat file it came from.
  for (const auto& c : cases) legacy(c.name, c.name + "\n");
  // Only regular files count; a directory named like a legacy file is left alone.
  fs::create_directories(tracked_dir() / "y.md");  // a directory, not a file
  testing::CapturedStderr err;

  ensure_on_fresh_thread("other");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file stays exactly when it has no agent.
    EXPECT_EQ(fs::exists(tracked_dir() / c.name), c.agent == nullptr);
    if (c.agent != nullptr) {
      EXPECT_EQ(testing::git_ok(agent_dir(c.agent),
                                {"show", "a-" + std::string(c.agent) + ":" + c.moved_to}),
                c.name + "\n");
    }
  }
  EXPECT_TRUE(fs::is_directory(tracked_dir() / "y.md"));
  // Only "-x" and "x" got branches beside "other", which ensure_worktree made, and main.
  EXPECT_EQ(branches(), "a--x\na-other\na-x\nmain\n");
  // "other" had no flat files, so only two agents are counted.
  EXPECT_EQ(err.text(), "migrated 2 agents to forked layout\n");
}

// x.log links to an existing file and y.log to a missing one. Only x.log is warned about; both
// stay as links, the target keeps its bytes, and neither gets a branch.
TEST_F(MigrationTest, LinksAreReportedAndNotFollowed) {
  const testing::TempDir elsewhere;
  testing::write_text(elsewhere.path() / "target", "not ours to move\n");
  fs::create_symlink(elsewhere.path() / "target", tracked_dir() / "x.log");
  fs::create_symlink(elsewhere.path() / "missing", tracked_dir() / "y.log");
  testing::CapturedStderr err;

  ensure_on_fresh_thread("other");

  EXPECT_EQ(err.text(),
            "WARNING: skipping symlinked legacy file " + (tracked_dir() / "x.log").native() + "\n");
  EXPECT_TRUE(fs::is_symlink(tracked_dir() / "x.log"));
  EXPECT_TRUE(fs::is_symlink(tracked_dir() / "y.log"));
  EXPECT_EQ(testing::slurp(elsewhere.path() / "target"), "not ours to move\n");
  EXPECT_EQ(branches(), "a-other\nmain\n");
}

TEST_F(MigrationTest, GhostRepositoryIsRemoved) {
  fs::create_directories(tracked_dir() / ".git" / "objects");
  testing::write_text(tracked_dir() / ".git" / "HEAD", "ref: refs/heads/master\n");
  testing::CapturedStderr err;

  ensure_on_fresh_thread("other");

  EXPECT_FALSE(fs::exists(tracked_dir() / ".git"));
  // The message names the removed directory in its normalized form.
  EXPECT_EQ(err.text(), "tracked: removed Phase 23-era ghost .git/ at " +
                            normalize_path(tracked_dir() / ".git") + "\n");
}

TEST_F(MigrationTest, WithoutGitTheFilesStayWhereTheyAre) {
  // The seed is made while git works. The second call then runs with no_git in scope and still
  // succeeds, but warns and leaves tovan.log untouched.
  on_fresh_thread([] { ASSERT_TRUE(ensure_seed_repo().has_value()); });
  const fs::path log = legacy("tovan.log", "keep me\n");
  const testing::FakeBin no_git(/*keep_path=*/false);
  testing::CapturedStderr err;

  on_fresh_thread([] { EXPECT_TRUE(ensure_seed_repo().has_value()); });

  EXPECT_EQ(testing::slurp(log), "keep me\n");
  EXPECT_NE(err.text().find("WARNING: cannot create worktree for tovan: git unavailable \u2014 "
                            "tracked-dir not versioned (skipping migration for this agent)\n"),
            std::string::npos)
      << err.text();
}

// A hand-written info.json is committed byte for byte instead of being regenerated.
TEST_F(MigrationTest, AnExistingInfoRecordIsCommittedAsItIs) {
  ensure_on_fresh_thread("tovan");
  testing::write_text(agent_dir("tovan") / "info.json", R"({"agent_id":"tovan","hand":"made"})");
  legacy("tovan.log");

  ensure_on_fresh_thread("tovan");

  EXPECT_EQ(committed_files(agent_dir("tovan")), "daemon.log\ninfo.json\n");
  EXPECT_EQ(testing::git_ok(agent_dir("tovan"), {"show", "HEAD:info.json"}),
            R"({"agent_id":"tovan","hand":"made"})");
}

TEST_F(MigrationTest, AFileThatCanBeNeitherRenamedNorCopiedStays) {
  ensure_on_fresh_thread("tovan");
  // A non-empty directory sits at the destination name, so both rename and copy fail.
  fs::create_directories(agent_dir("tovan") / "daemon.log" / "in the way");
  const fs::path log = legacy("tovan.log", "only copy\n");
  testing::CapturedStderr err;

  ensure_on_fresh_thread("tovan");

  EXPECT_EQ(testing::slurp(log), "only copy\n");
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("WARNING: cannot migrate " + log.native() +
                               ": rename failed and copy failed ("))
      << text;
  // Only the seed commit exists, so nothing was committed for the failed file.
  EXPECT_EQ(testing::subjects(agent_dir("tovan"), "a-tovan").size(), 1U);  // no commit
}

TEST_F(MigrationTest, AcrossFilesystemsTheLegacyFileGoesOnlyAfterTheCopy) {
  // Worktrees on another file system than the tracked directory: rename
  // cannot move the file, a copy must.
  struct statfs here {};
  struct statfs shm {};
  // Different f_type values mean /dev/shm is a different file system. If either statfs fails, or
  // both share a type, the test cannot be run here.
  if (::statfs(home_.path().c_str(), &here) != 0 || ::statfs("/dev/shm", &shm) != 0 ||
      here.f_type == shm.f_type) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const testing::TempDir agents("kiv-agents-", "/dev/shm");
  // Linking the agents directory onto /dev/shm puts the worktrees on the other file system, so
  // rename fails and the copy path is taken.
  fs::create_symlink(agents.path(), tracked_dir() / "agents");
  const fs::path log = legacy("tovan.log", "copied across\n");

  ensure_on_fresh_thread("tovan");

  // The legacy file is deleted only once its copy is in place and committed.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(testing::git_ok(agent_dir("tovan"), {"show", "HEAD:daemon.log"}), "copied across\n");
}

}  // namespace
}  // namespace kiv
