// kiv-store repair: what would be mended (--dry-run), or mending it step
// by step.
#include "commands.hpp"

#include <algorithm>
#include <iostream>

#include "interrupt.hpp"
#include "kiv/status.hpp"
#include "output.hpp"
#include "report.hpp"

namespace kiv::tool {
namespace {

// Builds a row's action phrase as an optional "would " for a dry run, then the step's verb, then
// the subject when it is non-empty. For example, RemoveStaleLock with subject "x" in a dry run
// gives "would remove the stale lock x". A manual RewireOrigin, a MigrateLegacy without a member
// and NeedsPerson return whole sentences early, without the verb-and-subject form.
std::string action_text(const RepairAction& action, bool dry_run) {
  using Step = RepairAction::Step;
  std::string verb;
  // The subject is passed through printable once here, and every branch below uses that form.
  std::string subject = printable(action.subject);
  switch (action.step) {
    case Step::CompleteSeed:
      verb = "complete the seed repository";
      break;
    case Step::PruneWorktrees:
      verb = "prune the registration of";
      break;
    case Step::RemoveStaleLock:
      verb = "remove the stale lock";
      break;
    case Step::EndRebase:
      verb = "end the rebase, keeping what was written since, in";
      break;
    case Step::RestoreStash:
      verb = "put back the files of stash entry";
      break;
    case Step::RewireOrigin:
      // A manual rewire describes what origin is now, with no "would", since the tool does not do
      // it.
      if (action.manual) {
        return "origin " + (subject.empty() ? std::string("is not set") : "points at " + subject) +
               ", not at the configured remote";
      }
      // An empty subject means there is no origin to point away from, so the phrase reads "add"
      // and stands alone.
      verb = subject.empty() ? "add origin (one for every worktree)"
                             : "point origin (one for every worktree) away from";
      break;
    case Step::SalvageWorktree:
      verb = "make a worktree, keeping every file, of";
      break;
    case Step::MigrateLegacy:
      // Without a member, the subject is the whole message, so only the dry-run prefix is added.
      if (!action.member) return (dry_run ? "would " : "") + subject;
      verb = "move into the worktree from the old flat layout:";
      break;
    case Step::SwitchBranch:
      verb = "check out its branch again, in place of";
      break;
    case Step::NeedsPerson:
      return subject;
    case Step::RepairObject:
      verb = "move aside, and fetch again where the remote has it:";
      break;
    case Step::RepairRef:
      verb = "point the branch back at its newest intact commit:";
      break;
    case Step::RebuildIndex:
      verb = "rebuild from the branch's commit the index";
      break;
    case Step::RecommitWorktree:
      verb = "commit on top, to keep its latest bytes, the worktree";
      break;
    case Step::RunMaintenance:
      verb = "run git gc in the seed repository";
      break;
  }
  std::string text = (dry_run ? "would " : "") + verb;
  // The subject is appended after a space only when there is one, so phrases such as "add origin
  // (...)" end cleanly.
  if (!subject.empty() && !(action.step == Step::RewireOrigin && subject.empty())) {
    text += " " + subject;
  }
  return text;
}

// Where a step moved damaged files: every one, so that nothing moved aside
// goes unmentioned.
std::string moved_list(const RepairAction& action) {
  std::string text;
  for (const std::string& path : action.moved_aside)
    text += (text.empty() ? "" : ", ") + printable(path);
  return text;
}

}  // namespace

// A dry run only plans the repair. Otherwise the repair runs step by step under a progress line
// and a Ctrl-C handler. Exits with interrupted_status when a signal stopped steps, kAttention when
// any action failed or needs manual work, and kOk otherwise.
int run_repair(const Context& context, bool dry_run, bool rewire) {
  RepairOptions options;
  options.rewire_origin = rewire;
  std::vector<RepairAction> actions;
  if (dry_run) {
    actions = plan_repair(options);
  } else {
    // The progress line and the signal handler live only inside this block, so both are gone
    // before the results are printed.
    Progress progress(false);
    const Interrupts interrupts(false, progress.terminal_fd(), [&](int) {
      progress.note(" - stopping after this step (Ctrl-C again ends at once)");
    });
    // Called before each step: returning false once a signal has arrived stops the run between
    // steps, never in the middle of one. The progress line names the step, and its member when it
    // has one.
    options.before_step = [&](std::size_t, const RepairAction& next) {
      if (Interrupts::received() != 0) return false;
      progress.show("repairing: " + std::string(repair_step_name(next.step)) +
                    (next.member ? " of " + member_label(*next.member) : std::string()));
      return true;
    };
    actions = repair(options);
    // Clearing the progress line keeps it from mixing with the table printed below.
    progress.clear();
  }
  // Read after the repair has finished, so a Ctrl-C during the last step still counts.
  const int signal = Interrupts::received();
  // Manual actions count as failures, so even a dry run that finds work needing a person exits
  // with kAttention.
  const bool failed = std::ranges::any_of(
      actions, [](const RepairAction& a) { return !a.error.empty() || a.manual; });
  const bool stopped =
      std::ranges::any_of(actions, [](const RepairAction& a) { return a.skipped; });
  if (context.json) {
    Json list = Json::array();
    for (const RepairAction& a : actions) {
      list.push_back({{"step", std::string(repair_step_name(a.step))},
                      {"kind", a.member ? Json(std::string(kind_name(a.member->kind))) : Json()},
                      {"id", a.member ? Json(a.member->id) : Json()},
                      {"subject", a.subject},
                      {"done", a.done},
                      {"error", a.error.empty() ? Json() : Json(a.error)},
                      {"result", a.result.empty() ? Json() : Json(a.result)},
                      {"manual", a.manual},
                      {"hint", a.hint.empty() ? Json() : Json(a.hint)},
                      {"skipped", a.skipped},
                      {"moved_aside", a.moved_aside}});
    }
    Json out = document();
    out["dry_run"] = dry_run;
    out["actions"] = list;
    // "interrupted" is true whenever any action was skipped, whatever the signal state.
    out["interrupted"] = stopped;
    print_json(out);
  } else if (actions.empty()) {
    std::cout << "nothing to repair\n";
  } else {
    const bool colour = colour_wanted(context.colour);
    Table table(colour);
    table.shrinkable(1);
    table.shrinkable(2);
    for (const RepairAction& a : actions) {
      // In a dry run, an action that is neither manual nor skipped keeps this empty result cell.
      Cell result{"", Colour::None};
      // Manual beats skipped and error: a step the tool will not do is shown as such even in a
      // real run.
      if (a.manual) {
        result = {a.step == RepairAction::Step::NeedsPerson ? "needs a person: " + printable(a.hint)
                                                            : "not done: " + printable(a.hint),
                  Colour::Yellow};
      } else if (a.skipped) {
        result = {"not done: interrupted", Colour::Yellow};
      } else if (!dry_run) {
        if (!a.error.empty()) {
          result = {"failed: " + words(a.error, context.verbose), Colour::Red};
        } else {
          std::string done = a.result.empty() ? "done" : "done: " + printable(a.result);
          if (!a.moved_aside.empty()) done += ", moved aside to " + moved_list(a);
          result = {std::move(done), Colour::Green};
        }
      }
      table.add({{a.member ? member_label(*a.member) : "home"},
                 {action_text(a, dry_run && !a.manual)},
                 result});
    }
    std::cout << table.render(terminal_columns());
  }
  // Example: five actions, two done and three skipped, give "interrupted after 2 of 5 steps;
  // <first skipped step> and 2 more were not done". `first` always exists here because stopped
  // means some action was skipped. Manual actions are left out of both counts.
  if (stopped && signal != 0) {
    const auto first =
        std::ranges::find_if(actions, [](const RepairAction& a) { return a.skipped; });
    const auto done = static_cast<std::size_t>(std::ranges::count_if(
        actions, [](const RepairAction& a) { return !a.manual && !a.skipped; }));
    const auto left = static_cast<std::size_t>(
        std::ranges::count_if(actions, [](const RepairAction& a) { return a.skipped; }));
    error_line(
        "interrupted after " + std::to_string(done) + " of " +
        plural(done + left, "step", "steps") + "; " + std::string(repair_step_name(first->step)) +
        (first->member ? " of " + member_label(*first->member) : std::string()) +
        (left == 1 ? " was not done" : " and " + std::to_string(left - 1) + " more were not done"));
    // The exit status comes from the signal, taking precedence over the failed flag.
    return interrupted_status(signal);
  }
  return failed ? kAttention : kOk;
}

}  // namespace kiv::tool
