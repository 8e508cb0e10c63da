#include "util/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kiv::detail {

void write_stderr_line(std::string_view line) noexcept {
  try {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::string_view rest = buffer;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the line is lost
  }
}

}  // namespace kiv::detail
