/*
 * Wrappers that give the store one way to test existence, rename with replacement, remove a file,
 * and flush a file or a directory, with a Windows and a POSIX form of each. The existence tests
 * turn every error into false. The other functions report a failure as an IoError built from errno
 * or GetLastError().
 */
#include "util/fs.hpp"

#ifdef _WIN32
#include <windows.h>

#include "util/win32.hpp"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/fd.hpp"
#endif

namespace kiv::detail {

bool exists_following_links(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  // status() with an error_code reports a failed lookup as an absent or unknown type, which
  // exists() reads as false, so nothing throws.
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool entry_exists(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  // symlink_status() describes the link itself, so a dangling link still counts as an entry.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

#ifdef _WIN32

std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  std::error_code ec;
  // std::filesystem::rename is specified to follow rename(2), so unlike std::rename it replaces an
  // existing file at `to`.
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(IoError(ec));
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str()) == FALSE) return std::unexpected(win32_error(::GetLastError()));
  return {};
}

std::expected<void, IoError> sync_file(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle that may write.
  const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || ::FlushFileBuffers(file.get()) == FALSE) {
    return std::unexpected(win32_error(::GetLastError()));
  }
  return {};
}

// Nothing is flushed on Windows; the false return tells callers so.
bool sync_directory(const std::filesystem::path&) noexcept { return false; }

#else

std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> sync_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Short-circuiting keeps the errno of whichever call failed, open or fsync, and it is read
  // before `file` closes.
  if (!file.valid() || ::fsync(file.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

bool sync_directory(const std::filesystem::path& dir) noexcept {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

#endif

}  // namespace kiv::detail
