// The platform layer under the git runner: start a child, then see it through
// to its end on the calling thread: write its input, read both outputs, end
// it when its deadline passes, wait for its exit and reap it. Two forms
// implement these declarations: process_posix.cpp and process_win32.cpp.
//
// Call order for one child, all on one thread:
//
//   1. spawn_child()   -> Child, which owns the process (until it is reaped)
//                         and our ends of its pipes.
//   2. communicate()   once: the whole run, deadline included. When it
//                         returns, with a result or an error, the child has
//                         been reaped and every pipe of it closed.
//
// A Child destroyed before communicate() has returned (an exception on the
// way, such as std::bad_alloc while output is collected) ends the child the
// way a deadline does and reaps it: no path leaves a process behind. No
// process is signalled or terminated after it was reaped. Nothing here
// starts a thread, and nothing is shared between children.
//
// POSIX. The process must leave its children to their parent: with SIGCHLD
// ignored (SA_NOCLDWAIT) or with another thread reaping any child
// (waitpid(-1)), communicate() fails with ECHILD, as the child is then no
// longer ours to wait for or to signal. Every descriptor made here is
// O_CLOEXEC, so a child started by another thread at the same moment
// inherits none of them. The child gets only its three standard streams.
// Child owns our ends of its pipes and the descriptor that reports its exit;
// communicate() closes each when it is done with it, the destructor whatever
// is left.
//
// Windows. The child runs in a Job object of its own, assigned while it is
// still suspended, so that whatever it starts is in the job before it can
// run; a deadline ends the whole job (TerminateJobObject, exit code 1), and
// closing the job ends whatever is left in it (KILL_ON_JOB_CLOSE). The pipes
// are named pipes whose our-side ends are overlapped: communicate() waits on
// the three transfers and the process handle in one WaitForMultipleObjects
// on the calling thread, as the POSIX form waits in one poll(), instead of a
// thread per stream, which would need the thread to be ended on every error
// path. Our ends are never inheritable; the child's ends are, from their
// making until they are closed right after CreateProcessW, and the child
// inherits exactly those three (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a
// child that another thread starts here at the same moment holds none of
// ours. The child's ends are inheritable only while CreateProcessW runs; a
// program that another thread starts with every inheritable handle in that
// moment still takes them along, which is why communicate() stops waiting
// for the end of the output shortly after the child's exit once no process
// is left in its job. Child owns the process, the
// job and our ends of the pipes; communicate() closes each when it is done
// with it, the destructor whatever is left.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/io_error.hpp"
#ifdef _WIN32
#include "util/win32.hpp"
#else
#include "util/fd.hpp"
#endif

namespace kiv::detail {

// Where one standard stream of the child goes.
enum class Stream {
  NullDevice,  // /dev/null (NUL on Windows)
  Pipe,        // a pipe that communicate() writes or reads
};

struct SpawnRequest {
  // Found through PATH, like a shell does: on Windows as `program`.exe, then
  // as it is, in each PATH directory in turn (never the current directory);
  // a name with a directory part is taken as it is.
  std::string program;
  std::vector<std::string> args;  // after the program name; UTF-8
  Stream stdin_to = Stream::NullDevice;
  Stream stdout_to = Stream::Pipe;
  Stream stderr_to = Stream::Pipe;
  // "NAME=VALUE" entries the child gets beside child_environment(), each in
  // place of a variable of the same name.
  std::vector<std::string> environment{};
};

// How long a child gets between the request to end (SIGTERM to its process
// group) and the forced end (SIGKILL): git needs a moment to remove its lock
// files, and a SIGKILLed git leaves a non-empty index.lock that no later
// repair removes. Windows has no request to end a process without a window:
// the job is terminated at once, and this is how long the pipes are then
// still read before they are given up on.
inline constexpr std::chrono::milliseconds kTerminateGrace{100};

// How a reaped child ended.
struct ExitStatus {
  // The platform's own form: as waitpid() reports it on POSIX, the exit code
  // (GetExitCodeProcess) on Windows.
  int raw = 0;
  // Exited on its own with code 0.
  [[nodiscard]] bool success() const noexcept;
  // The exit code when the child exited on its own (on Windows, always:
  // a terminated process has the code it was terminated with).
  [[nodiscard]] std::optional<int> exit_code() const noexcept;
};

// A child that ran to its end (or was ended at its deadline).
struct ChildRun {
  std::string out;  // raw bytes of standard output (empty unless a pipe)
  std::string err;  // raw bytes of standard error (empty unless a pipe)
  ExitStatus status;
  bool timed_out = false;  // the deadline passed before the end was seen; the child was ended
};

class Child;

// POSIX: starts `request.program` leading a process group of its own, which
// a deadline ends as a whole, and without a controlling terminal, so that it
// cannot prompt on one: where the caller has a terminal, the child gets a
// session of its own, which has none; where it has none, the child stays in
// the caller's session (and so in its scheduling group), where it cannot
// acquire one. The child gets child_environment() of the caller's
// environment (git/child_env.hpp), default signal dispositions, a signal
// mask that blocks only the terminal's SIGINT, SIGQUIT and SIGTSTP (a Ctrl-C
// that reaches the caller's process group while the child is being started
// must not end git), and no descriptor but 0, 1 and 2.
//
// Windows: starts it without a console window (CREATE_NO_WINDOW, so it
// cannot prompt on one either) in a job of its own, with the same
// environment rules (names compared without regard to case, as Windows
// does) as a UTF-16 block, and a command line that CommandLineToArgvW
// splits back into exactly `args`.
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
// up on; the call then waits for the child's exit alone. On Windows the
// whole job is terminated at the deadline, and the pipes are given up on
// kTerminateGrace later; and once the child has exited with nothing left in
// its job, a pipe whose end has not come 200 ms later is held by a process
// outside the job: what is in it is read and the pipe given up on, and the
// child's own status is the result. The deadline is checked before each wait, so one
// that has passed already ends the child at once.
//
// A child that closes its input early is not an error and raises no SIGPIPE
// in the caller. When reading fails, the outputs are closed and the child is
// still waited for under the deadline and reaped; the read error is
// returned. When poll() (WaitForMultipleObjects) itself fails, the child is
// ended as at a deadline and reaped, and that error is returned. When
// waiting fails (ECHILD), the child is no longer ours: it gets no further
// signal and the error is returned.
std::expected<ChildRun, IoError> communicate(
    Child& child, std::optional<std::string_view> input,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// A started child. Move-only; see the call order above. Its members are the
// platform's.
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
  // after kTerminateGrace; on Windows the job) and reaps the child, if it is
  // still ours.
  void end_and_reap() noexcept;

#ifdef _WIN32
  UniqueHandle process_;  // empty once reaped
  UniqueHandle job_;      // holds the child and everything it starts
  UniqueHandle stdin_pipe_;
  UniqueHandle stdout_pipe_;
  UniqueHandle stderr_pipe_;
#else
  pid_t pid_ = -1;  // -1 once reaped, or when it is no longer ours to reap
  // Readable once the child has exited (pidfd_open). Invalid on kernels
  // without it (before Linux 5.3), where the exit is polled for instead.
  UniqueFd exit_watch_;
  UniqueFd stdin_pipe_;
  UniqueFd stdout_pipe_;
  UniqueFd stderr_pipe_;
#endif
};

}  // namespace kiv::detail
