// Member worktrees: one linked worktree of the seed repository per agent or
// project, on a branch of its own.

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"
#include "sync/leftovers.hpp"
#include "tracked/case_twin.hpp"
#include "tracked/locks.hpp"
#include "tracked/seed.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

bool says_branch_or_directory_exists(const std::string& stderr_text) {
  return detail::contains_ignoring_case(stderr_text, "already exists") ||
         detail::contains_ignoring_case(stderr_text, "already used by worktree");
}

// The second attempt: prune registrations whose directories are gone (which
// frees their branches; every other worktree's registration is repaired
// first), then attach the existing branch. A directory that is filled but is
// no worktree is salvaged. Runs under the seed lock.
TrackedResult<fs::path> attach_existing_branch(const fs::path& seed_dir, const std::string& seed,
                                               const std::string& rel, const std::string& branch,
                                               const fs::path& dir) {
  static_cast<void>(detail::prune_seed_worktrees(seed_dir));
  const GitOutput added =
      run_git(cli::worktree_add_existing_branch(seed, rel, branch), std::nullopt, cli::kSetup);
  if (added) return dir;
  const GitError& error = added.error();
  switch (error.kind()) {
    case GitError::Kind::SpawnFailed:
      return std::unexpected(from_git_failure(error));
    case GitError::Kind::TimedOut:
      return std::unexpected(TrackedError::git_failed("worktree add (fallback) timed out"));
    case GitError::Kind::WaitFailed:
    case GitError::Kind::InvalidArgument:
      return std::unexpected(TrackedError::io(error.io_error()));
    case GitError::Kind::NonZeroExit:
      break;
  }
  const bool filled_but_no_worktree =
      detail::contains_ignoring_case(error.stderr_text(), "already exists") &&
      detail::exists_following_links(dir) && !detail::exists_following_links(dir / ".git");
  if (filled_but_no_worktree) {
    auto salvaged = salvage_worktree(seed, rel, branch, dir, cli::kSetup);
    if (salvaged) return dir;
    // The worktree was made but entries are left aside: that, with where
    // they are, is what the caller must hear; git's "already exists" would
    // say the opposite of what happened.
    if (detail::exists_following_links(dir / ".git")) return std::unexpected(salvaged.error());
  }
  return std::unexpected(TrackedError::worktree_failed(error.stderr_text()));
}

}  // namespace

TrackedResult<fs::path> ensure_member_worktree(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  const auto seed_dir = ensure_seed_repo();
  if (!seed_dir) return std::unexpected(seed_dir.error());

  const fs::path dir = member_dir(kind, id);
  const std::string branch = branch_name(kind, id);
  // Before anything looks at `dir`: where case is ignored, it is the twin's.
  if (const auto twin = detail::case_twin_of_new_member(kind, id)) {
    return std::unexpected(TrackedError::worktree_failed(
        quoted_form(id) + " differs only by case from the existing " + quoted_form(*twin) +
        ", whose directory and branch it would share where case is ignored"));
  }
  if (detail::entry_exists(dir / ".git") && !detail::registration_matches(*seed_dir, dir)) {
    // The home moved (git keeps absolute paths), or a registration was
    // pruned: repaired before anything could prune it for good.
    if (const auto lock = detail::lock_seed(detail::kSeedPatience); lock) {
      detail::repair_registrations(*seed_dir, {dir});
    }
  }
  if (detail::exists_following_links(dir / ".git")) {
    clear_stale_git_locks(kind, id);
    // Before the caller writes or commits anything: a rebase a killed sync
    // left behind keeps HEAD detached, and files a killed sync stashed are
    // out of the worktree.
    detail::recover_sync_leftovers(dir, branch);
    return dir;
  }

  const auto lock = detail::lock_seed(detail::kSeedPatience);
  if (!lock) return std::unexpected(TrackedError::io(lock.error()));
  // Made by another request while this one waited.
  if (detail::exists_following_links(dir / ".git")) return dir;

  const std::string seed = detail::path_to_text(*seed_dir);
  const std::string rel = "../" + std::string(kind_dir_name(kind)) + "/" + std::string(id);
  const GitOutput added =
      run_git(cli::worktree_add_new_branch(seed, rel, branch), std::nullopt, cli::kSetup);
  if (added) return dir;
  const GitError& error = added.error();
  switch (error.kind()) {
    case GitError::Kind::SpawnFailed:
      return std::unexpected(from_git_failure(error));
    case GitError::Kind::TimedOut:
      return std::unexpected(TrackedError::git_failed("worktree add timed out"));
    case GitError::Kind::WaitFailed:
    case GitError::Kind::InvalidArgument:
      return std::unexpected(TrackedError::io(error.io_error()));
    case GitError::Kind::NonZeroExit:
      break;
  }
  if (!says_branch_or_directory_exists(error.stderr_text())) {
    return std::unexpected(TrackedError::worktree_failed(error.stderr_text()));
  }
  return attach_existing_branch(*seed_dir, seed, rel, branch, dir);
}

TrackedResult<fs::path> ensure_worktree(std::string_view agent) {
  auto dir = ensure_member_worktree(TrackedKind::Agent, agent);
  if (dir) wire_origin(*dir);
  return dir;
}

}  // namespace kiv
