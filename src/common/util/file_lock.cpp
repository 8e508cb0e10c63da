#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kiv::detail {

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path,
                                                   std::chrono::milliseconds patience) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno, "cannot open " + path.native()));

  // flock has no timed wait; polling with a growing pause keeps a short hold
  // cheap to wait for and a long one cheap to wait out.
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + patience;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno, "cannot lock " + path.native()));
    }
    const auto now = Clock::now();
    if (now >= give_up) {
      return std::unexpected(IoError(std::make_error_code(std::errc::timed_out),
                                     "timed out waiting for the lock " + path.native()));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

}  // namespace kiv::detail
