// The one way the store replaces a whole file, on Windows.

#include <windows.h>

#include <string>

#include "kiv/owlery.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// Whoever holds the target open without FILE_SHARE_DELETE (an editor, a
// backup tool, a virus scanner looking at the new file) makes the replacing
// move fail for as long as they hold it, usually a few milliseconds. git
// retries its own renames the same way; past these ~320 ms the holder is
// taken to be staying, and the error is returned.
constexpr DWORD kReplaceRetryMillis[] = {1, 5, 10, 20, 40, 80, 160};

bool is_held_by_another(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

DWORD replace_with(const fs::path& temp, const fs::path& target) {
  // WRITE_THROUGH: the call returns once the move itself is on the disk, as
  // the durable rename of the POSIX form is after its fsync.
  const auto move = [&] {
    return ::MoveFileExW(detail::long_path(temp).c_str(), detail::long_path(target).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE
               ? ERROR_SUCCESS
               : ::GetLastError();
  };
  DWORD error = move();
  for (const DWORD pause : kReplaceRetryMillis) {
    if (!is_held_by_another(error)) break;
    ::Sleep(pause);
    error = move();
  }
  return error;
}

}  // namespace

std::expected<void, IoError> write_atomic(const fs::path& target, std::string_view bytes) {
  const std::string name = detail::native_bytes(target.filename());
  const bool usable_name = !name.empty() && detail::is_valid_utf8(name);
  // A temporary file of this writer's own, for the reasons the POSIX form
  // gives: writers sharing one name would rename each other's half-written
  // file over the target.
  const fs::path temp =
      target.parent_path() / detail::path_from_text((usable_name ? name : "epoch") + ".tmp." +
                                                    std::to_string(::GetCurrentProcessId()) + "." +
                                                    std::to_string(::GetCurrentThreadId()));

  if (auto written = detail::write_file(temp, bytes, detail::Durability::Synced); !written) {
    ::DeleteFileW(detail::long_path(temp).c_str());
    return std::unexpected(written.error());
  }
  if (const DWORD error = replace_with(temp, target); error != ERROR_SUCCESS) {
    ::DeleteFileW(detail::long_path(temp).c_str());
    return std::unexpected(
        detail::win32_error(error, "cannot replace " + detail::path_to_text(target)));
  }
  return {};
}

}  // namespace kiv
