// The JSON form of the agent info record.

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "types_json.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// The keys of a project history entry; any others are ignored, repeated or not.
constexpr std::array<std::string_view, 4> kEntryKeys{"name", "branch", "first_seen", "last_seen"};

Json to_json(const MachineHistoryEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["first_seen"] = e.first_seen;
  j["last_seen"] = e.last_seen;
  return j;
}

Json to_json(const ProjectHistoryEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["branch"] = e.branch;
  j["first_seen"] = e.first_seen;
  j["last_seen"] = e.last_seen;
  return j;
}

// parse_marking_duplicate_entry_keys() with the depth limit given.
std::optional<Json> parse_marking(std::string_view text, std::size_t nesting_limit) {
  if (!detail::is_json_text_to_parse(text, nesting_limit)) return std::nullopt;
  // Per open container: whether it is an array, and for objects the keys
  // seen so far and whether one came twice.
  struct Open {
    bool is_array = false;
    std::set<std::string> keys;
    bool duplicate = false;
  };
  std::vector<Open> open;
  const Json::parser_callback_t mark = [&open](int /*depth*/, Json::parse_event_t event,
                                               Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.push_back({false, {}, false});
        break;
      case Json::parse_event_t::array_start:
        open.push_back({true, {}, false});
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        const bool entry_key = std::ranges::find(kEntryKeys, key) != kEntryKeys.end();
        if (entry_key && !open.back().keys.insert(key).second) open.back().duplicate = true;
        break;
      }
      case Json::parse_event_t::object_end: {
        const bool duplicate = open.back().duplicate;
        open.pop_back();
        if (duplicate && !open.empty() && open.back().is_array) parsed = Json::binary({});
        break;
      }
      case Json::parse_event_t::array_end:
        open.pop_back();
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  Json document = Json::parse(text, mark, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace

std::string to_json_text(const TrackedAgentInfo& info) {
  Json j = Json::object();
  j["agent_id"] = info.agent_id;
  j["last_started"] = info.last_started;
  j["last_machine_name"] = info.last_machine_name;
  if (info.last_project_name) j["last_project_name"] = *info.last_project_name;
  j["machine_history"] = Json::array();
  for (const auto& e : info.machine_history) j["machine_history"].push_back(to_json(e));
  j["project_history"] = Json::array();
  for (const auto& e : info.project_history) j["project_history"].push_back(to_json(e));
  return j.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::optional<ProjectHistoryEntry> parse_project_history_entry(std::string_view json_object) {
  // Parsed as the element of an array, which is where such entries live; that
  // array does not count towards the depth. Appended rather than
  // `"[" + std::string(...)`, which GCC 12 at -O3 flags with a false
  // -Wrestrict and so breaks Release builds with -Werror.
  std::string as_element;
  as_element.reserve(json_object.size() + 2);
  as_element.append("[").append(json_object).append("]");
  const auto parsed = parse_marking(as_element, detail::kMaxJsonNesting + 1);
  if (!parsed || !parsed->is_array() || parsed->size() != 1) return std::nullopt;
  return detail::read_project_history_entry((*parsed)[0]);
}

namespace detail {

std::optional<Json> parse_marking_duplicate_entry_keys(std::string_view text) {
  return parse_marking(text, kMaxJsonNesting);
}

std::optional<ProjectHistoryEntry> read_project_history_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ProjectHistoryEntry entry;
  const std::array<std::string*, kEntryKeys.size()> into_fields{
      &entry.name, &entry.branch, &entry.first_seen, &entry.last_seen};
  for (std::size_t i = 0; i < kEntryKeys.size(); ++i) {
    const auto found = value.find(kEntryKeys[i]);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    *into_fields[i] = found->get<std::string>();
  }
  return entry;
}

}  // namespace detail
}  // namespace kiv
