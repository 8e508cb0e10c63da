// kiv-store sync: syncs agents' branches with the remote now, one after
// another, each outcome printed as it comes.
#include "commands.hpp"

#include <algorithm>
#include <cstddef>
#include <iostream>

#include "interrupt.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "output.hpp"
#include "report.hpp"

namespace kiv::tool {

// Returns kUsage for a malformed or unknown ID, kAttention when the settings cannot be read or
// sync is not enabled, interrupted_status(signal) when Ctrl-C left agents unsynced, and otherwise
// kOk only if every agent reported pushed or up to date.
int run_sync(const Context& context, const std::vector<std::string>& ids, bool now) {
  // Every ID is checked for form before the home is looked at, so a malformed ID fails with kUsage
  // even when the home is missing.
  for (const std::string& id : ids) {
    if (!is_valid_id(id)) {
      error_line(TrackedError::invalid_id(id).message());
      return kUsage;
    }
  }
  if (const auto stop = home_missing()) return *stop;
  std::vector<std::string> agents;
  const auto members = list_members();
  // With no IDs every agent member is synced in list_members order; with IDs each must name an
  // existing agent (a project of that ID does not count), and the given order and any repeats are
  // kept.
  if (ids.empty()) {
    for (const Member& m : members) {
      if (m.kind == TrackedKind::Agent) agents.push_back(m.id);
    }
  } else {
    for (const std::string& id : ids) {
      if (std::ranges::find(members, Member{TrackedKind::Agent, id}) == members.end()) {
        error_line("no agent " + quoted_form(id));
        return kUsage;
      }
      agents.push_back(id);
    }
  }
  // The sync settings are checked only after the agents are chosen, so an unknown agent still
  // reports kUsage while sync is off.
  const SyncStatus sync = sync_status();
  if (sync.settings_problem) {
    error_line("settings.json " + sync.settings_problem->detail + "; not syncing");
    return kAttention;
  }
  const SyncSettings& settings = sync.settings;
  if (settings.state == SyncState::Failing) {
    error_line("sync is failing (" +
               first_line(settings.last_failure_reason.value_or("no reason recorded")) +
               "); run kiv-store resume once the remote is back");
    return kAttention;
  }
  if (settings.state != SyncState::Enabled) {
    error_line("sync is " + std::string(sync_state_name(settings.state)) +
               ", not enabled; kiv-store sync enable URL turns it on");
    return kAttention;
  }
  if (agents.empty()) {
    if (context.json) {
      Json out = document();
      out["agents"] = Json::array();
      out["interrupted"] = false;
      print_json(out);
    } else {
      std::cout << "no agents to sync\n";
    }
    return kOk;
  }

  const bool colour = colour_wanted(context.colour);
  std::size_t widest = 0;  // outcomes line up although each is printed as it comes
  for (const std::string& id : agents) {
    widest = std::max(widest, branch_name(TrackedKind::Agent, id).size());
  }
  int status = kOk;
  Json results = Json::array();
  std::size_t finished = 0;
  {
    // The loop reads Interrupts::received() before each agent, so the first Ctrl-C lets the agent
    // in flight finish and stops before the next; the handler only adds a note to the progress
    // line.
    Progress progress(agents.size() > 1);
    const Interrupts interrupts(false, progress.terminal_fd(), [&](int) {
      progress.note(" - stopping after this agent (Ctrl-C again ends at once)");
    });
    for (; finished < agents.size() && Interrupts::received() == 0; ++finished) {
      const std::string& id = agents[finished];
      if (agents.size() > 1) {
        progress.show("[" + std::to_string(finished + 1) + "/" + std::to_string(agents.size()) +
                      "] syncing " + id);
      }
      // A sync_agent call that fails outright is reported as "failed" with the store's or git's
      // whole text; a run that returns is either skipped or carries a report.
      const auto run = sync_agent(id, now);
      const std::string branch = branch_name(TrackedKind::Agent, id);
      std::string outcome;
      std::string error;
      std::string kind;
      Colour tint = Colour::None;
      if (!run) {
        kind = "failed";
        error = full_text(run.error());
        outcome = "failed: " + words(error, context.verbose);
        tint = Colour::Red;
      } else if (run->skipped == SyncRun::Skip::RetryWindowOpen) {
        kind = "skipped";
        outcome = "skipped: retry window open until " + run->retry_after.value_or("?") +
                  " (--now ignores it)";
        tint = Colour::Yellow;
      } else if (run->skipped == SyncRun::Skip::NotEnabled) {
        kind = "skipped";
        outcome = "skipped: sync is " + std::string(sync_state_name(run->state));
        tint = Colour::Yellow;
      } else {
        const SyncReport& report = run->report;
        switch (report.outcome) {
          case SyncReport::Outcome::Pushed:
            kind = "pushed";
            outcome = report.took_remote_commits ? "pushed, after taking in the remote's commits"
                                                 : "pushed";
            tint = Colour::Green;
            break;
          case SyncReport::Outcome::UpToDate:
            kind = "up-to-date";
            outcome = "up to date (nothing to push)";
            tint = Colour::Green;
            break;
          case SyncReport::Outcome::Deferred: {
            kind = "deferred";
            const WaitingPath waiting = report.waiting.value_or(WaitingPath{});
            error = waiting.path.empty() ? waiting.why : waiting.path + ": " + waiting.why;
            outcome = waiting.path.empty()
                          ? "deferred: " + words(waiting.why, context.verbose)
                          : "deferred: the remote's commits wait for " + printable(waiting.path) +
                                " (" + waiting.why + ") to be committed";
            tint = Colour::Yellow;
            break;
          }
          case SyncReport::Outcome::Refused:
          case SyncReport::Outcome::Failed: {
            const bool refused = report.outcome == SyncReport::Outcome::Refused;
            kind = refused ? "refused" : "failed";
            error = report.error ? full_text(*report.error) : std::string();
            // A refusal is named without its step; a failure names fetch or rebase, and any other
            // step is reported as push.
            const char* step = refused                           ? "refused"
                               : report.step == SyncStep::Fetch  ? "failed: fetch"
                               : report.step == SyncStep::Rebase ? "failed: rebase"
                                                                 : "failed: push";
            outcome = std::string(step) + ": " + words(error, context.verbose);
            tint = Colour::Red;
            break;
          }
        }
      }
      // Only green outcomes (pushed, up to date) keep kOk; a skip, deferral, refusal or failure
      // makes the exit kAttention while the loop still moves on.
      if (tint != Colour::Green) status = kAttention;
      if (context.json) {
        // retry_after is read only for skipped runs, and those are always runs that returned, so
        // run is never dereferenced after an outright failure.
        results.push_back(
            {{"id", id},
             {"branch", branch},
             {"outcome", kind},
             {"error", error.empty() ? Json(nullptr) : Json(error)},
             {"retry_after", kind == "skipped" ? or_null(run->retry_after) : Json()}});
      } else {
        // Pads to two spaces past the widest branch: with widest 14 and a 10-character branch, 6
        // spaces come before the outcome.
        progress.out(branch + std::string(widest - branch.size() + 2, ' ') +
                     painted(outcome, tint, colour) + "\n");
      }
    }
    progress.clear();
  }
  const int signal = Interrupts::received();
  // Agents from index finished on were never started: with 5 agents and Ctrl-C during the second,
  // finished is 2 and the last 3 are listed.
  std::vector<std::string> left(agents.begin() + static_cast<std::ptrdiff_t>(finished),
                                agents.end());
  if (context.json) {
    Json out = document();
    out["agents"] = results;
    // An interrupt that arrives during the last agent leaves nothing unsynced, so it is neither
    // reported as interrupted nor changes the exit status.
    out["interrupted"] = signal != 0 && !left.empty();
    out["not_synced"] = left;
    print_json(out);
  }
  if (signal != 0 && !left.empty()) {
    std::string line = "interrupted after " + std::to_string(finished) + " of " +
                       plural(agents.size(), "agent", "agents") + "; ";
    constexpr std::size_t kNamed = 3;
    for (std::size_t i = 0; i < left.size() && i < kNamed; ++i) {
      // Names at most three: {a, b} gives "a and b", {a, b, c} gives "a, b and c", and five give
      // "a, b, c and 2 more".
      line += (i == 0 ? "" : i + 1 == left.size() ? " and " : ", ") + left[i];
    }
    if (left.size() > kNamed) line += " and " + std::to_string(left.size() - kNamed) + " more";
    line += left.size() == 1 ? " was not synced" : " were not synced";
    error_line(line);
    return interrupted_status(signal);
  }
  return status;
}

}  // namespace kiv::tool
