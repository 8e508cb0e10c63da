// POSIX implementation of the process layer (see process.hpp).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "git/child_env.hpp"
#include "git/process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace kiv::detail {
namespace {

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
  if (auto in = connect_stream(setup, STDIN_FILENO, request.stdin_to, true, child.stdin_pipe,
                               child_stdin);
      !in) {
    return std::unexpected(in.error());
  }
  if (auto out = connect_stream(setup, STDOUT_FILENO, request.stdout_to, false, child.stdout_pipe,
                                child_stdout);
      !out) {
    return std::unexpected(out.error());
  }
  if (auto err = connect_stream(setup, STDERR_FILENO, request.stderr_to, false, child.stderr_pipe,
                                child_stderr);
      !err) {
    return std::unexpected(err.error());
  }

  // Whatever else this process has open stays out of the child, also
  // descriptors that other code opened without O_CLOEXEC. A session of its
  // own: no controlling terminal to prompt on, and a process group whose id
  // is the child's pid, which kill_process() signals. Signals as a fresh
  // program expects them, whatever the calling thread blocked or ignored.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  for (const int rc : {
           ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1),
           ::posix_spawnattr_setsigmask(setup.attr(), &empty_mask),
           ::posix_spawnattr_setsigdefault(setup.attr(), &all_signals),
           ::posix_spawnattr_setflags(
               setup.attr(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
       }) {
    if (rc != 0) return std::unexpected(IoError::from_errno(rc, "posix_spawn setup"));
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.args.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_strings = child_environment(parent_environment());
  std::vector<char*> argv = as_argv(argv_strings);
  std::vector<char*> envp = as_argv(env_strings);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, request.program.c_str(), setup.actions(), setup.attr(),
                                argv.data(), envp.data());
  if (rc != 0) return std::unexpected(IoError::from_errno(rc, "cannot start " + request.program));
  child.pid = pid;
  return child;
}

void kill_process(ProcessId pid) noexcept {
  if (pid > 0) ::kill(-pid, SIGTERM);
}

void force_kill_process(ProcessId pid) noexcept {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

DrainCancel::DrainCancel() {
  if (auto pipe = make_pipe()) {
    read_end_ = std::move(pipe->read_end);
    write_end_ = std::move(pipe->write_end);
  }
}

void DrainCancel::fire() const noexcept {
  if (!write_end_.valid()) return;
  const char byte = 1;
  // The pipe only has to become readable; a full pipe is already readable.
  while (::write(write_end_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

std::expected<Drained, IoError> drain(Child& child, std::optional<std::string_view> input,
                                      const DrainCancel* cancel) {
  Drained result;
  std::string_view pending = input.value_or(std::string_view{});
  if (child.stdin_pipe.valid() && pending.empty()) child.stdin_pipe.reset();

  enum Slot : std::size_t { In, Out, Err, Cancel, SlotCount };
  for (;;) {
    std::array<pollfd, SlotCount> fds{};
    const auto watch = [&fds](Slot slot, const UniqueFd& fd, short events) {
      fds[slot] = pollfd{fd.valid() ? fd.get() : -1, events, 0};
    };
    watch(In, child.stdin_pipe, POLLOUT);
    watch(Out, child.stdout_pipe, POLLIN);
    watch(Err, child.stderr_pipe, POLLIN);
    fds[Cancel] = pollfd{cancel != nullptr && cancel->usable() ? cancel->poll_fd() : -1, POLLIN, 0};
    if (fds[In].fd < 0 && fds[Out].fd < 0 && fds[Err].fd < 0) return result;

    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "poll on git's pipes failed"));
    }
    if (fds[Cancel].revents != 0) {
      result.cancelled = true;
      return result;
    }
    if (fds[In].revents != 0) {
      const ssize_t n = write_without_sigpipe(fds[In].fd, pending.data(), pending.size());
      if (n >= 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // EPIPE or worse: the child does not take more input; that is its
        // business, and what it writes is still worth reading.
        pending = {};
      }
      if (pending.empty()) child.stdin_pipe.reset();
    }
    for (const auto& [slot, fd, sink] : {std::tuple{Out, &child.stdout_pipe, &result.out},
                                         std::tuple{Err, &child.stderr_pipe, &result.err}}) {
      if (fds[slot].revents == 0) continue;
      auto outcome = read_available(fds[slot].fd, *sink);
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == ReadOutcome::End) fd->reset();
    }
  }
}

std::expected<void, IoError> wait_exited(ProcessId pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR)
      return std::unexpected(IoError::from_errno(errno, "waiting for git failed"));
  }
  return {};
}

std::expected<ExitStatus, IoError> reap(ProcessId pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "reaping git failed"));
  }
  return ExitStatus{status};
}

void end_and_reap(ProcessId pid, std::chrono::milliseconds grace) noexcept {
  kill_process(pid);
  const auto give_up = std::chrono::steady_clock::now() + grace;
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno != EINTR) return;  // not ours to wait for (any more)
    if (rc == 0 && info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      force_kill_process(pid);
      break;
    }
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (wait_exited(pid)) static_cast<void>(reap(pid));
}

bool ExitStatus::success() const noexcept { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

}  // namespace kiv::detail
