// The kiv-store program, run as a child against temporary homes with real
// git: what status says about each state a home can be in, sync on request,
// repair (whose dry run changes nothing) and resume.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

TEST_F(KivStoreTest, UsageErrorsAndHelp) {
  const testing::TempHome home;
  const struct {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{}, kUsage},
      {{"frobnicate"}, kUsage},
      {{"status", "--bogus"}, kUsage},
      {{"log"}, kUsage},
      {{"log", "tovan", "-n", "0"}, kUsage},
      {{"status", "no such"}, kUsage},
      {{"status", "nobody"}, kUsage},
      {{"sync", "nobody"}, kUsage},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const auto run = kiv_store(c.args);
    EXPECT_EQ(run.exit_code, c.exit);
    EXPECT_EQ(run.out, "");
    // One line, the program's name first.
    EXPECT_TRUE(run.err.starts_with("kiv-store: ")) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
  for (const std::string command : {"", "status", "log", "sync", "repair", "resume"}) {
    SCOPED_TRACE(command);
    const auto run = command.empty() ? kiv_store({"--help"}) : kiv_store({command, "--help"});
    EXPECT_EQ(run.exit_code, kOk);
    EXPECT_NE(run.out.find("Usage: kiv-store"), std::string::npos) << run.out;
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
  EXPECT_EQ(unknown.exit_code, kAttention);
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
  const auto run = kiv_store({"sync"});
  EXPECT_EQ(run.exit_code, kOk) << run.err;
  // make_agent() committed and synced each of them already.
  EXPECT_EQ(run.out, "a-ann  up to date\na-bob  up to date\n");
  EXPECT_EQ(run.err, "[1/2] syncing ann\n[2/2] syncing bob\n");

  fs::rename(home.path() / "remote.git", home.path() / "moved.git");
  const auto failed = kiv_store({"sync", "--now", "ann"});
  EXPECT_EQ(failed.exit_code, kAttention);
  EXPECT_TRUE(failed.out.starts_with("a-ann  failed: push: ")) << failed.out;
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
}

TEST_F(KivStoreTest, SyncRefusesWhenSyncIsNotOn) {
  const testing::TempHome home;
  make_agent("tovan");
  const auto unset = kiv_store({"sync"});
  EXPECT_EQ(unset.exit_code, kAttention);
  EXPECT_EQ(unset.err, "kiv-store: sync is unset, not enabled\n");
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
  EXPECT_NE(sync.find("\r\x1b[K[1/2] syncing ann"), std::string::npos) << sync;
  EXPECT_NE(sync.find("\r\x1b[K[2/2] syncing bob"), std::string::npos) << sync;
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
      {"origin points elsewhere",
       [](const fs::path& home) {
         testing::init_bare_remote(home / "remote.git");
         enable_sync_to((home / "remote.git").native());
         const fs::path wt = make_agent("tovan");
         testing::git_ok(wt, {"remote", "set-url", "origin", "/elsewhere.git"});
       },
       {"--rewire"},
       "would point origin away from /elsewhere.git",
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
  EXPECT_EQ(unset.err, "kiv-store: sync is unset; only a failing or enabled sync can be resumed\n");
}

}  // namespace
}  // namespace kiv
