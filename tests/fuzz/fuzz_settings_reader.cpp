// settings.json is shared with a wider tool, so its bytes can be anything.
// The reader must turn them into a record or the default record, and the save
// path must either keep the file's other members exactly or refuse.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "owlery/settings_json.hpp"
#include "util/text.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The most containers open at once in `root`, counted on the parsed value
// with a stack of our own rather than on the text as the store does.
std::size_t nesting_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    ++depth;
    deepest = std::max(deepest, depth);
    for (const auto& child : *value) todo.emplace_back(&child, depth);
  }
  return deepest;
}

// The bytes as a plain reader sees them, or a discarded value. The JSON
// library skips a byte-order mark and stops at a NUL byte; JSON text has
// neither, so those bytes are not JSON here. Read with
// unordered objects: an ordered object copies its members as it grows, one
// call per level, which deep input would not survive.
nlohmann::json plain_parse(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
}

// `saved` holds the members of `original` in their order, each unchanged,
// except "sync", which stays in its place or comes last when it was missing.
void check_members_kept(const Json& original, const Json& saved) {
  FUZZ_CHECK(saved.is_object());
  const bool had_sync = original.contains("sync");
  FUZZ_CHECK(saved.size() == original.size() + (had_sync ? 0 : 1));
  auto out = saved.items().begin();
  for (const auto& member : original.items()) {
    FUZZ_CHECK(out.key() == member.key());
    if (member.key() != "sync") FUZZ_CHECK(out.value() == member.value());
    ++out;
  }
  if (!had_sync) FUZZ_CHECK(out.key() == "sync");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kiv::SyncSettings;
  using kiv::detail::parse_sync_settings;
  using kiv::detail::render_settings_file;
  const std::string_view bytes = kiv::fuzz::as_text(data, size);

  const SyncSettings read = parse_sync_settings(bytes);

  const auto saved = render_settings_file(bytes, read);
  const nlohmann::json plain = plain_parse(bytes);
  const bool object_in_utf8 = plain.is_object() && kiv::fuzz::is_utf8(bytes);
  if (saved) {
    // Saved over an object in UTF-8 of a depth the store accepts, the record
    // that was read reads back the same, and saving again changes nothing.
    FUZZ_CHECK(object_in_utf8);
    FUZZ_CHECK(nesting_of(plain) <= kiv::detail::kMaxJsonNesting);
    FUZZ_CHECK(kiv::fuzz::is_utf8(*saved));
    FUZZ_CHECK(parse_sync_settings(*saved) == read);
    const auto again = render_settings_file(*saved, read);
    FUZZ_CHECK(again && *again == *saved);
    check_members_kept(Json::parse(bytes), Json::parse(*saved));
  } else {
    // Refused only as invalid data, and only for bytes that are not such an
    // object; those also read as the default record.
    FUZZ_CHECK(saved.error().code() == kiv::io_errc::invalid_data);
    FUZZ_CHECK(!object_in_utf8 || nesting_of(plain) > kiv::detail::kMaxJsonNesting);
    FUZZ_CHECK(read == SyncSettings{});
  }

  // The same bytes as the record's texts: written when they are UTF-8, then
  // read back unchanged, and refused otherwise.
  SyncSettings hostile;
  hostile.state = kiv::SyncState::Failing;
  hostile.remote_url = std::string(bytes);
  hostile.last_failure_reason = std::string(bytes);
  const auto fresh = render_settings_file(std::nullopt, hostile);
  FUZZ_CHECK(fresh.has_value() == kiv::fuzz::is_utf8(bytes));
  if (fresh) {
    FUZZ_CHECK(parse_sync_settings(*fresh) == hostile);
  } else {
    FUZZ_CHECK(fresh.error().code() == kiv::io_errc::invalid_data);
  }
  return 0;
}
