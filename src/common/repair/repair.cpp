// Repair on a person's request: the same steps the store takes on its own
// when a worktree is handed out, for every member at once, with a plan that
// can be shown first.

#include <algorithm>
#include <exception>
#include <map>
#include <thread>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "repair/damage_repair.hpp"
#include "status/look.hpp"
#include "sync/stash.hpp"
#include "tracked/git_locks.hpp"
#include "tracked/locks.hpp"
#include "tracked/seed.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;
using Step = RepairAction::Step;

namespace {

fs::path seed_as_is() { return detail::tracked_dir_as_is() / "seed"; }

// Any failure of the git call yields std::nullopt, and rewire_origin() reads that as origin not
// being set, so it adds origin instead of changing its URL.
std::optional<std::string> origin_of(const fs::path& worktree) {
  const GitOutput url =
      run_git(cli::origin_url(detail::path_to_text(worktree)), std::nullopt, cli::kInspect);
  if (!url) return std::nullopt;
  return *url;
}

// "prunable <reason>" of `git worktree list --porcelain`, by worktree path.
std::vector<PrunableWorktree> parse_prunable(std::string_view listing) {
  // In the porcelain listing a record's `worktree` line comes before its other lines, so `path`
  // holds the path of the record that a later `prunable` line belongs to.
  std::vector<PrunableWorktree> found;
  std::string path;
  for (const std::string_view line : detail::split_lines(listing)) {
    if (line.starts_with("worktree ")) {
      path = std::string(line.substr(9));
    } else if (line.starts_with("prunable")) {
      // Taking 8 characters drops the word `prunable`, and the trim drops the space before the
      // reason, so a bare `prunable` line gives an empty reason.
      found.push_back({path, std::string(detail::trim(line.substr(8)))});
    }
  }
  return found;
}

// repair() sets done before each step runs and this clears it, so a step that calls this is
// reported as failed and one that does not is reported as done.
void fail(RepairAction& action, std::string error) {
  action.done = false;
  action.error = std::move(error);
}

// A step that repair() will carry out; done, error and result are only filled in when it runs.
RepairAction planned(Step step, std::optional<Member> member, std::string subject) {
  RepairAction action;
  action.step = step;
  action.member = std::move(member);
  action.subject = std::move(subject);
  return action;
}

// A manual step, which repair() never runs. Its subject joins the problem and the detail as
// `problem: detail`, and the hint tells the person what to do.
RepairAction needs_person(std::optional<Member> member, std::string_view problem,
                          std::string detail, std::string hint) {
  RepairAction action;
  action.step = Step::NeedsPerson;
  action.member = std::move(member);
  action.subject = std::string(problem) + ": " + detail;
  action.manual = true;
  action.hint = std::move(hint);
  return action;
}

std::string_view settings_problem_name(const SettingsProblem& problem) {
  switch (problem.kind) {
    case SettingsProblem::Kind::CannotRead:
      return kProblemSettingsUnreadable;
    case SettingsProblem::Kind::NotAnObject:
      return kProblemSettingsInvalid;
    case SettingsProblem::Kind::SyncUnreadable:
      return kProblemSettingsSyncUnknown;
  }
  // Reached only for a value outside the three kinds; it falls back to the unreadable name.
  return kProblemSettingsUnreadable;
}

std::string hint_for(const HomeProblem& problem) {
  if (problem.problem == kProblemNoHome) {
    return "check KIV_HOME (or the variable that gave the home); nothing is created by looking";
  }
  if (problem.problem == kProblemHomeNotADirectory) {
    return "move the file aside, or point KIV_HOME at the home";
  }
  // Any other home problem, a missing permission among them, gets the advice about the owning
  // user.
  return "run as the user who owns the home, or give that user access to it";
}

// "tovan.log -> daemon.log, tovan.md -> live_context.md": what the migration
// moves for one agent.
std::string moves_of(const LegacyLayout& legacy, const std::string& agent) {
  // An agent with no files in the layout gets an empty text.
  std::string text;
  for (const LegacyFile& file : legacy.files) {
    if (file.agent != agent) continue;
    if (!text.empty()) text += ", ";
    text += detail::path_to_text(file.path.filename()) + " -> " + file.new_name;
  }
  return text;
}

// The migration runs once per thread (a worktree request runs it, and it
// requests worktrees); a thread of its own makes sure it runs now, whatever
// this thread did before.
std::string run_migration() {
  std::string error;
  // The lambda captures error by reference, and join() before the return keeps it alive while the
  // thread writes it. The catch keeps an exception from escaping the thread, where it would end
  // the program.
  std::thread([&error] {
    try {
      if (auto done = migrate_legacy_layout(false); !done) error = done.error().message();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }).join();
  // An empty text means the migration succeeded; repair() tells success from failure by this
  // alone.
  return error;
}

// The files of the agent the migration did not move into its worktree.
std::vector<std::string> left_behind(const LegacyLayout& legacy, const Member& member) {
  std::vector<std::string> left;
  const fs::path dir = detail::member_dir_as_is(member.kind, member.id);
  for (const LegacyFile& file : legacy.files) {
    if (file.agent != member.id) continue;
    // A file counts as moved only when its old path is gone and its new name exists in the
    // member's directory. Either condition failing lists it.
    if (detail::exists_following_links(file.path) ||
        !detail::exists_following_links(dir / file.new_name)) {
      left.push_back(detail::path_to_text(file.path.filename()));
    }
  }
  return left;
}

// Tracked changes and untracked files, or std::nullopt when git cannot say.
std::optional<std::size_t> changes_in(const fs::path& worktree) {
  const GitOutput out =
      run_git(cli::worktree_status(detail::path_to_text(worktree)), std::nullopt, cli::kInspect);
  if (!out) return std::nullopt;
  std::size_t count = 0;
  // The status output is a run of NUL-separated records, and the loop takes one record per pass.
  // Only records starting with `1 `, `2 `, `u ` or `? ` are counted; any other record is not.
  for (std::string_view rest = *out; !rest.empty();) {
    const auto end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    if (record.starts_with("1 ") || record.starts_with("2 ") || record.starts_with("u ") ||
        record.starts_with("? ")) {
      ++count;
    }
    // When no NUL follows, the current record is the last one and the loop ends; output that ends
    // in a NUL leaves rest empty after its last record.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return count;
}

// The step that puts the member's branch back, or why a person must.
std::optional<RepairAction> branch_step(const Member& member, const fs::path& dir,
                                        const fs::path& git_dir) {
  if (detail::has_rebase_marks(git_dir)) return std::nullopt;  // end-rebase comes first
  const std::string branch = branch_name(member.kind, member.id);
  const auto checked_out = detail::checked_out_branch(git_dir);
  if (checked_out == branch) return std::nullopt;
  const std::string wt = detail::path_to_text(dir);
  // With no branch checked out, switching could leave a commit made there without a branch, so the
  // step goes to a person.
  if (!checked_out) {
    return needs_person(member, kProblemDetachedHead, "no branch is checked out in " + wt,
                        "keep any commit made there on a branch, then git -C " + wt +
                            " switch " + branch);
  }
  const auto changes = changes_in(dir);
  // A switch is planned only when git reports exactly zero changes and no index.lock exists. A
  // nullopt count from a failing git is not equal to zero, so that case also goes to a person.
  if (changes == std::size_t{0} && !detail::exists_following_links(git_dir / "index.lock")) {
    // The subject records the branch that was found checked out, not the one the step switches to.
    return planned(Step::SwitchBranch, member, *checked_out);
  }
  return needs_person(member, kProblemForeignBranch,
                      "branch " + *checked_out + " is checked out, with files not committed",
                      "commit or move them, then git -C " + wt + " switch " + branch);
}

// The paths of a member's aside directories, for a message.
std::string paths_text(const std::vector<fs::path>& paths) {
  std::string text;
  // Two paths give `a, b`, and none gives an empty text.
  for (const fs::path& path : paths) text += (text.empty() ? "" : ", ") + detail::path_to_text(path);
  return text;
}

// The hint says `it` for one aside directory and `them` for more than one.
RepairAction leftovers_step(const Member& member, const std::vector<fs::path>& aside) {
  const std::string dir = detail::path_to_text(detail::member_dir_as_is(member.kind, member.id));
  return needs_person(member, kProblemSalvageLeftAside,
                      "what a salvage could not put back is in " + paths_text(aside),
                      "move what it holds into " + dir +
                          " by hand, choosing where an entry there has the same name, then "
                          "remove " +
                          std::string(aside.size() == 1 ? "it" : "them"));
}

// The lock at `path` among the member's spots (or, without a member, the
// seed's): a planned path is removed only if it is still one of the store's
// lock files and still stale by its rule.
LockRemoval remove_planned_lock(const std::optional<Member>& member, const std::string& path) {
  // A member's spots come from its worktree directory and branch, and the seed's spots cover steps
  // without a member. The step's subject is compared as text with each spot's path.
  const auto spots = member ? detail::member_lock_spots(
                                  detail::member_dir_as_is(member->kind, member->id),
                                  branch_name(member->kind, member->id))
                            : detail::seed_lock_spots(seed_as_is());
  for (const detail::LockSpot& spot : spots) {
    if (detail::path_to_text(spot.path) == path) return detail::remove_if_stale(spot);
  }
  // A subject that matches no spot reports NoLock, which repair() counts as done.
  return LockRemoval::NoLock;
}

std::string counts_text(const ObjectCounts& counts) {
  // For example, 12 loose objects and 1 pack give `12 loose objects, 1 pack`.
  return std::to_string(counts.loose) + " loose objects, " + std::to_string(counts.packs) +
         (counts.packs == 1 ? " pack" : " packs");
}

}  // namespace

std::string_view repair_step_name(Step step) noexcept {
  switch (step) {
    case Step::CompleteSeed:
      return "complete-seed";
    case Step::PruneWorktrees:
      return "prune-worktree";
    case Step::RemoveStaleLock:
      return "remove-stale-lock";
    case Step::EndRebase:
      return "end-rebase";
    case Step::RestoreStash:
      return "restore-stash";
    case Step::RewireOrigin:
      return "rewire-origin";
    case Step::SalvageWorktree:
      return "salvage-worktree";
    case Step::MigrateLegacy:
      return "migrate-legacy";
    case Step::SwitchBranch:
      return "switch-branch";
    case Step::NeedsPerson:
      return "needs-a-person";
    case Step::RepairObject:
      return "repair-object";
    case Step::RepairRef:
      return "repair-ref";
    case Step::RebuildIndex:
      return "rebuild-index";
    case Step::RecommitWorktree:
      return "recommit-worktree";
    case Step::RunMaintenance:
      return "run-maintenance";
  }
  // Reached only for a value outside the enumerators.
  return "complete-seed";
}

// Gives an empty list, not an error, when the seed has no HEAD or git fails. The planner then
// plans no prune steps, and repair() sees nothing left registered.
std::vector<PrunableWorktree> prunable_worktrees() {
  const fs::path seed = seed_as_is();
  if (!detail::exists_following_links(seed / "HEAD")) return {};
  const GitOutput listing =
      run_git(cli::worktree_list(detail::path_to_text(seed)), std::nullopt, cli::kInspect);
  if (!listing) return {};
  return parse_prunable(*listing);
}

TrackedResult<void> prune_worktrees() {
  const fs::path seed = seed_as_is();
  const auto lock = detail::lock_seed(detail::kSeedPatience);
  // If the seed lock cannot be had within kSeedPatience, the I/O error is returned and nothing is
  // pruned.
  if (!lock) return std::unexpected(TrackedError::io(lock.error()));
  // Registrations that only look dead because the home moved are repaired
  // first, not pruned.
  const GitOutput pruned = detail::prune_seed_worktrees(seed);
  if (!pruned) return std::unexpected(from_git_failure(pruned.error()));
  return {};
}

// Returns false when origin already has the configured URL, true when it was set or added, and an
// error when no remote_url is configured or git fails.
TrackedResult<bool> rewire_origin(const fs::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (!settings.remote_url) {
    return std::unexpected(TrackedError::git_failed("no remote_url is configured"));
  }
  const std::string wt = detail::path_to_text(worktree);
  const auto current = origin_of(worktree);
  if (current == settings.remote_url) return false;
  const cli::Args args = current ? cli::set_origin_url(wt, *settings.remote_url)
                                 : cli::add_origin(wt, *settings.remote_url);
  if (const GitOutput done = run_git(args, std::nullopt, cli::kRemoteWiring); !done) {
    return std::unexpected(from_git_failure(done.error()));
  }
  return true;
}

std::vector<RepairAction> plan_repair(const RepairOptions& options) {
  std::vector<RepairAction> plan;
  const HomeCheck check = check_home();
  bool blind = !check.usable;  // parts of the home cannot be looked into
  for (const HomeProblem& problem : check.problems) {
    // The legacy layout is not left to a person; it becomes MigrateLegacy steps below.
    if (problem.problem == kProblemLegacyLayout) continue;
    // A permission problem makes the rest uninspectable, so only the home problems are returned.
    if (problem.problem == kProblemNoPermission) blind = true;
    plan.push_back(needs_person(std::nullopt, problem.problem, problem.detail, hint_for(problem)));
  }
  if (blind) return plan;
  const auto settings = read_sync_settings(check.location.path);
  // Unreadable settings are reported, but planning goes on without a remote_url or a last failure
  // reason.
  if (!settings) {
    plan.push_back(needs_person(
        std::nullopt, settings_problem_name(settings.error()),
        "settings.json " + settings.error().detail,
        settings.error().kind == SettingsProblem::Kind::CannotRead
            ? "give this user access to it, or run as its owner"
            : "fix it, or move it aside; the store will not overwrite what it cannot read"));
  }

  // First: a stale config.lock or HEAD.lock of the seed stops the steps
  // below that change the seed.
  for (const GitLock& lock : seed_git_locks()) {
    if (lock.stale) {
      plan.push_back(planned(Step::RemoveStaleLock, std::nullopt, detail::path_to_text(lock.path)));
    }
  }
  const LegacyLayout legacy = legacy_layout();
  // The plan has one MigrateLegacy step per agent with old files, plus one seed-wide step for the
  // old repository; repair() runs the migration once for all of them.
  for (const std::string& agent : legacy.agents()) {
    plan.push_back(planned(Step::MigrateLegacy, Member{TrackedKind::Agent, agent}, moves_of(legacy, agent)));
  }
  if (legacy.old_repository) {
    plan.push_back(planned(Step::MigrateLegacy, std::nullopt,
                    "remove the old repository " +
                        detail::path_to_text(detail::tracked_dir_as_is() / ".git")));
  }
  if (seed_state() == SeedState::Incomplete) {
    plan.push_back(planned(Step::CompleteSeed, std::nullopt, detail::path_to_text(seed_as_is())));
  }
  for (const PrunableWorktree& dead : prunable_worktrees()) {
    plan.push_back(planned(Step::PruneWorktrees, std::nullopt, dead.path + " (" + dead.reason + ")"));
  }
  const std::optional<std::string> remote_url = settings ? settings->remote_url : std::nullopt;
  const std::vector<Member> members = list_members();
  // Before anything else that needs git to read the branches.
  const detail::DamagePlan damage = detail::plan_damage(
      seed_as_is(), members, settings ? settings->last_failure_reason : std::nullopt);
  // The seed-wide object steps go before every member's steps.
  plan.insert(plan.end(), damage.objects.begin(), damage.objects.end());
  bool any_worktree = false;
  // Each kind's directory listed once, not once per member.
  const fs::path tracked = detail::tracked_dir_as_is();
  const auto agents_aside = detail::salvage_leftovers_in(tracked / kind_dir_name(TrackedKind::Agent));
  const auto projects_aside =
      detail::salvage_leftovers_in(tracked / kind_dir_name(TrackedKind::Project));
  for (const Member& member : detail::members_and_leftovers()) {
    const fs::path dir = detail::member_dir_as_is(member.kind, member.id);
    const auto& by_id = member.kind == TrackedKind::Agent ? agents_aside : projects_aside;
    const auto found = by_id.find(member.id);
    // A member with no aside directories gets an empty list.
    const std::vector<fs::path> aside = found == by_id.end() ? std::vector<fs::path>{} : found->second;
    // Without .git the directory is no worktree. An existing directory is salvaged, a missing one
    // gets nothing, and apart from leftovers no other step is planned for that member.
    if (!detail::exists_following_links(dir / ".git")) {
      if (detail::exists_following_links(dir)) {
        plan.push_back(planned(Step::SalvageWorktree, member, detail::path_to_text(dir)));
      }
      if (!aside.empty()) plan.push_back(leftovers_step(member, aside));
      continue;
    }
    any_worktree = true;
    // The member's damage steps come before its lock, rebase, stash and branch steps.
    for (RepairAction& mend : damage.of(member)) plan.push_back(std::move(mend));
    if (const auto lock = index_lock(member.kind, member.id); lock && lock->stale) {
      plan.push_back(planned(Step::RemoveStaleLock, member, detail::path_to_text(lock->path)));
    }
    for (const GitLock& lock : member_git_locks(member.kind, member.id)) {
      if (lock.stale) {
        plan.push_back(planned(Step::RemoveStaleLock, member, detail::path_to_text(lock.path)));
      }
    }
    const auto git_dir = detail::worktree_git_dir(dir);
    // A git dir that cannot be found skips both the rebase check and the branch check.
    if (git_dir && detail::has_rebase_marks(*git_dir)) {
      plan.push_back(planned(Step::EndRebase, member, detail::path_to_text(dir)));
    }
    // There is one step per stash entry, with the entry's commit as its subject; repair() judges
    // the step by whether that commit is still in the stash.
    for (const StashEntry& entry : stash_entries(member.kind, member.id)) {
      plan.push_back(planned(Step::RestoreStash, member, entry.commit));
    }
    if (git_dir) {
      if (auto step = branch_step(member, dir, *git_dir)) plan.push_back(std::move(*step));
    }
    if (!aside.empty()) plan.push_back(leftovers_step(member, aside));
  }
  // `origin` lives in the seed's configuration, which every worktree shares:
  // one change mends them all.
  if (remote_url && any_worktree && seed_state() == SeedState::Complete) {
    if (const auto origin = origin_of(seed_as_is()); origin != remote_url) {
      RepairAction rewire = planned(Step::RewireOrigin, std::nullopt, origin.value_or(""));
      // Without rewire_origin the step is manual: it is listed with a hint, and repair() skips it.
      if (!options.rewire_origin) {
        rewire.manual = true;
        rewire.hint = "--rewire points it at " + *remote_url;
      }
      plan.push_back(std::move(rewire));
    }
  }
  // Last: it takes longest, and the steps above may leave objects behind.
  if (const auto counts = seed_object_counts(); counts && needs_maintenance(*counts)) {
    plan.push_back(planned(Step::RunMaintenance, std::nullopt,
                           detail::path_to_text(seed_as_is()) + " (" + counts_text(*counts) + ")"));
  }
  return plan;
}

std::vector<RepairAction> repair(const RepairOptions& options) {
  // The plan is made again from the current state, so what runs is what plan_repair() would list
  // now.
  std::vector<RepairAction> actions = plan_repair(options);
  // The layout is read before any step runs, so left_behind() checks the files that existed before
  // the migration.
  const LegacyLayout legacy = legacy_layout();
  bool pruned = false;
  bool migrated = false;
  std::string migration_error;
  std::map<std::string, std::vector<StashEntry>> kept;  // by branch, after the restore
  detail::DamageRepairRun damage;
  for (std::size_t index = 0; index < actions.size(); ++index) {
    RepairAction& action = actions[index];
    // Manual steps are never run and are never marked done or skipped.
    if (action.manual) continue;
    // before_step gets each step's index and may stop the run. This step and every later
    // non-manual one are then marked skipped, and none of them runs.
    if (options.before_step && !options.before_step(index, action)) {
      for (std::size_t rest = index; rest < actions.size(); ++rest) {
        if (!actions[rest].manual) actions[rest].skipped = true;
      }
      break;
    }
    action.done = true;
    const auto member = action.member;
    // Seed-wide steps have no member and an empty dir. RestoreStash, SwitchBranch and
    // SalvageWorktree are always planned with a member, so they dereference it directly.
    const fs::path dir = member ? detail::member_dir_as_is(member->kind, member->id) : fs::path();
    switch (action.step) {
      case Step::MigrateLegacy:
        // The migration runs for the first MigrateLegacy step only. Later steps reuse its error,
        // so one failure fails all of them.
        if (!migrated) {
          migrated = true;
          migration_error = run_migration();
        }
        if (!migration_error.empty()) {
          fail(action, migration_error);
        } else if (!member) {
          // The seed-wide step checks only that the old .git is gone.
          if (detail::exists_following_links(detail::tracked_dir_as_is() / ".git")) {
            fail(action, "it is still there (see the warning above)");
          }
        } else if (const auto left = left_behind(legacy, *member); !left.empty()) {
          std::string names;
          for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
          fail(action, "not moved: " + names + " (see the warnings above)");
        }
        break;
      case Step::CompleteSeed:
        if (auto seed = ensure_seed_repo(); !seed) fail(action, seed.error().message());
        break;
      case Step::PruneWorktrees:
        // One prune serves every PruneWorktrees step; each step then checks its own worktree
        // against what git still lists.
        if (!pruned) {
          pruned = true;
          if (auto done = prune_worktrees(); !done) fail(action, done.error().message());
        }
        if (action.error.empty()) {
          const auto left = prunable_worktrees();
          // The subject is `path (reason)`, so a step fails while any prunable entry with that
          // path remains, whatever its reason now.
          if (std::ranges::any_of(left, [&](const PrunableWorktree& w) {
                return action.subject.starts_with(w.path + " (");
              })) {
            fail(action, "git still has it registered");
          }
        }
        break;
      case Step::RemoveStaleLock:
        switch (remove_planned_lock(member, action.subject)) {
          case LockRemoval::Removed:
          case LockRemoval::NoLock:
            break;
          case LockRemoval::NotStale:
            fail(action, "it was used again and is no longer stale");
            break;
          case LockRemoval::Failed:
            fail(action, "it could not be removed");
            break;
        }
        break;
      case Step::EndRebase: {
        // The abort's own result is ignored; the outcome is judged by whether the rebase marks are
        // gone afterwards.
        static_cast<void>(abort_interrupted_rebase(dir));
        const auto git_dir = detail::worktree_git_dir(dir);
        if (git_dir && detail::has_rebase_marks(*git_dir)) {
          fail(action, "the rebase is still under way");
        }
        break;
      }
      case Step::RestoreStash: {
        const std::string branch = branch_name(member->kind, member->id);
        // The stranded entries are restored once per branch, and the entries still in the stash
        // are kept. Later steps for the same branch only look up their own commit.
        if (!kept.contains(branch)) {
          static_cast<void>(restore_stranded_entries(dir, branch));
          kept[branch] = stash_entries(member->kind, member->id);
        }
        const auto& left = kept[branch];
        // A step fails when its commit is still among the entries left after the restore.
        if (std::ranges::any_of(left,
                                [&](const StashEntry& e) { return e.commit == action.subject; })) {
          fail(action, "kept in the stash: a file it holds changed since");
        }
        break;
      }
      case Step::SwitchBranch: {
        const std::string branch = branch_name(member->kind, member->id);
        const GitOutput switched = run_git(
            cli::switch_to_branch(detail::path_to_text(dir), branch), std::nullopt, cli::kSetup);
        if (!switched) fail(action, from_git_failure(switched.error()).message());
        break;
      }
      case Step::RewireOrigin:
        // The settings are read again here; the URL seen while planning is not used.
        if (auto done = rewire_origin(seed_as_is()); !done) fail(action, done.error().message());
        break;
      case Step::SalvageWorktree: {
        const auto done = ensure_member_worktree(member->kind, member->id);
        // What is left aside says more than git's words of the add that
        // preceded the salvage.
        if (const auto aside = salvage_leftovers(member->kind, member->id); !aside.empty()) {
          fail(action, "left aside in " + paths_text(aside) +
                           ": what could not go back without loss (the lines above say what "
                           "and why)");
        } else if (!done) {
          fail(action, done.error().message());
        }
        break;
      }
      case Step::RepairObject:
      case Step::RepairRef:
      case Step::RebuildIndex:
      case Step::RecommitWorktree:
        // All damage steps share one DamageRepairRun, so what the first object or member step did
        // is there for the later ones.
        damage.carry_out(action);
        break;
      case Step::RunMaintenance:
        // Passing true runs gc even if the counts fell below the limits after planning; the result
        // shows the counts before and after.
        if (const auto ran = run_maintenance(true); !ran) {
          fail(action, ran.error().message());
        } else {
          action.result = counts_text(ran->before) + " -> " + counts_text(ran->after);
        }
        break;
      case Step::NeedsPerson:
        break;  // manual: never reached
    }
  }
  return actions;
}

}  // namespace kiv
