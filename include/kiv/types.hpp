// kiv/types.hpp - the agent info record, kept as info.json in the agent's
// worktree so that it travels with the agent's branch.
//
// Its JSON form is compact, with the keys in the order of the fields below
// and no final line feed:
//   {"agent_id":"tovan","last_started":"2026-03-03T09:05:07Z",
//    "last_machine_name":"box","last_project_name":"kiv",
//    "machine_history":[{"name":"box","first_seen":"...","last_seen":"..."}],
//    "project_history":[{"name":"kiv","branch":"","first_seen":"...","last_seen":"..."}]}
// "last_project_name" is left out (never null) when it is not known.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;

  friend bool operator==(const MachineHistoryEntry&, const MachineHistoryEntry&) = default;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;  // empty when no branch is known
  std::string first_seen;
  std::string last_seen;

  friend bool operator==(const ProjectHistoryEntry&, const ProjectHistoryEntry&) = default;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;

  friend bool operator==(const TrackedAgentInfo&, const TrackedAgentInfo&) = default;
};

// The record's compact JSON text (see above). Text that is not UTF-8 is
// written with U+FFFD in its place.
std::string to_json_text(const TrackedAgentInfo& info);

// One project history entry from the text of a JSON object: all of "name",
// "branch", "first_seen" and "last_seen" present once each as strings, other
// keys ignored. std::nullopt when one of the four is missing, holds another
// type or occurs twice, or when the text is not one JSON object (a byte-order
// mark, a NUL byte or more than 512 arrays and objects open at once count as
// not JSON).
std::optional<ProjectHistoryEntry> parse_project_history_entry(std::string_view json_object);

}  // namespace kiv
