// An agent's payload commits with their provenance trailers.

#include <charconv>

#include "git/commands.hpp"
#include "kiv/status.hpp"
#include "status/look.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

// The first `count` fields split at `separator`, and the rest as one last
// field (a subject may hold the separator).
std::vector<std::string_view> fields_of(std::string_view text, char separator, std::size_t count) {
  // For example, `a|b|c|d` with a count of 3 gives a, b and `c|d`. A text with fewer separators
  // gives fewer fields, and payload_log() skips such a record.
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    fields.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  fields.push_back(text);
  return fields;
}

void take_trailers(std::string_view lines, PayloadCommit& commit) {
  // Each trailer key maps to the PayloadCommit field it fills. A later line with the same key
  // overwrites an earlier one, and unknown keys are ignored.
  const std::pair<std::string_view, std::string PayloadCommit::*> keys[] = {
      {"Machine", &PayloadCommit::machine},
      {"Project", &PayloadCommit::project},
      {"Branch", &PayloadCommit::branch},
      {"Head-SHA", &PayloadCommit::head_sha},
      {"Head-Subject", &PayloadCommit::head_subject},
  };
  for (const std::string_view line : detail::split_lines(lines)) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    for (const auto& [key, field] : keys) {
      if (line.substr(0, colon) == key) commit.*field = std::string(line.substr(colon + 2));
    }
  }
}

}  // namespace

TrackedResult<std::vector<PayloadCommit>> payload_log(std::string_view agent, std::size_t limit) {
  // The agent id is checked before it goes into a branch name and a git command.
  if (!is_valid_id(agent)) return std::unexpected(TrackedError::invalid_id(std::string(agent)));
  std::vector<PayloadCommit> commits;
  // A limit of zero returns no commits without running git.
  if (limit == 0) return commits;
  const std::string seed = detail::path_to_text(detail::tracked_dir_as_is() / "seed");
  const GitOutput log =
      run_git(cli::payload_log(seed, branch_name(TrackedKind::Agent, agent), limit), std::nullopt,
              cli::kInspect);
  if (!log) return std::unexpected(from_git_failure(log.error()));
  std::string_view rest = *log;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // Records are separated by NUL, and each one is trimmed of surrounding whitespace before it is
    // split.
    const std::string_view record = detail::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The record has five fields split at the unit separator: id, short id, time, trailer lines
    // and subject. The subject comes last so it may hold the separator itself.
    const auto fields = fields_of(record, '\x1f', 5);
    if (fields.size() != 5) continue;
    PayloadCommit commit;
    commit.id = std::string(fields[0]);
    commit.short_id = std::string(fields[1]);
    // A time that does not parse is ignored; from_chars then leaves commit.time as it was.
    static_cast<void>(
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), commit.time));
    take_trailers(fields[3], commit);
    commit.subject = std::string(fields[4]);
    commits.push_back(std::move(commit));
  }
  return commits;
}

}  // namespace kiv
