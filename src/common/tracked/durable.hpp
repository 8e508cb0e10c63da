// What makes a returned commit survive a power cut: git told to flush what
// it writes, and the directory entries git renames into place flushed by
// the store once git is done.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::detail {

// The settings of the seed's configuration that make git flush what a
// commit writes before it reports success: the objects, the refs and the
// index (core.fsync), and how (core.fsyncMethod). Last in the list is the
// mark that says they are there, so that a configuration cut short is
// completed.
std::vector<std::pair<std::string_view, std::string_view>> durability_settings();

// Whether the seed's configuration file carries this version's mark. One
// file read, no git command.
bool has_durability_mark(const std::filesystem::path& seed);

// Writes durability_settings() into the configuration of a seed that lacks
// the mark (one an earlier version made), under the seed lock. A failure is
// ignored: the next request tries again.
void ensure_durability_settings(const std::filesystem::path& seed);

// Flushes the directories whose entries a commit of `worktree` changed: the
// seed's refs/heads (the branch's ref file, renamed into place by git), and
// the worktree's private directory (its index). git flushes each file before
// it renames it but never the directory, so until this returns a power cut
// may still take the rename back. On file systems that journal metadata in
// order (ext4, XFS) the flush also settles every earlier rename, the
// objects' among them. Failures are ignored: there is nothing better to do
// with a commit that is made.
void settle_commit(const std::filesystem::path& worktree);

}  // namespace kiv::detail
