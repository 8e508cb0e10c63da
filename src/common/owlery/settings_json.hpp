// The JSON form of the settings file, apart from the disk, so that it can be
// tested and fuzzed on its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/owlery.hpp"

namespace kiv::detail {

// The sync section found in the bytes of a settings file: the default record
// when the bytes are not UTF-8, start with a byte-order mark, hold a NUL
// byte, have more than kMaxJsonNesting (512) arrays and objects open at once,
// are not one JSON document whose top level is an object with a member
// "sync", or when that member breaks any rule of the record.
SyncSettings parse_sync_settings(std::string_view file_bytes);

// The new text of the settings file: the members of `existing` in their order
// with "sync" replaced in place (or appended last), pretty-printed with two
// spaces, no final line feed. `existing` is std::nullopt when there is no
// file. Fails with io_errc::invalid_data when `existing` is not a JSON object
// in UTF-8 that parse_sync_settings() would read (its other members would be
// lost), or when `settings` holds text that is not UTF-8.
std::expected<std::string, IoError> render_settings_file(std::optional<std::string_view> existing,
                                                         const SyncSettings& settings);

}  // namespace kiv::detail
