// The locks that keep requests of several threads and processes on one home
// from undoing each other's repository work. Lock files live in the tracked
// directory; the kernel releases a lock when its holder dies (FileLock).
//
// Never held while waiting for another of them, except that the migration
// lock is held while the migration takes the seed lock for each worktree it
// makes (never the other way round), so they cannot deadlock.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>

#include "kiv/io_error.hpp"
#include "util/file_lock.hpp"

namespace kiv::detail {

// For everything that changes the seed repository's administration: the
// bootstrap, `worktree prune` and `worktree add` with its fallback and
// salvage. Without it one request's prune removes the private directory that
// another's `worktree add` is still making, and two first requests configure
// the new repository at once ("could not lock config file").
std::expected<FileLock, IoError> lock_seed(std::chrono::milliseconds patience);

// How long a request that must change the seed waits for others.
inline constexpr std::chrono::milliseconds kSeedPatience{30000};

// The legacy migration, one at a time per home. Threads of this process wait
// on a mutex first, so that only one of them polls the file.
class MigrationLock {
 public:
  // Waits at most `patience`; held() says whether the lock was had.
  explicit MigrationLock(std::chrono::milliseconds patience);
  [[nodiscard]] bool held() const noexcept { return file_.held(); }

 private:
  std::unique_lock<std::timed_mutex> in_process_;
  FileLock file_;
};

inline constexpr std::chrono::milliseconds kMigrationPatience{120000};

}  // namespace kiv::detail
