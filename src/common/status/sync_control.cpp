// A sync run on a person's request, resuming a sync that stopped, and
// turning sync on and off.

#include <algorithm>

#include "git/commands.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "owlery/settings_json.hpp"
#include "status/look.hpp"
#include "sync/retry_window.hpp"
#include "tracked/seed.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

// The home as a writing command needs it: there, and a directory. A
// mistyped KIV_HOME must not become a new home with a sync section in it.
std::expected<fs::path, IoError> existing_home() {
  // locate_home also reports which variable chose the path, so the error can name it; the
  // error_code form of is_directory turns a failed stat into false, which is reported as a missing
  // home rather than thrown.
  const HomeLocation home = locate_home();
  std::error_code ec;
  if (!fs::is_directory(home.path, ec)) {
    return std::unexpected(IoError::invalid_data("no kiv home at " + normalize_path(home.path) +
                                                 " (from " + std::string(home.variable) + ")"));
  }
  return home.path;
}

// The settings as the store may change them: readable, or the reason why not.
std::expected<SyncSettings, IoError> settings_to_change(const fs::path& home) {
  auto settings = read_sync_settings(home);
  if (!settings) {
    return std::unexpected(
        IoError::invalid_data("settings.json " + settings.error().detail +
                              "; not changing what the store cannot read"));
  }
  return *settings;
}

// Both callers go through here: the home must exist, and the settings must be readable before
// anything is written. The change runs inside update_sync_settings, and the section is copied into
// `before` and `after` around it, so callers can report exactly what moved.
std::expected<SyncSwitch, IoError> switch_sync(const std::function<void(SyncSettings&)>& change) {
  const auto home = existing_home();
  if (!home) return std::unexpected(home.error());
  // The update reads the file again, so this early read only gives the clearer refusal; a file
  // that turned unreadable between the two reads shows up as a false result below.
  const auto before = settings_to_change(*home);
  if (!before) return std::unexpected(before.error());
  SyncSwitch result;
  bool seen = false;
  const auto updated = detail::update_sync_settings([&](SyncSettings& settings) {
    result.before = settings;
    change(settings);
    result.after = settings;
    seen = true;
  });
  if (!updated) return std::unexpected(updated.error());
  // A false result means the store could not read the section at update time. An unset `seen`
  // means the callback never ran; either way nothing was changed.
  if (!*updated || !seen) {
    return std::unexpected(
        IoError::invalid_data("settings.json changed meanwhile into something the store cannot "
                              "read; nothing written"));
  }
  return result;
}

std::optional<std::string> seed_origin(const fs::path& seed) {
  const GitOutput url =
      run_git(cli::origin_url(detail::path_to_text(seed)), std::nullopt, cli::kInspect);
  // Any git failure, including an origin that is not set, gives nullopt, so both origin fields may
  // stay empty.
  return url ? std::optional<std::string>(*url) : std::nullopt;
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass here and are left to the UTF-8 check.
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

TrackedResult<SyncRun> sync_agent(std::string_view agent, bool ignore_retry_window) {
  if (!is_valid_id(agent)) return std::unexpected(TrackedError::invalid_id(std::string(agent)));
  // A request for an agent that is not there must not make one.
  if (!detail::exists_following_links(detail::member_dir_as_is(TrackedKind::Agent, agent) /
                                      ".git")) {
    return std::unexpected(
        TrackedError::io(IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                                 "no worktree for agent " + quoted_form(agent))));
  }
  // Reached only when the agent's `.git` entry already exists, so this call cannot be the one that
  // creates the worktree.
  auto worktree = ensure_worktree(agent);
  if (!worktree) return std::unexpected(worktree.error());

  SyncRun run;
  const SyncSettings settings = load_sync_settings();
  // State and retry time are copied before either skip, so a skipped run still reports why.
  run.state = settings.state;
  run.retry_after = settings.next_retry_after_ts;
  // Failing, Declined, Unset and RemindLater all skip; only Enabled goes on to the retry check.
  if (settings.state != SyncState::Enabled) {
    run.skipped = SyncRun::Skip::NotEnabled;
    return run;
  }
  // A person's request can pass ignore_retry_window to sync during a backoff that an automatic run
  // would wait out.
  if (!ignore_retry_window &&
      detail::retry_window_open(settings.next_retry_after_ts, utc_now_text())) {
    run.skipped = SyncRun::Skip::RetryWindowOpen;
    return run;
  }
  const std::string branch = branch_name(TrackedKind::Agent, agent);
  run.report = sync_branch(branch, *worktree);
  return run;
}

TrackedResult<void> check_remote(std::string_view url) {
  const fs::path home = locate_home().path;
  const fs::path seed = home / "psyche" / "tracked" / "seed";
  // The remote is listed from the seed when it is complete, otherwise from the home; only git's
  // exit matters, and the listed heads are discarded.
  const fs::path from = detail::seed_is_complete(seed) ? seed : home;
  const GitOutput listed = run_git(cli::list_remote_heads(detail::path_to_text(from), url),
                                   std::nullopt, cli::kNetwork);
  if (!listed) return std::unexpected(from_git_failure(listed.error()));
  return {};
}

std::expected<ResumeOutcome, IoError> resume_sync() {
  const auto home = existing_home();
  if (!home) return std::unexpected(home.error());
  const auto current = settings_to_change(*home);
  if (!current) return std::unexpected(current.error());
  ResumeOutcome outcome = ResumeOutcome::NotEnabled;
  const auto updated = detail::update_sync_settings([&](SyncSettings& settings) {
    // Example: Enabled with consecutive_failures 3 gives Cleared and zeroes the health fields;
    // Enabled with none set gives WasHealthy. Failing becomes Enabled and gives Resumed.
    switch (settings.state) {
      case SyncState::Failing:
        settings.state = SyncState::Enabled;
        outcome = ResumeOutcome::Resumed;
        break;
      case SyncState::Enabled: {
        const bool failures = settings.consecutive_failures != 0 || settings.last_failure_ts ||
                              settings.last_failure_reason || settings.next_retry_after_ts;
        outcome = failures ? ResumeOutcome::Cleared : ResumeOutcome::WasHealthy;
        break;
      }
      case SyncState::Unset:
      case SyncState::Declined:
      case SyncState::RemindLater:
        outcome = ResumeOutcome::NotEnabled;
        // This return skips the resets below, so a section that is not enabled is left exactly as
        // it was.
        return;
    }
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
  });
  if (!updated) return std::unexpected(updated.error());
  if (!*updated) {
    return std::unexpected(
        IoError::invalid_data("settings.json changed meanwhile into something the store cannot "
                              "read; nothing written"));
  }
  return outcome;
}

std::expected<SyncSwitch, IoError> enable_sync(std::string_view url) {
  // A leading '-' is refused so the URL cannot be read as an option by git.
  if (url.empty() || url.starts_with('-') || has_control_character(url) ||
      !detail::is_valid_utf8(url)) {
    return std::unexpected(IoError::invalid_data(
        "not a remote URL: " + quoted_form(url) +
        " (empty, beginning with \"-\", or holding a control character)"));
  }
  // Taken once, before the update, so acked_ts does not depend on how long the lock wait takes.
  const std::string now = utc_now_text();
  auto switched = switch_sync([&](SyncSettings& settings) {
    settings.state = SyncState::Enabled;
    settings.remote_url = std::string(url);
    settings.acked_ts = now;
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
  });
  if (!switched) return switched;
  const fs::path seed = detail::tracked_dir_as_is() / "seed";
  // Settings are written first. If rewiring origin then fails, sync stays enabled and the error
  // says so.
  if (detail::seed_is_complete(seed)) {
    switched->origin_before = seed_origin(seed);
    if (auto rewired = rewire_origin(seed); !rewired) {
      return std::unexpected(IoError::invalid_data(
          "sync enabled, but origin could not be pointed at it: " + rewired.error().message()));
    }
    switched->origin_after = seed_origin(seed);
  }
  return switched;
}

std::expected<SyncSwitch, IoError> disable_sync() {
  // Only the state changes; the remote URL and the health fields are kept, so enabling again
  // starts from them.
  auto switched = switch_sync([](SyncSettings& settings) { settings.state = SyncState::Declined; });
  if (!switched) return switched;
  const fs::path seed = detail::tracked_dir_as_is() / "seed";
  if (detail::seed_is_complete(seed)) {
    // Origin is left pointing where it was, so before and after are reported as the same value.
    switched->origin_before = seed_origin(seed);
    switched->origin_after = switched->origin_before;
  }
  return switched;
}

}  // namespace kiv
