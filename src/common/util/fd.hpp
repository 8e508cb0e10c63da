// Owned file descriptors (POSIX) and whole-file reads and writes (every
// system: fd.cpp, fd_win32.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/io_error.hpp"

namespace kiv::detail {

#ifndef _WIN32
// Owns one file descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Closes the descriptor held so far and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Gives up ownership without closing; the caller closes what it gets.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};
#endif

enum class Durability {
  Buffered,  // left to the kernel
  Synced,    // flushed to the device before returning (FlushFileBuffers on Windows)
};

#ifndef _WIN32
// Writes all of `bytes` to `fd`, on through short writes and EINTR.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
#endif

// Creates or truncates `path` and writes all of `bytes` to it, byte for
// byte (no newline translation anywhere).
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                        Durability durability);

// The whole content of `path`.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace kiv::detail
