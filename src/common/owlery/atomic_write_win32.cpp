// The one way the store replaces a whole file, on Windows.

#include <windows.h>

#include <string>

#include "kiv/owlery.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"

namespace kiv {
namespace fs = std::filesystem;

std::expected<void, IoError> write_atomic(const fs::path& target, std::string_view bytes) {
  const std::string name = detail::native_bytes(target.filename());
  const bool usable_name = !name.empty() && detail::is_valid_utf8(name);
  // A temporary file of this writer's own, for the reasons the POSIX form
  // gives: writers sharing one name would rename each other's half-written
  // file over the target.
  const fs::path temp =
      target.parent_path() /
      detail::path_from_text((usable_name ? name : "epoch") + ".tmp." +
                             std::to_string(::GetCurrentProcessId()) + "." +
                             std::to_string(::GetCurrentThreadId()));

  if (auto written = detail::write_file(temp, bytes, detail::Durability::Synced); !written) {
    ::DeleteFileW(temp.c_str());
    return std::unexpected(written.error());
  }
  // WRITE_THROUGH: the call returns once the move itself is on the disk, as
  // the durable rename of the POSIX form is after its fsync.
  if (::MoveFileExW(temp.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == FALSE) {
    const IoError error = detail::win32_error(::GetLastError());
    ::DeleteFileW(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace kiv
