// The public API over git programs that misbehave in every way we could think
// of: missing, hanging on one subcommand, crashing half-way through their
// output, killed by a signal, writing bytes that are not UTF-8, leaving a
// helper behind that holds the pipes. For each: the outcome, the time the call
// took against its deadline, and that no process, thread or descriptor is left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a call may take beyond its deadline: the SIGTERM grace (100 ms),
// the other git commands of the call, and a loaded machine.
constexpr auto kMargin = 2500ms;

// What the fake git does when its arguments match.
const char* const kHang = "trap '' TERM\nwhile :; do sleep 1; done";  // ignores SIGTERM too
const char* const kCrashHalfWay =
    "ulimit -c 0; printf 'half an ans'; printf 'fatal: half an err' >&2; kill -SEGV $$";
const char* const kKilled = "kill -KILL $$";
const char* const kNotUtf8 = "printf 'fatal: \\377\\376 bad\\n' >&2; exit 128";
const char* const kHelperHoldsPipes = "sleep 3600 &\necho $! >> \"$KIV_FAKE_PIDS\"\nexit 0";

// Either the call's result as a TrackedError debug text ("ok" for success),
// or, for calls that return nothing, what they left in the settings.
using Operation = std::function<std::string()>;

std::string outcome(const TrackedResult<void>& r) { return r ? "ok" : r.error().debug(); }
std::string outcome(const TrackedResult<fs::path>& r) { return r ? "ok" : r.error().debug(); }

struct FaultCase {
  const char* name;
  const char* match;                   // a shell `case` pattern over " $* "
  const char* behaviour;               // what the fake does then; otherwise it is the real git
  std::chrono::milliseconds deadline;  // the class of the command that misbehaves
  Operation operation;
  std::string expected;
};

class BrokenGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    testing::init_bare_remote(home_.path() / "remote.git");
    // A worktree that exists and is wired, with one payload synced.
    enable_sync();
    const auto dir = ensure_worktree("tovan");
    ASSERT_TRUE(dir.has_value()) << dir.error().debug();
    worktree_ = *dir;
    write_payload("first.md");
    ASSERT_EQ(commit_agent_payload("tovan", {"first.md"}, "first"), TrackedResult<void>());
  }

  void enable_sync() const {
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to((home_.path() / "remote.git").native()))
                    .has_value());
  }

  void write_payload(const std::string& name) const {
    testing::write_text(worktree_ / name, name + " " + std::to_string(++payloads_) + "\n");
  }

  // Runs `c` with a fake git first on PATH and checks outcome, time and
  // leftovers; prints the time for the reliability figures.
  void run_case(const FaultCase& c) {
    SCOPED_TRACE(c.name);
    const testing::TempDir scratch;
    const fs::path pids = scratch.path() / "pids";
    const testing::ScopedEnv pid_log("KIV_FAKE_PIDS", pids.native());
    const testing::FakeBin bin;
    bin.add("git", std::string("echo $$ >> \"$KIV_FAKE_PIDS\"\ncase \" $* \" in ") + c.match +
                       ")\n" + c.behaviour + "\n;;\nesac\nexec \"$REAL_GIT\" \"$@\"");
    testing::warm_up_for_census();
    const auto before = testing::take_census();
    const auto started = Clock::now();

    const std::string result = c.operation();

    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cout << "[fault] " << c.name << ": " << result << " in " << took.count()
              << " ms (deadline " << c.deadline.count() << " ms)\n";
    EXPECT_EQ(result, c.expected);
    EXPECT_LT(took, c.deadline + kMargin);
    std::istringstream started_pids(fs::exists(pids) ? testing::slurp(pids) : "");
    for (int pid = 0; started_pids >> pid;) {
      EXPECT_TRUE(testing::process_ended(pid, 2s)) << "process " << pid << " is still there";
    }
    EXPECT_TRUE(testing::census_returns_to(before));
  }

  testing::TempHome home_;
  testing::ScopedEnv machine_{"COMPUTERNAME", "box"};
  fs::path worktree_;
  mutable int payloads_ = 0;
};

TEST_F(BrokenGit, MissingGit) {
  const testing::FakeBin no_git(/*keep_path=*/false);
  write_payload("a.md");
  const auto started = Clock::now();
  // What a request without git still gives is in the worktree tests' table.
  EXPECT_EQ(commit_agent_payload("tovan", {"a.md"}, "m"),
            std::unexpected(TrackedError::git_unavailable()));
  post_commit_sync("a-tovan", worktree_);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(load_sync_settings().last_failure_reason, "spawn-failed");
  EXPECT_TRUE(fs::exists(worktree_ / "a.md"));
}

TEST_F(BrokenGit, EachWayOfFailing) {
  const auto commit = [this](const char* name) {
    return [this, name] {
      write_payload(name);
      return outcome(commit_agent_payload("tovan", {name}, name));
    };
  };
  const auto new_worktree = [] { return outcome(ensure_worktree("new")); };
  const FaultCase cases[] = {
      {"hang on add (500 ms)", "*' --literal-pathspecs add -- '*", kHang, 500ms, commit("hang.md"),
       "GitFailed(\"git timed out\")"},
      {"hang on worktree prune (500 ms, ignored)", "*' worktree prune '*", kHang, 1000ms,
       [this] { return outcome(ensure_worktree("tovan")); }, "ok"},
      {"hang on worktree add (2 s)", "*' worktree add '*", kHang, 2000ms, new_worktree,
       "GitFailed(\"worktree add timed out\")"},
      {"hang on listing the remotes (5 s, ignored)", "*' remote '", kHang, 5000ms,
       [this] { return outcome(ensure_worktree("tovan")); }, "ok"},
      {"crash half-way through the output of commit", "*' commit '*", kCrashHalfWay, 500ms,
       commit("crash.md"), "GitFailed(\"fatal: half an err\")"},
      {"killed by a signal during worktree add", "*' worktree add '*", kKilled, 2000ms,
       new_worktree, "WorktreeFailed(\"\")"},
      {"not UTF-8 on standard error", "*' worktree add '*", kNotUtf8, 2000ms, new_worktree,
       "WorktreeFailed(\"fatal: \uFFFD\uFFFD bad\\n\")"},
      {"helper left holding the pipes of add", "*' --literal-pathspecs add -- '*",
       kHelperHoldsPipes, 500ms, commit("helper.md"), "GitFailed(\"git timed out\")"},
  };
  for (const auto& c : cases) run_case(c);

  // What failed to commit is still in the worktree, and a working git
  // commits it with the next payload.
  for (const char* name : {"hang.md", "crash.md", "helper.md"}) {
    EXPECT_TRUE(fs::exists(worktree_ / name)) << name;
  }
  write_payload("after.md");
  ASSERT_EQ(
      commit_agent_payload("tovan", {"hang.md", "crash.md", "helper.md", "after.md"}, "after"),
      TrackedResult<void>());
  EXPECT_EQ(testing::git_ok(worktree_, {"status", "--porcelain"}), "");
}

TEST_F(BrokenGit, ProvenanceWithoutUsableAnswersStillCommits) {
  // The four provenance queries answer with bytes that are not UTF-8: the
  // stamp leaves those lines out and the commit goes ahead.
  const testing::TempDir project;
  testing::git_ok(project.path(), {"init", "-q"});
  testing::commit_file(project.path(), "f", "f\n", "project");
  const testing::ScopedCwd cwd(project.path());
  run_case({"not UTF-8 from the provenance queries", "*' rev-parse '*|*' log -1 '*",
            "printf '\\377\\n'; exit 0", 500ms,
            [this] {
              write_payload("stamp.md");
              return outcome(commit_agent_payload("tovan", {"stamp.md"}, "stamp"));
            },
            "ok"});
  const std::string message = testing::git_ok(worktree_, {"log", "-1", "--format=%B"});
  EXPECT_EQ(message,
            "stamp\n\nMachine: box\nProject: " + project.path().filename().native() + "\n\n");
}

TEST_F(BrokenGit, SlowHangOnFetch) {
  // The network class: a fetch that never answers holds the sync for 30 s,
  // is not recorded, and the push that follows still runs.
  run_case({"hang on fetch (30 s, unrecorded)", "*' fetch '*", kHang, 30000ms,
            [this] {
              write_payload("net.md");
              return outcome(commit_agent_payload("tovan", {"net.md"}, "net"));
            },
            "ok"});
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 0U);
  EXPECT_EQ(testing::subjects(home_.path() / "remote.git", "a-tovan").front(), "net");
}

}  // namespace
}  // namespace kiv
