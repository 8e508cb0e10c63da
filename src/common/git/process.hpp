// The platform layer under the git runner: start a child, move bytes through
// its pipes, end it, reap it. This is the POSIX form (process_posix.cpp); a
// Windows form would implement the same declarations.
//
// Call order for one child, all on the thread that started it unless noted:
//
//   1. spawn_child()          -> Child: pid plus our ends of its pipes.
//   2. drain()                writes the input, reads both outputs to their end.
//   3. wait_exited()          waits for the exit WITHOUT reaping, so the pid
//                             stays reserved for this child.
//   4. (join the thread that may call kill_process / force_kill_process)
//   5. reap()                 collects the exit status; the pid is now free.
//
// kill_process() and force_kill_process() may be called from any thread, but
// only between 1 and 5; after 5 the pid may belong to another process.
//
// The process must leave its children to their parent: with SIGCHLD ignored
// (SA_NOCLDWAIT) or with another thread reaping any child (waitpid(-1)),
// wait_exited() fails with ECHILD and the pid is no longer reserved.
//
// Descriptor ownership: every descriptor made here is O_CLOEXEC. The child
// gets only its three standard streams; Child owns our ends and closes them
// when destroyed or when drain() reaches their end.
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

using ProcessId = pid_t;

// Where one standard stream of the child goes.
enum class Stream {
  NullDevice,  // /dev/null
  Pipe,        // a pipe whose other end the caller gets in Child
};

struct SpawnRequest {
  std::string program;            // found through PATH, like a shell does
  std::vector<std::string> args;  // after the program name
  Stream stdin_to = Stream::NullDevice;
  Stream stdout_to = Stream::Pipe;
  Stream stderr_to = Stream::Pipe;
};

// A started child. The descriptors are ours (non-blocking); each is invalid
// when that stream goes to the null device.
struct Child {
  ProcessId pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts `request.program` in a session of its own: it has no controlling
// terminal (so it cannot prompt on one) and leads its own process group, which
// kill_process() signals as a whole. The child gets child_environment() of the
// caller's environment (git/child_env.hpp), default signal dispositions, an empty
// signal mask, and no descriptor but 0, 1 and 2.
std::expected<Child, IoError> spawn_child(const SpawnRequest& request);

// Asks the child's whole process group to end (SIGTERM), so that helpers it
// started end too and its pipes close. Silently does nothing when the group no
// longer exists.
void kill_process(ProcessId pid) noexcept;

// Ends the child's whole process group at once (SIGKILL), for a child that did
// not end after kill_process().
void force_kill_process(ProcessId pid) noexcept;

// A one-shot signal that makes a running drain() give up. Safe to fire from
// another thread; firing twice is harmless.
class DrainCancel {
 public:
  DrainCancel();
  [[nodiscard]] bool usable() const noexcept { return read_end_.valid(); }
  void fire() const noexcept;
  [[nodiscard]] int poll_fd() const noexcept { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
};

struct Drained {
  std::string out;
  std::string err;
  bool cancelled = false;  // `cancel` fired before both outputs ended
};

// Writes `input` (when given) to the child's standard input and closes it,
// while reading its standard output and standard error until both reach end
// of stream or `cancel` fires, all in one poll loop. A child that closed its
// input early is not an error, and raises no SIGPIPE in the caller. Closes the
// pipes it has finished with.
std::expected<Drained, IoError> drain(Child& child, std::optional<std::string_view> input,
                                      const DrainCancel* cancel);

// Blocks until the child has exited, leaving it unreaped.
std::expected<void, IoError> wait_exited(ProcessId pid);

// How a reaped child ended.
struct ExitStatus {
  int raw = 0;  // as waitpid() reports it
  [[nodiscard]] bool success() const noexcept;
};

// Reaps the exited child. Call only after wait_exited() returned.
std::expected<ExitStatus, IoError> reap(ProcessId pid);

// For paths where a run cannot go on: kill_process(), up to `grace` for the
// child to end, then force_kill_process(), then wait and reap. The caller
// must have closed its ends of the pipes (a child blocked writing to a full
// pipe cannot end otherwise) and no other thread may signal the pid.
void end_and_reap(ProcessId pid, std::chrono::milliseconds grace) noexcept;

}  // namespace kiv::detail
