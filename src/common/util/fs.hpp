// File-system questions asked the same way everywhere in the store.
#pragma once

#include <expected>
#include <filesystem>

#include "kiv/io_error.hpp"

namespace kiv::detail {

// Whether anything whose metadata can be read exists at `path`, links
// followed: a dangling link, or a path whose metadata cannot be read, does
// not count.
bool exists_following_links(const std::filesystem::path& path) noexcept;

// Whether an entry exists at `path` itself, a link not followed.
bool entry_exists(const std::filesystem::path& path) noexcept;

// Renames `from` to `to` as rename(2) does, replacing a file (or an empty
// directory) at `to`: std::rename on Windows refuses to replace.
std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Removes the file at `path` itself (unlink; DeleteFileW on Windows).
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Flushes what is written to the file at `path` to the device (fsync;
// FlushFileBuffers on Windows).
std::expected<void, IoError> sync_file(const std::filesystem::path& path);

// Flushes the entries of the directory `dir` (a rename into it, a new file)
// to the device: fsync of the directory. Windows has no such call for a
// directory; its replacing moves are written through instead. Returns
// whether it flushed.
bool sync_directory(const std::filesystem::path& dir) noexcept;

}  // namespace kiv::detail
