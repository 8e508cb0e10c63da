// The one way the store replaces a whole file.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kiv/owlery.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;

std::expected<void, IoError> write_atomic(const fs::path& target, std::string_view bytes) {
  const std::string name = target.filename().native();
  const bool usable_name = !name.empty() && detail::is_valid_utf8(name);
  // A temporary file of this writer's own: writers sharing one name truncate
  // each other's content and rename a half-written file over the target, so
  // that readers see it empty. A thread writes one file at a time, and a name
  // left by a process that died is only ever taken again by its own pid.
  const fs::path temp =
      target.parent_path() / ((usable_name ? name : "epoch") + ".tmp." +
                              std::to_string(::getpid()) + "." + std::to_string(::gettid()));

  if (auto written = detail::write_file(temp, bytes, detail::Durability::Synced); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

}  // namespace kiv
