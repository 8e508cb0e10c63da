// What more than one command of kiv-store prints the same way: the JSON
// document and its pieces, the names of members, counts, git's messages and
// the check that the home is there. A helper only one command uses lives in
// that command's file.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/git.hpp"
#include "kiv/status.hpp"
#include "kiv/tracked.hpp"

namespace kiv::tool {

// Members keep the order they were added in, so that a document reads the
// same way every time.
using Json = nlohmann::ordered_json;

// Writes `document` to standard output, indented, with a newline. Texts from
// outside (subjects, paths, git's words) may not be UTF-8; the JSON writer
// would throw on them, so such bytes are replaced.
void print_json(const Json& document);

// A new document holding only its "schema" member (kJsonSchema); every
// command's JSON output starts from one.
Json document();

// `value` as JSON, or null when there is none.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// "agent a1": a member as the tables and messages name it.
std::string member_label(const Member& member);

// "1 agent", "3 agents": `n` with the word that fits it.
std::string plural(std::size_t n, std::string_view one, std::string_view many);

// A message that may have several lines (git's): the first, or with -v all
// of them, each further one indented under the first. Printable.
std::string words(std::string_view text, bool verbose);

// The store's words for a failure; git's own text, whole, where it has some.
std::string full_text(const TrackedError& error);
std::string full_text(const GitError& error);

// The home for a command that needs one to be there: std::nullopt when it
// is, else the exit status after saying why not. Nothing is created.
std::optional<int> home_missing();

}  // namespace kiv::tool
