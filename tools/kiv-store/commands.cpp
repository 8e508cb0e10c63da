#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "output.hpp"

namespace kiv::tool {
namespace {

using Json = nlohmann::ordered_json;

// Texts from outside (subjects, paths, git's words) may not be UTF-8; the
// JSON writer would throw on them.
void print_json(const Json& document) {
  std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

template <typename T>
Json or_null(const std::optional<T>& value) {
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

// The store's one-line message of a runner failure.
std::string describe(const GitError& error) {
  if (error.kind() == GitError::Kind::SpawnFailed) return "git could not be started";
  return from_git_failure(error).message();
}

// ---------------------------------------------------------------------------
// status

// An ID names the agent, the project, or both, whichever exist.
std::expected<std::vector<Member>, std::string> members_named(const std::vector<std::string>& ids) {
  std::vector<Member> chosen;
  const std::vector<Member> all = list_members();
  for (const std::string& id : ids) {
    if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(id).message());
    bool found = false;
    for (const Member& member : all) {
      if (member.id == id) {
        chosen.push_back(member);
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
  out["state"] = std::string(sync_state_name(s.state));
  out["remote"] = or_null(s.remote_url);
  out["consecutive_failures"] = s.consecutive_failures;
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
  return out;
}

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
  Json stash = Json::array();
  for (const StashEntry& entry : m.stash) {
    stash.push_back({{"commit", entry.commit}, {"subject", entry.subject}});
  }
  out["stash"] = stash;
  if (m.origin_url) {
    out["origin"] = {{"url", *m.origin_url}, {"matches", or_null(m.origin_matches)}};
  } else {
    out["origin"] = nullptr;
  }
  if (m.ahead_behind) {
    out["ahead_behind"] = {{"ahead", m.ahead_behind->ahead}, {"behind", m.ahead_behind->behind}};
  } else {
    out["ahead_behind"] = nullptr;
  }
  out["git_error"] = or_null(m.git_error);
  out["problems"] = string_list(m.problems());
  return out;
}

void print_sync_section(const SyncStatus& sync, bool colour) {
  const SyncSettings& s = sync.settings;
  const Colour state_colour = s.state == SyncState::Failing   ? Colour::Red
                              : s.state == SyncState::Enabled ? Colour::Green
                                                              : Colour::None;
  std::string line = "sync    " + painted(sync_state_name(s.state), state_colour, colour);
  if (s.remote_url) line += ", remote " + *s.remote_url;
  std::cout << line << '\n';
  if (s.consecutive_failures > 0) {
    std::cout << "        " << s.consecutive_failures << " consecutive failure"
              << (s.consecutive_failures == 1 ? "" : "s") << '\n';
  }
  if (s.last_failure_ts || s.last_failure_reason) {
    std::string failure = "        last failure ";
    failure += sync.since_last_failure ? ago(*sync.since_last_failure)
                                       : s.last_failure_ts.value_or("at an unknown time");
    if (s.last_failure_reason) failure += ": " + shortened(*s.last_failure_reason, 100);
    std::cout << painted(failure, Colour::Red, colour) << '\n';
  }
  if (s.next_retry_after_ts) {
    std::string retry = "        next retry ";
    retry += sync.until_next_retry ? in(*sync.until_next_retry) : *s.next_retry_after_ts;
    if (sync.retry_window_open) retry += " (kiv-store sync --now tries at once)";
    std::cout << painted(retry, sync.retry_window_open ? Colour::Yellow : Colour::None, colour)
              << '\n';
  }
  if (s.state == SyncState::Failing) {
    std::cout << "        "
              << painted("sync stopped; run kiv-store resume once the remote is back", Colour::Red,
                         colour)
              << '\n';
  }
  std::cout << "        recovered aborts " << s.recovered_aborts << '\n';
}

std::string attention_text(const MemberStatus& m) {
  std::vector<std::string> notes;
  if (!m.worktree) return m.problems().empty() ? "no worktree" : "not a worktree";
  if (m.checked_out && *m.checked_out != m.branch) notes.push_back("on " + *m.checked_out);
  if (!m.checked_out && !m.rebase_in_progress) notes.push_back("detached HEAD");
  if (m.rebase_in_progress) notes.emplace_back("rebase in progress");
  if (m.index_lock) {
    notes.push_back(std::string(m.index_lock->stale ? "stale" : "live") + " index.lock (" +
                    span(m.index_lock->age) + " old)");
  }
  if (!m.stash.empty()) {
    notes.push_back(std::to_string(m.stash.size()) + " stash entr" +
                    (m.stash.size() == 1 ? "y" : "ies"));
  }
  if (m.origin_matches == false) notes.push_back("origin differs");
  if (m.git_error) notes.push_back("git: " + shortened(*m.git_error, 60));
  std::string text;
  for (const std::string& note : notes) text += (text.empty() ? "" : ", ") + note;
  return text.empty() ? "-" : text;
}

std::string origin_text(const MemberStatus& m) {
  if (!m.worktree) return "-";
  if (!m.origin_url) return "none";
  if (!m.origin_matches) return "set";
  return *m.origin_matches ? "ok" : "differs";
}

void print_members(const std::vector<MemberStatus>& members, bool colour) {
  if (members.empty()) {
    std::cout << "no agents or projects yet\n";
    return;
  }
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
  for (const MemberStatus& m : members) {
    const bool trouble = !m.problems().empty();
    const auto number = [&](std::size_t n) { return m.worktree ? std::to_string(n) : "-"; };
    const auto counted = [&](auto pick) {
      return m.ahead_behind ? std::to_string(pick(*m.ahead_behind)) : std::string("-");
    };
    table.add({
        {std::string(kind_name(m.member.kind))},
        {m.member.id},
        {m.branch},
        {m.last_commit ? m.last_commit->short_id : "-"},
        {m.last_commit ? ago(since_unix(m.last_commit->time)) : "-"},
        {number(m.uncommitted)},
        {number(m.untracked)},
        {origin_text(m), m.origin_matches == false ? Colour::Red : Colour::None},
        {counted([](const AheadBehind& a) { return a.ahead; })},
        {counted([](const AheadBehind& a) { return a.behind; })},
        {attention_text(m), trouble ? Colour::Red : Colour::None},
        {m.last_commit ? shortened(m.last_commit->subject, 50) : ""},
    });
  }
  std::cout << table.render();
}

// ---------------------------------------------------------------------------
// repair

std::string action_text(const RepairAction& action, bool dry_run) {
  using Step = RepairAction::Step;
  std::string verb;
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
      verb = action.subject.empty() ? "add origin" : "point origin away from";
      break;
    case Step::SalvageWorktree:
      verb = "make a worktree, keeping every file, of";
      break;
  }
  std::string text = (dry_run ? "would " : "") + verb;
  if (action.step != Step::RewireOrigin || !action.subject.empty()) text += " " + action.subject;
  return text;
}

}  // namespace

int run_status(const std::vector<std::string>& ids, bool json) {
  const auto members = members_named(ids);
  if (!members) {
    error_line(members.error());
    return kUsage;
  }
  const auto status = store_status(*members);
  if (!status) {
    error_line(status.error().message());
    return kUsage;
  }
  if (json) {
    Json out;
    out["home"] = status->home.native();
    out["seed"] = {{"path", status->seed.native()},
                   {"state", std::string(seed_state_name(status->seed_state))}};
    out["sync"] = sync_json(status->sync);
    Json members_out = Json::array();
    for (const MemberStatus& m : status->members) members_out.push_back(member_json(m));
    out["members"] = members_out;
    out["needs_attention"] = status->needs_attention();
    print_json(out);
  } else {
    const bool colour = colour_wanted();
    std::cout << "home    " << status->home.native() << '\n';
    const Colour seed_colour =
        status->seed_state == SeedState::Incomplete ? Colour::Red : Colour::None;
    std::cout << "seed    " << painted(seed_state_name(status->seed_state), seed_colour, colour)
              << "  " << status->seed.native() << '\n';
    if (status->seed_state == SeedState::Incomplete) {
      std::cout << "        "
                << painted("a bootstrap was cut short; kiv-store repair completes it", Colour::Red,
                           colour)
                << '\n';
    }
    print_sync_section(status->sync, colour);
    std::cout << '\n';
    print_members(status->members, colour);
  }
  return status->needs_attention() ? kAttention : kOk;
}

int run_log(const std::string& id, std::size_t count, bool json) {
  if (!is_valid_id(id)) {
    error_line(TrackedError::invalid_id(id).message());
    return kUsage;
  }
  const auto members = list_members();
  if (std::ranges::find(members, Member{TrackedKind::Agent, id}) == members.end()) {
    error_line("no agent " + quoted_form(id));
    return kAttention;
  }
  const auto commits = payload_log(id, count);
  if (!commits) {
    error_line(commits.error().message());
    return kAttention;
  }
  if (json) {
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
    print_json(
        Json{{"agent", id}, {"branch", branch_name(TrackedKind::Agent, id)}, {"commits", list}});
    return kOk;
  }
  if (commits->empty()) {
    std::cout << "no payload commits on " << branch_name(TrackedKind::Agent, id) << '\n';
    return kOk;
  }
  Table table(colour_wanted());
  table.add({{"COMMIT"}, {"AGE"}, {"SUBJECT"}, {"MACHINE"}, {"PROJECT"}, {"BRANCH"}, {"HEAD"}});
  for (const PayloadCommit& c : *commits) {
    std::string head = c.head_sha.substr(0, 7);
    if (!c.head_subject.empty()) head += " " + shortened(c.head_subject, 40);
    table.add({{c.short_id, Colour::Yellow},
               {ago(since_unix(c.time))},
               {shortened(c.subject, 50)},
               {c.machine},
               {c.project},
               {c.branch},
               {head}});
  }
  std::cout << table.render();
  return kOk;
}

int run_sync(const std::vector<std::string>& ids, bool now) {
  std::vector<std::string> agents;
  const auto members = list_members();
  if (ids.empty()) {
    for (const Member& m : members) {
      if (m.kind == TrackedKind::Agent) agents.push_back(m.id);
    }
  } else {
    for (const std::string& id : ids) {
      if (!is_valid_id(id)) {
        error_line(TrackedError::invalid_id(id).message());
        return kUsage;
      }
      if (std::ranges::find(members, Member{TrackedKind::Agent, id}) == members.end()) {
        error_line("no agent " + quoted_form(id));
        return kUsage;
      }
      agents.push_back(id);
    }
  }
  const SyncSettings settings = load_sync_settings();
  if (settings.state == SyncState::Failing) {
    error_line("sync is failing (" + settings.last_failure_reason.value_or("no reason recorded") +
               "); run kiv-store resume once the remote is back");
    return kAttention;
  }
  if (settings.state != SyncState::Enabled) {
    error_line("sync is " + std::string(sync_state_name(settings.state)) + ", not enabled");
    return kAttention;
  }
  if (agents.empty()) {
    std::cout << "no agents to sync\n";
    return kOk;
  }

  const bool colour = colour_wanted();
  const bool redraw = is_terminal(STDERR_FILENO);
  const bool progress = agents.size() > 1;
  std::size_t widest = 0;  // outcomes line up although each is printed as it comes
  for (const std::string& id : agents) {
    widest = std::max(widest, branch_name(TrackedKind::Agent, id).size());
  }
  int status = kOk;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const std::string& id = agents[i];
    if (progress) {
      const std::string line =
          "[" + std::to_string(i + 1) + "/" + std::to_string(agents.size()) + "] syncing " + id;
      if (redraw) {
        std::cerr << "\r\x1b[K" << line << std::flush;
      } else {
        std::cerr << line << '\n' << std::flush;
      }
    }
    const auto run = sync_agent(id, now);
    if (progress && redraw) std::cerr << "\r\x1b[K" << std::flush;
    const std::string branch = branch_name(TrackedKind::Agent, id);
    std::string outcome;
    Colour tint = Colour::None;
    if (!run) {
      outcome = "failed: " + run.error().message();
      tint = Colour::Red;
    } else if (run->skipped == SyncRun::Skip::RetryWindowOpen) {
      outcome = "skipped: retry window open until " + run->retry_after.value_or("?") +
                " (--now ignores it)";
      tint = Colour::Yellow;
    } else if (run->skipped == SyncRun::Skip::NotEnabled) {
      outcome = "skipped: sync is " + std::string(sync_state_name(run->state));
      tint = Colour::Yellow;
    } else {
      const SyncReport& report = run->report;
      switch (report.outcome) {
        case SyncReport::Outcome::Pushed:
          outcome = report.took_remote_commits ? "pushed, after taking in the remote's commits"
                                               : "pushed";
          tint = Colour::Green;
          break;
        case SyncReport::Outcome::UpToDate:
          outcome = "up to date";
          tint = Colour::Green;
          break;
        case SyncReport::Outcome::Deferred:
          outcome = "deferred: the remote's commits wait for " +
                    quoted_form(report.waiting ? report.waiting->path : "?") + " (" +
                    (report.waiting ? report.waiting->why : "") + ") to be committed";
          tint = Colour::Yellow;
          break;
        case SyncReport::Outcome::Refused:
          outcome = "refused: " + (report.error ? describe(*report.error) : std::string("?"));
          tint = Colour::Red;
          break;
        case SyncReport::Outcome::Failed: {
          const char* step = report.step == SyncStep::Fetch    ? "fetch"
                             : report.step == SyncStep::Rebase ? "rebase"
                                                               : "push";
          outcome = std::string("failed: ") + step + ": " +
                    (report.error ? describe(*report.error) : std::string("?"));
          tint = Colour::Red;
          break;
        }
      }
    }
    if (tint != Colour::Green) status = kAttention;
    std::cout << branch << std::string(widest - branch.size() + 2, ' ')
              << painted(outcome, tint, colour) << '\n'
              << std::flush;
  }
  return status;
}

int run_repair(bool dry_run, bool rewire, bool json) {
  const RepairOptions options{rewire};
  const std::vector<RepairAction> actions = dry_run ? plan_repair(options) : repair(options);
  const bool failed =
      std::ranges::any_of(actions, [](const RepairAction& a) { return !a.error.empty(); });
  if (json) {
    Json list = Json::array();
    for (const RepairAction& a : actions) {
      list.push_back({{"step", std::string(repair_step_name(a.step))},
                      {"kind", a.member ? Json(std::string(kind_name(a.member->kind))) : Json()},
                      {"id", a.member ? Json(a.member->id) : Json()},
                      {"subject", a.subject},
                      {"done", a.done},
                      {"error", a.error.empty() ? Json() : Json(a.error)}});
    }
    print_json(Json{{"dry_run", dry_run}, {"actions", list}});
    return failed ? kAttention : kOk;
  }
  if (actions.empty()) {
    std::cout << "nothing to repair\n";
    return kOk;
  }
  const bool colour = colour_wanted();
  Table table(colour);
  for (const RepairAction& a : actions) {
    Cell result{"", Colour::None};
    if (!dry_run) {
      result =
          a.error.empty() ? Cell{"done", Colour::Green} : Cell{"failed: " + a.error, Colour::Red};
    }
    table.add({{a.member ? member_label(*a.member) : "seed"}, {action_text(a, dry_run)}, result});
  }
  std::cout << table.render();
  return failed ? kAttention : kOk;
}

int run_resume() {
  const auto outcome = resume_sync();
  if (!outcome) {
    error_line("the settings could not be saved: " + outcome.error().message());
    return kAttention;
  }
  switch (*outcome) {
    case ResumeOutcome::Resumed:
      std::cout << "sync resumed: failing -> enabled, failures cleared; the next commit syncs\n";
      return kOk;
    case ResumeOutcome::Cleared:
      std::cout << "sync is enabled; failures and the retry window cleared\n";
      return kOk;
    case ResumeOutcome::WasHealthy:
      std::cout << "sync is enabled and has no failures; nothing to resume\n";
      return kOk;
    case ResumeOutcome::NotEnabled:
      break;
  }
  error_line("sync is " + std::string(sync_state_name(load_sync_settings().state)) +
             "; only a failing or enabled sync can be resumed");
  return kAttention;
}

}  // namespace kiv::tool
