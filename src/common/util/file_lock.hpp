// An exclusive lock on a file, shared by threads and processes, that a
// killed holder cannot leave stuck.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "kiv/io_error.hpp"
#include "util/fd.hpp"

namespace kiv::detail {

// Holds an advisory lock (flock) on an open descriptor of a lock file. The
// kernel releases it when the descriptor closes, so a holder that dies, however
// it dies, frees it at once; nothing on disk has to be cleaned up. Each
// acquire() opens the file afresh, so two threads of one process exclude each
// other just as two processes do. The descriptor is O_CLOEXEC: no child (git)
// ever holds the lock.
class FileLock {
 public:
  FileLock() = default;  // holds nothing

  // Creates `path` when missing (mode 0600) and takes the lock, waiting at
  // most `patience` for a holder to let go. Fails with std::errc::timed_out
  // when the wait ran out, or with the error of opening the file.
  static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path,
                                                  std::chrono::milliseconds patience);

  [[nodiscard]] bool held() const noexcept { return fd_.valid(); }
  // Lets go before the object ends.
  void release() noexcept { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kiv::detail
