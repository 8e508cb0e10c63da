// What the worktree requests use of the seed repository's upkeep.
#pragma once

#include <filesystem>

namespace kiv::detail {

// `git worktree prune` in the seed under the seed lock; skipped when the lock
// or git is not to be had, since a prune only tidies.
void prune_seed_worktrees(const std::filesystem::path& seed);

// The seed's info/attributes, which every worktree of the seed reads before
// any attributes file of the user's or of a worktree: the agent's log keeps
// both sides' lines when two machines appended to it. Written when its
// content is not the store's; a failure to write is ignored (the merge then
// falls back to the store's usual rule).
void ensure_seed_attributes(const std::filesystem::path& seed);

// Whether a bootstrap finished: HEAD names main, and main exists. HEAD alone
// is there from the first command on.
bool seed_is_complete(const std::filesystem::path& seed);

}  // namespace kiv::detail
