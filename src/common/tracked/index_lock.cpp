// The lock files of a member and of the seed as status reports them and a
// handout or a repair removes them: a worktree's index.lock with its own
// public functions, and the others git leaves (git_locks.hpp).

#include <algorithm>

#include "git/layout.hpp"
#include "kiv/status.hpp"
#include "kiv/tracked.hpp"
#include "status/look.hpp"
#include "tracked/git_locks.hpp"
#include "util/fs.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

std::optional<IndexLock> index_lock_of(const fs::path& worktree, std::string_view branch) {
  const auto spots = detail::member_lock_spots(worktree, branch);
  if (spots.empty()) return std::nullopt;
  const auto lock = detail::examine_lock(spots.front());  // index.lock comes first
  if (!lock) return std::nullopt;
  return IndexLock{lock->path, lock->size, lock->age, lock->stale};
}

std::vector<GitLock> present(const std::vector<detail::LockSpot>& spots) {
  std::vector<GitLock> locks;
  for (const detail::LockSpot& spot : spots) {
    if (auto lock = detail::examine_lock(spot)) locks.push_back(std::move(*lock));
  }
  return locks;
}

// A member's spots without its index.lock, which has a field of its own.
std::vector<detail::LockSpot> other_member_spots(const fs::path& worktree, std::string_view branch) {
  auto spots = detail::member_lock_spots(worktree, branch);
  if (!spots.empty()) spots.erase(spots.begin());
  return spots;
}

}  // namespace

std::optional<IndexLock> index_lock(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::nullopt;
  return index_lock_of(detail::member_dir_as_is(kind, id), branch_name(kind, id));
}

LockRemoval remove_stale_index_lock(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return LockRemoval::NoLock;
  const auto spots = detail::member_lock_spots(member_dir(kind, id), branch_name(kind, id));
  if (spots.empty()) return LockRemoval::NoLock;
  return detail::remove_if_stale(spots.front());
}

void clear_stale_index_lock(TrackedKind kind, std::string_view id) {
  static_cast<void>(remove_stale_index_lock(kind, id));
}

void clear_stale_index_lock(std::string_view id) { clear_stale_index_lock(TrackedKind::Agent, id); }

std::vector<GitLock> member_git_locks(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return {};
  return present(other_member_spots(detail::member_dir_as_is(kind, id), branch_name(kind, id)));
}

std::vector<GitLock> seed_git_locks() {
  const fs::path seed = detail::tracked_dir_as_is() / "seed";
  if (!detail::exists_following_links(seed / "HEAD")) return {};
  return present(detail::seed_lock_spots(seed));
}

void clear_stale_git_locks(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return;
  const fs::path worktree = member_dir(kind, id);
  for (const auto& spot : detail::member_lock_spots(worktree, branch_name(kind, id))) {
    static_cast<void>(detail::remove_if_stale(spot));
  }
  // The seed's are every member's: whichever request comes first clears them.
  for (const auto& spot : detail::seed_lock_spots(seed_repo_dir())) {
    static_cast<void>(detail::remove_if_stale(spot));
  }
}

}  // namespace kiv
