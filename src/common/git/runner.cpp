// run_git and capture_git: one child under a deadline, watched by one
// short-lived thread.

#include "git/runner.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "git/process.hpp"
#include "kiv/git.hpp"
#include "kiv/tracked.hpp"
#include "util/text.hpp"

namespace kiv {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long a child gets between SIGTERM and SIGKILL: git needs a moment to
// remove its lock files, and a SIGKILLed git leaves a non-empty index.lock
// that no later repair removes.
constexpr std::chrono::milliseconds kTerminateGrace{100};

// The watch thread of one child. It sleeps until the deadline or until
// finish() is called, whichever comes first. At the deadline it terminates the
// child's process group, escalates to SIGKILL after the grace period, and
// then makes drain() give up on pipes that something outside the group may
// still hold open.
class DeadlineWatch {
 public:
  // Starts the thread; throws std::system_error when it cannot.
  DeadlineWatch(ProcessId pid, Clock::time_point deadline, const DrainCancel& cancel)
      : thread_([this, pid, deadline, &cancel] { watch(pid, deadline, cancel); }) {}

  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  ~DeadlineWatch() { finish(); }

  // Tells the watch that the child has exited (not yet reaped) and joins it.
  // After this returns the watch sends no more signals, so the caller may reap.
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Whether the deadline passed. Meaningful after finish().
  [[nodiscard]] bool fired() const noexcept { return fired_; }

 private:
  void watch(ProcessId pid, Clock::time_point deadline, const DrainCancel& cancel) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, deadline, [this] { return done_; })) return;
    fired_ = true;
    kill_process(pid);
    if (wake_.wait_for(lock, kTerminateGrace, [this] { return done_; })) return;
    force_kill_process(pid);
    cancel.fire();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;  // written by the watch thread only; read after the join
  std::thread thread_;  // last: started once the members above exist
};

// Ends and reaps the child when the run is left in any other way than
// through its normal end (an exception, a watch thread that cannot start),
// so that no child is left running or unreaped. Declared before the watch,
// so it acts after the watch thread has been joined.
class ChildGuard {
 public:
  explicit ChildGuard(Child& child) noexcept : child_(&child) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { end_now(); }

  void end_now() noexcept {
    if (child_ == nullptr) return;
    child_->stdin_pipe.reset();
    child_->stdout_pipe.reset();
    child_->stderr_pipe.reset();
    end_and_reap(child_->pid, kTerminateGrace);
    child_ = nullptr;
  }
  void dismiss() noexcept { child_ = nullptr; }

 private:
  Child* child_;
};

// The moment the deadline passes; a deadline too large to add saturates
// instead of wrapping into the past, and one of zero or less passes at once.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::nanoseconds deadline) {
  if (deadline <= std::chrono::nanoseconds::zero()) return start;
  const auto room = Clock::time_point::max() - start;
  if (deadline >= room) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(deadline);
}

}  // namespace

std::expected<ChildRun, ChildRunFailure> run_child(
    const SpawnRequest& request, std::optional<std::string_view> input,
    std::optional<std::chrono::nanoseconds> deadline) {
  const Clock::time_point started = Clock::now();
  // Made before the child exists: without it a helper that left the child's
  // process group could hold the pipes, and so the call, past its deadline.
  std::optional<DrainCancel> cancel;
  if (deadline) {
    cancel.emplace();
    if (!cancel->usable()) {
      return std::unexpected(ChildRunFailure{ChildRunFailure::Spawn, IoError::from_errno(errno)});
    }
  }
  auto child = spawn_child(request);
  if (!child) return std::unexpected(ChildRunFailure{ChildRunFailure::Spawn, child.error()});
  ChildGuard guard(*child);

  std::optional<DeadlineWatch> watch;
  if (deadline) {
    try {
      watch.emplace(child->pid, deadline_after(started, *deadline), *cancel);
    } catch (const std::system_error& e) {
      // Nothing would bound the run; end the child the way a deadline does.
      guard.end_now();
      return std::unexpected(ChildRunFailure{
          ChildRunFailure::Wait, IoError(e.code(), "cannot start the deadline watch thread")});
    }
  }

  auto drained = drain(*child, input, cancel ? &*cancel : nullptr);
  // Our ends close here, so a child still writing sees a broken pipe rather
  // than blocking until the deadline.
  child->stdout_pipe.reset();
  child->stderr_pipe.reset();
  child->stdin_pipe.reset();
  auto exited = wait_exited(child->pid);
  if (watch) watch->finish();
  guard.dismiss();
  auto status = exited ? reap(child->pid) : std::unexpected(exited.error());

  if (!drained) return std::unexpected(ChildRunFailure{ChildRunFailure::Wait, drained.error()});
  if (!status) return std::unexpected(ChildRunFailure{ChildRunFailure::Wait, status.error()});
  return ChildRun{std::move(drained->out), std::move(drained->err), *status,
                  watch && watch->fired()};
}

}  // namespace detail

GitError GitError::non_zero_exit(std::string stderr_text, std::string stdout_text) {
  GitError error(Kind::NonZeroExit);
  error.stderr_text_ = std::move(stderr_text);
  error.stdout_text_ = std::move(stdout_text);
  return error;
}

GitError GitError::wait_failed(IoError io_error) {
  GitError error(Kind::WaitFailed);
  error.io_error_ = std::move(io_error);
  return error;
}

GitError GitError::invalid_argument(std::string why) {
  GitError error(Kind::InvalidArgument);
  error.io_error_ = IoError(std::make_error_code(std::errc::invalid_argument), std::move(why));
  return error;
}

std::string GitError::debug() const {
  switch (kind_) {
    case Kind::SpawnFailed:
      return "SpawnFailed";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::NonZeroExit:
      return "NonZeroExit(" + quoted_form(stderr_text_) + ")";
    case Kind::WaitFailed:
      return "WaitFailed(" + io_error_.debug() + ")";
    case Kind::InvalidArgument:
      return "InvalidArgument(" + quoted_form(io_error_.message()) + ")";
  }
  return "GitError";
}

GitOutput run_git(const std::vector<std::string>& args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds deadline) {
  // exec() would cut the argument at the NUL and run another command line
  // than the caller asked for; that is the caller's mistake, not a missing git.
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(GitError::invalid_argument(
          "git argument " + quoted_form(arg) + " holds a NUL byte"));
    }
  }
  const detail::SpawnRequest request{
      .program = "git",
      .args = args,
      .stdin_to = input ? detail::Stream::Pipe : detail::Stream::NullDevice,
      .stdout_to = detail::Stream::Pipe,
      .stderr_to = detail::Stream::Pipe,
  };
  auto run = detail::run_child(request, input, deadline);
  if (!run) {
    return std::unexpected(run.error().stage == detail::ChildRunFailure::Spawn
                               ? GitError::spawn_failed()
                               : GitError::wait_failed(std::move(run.error().error)));
  }
  if (run->timed_out) return std::unexpected(GitError::timed_out());
  if (!run->status.success()) {
    return std::unexpected(GitError::non_zero_exit(detail::decode_utf8_lossy(run->err),
                                                   detail::decode_utf8_lossy(run->out)));
  }
  return std::string(detail::trim(detail::decode_utf8_lossy(run->out)));
}

std::optional<std::string> capture_git(const std::filesystem::path& dir,
                                       const std::vector<std::string>& args) {
  detail::SpawnRequest request{
      .program = "git",
      .args = {"-C", detail::path_to_text(dir)},
      .stdin_to = detail::Stream::NullDevice,
      .stdout_to = detail::Stream::Pipe,
      .stderr_to = detail::Stream::NullDevice,
  };
  request.args.insert(request.args.end(), args.begin(), args.end());
  const auto run = detail::run_child(request, std::nullopt, detail::kCaptureDeadline);
  if (!run || run->timed_out || !run->status.success() || !detail::is_valid_utf8(run->out)) {
    return std::nullopt;
  }
  return std::string(detail::trim(run->out));
}

}  // namespace kiv
