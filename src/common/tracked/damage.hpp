// Telling a damaged repository from a failing git: what a power cut leaves
// (an object file empty, cut short or gone, a ref file empty, an index cut
// short), found from the files themselves where that is cheap, and from
// git's words where git has read further.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"
#include "kiv/tracked.hpp"

namespace kiv::detail {

// One damaged part of the seed.
struct Damage {
  enum class Part {
    Object,  // a loose object file: empty, corrupt, or missing
    Ref,     // a ref file that names no object, or a branch that is gone
    Index,   // a worktree's index: cut short, corrupt, or missing
    Reflog,  // a reflog whose entries name objects that are gone
  };
  Part part = Part::Object;
  std::string name;            // the object id, the ref ("refs/heads/a-tovan"), "index"
  std::filesystem::path file;  // where it is, or would be
  std::string what;            // "empty", "corrupt", "missing", "not an object id"

  // "object a6c5234... is empty", "ref refs/heads/a-tovan is empty", ...
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const Damage&, const Damage&) = default;
};

// Whether git's words say that it met a damaged object, ref or index (as
// opposed to a lock, a timeout, a missing path, a refusal).
bool says_damaged(std::string_view git_text) noexcept;

// The first line of `git_text` that says_damaged(), without the labels
// before git's words (the store's "status: ", git's "fatal: "); all of
// `git_text`, trimmed, when none does.
std::string damaged_line(std::string_view git_text);

// Whether `text` is a full object id (SHA-1 or SHA-256, lowercase hex).
bool is_object_id(std::string_view text) noexcept;

// The damage of a member's branch that the files show without git and
// without reading an object's content: the branch's ref and its
// remote-tracking ref (present, naming an object id), the tip's loose object
// (present unless the seed has packs, not empty) and the worktree's index
// (present, with git's signature and at least a header). A few file reads.
std::vector<Damage> probe_branch(const std::filesystem::path& seed,
                                 const std::filesystem::path& worktree_git_dir,
                                 std::string_view branch);

// For a git command of the worktree that failed: when git's words say it
// met damage, that damage as the store says it (what probe_branch() finds,
// else the line of git's words that names it); std::nullopt otherwise.
std::optional<std::string> damage_behind(const std::filesystem::path& worktree,
                                         std::string_view branch, const GitError& error);

// The same as a TrackedError (RepositoryDamaged), for a commit.
std::optional<TrackedError> damage_error(const std::filesystem::path& worktree,
                                         std::string_view branch, const GitError& error);

// A failed command of a commit in `worktree` as the store reports it:
// damage_error() for the branch checked out there when it applies, else
// from_git_failure().
TrackedError commit_failure(const std::filesystem::path& worktree, const GitError& error);

// The same as a GitError whose words are the store's, for a sync.
std::optional<GitError> damage_git_error(const std::filesystem::path& worktree,
                                         std::string_view branch, const GitError& error);

// What `git fsck` of the seed finds: the damaged and missing objects, the
// refs that name nothing and the reflogs whose entries are gone, each once.
// `clean` when git found nothing to say; std::nullopt when fsck could not
// run at all (no git, a timeout).
struct FsckReport {
  std::vector<Damage> damage;
  std::vector<std::string> lines;  // every "error:", "missing" and "broken" line, as git wrote it
  [[nodiscard]] bool clean() const { return lines.empty(); }
};
std::optional<FsckReport> fsck_seed(const std::filesystem::path& seed,
                                    std::chrono::nanoseconds deadline);

// Parses fsck's standard error (and output: missing objects are listed
// there) into an FsckReport. `seed` makes relative paths absolute.
FsckReport parse_fsck(const std::filesystem::path& seed, std::string_view text);

}  // namespace kiv::detail
