#include "sync/aside.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "tracked/locks.hpp"
#include "tracked/seed.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchDir = ".sync-scratch";

GitOutput git(const cli::Args& args) { return run_git(args, std::nullopt, cli::kNetwork); }

// The seed repository of the worktree: the common directory its git
// directory names.
std::optional<fs::path> seed_of(const fs::path& worktree) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return std::nullopt;
  return common_git_dir(*git_dir);
}

fs::path scratch_path(const fs::path& seed, std::string_view branch) {
  return seed.parent_path() / std::string(kScratchDir) / std::string(branch);
}

std::expected<void, IoError> make_private_directory(const fs::path& dir) {
  std::error_code ec;
#ifdef _WIN32
  fs::create_directory(dir, ec);
  if (ec) return std::unexpected(IoError(ec));
#else
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
#endif
  return {};
}

// Whether the registration `admin` of the seed is a scratch worktree's for
// `scratch` that a power cut left half written: its name is the scratch's
// (git adds a number when that is taken), its `gitdir` names the scratch or
// holds nothing, and its HEAD names no branch (a scratch's is detached; a
// member's always names its branch).
bool half_written_scratch(const fs::path& admin, const fs::path& scratch) {
  const std::string name = path_to_text(admin.filename());
  if (!name.starts_with(path_to_text(scratch.filename()))) return false;
  const auto gitdir = read_file(admin / "gitdir");
  const std::string_view named = gitdir ? trim(*gitdir) : std::string_view();
  if (!named.empty() && path_from_text(named) != scratch / ".git") return false;
  const auto head = read_file(admin / "HEAD");
  return !head || !trim(*head).starts_with("ref:");
}

// The scratch worktree's registration is the directory its `.git` file
// names inside the seed's worktrees/; anything else is not removed, but for
// a registration of this scratch that a power cut left without the files
// that name each other (git then fails on every worktree command, fsck
// included).
void remove_scratch(const fs::path& seed, const fs::path& scratch) {
  std::error_code ec;
  const fs::path registry = fs::weakly_canonical(seed / "worktrees", ec);
  if (const auto admin = worktree_git_dir(scratch)) {
    const fs::path registered = fs::weakly_canonical(*admin, ec);
    if (!ec && registered.parent_path() == registry) fs::remove_all(registered, ec);
  }
  for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code each;
    if (it->is_directory(each) && half_written_scratch(it->path(), scratch)) {
      fs::remove_all(it->path(), each);
    }
  }
  fs::remove_all(scratch, ec);
}

}  // namespace

void remove_scratch_leftover(const fs::path& worktree, std::string_view branch) {
  const auto seed = seed_of(worktree);
  if (!seed) return;
  const fs::path scratch = scratch_path(*seed, branch);
  if (!entry_exists(scratch)) return;
  const auto lock = lock_seed(kSeedPatience);
  if (!lock) return;  // tried again at the next sync
  remove_scratch(*seed, scratch);
}

std::expected<std::string, GitError> replay_onto_origin(const fs::path& worktree,
                                                        std::string_view branch,
                                                        std::string_view from) {
  const auto seed = seed_of(worktree);
  if (!seed) {
    return std::unexpected(GitError::wait_failed(
        IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                "the worktree's repository is not to be found")));
  }
  ensure_seed_attributes(*seed);
  const fs::path scratch = scratch_path(*seed, branch);
  const std::string scratch_text = path_to_text(scratch);
  {
    // The worktree registry of the seed is shared with every request.
    const auto lock = lock_seed(kSeedPatience);
    if (!lock) return std::unexpected(GitError::wait_failed(lock.error()));
    remove_scratch(*seed, scratch);
    // Made before git registers it, so that a kill at any moment leaves
    // a directory the next sync finds and removes.
    if (auto made = make_private_directory(scratch.parent_path()); !made) {
      return std::unexpected(GitError::wait_failed(made.error()));
    }
    if (auto made = make_private_directory(scratch); !made) {
      return std::unexpected(GitError::wait_failed(made.error()));
    }
    if (const GitOutput added = git(cli::scratch_add(path_to_text(*seed), scratch_text, from));
        !added) {
      remove_scratch(*seed, scratch);
      return std::unexpected(added.error());
    }
  }
  const GitOutput rebased = git(cli::rebase_onto_origin(scratch_text, branch));
  const GitOutput head = rebased ? git(cli::resolve_head(scratch_text)) : rebased;
  {
    const auto lock = lock_seed(kSeedPatience);
    // Without the lock the scratch worktree stays for the next sync.
    if (lock) remove_scratch(*seed, scratch);
  }
  if (!head) return std::unexpected(head.error());
  return *head;
}

}  // namespace kiv::detail
