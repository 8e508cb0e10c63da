// Repair on a person's request: the same steps the store takes on its own
// when a worktree is handed out, for every member at once, with a plan that
// can be shown first.

#include <algorithm>
#include <map>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "status/look.hpp"
#include "sync/stash.hpp"
#include "tracked/locks.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;
using Step = RepairAction::Step;

namespace {

// Only builds the path; nothing on disk is made.
fs::path seed_as_is() { return detail::tracked_dir_as_is() / "seed"; }

std::optional<std::string> origin_of(const fs::path& worktree) {
  const GitOutput url =
      run_git(cli::origin_url(detail::path_to_text(worktree)), std::nullopt, cli::kInspect);
  // Any failure, including a worktree with no origin, gives std::nullopt.
  if (!url) return std::nullopt;
  return *url;
}

// "prunable <reason>" of `git worktree list --porcelain`, by worktree path.
std::vector<PrunableWorktree> parse_prunable(std::string_view listing) {
  std::vector<PrunableWorktree> found;
  std::string path;
  for (const std::string_view line : detail::split_lines(listing)) {
    if (line.starts_with("worktree ")) {
      // The path comes from the last "worktree " line (9 characters), and each "prunable" line is
      // paired with the worktree record it follows.
      path = std::string(line.substr(9));
    } else if (line.starts_with("prunable")) {
      // The reason is the rest of the line, trimmed; a bare "prunable" gives an empty reason.
      found.push_back({path, std::string(detail::trim(line.substr(8)))});
    }
  }
  return found;
}

void fail(RepairAction& action, std::string error) {
  // Undoes the done flag that repair() sets before each step.
  action.done = false;
  action.error = std::move(error);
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
  }
  // Reached only by a value outside the enumeration.
  return "complete-seed";
}

std::vector<PrunableWorktree> prunable_worktrees() {
  const fs::path seed = seed_as_is();
  // Without a seed HEAD, or when the listing fails, nothing is reported as prunable.
  if (!detail::exists_following_links(seed / "HEAD")) return {};
  const GitOutput listing =
      run_git(cli::worktree_list(detail::path_to_text(seed)), std::nullopt, cli::kInspect);
  if (!listing) return {};
  return parse_prunable(*listing);
}

TrackedResult<void> prune_worktrees() {
  const fs::path seed = seed_as_is();
  // The prune runs only while the seed lock is held; failing to take it within the patience is an
  // I/O error.
  const auto lock = detail::lock_seed(detail::kSeedPatience);
  if (!lock) return std::unexpected(TrackedError::io(lock.error()));
  const GitOutput pruned =
      run_git(cli::worktree_prune(detail::path_to_text(seed)), std::nullopt, cli::kSetup);
  if (!pruned) return std::unexpected(from_git_failure(pruned.error()));
  return {};
}

TrackedResult<bool> rewire_origin(const fs::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (!settings.remote_url) {
    return std::unexpected(TrackedError::git_failed("no remote_url is configured"));
  }
  const std::string wt = detail::path_to_text(worktree);
  const auto current = origin_of(worktree);
  // false means nothing changed: origin already had the configured URL.
  if (current == settings.remote_url) return false;
  // set-url when an origin could be read; otherwise origin is added. origin_of gives std::nullopt
  // on any failure, so a read failure also leads to an add.
  const cli::Args args = current ? cli::set_origin_url(wt, *settings.remote_url)
                                 : cli::add_origin(wt, *settings.remote_url);
  if (const GitOutput done = run_git(args, std::nullopt, cli::kRemoteWiring); !done) {
    return std::unexpected(from_git_failure(done.error()));
  }
  return true;
}

std::vector<RepairAction> plan_repair(const RepairOptions& options) {
  // The plan's order is seed, then prunes, then members in list_members() order; every action
  // starts with done false.
  std::vector<RepairAction> plan;
  if (seed_state() == SeedState::Incomplete) {
    plan.push_back(
        {Step::CompleteSeed, std::nullopt, detail::path_to_text(seed_as_is()), false, {}});
  }
  for (const PrunableWorktree& dead : prunable_worktrees()) {
    plan.push_back(
        {Step::PruneWorktrees, std::nullopt, dead.path + " (" + dead.reason + ")", false, {}});
  }
  const std::optional<std::string> remote_url =
      options.rewire_origin ? load_sync_settings().remote_url : std::nullopt;
  for (const Member& member : list_members()) {
    const fs::path dir = detail::member_dir_as_is(member.kind, member.id);
    if (!detail::exists_following_links(dir / ".git")) {
      plan.push_back({Step::SalvageWorktree, member, detail::path_to_text(dir), false, {}});
      // A member without .git gets only the salvage step; nothing else in it is looked at.
      continue;
    }
    if (const auto lock = index_lock(member.kind, member.id); lock && lock->stale) {
      plan.push_back({Step::RemoveStaleLock, member, detail::path_to_text(lock->path), false, {}});
    }
    if (const auto git_dir = detail::worktree_git_dir(dir);
        git_dir && detail::has_rebase_marks(*git_dir)) {
      plan.push_back({Step::EndRebase, member, detail::path_to_text(dir), false, {}});
    }
    for (const StashEntry& entry : stash_entries(member.kind, member.id)) {
      plan.push_back({Step::RestoreStash, member, entry.commit, false, {}});
    }
    if (remote_url) {
      if (const auto origin = origin_of(dir); origin != remote_url) {
        // A worktree without a readable origin is recorded with an empty subject.
        plan.push_back({Step::RewireOrigin, member, origin.value_or(""), false, {}});
      }
    }
  }
  return plan;
}

std::vector<RepairAction> repair(const RepairOptions& options) {
  std::vector<RepairAction> actions = plan_repair(options);
  bool pruned = false;
  std::map<std::string, std::vector<StashEntry>> kept;  // by branch, after the restore
  for (RepairAction& action : actions) {
    // Each action starts as done, and fail() clears it.
    action.done = true;
    const auto member = action.member;
    const fs::path dir = member ? detail::member_dir_as_is(member->kind, member->id) : fs::path();
    switch (action.step) {
      case Step::CompleteSeed:
        if (auto seed = ensure_seed_repo(); !seed) fail(action, seed.error().message());
        break;
      case Step::PruneWorktrees:
        // One prune serves every PruneWorktrees action. Each action then checks that its own path
        // is no longer listed.
        if (!pruned) {
          pruned = true;
          if (auto done = prune_worktrees(); !done) fail(action, done.error().message());
        }
        if (action.error.empty()) {
          const auto left = prunable_worktrees();
          if (std::ranges::any_of(left, [&](const PrunableWorktree& w) {
                // The subject is "<path> (<reason>)", so a match on "<path> (" means git still
                // lists that worktree.
                return action.subject.starts_with(w.path + " (");
              })) {
            fail(action, "git still has it registered");
          }
        }
        break;
      case Step::RemoveStaleLock:
        switch (remove_stale_index_lock(member->kind, member->id)) {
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
        // The result is not used; success is judged by whether the rebase marks are gone.
        static_cast<void>(abort_interrupted_rebase(dir));
        const auto git_dir = detail::worktree_git_dir(dir);
        if (git_dir && detail::has_rebase_marks(*git_dir)) {
          fail(action, "the rebase is still under way");
        }
        break;
      }
      case Step::RestoreStash: {
        const std::string branch = branch_name(member->kind, member->id);
        // Stranded entries are restored once per branch, and what is still stashed is kept. Each
        // RestoreStash action then fails only if its own commit is still among them.
        if (!kept.contains(branch)) {
          static_cast<void>(restore_stranded_entries(dir, branch));
          kept[branch] = stash_entries(member->kind, member->id);
        }
        const auto& left = kept[branch];
        if (std::ranges::any_of(left,
                                [&](const StashEntry& e) { return e.commit == action.subject; })) {
          fail(action, "kept in the stash: a file it holds changed since");
        }
        break;
      }
      case Step::RewireOrigin:
        if (auto done = rewire_origin(dir); !done) fail(action, done.error().message());
        break;
      case Step::SalvageWorktree:
        // The worktree is made again from the seed; a failure keeps the store's message.
        if (auto done = ensure_member_worktree(member->kind, member->id); !done) {
          fail(action, done.error().message());
        }
        break;
    }
  }
  return actions;
}

}  // namespace kiv
