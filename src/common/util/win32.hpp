// What the Windows forms of the platform layer share: owned handles, text
// between the store's UTF-8 and the system's UTF-16, and system errors as
// the store's IoError. Windows only; <windows.h> stays out of this header so
// that a header including it does not drag the whole API along.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/io_error.hpp"

namespace kiv::detail {

// Owns one kernel handle (HANDLE) and closes it when destroyed. Holds no
// handle when empty; INVALID_HANDLE_VALUE is taken as none too, since some
// calls report failure with it and others with NULL. Move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) noexcept { reset(handle); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  [[nodiscard]] void* get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr; }
  void reset(void* handle = nullptr) noexcept;
  [[nodiscard]] void* release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  void* handle_ = nullptr;
};

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// What narrow() makes of an unpaired surrogate.
enum class Unpaired {
  Replace,  // U+FFFD: the result is always valid UTF-8
  Keep,     // its three-byte form, which no UTF-8 check accepts (WTF-8)
};

// UTF-16 to UTF-8.
std::string narrow(std::wstring_view utf16, Unpaired unpaired = Unpaired::Replace);

// The error of a failed Win32 call; `code` is what GetLastError() returned.
// Codes that have a POSIX counterpart become it, so that IoError::kind_name()
// says the same on both systems ("NotFound", "PermissionDenied", ...).
IoError win32_error(unsigned long code, std::string detail = {});

// The environment variable `name` as the system holds it (UTF-16, so that
// no value is bent by the ANSI code page that getenv() goes through);
// std::nullopt when it is not set.
std::optional<std::wstring> read_environment(std::wstring_view name);

// `path` as the Win32 file calls take it past MAX_PATH: when its full form
// is 248 characters or more (the limit of CreateDirectoryW), that form with
// the \\?\ prefix (\\?\UNC\ for a share). The prefix turns off the
// system's own clean-up of the path, so the full form is made first ("." and
// ".." resolved, separators as backslashes). Shorter paths are returned as
// they are: they need none of it, and a program without long-path support
// (no longPathAware manifest, or the system's LongPathsEnabled off) can
// still use every path it gets back.
std::wstring long_path(const std::filesystem::path& path);

// A file of the system itself, as UTF-8 text: kernel32.dll in the system
// directory, there on every Windows and replaceable by no user. A path
// beneath it names nothing that anyone can create.
std::string system_file_path();

}  // namespace kiv::detail

#endif
