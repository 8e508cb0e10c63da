// Reading agent info records as JSON values.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/types.hpp"

namespace kiv::detail {

// The most arrays and objects that JSON text read from outside (the settings
// file, legacy info records) may have open at once; deeper text counts as not
// JSON. The JSON library parses without recursion, but it copies and writes
// values with calls nested as deep as the value, and it copies while it
// parses: an ordered object that grows copies its members (their keys are
// const, so they cannot be moved). One member nested a hundred thousand
// arrays deep, followed by another member, overflowed the stack while the
// file was read. The store's own records are three levels deep; 512 leaves
// the wider tool ample room, and reading and saving a settings file that deep
// ran in a 128 KiB stack (GCC 12, -O2), a small part of any thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Whether `text` may be handed to the JSON library: UTF-8 without a
// byte-order mark (which the library would skip, and JSON text has none),
// without a NUL byte (at which the library stops reading and takes what came
// before as the whole text), and with at most `nesting_limit` arrays and
// objects open at once. Says nothing more about whether it is JSON.
bool is_json_text_to_parse(std::string_view text,
                           std::size_t nesting_limit = kMaxJsonNesting) noexcept;

// `text` as one JSON document (std::nullopt when it is not UTF-8 JSON or not
// is_json_text_to_parse()), with one difference from a plain parse: an object
// that is an element of an array and has one of the project history entry's
// keys twice becomes a binary value, which no JSON text can produce, so that
// it reads as an unreadable entry. Everywhere else the last occurrence of a key counts, as usual.
std::optional<nlohmann::ordered_json> parse_marking_duplicate_entry_keys(std::string_view text);

// The entry read from `value`; std::nullopt when it is not an object with all
// four keys as strings (a duplicate-marked object included).
std::optional<ProjectHistoryEntry> read_project_history_entry(const nlohmann::ordered_json& value);

}  // namespace kiv::detail
