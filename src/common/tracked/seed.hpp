// What the worktree requests use of the seed repository's upkeep.
#pragma once

#include <filesystem>
#include <vector>

#include "kiv/git.hpp"

namespace kiv::detail {

// `git worktree prune` in the seed, for the one case that needs it (a member
// directory is gone while git still has it registered, which keeps its
// branch from being checked out again). git keeps absolute paths in both
// directions, so after the home moved every registration looks dead to a
// prune: every member worktree of the seed is repaired first. The caller
// holds the seed lock. Returns the prune's outcome.
GitOutput prune_seed_worktrees(const std::filesystem::path& seed);

// Whether the member worktree at `dir` and its registration in the seed
// still name each other (its `.git` file names a private directory of the
// seed that names `dir`/.git back); false after the home moved. A few file
// reads, no git command.
bool registration_matches(const std::filesystem::path& seed, const std::filesystem::path& dir);

// `git worktree repair` of the worktrees at `dirs`, which points the seed's
// registrations and the worktrees' `.git` files at each other again. The
// caller holds the seed lock.
void repair_registrations(const std::filesystem::path& seed,
                          const std::vector<std::filesystem::path>& dirs);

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
