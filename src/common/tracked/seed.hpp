// What the worktree requests use of the seed repository's upkeep.
#pragma once

#include <filesystem>

namespace kiv::detail {

// `git worktree prune` in the seed under the seed lock; skipped when the lock
// or git is not to be had, since a prune only tidies.
void prune_seed_worktrees(const std::filesystem::path& seed);

// Whether a bootstrap finished: HEAD names main, and main exists. HEAD alone
// is there from the first command on.
bool seed_is_complete(const std::filesystem::path& seed);

}  // namespace kiv::detail
