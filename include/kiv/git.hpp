// kiv/git.hpp - running the git program, and the provenance stamp of commits.
//
// The store reads and writes repositories only through the `git` program,
// started as a child process for every operation, each under a deadline.
//
// How a child is run (POSIX):
//   - `git` is found through PATH. The child leads a process group of its
//     own and has no controlling terminal, so it can never stop to ask for a
//     password: when the caller has a terminal, the child runs in a session of
//     its own; when it has none, in the caller's session, which keeps it in
//     the caller's scheduling group (with autogroup scheduling, a new session
//     per git call waits behind the machine's other work). It inherits no
//     descriptor but its three standard streams.
//   - It gets the caller's environment with LC_ALL=C and without LANGUAGE, so
//     the failure texts that the store matches ("already exists",
//     "Repository not found") are never translated, and without the
//     variables that would point git at another repository, index or object
//     store (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ... GIT_NAMESPACE) or
//     replace the commit identity (GIT_AUTHOR_*, GIT_COMMITTER_*).
//   - Everything else happens on the calling thread, in one poll loop that
//     waits at once on the output pipes, on the input pipe (when input is
//     given; a child that closes its input early neither stalls the call nor
//     raises SIGPIPE in the caller), on the child's exit (a process
//     descriptor from pidfd_open(2); on kernels before Linux 5.3, waitid(2)
//     asked once the pipes have closed) and on the deadline, its timeout.
//     No thread is started.
//   - When the deadline passes, the child's whole process group gets SIGTERM
//     (git removes its lock files on it), and SIGKILL about 100 ms later if it
//     has not ended; helpers git started die with it and the pipes close. A
//     pipe that something outside the group still holds is then given up on.
//   - The child is reaped when the loop has ended, and never signalled after
//     that, so a deadline that passes at the last moment never signals a
//     reused pid.
//
// All calls block the calling thread until the child has ended and been
// reaped; none of them leaves a thread, a descriptor or a process behind.
//
// What callers should know:
//   - A call lasts until the child has exited AND both its output pipes are
//     closed. A helper process that keeps them open holds the call until the
//     deadline, which then ends the whole process group and reports TimedOut.
//   - If the deadline passes before the call has seen that end, the call
//     reports TimedOut even when the output was complete and the child was
//     finishing anyway.
//   - A deadline of zero or less passes at once; one too large to add to the
//     clock means "no deadline".
//   - The process must leave its children to their parent: with SIGCHLD
//     ignored, or another thread reaping any child (waitpid(-1)), every call
//     fails with WaitFailed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/io_error.hpp"

namespace kiv {

// ---------------------------------------------------------------------------
// Runner

// Why a run_git call failed.
class GitError {
 public:
  enum class Kind {
    SpawnFailed,  // the child could not be started (git missing, not executable, ...)
    TimedOut,     // the deadline passed; any output read is discarded
    NonZeroExit,  // the child ended with a status other than 0 (or by a signal)
    WaitFailed,   // reading the child's output or waiting for it failed
    // Refused before any child started: an argument git cannot be given (a
    // NUL byte, at which the command line would be cut), or a value the
    // caller passed that the store does not accept (a branch not of its
    // a-<id>/p-<id> form). The caller's mistake, never git's.
    InvalidArgument,
  };

  static GitError spawn_failed() { return GitError(Kind::SpawnFailed); }
  static GitError timed_out() { return GitError(Kind::TimedOut); }
  // `stderr_text`: the child's whole standard error, invalid UTF-8 replaced
  // by U+FFFD, not trimmed; `stdout_text` the same of its standard output
  // (git says some failures there, "nothing to commit" among them).
  static GitError non_zero_exit(std::string stderr_text, std::string stdout_text = {});
  static GitError wait_failed(IoError error);
  // `why` says what was wrong; io_error() carries it with the code
  // std::errc::invalid_argument.
  static GitError invalid_argument(std::string why);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // NonZeroExit only; empty for the other kinds.
  [[nodiscard]] const std::string& stderr_text() const noexcept { return stderr_text_; }
  // NonZeroExit only; empty for the other kinds.
  [[nodiscard]] const std::string& stdout_text() const noexcept { return stdout_text_; }
  // WaitFailed and InvalidArgument only; a default IoError for the other kinds.
  [[nodiscard]] const IoError& io_error() const noexcept { return io_error_; }

  // For diagnostics: "SpawnFailed", "TimedOut", "NonZeroExit(\"...\")",
  // "WaitFailed(IoError { ... })", "InvalidArgument(\"...\")".
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const GitError&, const GitError&) = default;

 private:
  explicit GitError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string stderr_text_;
  std::string stdout_text_;
  IoError io_error_;
};

// The outcome of one run_git call: the child's standard output, invalid UTF-8
// replaced by U+FFFD and white space trimmed from both ends, or the failure.
using GitOutput = std::expected<std::string, GitError>;

// Runs `git <args...>` and waits for it, at most `deadline`.
//
// `args` follow the program name; the runner adds none of its own, so callers
// that work on a repository pass "-C" and its path first. `input`, when
// given, is written to the child's standard input, which is then closed;
// without it standard input is the null device. Standard output and standard
// error are captured whole.
//
// SpawnFailed comes back at once, and InvalidArgument before git is looked
// for when an argument holds a NUL byte. WaitFailed takes precedence over
// TimedOut; TimedOut over the exit status.
GitOutput run_git(const std::vector<std::string>& args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds deadline);

// Runs `git -C <dir> <args...>` for optional information, with a deadline of
// 500 ms, standard input and standard error on the null device. Returns the
// trimmed standard output only when the child exited with status 0 in time
// and wrote valid UTF-8; every failure becomes std::nullopt.
std::optional<std::string> capture_git(const std::filesystem::path& dir,
                                       const std::vector<std::string>& args);

// ---------------------------------------------------------------------------
// Commit provenance stamp

// Where a commit was made, gathered from the process's working directory.
struct GitProvenance {
  std::string machine;
  std::string project;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;

  friend bool operator==(const GitProvenance&, const GitProvenance&) = default;
};

// COMPUTERNAME when set, valid UTF-8 and not empty; else the machine's host
// name, trimmed, invalid UTF-8 replaced by U+FFFD: on POSIX systems from
// gethostname(2), on Windows from GetComputerNameW, so no program is started
// for it. "unknown" when that is empty or fails.
std::string machine_name();

// Gathers the provenance of `dir` with four git queries of at most 500 ms
// each. When no HEAD commit can be read there, writes once per process:
//   "WARNING: git unavailable / timed out (>500ms); stamping machine+project only"
GitProvenance gather_provenance(const std::filesystem::path& dir);

// The trailer block: "Machine: ...", "Project: ...", then "Branch: ...",
// "Head-SHA: ..." and "Head-Subject: ..." for the values present, joined with
// line feeds, no line feed at the end. Each value is cut to its first line and
// trailing white space.
std::string format_trailers(const GitProvenance& provenance);

// format_trailers(gather_provenance(<current working directory>)). Never fails.
std::string stamp_commit_message();

}  // namespace kiv
