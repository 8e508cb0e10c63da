// Classification of sync outcomes and the health fields of the sync section.

#include <algorithm>
#include <array>
#include <limits>

#include "kiv/owlery.hpp"
#include "owlery/settings_json.hpp"
#include "kiv/sync.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kiv {
namespace {

constexpr std::array<std::chrono::seconds, 6> kBackoff{
    std::chrono::seconds{60},   std::chrono::seconds{300},   std::chrono::seconds{900},
    std::chrono::seconds{3600}, std::chrono::seconds{21600}, std::chrono::seconds{86400},
};

std::string failure_reason(const GitError& error) {
  switch (error.kind()) {
    case GitError::Kind::SpawnFailed:
      return "spawn-failed";
    case GitError::Kind::TimedOut:
      return "timeout";
    case GitError::Kind::NonZeroExit:
      return "nonzero: " + std::string(detail::trim(error.stderr_text()));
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

void record_failure(SyncSettings& settings, const GitError& error, std::string_view now) {
  if (settings.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
    ++settings.consecutive_failures;
  }
  settings.last_failure_ts = std::string(now);
  settings.last_failure_reason = failure_reason(error);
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
  // A section the store cannot read (a state a newer wider tool wrote) is
  // not replaced by this outcome: the outcome is dropped instead. A lost
  // outcome has nowhere to go.
  static_cast<void>(detail::update_sync_settings([&](SyncSettings& settings) {
    if (outcome) {
      record_success(settings);
    } else if (step == SyncStep::Push && outcome.error().kind() == GitError::Kind::NonZeroExit &&
               is_remote_missing(outcome.error().stderr_text())) {
      record_remote_missing(settings, now);
    } else {
      record_failure(settings, outcome.error(), now);
    }
  }));
}

}  // namespace kiv
