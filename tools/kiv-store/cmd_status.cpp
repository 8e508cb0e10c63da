// kiv-store status: the home, the seed, sync and every member, as a table
// or one JSON document.
#include "commands.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "interrupt.hpp"
#include "kiv/status.hpp"
#include "output.hpp"
#include "report.hpp"

namespace kiv::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Copies each view into an owned JSON string, so the list does not depend on the viewed text
// living on.
Json string_list(const std::vector<std::string_view>& texts) {
  Json list = Json::array();
  for (const std::string_view text : texts) list.push_back(std::string(text));
  return list;
}

// What mends a problem: a command, or what a person must do.
std::string remedy(std::string_view problem) {
  // Maps each known problem code to a command, or to what a person must do. Any code not listed
  // gets the generic "kiv-store repair". Used for JSON "attention" entries, home problems, the
  // seed and sync sections, and the summary's "to mend" line.
  if (problem == kProblemOriginDiffers) return "kiv-store repair --rewire";
  if (problem == kProblemSyncFailing) return "kiv-store resume, once the remote is back";
  if (problem == kProblemRetryWindowOpen) return "kiv-store sync --now tries at once";
  if (problem == kProblemGitFailed) return "a person: kiv-store status -v shows git's words";
  if (problem == kProblemDetachedHead) {
    return "a person: kiv-store repair --dry-run says how to put the branch back";
  }
  if (problem == kProblemSyncDeferred) {
    return "commit the waiting path (or move it aside); the next commit syncs";
  }
  if (problem == kProblemSalvageLeftAside) {
    return "a person: move what was left aside into the worktree (kiv-store repair --dry-run says "
           "where)";
  }
  if (problem == kProblemNoHome) return "a person: check KIV_HOME";
  if (problem == kProblemHomeNotADirectory) return "a person: move the file, or fix KIV_HOME";
  if (problem == kProblemNoPermission) return "a person: run as the home's owner, or fix its modes";
  if (problem == kProblemSettingsUnreadable) {
    return "a person: let this user read settings.json, or run as its owner";
  }
  if (problem == kProblemSettingsInvalid || problem == kProblemSettingsSyncUnknown) {
    return "a person: fix settings.json or move it aside (the store will not overwrite it)";
  }
  return "kiv-store repair";
}

// Pairs each problem with its remedy for the JSON output, keeping the problems' order.
Json attention_json(const std::vector<std::string_view>& problems) {
  Json list = Json::array();
  for (const std::string_view problem : problems) {
    list.push_back({{"problem", std::string(problem)}, {"remedy", remedy(problem)}});
  }
  return list;
}

// An ID names the agent, the project, or both, whichever exist.
std::expected<std::vector<Member>, std::string> members_named(const std::vector<std::string>& ids) {
  // Each id can yield two members, the agent before the project, when both exist or have salvage
  // leftovers. The first invalid id, or an id matching neither kind, ends the search with an
  // error. A repeated id is added again.
  std::vector<Member> chosen;
  const std::vector<Member> all = list_members();
  for (const std::string& id : ids) {
    if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(id).message());
    bool found = false;
    for (const TrackedKind kind : {TrackedKind::Agent, TrackedKind::Project}) {
      // An id whose directory is gone but whose aside directory is there
      // still has something to show.
      if (std::ranges::find(all, Member{kind, id}) != all.end() ||
          !salvage_leftovers(kind, id).empty()) {
        chosen.push_back({kind, id});
        found = true;
      }
    }
    if (!found) return std::unexpected("no agent or project " + quoted_form(id));
  }
  return chosen;
}

Json sync_json(const SyncStatus& sync) {
  const SyncSettings& s = sync.settings;
  Json out;
  // The state is null when settings.json could not be used, since the loaded settings do not
  // describe the real state then.
  out["state"] =
      sync.settings_problem ? Json(nullptr) : Json(std::string(sync_state_name(s.state)));
  out["remote"] = or_null(s.remote_url);
  out["consecutive_failures"] = s.consecutive_failures;
  // A last_failure object appears when either the time or the reason is known; seconds_ago is null
  // when no age was worked out.
  if (s.last_failure_ts || s.last_failure_reason) {
    out["last_failure"] = {
        {"time", or_null(s.last_failure_ts)},
        {"reason", or_null(s.last_failure_reason)},
        {"seconds_ago",
         sync.since_last_failure ? Json(sync.since_last_failure->count()) : Json(nullptr)}};
  } else {
    out["last_failure"] = nullptr;
  }
  if (s.next_retry_after_ts) {
    out["next_retry"] = {
        {"time", *s.next_retry_after_ts},
        {"seconds_from_now",
         sync.until_next_retry ? Json(sync.until_next_retry->count()) : Json(nullptr)}};
  } else {
    out["next_retry"] = nullptr;
  }
  out["retry_window_open"] = sync.retry_window_open;
  out["recovered_aborts"] = s.recovered_aborts;
  out["problems"] = string_list(sync.problems());
  out["settings_problem"] =
      sync.settings_problem ? Json(std::string("settings.json ") + sync.settings_problem->detail)
                            : Json(nullptr);
  // "problems" and "attention" come from the same sync.problems() list; the second adds a remedy
  // to each entry.
  out["attention"] = attention_json(sync.problems());
  return out;
}

Json locks_json(const std::vector<GitLock>& locks) {
  Json list = Json::array();
  for (const GitLock& lock : locks) {
    list.push_back({{"what", lock.what},
                    {"path", lock.path.native()},
                    {"size", lock.size},
                    {"seconds_old", lock.age.count()},
                    {"stale", lock.stale},
                    {"why", lock.why}});
  }
  return list;
}

// Every key is always written, with null or an empty array standing for absent data, so each
// member object has the same shape.
Json member_json(const MemberStatus& m) {
  Json out;
  out["kind"] = std::string(kind_name(m.member.kind));
  out["id"] = m.member.id;
  out["path"] = m.dir.native();
  out["branch"] = m.branch;
  out["worktree"] = m.worktree;
  out["checked_out"] = or_null(m.checked_out);
  if (m.last_commit) {
    out["last_commit"] = {{"id", m.last_commit->short_id},
                          {"time", utc_text(m.last_commit->time)},
                          {"seconds_ago", since_unix(m.last_commit->time).count()},
                          {"subject", m.last_commit->subject}};
  } else {
    out["last_commit"] = nullptr;
  }
  out["uncommitted"] = m.uncommitted;
  out["untracked"] = m.untracked;
  out["rebase_in_progress"] = m.rebase_in_progress;
  if (m.index_lock) {
    out["index_lock"] = {{"path", m.index_lock->path.native()},
                         {"size", m.index_lock->size},
                         {"seconds_old", m.index_lock->age.count()},
                         {"stale", m.index_lock->stale}};
  } else {
    out["index_lock"] = nullptr;
  }
  out["git_locks"] = locks_json(m.git_locks);
  Json stash = Json::array();
  for (const StashEntry& entry : m.stash) {
    stash.push_back({{"commit", entry.commit}, {"subject", entry.subject}});
  }
  out["stash"] = stash;
  if (m.origin_url) {
    // "matches" is null when the comparison with the configured remote was not made.
    out["origin"] = {{"url", *m.origin_url}, {"matches", or_null(m.origin_matches)}};
  } else {
    out["origin"] = nullptr;
  }
  if (m.ahead_behind) {
    out["ahead_behind"] = {{"ahead", m.ahead_behind->ahead}, {"behind", m.ahead_behind->behind}};
  } else {
    out["ahead_behind"] = nullptr;
  }
  if (m.sync_waiting) {
    out["sync_waiting"] = {{"path", m.sync_waiting->path}, {"why", m.sync_waiting->why}};
  } else {
    out["sync_waiting"] = nullptr;
  }
  out["git_error"] = or_null(m.git_error);
  out["damage"] = m.damage;
  Json aside = Json::array();
  for (const auto& path : m.left_aside) aside.push_back(path.native());
  out["left_aside"] = aside;
  out["problems"] = string_list(m.problems());
  out["attention"] = attention_json(m.problems());
  return out;
}

void print_sync_section(const SyncStatus& sync, bool colour, bool verbose) {
  const SyncSettings& s = sync.settings;
  // Eight spaces line the detail lines up under the text that follows "sync    ".
  const std::string indent = "        ";
  // With a settings problem, only "unknown", the problem and its remedy are printed; the rest of
  // the settings are not shown.
  if (sync.settings_problem) {
    std::cout << "sync    " << painted("unknown", Colour::Red, colour) << '\n'
              << indent
              << painted("settings.json " + printable(sync.settings_problem->detail), Colour::Red,
                         colour)
              << '\n'
              << indent << "-> " << remedy(sync.problems().front()) << '\n';
    return;
  }
  // Failing is red and enabled green; any other state is uncoloured and gets the hint on how to
  // turn sync on.
  const Colour state_colour = s.state == SyncState::Failing   ? Colour::Red
                              : s.state == SyncState::Enabled ? Colour::Green
                                                              : Colour::None;
  std::string line = "sync    " + painted(sync_state_name(s.state), state_colour, colour);
  if (s.remote_url) line += ", remote " + printable(*s.remote_url);
  if (s.state != SyncState::Enabled && s.state != SyncState::Failing) {
    line += " (kiv-store sync enable URL turns it on)";
  }
  std::cout << line << '\n';
  if (s.consecutive_failures > 0) {
    std::cout << indent
              << plural(s.consecutive_failures, "consecutive failure", "consecutive failures")
              << '\n';
  }
  if (s.last_failure_ts || s.last_failure_reason) {
    std::string failure = indent + "last failure ";
    // Shows the failure's age when it was computed; otherwise the raw timestamp, or "at an unknown
    // time".
    failure += sync.since_last_failure
                   ? ago(*sync.since_last_failure)
                   : printable(s.last_failure_ts.value_or("at an unknown time"));
    if (s.last_failure_reason) {
      // Verbose shows the whole reason through words; otherwise its first line, cut to 100
      // characters.
      failure += ": " + (verbose ? words(*s.last_failure_reason, true)
                                 : shortened(first_line(*s.last_failure_reason), 100));
    }
    std::cout << painted(failure, Colour::Red, colour) << '\n';
  }
  if (s.next_retry_after_ts) {
    std::string retry = indent + "next retry ";
    // Shows the time until the retry when known; otherwise the stored timestamp.
    retry += sync.until_next_retry ? in(*sync.until_next_retry) : printable(*s.next_retry_after_ts);
    if (sync.retry_window_open) retry += " (kiv-store sync --now tries at once)";
    std::cout << painted(retry, sync.retry_window_open ? Colour::Yellow : Colour::None, colour)
              << '\n';
  }
  if (s.state == SyncState::Failing) {
    std::cout << indent
              << painted("sync stopped; run kiv-store resume once the remote is back", Colour::Red,
                         colour)
              << '\n';
  }
  // Recovered aborts are printed on every normal path, even at zero.
  std::cout << indent << "recovered aborts " << s.recovered_aborts << '\n';
}

// "stale HEAD.lock (2 min old)"; one that is not stale may be a running
// git's, or no git's at all (its `why` says which).
std::string lock_text(const GitLock& lock) {
  return std::string(lock.stale ? "stale " : "") + printable(lock.what) + " (" + span(lock.age) +
         " old)";
}

// The ATTENTION cell: what is unusual about the member, shortest first.
std::string attention_text(const MemberStatus& m, bool verbose) {
  // A member without a worktree shows only "not a worktree" or "no worktree", plus any left-aside
  // paths. Otherwise notes are gathered in a fixed order and joined by ", ", and "-" stands for
  // none. For example, a stale index.lock and two stash entries give "stale index.lock (2 min
  // old), 2 stash entries".
  std::vector<std::string> notes;
  std::string aside;
  for (const auto& path : m.left_aside) {
    aside += (aside.empty() ? "files left aside in " : ", ") + printable(path.native());
  }
  if (!m.worktree) {
    const auto problems = m.problems();
    std::string text = std::ranges::find(problems, kProblemNotAWorktree) != problems.end()
                           ? "not a worktree"
                           : "no worktree";
    return aside.empty() ? text : text + ", " + aside;
  }
  // Names the branch actually checked out when it is not the member's own.
  if (m.checked_out && *m.checked_out != m.branch)
    notes.push_back("on " + printable(*m.checked_out));
  // A rebase in progress is reported as such, in place of "detached HEAD".
  if (!m.checked_out && !m.rebase_in_progress) notes.push_back("detached HEAD");
  if (m.rebase_in_progress) notes.emplace_back("rebase in progress");
  if (m.index_lock) {
    notes.push_back(std::string(m.index_lock->stale ? "stale" : "live") + " index.lock (" +
                    span(m.index_lock->age) + " old)");
  }
  for (const GitLock& lock : m.git_locks) notes.push_back(lock_text(lock));
  if (!m.stash.empty()) notes.push_back(plural(m.stash.size(), "stash entry", "stash entries"));
  if (m.origin_matches == false) notes.push_back("origin differs");
  if (m.sync_waiting) {
    // An empty path means sync was deferred for a reason other than one waiting file; only the
    // first line of that reason is shown.
    notes.push_back(m.sync_waiting->path.empty()
                        ? "sync deferred: " + first_line(m.sync_waiting->why)
                        : "sync waits for " + printable(m.sync_waiting->path) + " (" +
                              m.sync_waiting->why + ")");
  }
  if (!m.damage.empty()) {
    // Shows the first damage entry and counts the rest: three entries give "... (and 2 more)". It
    // is cut to 60 characters unless verbose.
    notes.push_back(
        "repository damaged: " +
        (verbose ? printable(m.damage.front()) : shortened(printable(m.damage.front()), 60)) +
        (m.damage.size() > 1 ? " (and " + std::to_string(m.damage.size() - 1) + " more)" : ""));
  }
  if (m.git_error) {
    notes.push_back(
        "git: " + (verbose ? words(*m.git_error, false) : shortened(first_line(*m.git_error), 60)));
  }
  if (!aside.empty()) notes.push_back(aside);
  std::string text;
  for (const std::string& note : notes) text += (text.empty() ? "" : ", ") + note;
  return text.empty() ? "-" : text;
}

// "-" without a worktree, "none" without an origin, "set" when origin could not be compared, then
// "ok" or "differs".
std::string origin_text(const MemberStatus& m) {
  if (!m.worktree) return "-";
  if (!m.origin_url) return "none";
  if (!m.origin_matches) return "set";
  return *m.origin_matches ? "ok" : "differs";
}

void print_members(const std::vector<MemberStatus>& members, bool colour, bool verbose) {
  Table table(colour);
  table.add({{"KIND"},
             {"ID"},
             {"BRANCH"},
             {"COMMIT"},
             {"AGE"},
             {"CHANGED"},
             {"UNTRACKED"},
             {"ORIGIN"},
             {"AHEAD"},
             {"BEHIND"},
             {"ATTENTION"},
             {"SUBJECT"}});
  // The indices follow the header order above and must change with it.
  constexpr std::size_t kAttentionColumn = 10;
  constexpr std::size_t kSubjectColumn = 11;
  constexpr std::size_t kBranchColumn = 2;
  // What goes first on a narrow terminal: the subject, then the branch
  // (the ATTENTION column names a branch that is not the member's), and
  // what needs attention last.
  table.shrinkable(kSubjectColumn);
  table.droppable(kSubjectColumn);
  table.droppable(kBranchColumn);
  table.shrinkable(kAttentionColumn);
  // A member's row is red in ATTENTION when its problems list is non-empty.
  for (const MemberStatus& m : members) {
    const bool trouble = !m.problems().empty();
    // Counts are "-" for members without a worktree, whose counts say nothing.
    const auto number = [&](std::size_t n) { return m.worktree ? std::to_string(n) : "-"; };
    // Generic lambda: pick selects ahead or behind, giving "-" when neither was computed.
    const auto counted = [&](auto pick) {
      return m.ahead_behind ? std::to_string(pick(*m.ahead_behind)) : std::string("-");
    };
    table.add({
        {std::string(kind_name(m.member.kind))},
        {m.member.id},
        {m.branch},
        {m.last_commit ? printable(m.last_commit->short_id) : "-"},
        {m.last_commit ? ago(since_unix(m.last_commit->time)) : "-"},
        {number(m.uncommitted)},
        {number(m.untracked)},
        {origin_text(m), m.origin_matches == false ? Colour::Red : Colour::None},
        {counted([](const AheadBehind& a) { return a.ahead; })},
        {counted([](const AheadBehind& a) { return a.behind; })},
        {attention_text(m, verbose), trouble ? Colour::Red : Colour::None},
        {m.last_commit ? shortened(printable(m.last_commit->subject), 50) : ""},
    });
  }
  std::cout << table.render(terminal_columns());
  // The table cuts git errors short, so verbose mode prints each one in full below it.
  if (verbose) {
    for (const MemberStatus& m : members) {
      if (m.git_error)
        std::cout << member_label(m.member) << ": git: " << words(*m.git_error, true) << '\n';
    }
  }
}

// "1000 agents, 2 need attention: agent0007 (stale index.lock), ..." and
// the commands that mend what was found.
void print_summary(const StoreStatus& status, bool colour) {
  // Counts agents and projects and collects remedies without repeats, in first-seen order:
  // members, then sync, an incomplete seed, seed problems and home problems. Up to five troubled
  // members are named with their first problem. With seven troubled, five are named, followed by
  // "and 2 more".
  std::size_t agents = 0;
  std::size_t projects = 0;
  std::vector<const MemberStatus*> troubled;
  std::vector<std::string> remedies;
  const auto add_remedy = [&](std::string_view problem) {
    std::string r = remedy(problem);
    // Repeated remedies are found by their text, so two problems with the same remedy print it
    // once.
    if (std::ranges::find(remedies, r) == remedies.end()) remedies.push_back(std::move(r));
  };
  for (const MemberStatus& m : status.members) {
    (m.member.kind == TrackedKind::Agent ? agents : projects) += 1;
    const auto problems = m.problems();
    if (!problems.empty()) troubled.push_back(&m);
    for (const std::string_view p : problems) add_remedy(p);
  }
  for (const std::string_view p : status.sync.problems()) add_remedy(p);
  if (status.seed_state == SeedState::Incomplete) add_remedy(kProblemSeedIncomplete);
  for (const std::string_view p : status.seed_problems()) add_remedy(p);
  for (const HomeProblem& p : status.home_problems) add_remedy(p.problem);

  std::string line = plural(agents, "agent", "agents");
  if (projects > 0) line += ", " + plural(projects, "project", "projects");
  if (troubled.empty()) {
    // No member is in trouble, yet the home, seed or sync may still need attention.
    line += status.needs_attention() ? "; the home needs attention (above)" : ", all well";
  } else {
    line += ", " + std::to_string(troubled.size()) + (troubled.size() == 1 ? " needs" : " need") +
            " attention: ";
    constexpr std::size_t kNamed = 5;
    for (std::size_t i = 0; i < troubled.size() && i < kNamed; ++i) {
      const MemberStatus& m = *troubled[i];
      if (i > 0) line += ", ";
      line += m.member.id + " (" + std::string(m.problems().front()) + ")";
    }
    if (troubled.size() > kNamed)
      line += " and " + std::to_string(troubled.size() - kNamed) + " more";
  }
  std::cout << painted(line, status.needs_attention() ? Colour::Red : Colour::None, colour) << '\n';
  if (!remedies.empty()) {
    std::string next = "to mend: ";
    for (std::size_t i = 0; i < remedies.size(); ++i) next += (i ? "; " : "") + remedies[i];
    std::cout << next << '\n';
  }
}

// "members" holds only the shown (possibly filtered) members, while the summary counts every
// member. "needs_attention" covers the whole store.
Json status_json(const StoreStatus& status, const std::vector<MemberStatus>& shown) {
  Json out = document();
  out["home"] = status.home.native();
  out["home_from"] = std::string(status.home_variable);
  Json home_problems = Json::array();
  for (const HomeProblem& p : status.home_problems) {
    home_problems.push_back({{"problem", std::string(p.problem)},
                             {"path", p.path.native()},
                             {"detail", p.detail},
                             {"remedy", remedy(p.problem)}});
  }
  out["home_problems"] = home_problems;
  out["seed"] = {{"path", status.seed.native()},
                 {"state", std::string(seed_state_name(status.seed_state))},
                 {"locks", locks_json(status.seed_locks)},
                 {"problems", string_list(status.seed_problems())},
                 {"attention", attention_json(status.seed_problems())}};
  out["sync"] = sync_json(status.sync);
  Json members = Json::array();
  for (const MemberStatus& m : shown) members.push_back(member_json(m));
  out["members"] = members;
  std::size_t troubled = 0;
  for (const MemberStatus& m : status.members)
    if (!m.problems().empty()) ++troubled;
  out["summary"] = {{"members", status.members.size()}, {"need_attention", troubled}};
  out["needs_attention"] = status.needs_attention();
  return out;
}

}  // namespace

// Named ids are resolved only when the home is usable. With an unusable home, text mode prints the
// home problems and stops, while JSON mode goes on with no filter so the document can report the
// home. Store errors give kUsage. Otherwise the exit is kAttention or kOk, from the whole store
// rather than the shown rows.
int run_status(const Context& context, const std::vector<std::string>& ids, bool attention_only) {
  std::vector<Member> only;
  if (!ids.empty()) {
    const HomeCheck check = check_home();
    if (!check.usable && !context.json) {
      for (const HomeProblem& problem : check.problems) error_line(problem.detail);
      return kAttention;
    }
    if (check.usable) {
      const auto members = members_named(ids);
      if (!members) {
        error_line(members.error());
        return kUsage;
      }
      only = *members;
    }
  }
  StatusOptions options;
  options.only = only;
  std::optional<TrackedResult<StoreStatus>> result;
  {
    Progress progress(false);
    const Interrupts interrupts(true, progress.terminal_fd());
    const auto started = Clock::now();
    // Reports progress only after one second has passed and never on the final call, so a quick
    // status draws nothing.
    options.progress = [&](std::size_t done, std::size_t total) {
      // A person who waits a second wants to know why; a quick status
      // draws nothing.
      if (Clock::now() - started < std::chrono::seconds(1) || done == total) return;
      progress.show("reading worktrees: " + std::to_string(done) + " of " + std::to_string(total));
    };
    // The result is kept in an optional so the progress line and signal handler are destroyed at
    // the brace, before any printing.
    result.emplace(store_status(options));
  }
  if (!*result) {
    error_line((*result).error().message());
    return kUsage;
  }
  const StoreStatus& status = **result;
  std::vector<MemberStatus> shown;
  for (const MemberStatus& m : status.members) {
    // With attention_only, only members that have problems are kept.
    if (!attention_only || !m.problems().empty()) shown.push_back(m);
  }
  // The exit status comes from the whole store, so filtering rows never hides trouble from
  // scripts.
  const int exit = status.needs_attention() ? kAttention : kOk;
  if (context.json) {
    print_json(status_json(status, shown));
    return exit;
  }
  const bool missing = std::ranges::any_of(
      status.home_problems, [](const HomeProblem& p) { return p.problem == kProblemNoHome; });
  // When the home does not exist, only the first home problem's detail is printed and nothing else
  // is shown.
  if (missing) {
    error_line(status.home_problems.front().detail);
    return exit;
  }
  const bool colour = colour_wanted(context.colour);
  std::cout << "home    " << printable(status.home.native()) << " (from " << status.home_variable
            << ")\n";
  for (const HomeProblem& p : status.home_problems) {
    std::cout << "        " << painted(printable(p.detail), Colour::Red, colour) << '\n'
              << "        -> " << remedy(p.problem) << '\n';
  }
  // A home that is no directory, or that may not be entered, has nothing more to show.
  const bool looked_in = std::ranges::none_of(status.home_problems, [&](const HomeProblem& p) {
    return p.problem == kProblemHomeNotADirectory ||
           (p.problem == kProblemNoPermission && p.path == status.home);
  });
  if (looked_in) {
    const Colour seed_colour =
        status.seed_state == SeedState::Incomplete ? Colour::Red : Colour::None;
    std::cout << "seed    " << painted(seed_state_name(status.seed_state), seed_colour, colour)
              << "  " << printable(status.seed.native()) << '\n';
    if (status.seed_state == SeedState::Incomplete) {
      std::cout << "        "
                << painted("a bootstrap was cut short; kiv-store repair completes it", Colour::Red,
                           colour)
                << '\n';
    }
    for (const GitLock& lock : status.seed_locks) {
      std::cout << "        "
                << painted(lock_text(lock) + ": " + printable(lock.why),
                           lock.stale ? Colour::Red : Colour::None, colour)
                << '\n';
    }
    if (!status.seed_problems().empty()) {
      std::cout << "        -> " << remedy(status.seed_problems().front()) << '\n';
    }
    print_sync_section(status.sync, colour, context.verbose);
  }
  std::cout << '\n';
  // Wording depends on whether home problems may be what keeps members from being seen.
  if (status.members.empty()) {
    std::cout << (status.home_problems.empty() ? "no agents or projects yet\n"
                                               : "no agents or projects to be seen\n");
  } else if (shown.empty()) {
    std::cout << "no agent or project needs attention\n";
  } else {
    print_members(shown, colour, context.verbose);
  }
  // The summary is left out only when there are no members and nothing needs attention.
  if (!status.members.empty() || status.needs_attention()) print_summary(status, colour);
  return exit;
}

}  // namespace kiv::tool
