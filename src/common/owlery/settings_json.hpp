// The JSON form of the settings file, apart from the disk, so that it can be
// tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/owlery.hpp"

namespace kiv::detail {

// The sync section found in the bytes of a settings file: the default record
// when the bytes are not UTF-8, start with a byte-order mark, hold a NUL
// byte, have more than kMaxJsonNesting (512) arrays and objects open at once,
// are not one JSON document whose top level is an object with a member
// "sync", or when that member breaks any rule of the record.
SyncSettings parse_sync_settings(std::string_view file_bytes);

// The new text of the settings file: the members of `existing` in their
// order, each key and value token for token as written there (numbers and
// strings are not rewritten), and the record rendered in the place of the
// first member whose key is "sync" (escapes decoded), or appended last; any
// later "sync" member is left out, so that the text reads back as the record.
// Pretty-printed with two spaces, no final line feed. `existing` is
// std::nullopt when there is no file. Fails with io_errc::invalid_data when
// `existing` is not a JSON object in UTF-8 that parse_sync_settings() would
// read (its other members would be lost), or when `settings` holds text that
// is not UTF-8.
std::expected<std::string, IoError> render_settings_file(std::optional<std::string_view> existing,
                                                         const SyncSettings& settings);

// The store's own read-modify-write of the sync section (the outcome of a
// sync, the count of aborted rebases), as opposed to save_sync_settings(),
// the explicit write of a whole record. Reads settings.json once, then:
//
// - no file, or a JSON object without a member "sync": calls `change` on the
//   default record and saves the result (creating the file); true.
// - a JSON object whose "sync" (the last one, as load_sync_settings() reads)
//   is a readable record: calls `change` on that record and saves the
//   result, every other member kept as save_sync_settings() keeps it; true.
//   When that changes no byte, the file is not touched.
// - a file whose content is not a JSON object that load_sync_settings() would
//   read (not UTF-8, not JSON, not an object, nested too deep, ...), or
//   whose "sync" is present but not a readable record (a state the store
//   does not know, such as a newer wider tool's "paused", a counter of the
//   wrong type, null, ...): `change` is not called and the file is left
//   byte for byte as it is; false. Such a section belongs to someone who
//   knows more than the store, and replacing it with a default record plus
//   a counter would lose it (its remote_url, and whatever else it holds).
// - the file cannot be read for a reason other than its absence (no
//   permission, a directory), or the save fails: that error. `change` is
//   not called in the first case; in the second the file is left whole (the
//   save is atomic). Either way nothing was applied.
//
// A settings.json that is a link is read and written through, as by
// save_sync_settings(). Between the read and the write another writer may
// change the file; the last write wins, as with load and save.
std::expected<bool, IoError> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

// The text of the settings file as tokens.

// `text` with every number that a double cannot hold (1E400, an integer of
// four hundred digits) replaced by 0.5, so that the JSON library, which
// refuses such numbers as a whole document, can check and read the rest. The
// record refuses every number with a fraction, an exponent or too many digits
// alike, so what it reads is unchanged.
std::string numbers_the_parser_holds(std::string_view text);

// One member of a JSON object as written: the key token with its quotes and
// escapes, and the value's text from its first to its last character.
struct MemberText {
  std::string_view key;
  std::string_view value;
};

// The members of valid JSON object text, in order, repeated keys included.
// Meaningless (but safe) on text that is not valid JSON.
std::vector<MemberText> object_members(std::string_view object);

// Appends valid JSON value text with its tokens as written, laid out as the
// settings file is: a member or element per line, indented by two spaces per
// level, `level` being the level the value itself starts at; "key": value;
// empty containers as "{}" and "[]".
void append_pretty_json(std::string& out, std::string_view value, std::size_t level);

}  // namespace kiv::detail
