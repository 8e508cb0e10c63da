// File-system questions asked the same way everywhere in the store.
#pragma once

#include <filesystem>

namespace kiv::detail {

// Whether anything whose metadata can be read exists at `path`, links
// followed: a dangling link, or a path whose metadata cannot be read, does
// not count.
bool exists_following_links(const std::filesystem::path& path) noexcept;

// Whether an entry exists at `path` itself, a link not followed.
bool entry_exists(const std::filesystem::path& path) noexcept;

}  // namespace kiv::detail
