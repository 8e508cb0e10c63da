// The few files git leaves in a repository that the store reads directly,
// where asking git would cost a process on every request: where a worktree's
// git directory is, whether a rebase is under way, whether a branch exists,
// and whether the stash log mentions an entry. Each answer is a hint that
// lets the store skip a git command; whatever it then changes goes through
// git.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::detail {

// The git directory of `worktree`: its `.git` directory, or the directory the
// first "gitdir:" line of its `.git` file names (relative to the worktree when
// relative). std::nullopt when there is neither.
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree);

// The repository's common directory for a git directory: what its `commondir`
// file names (relative to the git directory when relative), else the git
// directory itself.
std::filesystem::path common_git_dir(const std::filesystem::path& git_dir);

// Whether git's marks of a rebase under way (rebase-merge, rebase-apply) are
// in the git directory.
bool has_rebase_marks(const std::filesystem::path& git_dir);

// The branch a rebase under way started from ("refs/heads/a-tovan" becomes
// "a-tovan"), else the branch HEAD names; std::nullopt for a detached HEAD
// without a rebase, or when neither can be read.
std::optional<std::string> checked_out_branch(const std::filesystem::path& git_dir);

// Whether `ref` ("refs/heads/main") exists as a loose ref or in packed-refs
// of the common directory.
bool ref_exists(const std::filesystem::path& common_dir, std::string_view ref);

// Whether the repository's configuration file has a section for the remote
// `name` (a line `[remote "<name>"]`, as git writes it). A hint: a section
// written another way by hand is not seen, and the caller asks git then.
bool config_has_remote(const std::filesystem::path& common_dir, std::string_view name);

// Whether the repository's configuration file sets `key` of the plain
// section `section` (no subsection) to `value`, as git writes it ("[kiv]",
// then "\tdurability = 1"); section and key names are matched ignoring
// case, as git does. A hint, like config_has_remote().
bool config_has_value(const std::filesystem::path& common_dir, std::string_view section,
                      std::string_view key, std::string_view value);

// Whether the repository's stash log holds an entry whose message ends in
// `message_tail`.
bool stash_log_mentions(const std::filesystem::path& common_dir, std::string_view message_tail);

}  // namespace kiv::detail
