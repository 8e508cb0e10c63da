// A worktree's index.lock: how old it is, and the store's rule for when it
// is a dead git's and may go.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>

#include "git/layout.hpp"
#include "kiv/status.hpp"
#include "kiv/tracked.hpp"
#include "status/look.hpp"
#include "util/fs.hpp"
#include "util/stderr_line.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// An empty index.lock is stale from this age on; younger ones may belong to a
// git that is still running.
constexpr std::chrono::seconds kStaleLockAge{60};

std::optional<IndexLock> lock_of(const fs::path& worktree) {
  // git names a worktree's private directory after the directory's last name
  // and numbers it when that is taken (a project "tovan" beside an agent
  // "tovan" gets worktrees/tovan1), so the worktree's own .git file says
  // where its index lives.
  const auto git_dir = detail::worktree_git_dir(worktree);
  if (!git_dir) return std::nullopt;
  IndexLock lock;
  lock.path = *git_dir / "index.lock";
  using namespace std::chrono;
#ifdef _WIN32
  std::error_code ec;
  const auto written = fs::last_write_time(lock.path, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(lock.path, ec);
  if (ec) return std::nullopt;
  const auto modified = time_point_cast<system_clock::duration>(file_clock::to_sys(written));
  lock.size = size;
#else
  struct stat info {};
  if (::stat(lock.path.c_str(), &info) != 0) return std::nullopt;
  const auto modified = system_clock::time_point{
      seconds{info.st_mtim.tv_sec} +
      duration_cast<system_clock::duration>(nanoseconds{info.st_mtim.tv_nsec})};
  lock.size = static_cast<std::uintmax_t>(info.st_size);
#endif
  lock.age = duration_cast<seconds>(system_clock::now() - modified);
  // Modified in the future: never stale. The age is cut to whole seconds, so
  // a lock is stale from 61 full seconds on.
  lock.stale = lock.size == 0 && lock.age > kStaleLockAge;
  return lock;
}

}  // namespace

std::optional<IndexLock> index_lock(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::nullopt;
  return lock_of(detail::member_dir_as_is(kind, id));
}

LockRemoval remove_stale_index_lock(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return LockRemoval::NoLock;
  const auto lock = lock_of(member_dir(kind, id));
  if (!lock) return LockRemoval::NoLock;
  if (!lock->stale) return LockRemoval::NotStale;
  const auto removed = detail::remove_file(lock->path);
  if (removed) {
    detail::write_stderr_line("tracked: removed stale index.lock at " + normalize_path(lock->path) +
                              " (>60s old, 0 bytes)");
    return LockRemoval::Removed;
  }
  detail::write_stderr_line("WARNING: failed to remove stale index.lock at " +
                            normalize_path(lock->path) + ": " + removed.error().message() +
                            " (continuing)");
  return LockRemoval::Failed;
}

void clear_stale_index_lock(TrackedKind kind, std::string_view id) {
  static_cast<void>(remove_stale_index_lock(kind, id));
}

void clear_stale_index_lock(std::string_view id) { clear_stale_index_lock(TrackedKind::Agent, id); }

}  // namespace kiv
