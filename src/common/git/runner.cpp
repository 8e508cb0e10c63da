// run_git and capture_git: one child under a deadline, seen through on the
// calling thread.

#include "git/runner.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "git/child_env.hpp"
#include "git/process.hpp"
#include "kiv/git.hpp"
#include "kiv/tracked.hpp"
#include "util/text.hpp"

namespace kiv {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// The moment the deadline passes; a deadline too large to add saturates
// into "none" instead of wrapping into the past, and one of zero or less
// passes at once.
std::optional<Clock::time_point> deadline_after(Clock::time_point start,
                                                std::chrono::nanoseconds deadline) {
  // A deadline of zero or less returns the start itself, a moment already past, so communicate()
  // begins out of time; for example, -5 ns yields `started`.
  if (deadline <= std::chrono::nanoseconds::zero()) return start;
  // `room` is how far `start` is from the clock's end. A deadline at least that long would
  // overflow when added, so it becomes "no deadline" instead.
  const auto room = Clock::time_point::max() - start;
  if (deadline >= room) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(deadline);
}

}  // namespace

std::expected<ChildRun, ChildRunFailure> run_child(
    const SpawnRequest& request, std::optional<std::string_view> input,
    std::optional<std::chrono::nanoseconds> deadline) {
  // Taken before spawning, so the time spent starting the child also counts against the deadline.
  const Clock::time_point started = Clock::now();
  auto child = spawn_child(request);
  if (!child) return std::unexpected(ChildRunFailure{ChildRunFailure::Spawn, child.error()});
  // With no deadline given, communicate() gets std::nullopt and waits as long as the child runs.
  auto run =
      communicate(*child, input, deadline ? deadline_after(started, *deadline) : std::nullopt);
  // Spawn and Wait failures carry different stages, so callers can map them to different GitError
  // kinds.
  if (!run) return std::unexpected(ChildRunFailure{ChildRunFailure::Wait, run.error()});
  return std::move(*run);
}

bool says_index_is_locked(const GitError& error) {
  // git's words, with LC_ALL=C: "Unable to create '<git dir>/index.lock':
  // File exists."
  return error.kind() == GitError::Kind::NonZeroExit &&
         error.stderr_text().find("index.lock': File exists") != std::string::npos;
}

GitOutput run_git_waiting_for_index(const cli::Args& command,
                                    std::optional<std::string_view> input,
                                    std::chrono::nanoseconds deadline) {
  // The patience is fixed once, before the first run, so the time spent inside each git run also
  // uses it up.
  const Clock::time_point give_up = Clock::now() + kIndexLockPatience;
  std::chrono::milliseconds pause{10};
  while (true) {
    GitOutput out = cli::run_git(command, input, deadline);
    // The loop stops on success, on any failure other than a held lock, or when the next pause
    // would end past `give_up`. It therefore never sleeps beyond the patience.
    if (out || !says_index_is_locked(out.error()) || Clock::now() + pause > give_up) return out;
    std::this_thread::sleep_for(pause);
    // Pauses go 10, 20, 40, 80, then 160 ms each time after that.
    pause = std::min(pause * 2, std::chrono::milliseconds{160});
  }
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
  // The reason is kept inside an IoError with errc::invalid_argument, and debug() prints that
  // message.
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
  // Reached only for a `kind_` value outside the listed enumerators.
  return "GitError";
}

namespace {

GitOutput run_git_with(const std::vector<std::string>& args, std::vector<std::string> environment,
                       std::optional<std::string_view> input, std::chrono::nanoseconds deadline) {
  // exec() would cut the argument at the NUL and run another command line
  // than the caller asked for; that is the caller's mistake, not a missing git.
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(GitError::invalid_argument(
          "git argument " + quoted_form(arg) + " holds a NUL byte"));
    }
  }
  // stdin is a pipe only when there is input to feed; otherwise it is the null device, so git
  // reads end-of-file.
  const detail::SpawnRequest request{
      .program = "git",
      .args = args,
      .stdin_to = input ? detail::Stream::Pipe : detail::Stream::NullDevice,
      .stdout_to = detail::Stream::Pipe,
      .stderr_to = detail::Stream::Pipe,
      .environment = std::move(environment),
  };
  auto run = detail::run_child(request, input, deadline);
  // A spawn failure becomes spawn_failed() and drops its IoError; a wait failure keeps it.
  if (!run) {
    return std::unexpected(run.error().stage == detail::ChildRunFailure::Spawn
                               ? GitError::spawn_failed()
                               : GitError::wait_failed(std::move(run.error().error)));
  }
  // A timeout is checked before the exit status, so a child ended at its deadline reports
  // TimedOut, not NonZeroExit.
  if (run->timed_out) return std::unexpected(GitError::timed_out());
  if (!run->status.success()) {
    // Both streams are decoded lossily, so invalid UTF-8 still yields text.
    return std::unexpected(GitError::non_zero_exit(detail::decode_utf8_lossy(run->err),
                                                   detail::decode_utf8_lossy(run->out)));
  }
  return std::string(detail::trim(detail::decode_utf8_lossy(run->out)));
}

// Every failure comes back as std::nullopt, including output that is not valid UTF-8. Unlike
// run_git_with, output here is never decoded lossily. stderr goes to the null device.
std::optional<std::string> capture_with(const std::filesystem::path& dir,
                                        const std::vector<std::string>& args,
                                        std::vector<std::string> environment) {
  detail::SpawnRequest request{
      .program = "git",
      .args = {"-C", detail::path_to_text(dir)},
      .stdin_to = detail::Stream::NullDevice,
      .stdout_to = detail::Stream::Pipe,
      .stderr_to = detail::Stream::NullDevice,
      .environment = std::move(environment),
  };
  // The caller's arguments follow "-C <dir>", so git runs as if started in `dir`.
  request.args.insert(request.args.end(), args.begin(), args.end());
  // The deadline is fixed at kCaptureDeadline (500 ms) regardless of the caller.
  const auto run = detail::run_child(request, std::nullopt, detail::kCaptureDeadline);
  if (!run || run->timed_out || !run->status.success() || !detail::is_valid_utf8(run->out)) {
    return std::nullopt;
  }
  return std::string(detail::trim(run->out));
}

}  // namespace

GitOutput run_git(const std::vector<std::string>& args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds deadline) {
  // An empty environment vector is passed through to the SpawnRequest.
  return run_git_with(args, {}, input, deadline);
}

std::optional<std::string> capture_git(const std::filesystem::path& dir,
                                       const std::vector<std::string>& args) {
  return capture_with(dir, args, {});
}

namespace detail::cli {

GitOutput run_git(const Args& command, std::optional<std::string_view> input,
                  std::chrono::nanoseconds deadline) {
  // The store environment depends on whether the command's reach is Local.
  return run_git_with(command.argv, store_environment(command.reach == Reach::Local), input,
                      deadline);
}

std::optional<std::string> capture(const std::filesystem::path& dir, const Args& query) {
  // Queries always get the store environment built with `true`, whatever reach the Args holds.
  return capture_with(dir, query.argv, store_environment(true));
}

}  // namespace detail::cli

}  // namespace kiv
