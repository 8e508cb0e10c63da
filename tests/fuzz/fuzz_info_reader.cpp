// A legacy info record is read once, when the migration carries an agent's
// project history into its new record, and it was written by older programs
// or by hand. Any bytes must give entries that the new record writes and reads
// back unchanged, and a single entry is accepted exactly when it is a JSON
// object with each entry key once, as a string.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kiv/types.hpp"
#include "types_json.hpp"
#include "util/text.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kEntryKeys{"name", "branch", "first_seen", "last_seen"};

// Walks the text with the JSON library's event interface (not the store's
// parse) and notes how deep it nests and, for the top-level object only, how
// often each key occurs and whether its value is a string: an independent
// account of what the store's readers must accept.
class Outline : public nlohmann::json_sax<Json> {
 public:
  struct Seen {
    int times = 0;
    bool string = false;
  };
  std::map<std::string, Seen, std::less<>> keys;
  bool top_is_object = false;
  std::size_t deepest = 0;

  bool null() override { return scalar(false); }
  bool boolean(bool) override { return scalar(false); }
  bool number_integer(number_integer_t) override { return scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false); }
  bool string(string_t&) override { return scalar(true); }
  bool binary(binary_t&) override { return scalar(false); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      pending_ = &keys[k];
      ++pending_->times;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(bool is_string) {
    if (depth_ == 1 && pending_ != nullptr) pending_->string = is_string;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object = object;
    if (depth_ == 1 && pending_ != nullptr) pending_->string = false;
    ++depth_;
    deepest = std::max(deepest, depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  Seen* pending_ = nullptr;
};

// The outline of `text` when it is JSON text the store may read: without a
// byte-order mark (which the JSON library would skip) or a NUL byte (at which
// it would stop), and not nested deeper than the store allows.
std::optional<Outline> outline(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Outline seen;
  if (!Json::sax_parse(text, &seen) || seen.deepest > kiv::detail::kMaxJsonNesting) {
    return std::nullopt;
  }
  return seen;
}

bool is_acceptable_entry(const std::optional<Outline>& seen) {
  if (!seen || !seen->top_is_object) return false;
  for (const auto key : kEntryKeys) {
    const auto found = seen->keys.find(key);
    if (found == seen->keys.end() || found->second.times != 1 || !found->second.string) {
      return false;
    }
  }
  return true;
}

// The record's text read back the way the store reads records.
std::vector<kiv::ProjectHistoryEntry> history_read_back(const std::string& text) {
  const auto document = kiv::detail::parse_marking_duplicate_entry_keys(text);
  FUZZ_CHECK(document && document->is_object());
  const auto history = document->find("project_history");
  FUZZ_CHECK(history != document->end() && history->is_array());
  std::vector<kiv::ProjectHistoryEntry> entries;
  for (const auto& element : *history) {
    const auto entry = kiv::detail::read_project_history_entry(element);
    FUZZ_CHECK(entry.has_value());
    entries.push_back(*entry);
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kiv::fuzz::as_text(data, size);

  // As a whole legacy record: the migration takes strings as names and keeps
  // readable entry objects.
  std::vector<kiv::ProjectHistoryEntry> carried;
  const auto seen = outline(bytes);
  const auto document = kiv::detail::parse_marking_duplicate_entry_keys(bytes);
  FUZZ_CHECK(document.has_value() == seen.has_value());
  if (document) {
    FUZZ_CHECK(kiv::fuzz::is_utf8(bytes));
    if (document->is_object()) {
      const auto history = document->find("project_history");
      if (history != document->end() && history->is_array()) {
        for (const auto& element : *history) {
          if (element.is_string()) {
            carried.push_back({element.get<std::string>(), "", "t", "t"});
          } else if (auto entry = kiv::detail::read_project_history_entry(element)) {
            carried.push_back(std::move(*entry));
          }
        }
      }
    }
  }
  kiv::TrackedAgentInfo info;
  info.agent_id = "tovan";
  info.project_history = carried;
  const std::string text = kiv::to_json_text(info);
  FUZZ_CHECK(kiv::fuzz::is_utf8(text));
  FUZZ_CHECK(history_read_back(text) == carried);

  // As one entry.
  const auto entry = kiv::parse_project_history_entry(bytes);
  FUZZ_CHECK(entry.has_value() == is_acceptable_entry(seen));
  if (entry) {
    info.project_history = {*entry};
    FUZZ_CHECK(history_read_back(kiv::to_json_text(info)) == info.project_history);
  }

  // As the texts of a record: always written as UTF-8 JSON, and read back
  // unchanged when they were UTF-8.
  kiv::TrackedAgentInfo hostile;
  hostile.agent_id = std::string(bytes);
  hostile.last_project_name = std::string(bytes);
  hostile.project_history = {{std::string(bytes), std::string(bytes), "t", "t"}};
  const std::string written = kiv::to_json_text(hostile);
  FUZZ_CHECK(kiv::fuzz::is_utf8(written));
  const auto back = history_read_back(written);
  FUZZ_CHECK(back.size() == 1);
  if (kiv::fuzz::is_utf8(bytes)) FUZZ_CHECK(back == hostile.project_history);
  return 0;
}
