// The runner's Windows form against a fake git.exe (fake_git.cpp) that does
// what its arguments say.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "git/runner.hpp"
#include "kiv/git.hpp"
#include "kiv/tracked.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"
#include "win_support.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerous = 30s;  // Wine starts a process slowly

// Every test finds the fake as `git` on PATH, and nothing else there.
class FakeGit : public ::testing::Test {
 protected:
  testing::ScopedWideEnv path_{L"PATH", (testing::program_dir() / "fakebin").wstring()};

  static detail::SpawnRequest request(std::vector<std::string> args,
                                      detail::Stream stdin_to = detail::Stream::NullDevice) {
    return {.program = "git",
            .args = std::move(args),
            .stdin_to = stdin_to,
            .stdout_to = detail::Stream::Pipe,
            .stderr_to = detail::Stream::Pipe};
  }
};

std::string pattern(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += "out"[i % 3];
  return s;
}

TEST_F(FakeGit, StreamsAndExitCodes) {
  constexpr std::size_t kMiB = 1 << 20;
  // Input with every byte value, line ends of both kinds among them: it
  // must come back as it went, with no text-mode translation on the way.
  std::string binary;
  for (std::size_t i = 0; i < 3 * kMiB; ++i) binary += static_cast<char>((i * 7) % 256);
  binary += "\n\r\n";
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
    std::size_t err_size;
    int exit_code;
  } cases[] = {
      {"both outputs far beyond a pipe's buffer",
       {"out", "8388608", "err", "8388608"},
       std::nullopt,
       pattern(8 * kMiB),
       8 * kMiB,
       0},
      {"error output first, while output waits",
       {"err", "2097152", "out", "2097152"},
       std::nullopt,
       pattern(2 * kMiB),
       2 * kMiB,
       0},
      {"input echoed back", {"echo-stdin"}, binary, binary, 0, 0},
      {"input never read", {"exit", "0"}, std::string(4 * kMiB, 'x'), "", 0, 0},
      {"exit code", {"out", "5", "exit", "3"}, std::nullopt, "outou", 0, 3},
      {"exit code beyond a byte", {"exit", "300"}, std::nullopt, "", 0, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = detail::run_child(
        request(c.args, c.input ? detail::Stream::Pipe : detail::Stream::NullDevice), c.input,
        kGenerous);
    ASSERT_TRUE(run.has_value()) << run.error().error.debug();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out.size(), c.out.size());
    EXPECT_TRUE(run->out == c.out);
    EXPECT_EQ(run->err.size(), c.err_size);
    EXPECT_EQ(run->status.exit_code(), c.exit_code);
    EXPECT_EQ(run->status.success(), c.exit_code == 0);
  }
}

TEST_F(FakeGit, RunGitClassifiesTheEnd) {
  EXPECT_EQ(run_git({"out", "4"}, std::nullopt, kGenerous).value_or("failed"), "outo");
  const auto failed = run_git({"err", "6", "exit", "1"}, std::nullopt, kGenerous);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), GitError::Kind::NonZeroExit);
  EXPECT_EQ(failed.error().stderr_text(), "outout");
}

TEST_F(FakeGit, InvalidUtf8) {
  const auto run = detail::run_child(request({"invalid-utf8"}), std::nullopt, kGenerous);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "\xFF\xFE\x41");
  EXPECT_EQ(run_git({"invalid-utf8"}, std::nullopt, kGenerous).value_or("failed"),
            "\uFFFD\uFFFD\x41");
}

TEST_F(FakeGit, HangEndsAtTheDeadline) {
  const auto start = Clock::now();
  const auto out = run_git({"out", "3", "sleep", "60000"}, std::nullopt, 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), GitError::Kind::TimedOut);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);
}

// Whether the process `pid` has ended (or is gone), waiting up to `patience`.
bool has_ended(DWORD pid, std::chrono::milliseconds patience) {
  const detail::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  return ::WaitForSingleObject(process.get(), static_cast<DWORD>(patience.count())) ==
         WAIT_OBJECT_0;
}

TEST_F(FakeGit, GrandchildHoldingThePipesEndsWithTheJob) {
  const auto start = Clock::now();
  const auto run = detail::run_child(request({"spawn-grandchild-holding-pipes"}), std::nullopt, 2s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(run.has_value()) << run.error().error.debug();
  // The child itself exited at once; the pipes stayed open in the grandchild.
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(took, 20s);
  ASSERT_TRUE(run->err.starts_with("grandchild ")) << run->err;
  const auto pid = static_cast<DWORD>(std::stoul(run->err.substr(11)));
  EXPECT_TRUE(has_ended(pid, 5s)) << "grandchild " << pid << " still runs";

  const auto out = run_git({"spawn-grandchild-holding-pipes"}, std::nullopt, 2s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), GitError::Kind::TimedOut);
}

// Handles made not inheritable for the object's lifetime, then as they were.
class NotInherited {
 public:
  explicit NotInherited(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    for (const HANDLE h : handles_) {
      DWORD flags = 0;
      was_.push_back(::GetHandleInformation(h, &flags) != FALSE &&
                     (flags & HANDLE_FLAG_INHERIT) != 0);
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
  }
  NotInherited(const NotInherited&) = delete;
  NotInherited& operator=(const NotInherited&) = delete;
  ~NotInherited() {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      if (was_[i]) ::SetHandleInformation(handles_[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<bool> was_;
};

// A thread of the host that starts programs with every inheritable handle
// (no handle list) while the runner starts git: such a program can take
// git's pipe ends along, and holds them open long after git has exited. The
// run must still end soon after git's exit, with git's output and status,
// and not wait for the end of output until the deadline.
TEST_F(FakeGit, HostThreadInheritingEveryHandleDelaysNoRun) {
  const std::wstring fake = (testing::program_dir() / "fakebin" / "git.exe").wstring();
  std::atomic<bool> stop{false};
  std::vector<detail::UniqueHandle> strangers;
  // Stopped and cleared on every way out, a failed assertion included.
  struct EndStrangers {
    std::atomic<bool>& stop;
    std::thread& host;
    std::vector<detail::UniqueHandle>& strangers;
    ~EndStrangers() {
      stop = true;
      if (host.joinable()) host.join();
      for (const auto& stranger : strangers) ::TerminateProcess(stranger.get(), 0);
    }
  };
  std::thread host;
  const EndStrangers end{stop, host, strangers};
  // The strangers take every inheritable handle: not the streams of the
  // test program, which the test runner waits on until all holders are gone.
  const NotInherited streams{{::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                              ::GetStdHandle(STD_ERROR_HANDLE)}};
  host = std::thread([&] {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const detail::UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                 OPEN_EXISTING, 0, nullptr));
    while (!stop.load()) {
      // Outlives every run's deadline below.
      std::wstring line = L"\"" + fake + L"\" sleep 12000";
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
      PROCESS_INFORMATION info{};
      // DETACHED_PROCESS: no console, so nothing of Wine's is started for one.
      if (::CreateProcessW(fake.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                           nullptr, nullptr, &startup, &info) == FALSE) {
        continue;
      }
      ::CloseHandle(info.hThread);
      strangers.emplace_back(info.hProcess);
    }
  });
  // Half the strangers' life: a run that waited for their copy of the pipes
  // ends TimedOut.
  constexpr auto kDeadline = 6s;
  for (int i = 0; i < 12; ++i) {
    const auto out = run_git({"out", "3", "err", "2", "exit", "0"}, std::nullopt, kDeadline);
    ASSERT_TRUE(out.has_value()) << "run " << i << ": " << out.error().debug();
    EXPECT_EQ(*out, "out");
  }
  stop = true;
  host.join();
  EXPECT_FALSE(strangers.empty());
}

TEST_F(FakeGit, MissingProgramFailsToSpawn) {
  const testing::TempDir empty;
  const testing::ScopedWideEnv path(L"PATH", empty.path().wstring());
  const auto out = run_git({"exit", "0"}, std::nullopt, kGenerous);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), GitError::Kind::SpawnFailed);
}

// The warning is written once per process: each case runs in a fresh one.
TEST_F(FakeGit, GitUnavailableWarningOnce) {
  const std::string warning =
      "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still "
      "functional)\n";
  const struct {
    const char* mode;
    std::size_t errors;
  } cases[] = {{"git-unavailable", 2}, {"git-unavailable-threads", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const detail::SpawnRequest probe{
        .program = detail::path_to_text(testing::program_dir() / "once_probe.exe"),
        .args = {c.mode},
        .stdin_to = detail::Stream::NullDevice,
        .stdout_to = detail::Stream::Pipe,
        .stderr_to = detail::Stream::Pipe};
    const auto run = detail::run_child(probe, std::nullopt, kGenerous);
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(run->status.success()) << run->out << run->err;
    // The probe writes through std::cout, which the C runtime keeps in text
    // mode: its lines end in CR LF. The warning is the store's own write.
    std::size_t errors = 0;
    for (auto at = run->out.find("GitUnavailable\r\n"); at != std::string::npos;
         at = run->out.find("GitUnavailable\r\n", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, c.errors) << run->out;
    EXPECT_EQ(run->err, warning);
  }
}

// What the fake prints for `args` after print-args.
std::string framed(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += std::to_string(arg.size()) + ":" + arg;
  return out;
}

TEST_F(FakeGit, ArgumentsArriveExactly) {
  const std::vector<std::vector<std::string>> cases{
      {"plain", "--format=%H%x00%s"},
      {""},
      {"", "", "between empties", ""},
      {"two words", " leading", "trailing "},
      {"tab\there", "new\nline", "vertical\vtab"},
      {"quote\"inside", "\"", "\"\"", "ends with quote\""},
      {"trailing\\", "trailing space\\ ", "C:\\dir\\", "\\\\server\\share\\"},
      // Quoted for the blank, so the closing quote follows the backslashes.
      {"C:\\dir with blank\\", "two at the end\\\\", "\\ "},
      {"back\\\"slash quote", "two\\\\\"quote", "\\\\\\", "a\\b\\c"},
      {"\xC3\xBC\x6E\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9", "\xE2\x9C\x93 \xF0\x9D\x84\x9E"},
      {"-C", "Z:\\tmp\\kiv home\\psyche", "commit", "-m", "notes: \"milk\"\n\ntrailer"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(framed(args));
    std::vector<std::string> command{"print-args"};
    command.insert(command.end(), args.begin(), args.end());
    const auto run = detail::run_child(request(command), std::nullopt, kGenerous);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, framed(args));
  }
}

TEST_F(FakeGit, EnvironmentIsScrubbedIgnoringCase) {
  const testing::ScopedEnv dir("GIT_DIR", "C:\\elsewhere");
  const testing::ScopedEnv tree("git_work_tree", "C:\\elsewhere");
  const testing::ScopedEnv author("Git_Author_Name", "someone");
  const testing::ScopedEnv locale("lc_all", "de_DE.UTF-8");
  const testing::ScopedEnv kept("KIV_KEPT", "\u00FC");
  const auto run = detail::run_child(
      request({"print-env", "GIT_DIR", "print-env", "GIT_WORK_TREE", "print-env", "GIT_AUTHOR_NAME",
               "print-env", "LC_ALL", "print-env", "KIV_KEPT"}),
      std::nullopt, kGenerous);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out,
            "GIT_DIR unset\nGIT_WORK_TREE unset\nGIT_AUTHOR_NAME unset\nLC_ALL=C\n"
            "KIV_KEPT=\xC3\xBC\n");
}

}  // namespace
}  // namespace kiv
