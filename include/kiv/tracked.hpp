// kiv/tracked.hpp - the tracked store: error kinds, the shared repository,
// member worktrees, payload commits and the legacy layout migration.
//
// Every store operation that can fail returns std::expected<T, TrackedError>.
// Store operations run on the caller's thread, one git command at a time, and
// take no lock: callers must not work on the same worktree from two threads
// or processes at once. The environment (KIV_HOME) is read on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"
#include "kiv/io_error.hpp"
#include "kiv/owlery.hpp"

namespace kiv {

// ---------------------------------------------------------------------------
// Error kinds

class TrackedError {
 public:
  enum class Kind {
    GitUnavailable,  // the git program could not be started at all
    GitFailed,       // a git command timed out or failed; the text says how
    Io,              // a file-system or process I/O operation failed
    InvalidId,       // an agent or project id broke the id rule
    WorktreeFailed,  // creating or salvaging a worktree failed (not a timeout)
    InvalidTrigger,  // a trigger name is not boot, pulse, commune or signoff
  };

  static TrackedError git_unavailable() { return TrackedError(Kind::GitUnavailable, {}); }
  static TrackedError git_failed(std::string text) { return {Kind::GitFailed, std::move(text)}; }
  static TrackedError io(IoError error);
  static TrackedError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id)}; }
  static TrackedError worktree_failed(std::string text) {
    return {Kind::WorktreeFailed, std::move(text)};
  }
  static TrackedError invalid_trigger(std::string trigger) {
    return {Kind::InvalidTrigger, std::move(trigger)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text payload; empty for GitUnavailable and Io.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The Io payload; a default IoError for the other kinds.
  [[nodiscard]] const IoError& io_error() const noexcept { return io_error_; }

  // One line for people, e.g. "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)".
  [[nodiscard]] std::string message() const;
  // The variant and its payload, e.g. GitFailed("git timed out").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const TrackedError&, const TrackedError&) = default;

 private:
  TrackedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  IoError io_error_;
};

template <typename T>
using TrackedResult = std::expected<T, TrackedError>;

// A text between double quotes, with backslash escapes for backslash, double
// quote, tab (\t), carriage return (\r), line feed (\n), NUL (\0) and \u{hex}
// for every other non-printable character. Invalid UTF-8 shows as U+FFFD.
std::string quoted_form(std::string_view text);

// The id rule: non-empty, and only ASCII letters, ASCII digits, '_' and '-'.
bool is_valid_id(std::string_view id) noexcept;

// Turns a runner failure into the store's error kind: SpawnFailed becomes
// GitUnavailable (writing, once per process, "WARNING: git unavailable —
// tracked-dir not versioned (commune/signoff still functional)"), TimedOut
// becomes GitFailed("git timed out"), NonZeroExit GitFailed(git's standard
// error), WaitFailed Io.
TrackedError from_git_failure(const GitError& error);

// The placeholder e-mail address of the store's commit identity
// ("kiv-bootstrap"). It is given on the command line of each commit only and
// never written into a configuration.
inline constexpr std::string_view kCommitUserName = "kiv-bootstrap";
inline constexpr std::string_view kCommitUserEmail = "kiv-bootstrap@kiv.invalid";

}  // namespace kiv
