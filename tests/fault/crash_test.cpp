// Crashes: a process committing payloads with sync on, and keeping files in
// its worktree that it never commits, is killed with SIGKILL at random
// moments, and on purpose inside each step of the sync: the push, the
// fetch, the replay in the scratch worktree, the move of the worktree. Its
// git children run in sessions of their own and may finish what they were
// doing; once they have, a fresh process must get the worktree and commit
// again, the settings file must still hold the wider tool's members, no
// payload that was on disk before a kill may be lost, the uncommitted files
// must hold the last bytes written to them, no scratch worktree may be left
// after the next sync, and the branch must end where the remote's is.
// Apart from that, the store's own git is killed while it writes index.lock,
// to show what a user sees afterwards and for how long.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Processes

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Makes this process the reaper of orphans for its lifetime. A killed
// worker's git children run in their own sessions, so killing the worker does
// not end them; they are reparented here, and the driver waits for them
// before it looks at the worktree.
class OrphanReaper {
 public:
  OrphanReaper() : before_(testing::child_pids()) {
    armed_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
  ~OrphanReaper() {
    static_cast<void>(wait_all(std::chrono::seconds(30)));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  [[nodiscard]] bool armed() const { return armed_; }

  // Reaps every child that came after construction; returns the command
  // lines of those still running after `patience` (empty: all have ended).
  std::vector<std::string> wait_all(std::chrono::milliseconds patience) {
    const auto until = Clock::now() + patience;
    for (;;) {
      std::vector<pid_t> running;
      for (const pid_t pid : testing::child_pids()) {
        if (before_.contains(pid)) continue;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) running.push_back(pid);
      }
      if (running.empty()) return {};
      if (Clock::now() >= until) {
        std::vector<std::string> lines;
        for (const pid_t pid : running) lines.push_back(command_line(pid));
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::set<pid_t> before_;
  bool armed_ = false;
};

// Starts `program` with `args`, both outputs appended to `log`.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const fs::path& log) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) testing::stop_case("cannot start " + program);
  return pid;
}

// ---------------------------------------------------------------------------
// The worktree as git left it

// The worktree's git directory, from the "gitdir:" line of its .git file.
fs::path git_dir_of(const fs::path& worktree) {
  const std::string dot_git = testing::slurp(worktree / ".git");
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!dot_git.starts_with(kPrefix)) testing::stop_case("no gitdir line in " + dot_git);
  std::string dir = dot_git.substr(kPrefix.size());
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  const fs::path named(dir);
  return named.is_relative() ? worktree / named : named;
}

bool rebase_in_progress(const fs::path& git_dir) {
  return fs::exists(git_dir / "rebase-merge") || fs::exists(git_dir / "rebase-apply");
}

// Every "<file name>\n<added line>" in the patches of `log_output`.
void collect_added_lines(const std::string& log_output, std::set<std::string>& into) {
  std::istringstream lines(log_output);
  std::string file;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("diff ")) {
      file.clear();
    } else if (line.starts_with("+++ ")) {
      file = line.starts_with("+++ b/") ? line.substr(6) : std::string();
    } else if (!file.empty() && line.starts_with("+")) {
      into.insert(file + "\n" + line.substr(1));
    }
  }
}

// Where payloads can be: "<name>\n<line>" for every line that a commit on
// `branch` added, that a stash entry holds (its tracked changes and its
// untracked files), and that a file at the top of the worktree holds. Only
// the branch and the worktree are safe: the sync puts back what it stashed,
// so a payload found only in the stash is one the store left there.
struct PayloadPlaces {
  std::set<std::string> on_branch;
  std::set<std::string> in_stash;
  std::set<std::string> in_worktree;

  [[nodiscard]] bool holds(const std::string& token) const {
    const std::string key = token + ".md\n" + token;
    return on_branch.contains(key) || in_worktree.contains(key);
  }
};

// The stash's entries: each entry's commit, then its parents. A stash entry
// is a commit whose first parent is where it was made, its second the index
// and its third, when untracked files were stashed, those.
std::vector<std::vector<std::string>> stash_entries(const fs::path& worktree) {
  std::vector<std::vector<std::string>> entries;
  std::istringstream lines(testing::git_ok(worktree, {"stash", "list", "--format=%H %P"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream ids(line);
    std::vector<std::string> commits;
    for (std::string id; ids >> id;) commits.push_back(id);
    if (commits.size() >= 3) entries.push_back(std::move(commits));
  }
  return entries;
}

PayloadPlaces look_for_payloads(const fs::path& worktree, const std::string& branch) {
  PayloadPlaces places;
  collect_added_lines(testing::git_ok(worktree, {"log", "-p", "--no-renames", "--format=", branch}),
                      places.on_branch);

  std::vector<std::string> stashed{
      "log", "-p", "--no-renames", "--format=", "--no-walk=unsorted", "--diff-merges=first-parent"};
  const auto entries = stash_entries(worktree);
  for (const auto& commits : entries) {
    stashed.push_back(commits[0]);
    if (commits.size() == 4) stashed.push_back(commits[3]);
  }
  if (!entries.empty()) collect_added_lines(testing::git_ok(worktree, stashed), places.in_stash);

  for (const auto& entry : fs::directory_iterator(worktree)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    std::ifstream in(entry.path());
    std::string first;
    std::getline(in, first);
    places.in_worktree.insert(entry.path().filename().native() + "\n" + first);
  }
  return places;
}

std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, '\0');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Every file a stash entry holds with bytes the worktree does not have, as
// "<entry> <path>": what only the stash still has. Files the entry deleted
// hold no bytes and do not count.
std::vector<std::string> only_in_stash(const fs::path& worktree) {
  std::vector<std::string> found;
  for (const auto& commits : stash_entries(worktree)) {
    const auto look = [&](const std::string& holder, const std::vector<std::string>& paths) {
      for (const std::string& path : paths) {
        const std::string stashed =
            testing::git_ok(worktree, {"cat-file", "blob", holder + ":" + path});
        std::error_code ec;
        const bool same =
            fs::is_regular_file(worktree / path, ec) && testing::slurp(worktree / path) == stashed;
        if (!same) found.push_back(commits[0].substr(0, 12) + " " + path);
      }
    };
    look(commits[0], nul_separated(testing::git_ok(
                         worktree, {"diff", "--name-only", "--no-renames", "--diff-filter=d", "-z",
                                    commits[1], commits[0]})));
    if (commits.size() == 4) {
      look(commits[3], nul_separated(testing::git_ok(
                           worktree, {"ls-tree", "-r", "-z", "--name-only", commits[3]})));
    }
  }
  return found;
}

// One write of a file the worker never commits, in journal order.
struct Write {
  std::string token;
  std::string found;  // notes.md: the first line the worker found before it wrote
  bool done = false;  // the journal says the write ended
};

// The journal of the workers: for each payload token, the last step it
// reached; the last line written; and every write of notes.md and daemon.log.
struct JournalView {
  std::map<std::string, std::string> steps;
  std::string last_token;
  std::string last_step;
  std::vector<Write> notes;
  std::vector<Write> log;
};

JournalView read_journal(const fs::path& journal) {
  static const std::set<std::string> kSteps{"noting",  "noted",   "logging",   "logged",
                                            "writing", "written", "committed", "failed"};
  JournalView view;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string step = line.substr(0, blank);
    if (!kSteps.contains(step)) continue;  // a failure's text may span lines
    const std::string rest = line.substr(blank + 1);
    const auto after_token = rest.find(' ');
    const std::string token = rest.substr(0, after_token);
    const auto ended = [&token](std::vector<Write>& writes) {
      if (!writes.empty() && writes.back().token == token) writes.back().done = true;
    };
    if (step == "noting") {
      view.notes.push_back(
          {token, after_token == std::string::npos ? "" : rest.substr(after_token + 1), false});
    } else if (step == "noted") {
      ended(view.notes);
    } else if (step == "logging") {
      view.log.push_back({token, "", false});
    } else if (step == "logged") {
      ended(view.log);
    } else {
      view.steps[token] = step;
    }
    view.last_token = token;
    view.last_step = step;
  }
  return view;
}

bool was_written(const std::string& step) { return step != "writing"; }

// The tokens whose version of notes.md may be on disk just before write `i`:
// the write before it, and, while that one may not have landed (killed
// between its journal lines), the ones before that too.
std::set<std::string> notes_before(const std::vector<Write>& notes, std::size_t i) {
  std::set<std::string> candidates;
  for (std::size_t j = i; j > 0; --j) {
    candidates.insert(notes[j - 1].token);
    if (notes[j - 1].done) return candidates;
  }
  candidates.insert("(none)");
  return candidates;
}

std::string joined(const std::set<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " or ") + item;
  return text;
}

// What of the worker's uncommitted files is not where the journal says it
// must be: every rewrite of notes.md found the version written before it,
// notes.md is the last version written, and daemon.log holds every line
// appended, in order (a line whose append may not have happened may be
// missing).
std::vector<std::string> uncommitted_faults(const JournalView& seen, const fs::path& worktree) {
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < seen.notes.size(); ++i) {
    const auto candidates = notes_before(seen.notes, i);
    if (!candidates.contains(seen.notes[i].found)) {
      faults.push_back("notes.md: the rewrite by " + seen.notes[i].token + " found " +
                       seen.notes[i].found + ", not the version of " + joined(candidates));
    }
  }
  std::error_code ec;
  const fs::path notes = worktree / "notes.md";
  const std::string on_disk = fs::exists(notes, ec) ? testing::slurp(notes) : "(missing)";
  bool notes_ok = false;
  for (std::size_t j = seen.notes.size(); j > 0 && !notes_ok; --j) {
    const Write& write = seen.notes[j - 1];
    notes_ok = on_disk == write.token + "\n" + write.found + "\n";
    if (write.done) break;
  }
  if (!notes_ok && !seen.notes.empty()) {
    faults.push_back("notes.md holds \"" + on_disk + "\", not the version of " +
                     joined(notes_before(seen.notes, seen.notes.size())));
  }

  const fs::path log = worktree / "daemon.log";
  std::vector<std::string> lines;
  {
    std::istringstream in(fs::exists(log, ec) ? testing::slurp(log) : std::string());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::size_t at = 0;
  for (const Write& write : seen.log) {
    if (at < lines.size() && lines[at] == write.token) {
      ++at;
    } else if (write.done) {
      faults.push_back("daemon.log lacks the line " + write.token);
    }
  }
  if (at != lines.size()) {
    faults.push_back("daemon.log holds " + std::to_string(lines.size() - at) +
                     " lines out of order or never appended, from " + lines[at]);
  }
  return faults;
}

// ---------------------------------------------------------------------------
// The settings file

// The wider tool's own members, which every write of the sync section must
// keep, in their place.
const Json& wider_tool_members() {
  static const Json members = Json::parse(R"({"theme": "dark", "recent": ["a", "b"]})");
  return members;
}

// Whether settings.json is one JSON object that starts with the wider tool's
// members, unchanged and in order, and still has sync enabled with the remote.
::testing::AssertionResult settings_intact(const fs::path& file, const std::string& remote_url) {
  const std::string text = testing::slurp(file);
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    return ::testing::AssertionFailure() << "settings.json is not a JSON object:\n" << text;
  }
  auto member = document.begin();
  for (const auto& [key, value] : wider_tool_members().items()) {
    if (member == document.end() || member.key() != key || member.value() != value) {
      return ::testing::AssertionFailure() << "member " << key << " lost or moved:\n" << text;
    }
    ++member;
  }
  const auto sync = document.find("sync");
  if (sync == document.end() || !sync->is_object() || sync->value("state", "") != "enabled" ||
      sync->value("remote_url", "") != remote_url) {
    return ::testing::AssertionFailure() << "sync section changed:\n" << text;
  }
  return ::testing::AssertionSuccess();
}

std::uint32_t recovered_aborts(const fs::path& file) {
  const Json document = Json::parse(testing::slurp(file), nullptr, false);
  if (document.is_discarded()) return 0;
  return document.value(Json::json_pointer("/sync/recovered_aborts"), 0U);
}

// ---------------------------------------------------------------------------
// The crash driver

constexpr std::string_view kAgent = "crash";

// Its twelve draws aim two kills at each of the four windows and four anywhere.
constexpr std::uint64_t kQuickSeed = 102;

// The quick run draws from a fixed seed, so that CI aims its few kills at
// every window; KIV_CRASH_SEED overrides it (and the slow run's random one).
std::uint64_t crash_seed(std::optional<std::uint64_t> fixed) {
  if (const char* given = std::getenv("KIV_CRASH_SEED"); given != nullptr && *given != '\0') {
    return std::stoull(given);
  }
  if (fixed) return *fixed;
  return static_cast<std::uint64_t>(std::random_device{}()) ^
         static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

struct Tally {
  int kills = 0;
  int recoveries = 0;
  int locks_aged = 0;
  std::map<std::string, int> aimed_at;  // the moments kills waited for, and found
  int moves_cut_short = 0;              // kills that left a move journaled
  int scratches_left = 0;               // kills that left a scratch worktree
  int remote_advances = 0;
  int remote_deletions = 0;
  int backoffs_waited_out = 0;
  std::map<std::string, int> killed_at;        // the journal step the worker had reached
  std::map<std::string, int> failure_reasons;  // of the syncs whose backoff was waited out
};

// Whether a git child of `worker` runs with `part` in its command line.
bool worker_runs(pid_t worker, std::string_view part) {
  for (const pid_t pid : testing::child_pids_of(worker)) {
    if (command_line(pid).find(part) != std::string::npos) return true;
  }
  return false;
}

// Whether a rebase in a scratch worktree of the seed stopped on a conflict.
bool scratch_stopped_on_conflict(const fs::path& seed) {
  std::error_code ec;
  for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (fs::exists(it->path() / "rebase-merge" / "stopped-sha", ec)) return true;
  }
  return false;
}

// Commits a file to the agent's branch on the remote from a clone of its own,
// so that the next sync has to rebase onto it.
void advance_remote(const fs::path& clone, const std::string& branch, int round) {
  testing::git_ok(clone, {"fetch", "-q", "origin", branch});
  testing::git_ok(clone, {"reset", "-q", "--hard", "FETCH_HEAD"});
  const std::string name = "upstream" + std::to_string(round) + ".md";
  testing::commit_file(clone, name, "upstream " + std::to_string(round) + "\n", "upstream " + name);
  testing::git_ok(clone, {"push", "-q", "origin", "HEAD:" + branch});
}

// The other machine deletes status.md, which every payload commit changes:
// -X theirs cannot settle that, so the next sync's rebase stops on a conflict.
void delete_status_on_remote(const fs::path& clone, const std::string& branch) {
  testing::git_ok(clone, {"fetch", "-q", "origin", branch});
  testing::git_ok(clone, {"reset", "-q", "--hard", "FETCH_HEAD"});
  testing::git_ok(clone, {"rm", "-q", "status.md"});
  testing::git_ok(clone, {"commit", "-q", "-m", "delete status.md"});
  testing::git_ok(clone, {"push", "-q", "origin", "HEAD:" + branch});
}

// And brings it back, so that later syncs rebase again instead of stopping
// on the same conflict for ever.
void restore_status_on_remote(const fs::path& clone, const std::string& branch, int round) {
  testing::git_ok(clone, {"fetch", "-q", "origin", branch});
  testing::git_ok(clone, {"reset", "-q", "--hard", "FETCH_HEAD"});
  testing::commit_file(clone, "status.md", "restored " + std::to_string(round) + "\n",
                       "restore status.md");
  testing::git_ok(clone, {"push", "-q", "origin", "HEAD:" + branch});
}

void crash_rounds(int kills, std::optional<std::uint64_t> fixed_seed) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const std::uint64_t seed_value = crash_seed(fixed_seed);
  std::cout << "[crash] seed=" << seed_value << " (KIV_CRASH_SEED=" << seed_value
            << " repeats the draws)\n";
  std::mt19937_64 draw(seed_value);

  const testing::TempHome home;
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  OrphanReaper reaper;
  ASSERT_TRUE(reaper.armed()) << "cannot become the reaper of orphaned git children";

  const fs::path work = home.path() / "crash-driver";
  const fs::path remote = work / "remote.git";
  const fs::path journal = work / "journal";
  const fs::path worker_log = work / "worker.log";
  testing::init_bare_remote(remote);
  const std::string remote_url = remote.native();
  const std::string branch = branch_name(TrackedKind::Agent, kAgent);
  testing::write_text(settings_path(), wider_tool_members().dump());
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote_url)).has_value());

  const auto run_to_end = [&](const std::string& prefix) {
    return testing::capture_program(KIV_CRASH_WORKER,
                                    {std::string(kAgent), prefix, journal.native(), "1"});
  };

  // A first payload puts the branch on the remote, which the clone that
  // moves it on independently needs.
  const auto first = run_to_end("first");
  ASSERT_TRUE(first && first->success()) << (first ? first->err : "cannot start the worker");
  // Kills land anywhere in a window of one and a half warm runs of a worker
  // that starts, commits one payload and syncs it after the remote moved on,
  // so they hit its start, the commit and each step of the sync, and now and
  // then the next payload. The window follows the machine's speed; the seed
  // fixes where in it each kill lands.
  const fs::path clone = work / "upstream";
  testing::git_ok(work, {"clone", "-q", "--branch", branch, remote.native(), clone.native()});
  advance_remote(clone, branch, -1);
  const auto warm_started = Clock::now();
  const auto warm = run_to_end("warm");
  ASSERT_TRUE(warm && warm->success()) << (warm ? warm->err : "cannot start the worker");
  const long long window_ms = testing::ms_since(warm_started) * 3 / 2;
  std::cout << "[crash] kill window " << window_ms << " ms\n";
  const fs::path worktree = agent_dir(kAgent);
  const fs::path git_dir = git_dir_of(worktree);
  const fs::path seed = seed_repo_dir();
  const fs::path move_journal = git_dir / "kiv-move";
  const fs::path scratch = seed.parent_path() / ".sync-scratch" / branch;

  Tally tally;
  std::set<std::string> lost;
  std::set<std::string> bytes_lost;      // faults of the uncommitted files
  std::set<std::string> stash_holdings;  // files only a stash entry held after a recovery
  std::size_t checked = 0;
  std::map<std::string, std::size_t> found_in;  // where the last check found them
  std::uint32_t aborts_expected = recovered_aborts(settings_path());
  std::uniform_real_distribution<double> kill_at(0.0, 1.0);
  std::uniform_int_distribution<int> into_step_ms(0, 20);
  std::bernoulli_distribution moves_on(0.5);
  // A third of the kills land anywhere in the window; the rest wait for one
  // of the short moments that matter most.
  enum Aim { kAnywhere, kAfterWrite, kIntoPush, kIntoFetch, kIntoReplay, kIntoMove, kIntoConflict };
  const std::map<Aim, std::string> aim_names{
      {kAfterWrite, "a payload just written"}, {kIntoPush, "the push"},
      {kIntoFetch, "the fetch"},               {kIntoReplay, "the replay aside"},
      {kIntoMove, "the move of the worktree"}, {kIntoConflict, "a replay stopped on a conflict"},
  };
  std::discrete_distribution<int> aim_at({3.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0});
  const auto check_payloads = [&] {
    const JournalView seen = read_journal(journal);
    const PayloadPlaces places = look_for_payloads(worktree, branch);
    checked = 0;
    found_in.clear();
    for (const auto& [token, step] : seen.steps) {
      if (!was_written(step)) continue;
      ++checked;
      const std::string key = token + ".md\n" + token;
      if (places.on_branch.contains(key)) {
        ++found_in["branch"];
      } else if (places.in_worktree.contains(key)) {
        ++found_in["worktree"];
      } else if (places.in_stash.contains(key)) {
        ++found_in["stash"];
      }
      if (!places.holds(token) && lost.insert(token).second) {
        std::set<std::string> in_reflog;
        collect_added_lines(
            testing::git_ok(worktree, {"log", "-g", "-p", "--no-renames", "--format=", "HEAD"}),
            in_reflog);
        ADD_FAILURE() << "payload " << token << " (journal: " << step
                      << ") is neither on the branch nor in the worktree"
                      << (places.in_stash.contains(key) ? "; only the stash has it" : "")
                      << (in_reflog.contains(key) ? "; the worktree's HEAD reflog has it" : "");
      }
    }
    for (const std::string& fault : uncommitted_faults(seen, worktree)) {
      if (bytes_lost.insert(fault).second) ADD_FAILURE() << fault;
    }
    for (const std::string& held : only_in_stash(worktree)) {
      if (stash_holdings.insert(held).second) {
        ADD_FAILURE() << "only the stash holds " << held << "\n"
                      << testing::git_ok(worktree, {"stash", "list"});
      }
    }
  };
  // A sync that met a conflict records a failure and a retry time from one
  // minute on; until then no sync runs, and no kill could land in one. Like
  // the lock, the wait is back-dated rather than slept through.
  const auto wait_out_backoff = [&] {
    SyncSettings sync = load_sync_settings();
    if (!sync.next_retry_after_ts) return;
    ++tally.failure_reasons[sync.last_failure_reason.value_or("(none)").substr(0, 60)];
    sync.next_retry_after_ts = "2000-01-01T00:00:00Z";
    ASSERT_TRUE(save_sync_settings(sync).has_value());
    ++tally.backoffs_waited_out;
  };
  const auto started = Clock::now();

  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Aim aim = static_cast<Aim>(aim_at(draw));
    const bool conflict = aim == kIntoConflict;
    // Every step after the push needs a remote that moved on.
    const bool advance = moves_on(draw) || aim == kIntoFetch || aim == kIntoReplay ||
                         aim == kIntoMove;
    const auto delay = std::chrono::milliseconds(
        static_cast<long long>(kill_at(draw) * static_cast<double>(window_ms)));
    const auto into_step = std::chrono::milliseconds(into_step_ms(draw));
    if (conflict) {
      delete_status_on_remote(clone, branch);
      ++tally.remote_deletions;
    } else if (advance) {
      advance_remote(clone, branch, round);
      ++tally.remote_advances;
    }

    wait_out_backoff();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string prefix = "k" + std::to_string(round);
    const pid_t worker = start_program(
        KIV_CRASH_WORKER, {std::string(kAgent), prefix, journal.native(), "100000"}, worker_log);
    const auto wait_for = [&](const auto& moment) {
      const auto give_up = Clock::now() + std::chrono::milliseconds(window_ms * 2);
      while (!moment() && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      return moment();
    };
    bool found = false;
    switch (aim) {
      case kAnywhere:
        std::this_thread::sleep_for(delay);
        break;
      case kAfterWrite: {
        const std::string written = "written " + prefix + "-0\n";
        found = wait_for([&] { return testing::slurp(journal).ends_with(written); });
        break;
      }
      case kIntoPush:
        found = wait_for([&] { return worker_runs(worker, " push --porcelain "); });
        std::this_thread::sleep_for(into_step);
        break;
      case kIntoFetch:
        found = wait_for([&] { return worker_runs(worker, " fetch origin "); });
        std::this_thread::sleep_for(into_step);
        break;
      case kIntoReplay:
        // From the scratch worktree's making to its removal.
        found = wait_for([&] { return fs::exists(scratch); });
        std::this_thread::sleep_for(into_step / 2);
        break;
      case kIntoMove:
        found = wait_for([&] { return fs::exists(move_journal); });
        std::this_thread::sleep_for(into_step / 4);
        break;
      case kIntoConflict:
        found = wait_for([&] { return scratch_stopped_on_conflict(seed); });
        break;
    }
    if (found) ++tally.aimed_at[aim_names.at(aim)];
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the worker ended before the kill:\n"
        << testing::slurp(worker_log);
    ++tally.kills;

    // The killed worker's git children finish (or die of a closed pipe) on
    // their own.
    const auto still_running = reaper.wait_all(std::chrono::seconds(120));
    ASSERT_TRUE(still_running.empty())
        << "git children of the killed worker still run, e.g. " << still_running.front();

    const JournalView seen = read_journal(journal);
    const std::string reached =
        seen.last_token.starts_with(prefix + "-") ? seen.last_step : "starting";
    ++tally.killed_at[reached];

    const bool interrupted = rebase_in_progress(git_dir);
    if (fs::exists(move_journal)) ++tally.moves_cut_short;
    if (fs::exists(scratch)) ++tally.scratches_left;
    const fs::path lock = git_dir / "index.lock";
    bool aged = false;
    if (std::error_code ec; fs::exists(lock, ec)) {
      // An empty lock is what a git that died before writing leaves; the
      // store removes it once it is old enough. A written one it leaves for
      // a person, which the git-child experiment below looks at.
      ASSERT_EQ(fs::file_size(lock), 0U) << "a killed worker left a written index.lock";
      testing::back_date(lock, std::chrono::minutes(5));
      aged = true;
      ++tally.locks_aged;
    }
    if (conflict) restore_status_on_remote(clone, branch, round);
    wait_out_backoff();
    if (::testing::Test::HasFatalFailure()) return;

    const auto recovery = run_to_end("r" + std::to_string(round));
    ASSERT_TRUE(recovery.has_value());
    EXPECT_TRUE(recovery->success())
        << "recovery after the kill failed (interrupted rebase: " << interrupted
        << ", lock: " << aged << "):\n"
        << recovery->err;
    if (recovery->success()) ++tally.recoveries;
    if (aged) {
      EXPECT_NE(recovery->err.find("removed stale index.lock"), std::string::npos);
    }
    EXPECT_EQ(recovery->err.find("WARNING"), std::string::npos) << recovery->err;

    EXPECT_FALSE(interrupted) << "a rebase was under way in the agent's worktree";
    EXPECT_FALSE(rebase_in_progress(git_dir)) << "the interrupted rebase is still there";
    EXPECT_FALSE(fs::exists(move_journal)) << "the move was not finished";
    EXPECT_FALSE(fs::exists(scratch)) << "the scratch worktree is still there";
    EXPECT_EQ(testing::git_ok(seed, {"worktree", "list", "--porcelain"}).find(".sync-scratch"),
              std::string::npos);
    EXPECT_EQ(testing::git_ok(worktree, {"symbolic-ref", "-q", "HEAD"}),
              "refs/heads/" + branch + "\n");
    EXPECT_EQ(recovered_aborts(settings_path()), aborts_expected);
    EXPECT_TRUE(settings_intact(settings_path(), remote_url));

    // Every payload that was complete on disk before a kill, this round's and
    // all earlier ones (the recovery's included), is on the branch or in the
    // worktree; the uncommitted files hold the last bytes written to them;
    // no stash entry holds anything the worktree lacks.
    check_payloads();
    if (::testing::Test::HasFatalFailure()) return;
  }
  const long long took = testing::ms_since(started);
  // A last run with nothing to kill: the branch ends where the remote's is.
  wait_out_backoff();
  const auto last = run_to_end("last");
  ASSERT_TRUE(last && last->success()) << (last ? last->err : "cannot start the worker");
  check_payloads();
  const bool converged = testing::rev(worktree, branch) == testing::rev(remote, branch);
  EXPECT_TRUE(converged) << "the branch and the remote's differ after the last sync";

  std::cout << "[crash] seed=" << seed_value << " kills=" << tally.kills
            << " recoveries=" << tally.recoveries << " locks-aged=" << tally.locks_aged
            << " payloads-checked=" << checked << " payloads-lost=" << lost.size()
            << " uncommitted-bytes-lost=" << bytes_lost.size()
            << " files-only-in-a-stash=" << stash_holdings.size()
            << " converged=" << (converged ? "yes" : "no") << "\n";
  std::cout << "[crash] " << tally.kills << " rounds in " << took << " ms ("
            << took / std::max(tally.kills, 1) << " ms each); kills that found their moment:";
  for (const auto& [moment, n] : tally.aimed_at) std::cout << " " << moment << "=" << n;
  std::cout << "\n[crash] after the kill: a move cut short " << tally.moves_cut_short
            << " times, a scratch worktree left " << tally.scratches_left
            << " times; remote moved on before " << tally.remote_advances
            << " and deleted status.md before " << tally.remote_deletions
            << " rounds; backoffs waited out " << tally.backoffs_waited_out << " (";
  for (const auto& [reason, n] : tally.failure_reasons) std::cout << " " << n << "x " << reason;
  std::cout << " ), recovered_aborts=" << recovered_aborts(settings_path()) << "; killed while:";
  const std::map<std::string, std::string> step_names{
      {"starting", "starting"},
      {"noting", "writing-uncommitted-files"},
      {"noted", "writing-uncommitted-files"},
      {"logging", "writing-uncommitted-files"},
      {"logged", "writing-uncommitted-files"},
      {"writing", "writing-a-payload"},
      {"written", "committing-or-syncing"},
      {"committed", "between-payloads"},
      {"failed", "after-a-failed-commit"},
  };
  std::map<std::string, int> by_name;
  for (const auto& [step, n] : tally.killed_at) by_name[step_names.at(step)] += n;
  for (const auto& [name, n] : by_name) std::cout << " " << name << "=" << n;
  std::cout << "\n[crash] payloads found on the branch=" << found_in["branch"]
            << ", only in the worktree=" << found_in["worktree"]
            << ", only in the stash=" << found_in["stash"];
  // Kills during a write of settings.json leave its temporary file behind.
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(settings_path().parent_path())) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with("settings.json") && name != "settings.json") ++temporaries;
  }
  std::cout << "; temporary files beside settings.json at the end: " << temporaries << "\n";

  EXPECT_EQ(tally.kills, kills);
  EXPECT_EQ(tally.recoveries, tally.kills);
  EXPECT_EQ(lost.size(), 0U);
  EXPECT_EQ(bytes_lost.size(), 0U);
  EXPECT_EQ(stash_holdings.size(), 0U);
}
// The two ways a rebase of the sync is left half done, each made on purpose
// with git itself: git killed after it picked a commit (what a kill of the
// syncing process leads to), and a stop on a conflict that -X theirs does not
// settle, left by a sync that was killed before it could end the rebase (or
// by an older version of the store). Either way HEAD is detached.
struct Interruption {
  const char* name;
  // Called with note.md committed and pushed, and a clone of the remote.
  void (*leave)(const fs::path& worktree, const fs::path& other);
};

const Interruption kInterruptions[] = {
    {"git killed after a pick",
     [](const fs::path& worktree, const fs::path& other) {
       testing::commit_file(other, "other.md", "other\n", "other");
       testing::git_ok(other, {"push", "-q", "origin", "a-tovan"});
       testing::commit_file(worktree, "note.md", "v2\n", "note v2");
       testing::git_ok(worktree, {"fetch", "-q", "origin"});
       const auto killed = testing::git_in(
           worktree, {"rebase", "-X", "theirs", "--exec", "kill -9 $PPID", "origin/a-tovan"});
       ASSERT_FALSE(killed.success());
     }},
    {"stopped on a conflict",
     [](const fs::path& worktree, const fs::path& other) {
       // The other machine deletes the note while this one changes it.
       testing::git_ok(other, {"rm", "-q", "note.md"});
       testing::git_ok(other, {"commit", "-q", "-m", "delete note"});
       testing::git_ok(other, {"push", "-q", "origin", "a-tovan"});
       testing::commit_file(worktree, "note.md", "v2\n", "note v2");
       testing::git_ok(worktree, {"fetch", "-q", "origin"});
       const auto stopped =
           testing::git_in(worktree, {"-c", "user.name=t", "-c", "user.email=t@t.invalid", "rebase",
                                      "-X", "theirs", "origin/a-tovan"});
       ASSERT_FALSE(stopped.success());
       ASSERT_FALSE(testing::git_ok(worktree, {"ls-files", "-u"}).empty());
     }},
};

// The next payload after an interrupted rebase lands on the branch, with
// everything written since the interruption: a tracked file edited and a new
// file. The rebase's end (`rebase --abort`) alone would put the edited file
// back to its committed bytes; a commit on the detached HEAD would be dropped
// from the branch by it, and after a conflict git refuses to commit at all.
TEST(Crash, APayloadAfterAnInterruptedRebaseLandsOnTheBranch) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  for (const Interruption& interruption : kInterruptions) {
    SCOPED_TRACE(interruption.name);
    const testing::TempHome home;
    const testing::ScopedEnv machine("COMPUTERNAME", "box");
    OrphanReaper reaper;  // the shell that killed git outlives it
    const fs::path remote = home.path() / "remote.git";
    testing::init_bare_remote(remote);
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
    const auto worktree = ensure_worktree("tovan");
    ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
    testing::write_text(*worktree / "note.md", "v1\n");
    testing::write_text(*worktree / "diary.md", "day 1\n");
    ASSERT_TRUE(commit_agent_payload("tovan", {"note.md", "diary.md"}, "note v1").has_value());
    const fs::path other = home.path() / "other";
    testing::git_ok(home.path(), {"clone", "-q", "-b", "a-tovan", remote.native(), other.native()});

    interruption.leave(*worktree, other);
    const fs::path git_dir = git_dir_of(*worktree);
    ASSERT_TRUE(rebase_in_progress(git_dir));
    ASSERT_EQ(load_sync_settings().recovered_aborts, 0U);

    // The agent writes before it asks for anything.
    testing::write_text(*worktree / "diary.md", "day 1\nday 2\n");
    testing::write_text(*worktree / "after.md", "after\n");
    const auto committed = commit_agent_payload("tovan", {"diary.md", "after.md"}, "after");
    ASSERT_TRUE(committed.has_value()) << committed.error().debug();

    EXPECT_FALSE(rebase_in_progress(git_dir));
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
    EXPECT_EQ(testing::git_in(*worktree, {"symbolic-ref", "HEAD"}).out, "refs/heads/a-tovan\n");
    EXPECT_EQ(testing::git_in(*worktree, {"show", "a-tovan:after.md"}).out, "after\n");
    EXPECT_EQ(testing::git_in(*worktree, {"show", "a-tovan:diary.md"}).out, "day 1\nday 2\n");
    EXPECT_EQ(testing::git_in(*worktree, {"show", "a-tovan:note.md"}).out, "v2\n");
    EXPECT_EQ(testing::slurp(*worktree / "diary.md"), "day 1\nday 2\n");
    EXPECT_EQ(testing::slurp(*worktree / "after.md"), "after\n");
    EXPECT_EQ(testing::git_in(*worktree, {"stash", "list"}).out, "");
    EXPECT_EQ(testing::git_in(*worktree, {"status", "--porcelain"}).out, "");
  }
}

TEST(Crash, KilledWorkersRecoverAndLoseNoPayload) { crash_rounds(12, kQuickSeed); }

TEST(SlowCrash, TwoHundredKillsRecoverAndLoseNoPayload) { crash_rounds(200, std::nullopt); }

// ---------------------------------------------------------------------------
// A git child killed in the middle of a payload commit

// `git add` writes the whole new index into index.lock and then renames it
// over the index. Killed in between, it leaves a written lock, which the
// store's repair leaves alone by design: only an empty lock is known to be a
// git that died before it wrote anything. With many files the write takes
// long enough to kill git in the middle of it.
constexpr int kManyFiles = 30000;

// Runs commit_agent_payload for `name` while killing its `git add` once that
// has written part of index.lock. Returns the commit's result and whether
// the kill landed (the add may finish first).
std::pair<TrackedResult<void>, bool> commit_killing_add(const std::string& agent,
                                                        const std::string& name,
                                                        const fs::path& lock) {
  std::atomic<bool> done{false};
  TrackedResult<void> result;
  std::thread commit([&] {
    result = commit_agent_payload(agent, {name}, "payload " + name);
    done = true;
  });
  pid_t add = -1;
  bool killed = false;
  while (!done && !killed) {
    struct stat info {};
    if (::stat(lock.c_str(), &info) != 0) continue;
    if (add < 0) {
      for (const pid_t pid : testing::child_pids()) {
        if (command_line(pid).find(" add -- ") != std::string::npos) add = pid;
      }
    }
    if (add > 0 && info.st_size > 0) killed = ::kill(add, SIGKILL) == 0;
  }
  commit.join();
  std::error_code ec;
  return {result, killed && fs::exists(lock, ec)};
}

TEST(CrashGitChild, AGitKilledWhileWritingTheIndexLosesNoPayload) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempHome home;
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  const auto worktree = ensure_worktree("held");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
  for (int i = 0; i < kManyFiles; ++i) {
    const fs::path dir = *worktree / "bulk" / std::to_string(i % 100);
    if (i < 100) fs::create_directories(dir);
    testing::write_text(dir / (std::to_string(i) + ".md"), "");
  }
  testing::git_ok(*worktree, {"add", "bulk"});
  testing::git_ok(*worktree, {"commit", "-q", "-m", "many files"});
  const fs::path lock = git_dir_of(*worktree) / "index.lock";

  std::vector<std::string> blocked;  // payloads written but not committed
  std::optional<TrackedResult<void>> killed_commit;
  int attempts = 0;
  while (!killed_commit && attempts < 30) {
    const std::string name = "killed-" + std::to_string(attempts++) + ".md";
    testing::write_text(*worktree / name, name + "\n");
    auto [result, landed] = commit_killing_add("held", name, lock);
    if (landed) {
      killed_commit = result;
      blocked.push_back(name);
    }
  }
  ASSERT_TRUE(killed_commit.has_value()) << "every add finished before the kill";
  ASSERT_GT(fs::file_size(lock), 0U);
  const auto index_size = fs::file_size(git_dir_of(*worktree) / "index");
  EXPECT_FALSE(killed_commit->has_value());
  std::cout << "[crash] git add killed with SIGKILL while writing the index (" << index_size
            << " bytes; attempt " << attempts << "), index.lock left with " << fs::file_size(lock)
            << " bytes\n"
            << "[crash] the payload commit returned "
            << (killed_commit->has_value() ? std::string("success")
                                           : killed_commit->error().debug())
            << "\n";

  // What the user sees afterwards, and for how long: whether the lock is
  // still there at each age, what a payload commit returns and what the
  // store writes on standard error. Printed, not pinned: what the store
  // should do about a written lock is its makers' choice. Whatever it does,
  // every payload stays in the worktree until it is committed.
  struct Later {
    const char* when;
    std::chrono::seconds age;
  };
  const Later later[] = {
      {"at once", std::chrono::seconds(0)},
      {"past the age at which the store removes an empty lock", std::chrono::seconds(61)},
      {"a day later", std::chrono::hours(24)},
  };
  std::vector<std::string> all = blocked;
  for (const Later& moment : later) {
    SCOPED_TRACE(moment.when);
    std::error_code ec;
    if (moment.age.count() > 0 && fs::exists(lock, ec)) testing::back_date(lock, moment.age);
    const bool lock_before = fs::exists(lock, ec);
    const std::string name = "later-" + std::to_string(moment.age.count()) + ".md";
    testing::write_text(*worktree / name, name + "\n");
    all.push_back(name);
    testing::CapturedStderr captured;
    const auto committed = commit_agent_payload("held", {name}, "payload " + name);
    const std::string said = captured.text();
    if (!committed) blocked.push_back(name);
    for (const std::string& kept : blocked) {
      EXPECT_EQ(testing::slurp(*worktree / kept), kept + "\n") << kept;
    }
    std::cout << "[crash] " << moment.when << " (lock "
              << (lock_before ? std::to_string(moment.age.count()) + " s old" : "gone")
              << "): the commit "
              << (committed ? std::string("succeeds") : "fails with " + committed.error().debug())
              << "; the lock is " << (fs::exists(lock, ec) ? "still there" : "gone")
              << "; on stderr the store "
              << (said.empty() ? std::string("says nothing") : "writes: " + said) << "\n";
  }

  // With the lock removed by hand (if it is still there), the next commit
  // takes everything that piled up.
  std::error_code ec;
  fs::remove(lock, ec);
  const auto committed = commit_agent_payload("held", blocked, "payload the blocked ones");
  ASSERT_TRUE(committed.has_value()) << committed.error().debug();
  for (const std::string& name : all) {
    EXPECT_EQ(testing::git_in(*worktree, {"show", "a-held:" + name}).out, name + "\n") << name;
  }
}

}  // namespace
}  // namespace kiv
