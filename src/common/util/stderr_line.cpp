#include "util/stderr_line.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <string>

#ifndef _WIN32
#include "util/fd.hpp"
#endif

namespace kiv::detail {

void write_stderr_line(std::string_view line) noexcept {
  try {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::string_view rest = buffer;
#ifdef _WIN32
    // Straight to the handle: the C runtime's text mode would turn the line
    // feed into CR LF, and its buffering could hold the line back.
    const HANDLE stream = ::GetStdHandle(STD_ERROR_HANDLE);
    while (!rest.empty() && stream != nullptr && stream != INVALID_HANDLE_VALUE) {
      DWORD n = 0;
      if (::WriteFile(stream, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) == FALSE) {
        return;
      }
      rest.remove_prefix(n);
    }
#else
    // A line that cannot be written is lost; there is nowhere to say so.
    static_cast<void>(write_all(STDERR_FILENO, rest));
#endif
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the line is lost
  }
}

}  // namespace kiv::detail
