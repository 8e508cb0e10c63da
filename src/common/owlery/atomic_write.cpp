// The one way the store replaces a whole file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "kiv/owlery.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace {

// The metadata of the regular file at `target` itself, or std::nullopt when
// there is none. A link there is replaced like anything else that is not a
// regular file, so its bits (always 0777) say nothing about the new file.
std::optional<struct stat> replaced_file(const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

// Gives the new file the owner, group and permission bits of the file it is
// about to replace. Done on the temporary file before a byte is written, so
// that content meant to be private is never readable under the umask's bits.
std::expected<void, IoError> take_over_metadata(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(IoError::from_errno(errno));
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    // Only a privileged writer may give the file away; any other writer may
    // still keep the group when it belongs to it. Ids that the user namespace
    // does not map (EINVAL) cannot be kept either. Neither refusal is a
    // reason to lose the write.
    const auto refused = [] { return errno == EPERM || errno == EINVAL; };
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      if (!refused()) return std::unexpected(IoError::from_errno(errno));
      if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && !refused()) {
        return std::unexpected(IoError::from_errno(errno));
      }
    }
  }
  // After the chown, which clears the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> write_temporary(const fs::path& temp, std::string_view bytes,
                                             const std::optional<struct stat>& old) {
  detail::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                             old ? (old->st_mode & 0777) : 0666));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  // A temporary file left by a crash keeps its old bits through O_TRUNC, and
  // the umask narrows those of a new one: both are set here.
  if (old) {
    if (auto taken = take_over_metadata(fd.get(), *old); !taken) return taken;
  }
  if (auto written = detail::write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  // A close failure can report a delayed write error (NFS), so it counts.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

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

  if (auto written = write_temporary(temp, bytes, replaced_file(target)); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  // The content was flushed before the rename; until the directory is, a
  // power cut may still bring the old file back (or none). Not a failure of
  // the write: the new content is in place for every reader.
  const fs::path dir = target.parent_path();
  static_cast<void>(detail::sync_directory(dir.empty() ? fs::path(".") : dir));
  return {};
}

}  // namespace kiv
