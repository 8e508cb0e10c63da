// Replaying an agent's commits onto the remote's copy of its branch, away
// from the agent's worktree.
//
// The replay runs in a scratch worktree of the seed repository, made for it
// with a detached HEAD beside the seed (<tracked>/.sync-scratch/<branch>) and
// removed after, so that a rebase that stops, or a process killed half way,
// leaves nothing the agent sees in the middle of anything. A scratch
// worktree a killed process left is removed by the next sync of the branch.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/git.hpp"

namespace kiv::detail {

// Replays the commits of `from` (the branch's commit) that
// refs/remotes/origin/<branch> lacks onto it, conflicting hunks settled in
// favour of the replayed commits. Returns the commit the replay ended at,
// or the rebase's failure (it stopped on a conflict it cannot settle) or
// that of making the scratch worktree.
std::expected<std::string, GitError> replay_onto_origin(const std::filesystem::path& worktree,
                                                        std::string_view branch,
                                                        std::string_view from);

// Removes the branch's scratch worktree if a killed sync left one: its
// registration in the seed, then its files. No git command is run.
void remove_scratch_leftover(const std::filesystem::path& worktree, std::string_view branch);

}  // namespace kiv::detail
