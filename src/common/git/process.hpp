// The platform layer under the git runner: start a child, then see it through
// to its end on the calling thread: write its input, read both outputs, end
// it when its deadline passes, wait for its exit and reap it. This is the
// POSIX form (process_posix.cpp); a Windows form would implement the same
// declarations.
//
// Call order for one child, all on one thread:
//
//   1. spawn_child()   -> Child, which owns the process (until it is reaped)
//                         and our ends of its pipes.
//   2. communicate()   once: the whole run, deadline included. When it
//                         returns, with a result or an error, the child has
//                         been reaped and every descriptor of it closed.
//
// A Child destroyed before communicate() has returned (an exception on the
// way, such as std::bad_alloc while output is collected) ends the child the
// way a deadline does and reaps it: no path leaves a process behind. No pid
// is signalled after it was reaped. Nothing here starts a thread, and
// nothing is shared between children.
//
// The process must leave its children to their parent: with SIGCHLD ignored
// (SA_NOCLDWAIT) or with another thread reaping any child (waitpid(-1)),
// communicate() fails with ECHILD, as the child is then no longer ours to
// wait for or to signal.
//
// Descriptor ownership: every descriptor made here is O_CLOEXEC, so a child
// started by another thread at the same moment inherits none of them. The
// child gets only its three standard streams. Child owns our ends of its
// pipes and the descriptor that reports its exit; communicate() closes each
// when it is done with it, the destructor whatever is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/io_error.hpp"
#include "util/fd.hpp"

namespace kiv::detail {

// Where one standard stream of the child goes.
enum class Stream {
  NullDevice,  // /dev/null
  Pipe,        // a pipe that communicate() writes or reads
};

struct SpawnRequest {
  std::string program;            // found through PATH, like a shell does
  std::vector<std::string> args;  // after the program name
  Stream stdin_to = Stream::NullDevice;
  Stream stdout_to = Stream::Pipe;
  Stream stderr_to = Stream::Pipe;
};

// How long a child gets between the request to end (SIGTERM to its process
// group) and the forced end (SIGKILL): git needs a moment to remove its lock
// files, and a SIGKILLed git leaves a non-empty index.lock that no later
// repair removes.
inline constexpr std::chrono::milliseconds kTerminateGrace{100};

// How a reaped child ended.
struct ExitStatus {
  int raw = 0;  // as waitpid() reports it
  [[nodiscard]] bool success() const noexcept;
};

// A child that ran to its end (or was ended at its deadline).
struct ChildRun {
  std::string out;  // raw bytes of standard output (empty unless a pipe)
  std::string err;  // raw bytes of standard error (empty unless a pipe)
  ExitStatus status;
  bool timed_out = false;  // the deadline passed before the end was seen; the child was ended
};

class Child;

// Starts `request.program` leading a process group of its own, which a
// deadline ends as a whole, and without a controlling terminal, so that it
// cannot prompt on one: where the caller has a terminal, the child gets a
// session of its own, which has none; where it has none, the child stays in
// the caller's session (and so in its scheduling group), where it cannot
// acquire one. The child gets child_environment() of the
// caller's environment (git/child_env.hpp), default signal dispositions, an
// empty signal mask, and no descriptor but 0, 1 and 2.
std::expected<Child, IoError> spawn_child(const SpawnRequest& request);

// Writes `input` (when given; the request must have had stdin_to Pipe) to
// the child's standard input and closes it, while reading its standard
// output and standard error, until the child has exited AND both outputs
// have reached their end; then reaps it. All of it is one wait on the
// calling thread, for whichever comes first: room in the input pipe, output,
// the child's exit, or the deadline (without one, the call waits as long as
// the child runs).
//
// When the deadline passes before that end, the child's whole process group
// is asked to end (SIGTERM): helpers git started end too and the pipes
// close. Those still there kTerminateGrace later are killed (SIGKILL), and
// from then on a pipe that something outside the group holds open is given
// up on; the call then waits for the child's exit alone. The deadline is
// checked before each wait, so one that has passed already ends the child
// at once.
//
// A child that closes its input early is not an error and raises no SIGPIPE
// in the caller. When reading fails, the outputs are closed and the child is
// still waited for under the deadline and reaped; the read error is
// returned. When poll() itself fails, the child is ended as at a deadline and
// reaped, and that error is returned. When waiting fails (ECHILD), the child
// is no longer ours: it gets no further signal and the error is returned.
std::expected<ChildRun, IoError> communicate(
    Child& child, std::optional<std::string_view> input,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// A started child. Move-only; see the call order above. Its members are the
// POSIX form's.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

 private:
  friend std::expected<Child, IoError> spawn_child(const SpawnRequest& request);
  friend std::expected<ChildRun, IoError> communicate(
      Child& child, std::optional<std::string_view> input,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  Child() = default;

  // Closes our ends of the pipes (a child blocked writing to a full pipe
  // could not end otherwise), ends the process group (SIGTERM, SIGKILL
  // after kTerminateGrace) and reaps the child, if it is still ours.
  void end_and_reap() noexcept;

  pid_t pid_ = -1;  // -1 once reaped, or when it is no longer ours to reap
  // Readable once the child has exited (pidfd_open). Invalid on kernels
  // without it (before Linux 5.3), where the exit is polled for instead.
  UniqueFd exit_watch_;
  UniqueFd stdin_pipe_;
  UniqueFd stdout_pipe_;
  UniqueFd stderr_pipe_;
};

}  // namespace kiv::detail
