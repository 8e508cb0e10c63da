// What a sync does to the agent's worktree when another machine wrote to
// the same branch: it takes the other machine's commits in only where that
// touches nothing the agent has not committed, and waits otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;

constexpr const char* kAgent = "tovan";
constexpr const char* kBranch = "a-tovan";

// A home with sync enabled towards a bare remote, the agent's worktree, and
// a clone of the remote on the agent's branch that stands for another
// machine running the same agent.
class TwoMachines {
 public:
  TwoMachines() {
    remote_ = home_.path() / "remote.git";
    testing::init_bare_remote(remote_);
    EXPECT_TRUE(save_sync_settings(testing::sync_enabled_to(remote_.native())).has_value());
    const auto dir = ensure_worktree(kAgent);
    EXPECT_TRUE(dir.has_value()) << dir.error().debug();
    worktree_ = dir.value_or(fs::path());
  }

  // Writes `files` (name, content) and commits them through the store.
  void commit(const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& message) const {
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
      fs::create_directories((worktree_ / name).parent_path());
      testing::write_text(worktree_ / name, content);
      names.push_back(name);
    }
    const auto committed = commit_agent_payload(kAgent, names, message);
    ASSERT_TRUE(committed.has_value()) << committed.error().debug();
  }

  // The other machine's clone, brought up to the remote's branch.
  [[nodiscard]] fs::path other() const {
    const fs::path clone = home_.path() / "other";
    if (!fs::exists(clone)) {
      testing::git_ok(home_.path(), {"clone", "-q", "-b", kBranch, remote_.native(), clone.native()});
    } else {
      testing::git_ok(clone, {"fetch", "-q", "origin"});
      testing::git_ok(clone, {"reset", "-q", "--hard", std::string("origin/") + kBranch});
    }
    return clone;
  }

  void push_other() const { testing::git_ok(other_dir(), {"push", "-q", "origin", kBranch}); }

  [[nodiscard]] fs::path other_dir() const { return home_.path() / "other"; }
  [[nodiscard]] const fs::path& home() const { return home_.path(); }
  [[nodiscard]] const fs::path& remote() const { return remote_; }
  [[nodiscard]] const fs::path& worktree() const { return worktree_; }
  [[nodiscard]] std::string local_tip() const { return testing::rev(worktree_, kBranch); }
  [[nodiscard]] std::string remote_tip() const { return testing::rev(remote_, kBranch); }
  [[nodiscard]] bool remote_has(const std::string& commit) const {
    return testing::git_in(remote_, {"merge-base", "--is-ancestor", commit, kBranch}).success();
  }
  [[nodiscard]] bool scratch_left() const {
    return fs::exists(home_.path() / "psyche" / "tracked" / ".sync-scratch") &&
           !fs::is_empty(home_.path() / "psyche" / "tracked" / ".sync-scratch");
  }

 private:
  testing::TempHome home_;
  fs::path remote_;
  fs::path worktree_;
};

// What the agent has and never committed, in every row: a tracked edit, a
// staged file, untracked files (one executable, one a link), an ignored
// file, an empty directory, and an untracked file in a committed directory.
const std::vector<std::string> kUncommitted{
    "tracked.md", "staged.md", "draft.md", "run.sh", "shortcut", "cache.tmp", "hollow",
    "box/mine.md",
};

void make_uncommitted(const fs::path& wt) {
  testing::write_text(wt / "tracked.md", "line 1\nline 2\nuncommitted line\n");
  testing::write_text(wt / "staged.md", "staged\n");
  testing::git_ok(wt, {"add", "staged.md"});
  testing::write_text(wt / "draft.md", "draft\n");
  testing::write_text(wt / "run.sh", "#!/bin/sh\necho run\n");
  fs::permissions(wt / "run.sh", fs::perms::owner_all | fs::perms::group_read);
  fs::create_symlink("draft.md", wt / "shortcut");
  testing::write_text(wt / "cache.tmp", "ignored\n");
  fs::create_directory(wt / "hollow");
  testing::write_text(wt / "box" / "mine.md", "mine\n");
  // Older than anything the test does, so that a rewrite shows.
  for (const char* name : {"tracked.md", "staged.md", "draft.md", "run.sh", "cache.tmp",
                           "box/mine.md"}) {
    testing::back_date(wt / name, std::chrono::hours(1));
  }
}

std::vector<std::string> without(std::vector<std::string> paths, const std::string& gone) {
  std::erase(paths, gone);
  return paths;
}

struct Row {
  const char* name;
  // What the other machine commits and pushes (in its clone); none: it
  // pushes nothing.
  std::function<void(const fs::path& other, const fs::path& outside)> other;
  const char* waits_on;  // the path the sync waits for; nullptr: it goes through
  // What the agent then does so that the path no longer waits, and which of
  // its uncommitted paths that takes away.
  std::function<void(const TwoMachines&)> settle;
  const char* settled;
  // What the settled path, relative to the worktree, is once the sync went
  // through: a file's content, or "-> <target>" for a link.
  std::function<std::string(const fs::path& outside)> settled_as;
};

std::string shown(const fs::path& path) {
  if (fs::is_symlink(path)) return "-> " + fs::read_symlink(path).native();
  return fs::exists(path) ? testing::slurp(path) : "(missing)";
}

const Row kRows[] = {
    {"the other machine pushed nothing", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"another file",
     [](const fs::path& other, const fs::path&) {
       commit_file(other, "theirs.md", "theirs\n", "theirs");
     },
     nullptr, nullptr, nullptr, nullptr},
    {"the same file",
     [](const fs::path& other, const fs::path&) {
       commit_file(other, "tracked.md", "line 1, theirs\nline 2\n", "their edit");
     },
     "tracked.md",
     [](const TwoMachines&) {
       const auto done = commit_agent_payload(kAgent, {"tracked.md"}, "commit tracked.md");
       ASSERT_TRUE(done.has_value()) << done.error().debug();
     },
     "tracked.md",
     // Both edits: the lines do not overlap.
     [](const fs::path&) { return std::string("line 1, theirs\nline 2\nuncommitted line\n"); }},
    {"a file where the agent has an untracked file",
     [](const fs::path& other, const fs::path&) {
       commit_file(other, "draft.md", "their draft\n", "their draft");
     },
     "draft.md",
     [](const TwoMachines&) {
       const auto done = commit_agent_payload(kAgent, {"draft.md"}, "commit draft.md");
       ASSERT_TRUE(done.has_value()) << done.error().debug();
     },
     "draft.md",
     // Both added it: the agent's commit wins.
     [](const fs::path&) { return std::string("draft\n"); }},
    {"a file where the agent has an ignored file",
     [](const fs::path& other, const fs::path&) {
       testing::write_text(other / "cache.tmp", "their cache\n");
       testing::git_ok(other, {"add", "-f", "cache.tmp"});
       testing::git_ok(other, {"commit", "-q", "-m", "their cache"});
     },
     "cache.tmp",
     // An ignore rule says the file is no payload: `git add` refuses it. The
     // agent drops it instead, and the next commit's sync goes through.
     [](const TwoMachines& m) { fs::remove(m.worktree() / "cache.tmp"); }, "cache.tmp",
     [](const fs::path&) { return std::string("their cache\n"); }},
    {"a directory replaced by a link",
     [](const fs::path& other, const fs::path& outside) {
       testing::git_ok(other, {"rm", "-q", "-r", "box"});
       fs::create_symlink(outside, other / "box");
       testing::git_ok(other, {"add", "box"});
       testing::git_ok(other, {"commit", "-q", "-m", "box becomes a link"});
     },
     "box/mine.md",
     [](const TwoMachines& m) {
       fs::rename(m.worktree() / "box" / "mine.md", m.worktree() / "mine.md");
       const auto done = commit_agent_payload(kAgent, {"mine.md"}, "keep mine.md");
       ASSERT_TRUE(done.has_value()) << done.error().debug();
     },
     "box/mine.md",
     [](const fs::path& outside) { return "-> " + outside.native(); }},
};

// Every synced commit leaves every uncommitted byte, mode and modification
// time as it was, uses no stash, and never takes the other machine's
// commits off the remote; where those commits would touch something
// uncommitted the sync waits, says for which path, and goes through once
// the agent has committed it.
TEST(SyncWorktree, UncommittedStateTimesWhatTheOtherMachinePushed) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const TwoMachines m;
    const fs::path outside = m.home() / "outside";
    fs::create_directories(outside);
    testing::write_text(outside / "precious.md", "outside the worktree\n");
    const std::string outside_before = testing::fingerprint(outside, {"precious.md"});
    m.commit({{"tracked.md", "line 1\nline 2\n"}, {".gitignore", "*.tmp\n"},
              {"box/item.md", "item\n"}},
             "base");
    ASSERT_EQ(m.local_tip(), m.remote_tip());

    std::string theirs;
    if (row.other) {
      row.other(m.other(), outside);
      m.push_other();
      theirs = testing::rev(m.other_dir(), "HEAD");
    }
    make_uncommitted(m.worktree());
    const std::string before = testing::fingerprint(m.worktree(), kUncommitted);
    const auto rest = row.settled ? without(kUncommitted, row.settled) : kUncommitted;
    const std::string rest_before = testing::fingerprint(m.worktree(), rest);

    m.commit({{"payload.md", "payload\n"}}, "payload");

    EXPECT_EQ(testing::fingerprint(m.worktree(), kUncommitted), before);
    EXPECT_EQ(testing::fingerprint(outside, {"precious.md"}), outside_before);
    EXPECT_FALSE(testing::has_ref(m.worktree(), "refs/stash"));
    EXPECT_FALSE(m.scratch_left());
    if (!theirs.empty()) {
      EXPECT_TRUE(m.remote_has(theirs));
    }
    EXPECT_TRUE(testing::sync_health_is_clean());
    const auto waiting = waiting_path(kBranch, m.worktree());
    if (row.waits_on == nullptr) {
      EXPECT_EQ(m.local_tip(), m.remote_tip());
      EXPECT_EQ(waiting, std::nullopt);
      if (row.other) {
        EXPECT_EQ(testing::slurp(m.worktree() / "theirs.md"), "theirs\n");
      }
      continue;
    }
    // Deferred: nothing moved, so the payload waits on this machine.
    EXPECT_EQ(m.remote_tip(), theirs);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->path, row.waits_on);
    // Status shows the same, and calls it something that needs attention.
    const auto status = member_status(TrackedKind::Agent, kAgent);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->sync_waiting, waiting);
    const auto problems = status->problems();
    EXPECT_NE(std::ranges::find(problems, kProblemSyncDeferred), problems.end());

    row.settle(m);
    m.commit({{"payload2.md", "payload 2\n"}}, "payload 2");

    EXPECT_EQ(m.local_tip(), m.remote_tip());
    EXPECT_TRUE(m.remote_has(theirs));
    EXPECT_EQ(waiting_path(kBranch, m.worktree()), std::nullopt);
    EXPECT_EQ(testing::fingerprint(m.worktree(), rest), rest_before);
    const std::string settled_at = row.waits_on == std::string("box/mine.md") ? "box" : row.settled;
    EXPECT_EQ(shown(m.worktree() / settled_at), row.settled_as(outside));
    EXPECT_EQ(testing::git_ok(m.worktree(), {"status", "--porcelain", "--", "payload.md",
                                             "payload2.md"}),
              "");
    EXPECT_EQ(testing::fingerprint(outside, {"precious.md"}), outside_before);
    EXPECT_TRUE(testing::sync_health_is_clean());
  }
}

// A person's shell prompt or editor runs `git status` in the worktree all
// the time, and each run takes the index's lock for a moment. Beside it, 25
// payload commits with sync, the other machine moving the branch on every
// fifth: every commit lands and syncs, and every draft the agent never
// commits stays in the worktree with its bytes.
TEST(SyncWorktree, APersonsGitStatusBesideSyncedCommitsHidesAndLosesNothing) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const TwoMachines m;
  m.commit({{"base.md", "base\n"}}, "base");
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::thread person([&] {
    while (!stop) {
      static_cast<void>(testing::git_in(m.worktree(), {"status", "--porcelain"}));
      ++runs;
    }
  });
  std::vector<std::string> drafts;
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    if (i % 5 == 4) {
      commit_file(m.other(), "theirs-" + std::to_string(i) + ".md", "theirs\n", "theirs");
      m.push_other();
    }
    const std::string draft = "draft-" + std::to_string(i) + ".md";
    testing::write_text(m.worktree() / draft, "draft " + std::to_string(i) + "\n");
    drafts.push_back(draft);
    m.commit({{"payload-" + std::to_string(i) + ".md", "payload\n"}}, "payload " + std::to_string(i));
    EXPECT_EQ(m.local_tip(), m.remote_tip());
  }
  stop = true;
  person.join();
  EXPECT_GT(runs.load(), 25);
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    EXPECT_EQ(testing::slurp(m.worktree() / drafts[i]), "draft " + std::to_string(i) + "\n");
  }
  EXPECT_FALSE(testing::has_ref(m.worktree(), "refs/stash"));
  EXPECT_EQ(testing::slurp(m.worktree() / "theirs-24.md"), "theirs\n");
  EXPECT_TRUE(testing::sync_health_is_clean());
}

// Two machines append to the agent's log in turns, each committing and
// syncing after its line, against one git daemon: every line of both is in
// the log at the tip, on both machines.
TEST(SyncWorktree, TwoHomesAppendingToTheLogKeepEveryLine) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  if (!testing::GitDaemon::available()) GTEST_SKIP() << "git daemon is not installed";
  const testing::TempDir served("kiv-served-");
  testing::init_bare_remote(served.path() / "remote.git");
  testing::GitDaemon daemon(served.path());
  const testing::TempDir first("kiv-home-a-");
  const testing::TempDir second("kiv-home-b-");
  const auto in_home = [&](const fs::path& home, const std::function<void()>& work) {
    const testing::HomeGuard guard(home);
    work();
  };
  const auto append_and_commit = [&](const fs::path& home, const std::string& line) {
    in_home(home, [&] {
      const auto wt = ensure_worktree(kAgent);
      ASSERT_TRUE(wt.has_value()) << wt.error().debug();
      std::string log = fs::exists(*wt / "daemon.log") ? testing::slurp(*wt / "daemon.log") : "";
      testing::write_text(*wt / "daemon.log", log + line + "\n");
      const auto done = commit_agent_payload(kAgent, {"daemon.log"}, line);
      ASSERT_TRUE(done.has_value()) << done.error().debug();
    });
  };
  for (const fs::path& home : {first.path(), second.path()}) {
    in_home(home, [&] {
      ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(daemon.url("remote.git"))));
    });
  }
  std::vector<std::string> written;
  for (int round = 0; round < 4; ++round) {
    for (const auto& [home, name] : {std::pair{first.path(), "a"}, std::pair{second.path(), "b"}}) {
      const std::string line = std::string(name) + std::to_string(round);
      append_and_commit(home, line);
      written.push_back(line);
    }
  }
  // The first home takes in the second's last line with its next sync.
  append_and_commit(first.path(), "a-last");
  written.push_back("a-last");

  const std::string at_tip = testing::git_ok(served.path() / "remote.git",
                                             {"show", std::string(kBranch) + ":daemon.log"});
  for (const std::string& line : written) {
    EXPECT_NE(at_tip.find(line + "\n"), std::string::npos) << line << " missing from\n" << at_tip;
  }
  in_home(first.path(), [&] {
    EXPECT_EQ(testing::slurp(agent_dir(kAgent) / "daemon.log"), at_tip);
    EXPECT_TRUE(testing::sync_health_is_clean());
  });
}

}  // namespace
}  // namespace kiv
