/*
 * Takes the seed lock as one file lock in the tracked directory, and the migration lock in two
 * stages: a process-wide timed mutex, then a file lock given whatever remains of the same
 * patience.
 */
#include "tracked/locks.hpp"

#include "kiv/owlery.hpp"

namespace kiv::detail {
namespace {

std::timed_mutex migration_mutex;

}  // namespace

std::expected<FileLock, IoError> lock_seed(std::chrono::milliseconds patience) {
  return FileLock::acquire(tracked_dir() / ".seed.lock", patience);
}

MigrationLock::MigrationLock(std::chrono::milliseconds patience)
    : in_process_(migration_mutex, std::defer_lock) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  if (!in_process_.try_lock_until(give_up)) return;
  // The file lock gets only what the mutex wait left: with patience 120000 ms and 30000 ms spent
  // on the mutex, 90000 ms remain, and a negative remainder becomes zero.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      give_up - std::chrono::steady_clock::now());
  if (auto file = FileLock::acquire(tracked_dir() / ".migration.lock",
                                    std::max(left, std::chrono::milliseconds::zero()))) {
    file_ = std::move(*file);
  }
}

}  // namespace kiv::detail
