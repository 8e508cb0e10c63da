// kiv-store log: an agent's payload commits, newest first.
#include "commands.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "kiv/status.hpp"
#include "output.hpp"
#include "report.hpp"

namespace kiv::tool {

int run_log(const Context& context, const std::string& id, const std::string& count_text) {
  constexpr std::size_t kMostCommits = 100000;
  std::size_t count = 0;
  // std::from_chars reads an unsigned number and stops at the first character that is not a digit.
  // "12x" stops at 'x', so end falls short of the text's end and the count is refused. An empty
  // text or a leading '-' sets ec.
  const auto [end, ec] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // Besides parse errors and trailing text, 0 and anything above kMostCommits are refused as usage
  // errors. "100001" parses cleanly but still fails the range check.
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count == 0 ||
      count > kMostCommits) {
    error_line("-n takes a whole number from 1 to " + std::to_string(kMostCommits) + ", not " +
               quoted_form(count_text));
    return kUsage;
  }
  if (!is_valid_id(id)) {
    error_line(TrackedError::invalid_id(id).message());
    return kUsage;
  }
  // home_missing gives an exit status when the home cannot be used. Stopping here keeps
  // list_members and payload_log from running against a missing home.
  if (const auto stop = home_missing()) return *stop;
  const auto members = list_members();
  // Only an agent with this id is accepted; a project of the same id gives "no agent".
  if (std::ranges::find(members, Member{TrackedKind::Agent, id}) == members.end()) {
    error_line("no agent " + quoted_form(id));
    return kUsage;
  }
  // A failure to read the log is reported as needing attention (kAttention), not as a usage error.
  const auto commits = payload_log(id, count);
  if (!commits) {
    error_line(words(full_text(commits.error()), context.verbose));
    return kAttention;
  }
  // JSON output is chosen before the empty check, so an agent with no payload commits still gets a
  // document with an empty "commits" array.
  if (context.json) {
    Json list = Json::array();
    for (const PayloadCommit& c : *commits) {
      list.push_back({{"id", c.id},
                      {"short_id", c.short_id},
                      {"time", utc_text(c.time)},
                      {"subject", c.subject},
                      {"machine", c.machine},
                      {"project", c.project},
                      {"branch", c.branch},
                      {"head_sha", c.head_sha},
                      {"head_subject", c.head_subject}});
    }
    Json out = document();
    out["agent"] = id;
    out["branch"] = branch_name(TrackedKind::Agent, id);
    out["commits"] = list;
    print_json(out);
    return kOk;
  }
  // Text mode prints one line instead of a table that would have only its header.
  if (commits->empty()) {
    std::cout << "no payload commits on " << branch_name(TrackedKind::Agent, id) << '\n';
    return kOk;
  }
  Table table(colour_wanted(context.colour));
  table.add({{"COMMIT"}, {"AGE"}, {"SUBJECT"}, {"MACHINE"}, {"PROJECT"}, {"BRANCH"}, {"HEAD"}});
  // Columns 6 (HEAD) and 2 (SUBJECT) are the ones marked shrinkable.
  table.shrinkable(6);
  table.shrinkable(2);
  for (const PayloadCommit& c : *commits) {
    // Takes the first seven characters of the head commit; substr returns the whole string when it
    // is shorter, or an empty one.
    std::string head = printable(c.head_sha.substr(0, 7));
    if (!c.head_subject.empty()) head += " " + shortened(printable(c.head_subject), 40);
    table.add({{printable(c.short_id), Colour::Yellow},
               {ago(since_unix(c.time))},
               {shortened(printable(c.subject), 50)},
               {printable(c.machine)},
               {printable(c.project)},
               {printable(c.branch)},
               {head}});
  }
  std::cout << table.render(terminal_columns());
  return kOk;
}

}  // namespace kiv::tool
