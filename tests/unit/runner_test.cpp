// The git runner against real git and against fake git programs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "common/test_support.hpp"
#include "git/runner.hpp"
#include "kiv/git.hpp"
#include "util/fd.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::FakeBin;

constexpr auto kGenerous = 10s;
// For a fake that sets a trap or records its pids before the deadline ends
// it: enough for that on a loaded machine, where 200 ms was not always.
constexpr auto kAfterSetUp = 1s;

// Makes pidfd_open fail with ENOSYS on the calling thread (and the children
// it starts), as it does on a kernel before Linux 5.3. False where this
// cannot be done.
bool refuse_process_descriptors_on_this_thread() {
#if defined(__x86_64__) && defined(SYS_pidfd_open)
  const auto load = [](std::size_t offset) {
    return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offset)};
  };
  const auto ret = [](std::uint32_t action) { return sock_filter{BPF_RET | BPF_K, 0, 0, action}; };
  sock_filter filter[] = {
      load(offsetof(seccomp_data, arch)),
      sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, AUDIT_ARCH_X86_64},
      ret(SECCOMP_RET_ALLOW),
      load(offsetof(seccomp_data, nr)),
      sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 1, SYS_pidfd_open},
      ret(SECCOMP_RET_ERRNO | ENOSYS),
      ret(SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without the SECCOMP_FILTER_FLAG_TSYNC flag, only this thread is filtered.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return false;
  }
  return ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
#else
  return false;
#endif
}

// Runs `body` twice: as it is, where the runner sees the child's exit through
// a process descriptor, and on a thread where the kernel offers none, where
// the runner asks waitid() instead.
void with_each_way_of_seeing_the_exit(const std::function<void()>& body) {
  {
    SCOPED_TRACE("exit seen through a process descriptor");
    body();
  }
  std::thread([&body] {
    SCOPED_TRACE("exit seen through waitid(), without pidfd_open");
    if (!refuse_process_descriptors_on_this_thread()) {
#if defined(__x86_64__)
      ADD_FAILURE() << "cannot take pidfd_open away from the test thread";
#else
      std::cout << "[note] the runner's way without pidfd_open is not tested on this platform\n";
#endif
      return;
    }
    body();
  }).join();
}

TEST(RunGit, WithoutGitOnPathFailsToSpawn) {
  const FakeBin empty(/*keep_path=*/false);
  testing::warm_up_for_census();
  const auto before = testing::take_census();

  const GitOutput out = run_git({"--version"}, std::nullopt, kGenerous);

  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), GitError::Kind::SpawnFailed);
  EXPECT_EQ(testing::take_census(), before);
  EXPECT_EQ(capture_git(".", {"--version"}), std::nullopt);
}

TEST(RunGit, ArgumentWithNulIsRefusedRatherThanCut) {
  const GitOutput out = run_git({"--version", std::string("x\0y", 3)}, std::nullopt, kGenerous);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), GitError::Kind::InvalidArgument);
  EXPECT_EQ(out.error().io_error().code(), std::errc::invalid_argument);
}

// What a fake git prints and how it ends, and what run_git makes of it.
struct OutputCase {
  const char* name;
  const char* script;
  GitOutput expected;
};

TEST(RunGit, OutcomeOfTheChild) {
  const OutputCase cases[] = {
      {"trimmed stdout", "printf '  abc \\n'", std::string("abc")},
      {"stderr of a failure whole and untrimmed",
       "printf 'out\\n'; printf '  fatal: no\\n\\n' >&2; exit 1",
       std::unexpected(GitError::non_zero_exit("  fatal: no\n\n", "out\n"))},
      {"invalid UTF-8 replaced", "printf 'a\\377b\\300'", std::string("a\uFFFDb\uFFFD")},
      {"invalid UTF-8 in stderr replaced", "printf '\\377\\n' >&2; exit 3",
       std::unexpected(GitError::non_zero_exit("\uFFFD\n"))},
      {"killed by a signal is a failure", "echo partial; kill -9 $$",
       std::unexpected(GitError::non_zero_exit("", "partial\n"))},
      {"empty output", "exit 0", std::string()},
      {"outputs closed well before the exit", "printf x; exec >&- 2>&-; sleep 0.2; exit 3",
       std::unexpected(GitError::non_zero_exit("", "x"))},
  };
  with_each_way_of_seeing_the_exit([&cases] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const FakeBin bin;
      bin.add("git", c.script);
      EXPECT_EQ(run_git({"anything"}, std::nullopt, kGenerous), c.expected);
    }
  });
}

TEST(RunGit, WithoutADeadlineTheCallLastsAsLongAsTheChild) {
  // How the store runs `hostname`.
  const FakeBin bin;
  bin.add("git", "exec >&- 2>&-\nsleep 0.3\nexit 3");
  const detail::SpawnRequest request{.program = "git", .args = {}};
  with_each_way_of_seeing_the_exit([&request] {
    const auto started = std::chrono::steady_clock::now();
    const auto run = detail::run_child(request, std::nullopt, std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(run.has_value()) << run.error().error.debug();
    EXPECT_FALSE(run->timed_out);
    EXPECT_TRUE(WIFEXITED(run->status.raw));
    EXPECT_EQ(WEXITSTATUS(run->status.raw), 3);
  });
}

// The fields of /proc/<pid>/stat that say where a process stands: its
// process group, session and controlling terminal (0: none), as the fake
// git below prints them, with its pid.
struct Standing {
  std::string pgrp, session, tty, pid;
};
constexpr const char* kPrintStanding =
    "echo \"standing=$(cut -d' ' -f5-7 /proc/$$/stat) $$\"\n";

Standing standing_in(const std::string& out) {
  const auto at = out.find("standing=");
  if (at == std::string::npos) return {};
  std::istringstream fields(out.substr(at + 9));
  Standing standing;
  fields >> standing.pgrp >> standing.session >> standing.tty >> standing.pid;
  return standing;
}

// Where the caller has a controlling terminal, git gets a session of its own
// and so none; where it has none, git stays in the caller's session, where
// it cannot get one. Either way it leads its own process group, the one a
// deadline ends. Each case runs in a forked process that made a session of
// its own, with a pseudo-terminal as its controlling terminal or without.
TEST(RunGit, ChildHasNoTerminalAndASessionOfItsOwnOnlyWhereTheCallerHasOne) {
  const FakeBin bin;
  bin.add("git", kPrintStanding);
  for (const bool caller_has_terminal : {false, true}) {
    SCOPED_TRACE(caller_has_terminal ? "caller with a terminal" : "caller without one");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::close(report[0]);
      if (::setsid() < 0) ::_exit(10);
      if (caller_has_terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(11);
        // A session leader without a terminal acquires the first it opens.
        if (::open(::ptsname(master), O_RDWR) < 0) ::_exit(12);
      }
      const GitOutput out = run_git({"x"}, std::nullopt, kGenerous);
      const std::string text = out ? *out : "failed: " + out.error().debug();
      const bool written = ::write(report[1], text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 13);
    }
    ::close(report[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << text;

    const Standing git = standing_in(text);
    ASSERT_FALSE(git.pid.empty()) << text;
    EXPECT_EQ(git.pgrp, git.pid) << text;
    EXPECT_EQ(git.tty, "0") << text;
    EXPECT_EQ(git.session, caller_has_terminal ? git.pid : std::to_string(caller)) << text;
  }
}

TEST(RunGit, ChildSeesUntranslatedLocaleOwnProcessGroupAndOnlyStandardStreams) {
  const FakeBin bin;
  bin.add("git",
          "echo \"lc=$LC_ALL language=${LANGUAGE-unset}\"\n" + std::string(kPrintStanding) +
          // Builtins only, so that the shell opens nothing while it looks;
          // dash keeps its script open on descriptor 10.
          "leaked=''; n=3\n"
          "while [ $n -lt 100 ]; do\n"
          "  if [ $n -ne 10 ] && [ -e /proc/$$/fd/$n ]; then leaked=\"$leaked $n\"; fi\n"
          "  n=$((n+1))\n"
          "done\n"
          "echo \"leaked=[$leaked]\"");
  const testing::ScopedEnv language("LANGUAGE", "de");
  const testing::ScopedEnv lc_all("LC_ALL", "de_DE.UTF-8");
  // A descriptor opened without O_CLOEXEC must not reach the child either.
  const detail::UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const detail::UniqueFd leaky(::fcntl(opened.get(), F_DUPFD, 50));  // no FD_CLOEXEC on the copy
  ASSERT_GE(leaky.get(), 50);

  const GitOutput out = run_git({"x"}, std::nullopt, kGenerous);

  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_NE(out->find("lc=C language=unset"), std::string::npos) << *out;
  const Standing git = standing_in(*out);
  ASSERT_FALSE(git.pid.empty()) << *out;
  EXPECT_EQ(git.pgrp, git.pid) << *out;
  EXPECT_EQ(git.tty, "0") << *out;
  EXPECT_TRUE(out->ends_with("leaked=[]")) << *out;
}

TEST(RunGit, DeadlineEndsTheChildAndTheGrandchildrenWhateverHoldsTheCall) {
  const testing::TempDir pids;
  const std::string record = "echo $$ > \"" + (pids.path() / "child").native() +
                             "\"\necho $! > \"" + (pids.path() / "grandchild").native() + "\"\n";
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"a grandchild holds the pipes", "sleep 60 &\n" + record + "wait"},
      {"the child closed its outputs and runs on", "exec >&- 2>&-\nsleep 60 &\n" + record + "wait"},
      {"the child exited; a grandchild holds the pipes", "sleep 60 &\n" + record + "exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeBin bin;
    bin.add("git", c.script);
    with_each_way_of_seeing_the_exit([&pids] {
      testing::warm_up_for_census();
      const auto before = testing::take_census();
      const auto started = std::chrono::steady_clock::now();

      const GitOutput out = run_git({"fetch"}, std::nullopt, kAfterSetUp);

      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), GitError::Kind::TimedOut);
      EXPECT_GE(took, kAfterSetUp);
      EXPECT_LT(took, 5s);
      for (const char* who : {"child", "grandchild"}) {
        SCOPED_TRACE(who);
        const pid_t pid = std::stoi(testing::slurp(pids.path() / who));
        EXPECT_TRUE(testing::process_ended(pid, 2s));
      }
      EXPECT_EQ(testing::take_census(), before);
    });
  }
}

TEST(RunGit, DeadlineAsksFirstThenForces) {
  // git removes its lock files on SIGTERM; only a child that ignores it is
  // killed outright.
  const testing::TempDir dir;
  const std::string log = (dir.path() / "log").native();
  const struct {
    const char* name;
    std::string script;
    const char* logged;
  } cases[] = {
      {"cleans up on SIGTERM",
       "trap 'echo cleaned-up >> " + log + "; exit 0' TERM\nsleep 30 &\nwait", "cleaned-up\n"},
      {"ignores SIGTERM", "trap 'echo ignored >> " + log + "' TERM\nwhile :; do sleep 0.05; done",
       "ignored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeBin bin;
    bin.add("git", c.script);
    with_each_way_of_seeing_the_exit([&log, &c] {
      std::filesystem::remove(log);
      const auto started = std::chrono::steady_clock::now();

      const GitOutput out = run_git({"x"}, std::nullopt, kAfterSetUp);

      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), GitError::Kind::TimedOut);
      EXPECT_EQ(testing::slurp(log), c.logged);
    });
  }
}

TEST(RunGit, ChildStartsWithDefaultSignalsAndOnlyTheTerminalsBlocked) {
  const FakeBin bin;
  // Builtins only: dash blocks every signal around its own fork(), so a
  // child reading the shell's status could catch it mid-fork.
  bin.add("git",
          "while read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; done "
          "< /proc/$$/status");
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_pipe {};
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGPIPE, &ignore, &old_pipe);

  const GitOutput out = run_git({"x"}, std::nullopt, kGenerous);

  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  const auto field = [&out](const std::string& name) {
    const auto at = out->find(name + ":");
    return std::stoull(out->substr(at + name.size() + 1), nullptr, 16);
  };
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  // Only the terminal's signals, which a Ctrl-C at the caller's terminal
  // must not deliver to git; the deadline's SIGTERM is not among them.
  EXPECT_EQ(field("SigBlk"), bit(SIGINT) | bit(SIGQUIT) | bit(SIGTSTP)) << *out;
  EXPECT_EQ(field("SigIgn") & (bit(SIGINT) | bit(SIGPIPE) | bit(SIGTERM)), 0U) << *out;
}

TEST(RunGit, DeadlineAtTheEdges) {
  const FakeBin bin;
  bin.add("git", "echo ok");
  const struct {
    const char* name;
    std::chrono::nanoseconds deadline;
    GitOutput expected;
  } cases[] = {
      {"too large to add: none", std::chrono::nanoseconds::max(), GitOutput("ok")},
      {"zero: passes at once", 0ns, std::unexpected(GitError::timed_out())},
      {"negative: passes at once", -1s, std::unexpected(GitError::timed_out())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_git({"x"}, std::nullopt, c.deadline), c.expected);
  }
}

TEST(RunGit, DeadlineDoesNotWaitForAHelperThatLeftTheProcessGroup) {
  // A helper in a session of its own survives the group kill and keeps the
  // pipes open; the call must still come back.
  const testing::TempDir pids;
  const FakeBin bin;
  bin.add("git",
          "setsid sleep 30 &\necho $! > \"" + (pids.path() / "helper").native() + "\"\nwait");
  with_each_way_of_seeing_the_exit([&pids] {
    const auto started = std::chrono::steady_clock::now();

    const GitOutput out = run_git({"x"}, std::nullopt, kAfterSetUp);

    const pid_t helper = std::stoi(testing::slurp(pids.path() / "helper"));
    ::kill(helper, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), GitError::Kind::TimedOut);
  });
}

TEST(RunGit, ProcessThatDoesNotLeaveItsChildrenToItsParentGetsWaitFailed) {
  // The child exits at once and a grandchild holds the pipes for a moment,
  // so that whoever else reaps children has reaped this one first.
  const FakeBin bin;
  bin.add("git", "sleep 0.3 &\nexit 0");
  const auto expect_wait_failed = [] {
    const GitOutput out = run_git({"x"}, std::nullopt, kGenerous);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), GitError::Kind::WaitFailed) << out.error().debug();
    EXPECT_EQ(out.error().io_error().code(), std::errc::no_child_process);
  };
  {
    SCOPED_TRACE("SIGCHLD ignored");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    sigaction(SIGCHLD, &ignore, &old);
    with_each_way_of_seeing_the_exit(expect_wait_failed);
    sigaction(SIGCHLD, &old, nullptr);
  }
  {
    SCOPED_TRACE("another thread reaps any child");
    with_each_way_of_seeing_the_exit([&expect_wait_failed] {
      std::thread reaper([] {
        // Until the child exists there is nothing to wait for (ECHILD).
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (::waitpid(-1, nullptr, WNOHANG) <= 0 && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(1ms);
        }
      });
      expect_wait_failed();
      reaper.join();
    });
  }
}

TEST(RunGit, SeveralMebibytesOnBothStreamsComplete) {
  const FakeBin bin;
  bin.add("git",
          "head -c 4194304 /dev/zero | tr '\\0' e >&2 &\n"
          "head -c 4194304 /dev/zero | tr '\\0' o\n"
          "wait\nexit \"$CODE\"");
  {
    const testing::ScopedEnv code("CODE", "0");
    const GitOutput out = run_git({"x"}, std::nullopt, kGenerous);
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    EXPECT_EQ(out->size(), 4194304U);
  }
  {
    const testing::ScopedEnv code("CODE", "1");
    const GitOutput out = run_git({"x"}, std::nullopt, kGenerous);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().stderr_text(), std::string(4194304, 'e'));
  }
}

TEST(RunGit, InputToAChildThatClosedItsInputNeitherStallsNorRaisesSigpipe) {
  const FakeBin bin;
  bin.add("git", "exec 0<&-\necho done");
  const std::string big(8 << 20, 'x');
  const GitOutput out = run_git({"x"}, big, kGenerous);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_EQ(*out, "done");
}

TEST(RunGit, InputIsWrittenWhileOutputIsRead) {
  // cat echoes as it reads: with more than both pipe buffers, writing all
  // input before reading any output would stall.
  const FakeBin bin;
  bin.add("git", "cat");
  const std::string input(8 << 20, 'i');
  EXPECT_EQ(run_git({"x"}, input, kGenerous), GitOutput(input));
}

// Standard input is a pipe exactly when input is given, also when it is
// empty, and carries every byte; otherwise it is the null device.
TEST(RunGit, InputIsAPipeOnlyWhenGiven) {
  const FakeBin bin;
  bin.add("git", "if [ -p /dev/stdin ]; then echo \"pipe $(wc -c)\"; else echo 'no pipe'; fi");
  const struct {
    const char* name;
    std::optional<std::string_view> input;
    const char* seen;
  } cases[] = {
      {"no input", std::nullopt, "no pipe"},
      {"empty input", std::string_view(), "pipe 0"},
      {"three bytes", std::string_view("a\0b", 3), "pipe 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GitOutput out = run_git({"x"}, c.input, kGenerous);
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    EXPECT_EQ(*out, c.seen);
  }
}

TEST(RunGit, EmptyInputToHashObjectGivesTheEmptyTree) {
  if (testing::real_git().empty()) GTEST_SKIP() << "git not on PATH";
  const GitOutput out =
      run_git({"hash-object", "-t", "tree", "--stdin"}, std::string_view(), kGenerous);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  // git's well-known id of the empty tree (SHA-1 object format).
  EXPECT_EQ(*out, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(CaptureGit, AnswersOnlyForCleanFastValidOutput) {
  if (testing::real_git().empty()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir outside;
  EXPECT_EQ(capture_git(outside.path(), {"rev-parse", "--show-toplevel"}), std::nullopt);

  ASSERT_TRUE(testing::git_in(outside.path(), {"init", "-q"}).success());
  EXPECT_EQ(capture_git(outside.path(), {"rev-parse", "--show-toplevel"}),
            std::filesystem::canonical(outside.path()).native());

  const FakeBin bin;
  bin.add("git", "printf 'a\\377b'");
  EXPECT_EQ(capture_git(outside.path(), {"x"}), std::nullopt);
  bin.add("git", "sleep 5");
  EXPECT_EQ(capture_git(outside.path(), {"x"}), std::nullopt);
  bin.add("git", "echo \"  $1 $2 $3 \"");
  EXPECT_EQ(capture_git("/some dir", {"log"}), "-C /some dir log");
}

TEST(RunGit, ManyCallsLeaveNothingBehind) {
  const FakeBin bin;
  bin.add("git", "echo ok");
  with_each_way_of_seeing_the_exit([] {
    testing::warm_up_for_census();
    const auto before = testing::take_census();
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(run_git({"x"}, std::nullopt, kGenerous), GitOutput("ok"));
    }
    EXPECT_EQ(testing::take_census(), before);
  });
}

}  // namespace
}  // namespace kiv
