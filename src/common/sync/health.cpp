// Classification of sync outcomes and the health fields of the sync section.

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <limits>

#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "owlery/settings_json.hpp"
#include "sync/retry_window.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kiv {
namespace {

// Set by the first outcome in the process that settings.json could not
// take; the warning is written by that caller only.
std::atomic<bool> unsaved_health_warned{false};

constexpr std::array<std::chrono::seconds, 6> kBackoff{
    std::chrono::seconds{60},   std::chrono::seconds{300},   std::chrono::seconds{900},
    std::chrono::seconds{3600}, std::chrono::seconds{21600}, std::chrono::seconds{86400},
};

// Words of git or ssh, under LC_ALL=C, that say the remote wanted
// credentials this machine could not give without a person.
constexpr std::array<std::string_view, 10> kCredentialsWanted{
    // git: no helper had them, and it may not ask.
    "could not read Username",
    "could not read Password",
    "terminal prompts disabled",
    // git: the server refused what a helper gave; a hosting service's words.
    "Authentication failed",
    "HTTP Basic: Access denied",
    // ssh: no key or method it could use without asking ...
    "Permission denied (publickey",
    "Permission denied (password",
    "Permission denied (keyboard-interactive",
    "Permission denied (gssapi",
    // ... or a host key nobody has confirmed.
    "Host key verification failed",
};

// Only a step that talks to the remote can have been refused credentials; a
// rebase's text holds the agent's own file names and subjects.
bool asks_for_credentials(SyncStep step, const GitError& error) {
  return step != SyncStep::Rebase && error.kind() == GitError::Kind::NonZeroExit &&
         wants_credentials(error.stderr_text());
}

std::string failure_reason(SyncStep step, const GitError& error) {
  switch (error.kind()) {
    case GitError::Kind::SpawnFailed:
      return "spawn-failed";
    case GitError::Kind::TimedOut:
      return "timeout";
    case GitError::Kind::NonZeroExit:
      return (asks_for_credentials(step, error) ? "credentials-wanted: " : "nonzero: ") +
             std::string(detail::trim(error.stderr_text()));
    case GitError::Kind::WaitFailed:
      // The system's own message, not the runner's note of which step failed,
      // so that the reason reads the same whatever step it came from.
      return "io: " + error.io_error().code().message();
    case GitError::Kind::InvalidArgument:
      return "invalid-argument: " + error.io_error().message();
  }
  return "unknown";
}

void record_success(SyncSettings& settings) {
  settings.consecutive_failures = 0;
  settings.last_failure_reason.reset();
  settings.last_failure_ts.reset();
  settings.next_retry_after_ts.reset();
}

// The remote says the repository is gone: stop syncing until the user acts.
// Counter and retry time stay as they were.
void record_remote_missing(SyncSettings& settings, std::string_view now) {
  settings.state = SyncState::Failing;
  settings.last_failure_reason = "remote-404";
  settings.last_failure_ts = std::string(now);
}

std::uint32_t one_more(std::uint32_t failures) {
  return failures < std::numeric_limits<std::uint32_t>::max() ? failures + 1 : failures;
}

void record_failure(SyncSettings& settings, SyncStep step, const GitError& error,
                    std::string_view now) {
  settings.consecutive_failures = one_more(settings.consecutive_failures);
  settings.last_failure_ts = std::string(now);
  settings.last_failure_reason = failure_reason(step, error);
  settings.next_retry_after_ts = next_retry_time(now, backoff_for(settings.consecutive_failures));
}

// How git's HTTP transport reports a 404 from the server, e.g.
// "fatal: repository 'http://host/x.git/' not found".
bool is_http_not_found_line(std::string_view line) noexcept {
  constexpr std::string_view kStart = "fatal: repository '";
  constexpr std::string_view kEnd = "' not found";
  return line.size() >= kStart.size() + kEnd.size() && line.starts_with(kStart) &&
         line.ends_with(kEnd);
}

}  // namespace

std::string utc_now_text() { return detail::rfc3339_utc(detail::utc_now_seconds()); }

bool is_remote_missing(std::string_view stderr_text) noexcept {
  if (stderr_text.find("Repository not found") != std::string_view::npos ||
      stderr_text.find("remote: Repository") != std::string_view::npos) {
    return true;
  }
  // A whole line, so that a hook's quote of these words ("remote: fatal: ...")
  // or a URL that merely holds them does not count.
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_http_not_found_line(line)) return true;
  }
  return false;
}

bool wants_credentials(std::string_view stderr_text) noexcept {
  return std::ranges::any_of(kCredentialsWanted, [stderr_text](std::string_view words) {
    return stderr_text.find(words) != std::string_view::npos;
  });
}

std::chrono::seconds backoff_for(std::uint32_t consecutive_failures) noexcept {
  const std::size_t index = consecutive_failures == 0 ? 0 : consecutive_failures - 1;
  return kBackoff[std::min(index, kBackoff.size() - 1)];
}

std::string next_retry_time(std::string_view now, std::chrono::seconds backoff) {
  const auto parsed = detail::parse_rfc3339(now);
  return parsed ? detail::rfc3339_utc(*parsed + backoff) : std::string(now);
}

void record_sync_outcome(SyncStep step, const GitOutput& outcome) {
  record_sync_outcome(step, outcome, utc_now_text());
}

void record_sync_outcome(SyncStep step, const GitOutput& outcome, std::string_view now) {
  const bool remote_missing = !outcome && step == SyncStep::Push &&
                              outcome.error().kind() == GitError::Kind::NonZeroExit &&
                              is_remote_missing(outcome.error().stderr_text());
  const std::filesystem::path file = settings_path();
  const auto unsaved = detail::unsaved_backoff(file);
  // The failures in a row so far: the file's, or this process's where the
  // file could not take the last ones.
  std::uint32_t failures = unsaved ? unsaved->consecutive_failures : 0;
  // A section the store cannot read (a state a newer wider tool wrote) is
  // not replaced by this outcome: the outcome is dropped instead.
  const auto saved = detail::update_sync_settings([&](SyncSettings& settings) {
    failures = std::max(failures, settings.consecutive_failures);
    if (outcome) {
      record_success(settings);
    } else if (remote_missing) {
      record_remote_missing(settings, now);
    } else {
      settings.consecutive_failures = failures;
      record_failure(settings, step, outcome.error(), now);
    }
  });
  if (saved) {
    if (*saved) detail::drop_unsaved_backoff(file);
    return;
  }

  // The file cannot take it. A failure still backs off, in this process:
  // otherwise every commit would wait out the network deadline again. A
  // remote that says it is gone cannot switch the state to "failing" here,
  // so it backs off like any other failure.
  if (outcome) {
    detail::drop_unsaved_backoff(file);
  } else {
    const std::uint32_t now_failing = one_more(failures);
    detail::keep_unsaved_backoff(detail::UnsavedBackoff{
        file, now_failing, next_retry_time(now, backoff_for(now_failing))});
  }
  if (!unsaved_health_warned.exchange(true, std::memory_order_relaxed)) {
    detail::write_stderr_line("WARNING: sync health cannot be recorded in " +
                              normalize_path(file) + ": " + saved.error().message() +
                              " (backing off in this process only)");
  }
}

}  // namespace kiv
