// The lock files git takes in the store's repositories, which a git killed
// at the wrong moment leaves behind, and the store's rule for each: when one
// can only be a dead git's and may go. Which belong to a member (its
// worktree's own, and its branch's) and which to the seed as a whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/status.hpp"

namespace kiv::detail {

// How long git holds a lock decides how old it must be before nothing but a
// dead git can be holding it.
enum class LockRule {
  // index.lock: empty and more than 60 s old. git writes the new index into
  // the lock before it renames it, so a lock with content may be one a
  // running git is still writing.
  EmptyAndOld,
  // A ref, HEAD, config or packed-refs lock: git holds it for the moment of
  // one update, so one more than 60 s old is a dead git's, whatever it holds.
  Old,
  // objects/maintenance.lock: held for a whole `git maintenance run`, which
  // on a big repository may take many minutes; only one more than an hour
  // old is taken for a dead one's.
  LongRun,
  // gc.pid, "<pid> <host>": git's own rule. Stale when more than 12 hours
  // old, when it names no process, or when it names a process of this host
  // that no longer runs; one of another host is left to its age.
  GcPid,
};

// Where a lock file may be, and the rule it is judged by.
struct LockSpot {
  std::string what;            // its path in its git directory, "refs/heads/a-tovan.lock"
  std::filesystem::path path;  // where it is
  LockRule rule = LockRule::Old;
};

// A member's: in the worktree's private git directory its index.lock (first)
// and HEAD.lock, and in the seed the locks of its branch and of the branch's
// remote-tracking branch. Empty when `worktree` has no readable .git.
std::vector<LockSpot> member_lock_spots(const std::filesystem::path& worktree,
                                        std::string_view branch);

// The seed's, shared by every worktree: HEAD.lock, config.lock,
// packed-refs.lock, refs/stash.lock, objects/maintenance.lock and gc.pid.
std::vector<LockSpot> seed_lock_spots(const std::filesystem::path& seed);

// The lock at `spot` judged by its rule; std::nullopt when there is none.
std::optional<GitLock> examine_lock(const LockSpot& spot);

// Removes the lock at `spot` when its rule calls it stale, writing the
// store's line about it ("tracked: removed stale <what> at <path> (<why>)",
// or the WARNING when removing fails). A lock that went meanwhile is NoLock.
LockRemoval remove_if_stale(const LockSpot& spot);

}  // namespace kiv::detail
