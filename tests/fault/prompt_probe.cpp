// A process of its own for the tests of prompts and of sync health that
// cannot be saved: it leaves the caller's session, with or without a
// controlling terminal of its own, then makes payload commits through the
// store or runs one program, and says on standard output what happened.
//
// Usage: prompt_probe plain|terminal <what> ...
//   plain     a session of its own, without a terminal; standard input is
//             the null device.
//   terminal  a session of its own whose controlling terminal (and standard
//             input) is a new pseudo-terminal, as for a person at a
//             terminal; the probe holds its other side and reads whatever
//             anyone writes there.
// <what>:
//   commit <agent> <count>   ensure_worktree(agent), then <count> times a new
//                            file and commit_agent_payload(); one line each,
//                            "commit <i> <milliseconds> ok" or
//                            "commit <i> <milliseconds> failed <error>".
//   run <limit ms> <asked dir> <program> [args...]
//                            runs the program as the terminal's foreground
//                            job until it ends, until something is written on
//                            the terminal or <asked dir> has an entry, or
//                            <limit ms> has passed, then ends its process
//                            group; "run <milliseconds> ended" or
//                            "run <milliseconds> stopped".
//   hello                    "hello": whether this user can run the probe.
// Last, "terminal <bytes written on the terminal, escaped>".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The other side of the terminal, when there is one.
int terminal_master = -1;
std::string on_terminal;

void drain_terminal() {
  if (terminal_master < 0) return;
  char buffer[4096];
  for (ssize_t n; (n = ::read(terminal_master, buffer, sizeof buffer)) > 0;) {
    on_terminal.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

// False with a line on standard error when the session cannot be set up.
bool enter_session(std::string_view mode) {
  if (::setsid() < 0) {
    std::perror("setsid");
    return false;
  }
  if (mode == "plain") {
    const int null = ::open("/dev/null", O_RDONLY);
    return null >= 0 && ::dup2(null, STDIN_FILENO) == STDIN_FILENO;
  }
  terminal_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_master < 0 || ::grantpt(terminal_master) != 0 ||
      ::unlockpt(terminal_master) != 0) {
    std::perror("posix_openpt");
    return false;
  }
  // A session leader without a terminal takes the first one it opens.
  const int terminal = ::open(::ptsname(terminal_master), O_RDWR);
  if (terminal < 0 || ::dup2(terminal, STDIN_FILENO) != STDIN_FILENO) {
    std::perror("open the terminal");
    return false;
  }
  if (terminal != STDIN_FILENO) ::close(terminal);
  const int flags = ::fcntl(terminal_master, F_GETFL);
  return ::fcntl(terminal_master, F_SETFL, flags | O_NONBLOCK) == 0;
}

int commit(const std::string& agent, int count) {
  const auto worktree = kiv::ensure_worktree(agent);
  if (!worktree) {
    std::cout << "worktree failed " << worktree.error().debug() << "\n";
    return 4;
  }
  for (int i = 1; i <= count; ++i) {
    const std::string name = "probe-" + std::to_string(i) + ".md";
    std::ofstream(*worktree / name) << "probe " << i << "\n";
    const auto start = Clock::now();
    const auto done = kiv::commit_agent_payload(agent, {name}, "probe " + std::to_string(i));
    const long long took = ms_since(start);
    std::cout << "commit " << i << " " << took << " "
              << (done ? std::string("ok") : "failed " + done.error().debug()) << "\n";
  }
  return 0;
}

bool has_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::directory_iterator(dir, ec) != std::filesystem::directory_iterator();
}

int run(long long limit_ms, const std::filesystem::path& asked, char** program) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return 5;
  if (child == 0) {
    ::setpgid(0, 0);
    if (terminal_master >= 0) {
      // The foreground job, as a shell makes it, so that it may read the
      // terminal; a job in the background may take that place only while it
      // ignores SIGTTOU.
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
    }
    ::execvp(program[0], program);
    ::_exit(127);
  }
  ::setpgid(child, child);
  bool ended = false;
  while (!ended && ms_since(start) < limit_ms) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    drain_terminal();
    if (!on_terminal.empty() || has_entry(asked)) break;
    ::usleep(20000);
  }
  if (!ended) {
    ::kill(-child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::cout << "run " << ms_since(start) << " " << (ended ? "ended" : "stopped") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  const std::string_view what = argv[2];
  if ((mode != "plain" && mode != "terminal") || !enter_session(mode)) return 3;
  int status = 2;
  if (what == "hello") {
    std::cout << "hello\n";
    status = 0;
  } else if (what == "commit" && argc == 5) {
    status = commit(argv[3], std::atoi(argv[4]));
  } else if (what == "run" && argc >= 6) {
    status = run(std::atoll(argv[3]), argv[4], argv + 5);
  }
  drain_terminal();
  std::cout << "terminal " << escaped(on_terminal) << "\n";
  return status;
}
