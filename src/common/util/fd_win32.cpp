// Whole-file reads and writes through the Win32 API: byte for byte, and
// with FlushFileBuffers where POSIX has fsync.

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "util/fd.hpp"
#include "util/win32.hpp"

namespace kiv::detail {

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                        Durability durability) {
  // Shared for reading and deleting, as a POSIX file is: a reader or a
  // remover at the same moment must not fail on our account.
  UniqueHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(win32_error(::GetLastError()));
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr) == FALSE) {
      return std::unexpected(win32_error(::GetLastError()));
    }
    bytes.remove_prefix(n);
  }
  if (durability == Durability::Synced && ::FlushFileBuffers(file.get()) == FALSE) {
    return std::unexpected(win32_error(::GetLastError()));
  }
  if (::CloseHandle(file.release()) == FALSE) return std::unexpected(win32_error(::GetLastError()));
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  UniqueHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    // Windows refuses to open a directory as a file (access denied) where
    // POSIX opens it and fails the read; the store tells the two apart.
    if (std::error_code ec;
        error == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path, ec)) {
      return std::unexpected(IoError::from_errno(EISDIR));
    }
    return std::unexpected(win32_error(error));
  }
  std::string content;
  std::string buffer(16384, '\0');
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) ==
        FALSE) {
      return std::unexpected(win32_error(::GetLastError()));
    }
    if (n == 0) break;
    content.append(buffer.data(), n);
  }
  return content;
}

}  // namespace kiv::detail
