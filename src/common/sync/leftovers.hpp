// What an interrupted sync can leave in a worktree, and how it is put right.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv::detail {

// Before a worktree is handed out or synced: a move of the branch that a
// killed sync left half made is finished (see finish_interrupted_move()),
// the branch's scratch worktree a killed sync left is removed, and a rebase
// under way in the worktree (an earlier version of the store, or a person,
// started it) is ended without losing what was written since (see
// abort_interrupted_rebase()). Costs a few file reads and no git command
// when there is nothing to put right.
void recover_sync_leftovers(const std::filesystem::path& worktree, std::string_view branch);

}  // namespace kiv::detail
