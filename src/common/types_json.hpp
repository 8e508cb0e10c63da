// Reading agent info records as JSON values.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/types.hpp"

namespace kiv::detail {

// `text` as one JSON document (std::nullopt when it is not UTF-8 JSON or not
// is_json_text_to_parse()), with one difference from a plain parse: an object
// that is an element of an array and has one of the project history entry's
// keys twice becomes a binary value, which no JSON text can produce, so that
// it reads as an unreadable entry. Everywhere else the last occurrence of a
// key counts, as usual.
std::optional<nlohmann::ordered_json> parse_marking_duplicate_entry_keys(std::string_view text);

// The entry read from `value`; std::nullopt when it is not an object with all
// four keys as strings (a duplicate-marked object included).
std::optional<ProjectHistoryEntry> read_project_history_entry(const nlohmann::ordered_json& value);

}  // namespace kiv::detail
