// The repository's stash, as far as the store still uses it: entries that
// earlier versions of the store made while they synced ("kiv-sync <branch>"),
// and the one place that sets files aside today, the ending of a rebase an
// earlier version (or a person) left under way in an agent's worktree.
//
// git keeps one stash per repository, shared by every agent's worktree, so
// each entry the store makes is marked with its branch, found and dropped by
// its commit id, and changed only under a lock of the repository's, never by
// position alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"
#include "kiv/status.hpp"

namespace kiv::detail {

// "kiv-sync <branch>": the message of the store's entries for `branch`.
std::string stash_message(std::string_view branch);

// Stashes the worktree's uncommitted edits and untracked files in an entry
// marked for `branch`. Returns its commit id, std::nullopt when there was
// nothing to stash (one git command, as a stash always cost), or the failure.
std::expected<std::optional<std::string>, GitError> stash_uncommitted(
    const std::filesystem::path& worktree, std::string_view branch);

// Puts entry `commit`, just made by stash_uncommitted(), back and drops it
// (the rebase recovery's own entry, after `rebase --abort` rewrote the
// files): every file it holds gets the bytes it had when it was stashed, tracked edits (deletions included) and
// untracked files alike, written into the worktree only; the index and every
// file the entry does not hold stay as they are. Nothing is merged, so the
// worktree is never left conflicted. When a file the entry holds was changed
// since (and differs from the stashed bytes), or a write fails, the entry
// stays and one line on standard error names the worktree and the command
// that brings it back. Returns whether the entry was put back.
bool restore_stash_entry(const std::filesystem::path& worktree, std::string_view commit);

// The entries of the repository's stash marked for `branch`, newest first.
// Costs no git command, and is empty, when the stash log mentions none.
std::expected<std::vector<StashEntry>, GitError> marked_stash_entries(
    const std::filesystem::path& worktree, std::string_view branch);

}  // namespace kiv::detail
