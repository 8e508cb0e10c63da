// Moving an agent's branch, and its worktree with it, onto a commit that
// holds the remote's work, without writing, moving or deleting a byte the
// agent has not committed.
//
// The move writes only the paths that differ between the branch's commit
// and the new one, and only when every one of them is exactly as the branch
// has it: no tracked edit (staged or not), no untracked or ignored file, no
// empty directory and no link where git would write. Anything else there is
// the agent's, and the move waits for it to be committed.
//
// A move is journaled in the worktree's private git directory, so that one a
// killed process cut short is finished by the next request, path by path,
// leaving alone whatever was written there since.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"
#include "kiv/sync.hpp"

namespace kiv::detail {

// One path that differs between two commits. A side that lacks it has mode
// "000000".
struct PathChange {
  std::string path;
  std::string old_mode;
  std::string new_mode;
  std::string old_blob;
  std::string new_blob;

  [[nodiscard]] bool in_old() const noexcept { return old_mode != "000000"; }
  [[nodiscard]] bool in_new() const noexcept { return new_mode != "000000"; }
};

// Every path that differs between the commits `from` and `to`.
std::expected<std::vector<PathChange>, GitError> path_changes(const std::filesystem::path& worktree,
                                                              std::string_view from,
                                                              std::string_view to);

// The first changed path (in `changes`, from the branch's commit to another)
// where moving the worktree would touch something the agent has not
// committed; std::nullopt when the move touches only committed bytes.
std::expected<std::optional<WaitingPath>, GitError> path_in_the_way(
    const std::filesystem::path& worktree, const std::vector<PathChange>& changes);

// Moves refs/heads/<branch> from `from` to `to`, and the worktree's files and
// index with it, for the `changes` between them, which path_in_the_way() has
// found free. Fails, leaving the journal for the next request, when git
// cannot write (another git holds the index, a full disk) or the branch no
// longer is at `from`.
std::expected<void, GitError> move_branch(const std::filesystem::path& worktree,
                                          std::string_view branch, std::string_view from,
                                          std::string_view to,
                                          const std::vector<PathChange>& changes);

// Finishes a move that a killed process left journaled, if any: paths still
// as `from` had them get `to`'s version, paths already at `to`'s stay, and
// paths written since keep their bytes (the index takes `to`'s version, so
// they show as edits). Then the branch moves. A journal whose branch moved
// on is dropped. Runs no git command when there is no journal.
void finish_interrupted_move(const std::filesystem::path& worktree, std::string_view branch);

}  // namespace kiv::detail
