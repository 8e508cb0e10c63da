// settings.json is shared with a wider tool, so its bytes can be anything.
// The reader must turn them into a record or the default record, and the save
// path must either keep the file's other members exactly or refuse.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Finds the first number that the JSON library refuses as beyond a double
// (its error 406) and where its lexer found it; validates nothing else.
class OverflowFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*size*/) override { return true; }
  bool key(string_t& /*value*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*size*/) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) override {
    if (error.id == 406) found = {position - token.size(), token.size()};
    return false;
  }
  std::optional<std::pair<std::size_t, std::size_t>> found;  // offset and length
};

// `text` with each number beyond a double replaced by 0.5, one at a time
// where the library's own lexer finds it, so that the library reads the
// rest. Such a number is still JSON; the record refuses it like any number
// with a fraction. The blank after it keeps what follows from joining the
// new number: in 1E400E400 the lexer ends the number before the second E,
// and 0.5E400 would be a number again where the text is not JSON.
std::string numbers_in_range(std::string text) {
  for (;;) {
    OverflowFinder finder;
    nlohmann::json::sax_parse(text, &finder);
    if (!finder.found) return text;
    text.replace(finder.found->first, finder.found->second, "0.5 ");
  }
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
  return nlohmann::json::parse(numbers_in_range(std::string(bytes)), nullptr,
                               /*allow_exceptions=*/false);
}

// Valid JSON text without the white space between its tokens.
std::string compact(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// The members of compact object text, each as its key's text and its
// value's text, repeated keys included.
std::vector<std::pair<std::string, std::string>> members_of(const std::string& object) {
  std::vector<std::pair<std::string, std::string>> members;
  if (object == "{}") return members;
  std::size_t start = 1;
  std::size_t colon = std::string::npos;
  std::size_t depth = 0;
  bool in_string = false;
  const auto take = [&](std::size_t end) {
    FUZZ_CHECK(colon != std::string::npos);
    members.emplace_back(object.substr(start, colon - start),
                         object.substr(colon + 1, end - colon - 1));
  };
  for (std::size_t i = 1; i + 1 < object.size(); ++i) {
    const char c = object[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (depth == 0 && c == ':' && colon == std::string::npos) {
      colon = i;
    } else if (depth == 0 && c == ',') {
      take(i);
      start = i + 1;
      colon = std::string::npos;
    }
  }
  take(object.size() - 1);
  return members;
}

bool is_sync_key(const std::string& key) {
  const auto decoded = nlohmann::json::parse(key, nullptr, /*allow_exceptions=*/false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == "sync";
}

// `saved`, the record `written` rendered over `original`, holds the members
// of `original` as written up to white space, in their order, except that
// the first "sync" holds the record and later ones are gone; without a
// "sync", the record comes last.
void check_text_kept(std::string_view original, const std::string& saved,
                     const kiv::SyncSettings& written) {
  using kiv::detail::parse_sync_settings;
  const auto before = members_of(compact(original));
  const auto after = members_of(compact(saved));
  const auto holds_record = [&](const std::string& value) {
    return parse_sync_settings(R"({"sync":)" + value + "}") == written;
  };
  std::size_t next = 0;
  bool placed = false;
  for (const auto& member : before) {
    if (!is_sync_key(member.first)) {
      FUZZ_CHECK(next < after.size() && after[next] == member);
      ++next;
    } else if (!placed) {
      FUZZ_CHECK(next < after.size() && after[next].first == member.first);
      FUZZ_CHECK(holds_record(after[next].second));
      ++next;
      placed = true;
    }
  }
  if (!placed) {
    FUZZ_CHECK(next < after.size() && after[next].first == R"("sync")");
    FUZZ_CHECK(holds_record(after[next].second));
    ++next;
  }
  FUZZ_CHECK(next == after.size());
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
    check_members_kept(Json::parse(numbers_in_range(std::string(bytes))),
                       Json::parse(numbers_in_range(*saved)));

    // Another record rendered over the same bytes: only the section changes,
    // every other member keeps its text, and the record reads back.
    SyncSettings written;
    written.state = kiv::SyncState::Declined;
    written.remote_url = "https://example.invalid/r.git";
    written.consecutive_failures = 3;
    written.last_failure_reason = "timeout";
    const auto over = render_settings_file(bytes, written);
    FUZZ_CHECK(over.has_value());
    FUZZ_CHECK(plain_parse(*over).is_object());
    FUZZ_CHECK(parse_sync_settings(*over) == written);
    check_text_kept(bytes, *over, written);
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
