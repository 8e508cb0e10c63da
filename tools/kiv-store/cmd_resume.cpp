// kiv-store resume: a failing sync enabled again once the remote answers.
#include "commands.hpp"

#include <iostream>

#include "kiv/status.hpp"
#include "output.hpp"
#include "report.hpp"

namespace kiv::tool {

// Refuses unless sync is failing or enabled. With check set and a remote configured, it first asks
// the remote and leaves everything unchanged if it does not answer. Then resume_sync saves the new
// settings. Every refusal or failure returns kAttention, and the outcome is printed as text or
// JSON.
int run_resume(const Context& context, bool check) {
  if (const auto stop = home_missing()) return *stop;
  const SyncStatus sync = sync_status();
  // Unreadable or invalid settings stop the resume before anything is written.
  if (sync.settings_problem) {
    error_line("settings.json " + sync.settings_problem->detail + "; nothing changed");
    return kAttention;
  }
  const SyncSettings& settings = sync.settings;
  const bool resumable =
      settings.state == SyncState::Failing || settings.state == SyncState::Enabled;
  if (!resumable) {
    error_line("sync is " + std::string(sync_state_name(settings.state)) +
               "; only a failing or enabled sync can be resumed (kiv-store sync enable URL turns "
               "it on)");
    return kAttention;
  }
  bool checked = false;
  // With no remote URL the check is skipped without error, and remote_checked stays false.
  if (check && settings.remote_url) {
    if (const auto answer = check_remote(*settings.remote_url); !answer) {
      error_line("the remote " + quoted_form(*settings.remote_url) +
                 " does not answer: " + words(full_text(answer.error()), context.verbose) +
                 "; sync left as it is (--no-check resumes anyway)");
      return kAttention;
    }
    checked = true;
  }
  const auto outcome = resume_sync();
  if (!outcome) {
    error_line("the settings could not be saved: " + outcome.error().message());
    return kAttention;
  }
  std::string text;
  switch (*outcome) {
    case ResumeOutcome::Resumed:
      text = "sync resumed: failing -> enabled, failures cleared; the next commit syncs";
      break;
    case ResumeOutcome::Cleared:
      text = "sync is enabled; failures and the retry window cleared";
      break;
    case ResumeOutcome::WasHealthy:
      text = "sync is enabled and has no failures; nothing to resume";
      break;
    // resume_sync found sync not enabled despite the check above, so the state is reloaded to
    // report what it is now.
    case ResumeOutcome::NotEnabled:
      error_line("sync is " + std::string(sync_state_name(load_sync_settings().state)) +
                 "; only a failing or enabled sync can be resumed");
      return kAttention;
  }
  if (context.json) {
    Json out = document();
    // NotEnabled has already returned, so only three outcome names are possible here.
    out["outcome"] = *outcome == ResumeOutcome::Resumed   ? "resumed"
                     : *outcome == ResumeOutcome::Cleared ? "cleared"
                                                          : "was-healthy";
    out["remote_checked"] = checked;
    print_json(out);
  } else {
    // The remote's answer is reported only when it was actually asked.
    if (checked) std::cout << "the remote answers\n";
    std::cout << text << '\n';
  }
  return kOk;
}

}  // namespace kiv::tool
