// An exclusive lock on a file, shared by threads and processes, that a
// killed holder cannot leave stuck.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "kiv/io_error.hpp"
#ifdef _WIN32
#include "util/win32.hpp"
#else
#include "util/fd.hpp"
#endif

namespace kiv::detail {

// Holds an advisory lock (flock) on an open descriptor of a lock file. The
// kernel releases it when the descriptor closes, so a holder that dies, however
// it dies, frees it at once; nothing on disk has to be cleaned up. Each
// acquire() opens the file afresh, so two threads of one process exclude each
// other just as two processes do. The descriptor is O_CLOEXEC: no child (git)
// ever holds the lock.
//
// On Windows the lock is LockFileEx on the first byte of an open handle,
// which the system likewise releases when the handle closes or its process
// ends; the handle is not inheritable, so no child holds it either.
class FileLock {
 public:
  FileLock() = default;  // holds nothing

  // Creates `path` when missing (mode 0600) and takes the lock, waiting at
  // most `patience` for a holder to let go. Fails with std::errc::timed_out
  // when the wait ran out, or with the error of opening the file.
  static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path,
                                                  std::chrono::milliseconds patience);

#ifdef _WIN32
  using Handle = UniqueHandle;
#else
  using Handle = UniqueFd;
#endif
  [[nodiscard]] bool held() const noexcept { return fd_.valid(); }
  // Lets go before the object ends.
  void release() noexcept { fd_.reset(); }

 private:
  explicit FileLock(Handle fd) noexcept : fd_(std::move(fd)) {}
  Handle fd_;
};

}  // namespace kiv::detail
