// POSIX implementation of the process layer (see process.hpp).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

#include "git/child_env.hpp"
#include "git/process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace kiv::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct PipePair {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A descriptor numbered 3 or above. When the process runs with some of 0, 1
// and 2 closed, a new pipe could land there, and the child's stream setup
// would then overwrite one of its own sources.
std::expected<UniqueFd, IoError> above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(moved);
}

std::expected<PipePair, IoError> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  auto read_end = above_standard_streams(UniqueFd(fds[0]));
  auto write_end = above_standard_streams(UniqueFd(fds[1]));
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return PipePair{std::move(*read_end), std::move(*write_end)};
}

std::expected<void, IoError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// The parent's environment as the child's environment is made from.
std::vector<std::string_view> parent_environment() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::vector<char*> as_argv(std::vector<std::string>& strings) {
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// RAII for the two posix_spawn attribute objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Connects child descriptor `target` as `how` says; for a pipe, `ours`
// receives our end and `theirs` the child's, which we hold until the spawn.
std::expected<void, IoError> connect_stream(SpawnSetup& setup, int target, Stream how,
                                            bool child_reads, UniqueFd& ours, UniqueFd& theirs) {
  if (how == Stream::NullDevice) {
    const int rc = ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                                      child_reads ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc, "posix_spawn setup"));
    return {};
  }
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  ours = std::move(child_reads ? pipe->write_end : pipe->read_end);
  theirs = std::move(child_reads ? pipe->read_end : pipe->write_end);
  if (auto nb = set_nonblocking(ours.get()); !nb) return std::unexpected(nb.error());
  const int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), theirs.get(), target);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc, "posix_spawn setup"));
  return {};
}

// write() to a pipe without SIGPIPE: the signal is blocked on this thread for
// the call, and one that the write itself raised is consumed before it is
// unblocked. A SIGPIPE that was already pending stays pending.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);

  ssize_t n = 0;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;

  if (n < 0 && write_errno == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_errno;
  return n;
}

enum class ReadOutcome { More, End };

std::expected<ReadOutcome, IoError> read_available(int fd, std::string& sink) {
  std::array<char, 65536> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): read fills it
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(n));
      // Keep reading while the pipe is full, to make fewer trips through poll.
      if (static_cast<std::size_t>(n) < buffer.size()) return ReadOutcome::More;
      continue;
    }
    if (n == 0) return ReadOutcome::End;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::More;
    return std::unexpected(IoError::from_errno(errno));
  }
}

// A descriptor that becomes readable when the process `pid` has exited
// (pidfd_open, Linux 5.3); invalid where the kernel has none or refuses one,
// which communicate() then makes up for by asking waitid().
UniqueFd open_exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  // Always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  static_cast<void>(pid);
#endif
  return {};
}

void signal_group(pid_t pid, int signal) noexcept {
  if (pid > 0) ::kill(-pid, signal);
}

// Whether the child has exited, without reaping it.
std::expected<bool, IoError> has_exited(pid_t pid, bool wait) {
  siginfo_t info{};
  const int options = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
    if (errno != EINTR)
      return std::unexpected(IoError::from_errno(errno, "waiting for git failed"));
  }
  return info.si_pid == pid;
}

std::expected<ExitStatus, IoError> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "reaping git failed"));
  }
  return ExitStatus{status};
}

// Waits in poll() until one of `fds` is ready or `until` has come (never,
// when it is the clock's maximum).
int poll_until(std::span<pollfd> fds, Clock::time_point until) {
  if (until == Clock::time_point::max()) return ::ppoll(fds.data(), fds.size(), nullptr, nullptr);
  const auto left = std::max(until - Clock::now(), Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
  return ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
}

// Whether this process has a controlling terminal that a child could prompt
// on. /dev/tty opens only with one (ENXIO without); where it cannot be
// opened for another reason, a terminal is assumed, which costs at most
// the scheduling group.
bool has_controlling_terminal() noexcept {
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return errno != ENXIO && errno != ENOENT;
}

}  // namespace

std::expected<Child, IoError> spawn_child(const SpawnRequest& request) {
  // exec() would silently cut an argument at a NUL and run a different
  // command line than the caller asked for.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(request.program) || std::ranges::any_of(request.args, has_nul)) {
    return std::unexpected(IoError::from_errno(EINVAL, "argument contains a NUL byte"));
  }
  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(IoError::from_errno(ENOMEM, "posix_spawn setup"));

  Child child;
  UniqueFd child_stdin;
  UniqueFd child_stdout;
  UniqueFd child_stderr;
  if (auto in = connect_stream(setup, STDIN_FILENO, request.stdin_to, true, child.stdin_pipe_,
                               child_stdin);
      !in) {
    return std::unexpected(in.error());
  }
  if (auto out = connect_stream(setup, STDOUT_FILENO, request.stdout_to, false, child.stdout_pipe_,
                                child_stdout);
      !out) {
    return std::unexpected(out.error());
  }
  if (auto err = connect_stream(setup, STDERR_FILENO, request.stderr_to, false, child.stderr_pipe_,
                                child_stderr);
      !err) {
    return std::unexpected(err.error());
  }

  // Whatever else this process has open stays out of the child, also
  // descriptors that other code opened without O_CLOEXEC. A process group
  // whose id is the child's pid, which a deadline signals. Signals as a
  // fresh program expects them, whatever the calling thread blocked or
  // ignored.
  //
  // A session of its own only where there is a terminal to keep git from:
  // the session takes the controlling terminal away, so neither git nor ssh
  // nor a credential helper can stop to prompt on it. Where this process has
  // no terminal, the child cannot get one without a session either (only a
  // session leader acquires one), and staying in our session keeps it in our
  // scheduling group: with autogroup scheduling every new session is a new
  // group that waits behind the others on a busy machine, a few milliseconds
  // per git call.
  const bool own_session = has_controlling_terminal();
  // The signals a terminal sends to the caller's process group (Ctrl-C,
  // Ctrl-\, Ctrl-Z) stay blocked in the child. Between its start and its
  // own session or group it is still in the caller's group; one sent in that
  // moment would be pending when the child's mask is set, and would end git
  // half way through (a push, an index write) although git was meant to be
  // out of the terminal's reach. The store ends git with SIGTERM and
  // SIGKILL, which stay deliverable.
  sigset_t child_mask;
  sigemptyset(&child_mask);
  for (const int terminal_signal : {SIGINT, SIGQUIT, SIGTSTP}) {
    sigaddset(&child_mask, terminal_signal);
  }
  sigset_t all_signals;
  sigfillset(&all_signals);
  for (const int rc : {
           ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1),
           ::posix_spawnattr_setsigmask(setup.attr(), &child_mask),
           ::posix_spawnattr_setsigdefault(setup.attr(), &all_signals),
           ::posix_spawnattr_setflags(
               setup.attr(), (own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
           ::posix_spawnattr_setpgroup(setup.attr(), 0),
       }) {
    if (rc != 0) return std::unexpected(IoError::from_errno(rc, "posix_spawn setup"));
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings =
      child_environment(parent_environment(), request.environment);
  std::vector<char*> argv = as_argv(argv_strings);
  std::vector<char*> envp = as_argv(env_strings);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, request.program.c_str(), setup.actions(), setup.attr(),
                                argv.data(), envp.data());
  if (rc != 0) return std::unexpected(IoError::from_errno(rc, "cannot start " + request.program));
  child.pid_ = pid;
  // The child is not reaped before communicate() reaps it, so the pid still
  // names it here even when it has exited already.
  child.exit_watch_ = open_exit_watch(pid);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_watch_(std::move(other.exit_watch_)),
      stdin_pipe_(std::move(other.stdin_pipe_)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)) {}

Child::~Child() { end_and_reap(); }

void Child::end_and_reap() noexcept {
  stdin_pipe_.reset();
  stdout_pipe_.reset();
  stderr_pipe_.reset();
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  signal_group(pid, SIGTERM);
  const auto give_up = Clock::now() + kTerminateGrace;
  for (;;) {
    if (exit_watch_.valid()) {
      pollfd exit{exit_watch_.get(), POLLIN, 0};
      const int rc = poll_until({&exit, 1}, give_up);
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        signal_group(pid, SIGKILL);
        break;
      }
    } else {
      const auto exited = has_exited(pid, false);
      if (!exited) return;  // not ours to wait for (any more): no more signals
      if (*exited) break;
      const timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
    if (Clock::now() >= give_up) {
      signal_group(pid, SIGKILL);
      break;
    }
  }
  static_cast<void>(reap(pid));
}

std::expected<ChildRun, IoError> communicate(Child& child, std::optional<std::string_view> input,
                                             std::optional<Clock::time_point> deadline) {
  ChildRun run;
  std::optional<IoError> read_failure;  // the first; the child is still waited for
  std::string_view pending = input.value_or(std::string_view{});
  if (pending.empty()) child.stdin_pipe_.reset();
  const auto give_up_pipes = [&child] {
    child.stdin_pipe_.reset();
    child.stdout_pipe_.reset();
    child.stderr_pipe_.reset();
  };

  // Running until the deadline, Terminating for the grace after it, then
  // Killed, with the pipes given up on; `next_step` is when the phase ends.
  enum class Phase { Running, Terminating, Killed } phase = Phase::Running;
  Clock::time_point next_step = deadline.value_or(Clock::time_point::max());
  bool exited = false;
  // Without an exit watch the exit is asked for once the pipes have closed,
  // which a child's exit does a moment before it is seen, so in pauses that
  // start short and grow.
  std::chrono::microseconds pause{50};
  constexpr std::chrono::microseconds kLongestPause{5000};

  enum Slot : std::size_t { In, Out, Err, Exit, SlotCount };
  for (;;) {
    const bool pipes_open =
        child.stdin_pipe_.valid() || child.stdout_pipe_.valid() || child.stderr_pipe_.valid();
    const bool watched = child.exit_watch_.valid();
    if (!exited && !pipes_open && !watched) {
      // With no deadline left to keep (none given, or the child was
      // killed), the exit is simply waited for.
      const auto now_exited = has_exited(child.pid_, next_step == Clock::time_point::max());
      if (!now_exited) {
        child.pid_ = -1;  // no longer ours: no signal, no reap
        return std::unexpected(now_exited.error());
      }
      exited = *now_exited;
    }
    if (exited && !pipes_open) break;

    const Clock::time_point now = Clock::now();
    if (now >= next_step) {
      if (phase == Phase::Running) {
        signal_group(child.pid_, SIGTERM);
        run.timed_out = true;
        phase = Phase::Terminating;
        next_step = now + kTerminateGrace;
      } else {
        signal_group(child.pid_, SIGKILL);
        phase = Phase::Killed;
        next_step = Clock::time_point::max();
        give_up_pipes();
      }
      continue;
    }

    std::array<pollfd, SlotCount> fds{};
    const auto watch = [&fds](Slot slot, const UniqueFd& fd, short events) {
      fds[slot] = pollfd{fd.valid() ? fd.get() : -1, events, 0};
    };
    watch(In, child.stdin_pipe_, POLLOUT);
    watch(Out, child.stdout_pipe_, POLLIN);
    watch(Err, child.stderr_pipe_, POLLIN);
    // Once seen, the exit would make every later wait return at once.
    fds[Exit] = pollfd{exited ? -1 : child.exit_watch_.get(), POLLIN, 0};
    Clock::time_point wake = next_step;
    if (!watched && !pipes_open) {
      wake = std::min(wake, now + pause);
      pause = std::min(pause * 2, kLongestPause);
    }
    if (poll_until(fds, wake) < 0) {
      if (errno == EINTR) continue;
      // Nothing left to wait with: the child is ended as at a deadline.
      const IoError error = IoError::from_errno(errno, "poll on git's pipes failed");
      child.end_and_reap();
      return std::unexpected(error);
    }
    if (fds[Exit].revents != 0) exited = true;
    if (fds[In].revents != 0) {
      const ssize_t n = write_without_sigpipe(fds[In].fd, pending.data(), pending.size());
      if (n >= 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // EPIPE or worse: the child does not take more input; that is its
        // business, and what it writes is still worth reading.
        pending = {};
      }
      if (pending.empty()) child.stdin_pipe_.reset();
    }
    for (const auto& [slot, fd, sink] : {std::tuple{Out, &child.stdout_pipe_, &run.out},
                                         std::tuple{Err, &child.stderr_pipe_, &run.err}}) {
      if (fds[slot].revents == 0 || !fd->valid()) continue;
      auto outcome = read_available(fds[slot].fd, *sink);
      if (!outcome) {
        // Our ends close, so a child still writing sees a broken pipe rather
        // than blocking until the deadline.
        read_failure = outcome.error();
        give_up_pipes();
        break;
      }
      if (*outcome == ReadOutcome::End) fd->reset();
    }
  }

  // No signal after this point: the pid is free once reaped.
  const pid_t pid = std::exchange(child.pid_, -1);
  child.exit_watch_.reset();
  auto status = reap(pid);
  if (read_failure) return std::unexpected(*read_failure);
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

bool ExitStatus::success() const noexcept { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::exit_code() const noexcept {
  if (!WIFEXITED(raw)) return std::nullopt;
  return WEXITSTATUS(raw);
}

}  // namespace kiv::detail
