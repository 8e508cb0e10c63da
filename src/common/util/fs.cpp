#include "util/fs.hpp"

namespace kiv::detail {

bool exists_following_links(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool entry_exists(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace kiv::detail
