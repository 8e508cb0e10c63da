#include <windows.h>

#include <algorithm>
#include <thread>

#include "util/file_lock.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"

namespace kiv::detail {

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path,
                                                   std::chrono::milliseconds patience) {
  // Shared in every way: the lock is the byte range, not the open.
  UniqueHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return std::unexpected(win32_error(::GetLastError(), "cannot open " + path_to_text(path)));
  }
  // A blocking LockFileEx has no timeout, and cancelling it needs a second
  // thread; polling with a growing pause, as the POSIX form does, keeps a
  // short hold cheap to wait for and a long one cheap to wait out.
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + patience;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    OVERLAPPED first_byte{};
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &first_byte) != FALSE) {
      return FileLock(std::move(file));
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return std::unexpected(win32_error(error, "cannot lock " + path_to_text(path)));
    }
    const auto now = Clock::now();
    if (now >= give_up) {
      return std::unexpected(IoError(std::make_error_code(std::errc::timed_out),
                                     "timed out waiting for the lock " + path_to_text(path)));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

}  // namespace kiv::detail
