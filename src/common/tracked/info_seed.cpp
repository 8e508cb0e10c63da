// A first info record for an agent whose files the migration brought in.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "kiv/git.hpp"
#include "kiv/tracked.hpp"
#include "kiv/types.hpp"
#include "types_json.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// When the legacy record was last written, else now: the time the agent was
// last known to be in use.
std::string migration_stamp(const fs::path& legacy) {
#ifdef _WIN32
  std::error_code ec;
  const auto written = fs::last_write_time(legacy, ec);
  if (!ec) {
    return detail::rfc3339_utc(std::chrono::floor<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(written)));
  }
#else
  struct stat info {};
  if (::stat(legacy.c_str(), &info) == 0) {
    return detail::rfc3339_utc(detail::SysSeconds{std::chrono::seconds{info.st_mtim.tv_sec}});
  }
#endif
  return detail::rfc3339_utc(detail::utc_now_seconds());
}

// The project history of the legacy record: names become entries without a
// branch, readable entry objects are taken as they are, anything else is
// skipped.
std::vector<ProjectHistoryEntry> carried_history(const fs::path& legacy, const std::string& stamp) {
  std::vector<ProjectHistoryEntry> carried;
  const auto text = detail::read_file(legacy);
  if (!text) return carried;
  const auto document = detail::parse_marking_duplicate_entry_keys(*text);
  if (!document || !document->is_object()) return carried;
  const auto history = document->find("project_history");
  if (history == document->end() || !history->is_array()) return carried;
  for (const auto& element : *history) {
    if (element.is_string()) {
      carried.push_back({element.get<std::string>(), "", stamp, stamp});
    } else if (auto entry = detail::read_project_history_entry(element)) {
      carried.push_back(std::move(*entry));
    }
  }
  return carried;
}

}  // namespace

bool seed_tracked_info(std::string_view agent) {
  if (!is_valid_id(agent)) return false;  // an id that is no id could name a path out of the home
  const fs::path target = agent_info_path(agent);
  if (detail::exists_following_links(target)) return false;  // never rewritten

  const fs::path legacy = legacy_info_path(agent);
  const std::string stamp = migration_stamp(legacy);
  TrackedAgentInfo info;
  info.agent_id = std::string(agent);
  info.last_started = stamp;
  info.last_machine_name = machine_name();
  info.project_history = carried_history(legacy, stamp);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  info.machine_history.push_back({info.last_machine_name, stamp, stamp});
  return write_atomic(target, to_json_text(info)).has_value();
}

}  // namespace kiv
