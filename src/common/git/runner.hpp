// The engine under run_git and capture_git, also used to run `hostname`.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/process.hpp"
#include "git/commands.hpp"
#include "kiv/git.hpp"
#include "kiv/io_error.hpp"

namespace kiv::detail {

// The fixed deadline of capture_git.
inline constexpr std::chrono::milliseconds kCaptureDeadline{500};

struct ChildRunFailure {
  enum Stage { Spawn, Wait } stage;
  IoError error;
};

// Starts `request`, feeds it `input`, drains its output and reaps it, all on
// the calling thread (spawn_child() and communicate(), git/process.hpp). The
// deadline counts from the call; when it passes, the child's process group
// is ended (SIGTERM, then SIGKILL after kTerminateGrace). Zero or less
// passes at once; one too large to add to the clock, or none, lets the call
// wait as long as the child runs. Returns only after the child has been
// reaped.
std::expected<ChildRun, ChildRunFailure> run_child(
    const SpawnRequest& request, std::optional<std::string_view> input,
    std::optional<std::chrono::nanoseconds> deadline);

// How long a command that writes the index waits, in all, for another git
// that holds the index's lock.
inline constexpr std::chrono::milliseconds kIndexLockPatience{3000};

// Whether a failed git said that another git holds the index's lock.
bool says_index_is_locked(const GitError& error);

// run_git for a command that takes the index's lock. A person's `git status`
// in the worktree, or an editor's, holds it for a moment while it refreshes
// the index, and git gives up at once when it finds the lock taken; such a
// command is run again after a short pause, for at most
// kIndexLockPatience, each run under `deadline`. Any other outcome is
// returned as it came.
GitOutput run_git_waiting_for_index(const cli::Args& command,
                                    std::optional<std::string_view> input,
                                    std::chrono::nanoseconds deadline);

}  // namespace kiv::detail
