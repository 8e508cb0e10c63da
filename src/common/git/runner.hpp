// The engine under run_git and capture_git, also used to run `hostname`.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "git/process.hpp"
#include "kiv/io_error.hpp"

namespace kiv::detail {

// The fixed deadline of capture_git.
inline constexpr std::chrono::milliseconds kCaptureDeadline{500};

// A child that ran to its end (or was ended at its deadline).
struct ChildRun {
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
  ExitStatus status;
  bool timed_out = false;  // the deadline passed and the child was terminated
};

struct ChildRunFailure {
  enum Stage { Spawn, Wait } stage;
  IoError error;
};

// Starts `request`, feeds it `input`, drains its output and reaps it. With a
// deadline, a watch thread terminates the child's process group when it passes
// (SIGTERM, then SIGKILL after a short grace); without one the call waits as
// long as the child runs. Returns only after the child has been reaped and the
// watch thread joined.
std::expected<ChildRun, ChildRunFailure> run_child(
    const SpawnRequest& request, std::optional<std::string_view> input,
    std::optional<std::chrono::nanoseconds> deadline);

}  // namespace kiv::detail
