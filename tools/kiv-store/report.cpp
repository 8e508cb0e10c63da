/*
 * Implements the output helpers that several kiv-store commands share. JSON documents and counted
 * words are built here, and git's or the store's failures are turned into text. It also reports
 * why the home cannot be used.
 */
#include "report.hpp"

#include <iostream>

#include "commands.hpp"
#include "output.hpp"

namespace kiv::tool {

void print_json(const Json& document) {
  // Indent of two spaces, non-ASCII kept as UTF-8, and invalid UTF-8 bytes replaced rather than
  // thrown on.
  std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

Json document() { return Json{{"schema", kJsonSchema}}; }

std::string member_label(const Member& member) {
  return std::string(kind_name(member.kind)) + " " + member.id;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string words(std::string_view text, bool verbose) {
  if (!verbose) return first_line(text);
  std::string out;
  std::size_t start = 0;
  // Blank lines and a trailing '\r' are dropped, so "a\r\n\nb" becomes "a", then "b" on a new line
  // indented four spaces.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out += (out.empty() ? "" : "\n    ") + printable(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string full_text(const TrackedError& error) {
  return error.kind() == TrackedError::Kind::GitFailed ? error.text() : error.message();
}

std::string full_text(const GitError& error) {
  if (error.kind() == GitError::Kind::SpawnFailed) return "git could not be started";
  if (error.kind() == GitError::Kind::NonZeroExit) {
    const std::string& err = error.stderr_text();
    // When git's standard error is only whitespace, its standard output is used instead.
    return err.find_first_not_of(" \t\r\n") == std::string::npos ? error.stdout_text() : err;
  }
  return from_git_failure(error).message();
}

std::optional<int> home_missing() {
  const HomeCheck check = check_home();
  if (check.usable) return std::nullopt;
  // Every problem is reported before the exit status is returned.
  for (const HomeProblem& problem : check.problems) error_line(problem.detail);
  return kAttention;
}

}  // namespace kiv::tool
