/*
 * Windows support code: an owning handle wrapper, hand-written conversion between UTF-8 and
 * UTF-16, and the mapping of Windows error codes onto errno-style IoErrors. It also reads
 * environment variables, builds extended-length path forms and finds the system directory. widen()
 * relies on decode_utf8_lossy() having made its input well-formed. narrow() reverses widen() and
 * lets the caller choose how unpaired surrogates are handled.
 */
#include "util/win32.hpp"

#include <windows.h>

#include <cerrno>

#include "util/text.hpp"

namespace kiv::detail {

void UniqueHandle::reset(void* handle) noexcept {
  // Both "no handle" values are stored as nullptr, so only a real handle is ever closed.
  if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = handle;
}

std::wstring widen(std::string_view utf8) {
  // Decoded by hand rather than by MultiByteToWideChar, whose treatment of
  // ill-formed input changed between Windows versions.
  const std::string valid = decode_utf8_lossy(utf8);
  std::wstring out;
  out.reserve(valid.size());
  // After lossy decoding, every lead byte is followed by all of its continuation bytes, so i + k
  // stays in range.
  for (std::size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    char32_t cp = 0;
    std::size_t n = 1;
    if (byte < 0x80) {
      cp = byte;
    } else if (byte < 0xE0) {
      cp = byte & 0x1Fu;
      n = 2;
    } else if (byte < 0xF0) {
      cp = byte & 0x0Fu;
      n = 3;
    } else {
      cp = byte & 0x07u;
      n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3Fu);
    }
    i += n;
    // A code point above U+FFFF is written as a surrogate pair; for example, U+1F600 becomes D83D
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}

std::string narrow(std::wstring_view utf16, Unpaired unpaired) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = static_cast<char16_t>(utf16[i]);
    // A high surrogate pairs only with a low surrogate right after it; otherwise it stays
    // unpaired.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size()) {
      const char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // With Keep, an unpaired D800 is written as ED A0 80, which is_valid_utf8 rejects.
    if (cp >= 0xD800 && cp <= 0xDFFF && unpaired == Unpaired::Replace) cp = 0xFFFD;
    append_utf8(out, cp);
  }
  return out;
}

IoError win32_error(unsigned long code, std::string detail) {
  // Common Windows codes are recast as errno values, so kind_name() finds them through the generic
  // category. Other codes keep the system category.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return IoError::from_errno(ENOENT, std::move(detail));
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return IoError::from_errno(EACCES, std::move(detail));
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoError::from_errno(EEXIST, std::move(detail));
    case ERROR_DIR_NOT_EMPTY:
      return IoError::from_errno(ENOTEMPTY, std::move(detail));
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return IoError::from_errno(ENOSPC, std::move(detail));
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return IoError::from_errno(EPIPE, std::move(detail));
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return IoError::from_errno(ENOMEM, std::move(detail));
    case ERROR_INVALID_PARAMETER:
      return IoError::from_errno(EINVAL, std::move(detail));
    default:
      return IoError(std::error_code(static_cast<int>(code), std::system_category()),
                     std::move(detail));
  }
}

std::optional<std::wstring> read_environment(std::wstring_view name) {
  const std::wstring key(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // The call repeats until the value fits, which also covers a value that grows between the
    // sizing call and the reading call.
    const DWORD n =
        ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Set but empty reads as 0 without an error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // On success n excludes the terminator, so n < size means the whole value was read.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.assign(n, L'\0');  // n counts the terminator when the buffer was short
  }
}

std::wstring long_path(const std::filesystem::path& path) {
  constexpr std::size_t kLongFrom = 248;
  const std::wstring& text = path.native();
  // Already-prefixed paths and short absolute ones need no work. A relative path is made full
  // first, because its full form may be long.
  if (text.starts_with(L"\\\\?\\") || (path.is_absolute() && text.size() < kLongFrom)) return text;
  const DWORD needed = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return text;
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
  // A result not smaller than the buffer means the full path no longer fit, so the given text is
  // used.
  if (written == 0 || written >= needed) return text;
  full.resize(written);
  // Paths still short once made full, and device paths beginning \\.\, keep their given text.
  if (full.size() < kLongFrom || full.starts_with(L"\\\\.\\")) return text;
  // A UNC path takes the UNC form: \\server\share\x becomes \\?\UNC\server\share\x.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string system_file_path() {
  std::wstring dir(MAX_PATH, L'\0');
  // GetSystemDirectoryW returns the length without the terminator, or the size it needs when the
  // buffer is too short, which is why the test below is n >= size.
  const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  // Where the system will not say, its usual place.
  if (n == 0 || n >= dir.size()) return "C:\\Windows\\System32\\kernel32.dll";
  dir.resize(n);
  return narrow(dir) + "\\kernel32.dll";
}

}  // namespace kiv::detail
