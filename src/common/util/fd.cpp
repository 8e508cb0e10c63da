/*
 * Whole-file reads and writes over raw POSIX descriptors, each held in a UniqueFd so that every
 * early return closes it. Writes go through write_all, and write_file reports success only after
 * the optional fsync and a checked close.
 */
#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kiv::detail {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    ::close(fd_);
  }
  fd_ = fd;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A short write consumes only part of the view; dropping that prefix and looping sends the
    // rest, e.g. 10000 bytes written 4096 at a time leave 5904, then 1808.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                        Durability durability) {
  // O_TRUNC drops any old content first; the 0666 mode is narrowed by the process umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (durability == Durability::Synced && ::fsync(fd.get()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // A close failure can report a delayed write error (NFS), so it counts.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  std::string content;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A read of 0 means end of file, so an empty file yields an empty string.
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace kiv::detail
