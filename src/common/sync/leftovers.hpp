// What an interrupted sync can leave in a worktree, and how it is put right.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv::detail {

// Before a worktree is handed out or synced: a rebase that a killed sync
// left under way is ended without losing what was written since (see
// abort_interrupted_rebase()), and entries for `branch` that a killed sync
// left in the stash are put back. Costs a few file reads and no git command
// when there is nothing to put right.
void recover_sync_leftovers(const std::filesystem::path& worktree, std::string_view branch);

// Ends a rebase that stopped in the sync that started it. Nothing
// uncommitted is at risk then: the sync stashed it before the rebase.
void end_stopped_rebase(const std::filesystem::path& worktree);

}  // namespace kiv::detail
