// The kiv-store program, run as a child against temporary homes with real
// git: what status says about each state a home can be in, sync on request,
// repair (whose dry run changes nothing) and resume.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/http_git_server.hpp"
#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kOk = 0;
constexpr int kAttention = 1;
constexpr int kUsage = 2;

testing::CapturedRun kiv_store(const std::vector<std::string>& args) {
  std::string why;
  const auto run = testing::capture_program(KIV_STORE_PROGRAM, args, &why);
  if (!run) testing::stop_case("kiv-store could not be started: " + why);
  return *run;
}

Json json_of(const testing::CapturedRun& run) {
  try {
    return Json::parse(run.out);
  } catch (const Json::exception& e) {
    testing::stop_case(std::string("not JSON (") + e.what() + "):\n" + run.out + run.err);
  }
}

// The member of a status document with `id`.
Json member_in(const Json& status, const std::string& id) {
  for (const Json& member : status.at("members")) {
    if (member.at("id") == id) return member;
  }
  testing::stop_case("no member " + id + " in:\n" + status.dump(2));
}

fs::path make_agent(const std::string& id) {
  const auto worktree = ensure_worktree(id);
  if (!worktree) testing::stop_case("ensure_worktree: " + worktree.error().debug());
  testing::write_text(*worktree / "diary.md", "day 1\n");
  if (auto done = commit_agent_payload(id, {"diary.md"}, "diary: day 1"); !done) {
    testing::stop_case("commit_agent_payload: " + done.error().debug());
  }
  return *worktree;
}

fs::path git_dir_of(const fs::path& worktree) {
  const std::string text = testing::slurp(worktree / ".git");
  const auto start = text.find("gitdir: ") + 8;
  return fs::path(text.substr(start, text.find('\n', start) - start));
}

void enable_sync_to(const std::string& url) {
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(url)).has_value());
}

void make_stale_lock(const fs::path& worktree) {
  const fs::path lock = git_dir_of(worktree) / "index.lock";
  testing::write_text(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(120));
}

// A lock a git killed two minutes ago left.
void age_lock(const fs::path& lock) {
  fs::create_directories(lock.parent_path());
  testing::write_text(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(120));
}

// tovan's directory was filled while its worktree was gone, with a file
// where its branch has a directory: the salvage leaves that file aside.
void leave_files_aside(const fs::path& home) {
  const fs::path wt = make_agent("tovan");
  testing::commit_file(wt, "notes/x.md", "x\n", "notes");
  fs::remove_all(wt);
  fs::create_directories(wt);
  testing::write_text(wt / "notes", "a file where the branch has a directory\n");
  testing::CapturedStderr quiet;
  ASSERT_FALSE(ensure_worktree("tovan").has_value());
  ASSERT_TRUE(fs::exists(home / "psyche" / "tracked" / "agents" / "tovan" / ".git"));
}

// A rebase stopped on a conflict git cannot settle (the other side deleted
// the file this side changed), left as a killed sync would leave it.
void stop_a_rebase(const fs::path& worktree) {
  testing::commit_file(worktree, "note.md", "v1\n", "add note");
  testing::git_ok(worktree, {"branch", "other"});
  testing::commit_file(worktree, "note.md", "v2\n", "change note");
  testing::git_ok(worktree, {"checkout", "-q", "other"});
  testing::git_ok(worktree, {"rm", "-q", "note.md"});
  testing::git_ok(worktree, {"commit", "-q", "-m", "delete note"});
  testing::git_ok(worktree, {"checkout", "-q", "a-tovan"});
  ASSERT_FALSE(testing::git_in(worktree, {"rebase", "-X", "theirs", "other"}).success());
  ASSERT_TRUE(fs::exists(git_dir_of(worktree) / "rebase-merge"));
}

// Files a sync set aside and was killed before it put them back.
void strand_stash_entry(const fs::path& worktree) {
  testing::write_text(worktree / "diary.md", "day 1\nday 2\n");
  testing::write_text(worktree / "notes.md", "remember\n");
  testing::git_ok(worktree,
                  {"stash", "push", "-q", "--include-untracked", "-m", "kiv-sync a-tovan"});
}

// The first bootstrap command ran, the process died before main was made.
void cut_bootstrap_short(const fs::path& home) {
  testing::git_ok(home, {"init", "-q", "--bare", (home / "psyche" / "tracked" / "seed").native()});
}

// A push the HTTP server answers with 404: the remote is gone.
bool fail_with_remote_missing(const fs::path& home) {
  if (!testing::HttpGitServer::available()) return false;
  fs::create_directories(home / "served");
  const testing::HttpGitServer server(home / "served");
  enable_sync_to(server.url("gone.git"));
  make_agent("tovan");
  return load_sync_settings().state == SyncState::Failing;
}

// Everything under `root`: each entry's type, mode, modification time and
// content (a link's target), by path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  struct stat top {};
  if (::lstat(root.c_str(), &top) != 0) {
    entries["."] = "missing";
    return entries;
  }
  entries["."] = std::to_string(top.st_mode) + " " + std::to_string(top.st_mtim.tv_sec) + "." +
                 std::to_string(top.st_mtim.tv_nsec) +
                 (S_ISREG(top.st_mode) ? " " + testing::slurp(root) : std::string());
  if (!S_ISDIR(top.st_mode)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    std::string record = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) +
                         "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) record += " " + testing::slurp(it->path());
    if (S_ISLNK(info.st_mode)) record += " -> " + fs::read_symlink(it->path()).native();
    entries[fs::relative(it->path(), root).native()] = record;
  }
  return entries;
}

fs::path agents(const fs::path& home) { return home / "psyche" / "tracked" / "agents"; }

class KivStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  }
};

// Each state a home can be in, as status tells it: exit status, the seed,
// the problems of the sync and of agent tovan, and a phrase of the table.
TEST_F(KivStoreTest, StatusTellsEachStateOfAHome) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& home)> arrange;  // false: cannot be made here
    int exit;
    const char* seed;
    std::vector<std::string> sync_problems;
    std::optional<std::vector<std::string>> tovan_problems;  // none: no such member
    const char* phrase;
    std::vector<std::string> seed_problems = {};
  };
  const std::vector<Case> cases = {
      {"fresh home",
       [](const fs::path&) { return true; },
       kOk,
       "missing",
       {},
       std::nullopt,
       "no agents or projects yet"},
      {"clean synced agent",
       [](const fs::path& home) {
         testing::init_bare_remote(home / "remote.git");
         enable_sync_to((home / "remote.git").native());
         make_agent("tovan");
         return true;
       },
       kOk,
       "complete",
       {},
       std::vector<std::string>{},
       "ok"},
      {"failing sync after a remote-missing answer",
       fail_with_remote_missing,
       kAttention,
       "complete",
       {"sync-failing"},
       std::vector<std::string>{},
       "kiv-store resume"},
      {"retry window open",
       [](const fs::path& home) {
         enable_sync_to((home / "no-such-remote.git").native());
         make_agent("tovan");
         return true;
       },
       kAttention,
       "complete",
       {"retry-window-open"},
       std::vector<std::string>{},
       "next retry in "},
      {"stale index.lock",
       [](const fs::path&) {
         make_stale_lock(make_agent("tovan"));
         return true;
       },
       kAttention,
       "complete",
       {},
       std::vector<std::string>{"stale-index-lock"},
       "stale index.lock (2 min old)"},
      {"rebase in progress",
       [](const fs::path&) {
         stop_a_rebase(make_agent("tovan"));
         return true;
       },
       kAttention,
       "complete",
       {},
       std::vector<std::string>{"rebase-in-progress"},
       "rebase in progress"},
      {"stranded stash entry",
       [](const fs::path&) {
         strand_stash_entry(make_agent("tovan"));
         return true;
       },
       kAttention,
       "complete",
       {},
       std::vector<std::string>{"stashed-files"},
       "1 stash entry"},
      {"incomplete seed",
       [](const fs::path& home) {
         cut_bootstrap_short(home);
         return true;
       },
       kAttention,
       "incomplete",
       {},
       std::nullopt,
       "a bootstrap was cut short"},
      {"stale lock of the agent's branch",
       [](const fs::path& home) {
         make_agent("tovan");
         age_lock(home / "psyche" / "tracked" / "seed" / "refs" / "heads" / "a-tovan.lock");
         return true;
       },
       kAttention,
       "complete",
       {},
       std::vector<std::string>{"stale-git-lock"},
       "stale refs/heads/a-tovan.lock (2 min old)"},
      {"stale packed-refs.lock of the seed",
       [](const fs::path& home) {
         make_agent("tovan");
         age_lock(home / "psyche" / "tracked" / "seed" / "packed-refs.lock");
         return true;
       },
       kAttention,
       "complete",
       {},
       std::vector<std::string>{},
       "stale packed-refs.lock (2 min old): >60s old\n        -> kiv-store repair",
       {"stale-git-lock"}},
      {"files a salvage left aside",
       [](const fs::path& home) {
         leave_files_aside(home);
         return true;
       },
       kAttention,
       "complete",
       {},
       std::vector<std::string>{"salvage-left-aside"},
       "files left aside in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    if (!c.arrange(home.path())) {
      std::cerr << "skip row \"" << c.name << "\": its server is not installed\n";
      continue;
    }
    const auto before = snapshot(home.path());

    const auto human = kiv_store({"status"});
    EXPECT_EQ(human.exit_code, c.exit) << human.out << human.err;
    EXPECT_NE(human.out.find(c.phrase), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << "colour off a terminal";
    EXPECT_EQ(human.err, "");

    const auto run = kiv_store({"status", "--json"});
    EXPECT_EQ(run.exit_code, c.exit) << run.err;
    const Json status = json_of(run);
    EXPECT_EQ(status.at("home"), home.path().native());
    EXPECT_EQ(status.at("seed").at("state"), c.seed);
    EXPECT_EQ(status.at("sync").at("problems").get<std::vector<std::string>>(), c.sync_problems);
    EXPECT_EQ(status.at("seed").at("problems").get<std::vector<std::string>>(), c.seed_problems);
    EXPECT_EQ(status.at("needs_attention"), c.exit == kAttention);
    if (c.tovan_problems) {
      const Json tovan = member_in(status, "tovan");
      EXPECT_EQ(tovan.at("problems").get<std::vector<std::string>>(), *c.tovan_problems);
      EXPECT_EQ(tovan.at("kind"), "agent");
      EXPECT_EQ(tovan.at("branch"), "a-tovan");
      EXPECT_TRUE(tovan.at("worktree").get<bool>());
    } else {
      EXPECT_TRUE(status.at("members").empty());
    }
    // Looking changes nothing.
    EXPECT_EQ(snapshot(home.path()), before);
  }
}

// The fields of a synced agent, and what changes when it is ahead of the
// remote, has uncommitted work and an origin that points elsewhere.
TEST_F(KivStoreTest, StatusJsonOfOneAgentInDetail) {
  const testing::TempHome home;
  testing::init_bare_remote(home.path() / "remote.git");
  enable_sync_to((home.path() / "remote.git").native());
  const fs::path worktree = make_agent("tovan");
  make_agent("bob");

  Json tovan = member_in(json_of(kiv_store({"status", "--json", "tovan"})), "tovan");
  EXPECT_EQ(tovan.at("last_commit").at("subject"), "diary: day 1");
  EXPECT_EQ(tovan.at("last_commit").at("id"), testing::rev(worktree, "HEAD").substr(0, 7));
  EXPECT_LT(tovan.at("last_commit").at("seconds_ago").get<long>(), 120);
  EXPECT_EQ(tovan.at("origin"),
            (Json{{"url", (home.path() / "remote.git").native()}, {"matches", true}}));
  EXPECT_EQ(tovan.at("ahead_behind"), (Json{{"ahead", 0}, {"behind", 0}}));
  EXPECT_EQ(tovan.at("checked_out"), "a-tovan");

  testing::commit_file(worktree, "a.md", "a\n", "unsynced");
  testing::write_text(worktree / "diary.md", "changed\n");
  testing::write_text(worktree / "new.md", "new\n");
  testing::git_ok(worktree, {"remote", "set-url", "origin", "/elsewhere.git"});
  const auto run = kiv_store({"status", "--json", "tovan"});
  EXPECT_EQ(run.exit_code, kAttention);
  const Json status = json_of(run);
  ASSERT_EQ(status.at("members").size(), 1U);  // only the one asked for
  tovan = member_in(status, "tovan");
  EXPECT_EQ(tovan.at("ahead_behind"), (Json{{"ahead", 1}, {"behind", 0}}));
  EXPECT_EQ(tovan.at("uncommitted"), 1);
  EXPECT_EQ(tovan.at("untracked"), 1);
  EXPECT_EQ(tovan.at("origin").at("matches"), false);
  EXPECT_EQ(tovan.at("problems"), (Json{"origin-differs"}));
}

// Every usage the first pass got wrong, with the one exit-status table: what
// the program prints where, and the status it ends with.
TEST_F(KivStoreTest, UsageTable) {
  const testing::TempHome home;
  make_agent("tovan");
  ASSERT_TRUE(ensure_worktree("-dash").has_value());
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* out;  // a phrase of standard output; "" for none at all
    const char* err;  // a phrase of standard error; "" for none at all
  } cases[] = {
      {{"--version"}, kOk, "kiv-store 0.1.0\n", ""},
      {{"help"}, kOk, "Usage: kiv-store", ""},
      {{"help", "sync"}, kOk, "enable", ""},
      {{"help", "stauts"}, kUsage, "", "did you mean status?"},
      {{}, kUsage, "Exit status: 0 all is well; 1 something needs a person", ""},
      {{"stauts"}, kUsage, "", "unknown command \"stauts\"; did you mean status?"},
      {{"frobnicate"}, kUsage, "", "unknown command \"frobnicate\" (see kiv-store help)"},
      {{"--bogus"}, kUsage, "", "unknown option \"--bogus\""},
      {{"status", "--bogus"}, kUsage, "", "--bogus"},
      {{"log"}, kUsage, "", "ID is required"},
      {{"log", "tovan", "-n", "0"}, kUsage, "", "-n takes a whole number from 1 to 100000, not \"0\""},
      {{"log", "tovan", "-n", "99999999999999999999999"}, kUsage, "", "from 1 to 100000"},
      {{"log", "tovan", "-n", "2"}, kOk, "diary: day 1", ""},
      {{"status", "no such"}, kUsage, "", "invalid id"},
      {{"status", "nobody"}, kUsage, "", "no agent or project \"nobody\""},
      {{"log", "nobody"}, kUsage, "", "no agent \"nobody\""},
      {{"sync", "nobody"}, kUsage, "", "no agent \"nobody\""},
      {{"status", "-dash"}, kUsage, "", "goes after '--' (kiv-store status -- -dash)"},
      {{"status", "--json", "--", "-dash"}, kOk, "\"id\": \"-dash\"", ""},
      {{"repair", "--bogus"}, kUsage, "", "--bogus"},
      {{"resume", "extra"}, kUsage, "", "extra"},
      {{"completion", "tcsh"}, kUsage, "", "tcsh"},
      {{"status", "--color", "sometimes"}, kUsage, "", "sometimes"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const auto run = kiv_store(c.args);
    EXPECT_EQ(run.exit_code, c.exit) << run.out << run.err;
    if (*c.out == '\0') {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      // One line, the program's name first, short enough to read.
      EXPECT_TRUE(run.err.starts_with("kiv-store: ")) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      EXPECT_LT(run.err.size(), 200U) << run.err;
    }
  }
  for (const std::string command : {"status", "log", "sync", "repair", "resume"}) {
    SCOPED_TRACE(command);
    const auto run = kiv_store({command, "--help"});
    EXPECT_EQ(run.exit_code, kOk);
    EXPECT_NE(run.out.find("Usage: kiv-store " + command), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Exit status: 0 all is well"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--json"), std::string::npos) << run.out;
  }
  // An invalid id gets the store's own message.
  EXPECT_EQ(kiv_store({"status", "no such"}).err,
            "kiv-store: " + TrackedError::invalid_id("no such").message() + "\n");
}

TEST_F(KivStoreTest, LogShowsPayloadCommitsWithTheirTrailers) {
  const testing::TempHome home;
  const fs::path worktree = make_agent("tovan");
  testing::write_text(worktree / "diary.md", "day 2\n");
  ASSERT_TRUE(commit_agent_payload("tovan", {"diary.md"}, "diary: day 2").has_value());

  const Json log = json_of(kiv_store({"log", "tovan", "--json"}));
  EXPECT_EQ(log.at("branch"), "a-tovan");
  ASSERT_EQ(log.at("commits").size(), 2U);  // the seed commit on main is not the agent's
  const Json newest = log.at("commits").at(0);
  EXPECT_EQ(newest.at("subject"), "diary: day 2");
  EXPECT_EQ(newest.at("id"), testing::rev(worktree, "HEAD"));
  EXPECT_EQ(newest.at("machine"), machine_name());
  EXPECT_FALSE(newest.at("project").get<std::string>().empty());

  EXPECT_EQ(json_of(kiv_store({"log", "tovan", "-n", "1", "--json"})).at("commits").size(), 1U);
  const auto human = kiv_store({"log", "tovan"});
  EXPECT_EQ(human.exit_code, kOk);
  EXPECT_TRUE(human.out.starts_with("COMMIT")) << human.out;
  EXPECT_NE(human.out.find(machine_name()), std::string::npos) << human.out;

  const auto unknown = kiv_store({"log", "bob"});
  EXPECT_EQ(unknown.exit_code, kUsage);
  EXPECT_EQ(unknown.err, "kiv-store: no agent \"bob\"\n");
}

// A failure opened a retry window: sync waits for it, sync --now does not,
// against a path remote and a git daemon alike.
TEST_F(KivStoreTest, SyncNowIgnoresTheRetryWindow) {
  const testing::TempHome home;
  const fs::path served = home.path() / "served";
  fs::create_directories(served);
  std::optional<testing::GitDaemon> daemon;
  if (testing::GitDaemon::available()) daemon.emplace(served);
  struct Remote {
    const char* name;
    std::string url;
    fs::path dir;
  };
  std::vector<Remote> remotes = {{"path", (served / "path.git").native(), served / "path.git"}};
  if (daemon) remotes.push_back({"git daemon", daemon->url("daemon.git"), served / "daemon.git"});

  for (const Remote& remote : remotes) {
    SCOPED_TRACE(remote.name);
    const testing::TempHome case_home;
    testing::init_bare_remote(remote.dir);
    enable_sync_to(remote.url);
    const fs::path worktree = make_agent("tovan");
    // A failure a minute ago; the next try is an hour away.
    SyncSettings settings = load_sync_settings();
    settings.consecutive_failures = 3;
    settings.last_failure_reason = "timeout";
    settings.last_failure_ts = next_retry_time(utc_now_text(), std::chrono::seconds(-60));
    settings.next_retry_after_ts = next_retry_time(utc_now_text(), std::chrono::seconds(3600));
    ASSERT_TRUE(save_sync_settings(settings).has_value());
    testing::commit_file(worktree, "later.md", "later\n",
                         std::string("after the failure ") + remote.name);

    const auto waits = kiv_store({"sync"});
    EXPECT_EQ(waits.exit_code, kAttention);
    EXPECT_NE(waits.out.find("a-tovan  skipped: retry window open until"), std::string::npos)
        << waits.out;
    EXPECT_NE(testing::rev(remote.dir, "a-tovan"), testing::rev(worktree, "HEAD"));
    EXPECT_EQ(load_sync_settings(), settings);

    const auto now = kiv_store({"sync", "--now", "tovan"});
    EXPECT_EQ(now.exit_code, kOk) << now.out << now.err;
    EXPECT_EQ(now.out, "a-tovan  pushed\n");
    EXPECT_EQ(testing::rev(remote.dir, "a-tovan"), testing::rev(worktree, "HEAD"));
    const SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, 0U);
    EXPECT_FALSE(after.next_retry_after_ts.has_value());
    EXPECT_EQ(kiv_store({"status"}).exit_code, kOk);
  }
}

// Off a terminal each agent gets a progress line of its own; a sync that
// fails says why and sets the exit status.
TEST_F(KivStoreTest, SyncOfManyAgentsReportsEach) {
  const testing::TempHome home;
  testing::init_bare_remote(home.path() / "remote.git");
  enable_sync_to((home.path() / "remote.git").native());
  make_agent("ann");
  make_agent("bob");
  // Each commit was pushed as it was made: nothing is left to push.
  const auto run = kiv_store({"sync"});
  EXPECT_EQ(run.exit_code, kOk) << run.err;
  EXPECT_EQ(run.out, "a-ann  up to date (nothing to push)\na-bob  up to date (nothing to push)\n");
  EXPECT_EQ(run.err, "[1/2] syncing ann\n[2/2] syncing bob\n");

  fs::rename(home.path() / "remote.git", home.path() / "moved.git");
  const auto failed = kiv_store({"sync", "--now", "ann"});
  EXPECT_EQ(failed.exit_code, kAttention);
  EXPECT_TRUE(failed.out.starts_with("a-ann  failed: push: ")) << failed.out;
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
  // git's several lines about the missing remote: one line, saying how many
  // more there are; -v gives every one, indented under it.
  EXPECT_EQ(std::ranges::count(failed.out, '\n'), 1) << failed.out;
  EXPECT_NE(failed.out.find(" more line"), std::string::npos) << failed.out;
  const auto verbose = kiv_store({"sync", "--now", "-v", "ann"});
  EXPECT_EQ(verbose.exit_code, kAttention);
  EXPECT_NE(verbose.out.find("\n    fatal: Could not read from remote repository."),
            std::string::npos)
      << verbose.out;
}

TEST_F(KivStoreTest, SyncRefusesWhenSyncIsNotOn) {
  const testing::TempHome home;
  make_agent("tovan");
  const auto unset = kiv_store({"sync"});
  EXPECT_EQ(unset.exit_code, kAttention);
  EXPECT_EQ(unset.err,
            "kiv-store: sync is unset, not enabled; kiv-store sync enable URL turns it on\n");
}

// On a terminal: colour, and the progress line redrawn in place; with
// NO_COLOR no colour.
TEST_F(KivStoreTest, OnATerminalColourUnlessNoColorAndProgressRedrawn) {
  const testing::TempHome home;
  testing::init_bare_remote(home.path() / "remote.git");
  enable_sync_to((home.path() / "remote.git").native());
  make_stale_lock(make_agent("ann"));
  make_agent("bob");

  // Runs the program with all three streams on a new pseudo-terminal.
  const auto on_terminal = [](const std::vector<std::string>& args, bool no_color) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (no_color) {
        ::setenv("NO_COLOR", "1", 1);
      } else {
        ::unsetenv("NO_COLOR");
      }
      std::vector<char*> argv{const_cast<char*>(KIV_STORE_PROGRAM)};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(KIV_STORE_PROGRAM, argv.data());
      ::_exit(127);
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
  };
  EXPECT_NE(on_terminal({"status"}, false).find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(on_terminal({"status"}, true).find('\x1b'), std::string::npos);
  const std::string sync = on_terminal({"sync"}, true);
  EXPECT_NE(sync.find("\r[1/2] syncing ann\x1b[K"), std::string::npos) << sync;
  EXPECT_NE(sync.find("\r[2/2] syncing bob\x1b[K"), std::string::npos) << sync;
  // The library's line about the lock is a line of its own: the progress
  // line is cleared before it and drawn again after it.
  EXPECT_NE(sync.find("\r\x1b[Ktracked: removed stale index.lock"), std::string::npos) << sync;
  EXPECT_NE(sync.find("0 bytes)\r\n\r[1/2] syncing ann"), std::string::npos) << sync;
  // Nothing is left of the progress line at the end.
  EXPECT_TRUE(sync.ends_with("\r\x1b[K")) << sync;
}

// Each broken state: a dry run prints what it would do and changes not one
// byte; the repair then leaves nothing for status to complain about.
TEST_F(KivStoreTest, RepairDryRunChangesNothingAndRepairFixesEachState) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> arrange;
    std::vector<std::string> args;
    std::string would;  // in the dry run's output
    std::function<void(const fs::path& home)> check;
    bool status_complains = true;  // a dead registration harms nothing until pruned
  };
  const std::vector<Case> cases = {
      {"stale index.lock",
       [](const fs::path&) { make_stale_lock(make_agent("tovan")); },
       {},
       "would remove the stale lock",
       [](const fs::path& home) {
         EXPECT_FALSE(fs::exists(git_dir_of(agents(home) / "tovan") / "index.lock"));
       }},
      {"rebase in progress",
       [](const fs::path&) {
         const fs::path wt = make_agent("tovan");
         stop_a_rebase(wt);
         testing::write_text(wt / "diary.md", "written since\n");
       },
       {},
       "would end the rebase",
       [](const fs::path& home) {
         EXPECT_EQ(testing::slurp(agents(home) / "tovan" / "diary.md"), "written since\n");
         EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
       }},
      {"stranded stash entry",
       [](const fs::path&) { strand_stash_entry(make_agent("tovan")); },
       {},
       "would put back the files of stash entry",
       [](const fs::path& home) {
         EXPECT_EQ(testing::slurp(agents(home) / "tovan" / "notes.md"), "remember\n");
         EXPECT_EQ(testing::slurp(agents(home) / "tovan" / "diary.md"), "day 1\nday 2\n");
       }},
      {"incomplete seed",
       cut_bootstrap_short,
       {},
       "would complete the seed repository",
       [](const fs::path&) { EXPECT_EQ(seed_state(), SeedState::Complete); }},
      {"worktree directory deleted",
       [](const fs::path&) {
         make_agent("tovan");
         fs::remove_all(make_agent("gone"));
       },
       {},
       "would prune the registration of",
       [](const fs::path& home) {
         EXPECT_FALSE(fs::exists(home / "psyche" / "tracked" / "seed" / "worktrees" / "gone"));
       },
       false},
      {"directory filled while git was missing",
       [](const fs::path& home) {
         make_agent("tovan");
         fs::create_directories(agents(home) / "ann");
         testing::write_text(agents(home) / "ann" / "notes.md", "kept\n");
       },
       {},
       "would make a worktree, keeping every file, of",
       [](const fs::path& home) {
         EXPECT_TRUE(fs::exists(agents(home) / "ann" / ".git"));
         EXPECT_EQ(testing::slurp(agents(home) / "ann" / "notes.md"), "kept\n");
       }},
      {"stale locks of the agent and of the seed",
       [](const fs::path& home) {
         make_agent("tovan");
         age_lock(home / "psyche" / "tracked" / "seed" / "refs" / "heads" / "a-tovan.lock");
         age_lock(home / "psyche" / "tracked" / "seed" / "config.lock");
       },
       {},
       "config.lock",
       [](const fs::path& home) {
         const fs::path seed = home / "psyche" / "tracked" / "seed";
         EXPECT_FALSE(fs::exists(seed / "refs" / "heads" / "a-tovan.lock"));
         EXPECT_FALSE(fs::exists(seed / "config.lock"));
         // The branch takes commits again.
         testing::write_text(agents(home) / "tovan" / "more.md", "more\n");
         EXPECT_TRUE(commit_in_worktree(agents(home) / "tovan", {"more.md"}, "more",
                                        std::chrono::seconds(2))
                         .has_value());
       }},
      {"many loose objects in the seed",
       [](const fs::path&) {
         const fs::path wt = make_agent("tovan");
         fs::create_directories(wt / "bulk");
         for (int i = 0; i < 6800; ++i) {
           testing::write_text(wt / "bulk" / std::to_string(i), std::to_string(i) + "\n");
         }
         ASSERT_TRUE(commit_in_worktree(wt, {"bulk"}, "bulk", std::chrono::seconds(60)));
       },
       {},
       "would run git gc in the seed repository",
       [](const fs::path&) {
         const auto counts = seed_object_counts();
         ASSERT_TRUE(counts.has_value());
         EXPECT_FALSE(needs_maintenance(*counts));
       },
       false},
      {"origin points elsewhere",
       [](const fs::path& home) {
         testing::init_bare_remote(home / "remote.git");
         enable_sync_to((home / "remote.git").native());
         const fs::path wt = make_agent("tovan");
         testing::git_ok(wt, {"remote", "set-url", "origin", "/elsewhere.git"});
       },
       {"--rewire"},
       "would point origin (one for every worktree) away from /elsewhere.git",
       [](const fs::path& home) {
         EXPECT_EQ(testing::git_ok(agents(home) / "tovan", {"config", "remote.origin.url"}),
                   (home / "remote.git").native() + "\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    c.arrange(home.path());
    EXPECT_EQ(kiv_store({"status"}).exit_code, c.status_complains ? kAttention : kOk);

    std::vector<std::string> dry{"repair", "--dry-run"};
    dry.insert(dry.end(), c.args.begin(), c.args.end());
    const auto before = snapshot(home.path());
    const auto planned = kiv_store(dry);
    EXPECT_EQ(snapshot(home.path()), before) << "the dry run changed the home";
    EXPECT_EQ(planned.exit_code, kOk) << planned.err;
    EXPECT_NE(planned.out.find(c.would), std::string::npos) << planned.out;

    std::vector<std::string> real{"repair"};
    real.insert(real.end(), c.args.begin(), c.args.end());
    const auto repaired = kiv_store(real);
    EXPECT_EQ(repaired.exit_code, kOk) << repaired.out << repaired.err;
    EXPECT_NE(repaired.out.find("done"), std::string::npos) << repaired.out;
    EXPECT_EQ(repaired.out.find("failed"), std::string::npos) << repaired.out;
    c.check(home.path());
    const auto status = kiv_store({"status"});
    EXPECT_EQ(status.exit_code, kOk) << status.out;
    EXPECT_EQ(kiv_store({"repair", "--dry-run"}).out, "nothing to repair\n");
  }
}

// The dry run says what repair would do, every byte of it, and repair's
// table says what it did: the seed's locks first, then the agent's.
TEST_F(KivStoreTest, RepairOfStaleLocksLineByLine) {
  const testing::TempHome home;
  const fs::path wt = make_agent("tovan");
  const fs::path seed = home.path() / "psyche" / "tracked" / "seed";
  const fs::path index = git_dir_of(wt) / "index.lock";
  for (const fs::path& lock : {seed / "config.lock", index, seed / "refs" / "heads" / "a-tovan.lock"}) {
    age_lock(lock);
  }
  const auto before = snapshot(home.path());

  const auto planned = kiv_store({"repair", "--dry-run"});

  EXPECT_EQ(planned.exit_code, kOk) << planned.err;
  EXPECT_EQ(planned.out,
            "home         would remove the stale lock " + (seed / "config.lock").native() + "\n" +
                "agent tovan  would remove the stale lock " + index.native() + "\n" +
                "agent tovan  would remove the stale lock " +
                (seed / "refs" / "heads" / "a-tovan.lock").native() + "\n");
  EXPECT_EQ(planned.err, "");
  EXPECT_EQ(snapshot(home.path()), before);

  const auto repaired = kiv_store({"repair"});
  EXPECT_EQ(repaired.exit_code, kOk) << repaired.err;
  // The outcome column starts after the longest action.
  const std::vector<std::string> done = {
      "home         remove the stale lock " + (seed / "config.lock").native(),
      "agent tovan  remove the stale lock " + index.native(),
      "agent tovan  remove the stale lock " + (seed / "refs" / "heads" / "a-tovan.lock").native(),
  };
  const std::size_t widest = std::ranges::max(done, {}, &std::string::size).size();
  std::string table;
  for (const std::string& row : done) table += row + std::string(widest - row.size() + 2, ' ') + "done\n";
  EXPECT_EQ(repaired.out, table);
  EXPECT_NE(repaired.err.find("tracked: removed stale config.lock at " +
                              normalize_path(seed / "config.lock") + " (>60s old)"),
            std::string::npos)
      << repaired.err;
  EXPECT_EQ(kiv_store({"repair", "--dry-run"}).out, "nothing to repair\n");
}

// A real conflict in a salvage (a file where the branch has a directory):
// repair says it failed and where the file is, status lists the aside
// directory, and the next repair says a person must move it.
TEST_F(KivStoreTest, RepairOfASalvageThatLeavesAFileAsideIsNeverDone) {
  const testing::TempHome home;
  const fs::path wt = make_agent("tovan");
  testing::commit_file(wt, "notes/x.md", "x\n", "notes");
  fs::remove_all(wt);
  fs::create_directories(wt);
  testing::write_text(wt / "notes", "a file where the branch has a directory\n");

  const auto repaired = kiv_store({"repair", "--json"});

  EXPECT_EQ(repaired.exit_code, kAttention) << repaired.out << repaired.err;
  const Json actions = json_of(repaired).at("actions");
  // The dead registration of the deleted worktree is pruned first.
  ASSERT_EQ(actions.size(), 2U) << actions.dump(2);
  EXPECT_EQ(actions[0].at("step"), "prune-worktree");
  const Json& salvage = actions[1];
  EXPECT_EQ(salvage.at("step"), "salvage-worktree");
  EXPECT_FALSE(salvage.at("done").get<bool>());
  const auto aside = salvage_leftovers(TrackedKind::Agent, "tovan");
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_TRUE(
      salvage.at("error").get<std::string>().starts_with("left aside in " + aside[0].native()))
      << salvage.dump();
  EXPECT_EQ(testing::slurp(aside[0] / "notes"), "a file where the branch has a directory\n");

  const auto status = kiv_store({"status", "--json"});
  EXPECT_EQ(status.exit_code, kAttention);
  const Json tovan = member_in(json_of(status), "tovan");
  EXPECT_EQ(tovan.at("problems"), (Json{"salvage-left-aside"}));
  EXPECT_EQ(tovan.at("left_aside"), (Json{aside[0].native()}));
  EXPECT_EQ(tovan.at("attention")[0].at("remedy").get<std::string>().substr(0, 9), "a person:");

  const auto again = kiv_store({"repair"});
  EXPECT_EQ(again.exit_code, kAttention);
  EXPECT_NE(again.out.find("salvage-left-aside: what a salvage could not put back is in " +
                           aside[0].native()),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("done"), std::string::npos) << again.out;

  // An id with nothing but its aside directory left (a salvage cut short
  // before git made the worktree) can still be named.
  const fs::path ghost = agents(home.path()) / "ghost.salvage-20260101T000000";
  fs::create_directories(ghost);
  testing::write_text(ghost / "daemon.log", "cut short\n");
  const auto named = kiv_store({"status", "--json", "ghost"});
  EXPECT_EQ(named.exit_code, kAttention) << named.err;
  const Json status_of_ghost = json_of(named);
  ASSERT_EQ(status_of_ghost.at("members").size(), 1U);
  const Json ghost_row = member_in(status_of_ghost, "ghost");
  EXPECT_FALSE(ghost_row.at("worktree").get<bool>());
  EXPECT_EQ(ghost_row.at("left_aside"), (Json{ghost.native()}));
  EXPECT_EQ(ghost_row.at("problems"), (Json{"salvage-left-aside"}));
}

// The remote was gone (the server said 404), is back: resume, and the next
// commit syncs again.
TEST_F(KivStoreTest, ResumeAfterTheRemoteIsBackLetsTheNextCommitSync) {
  if (!testing::HttpGitServer::available()) GTEST_SKIP() << "lighttpd is not installed";
  const testing::TempHome home;
  const fs::path served = home.path() / "served";
  fs::create_directories(served);
  const testing::HttpGitServer server(served);
  enable_sync_to(server.url("remote.git"));
  const fs::path worktree = make_agent("tovan");
  ASSERT_EQ(load_sync_settings().state, SyncState::Failing) << server.log();
  EXPECT_EQ(json_of(kiv_store({"status", "--json"})).at("sync").at("last_failure").at("reason"),
            "remote-404");

  testing::init_bare_remote(served / "remote.git");
  const auto resumed = kiv_store({"resume"});
  EXPECT_EQ(resumed.exit_code, kOk) << resumed.err;
  EXPECT_NE(resumed.out.find("failing -> enabled"), std::string::npos) << resumed.out;
  SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.state, SyncState::Enabled);
  EXPECT_FALSE(settings.last_failure_reason.has_value());

  testing::write_text(worktree / "diary.md", "day 2\n");
  ASSERT_TRUE(commit_agent_payload("tovan", {"diary.md"}, "diary: day 2").has_value());
  EXPECT_EQ(testing::rev(served / "remote.git", "a-tovan"), testing::rev(worktree, "HEAD"));
  settings = load_sync_settings();
  EXPECT_EQ(settings.consecutive_failures, 0U);
  EXPECT_FALSE(settings.last_failure_ts.has_value());
  EXPECT_EQ(kiv_store({"status"}).exit_code, kOk);

  // Nothing to resume in a sync the user never turned on.
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
  const auto unset = kiv_store({"resume"});
  EXPECT_EQ(unset.exit_code, kAttention);
  EXPECT_EQ(unset.err,
            "kiv-store: sync is unset; only a failing or enabled sync can be resumed (kiv-store "
            "sync enable URL turns it on)\n");
}


// ---------------------------------------------------------------------------
// The second pass: homes that must never read as healthy, nothing created by
// looking, interrupts, output hygiene, sync on and off, completion and the
// manual page.

// Runs kiv-store as `user` (setpriv), for the rows that need the permission
// bits to count; std::nullopt (with the reason printed) where that cannot be
// done here.
std::optional<testing::CapturedRun> kiv_store_as_nobody(const std::vector<std::string>& args,
                                                        const fs::path& program) {
  if (::geteuid() != 0) {
    std::cerr << "skip: not root, so the program cannot be run as another user\n";
    return std::nullopt;
  }
  std::vector<std::string> full{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                program.native()};
  full.insert(full.end(), args.begin(), args.end());
  std::string why;
  auto run = testing::capture_program("setpriv", full, &why);
  if (!run || run->exit_code == 127) {
    std::cerr << "skip: setpriv cannot run kiv-store as nobody: " << why << "\n";
    return std::nullopt;
  }
  return run;
}

// A copy of the program that nobody may run, in a directory nobody may
// enter (the build directory may not be).
struct NobodysProgram {
  testing::TempDir dir{"kiv-nobody-"};
  fs::path program;
  NobodysProgram() {
    fs::permissions(dir.path(), fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    program = dir.path() / "kiv-store";
    fs::copy_file(KIV_STORE_PROGRAM, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
};

// Each home that the first pass called healthy or empty: status names the
// problem (exit 1) in the table and in JSON, a dry run of repair lists what
// needs a person, and neither creates or changes a byte, a mode or a time.
TEST_F(KivStoreTest, HomesThatNeedAPersonAreNeverCalledHealthy) {
  struct Case {
    const char* name;
    // Makes the state in `home` (an empty directory), or returns false.
    std::function<void(const fs::path& home)> arrange;
    const char* problem;  // in home_problems, or in sync.problems for settings
    bool in_sync;         // the problem is the settings file's
    const char* phrase;   // of the human status (standard output or error)
    int dry_run_exit;
    const char* would;  // of the dry run's output
    bool as_nobody = false;
  };
  const auto settings_of = [](std::string text) {
    return [text](const fs::path& home) { testing::write_text(home / "settings.json", text); };
  };
  const std::vector<Case> cases = {
      {"missing home", [](const fs::path& home) { fs::remove(home); }, "no-home", false,
       "no kiv home at ", kAttention, "no-home: no kiv home at "},
      {"home is a file",
       [](const fs::path& home) {
         fs::remove(home);
         testing::write_text(home, "not a directory\n");
       },
       "home-not-a-directory", false, "is not a directory", kAttention, "home-not-a-directory"},
      {"truncated settings", settings_of("{\"sync\": {\"state\": \"enab"), "settings-invalid",
       true, "is not a JSON object", kAttention, "settings-invalid"},
      {"empty settings", settings_of(""), "settings-invalid", true, "is empty", kAttention,
       "settings-invalid"},
      {"settings is a directory",
       [](const fs::path& home) { fs::create_directory(home / "settings.json"); },
       "settings-unreadable", true, "cannot be read", kAttention, "settings-unreadable"},
      {"a newer tool's state", settings_of(R"({"theme": "dark", "sync": {"state": "paused"}})"),
       "settings-sync-unknown", true, "state \"paused\" is not one this version knows", kAttention,
       "settings-sync-unknown"},
      {"legacy flat layout",
       [](const fs::path& home) {
         fs::create_directories(home / "psyche" / "tracked");
         testing::write_text(home / "psyche" / "tracked" / "tovan.log", "old log\n");
         testing::write_text(home / "psyche" / "tracked" / "bob.md", "old memory\n");
       },
       "legacy-layout", false, "2 agents' files in the old flat layout wait to be migrated",
       kOk, "would move into the worktree from the old flat layout: bob.md -> live_context.md"},
      {"home another user may not enter",
       [](const fs::path& home) {
         make_agent("tovan");
         fs::permissions(home, fs::perms::owner_all);
       },
       "no-permission", false, "Permission denied, owned by root", kAttention, "no-permission",
       true},
      {"settings another user may not read",
       [settings_of](const fs::path& home) {
         settings_of(R"({"sync": {"state": "enabled"}})")(home);
         fs::permissions(home / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
         fs::permissions(home, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
       },
       "settings-unreadable", true, "cannot be read: Permission denied", kAttention,
       "settings-unreadable", true},
  };
  const NobodysProgram nobodys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home under a directory every user may enter, for the rows run as nobody.
    testing::TempDir parent("kiv-parent-");
    fs::permissions(parent.path(), fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    const fs::path home = parent.path() / "home";
    fs::create_directory(home);
    const testing::HomeGuard guard(home);
    c.arrange(home);
    const auto before = snapshot(parent.path());
    const auto run = [&](const std::vector<std::string>& args) -> std::optional<testing::CapturedRun> {
      if (c.as_nobody) return kiv_store_as_nobody(args, nobodys.program);
      return kiv_store(args);
    };

    const auto human = run({"status"});
    if (!human) continue;
    EXPECT_EQ(human->exit_code, kAttention) << human->out << human->err;
    EXPECT_NE((human->out + human->err).find(c.phrase), std::string::npos) << human->out << human->err;

    const auto json_run = run({"status", "--json"});
    ASSERT_TRUE(json_run.has_value());
    EXPECT_EQ(json_run->exit_code, kAttention);
    const Json status = json_of(*json_run);
    EXPECT_EQ(status.at("schema"), 1);
    EXPECT_TRUE(status.at("needs_attention").get<bool>());
    std::vector<std::string> found;
    for (const Json& p : status.at("home_problems")) found.push_back(p.at("problem"));
    for (const Json& p : status.at("sync").at("problems")) found.push_back(p);
    EXPECT_NE(std::ranges::find(found, std::string(c.problem)), found.end()) << status.dump(2);
    if (c.in_sync) {
      EXPECT_TRUE(status.at("sync").at("state").is_null()) << "the state is not known";
    }

    const auto dry = run({"repair", "--dry-run"});
    ASSERT_TRUE(dry.has_value());
    EXPECT_EQ(dry->exit_code, c.dry_run_exit) << dry->out << dry->err;
    EXPECT_NE((dry->out + dry->err).find(c.would), std::string::npos) << dry->out << dry->err;
    EXPECT_EQ((dry->out + dry->err).find("nothing to repair"), std::string::npos);

    const auto log = run({"log", "tovan"});
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->exit_code, kOk);

    EXPECT_EQ(snapshot(parent.path()), before) << "looking changed the home";
    if (fs::is_directory(home)) fs::permissions(home, fs::perms::owner_all, fs::perm_options::add);
  }
}

// repair migrates a legacy layout with the library's migration and says
// what it moved; status is then well.
TEST_F(KivStoreTest, RepairMigratesALegacyLayout) {
  const testing::TempHome home;
  const fs::path tracked = home.path() / "psyche" / "tracked";
  fs::create_directories(tracked);
  testing::write_text(tracked / "tovan.log", "old log\n");
  testing::write_text(tracked / "tovan.md", "old memory\n");
  testing::write_text(tracked / "bob-memformat.xml", "<m/>\n");

  const auto repaired = kiv_store({"repair"});
  EXPECT_EQ(repaired.exit_code, kOk) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("agent tovan  move into the worktree from the old flat layout: "
                              "tovan.log -> daemon.log, tovan.md -> live_context.md  done"),
            std::string::npos)
      << repaired.out;
  EXPECT_NE(repaired.out.find("bob-memformat.xml -> memformat.xml"), std::string::npos);
  EXPECT_EQ(testing::slurp(agents(home.path()) / "tovan" / "live_context.md"), "old memory\n");
  EXPECT_EQ(testing::slurp(agents(home.path()) / "bob" / "memformat.xml"), "<m/>\n");
  EXPECT_FALSE(fs::exists(tracked / "tovan.log"));
  const auto status = kiv_store({"status"});
  EXPECT_EQ(status.exit_code, kOk) << status.out;
  EXPECT_NE(status.out.find("2 agents, all well"), std::string::npos) << status.out;
}

// Another branch checked out in a worktree: a problem that names repair,
// which puts the branch back only where no file can be lost.
TEST_F(KivStoreTest, ForeignBranchIsShownAndPutBackOnlyWhenClean) {
  const testing::TempHome home;
  const fs::path clean = make_agent("tovan");
  const fs::path dirty = make_agent("bob");
  testing::git_ok(clean, {"checkout", "-q", "-b", "side"});
  testing::git_ok(dirty, {"checkout", "-q", "-b", "other"});
  testing::write_text(dirty / "draft.md", "unsaved\n");

  const Json status = json_of(kiv_store({"status", "--json"}));
  for (const char* id : {"tovan", "bob"}) {
    const Json m = member_in(status, id);
    EXPECT_EQ(m.at("problems"), (Json{"foreign-branch"})) << id;
    EXPECT_EQ(m.at("attention").at(0).at("remedy"), "kiv-store repair");
  }
  const auto repaired = kiv_store({"repair"});
  EXPECT_EQ(repaired.exit_code, kAttention) << repaired.out;
  const auto tovan_line = repaired.out.find("agent tovan  check out its branch again, in place of side ");
  ASSERT_NE(tovan_line, std::string::npos) << repaired.out;
  EXPECT_TRUE(repaired.out.substr(tovan_line, repaired.out.find('\n', tovan_line) - tovan_line)
                  .ends_with("done"))
      << repaired.out;
  EXPECT_NE(repaired.out.find("needs a person: commit or move them, then git -C"),
            std::string::npos)
      << repaired.out;
  EXPECT_EQ(testing::git_ok(clean, {"branch", "--show-current"}), "a-tovan\n");
  EXPECT_EQ(testing::git_ok(dirty, {"branch", "--show-current"}), "other\n");
  EXPECT_EQ(testing::slurp(dirty / "draft.md"), "unsaved\n");
}

// The origin lives in the seed's configuration: one change, named by
// status and by repair, which says --rewire is what mends it.
TEST_F(KivStoreTest, OriginThatDiffersIsOneChangeAndRepairNamesRewire) {
  const testing::TempHome home;
  testing::init_bare_remote(home.path() / "remote.git");
  enable_sync_to((home.path() / "remote.git").native());
  for (const char* id : {"ann", "bob", "cat", "dan"}) make_agent(id);
  testing::git_ok(agents(home.path()) / "ann", {"remote", "set-url", "origin", "/elsewhere.git"});

  const auto status = kiv_store({"status"});
  EXPECT_EQ(status.exit_code, kAttention);
  EXPECT_NE(status.out.find("4 agents, 4 need attention"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("to mend: kiv-store repair --rewire"), std::string::npos) << status.out;
  const auto plain = kiv_store({"repair", "--dry-run"});
  EXPECT_EQ(plain.exit_code, kAttention);
  EXPECT_NE(plain.out.find("not done: --rewire points it at " + (home.path() / "remote.git").native()),
            std::string::npos)
      << plain.out;
  const Json rewired = json_of(kiv_store({"repair", "--rewire", "--json"}));
  ASSERT_EQ(rewired.at("actions").size(), 1U) << rewired.dump(2);
  EXPECT_EQ(rewired.at("actions").at(0).at("step"), "rewire-origin");
  EXPECT_TRUE(rewired.at("actions").at(0).at("done").get<bool>());
  EXPECT_EQ(kiv_store({"status"}).exit_code, kOk);
}

// What a terminal would act on never reaches it; wide characters keep the
// columns in line; git's messages of several lines are one line, whole in
// JSON and under -v.
TEST_F(KivStoreTest, OutputIsSafeAlignedAndOneLinePerMessage) {
  const testing::TempHome home;
  const fs::path worktree = make_agent("tovan");
  testing::write_text(worktree / "a.md", "a\n");
  ASSERT_TRUE(commit_agent_payload("tovan", {"a.md"}, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e notes").has_value());
  testing::write_text(worktree / "b.md", "b\n");
  ASSERT_TRUE(commit_agent_payload("tovan", {"b.md"}, "clear\x1b[2J\x1b]0;title\x07 done").has_value());

  const auto log = kiv_store({"log", "tovan"});
  EXPECT_EQ(log.exit_code, kOk);
  EXPECT_EQ(log.out.find('\x1b'), std::string::npos) << log.out;
  EXPECT_EQ(log.out.find('\x07'), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("clear\\x1b[2J\\x1b]0;title\\x07 done"), std::string::npos) << log.out;
  // The machine column starts at one display column in every row: the CJK
  // characters take two columns each.
  const auto display_columns = [](std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if ((byte & 0xC0U) == 0x80U) continue;
      columns += byte >= 0xE0U ? 2 : 1;  // the fixture's only multi-byte characters are wide
    }
    return columns;
  };
  std::optional<std::size_t> machine_at;
  for (const std::string_view line : {std::string_view(log.out)}) {
    std::size_t start = 0;
    for (std::size_t end; (end = line.find('\n', start)) != std::string_view::npos; start = end + 1) {
      const std::string_view row = line.substr(start, end - start);
      const auto at = row.find(row.starts_with("COMMIT") ? "MACHINE" : machine_name());
      ASSERT_NE(at, std::string_view::npos) << row;
      const std::size_t column = display_columns(row.substr(0, at));
      if (!machine_at) machine_at = column;
      EXPECT_EQ(column, *machine_at) << log.out;
    }
  }

  // git fails on a damaged index with two lines of its own; they stay off
  // the table, which names the damage in one line instead.
  testing::write_text(git_dir_of(worktree) / "index", std::string(64, 'x'));
  const auto status = kiv_store({"status"});
  EXPECT_EQ(status.exit_code, kAttention);
  EXPECT_NE(status.out.find("repository damaged: the index "), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("fatal: index file corrupt"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("\\n"), std::string::npos) << status.out;
  const Json json = json_of(kiv_store({"status", "--json"}));
  const Json& member = member_in(json, "tovan");
  ASSERT_EQ(member.at("damage").size(), 1u) << member.dump();
  EXPECT_NE(member.at("damage").at(0).get<std::string>().find("index"), std::string::npos)
      << member.dump();
}

// Runs the program on a new pseudo-terminal of `columns` columns, with
// `env` set in it; sends Ctrl-C's signal once the output holds each text of
// `ctrl_c_after` in turn (twice with `twice`).
struct TerminalRun {
  int exit_code = -1;
  int signal = 0;
  std::string out;
};

TerminalRun on_terminal(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env,
                        unsigned short columns = 200,
                        const std::vector<std::string>& ctrl_c_after = {}, bool twice = false) {
  int master = -1;
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = 50;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "xterm", 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(KIV_STORE_PROGRAM)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(KIV_STORE_PROGRAM, argv.data());
    ::_exit(127);
  }
  TerminalRun run;
  std::size_t next = 0;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
    run.out.append(buffer, static_cast<std::size_t>(n));
    if (next < ctrl_c_after.size() && run.out.find(ctrl_c_after[next]) != std::string::npos) {
      ++next;
      // What the terminal does on Ctrl-C: SIGINT to its foreground process
      // group, which is the program's (git runs in sessions of its own).
      ::kill(-pid, SIGINT);
      if (twice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(-pid, SIGINT);
      }
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const auto at = trimmed.find_last_of('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

TEST_F(KivStoreTest, TerminalsDumbNarrowAndColoured) {
  const testing::TempHome home;
  testing::init_bare_remote(home.path() / "remote.git");
  enable_sync_to((home.path() / "remote.git").native());
  const fs::path worktree = make_agent("ann");
  make_agent("bob");
  testing::write_text(worktree / "long.md", "x\n");
  ASSERT_TRUE(commit_agent_payload("ann", {"long.md"}, std::string(120, 'w')).has_value());
  make_stale_lock(worktree);

  EXPECT_EQ(on_terminal({"status"}, {{"TERM", "dumb"}}).out.find('\x1b'), std::string::npos);
  EXPECT_EQ(on_terminal({"status", "--color", "never"}, {}).out.find('\x1b'), std::string::npos);
  EXPECT_NE(on_terminal({"status", "--color", "always"}, {{"NO_COLOR", "1"}}).out.find("\x1b[31m"),
            std::string::npos);

  // A narrow terminal: no line is wider than it, the problem still shows.
  const std::string narrow = on_terminal({"status", "--color", "never"}, {}, 100).out;
  std::size_t start = 0;
  for (std::size_t end; (end = narrow.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = narrow.substr(start, end - start);
    std::size_t columns = 0;
    for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    EXPECT_LE(columns, 100U) << line;
  }
  EXPECT_NE(narrow.find("stale index.lock"), std::string::npos) << narrow;

  const std::string dumb_sync = on_terminal({"sync"}, {{"TERM", "dumb"}}).out;
  EXPECT_EQ(dumb_sync.find('\x1b'), std::string::npos) << dumb_sync;
  EXPECT_NE(dumb_sync.find("a-bob"), std::string::npos) << dumb_sync;
}

// Ctrl-C during a sync of 30 agents: the agent at hand finishes, the rest
// are left, the last line says which, the status is 130, and every agent's
// files are in its worktree; a second Ctrl-C ends the program at once.
TEST_F(KivStoreTest, CtrlCDuringASyncOfThirtyAgents) {
  const testing::TempHome home;
  std::vector<std::string> ids;
  for (int i = 1; i <= 30; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "agent%02d", i);
    ids.emplace_back(id);
    make_agent(id);
  }
  const auto files_in_place = [&] {
    for (const std::string& id : ids) {
      const fs::path wt = agents(home.path()) / id;
      EXPECT_EQ(testing::slurp(wt / "draft.md"), "unsaved " + id + "\n") << id;
      EXPECT_EQ(testing::slurp(wt / "diary.md"), "day 1\n") << id;
    }
  };
  // Each push takes a moment, as across a network: the interrupt lands
  // while the agent it was aimed at is being synced, however fast the
  // machine (a sync that only pushes is over in milliseconds). In perl, not
  // sh: a shell unblocks every signal as it starts, and a Ctrl-C that was
  // pending in the starting child would then end it, which git does not.
  const testing::FakeBin slow_push;
  const fs::path wrapper = slow_push.dir() / "git";
  testing::write_text(wrapper,
                      "#!/usr/bin/perl\n"
                      "select(undef, undef, undef, 0.2) if grep { $_ eq 'push' } @ARGV;\n"
                      "exec { $ENV{REAL_GIT} } 'git', @ARGV or die \"git: $!\";\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Moment {
    const char* name;
    std::string after;
    bool twice;
  };
  const std::vector<Moment> moments = {
      {"at the first agent", "[1/30] syncing agent01", false},
      {"in the middle", "[12/30] syncing agent12", false},
      {"near the end", "[29/30] syncing agent29", false},
      {"twice", "[5/30] syncing agent05", true},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    const fs::path remote = home.path() / ("remote-" + std::to_string(&moment - moments.data()) + ".git");
    testing::init_bare_remote(remote);
    ASSERT_EQ(kiv_store({"sync", "enable", remote.native()}).exit_code, kOk);
    for (const std::string& id : ids) {
      testing::write_text(agents(home.path()) / id / "draft.md", "unsaved " + id + "\n");
    }
    const TerminalRun run = on_terminal({"sync"}, {{"NO_COLOR", "1"}}, 200, {moment.after},
                                        moment.twice);
    if (moment.twice) {
      EXPECT_EQ(run.signal, SIGINT) << run.out;
      // What a killed sync left is put right by the next request.
      EXPECT_EQ(kiv_store({"repair"}).exit_code, kOk);
      files_in_place();
      continue;
    }
    EXPECT_EQ(run.exit_code, 130) << run.out;
    const std::string line = last_line(run.out);
    EXPECT_NE(line.find("kiv-store: interrupted after "), std::string::npos) << run.out;
    EXPECT_NE(line.find(" of 30 agents; "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("was not synced") || line.ends_with("were not synced")) << line;
    // Those it says were pushed are on the remote, the others are not.
    std::size_t pushed = 0;
    for (const std::string& id : ids) {
      const bool said = run.out.find("a-" + id + "  pushed") != std::string::npos;
      const bool there = testing::git_in(remote, {"rev-parse", "--verify", "-q", "a-" + id}).success();
      EXPECT_EQ(said, there) << id;
      pushed += said ? 1 : 0;
    }
    EXPECT_NE(line.find("after " + std::to_string(pushed) + " of 30"), std::string::npos) << run.out;
    EXPECT_LT(pushed, 30U);
    files_in_place();
  }
}

TEST_F(KivStoreTest, SyncEnableDisableAndResumeAskTheRemote) {
  const testing::TempHome home;
  testing::write_text(home.path() / "settings.json", R"({"theme": "dark", "n": 1E400})");
  make_agent("tovan");
  const fs::path remote = home.path() / "remote.git";

  const auto absent = kiv_store({"sync", "enable", remote.native()});
  EXPECT_EQ(absent.exit_code, kAttention);
  EXPECT_NE(absent.err.find("does not answer"), std::string::npos) << absent.err;
  EXPECT_EQ(absent.err.find('\n'), absent.err.size() - 1) << "git's words, first line only";
  EXPECT_EQ(load_sync_settings().state, SyncState::Unset);

  testing::init_bare_remote(remote);
  const auto enabled = kiv_store({"sync", "enable", remote.native()});
  EXPECT_EQ(enabled.exit_code, kOk) << enabled.err;
  EXPECT_NE(enabled.out.find("sync    unset -> enabled"), std::string::npos) << enabled.out;
  EXPECT_NE(enabled.out.find("origin  none -> " + remote.native()), std::string::npos)
      << enabled.out;
  const std::string text = testing::slurp(home.path() / "settings.json");
  EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos) << text;
  EXPECT_NE(text.find("1E400"), std::string::npos) << text;
  EXPECT_TRUE(load_sync_settings().acked_ts.has_value());
  const auto option_like = kiv_store({"sync", "enable", "--no-check", "--", "-oProxyCommand=x"});
  EXPECT_EQ(option_like.exit_code, kAttention);
  EXPECT_NE(option_like.err.find("not a remote URL"), std::string::npos) << option_like.err;

  const auto first = kiv_store({"sync"});
  EXPECT_EQ(first.out, "a-tovan  pushed\n") << first.err;
  const auto again = kiv_store({"sync", "--json"});
  EXPECT_EQ(json_of(again).at("agents").at(0).at("outcome"), "up-to-date") << again.out;

  // Failing, and the remote gone: resume says so and changes nothing.
  SyncSettings failing = load_sync_settings();
  failing.state = SyncState::Failing;
  failing.last_failure_reason = "remote-404";
  ASSERT_TRUE(save_sync_settings(failing).has_value());
  fs::rename(remote, home.path() / "moved.git");
  const auto refused = kiv_store({"resume"});
  EXPECT_EQ(refused.exit_code, kAttention);
  EXPECT_NE(refused.err.find("does not answer"), std::string::npos) << refused.err;
  EXPECT_EQ(load_sync_settings(), failing);
  fs::rename(home.path() / "moved.git", remote);
  const auto resumed = kiv_store({"resume"});
  EXPECT_EQ(resumed.exit_code, kOk) << resumed.err;
  EXPECT_NE(resumed.out.find("the remote answers\n"), std::string::npos);

  const auto disabled = kiv_store({"sync", "disable", "--json"});
  EXPECT_EQ(disabled.exit_code, kOk);
  EXPECT_EQ(json_of(disabled).at("state"), (Json{{"before", "enabled"}, {"after", "declined"}}));
  EXPECT_EQ(load_sync_settings().remote_url, remote.native());
  // An agent named like the subcommands is synced after "--".
  EXPECT_EQ(kiv_store({"sync", "--", "enable"}).exit_code, kUsage);
}

// The completion scripts come from the program's definitions and complete
// its commands, options and the home's ids; the manual page renders and
// names every command and option.
TEST_F(KivStoreTest, CompletionScriptsAndManualPage) {
  const testing::TempHome home;
  make_agent("tovan");
  const testing::TempDir dir("kiv-completion-");
  const std::string bin = fs::path(KIV_STORE_PROGRAM).parent_path().native();
  for (const char* shell : {"bash", "zsh", "fish"}) {
    const auto script = kiv_store({"completion", shell});
    ASSERT_EQ(script.exit_code, kOk);
    testing::write_text(dir.path() / shell, script.out);
  }
  const std::string path = bin + ":" + std::getenv("PATH");
  const struct {
    const char* words;
    const char* expected;
  } bash_cases[] = {
      {"kiv-store st", "status"},
      {"kiv-store sync en", "enable"},
      {"kiv-store status --j", "--json"},
      {"kiv-store status to", "tovan"},
      {"kiv-store --color n", "never"},
      {"kiv-store log -n 5 --", "--json"},
  };
  for (const auto& c : bash_cases) {
    SCOPED_TRACE(c.words);
    const auto run = testing::capture_program(
        "bash", {"--norc", "--noprofile", "-c",
                 "PATH=" + path + "; source " + (dir.path() / "bash").native() +
                     " && COMP_WORDS=(" + c.words + ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1))"
                     " && _kiv_store && printf '%s\\n' \"${COMPREPLY[@]}\""});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->err, "");
    EXPECT_NE(("\n" + run->out).find(std::string("\n") + c.expected + "\n"), std::string::npos)
        << run->out;
  }

  if (testing::capture_program("zsh", {"-fc", "true"}).value_or(testing::CapturedRun{}).success()) {
    const fs::path functions = dir.path() / "functions";
    fs::create_directories(functions);
    fs::copy_file(dir.path() / "zsh", functions / "_kiv-store");
    // zsh completes only at an interactive prompt: type on a terminal.
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("TERM", "dumb", 1);
      ::execlp("zsh", "zsh", "-f", "-i", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string setup = "fpath=(" + functions.native() +
                              " $fpath); autoload -U compinit; compinit -u; echo READY\n";
    static_cast<void>(!::write(master, setup.data(), setup.size()));
    std::string out;
    bool typed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master, POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      if (!typed && out.find("READY\r\n") != std::string::npos) {
        typed = true;
        static_cast<void>(!::write(master, "kiv-store rep\t", 14));
      }
      if (typed && out.find("repair") != std::string::npos) break;
    }
    static_cast<void>(!::write(master, "\x15" "exit\n", 6));
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(out.find("kiv-store repair"), std::string::npos) << out;
    EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
  } else {
    std::cerr << "skip zsh: not installed\n";
  }

  if (testing::capture_program("fish", {"--version"}).value_or(testing::CapturedRun{}).success()) {
    const auto run = testing::capture_program(
        "fish", {"--no-config", "-c",
                 "set PATH " + bin + " $PATH; source " + (dir.path() / "fish").native() +
                     "; complete -C 'kiv-store rep'"});
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->out.starts_with("repair\t")) << run->out << run->err;
  } else {
    std::cerr << "skip fish: not installed\n";
  }

  const auto man = testing::capture_program(
      "sh", {"-c", std::string("MANWIDTH=80 MANPAGER=cat man --warnings -l ") + KIV_STORE_MAN_PAGE});
  ASSERT_TRUE(man.has_value());
  EXPECT_EQ(man->exit_code, 0) << man->err;
  EXPECT_EQ(man->err, "") << "groff's warnings";
  // Every command and every long option the program defines is in it.
  const auto help = kiv_store({"help"});
  std::vector<std::string> words{"status", "log", "sync", "enable", "disable",
                                 "repair", "resume", "help", "completion"};
  for (const std::string command : {"status", "log", "sync", "repair", "resume"}) {
    const std::string text = kiv_store({"help", command}).out + help.out;
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
      if (end > at + 2) words.push_back(text.substr(at, end - at));
    }
  }
  for (const std::string& word : words) {
    EXPECT_NE(man->out.find(word), std::string::npos) << word << " is not in the manual page";
  }
}

}  // namespace
}  // namespace kiv
