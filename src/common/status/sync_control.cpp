// A sync run on a person's request, and resuming a sync that stopped.

#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "status/look.hpp"
#include "sync/retry_window.hpp"
#include "util/fs.hpp"

namespace kiv {

TrackedResult<SyncRun> sync_agent(std::string_view agent, bool ignore_retry_window) {
  if (!is_valid_id(agent)) return std::unexpected(TrackedError::invalid_id(std::string(agent)));
  // A request for an agent that is not there must not make one.
  if (!detail::exists_following_links(detail::member_dir_as_is(TrackedKind::Agent, agent) /
                                      ".git")) {
    return std::unexpected(
        TrackedError::io(IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                                 "no worktree for agent " + quoted_form(agent))));
  }
  auto worktree = ensure_worktree(agent);
  if (!worktree) return std::unexpected(worktree.error());

  SyncRun run;
  const SyncSettings settings = load_sync_settings();
  run.state = settings.state;
  run.retry_after = settings.next_retry_after_ts;
  if (settings.state != SyncState::Enabled) {
    run.skipped = SyncRun::Skip::NotEnabled;
    return run;
  }
  if (!ignore_retry_window &&
      detail::retry_window_open(settings.next_retry_after_ts, utc_now_text())) {
    run.skipped = SyncRun::Skip::RetryWindowOpen;
    return run;
  }
  const std::string branch = branch_name(TrackedKind::Agent, agent);
  run.report = sync_branch(branch, *worktree);
  return run;
}

std::expected<ResumeOutcome, IoError> resume_sync() {
  SyncSettings settings = load_sync_settings();
  ResumeOutcome outcome = ResumeOutcome::NotEnabled;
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
      return ResumeOutcome::NotEnabled;
  }
  if (outcome == ResumeOutcome::WasHealthy) return outcome;
  settings.consecutive_failures = 0;
  settings.last_failure_ts.reset();
  settings.last_failure_reason.reset();
  settings.next_retry_after_ts.reset();
  if (auto saved = save_sync_settings(settings); !saved) return std::unexpected(saved.error());
  return outcome;
}

}  // namespace kiv
