/*
 * Runs the kiv-store commands status, log, sync, repair, resume and sync enable/disable. Each
 * handler calls the store library (store_status, payload_log, sync_agent, repair, resume_sync,
 * enable_sync and others) and prints either a JSON document begun by document() and written by
 * print_json, or text built with Table, painted and error_line. Helpers in the anonymous
 * namespaces turn problem names into remedies, errors into text, and statuses into JSON objects or
 * table cells. Sync and repair loop inside Progress and Interrupts scopes, checking
 * Interrupts::received() between units, so Ctrl-C stops after the current one and what remains is
 * reported. Exits are kOk, kAttention, kUsage or interrupted_status(signal).
 */
#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "interrupt.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"

namespace kiv::tool {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Texts from outside (subjects, paths, git's words) may not be UTF-8; the
// JSON writer would throw on them.
void print_json(const Json& document) {
  // ensure_ascii is false so valid UTF-8 passes through as it is, and error_handler_t::replace
  // writes U+FFFD for invalid bytes instead of throwing; indent 2 keeps the output readable.
  std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

// Every JSON output starts from this object, and ordered_json keeps "schema" as the first key
// whatever is added after it.
Json document() { return Json{{"schema", kJsonSchema}}; }

template <typename T>
Json or_null(const std::optional<T>& value) {
  // An empty optional becomes JSON null rather than being left out, so readers always find the
  // key.
  return value ? Json(*value) : Json(nullptr);
}

Json string_list(const std::vector<std::string_view>& texts) {
  Json list = Json::array();
  for (const std::string_view text : texts) list.push_back(std::string(text));
  return list;
}

std::string member_label(const Member& member) {
  return std::string(kind_name(member.kind)) + " " + member.id;
}

// The count goes in front: plural(1, "agent", "agents") gives "1 agent", while 0 or 2 take the
// plural form.
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A message that may have several lines (git's): the first, or with -v all
// of them, each further one indented under the first.
std::string words(std::string_view text, bool verbose) {
  // Without -v only the first line is returned; verbose output drops empty lines, so "a\r\n\nb"
  // becomes "a" followed by a newline and an indented "b", and empty text gives an empty string.
  if (!verbose) return first_line(text);
  std::string out;
  std::size_t start = 0;
  // start may equal text.size() after a trailing newline; that empty last piece is read and
  // skipped, and the npos check ends the loop.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Each line passes through printable; a blank line, even one that held only '\r', adds
    // nothing.
    if (!line.empty()) out += (out.empty() ? "" : "\n    ") + printable(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The store's words for a failure; git's own text, whole, where it has some.
std::string full_text(const TrackedError& error) {
  // Only a GitFailed error carries git's text; every other kind is described by message().
  return error.kind() == TrackedError::Kind::GitFailed ? error.text() : error.message();
}

std::string full_text(const GitError& error) {
  if (error.kind() == GitError::Kind::SpawnFailed) return "git could not be started";
  // For a non-zero exit stderr is preferred, but stderr that is empty or only whitespace falls
  // back to stdout; any other kind goes through from_git_failure and its message.
  if (error.kind() == GitError::Kind::NonZeroExit) {
    const std::string& err = error.stderr_text();
    return err.find_first_not_of(" \t\r\n") == std::string::npos ? error.stdout_text() : err;
  }
  return from_git_failure(error).message();
}

// What mends a problem: a command, or what a person must do.
std::string remedy(std::string_view problem) {
  // Problems are compared by content against the kProblem constants; a name with no match here
  // gets "kiv-store repair" as its remedy.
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

// Each problem is paired with its remedy in the order given, so JSON readers get the same advice
// the text output shows.
Json attention_json(const std::vector<std::string_view>& problems) {
  Json list = Json::array();
  for (const std::string_view problem : problems) {
    list.push_back({{"problem", std::string(problem)}, {"remedy", remedy(problem)}});
  }
  return list;
}

// The home for a command that needs one to be there: std::nullopt when it
// is, else the exit status after saying why not. Nothing is created.
std::optional<int> home_missing() {
  // Every problem's detail is printed, not only the first, before kAttention is returned; callers
  // return that value at once.
  const HomeCheck check = check_home();
  if (check.usable) return std::nullopt;
  for (const HomeProblem& problem : check.problems) error_line(problem.detail);
  return kAttention;
}

// ---------------------------------------------------------------------------
// status

// An ID names the agent, the project, or both, whichever exist.
std::expected<std::vector<Member>, std::string> members_named(const std::vector<std::string>& ids) {
  std::vector<Member> chosen;
  const std::vector<Member> all = list_members();
  for (const std::string& id : ids) {
    if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(id).message());
    // found becomes true if either kind exists, so an ID held by both an agent and a project
    // yields two members, agent first; the whole call fails at the first invalid or unknown ID,
    // with no partial list.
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
  // With a settings problem the state is null, yet the remaining fields are still written from
  // sync.settings.
  out["state"] = sync.settings_problem ? Json(nullptr) : Json(std::string(sync_state_name(s.state)));
  out["remote"] = or_null(s.remote_url);
  out["consecutive_failures"] = s.consecutive_failures;
  // last_failure is an object when a time or a reason was recorded, with null for whichever is
  // missing and for seconds_ago when no age is known.
  if (s.last_failure_ts || s.last_failure_reason) {
    out["last_failure"] = {
        {"time", or_null(s.last_failure_ts)},
        {"reason", or_null(s.last_failure_reason)},
        {"seconds_ago",
         sync.since_last_failure ? Json(sync.since_last_failure->count()) : Json(nullptr)}};
  } else {
    out["last_failure"] = nullptr;
  }
  // next_retry exists only with a recorded time; seconds_from_now is null when until_next_retry is
  // empty.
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
  // The detail gets a "settings.json " prefix so it reads as a sentence, as in the text output.
  out["settings_problem"] =
      sync.settings_problem ? Json(std::string("settings.json ") + sync.settings_problem->detail)
                            : Json(nullptr);
  out["attention"] = attention_json(sync.problems());
  return out;
}

Json locks_json(const std::vector<GitLock>& locks) {
  Json list = Json::array();
  // One object per lock; stale and why let a reader tell a leftover lock from one a git may still
  // hold.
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

// Every key is written on every path, with null for an absent commit, lock, origin, ahead/behind
// or waiting path, so readers need not test for missing keys.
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
    // matches is null when origin is set but whether it matches the configured remote is unknown.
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
  // problems and attention both come from m.problems(), so each listed problem has its remedy at
  // the same position.
  out["problems"] = string_list(m.problems());
  out["attention"] = attention_json(m.problems());
  return out;
}

void print_sync_section(const SyncStatus& sync, bool colour, bool verbose) {
  const SyncSettings& s = sync.settings;
  const std::string indent = "        ";
  // A settings problem hides everything else; sync.problems() must then be non-empty, since its
  // first entry picks the remedy.
  if (sync.settings_problem) {
    std::cout << "sync    " << painted("unknown", Colour::Red, colour) << '\n'
              << indent
              << painted("settings.json " + printable(sync.settings_problem->detail), Colour::Red,
                         colour)
              << '\n'
              << indent << "-> " << remedy(sync.problems().front()) << '\n';
    return;
  }
  const Colour state_colour = s.state == SyncState::Failing   ? Colour::Red
                              : s.state == SyncState::Enabled ? Colour::Green
                                                              : Colour::None;
  std::string line = "sync    " + painted(sync_state_name(s.state), state_colour, colour);
  if (s.remote_url) line += ", remote " + printable(*s.remote_url);
  // Only states other than Enabled and Failing get the hint to turn sync on; a failing sync gets
  // its own stop line further down.
  if (s.state != SyncState::Enabled && s.state != SyncState::Failing) {
    line += " (kiv-store sync enable URL turns it on)";
  }
  std::cout << line << '\n';
  if (s.consecutive_failures > 0) {
    std::cout << indent << plural(s.consecutive_failures, "consecutive failure", "consecutive failures")
              << '\n';
  }
  if (s.last_failure_ts || s.last_failure_reason) {
    std::string failure = indent + "last failure ";
    // The age is preferred; without one the recorded timestamp is shown, or "at an unknown time"
    // when only a reason exists.
    failure += sync.since_last_failure ? ago(*sync.since_last_failure)
                                       : printable(s.last_failure_ts.value_or("at an unknown time"));
    if (s.last_failure_reason) {
      // Verbose shows every line of the reason; otherwise only the first, shortened to 100.
      failure += ": " + (verbose ? words(*s.last_failure_reason, true)
                                 : shortened(first_line(*s.last_failure_reason), 100));
    }
    std::cout << painted(failure, Colour::Red, colour) << '\n';
  }
  if (s.next_retry_after_ts) {
    std::string retry = indent + "next retry ";
    retry += sync.until_next_retry ? in(*sync.until_next_retry) : printable(*s.next_retry_after_ts);
    // An open retry window turns the line yellow and names sync --now, which tries at once.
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
  std::cout << indent << "recovered aborts " << s.recovered_aborts << '\n';
}

// "stale HEAD.lock (2 min old)"; one that is not stale may be a running
// git's, or no git's at all (its `why` says which).
std::string lock_text(const GitLock& lock) {
  // Only stale locks get a prefix; the why text is left to callers with room for it, such as the
  // seed lines in run_status.
  return std::string(lock.stale ? "stale " : "") + printable(lock.what) + " (" + span(lock.age) +
         " old)";
}

// The ATTENTION cell: what is unusual about the member, shortest first.
std::string attention_text(const MemberStatus& m, bool verbose) {
  std::vector<std::string> notes;
  std::string aside;
  // Leftover paths are joined into one note: two paths give "files left aside in p1, p2".
  for (const auto& path : m.left_aside) {
    aside += (aside.empty() ? "files left aside in " : ", ") + printable(path.native());
  }
  // Without a worktree the other notes are skipped and only the missing-worktree note and
  // leftovers remain; kProblemNotAWorktree decides between "not a worktree" and "no worktree".
  if (!m.worktree) {
    const auto problems = m.problems();
    std::string text = std::ranges::find(problems, kProblemNotAWorktree) != problems.end()
                           ? "not a worktree"
                           : "no worktree";
    return aside.empty() ? text : text + ", " + aside;
  }
  if (m.checked_out && *m.checked_out != m.branch) notes.push_back("on " + printable(*m.checked_out));
  // With a rebase in progress only that note is given, not "detached HEAD" as well.
  if (!m.checked_out && !m.rebase_in_progress) notes.push_back("detached HEAD");
  if (m.rebase_in_progress) notes.emplace_back("rebase in progress");
  if (m.index_lock) {
    notes.push_back(std::string(m.index_lock->stale ? "stale" : "live") + " index.lock (" +
                    span(m.index_lock->age) + " old)");
  }
  for (const GitLock& lock : m.git_locks) notes.push_back(lock_text(lock));
  if (!m.stash.empty()) notes.push_back(plural(m.stash.size(), "stash entry", "stash entries"));
  // origin_matches is an optional: comparing with false holds only for a known mismatch, so an
  // unknown match adds nothing.
  if (m.origin_matches == false) notes.push_back("origin differs");
  if (m.sync_waiting) {
    notes.push_back(m.sync_waiting->path.empty()
                        ? "sync deferred: " + first_line(m.sync_waiting->why)
                        : "sync waits for " + printable(m.sync_waiting->path) + " (" +
                              m.sync_waiting->why + ")");
  }
  // Only the first damage entry is spelled out, shortened to 60 unless verbose; three entries end
  // in "(and 2 more)".
  if (!m.damage.empty()) {
    notes.push_back("repository damaged: " +
                    (verbose ? printable(m.damage.front()) : shortened(printable(m.damage.front()), 60)) +
                    (m.damage.size() > 1 ? " (and " + std::to_string(m.damage.size() - 1) + " more)" : ""));
  }
  if (m.git_error) {
    // Verbose still gives a single line here, but uncut; every line of git's error follows the
    // table in print_members.
    notes.push_back("git: " + (verbose ? words(*m.git_error, false) : shortened(first_line(*m.git_error), 60)));
  }
  if (!aside.empty()) notes.push_back(aside);
  std::string text;
  for (const std::string& note : notes) text += (text.empty() ? "" : ", ") + note;
  // A member with nothing to note shows "-" so the cell is never blank.
  return text.empty() ? "-" : text;
}

// An origin that is set but was not compared gives "set"; otherwise the known comparison gives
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
  // These indices follow the header row above, so reordering the headers means updating them.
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
  for (const MemberStatus& m : members) {
    const bool trouble = !m.problems().empty();
    // number and counted print "-" where there is no worktree or no ahead/behind figure, so a 0 in
    // these columns is always a real count; counted takes a picker so ahead and behind share one
    // helper.
    const auto number = [&](std::size_t n) { return m.worktree ? std::to_string(n) : "-"; };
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
  // Verbose adds each git error in full after the table, since the ATTENTION cell carries only its
  // first line.
  if (verbose) {
    for (const MemberStatus& m : members) {
      if (m.git_error) std::cout << member_label(m.member) << ": git: " << words(*m.git_error, true) << '\n';
    }
  }
}

// "1000 agents, 2 need attention: agent0007 (stale index.lock), ..." and
// the commands that mend what was found.
void print_summary(const StoreStatus& status, bool colour) {
  std::size_t agents = 0;
  std::size_t projects = 0;
  std::vector<const MemberStatus*> troubled;
  std::vector<std::string> remedies;
  // Remedies are kept once each in first-seen order (members', then sync's, then the seed's and
  // the home's), so two members with the same problem share one remedy.
  const auto add_remedy = [&](std::string_view problem) {
    std::string r = remedy(problem);
    if (std::ranges::find(remedies, r) == remedies.end()) remedies.push_back(std::move(r));
  };
  // The ternary picks which counter to increment; every member that is not an agent counts as a
  // project.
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
    // needs_attention() can be true with no troubled member; the line then points at what was
    // printed above.
    line += status.needs_attention() ? "; the home needs attention (above)" : ", all well";
  } else {
    line += ", " + std::to_string(troubled.size()) + (troubled.size() == 1 ? " needs" : " need") +
            " attention: ";
    // At most five members are named, each with its first problem: seven troubled give five names
    // and " and 2 more".
    constexpr std::size_t kNamed = 5;
    for (std::size_t i = 0; i < troubled.size() && i < kNamed; ++i) {
      const MemberStatus& m = *troubled[i];
      if (i > 0) line += ", ";
      line += m.member.id + " (" + std::string(m.problems().front()) + ")";
    }
    if (troubled.size() > kNamed) line += " and " + std::to_string(troubled.size() - kNamed) + " more";
  }
  std::cout << painted(line, status.needs_attention() ? Colour::Red : Colour::None, colour) << '\n';
  if (!remedies.empty()) {
    std::string next = "to mend: ";
    for (std::size_t i = 0; i < remedies.size(); ++i) next += (i ? "; " : "") + remedies[i];
    std::cout << next << '\n';
  }
}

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
  // members holds only the shown ones (filtered by attention_only), while summary counts over
  // every member in status.
  for (const MemberStatus& m : shown) members.push_back(member_json(m));
  out["members"] = members;
  std::size_t troubled = 0;
  for (const MemberStatus& m : status.members) if (!m.problems().empty()) ++troubled;
  out["summary"] = {{"members", status.members.size()}, {"need_attention", troubled}};
  out["needs_attention"] = status.needs_attention();
  return out;
}

// ---------------------------------------------------------------------------
// repair

std::string action_text(const RepairAction& action, bool dry_run) {
  using Step = RepairAction::Step;
  std::string verb;
  std::string subject = printable(action.subject);
  // Most steps set a verb that the subject follows, with "would " in front on a dry run:
  // RemoveStaleLock with subject x/index.lock gives "would remove the stale lock x/index.lock".
  switch (action.step) {
    case Step::CompleteSeed:
      verb = "complete the seed repository";
      break;
    case Step::PruneWorktrees:
      verb = "prune the registration of";
      break;
    case Step::RemoveStaleLock:
      verb = "remove the stale lock";
      break;
    case Step::EndRebase:
      verb = "end the rebase, keeping what was written since, in";
      break;
    case Step::RestoreStash:
      verb = "put back the files of stash entry";
      break;
    case Step::RewireOrigin:
      // A manual RewireOrigin returns a sentence about where origin points, never prefixed by
      // "would"; an empty subject means origin is not set.
      if (action.manual) {
        return "origin " + (subject.empty() ? std::string("is not set") : "points at " + subject) +
               ", not at the configured remote";
      }
      // For an automatic rewire an empty subject means there is no origin to point away from, so
      // one is added.
      verb = subject.empty() ? "add origin (one for every worktree)"
                             : "point origin (one for every worktree) away from";
      break;
    case Step::SalvageWorktree:
      verb = "make a worktree, keeping every file, of";
      break;
    case Step::MigrateLegacy:
      // A MigrateLegacy action tied to no member is described by its subject alone.
      if (!action.member) return (dry_run ? "would " : "") + subject;
      verb = "move into the worktree from the old flat layout:";
      break;
    case Step::SwitchBranch:
      verb = "check out its branch again, in place of";
      break;
    case Step::NeedsPerson:
      // NeedsPerson returns its subject unchanged, with no "would" even on a dry run.
      return subject;
    case Step::RepairObject:
      verb = "move aside, and fetch again where the remote has it:";
      break;
    case Step::RepairRef:
      verb = "point the branch back at its newest intact commit:";
      break;
    case Step::RebuildIndex:
      verb = "rebuild from the branch's commit the index";
      break;
    case Step::RecommitWorktree:
      verb = "commit on top, to keep its latest bytes, the worktree";
      break;
    case Step::RunMaintenance:
      verb = "run git gc in the seed repository";
      break;
  }
  std::string text = (dry_run ? "would " : "") + verb;
  // An empty subject adds no trailing space to the verb.
  if (!subject.empty() && !(action.step == Step::RewireOrigin && subject.empty())) {
    text += " " + subject;
  }
  return text;
}

}  // namespace

int run_status(const Context& context, const std::vector<std::string>& ids, bool attention_only) {
  std::vector<Member> only;
  // IDs need a usable home to be resolved; in text mode an unusable home ends here with
  // kAttention, while in JSON mode options.only stays empty and store_status still runs so the
  // document can carry the home problems.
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
    // The Interrupts scope and the progress line last only while store_status reads; result is
    // declared outside the block so it outlives them.
    const Interrupts interrupts(true, progress.terminal_fd());
    const auto started = Clock::now();
    options.progress = [&](std::size_t done, std::size_t total) {
      // A person who waits a second wants to know why; a quick status
      // draws nothing.
      if (Clock::now() - started < std::chrono::seconds(1) || done == total) return;
      progress.show("reading worktrees: " + std::to_string(done) + " of " + std::to_string(total));
    };
    result.emplace(store_status(options));
  }
  if (!*result) {
    error_line((*result).error().message());
    return kUsage;
  }
  const StoreStatus& status = **result;
  std::vector<MemberStatus> shown;
  for (const MemberStatus& m : status.members) {
    if (!attention_only || !m.problems().empty()) shown.push_back(m);
  }
  // The exit depends on needs_attention() over the whole store, not on the members shown, so
  // attention_only changes the output but not the exit.
  const int exit = status.needs_attention() ? kAttention : kOk;
  if (context.json) {
    print_json(status_json(status, shown));
    return exit;
  }
  const bool missing = std::ranges::any_of(
      status.home_problems, [](const HomeProblem& p) { return p.problem == kProblemNoHome; });
  // Without a home only its detail line is printed; seed, sync and members are not shown.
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
    // A NoPermission problem hides the seed and sync lines only when it is about the home itself;
    // one about a path inside the home still lets them show.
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
  // The empty-store message differs when home problems may be hiding members.
  if (status.members.empty()) {
    std::cout << (status.home_problems.empty() ? "no agents or projects yet\n"
                                               : "no agents or projects to be seen\n");
  } else if (shown.empty()) {
    std::cout << "no agent or project needs attention\n";
  } else {
    print_members(shown, colour, context.verbose);
  }
  // The summary also runs for an empty store that needs attention, so home, seed or sync problems
  // still get their remedies listed.
  if (!status.members.empty() || status.needs_attention()) print_summary(status, colour);
  return exit;
}

int run_log(const Context& context, const std::string& id, const std::string& count_text) {
  constexpr std::size_t kMostCommits = 100000;
  std::size_t count = 0;
  const auto [end, ec] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // from_chars must consume the whole text and takes no sign, so "", "+5", "-1", "10x", "0" and
  // "100001" are all rejected with kUsage.
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count == 0 ||
      count > kMostCommits) {
    error_line("-n takes a whole number from 1 to " + std::to_string(kMostCommits) + ", not " +
               quoted_form(count_text));
    return kUsage;
  }
  // The count is checked before the ID, and both before the home, so usage errors are caught
  // without touching the store.
  if (!is_valid_id(id)) {
    error_line(TrackedError::invalid_id(id).message());
    return kUsage;
  }
  if (const auto stop = home_missing()) return *stop;
  const auto members = list_members();
  // The ID must name an agent; one that names only a project is reported as no agent.
  if (std::ranges::find(members, Member{TrackedKind::Agent, id}) == members.end()) {
    error_line("no agent " + quoted_form(id));
    return kUsage;
  }
  const auto commits = payload_log(id, count);
  if (!commits) {
    // A payload_log failure is shown as its first line, or every line with -v, and gives
    // kAttention.
    error_line(words(full_text(commits.error()), context.verbose));
    return kAttention;
  }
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
  if (commits->empty()) {
    std::cout << "no payload commits on " << branch_name(TrackedKind::Agent, id) << '\n';
    return kOk;
  }
  Table table(colour_wanted(context.colour));
  table.add({{"COMMIT"}, {"AGE"}, {"SUBJECT"}, {"MACHINE"}, {"PROJECT"}, {"BRANCH"}, {"HEAD"}});
  // Column 6 (HEAD) and column 2 (SUBJECT) are the ones marked shrinkable.
  table.shrinkable(6);
  table.shrinkable(2);
  for (const PayloadCommit& c : *commits) {
    // HEAD shows at most the first seven characters of head_sha, then its subject shortened to 40
    // when there is one.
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

// Exit is kUsage for a bad or unknown ID, kAttention when the settings are unreadable or sync is
// not enabled, interrupted_status when Ctrl-C left agents undone, and otherwise kOk only if every
// agent pushed or was already up to date.
int run_sync(const Context& context, const std::vector<std::string>& ids, bool now) {
  for (const std::string& id : ids) {
    if (!is_valid_id(id)) {
      error_line(TrackedError::invalid_id(id).message());
      return kUsage;
    }
  }
  if (const auto stop = home_missing()) return *stop;
  std::vector<std::string> agents;
  const auto members = list_members();
  if (ids.empty()) {
    for (const Member& m : members) {
      if (m.kind == TrackedKind::Agent) agents.push_back(m.id);
    }
  } else {
    // Named IDs must each be an agent member; they are kept in the order given, repeats included.
    for (const std::string& id : ids) {
      if (std::ranges::find(members, Member{TrackedKind::Agent, id}) == members.end()) {
        error_line("no agent " + quoted_form(id));
        return kUsage;
      }
      agents.push_back(id);
    }
  }
  // Sync settings are examined only after the agents are resolved; an unreadable settings.json, a
  // failing state and any other non-enabled state each end the command with kAttention before
  // anything is synced.
  const SyncStatus sync = sync_status();
  if (sync.settings_problem) {
    error_line("settings.json " + sync.settings_problem->detail + "; not syncing");
    return kAttention;
  }
  const SyncSettings& settings = sync.settings;
  if (settings.state == SyncState::Failing) {
    error_line("sync is failing (" +
               first_line(settings.last_failure_reason.value_or("no reason recorded")) +
               "); run kiv-store resume once the remote is back");
    return kAttention;
  }
  if (settings.state != SyncState::Enabled) {
    error_line("sync is " + std::string(sync_state_name(settings.state)) +
               ", not enabled; kiv-store sync enable URL turns it on");
    return kAttention;
  }
  // With no agents the output is an empty JSON list with interrupted false, or one text line; kOk
  // either way.
  if (agents.empty()) {
    if (context.json) {
      Json out = document();
      out["agents"] = Json::array();
      out["interrupted"] = false;
      print_json(out);
    } else {
      std::cout << "no agents to sync\n";
    }
    return kOk;
  }

  const bool colour = colour_wanted(context.colour);
  std::size_t widest = 0;  // outcomes line up although each is printed as it comes
  for (const std::string& id : agents) {
    widest = std::max(widest, branch_name(TrackedKind::Agent, id).size());
  }
  int status = kOk;
  Json results = Json::array();
  std::size_t finished = 0;
  {
    Progress progress(agents.size() > 1);
    const Interrupts interrupts(false, progress.terminal_fd(), [&](int) {
      progress.note(" - stopping after this agent (Ctrl-C again ends at once)");
    });
    // Interrupts::received() is checked before each agent, so Ctrl-C lets the agent being synced
    // finish and stops before the next one.
    for (; finished < agents.size() && Interrupts::received() == 0; ++finished) {
      const std::string& id = agents[finished];
      if (agents.size() > 1) {
        progress.show("[" + std::to_string(finished + 1) + "/" + std::to_string(agents.size()) +
                      "] syncing " + id);
      }
      const auto run = sync_agent(id, now);
      const std::string branch = branch_name(TrackedKind::Agent, id);
      std::string outcome;
      std::string error;
      std::string kind;
      Colour tint = Colour::None;
      if (!run) {
        kind = "failed";
        error = full_text(run.error());
        outcome = "failed: " + words(error, context.verbose);
        tint = Colour::Red;
      } else if (run->skipped == SyncRun::Skip::RetryWindowOpen) {
        kind = "skipped";
        // The retry time comes from the run; "?" stands where none was recorded.
        outcome = "skipped: retry window open until " + run->retry_after.value_or("?") +
                  " (--now ignores it)";
        tint = Colour::Yellow;
      } else if (run->skipped == SyncRun::Skip::NotEnabled) {
        kind = "skipped";
        outcome = "skipped: sync is " + std::string(sync_state_name(run->state));
        tint = Colour::Yellow;
      } else {
        const SyncReport& report = run->report;
        switch (report.outcome) {
          case SyncReport::Outcome::Pushed:
            kind = "pushed";
            outcome = report.took_remote_commits ? "pushed, after taking in the remote's commits"
                                                 : "pushed";
            tint = Colour::Green;
            break;
          case SyncReport::Outcome::UpToDate:
            kind = "up-to-date";
            outcome = "up to date (nothing to push)";
            tint = Colour::Green;
            break;
          case SyncReport::Outcome::Deferred: {
            kind = "deferred";
            const WaitingPath waiting = report.waiting.value_or(WaitingPath{});
            // For a deferral, error joins path and reason for the JSON, while the text names the
            // waiting path or, with no path, shows the reason through words.
            error = waiting.path.empty() ? waiting.why : waiting.path + ": " + waiting.why;
            outcome = waiting.path.empty()
                          ? "deferred: " + words(waiting.why, context.verbose)
                          : "deferred: the remote's commits wait for " + printable(waiting.path) +
                                " (" + waiting.why + ") to be committed";
            tint = Colour::Yellow;
            break;
          }
          case SyncReport::Outcome::Refused:
          case SyncReport::Outcome::Failed: {
            const bool refused = report.outcome == SyncReport::Outcome::Refused;
            kind = refused ? "refused" : "failed";
            error = report.error ? full_text(*report.error) : std::string();
            const char* step = refused                           ? "refused"
                               : report.step == SyncStep::Fetch  ? "failed: fetch"
                               : report.step == SyncStep::Rebase ? "failed: rebase"
                                                                 : "failed: push";
            outcome = std::string(step) + ": " + words(error, context.verbose);
            tint = Colour::Red;
            break;
          }
        }
      }
      // Yellow and red outcomes alike turn the exit into kAttention; the loop still goes on to the
      // next agent.
      if (tint != Colour::Green) status = kAttention;
      if (context.json) {
        // A skip always comes from a run that returned, so run->retry_after is read only when run
        // holds a value.
        results.push_back({{"id", id},
                           {"branch", branch},
                           {"outcome", kind},
                           {"error", error.empty() ? Json(nullptr) : Json(error)},
                           {"retry_after", kind == "skipped" ? or_null(run->retry_after) : Json()}});
      } else {
        // Padding is widest minus the branch length plus two: a 9-character branch against a
        // widest of 12 gets 5 spaces.
        progress.out(branch + std::string(widest - branch.size() + 2, ' ') +
                     painted(outcome, tint, colour) + "\n");
      }
    }
    progress.clear();
  }
  const int signal = Interrupts::received();
  // finished is the index of the first agent never started: 4 agents with Ctrl-C during the first
  // leave 3 in left.
  std::vector<std::string> left(agents.begin() + static_cast<std::ptrdiff_t>(finished), agents.end());
  if (context.json) {
    Json out = document();
    out["agents"] = results;
    // interrupted is true only when agents remain; a signal during the last agent does not count.
    out["interrupted"] = signal != 0 && !left.empty();
    out["not_synced"] = left;
    print_json(out);
  }
  if (signal != 0 && !left.empty()) {
    std::string line = "interrupted after " + std::to_string(finished) + " of " +
                       plural(agents.size(), "agent", "agents") + "; ";
    constexpr std::size_t kNamed = 3;
    for (std::size_t i = 0; i < left.size() && i < kNamed; ++i) {
      // ", " goes between names and " and " before the last; with four or more only three are
      // named, followed by " and N more".
      line += (i == 0 ? "" : i + 1 == left.size() ? " and " : ", ") + left[i];
    }
    if (left.size() > kNamed) line += " and " + std::to_string(left.size() - kNamed) + " more";
    line += left.size() == 1 ? " was not synced" : " were not synced";
    error_line(line);
    return interrupted_status(signal);
  }
  return status;
}

// Where a step moved damaged files: every one, so that nothing moved aside
// goes unmentioned.
std::string moved_list(const RepairAction& action) {
  // Paths are joined with ", " after printable; an empty list gives an empty string, so callers
  // test moved_aside first.
  std::string text;
  for (const std::string& path : action.moved_aside) text += (text.empty() ? "" : ", ") + printable(path);
  return text;
}

int run_repair(const Context& context, bool dry_run, bool rewire) {
  RepairOptions options;
  options.rewire_origin = rewire;
  std::vector<RepairAction> actions;
  // A dry run only calls plan_repair, with no progress line or interrupt handling.
  if (dry_run) {
    actions = plan_repair(options);
  } else {
    Progress progress(false);
    const Interrupts interrupts(false, progress.terminal_fd(), [&](int) {
      progress.note(" - stopping after this step (Ctrl-C again ends at once)");
    });
    // before_step is asked before each action; returning false once an interrupt arrived asks
    // repair to go no further, and the summary below treats actions flagged skipped as the ones
    // not reached.
    options.before_step = [&](std::size_t, const RepairAction& next) {
      if (Interrupts::received() != 0) return false;
      progress.show("repairing: " + std::string(repair_step_name(next.step)) +
                    (next.member ? " of " + member_label(*next.member) : std::string()));
      return true;
    };
    actions = repair(options);
    progress.clear();
  }
  const int signal = Interrupts::received();
  // Manual actions count as failures just as errors do, so an action that needs a person makes the
  // exit kAttention.
  const bool failed = std::ranges::any_of(actions, [](const RepairAction& a) {
    return !a.error.empty() || a.manual;
  });
  const bool stopped = std::ranges::any_of(actions, [](const RepairAction& a) { return a.skipped; });
  if (context.json) {
    Json list = Json::array();
    for (const RepairAction& a : actions) {
      list.push_back({{"step", std::string(repair_step_name(a.step))},
                      {"kind", a.member ? Json(std::string(kind_name(a.member->kind))) : Json()},
                      {"id", a.member ? Json(a.member->id) : Json()},
                      {"subject", a.subject},
                      {"done", a.done},
                      {"error", a.error.empty() ? Json() : Json(a.error)},
                      {"result", a.result.empty() ? Json() : Json(a.result)},
                      {"manual", a.manual},
                      {"hint", a.hint.empty() ? Json() : Json(a.hint)},
                      {"skipped", a.skipped},
                      {"moved_aside", a.moved_aside}});
    }
    Json out = document();
    out["dry_run"] = dry_run;
    out["actions"] = list;
    // interrupted follows the skipped flags alone, whatever signal was seen.
    out["interrupted"] = stopped;
    print_json(out);
  } else if (actions.empty()) {
    std::cout << "nothing to repair\n";
  } else {
    const bool colour = colour_wanted(context.colour);
    Table table(colour);
    table.shrinkable(1);
    table.shrinkable(2);
    for (const RepairAction& a : actions) {
      // On a dry run the result cell stays empty for actions that are neither manual nor skipped.
      Cell result{"", Colour::None};
      if (a.manual) {
        result = {a.step == RepairAction::Step::NeedsPerson ? "needs a person: " + printable(a.hint)
                                                             : "not done: " + printable(a.hint),
                  Colour::Yellow};
      } else if (a.skipped) {
        result = {"not done: interrupted", Colour::Yellow};
      } else if (!dry_run) {
        if (!a.error.empty()) {
          result = {"failed: " + words(a.error, context.verbose), Colour::Red};
        } else {
          std::string done = a.result.empty() ? "done" : "done: " + printable(a.result);
          if (!a.moved_aside.empty()) done += ", moved aside to " + moved_list(a);
          result = {std::move(done), Colour::Green};
        }
      }
      // Manual actions are never worded with "would", even on a dry run; actions without a member
      // are labelled "home".
      table.add({{a.member ? member_label(*a.member) : "home"}, {action_text(a, dry_run && !a.manual)}, result});
    }
    std::cout << table.render(terminal_columns());
  }
  if (stopped && signal != 0) {
    // stopped guarantees at least one skipped action, so first is never the end iterator.
    const auto first = std::ranges::find_if(actions, [](const RepairAction& a) { return a.skipped; });
    // done counts actions that ran, failed ones included: 6 actions with 1 manual and 2 skipped
    // give "interrupted after 3 of 5 steps; <first skipped> and 1 more were not done".
    const auto done = static_cast<std::size_t>(std::ranges::count_if(
        actions, [](const RepairAction& a) { return !a.manual && !a.skipped; }));
    const auto left = static_cast<std::size_t>(
        std::ranges::count_if(actions, [](const RepairAction& a) { return a.skipped; }));
    error_line("interrupted after " + std::to_string(done) + " of " +
               plural(done + left, "step", "steps") + "; " +
               std::string(repair_step_name(first->step)) +
               (first->member ? " of " + member_label(*first->member) : std::string()) +
               (left == 1 ? " was not done" : " and " + std::to_string(left - 1) + " more were not done"));
    return interrupted_status(signal);
  }
  return failed ? kAttention : kOk;
}

int run_resume(const Context& context, bool check) {
  if (const auto stop = home_missing()) return *stop;
  const SyncStatus sync = sync_status();
  if (sync.settings_problem) {
    error_line("settings.json " + sync.settings_problem->detail + "; nothing changed");
    return kAttention;
  }
  const SyncSettings& settings = sync.settings;
  // Only a Failing or Enabled sync can be resumed; any other state ends here without touching the
  // settings.
  const bool resumable =
      settings.state == SyncState::Failing || settings.state == SyncState::Enabled;
  if (!resumable) {
    error_line("sync is " + std::string(sync_state_name(settings.state)) +
               "; only a failing or enabled sync can be resumed (kiv-store sync enable URL turns "
               "it on)");
    return kAttention;
  }
  bool checked = false;
  // The remote is asked only with check set and a URL recorded; with no URL, checked stays false
  // and neither output mentions the remote.
  if (check && settings.remote_url) {
    if (const auto answer = check_remote(*settings.remote_url); !answer) {
      error_line("the remote " + quoted_form(*settings.remote_url) +
                 " does not answer: " + words(full_text(answer.error()), context.verbose) +
                 "; sync left as it is (--no-check resumes anyway)");
      return kAttention;
    }
    checked = true;
  }
  const auto outcome = resume_sync();
  if (!outcome) {
    error_line("the settings could not be saved: " + outcome.error().message());
    return kAttention;
  }
  std::string text;
  switch (*outcome) {
    case ResumeOutcome::Resumed:
      text = "sync resumed: failing -> enabled, failures cleared; the next commit syncs";
      break;
    case ResumeOutcome::Cleared:
      text = "sync is enabled; failures and the retry window cleared";
      break;
    case ResumeOutcome::WasHealthy:
      text = "sync is enabled and has no failures; nothing to resume";
      break;
    // resume_sync can still find sync not enabled; the settings are read again to name the state
    // it found.
    case ResumeOutcome::NotEnabled:
      error_line("sync is " + std::string(sync_state_name(load_sync_settings().state)) +
                 "; only a failing or enabled sync can be resumed");
      return kAttention;
  }
  if (context.json) {
    Json out = document();
    // NotEnabled returned above, so any outcome here other than Resumed or Cleared is WasHealthy.
    out["outcome"] = *outcome == ResumeOutcome::Resumed   ? "resumed"
                     : *outcome == ResumeOutcome::Cleared ? "cleared"
                                                          : "was-healthy";
    out["remote_checked"] = checked;
    print_json(out);
  } else {
    if (checked) std::cout << "the remote answers\n";
    std::cout << text << '\n';
  }
  return kOk;
}

namespace {

// Absent values are shown as "none"; present ones pass through printable.
std::string shown_or_none(const std::optional<std::string>& value) {
  return value ? printable(*value) : std::string("none");
}

// state, remote and origin each become a before/after object with null for absent URLs;
// remote_checked is passed in by the caller.
Json switch_json(const SyncSwitch& change, bool checked) {
  Json out = document();
  out["state"] = {{"before", std::string(sync_state_name(change.before.state))},
                  {"after", std::string(sync_state_name(change.after.state))}};
  out["remote"] = {{"before", or_null(change.before.remote_url)},
                   {"after", or_null(change.after.remote_url)}};
  out["origin"] = {{"before", or_null(change.origin_before)},
                   {"after", or_null(change.origin_after)}};
  out["remote_checked"] = checked;
  return out;
}

void print_switch(const SyncSwitch& change) {
  std::cout << "sync    " << sync_state_name(change.before.state) << " -> "
            << sync_state_name(change.after.state) << '\n';
  // An unchanged remote is printed once with "(kept)"; a changed one as before -> after.
  if (change.before.remote_url != change.after.remote_url) {
    std::cout << "remote  " << shown_or_none(change.before.remote_url) << " -> "
              << shown_or_none(change.after.remote_url) << '\n';
  } else {
    std::cout << "remote  " << shown_or_none(change.after.remote_url) << " (kept)\n";
  }
  // Origin is reported as changed, as kept when it was already set, or as "none yet" when it is
  // unset both before and after.
  if (change.origin_before != change.origin_after) {
    std::cout << "origin  " << shown_or_none(change.origin_before) << " -> "
              << shown_or_none(change.origin_after) << " (shared by every worktree)\n";
  } else if (change.origin_after) {
    std::cout << "origin  " << printable(*change.origin_after) << " (left as it is)\n";
  } else {
    std::cout << "origin  none yet (each worktree gets it when it is next used)\n";
  }
}

}  // namespace

int run_sync_enable(const Context& context, const std::string& url, bool check) {
  if (const auto stop = home_missing()) return *stop;
  // check_remote runs before enable_sync, so a remote that does not answer leaves sync as it was
  // and the exit is kAttention.
  if (check) {
    if (const auto answer = check_remote(url); !answer) {
      error_line("the remote " + quoted_form(url) + " does not answer: " +
                 words(full_text(answer.error()), context.verbose) +
                 "; sync left as it is (--no-check enables it anyway)");
      return kAttention;
    }
  }
  const auto change = enable_sync(url);
  if (!change) {
    error_line(change.error().message());
    return kAttention;
  }
  if (context.json) {
    print_json(switch_json(*change, check));
  } else {
    // Reaching this line with check set means the remote answered.
    if (check) std::cout << "the remote answers\n";
    print_switch(*change);
  }
  return kOk;
}

int run_sync_disable(const Context& context) {
  if (const auto stop = home_missing()) return *stop;
  const auto change = disable_sync();
  if (!change) {
    error_line(change.error().message());
    return kAttention;
  }
  if (context.json) {
    // No remote is asked when disabling, so remote_checked is false.
    print_json(switch_json(*change, false));
  } else {
    print_switch(*change);
  }
  return kOk;
}

}  // namespace kiv::tool
