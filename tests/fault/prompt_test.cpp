// Nothing the store runs waits for a person. Against an ssh server and an
// HTTP server on 127.0.0.1 that want credentials this machine cannot give
// without one, with every way of asking armed (askpass programs in
// GIT_ASKPASS, core.askPass and SSH_ASKPASS with DISPLAY, each recording its
// call and then waiting a minute, and a credential helper that asks on the
// terminal), from a process with a controlling terminal and from one
// without: the synced commit returns in a few seconds, nothing asked, and the
// failure is recorded as credentials wanted. Beside each case, plain git
// asks the same remote in the same setting and must ask someone: otherwise
// the case would pass for the wrong reason (a server that refuses before
// the question, a trap that cannot run).
//
// And a settings file the store cannot write still holds a failing remote
// back, in the process that could not record it.
//
// The real home's ssh and git files are never read: git's global
// configuration is a file of the case, HOME a directory of the case, and
// ssh gets a configuration and known-hosts file of the case (-F, -o).
// Passwords and passphrases are made for the run and kept only in the
// case's temporary directories.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/http_git_server.hpp"
#include "common/repo_fixtures.hpp"
#include "common/ssh_server.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr const char* kAgent = "tovan";
// Against the network deadline of 30 s: a commit that waits for nobody takes
// well under a second; one that waits for a person takes the deadline.
constexpr long long kNobodyWaitedMs = 5000;
// How long plain git gets to ask someone in the controls.
constexpr const char* kControlLimitMs = "10000";

std::string random_secret() {
  std::random_device device;
  std::ostringstream out;
  for (int i = 0; i < 6; ++i) out << std::hex << device();
  return out.str();
}

void write_script(const fs::path& file, const std::string& body) {
  testing::write_text(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all);
}

// What a run of the probe said.
struct ProbeRun {
  testing::CapturedRun run;

  // The line that begins with `prefix`, without it; std::nullopt without one.
  [[nodiscard]] std::optional<std::string> line(const std::string& prefix) const {
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    }
    return std::nullopt;
  }
  // What was written on the probe's terminal (escaped); empty without one.
  [[nodiscard]] std::string terminal() const { return line("terminal ").value_or(""); }
  // The milliseconds the i-th commit took, when it succeeded.
  [[nodiscard]] std::optional<long long> commit_ms(int i) const {
    const auto rest = line("commit " + std::to_string(i) + " ");
    if (!rest || !rest->ends_with(" ok")) return std::nullopt;
    return std::stoll(*rest);
  }
};

ProbeRun probe(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  std::vector<std::string> full = prefix;
  full.emplace_back(KIV_PROMPT_PROBE);
  full.insert(full.end(), args.begin(), args.end());
  const std::string program = full.front();
  full.erase(full.begin());
  std::string why;
  const auto run = testing::capture_program(program, full, &why);
  if (!run) testing::stop_case("cannot start " + program + ": " + why);
  return ProbeRun{*run};
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().native() + ": " + testing::slurp(entry.path()));
  }
  return names;
}

// One way of wanting credentials, as the table rows below give it.
struct PromptCase {
  const char* name;
  std::string url;
  std::string known_hosts;       // the ssh client's known hosts file
  bool terminal_helper = false;  // credential.helper asks on the terminal
  const char* git_words;         // what the recorded reason must say
};

class NothingWaitsForAPerson : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    fs::create_directories(asked_);
    fs::create_directories(dir_.path() / "home");
    // Each program that could ask records itself in asked_, then waits as a
    // person would.
    for (const char* trap : {"GIT_ASKPASS", "core.askPass", "SSH_ASKPASS"}) {
      write_script(dir_.path() / trap,
                   "echo \"$*\" > '" + (asked_ / trap).native() + "'\nsleep 60\n");
    }
    write_script(helper_, "[ \"$1\" = get ] || exit 0\n"
                          "cat > /dev/null\n"
                          "if (: < /dev/tty) 2> /dev/null; then\n"
                          "  echo get > '" + (asked_ / "credential.helper").native() + "'\n"
                          "  printf 'Password for the helper: ' > /dev/tty\n"
                          "  read -r answer < /dev/tty\n"
                          "fi\n");
  }

  // ssh through a configuration of the case: the key below, known hosts
  // from the case's file, nothing of the real home's ~/.ssh.
  std::string ssh_command(const fs::path& key) {
    testing::write_text(ssh_config_, "Host *\n"
                                     "  IdentityFile " + key.native() + "\n"
                                     "  IdentitiesOnly yes\n"
                                     "  GlobalKnownHostsFile /dev/null\n"
                                     "  ConnectTimeout 10\n");
    return "ssh -F " + ssh_config_.native() + " -o UserKnownHostsFile=" + known_hosts_.native();
  }

  // Runs the case with and without a terminal: first the control, then the
  // store's synced commit.
  void check(const PromptCase& c) {
    for (const char* mode : {"plain", "terminal"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      testing::write_text(known_hosts_, c.known_hosts);
      testing::write_text(global_config_,
                          "[core]\n\taskPass = " + (dir_.path() / "core.askPass").native() + "\n" +
                              (c.terminal_helper ? "[credential]\n\thelper = " + helper_.native() + "\n"
                                                 : std::string()));
      control(c, mode);
      synced_commit(c, mode);
    }
  }

  void control(const PromptCase& c, const char* mode) {
    fs::remove_all(asked_);
    fs::create_directories(asked_);
    const ProbeRun plain_git =
        probe({}, {mode, "run", kControlLimitMs, asked_.native(), "git", "ls-remote", c.url});
    const bool asked = !fs::is_empty(asked_) || !plain_git.terminal().empty();
    EXPECT_TRUE(asked) << "plain git asked nobody, so the case proves nothing\n"
                       << plain_git.run.out << plain_git.run.err;
  }

  void synced_commit(const PromptCase& c, const char* mode) {
    fs::remove_all(asked_);
    fs::create_directories(asked_);
    const testing::TempHome home;
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(c.url)).has_value());

    const ProbeRun store = probe({}, {mode, "commit", kAgent, "1"});

    const auto took = store.commit_ms(1);
    ASSERT_TRUE(took.has_value()) << store.run.out << store.run.err;
    std::cout << "[ measured ] " << c.name << ", " << mode << ": synced commit " << *took
              << " ms\n";
    EXPECT_LT(*took, kNobodyWaitedMs);
    EXPECT_TRUE(fs::is_empty(asked_)) << ::testing::PrintToString(entries_of(asked_));
    EXPECT_EQ(store.terminal(), "");
    const SyncSettings s = load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Enabled);
    EXPECT_EQ(s.consecutive_failures, 1U);
    ASSERT_TRUE(s.last_failure_reason.has_value());
    EXPECT_TRUE(s.last_failure_reason->starts_with("credentials-wanted: "))
        << *s.last_failure_reason;
    EXPECT_NE(s.last_failure_reason->find(c.git_words), std::string::npos)
        << *s.last_failure_reason;
    EXPECT_EQ(testing::recorded_retry_wait(s), std::chrono::seconds(60));
  }

  testing::TempDir dir_{"kiv-prompt-"};
  fs::path asked_ = dir_.path() / "asked";
  fs::path helper_ = dir_.path() / "credential-helper";
  fs::path global_config_ = dir_.path() / "gitconfig";
  fs::path ssh_config_ = dir_.path() / "ssh_config";
  fs::path known_hosts_ = dir_.path() / "known_hosts";
  // The user's setting as this machine's user might have it.
  ScopedEnv home_{"HOME", (dir_.path() / "home").native()};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", global_config_.native()};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv git_askpass_{"GIT_ASKPASS", (dir_.path() / "GIT_ASKPASS").native()};
  ScopedEnv ssh_askpass_{"SSH_ASKPASS", (dir_.path() / "SSH_ASKPASS").native()};
  ScopedEnv display_{"DISPLAY", ":0"};
  ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  ScopedEnv terminal_prompt_{"GIT_TERMINAL_PROMPT", std::nullopt};
};

TEST_F(NothingWaitsForAPerson, OverSsh) {
  const fs::path key = dir_.path() / "client_key";
  // Made for this run and never shown: the point is that nobody can type it.
  const auto made = testing::capture_program(
      "ssh-keygen", {"-q", "-t", "ed25519", "-N", random_secret(), "-C", "kiv-test", "-f",
                     key.native()});
  if (!made || !made->success()) GTEST_SKIP() << "ssh-keygen is not installed or failed";
  auto started = testing::SshServer::start(testing::slurp(key.native() + ".pub"));
  if (auto* why = std::get_if<std::string>(&started)) GTEST_SKIP() << "no ssh server: " << *why;
  const auto& server = *std::get<std::unique_ptr<testing::SshServer>>(started);
  const ScopedEnv ssh("GIT_SSH_COMMAND", ssh_command(key));
  const std::string url = server.url((dir_.path() / "remote.git").native());

  const PromptCase cases[] = {
      // Real texts: "Host key verification failed.\r\nfatal: Could not read
      // from remote repository. ..."
      {"a host key nobody has confirmed", url, "", false, "Host key verification failed"},
      // "nobody@127.0.0.1: Permission denied (publickey).\r\nfatal: ..."
      {"a key with a passphrase and no agent", url, server.known_hosts_line(), false,
       "Permission denied (publickey"},
  };
  for (const PromptCase& c : cases) check(c);
  if (HasFailure()) std::cout << "sshd's log:\n" << server.log();
}

TEST_F(NothingWaitsForAPerson, OverHttp) {
  if (!testing::HttpGitServer::available()) {
    GTEST_SKIP() << "lighttpd or git-http-backend is not installed";
  }
  const fs::path served = dir_.path() / "served";
  testing::init_bare_remote(served / "remote.git");
  const testing::HttpGitServer server(served, testing::HttpGitServer::BasicAuth{"kiv", random_secret()});
  const std::string url = server.url("remote.git");

  const PromptCase cases[] = {
      // "fatal: could not read Username for 'http://127.0.0.1:<port>':
      // terminal prompts disabled"
      {"no credentials", url, "", false, "could not read Username"},
      // "fatal: could not read Password for 'http://kiv@127.0.0.1:<port>':
      // terminal prompts disabled"
      {"a user name in the address and no password",
       url.substr(0, 7) + "kiv@" + url.substr(7), "", false, "could not read Password"},
      {"a credential helper that asks on the terminal", url, "", true,
       "terminal prompts disabled"},
  };
  for (const PromptCase& c : cases) check(c);
  if (HasFailure()) std::cout << "the web server's log:\n" << server.log();
}

// Keeping the user's transport configuration is what lets credentials a
// helper has stored reach the remote, without a person; a stored password
// the server refuses is recorded as credentials wanted, and nothing asks.
TEST_F(NothingWaitsForAPerson, StoredCredentialsAreUsedAndARefusedOneIsRecorded) {
  if (!testing::HttpGitServer::available()) {
    GTEST_SKIP() << "lighttpd or git-http-backend is not installed";
  }
  const fs::path served = dir_.path() / "served";
  testing::init_bare_remote(served / "remote.git");
  const testing::HttpGitServer::BasicAuth account{"kiv", random_secret()};
  const testing::HttpGitServer server(served, account);
  const std::string url = server.url("remote.git");
  const std::string host = url.substr(0, url.find("/git/"));  // http://127.0.0.1:<port>
  const struct {
    const char* name;
    std::string password;
    const char* reason_part;  // nullptr: pushed
  } cases[] = {
      {"the right password", account.password, nullptr},
      // "fatal: Authentication failed for 'http://127.0.0.1:<port>/git/remote.git/'"
      {"a password the server refuses", random_secret(), "Authentication failed for"},
  };
  const fs::path stored = dir_.path() / "credentials";
  testing::write_text(global_config_,
                      "[credential]\n\thelper = store --file=" + stored.native() + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(stored, host.substr(0, 7) + account.user + ":" + c.password + "@" +
                                    host.substr(7) + "\n");
    fs::permissions(stored, fs::perms::owner_read | fs::perms::owner_write);
    const testing::TempHome home;
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(url)).has_value());

    const ProbeRun store = probe({}, {"plain", "commit", kAgent, "1"});

    ASSERT_TRUE(store.commit_ms(1).has_value()) << store.run.out << store.run.err;
    EXPECT_TRUE(fs::is_empty(asked_)) << ::testing::PrintToString(entries_of(asked_));
    if (c.reason_part == nullptr) {
      EXPECT_TRUE(testing::sync_health_is_clean()) << server.log();
      EXPECT_EQ(testing::subjects(served / "remote.git", "a-tovan").front(), "probe 1");
    } else {
      const SyncSettings s = load_sync_settings();
      EXPECT_EQ(s.consecutive_failures, 1U);
      ASSERT_TRUE(s.last_failure_reason.has_value());
      EXPECT_TRUE(s.last_failure_reason->starts_with("credentials-wanted: "))
          << *s.last_failure_reason;
      EXPECT_NE(s.last_failure_reason->find(c.reason_part), std::string::npos)
          << *s.last_failure_reason;
    }
  }
}

// settings.json's directory is read-only to the committing process (root
// ignores modes, so under root the probe runs as `nobody`), and the remote
// fails at once, counting each try. The first commit tries it and cannot
// record the failure; the second, inside the backoff the process keeps for
// itself, does not try it; the warning comes once.
TEST(UnsavedSyncHealth, AFailingRemoteIsStillHeldBackAndTheWarningComesOnce) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  std::vector<std::string> as_user;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "root ignores modes, and there is no user nobody";
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "root ignores modes, and setpriv (util-linux) is not installed";
    }
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    as_user = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
               "--regid=" + std::to_string(gid), "--clear-groups"};
  }
  const testing::TempDir base("kiv-unsaved-");
  const fs::path home = base.path() / "home";
  const fs::path attempts = base.path() / "attempts";
  const fs::path user_home = base.path() / "user-home";
  for (const fs::path& dir : {home / "owlery", home / "psyche" / "tracked", attempts, user_home}) {
    fs::create_directories(dir);
  }
  const fs::path fake_ssh = base.path() / "ssh";
  write_script(fake_ssh, "echo \"$*\" >> '" + (attempts / "log").native() + "'\n"
                         "echo 'ssh: connect to host 127.0.0.1 port 22: Connection refused' >&2\n"
                         "exit 255\n");
  const testing::HomeGuard guard(home);
  ASSERT_TRUE(
      save_sync_settings(testing::sync_enabled_to("ssh://127.0.0.1/nowhere.git")).has_value());
  const std::string settings_before = testing::slurp(home / "settings.json");
  if (uid != ::geteuid()) {
    ::chmod(base.path().c_str(), 0711);
    fs::permissions(fake_ssh, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    for (const auto& entry : fs::recursive_directory_iterator(base.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
  }
  const ScopedEnv ssh("GIT_SSH_COMMAND", fake_ssh.native());
  const ScopedEnv user_home_env("HOME", user_home.native());
  if (!probe(as_user, {"plain", "hello"}).line("hello")) {
    GTEST_SKIP() << "the probe cannot run as uid " << uid << " from " << KIV_PROMPT_PROBE;
  }
  ::chmod(home.c_str(), 0555);

  const ProbeRun run = probe(as_user, {"plain", "commit", kAgent, "2"});
  ::chmod(home.c_str(), 0700);  // so that the temporary directory can go

  ASSERT_TRUE(run.commit_ms(1).has_value()) << run.run.out << run.run.err;
  ASSERT_TRUE(run.commit_ms(2).has_value()) << run.run.out << run.run.err;
  std::cout << "[ measured ] commits beside a read-only settings file: " << *run.commit_ms(1)
            << " ms, then " << *run.commit_ms(2) << " ms\n";
  ASSERT_TRUE(fs::exists(attempts / "log")) << "the remote was never tried";
  const std::string tries = testing::slurp(attempts / "log");
  EXPECT_EQ(std::count(tries.begin(), tries.end(), '\n'), 1) << tries;
  const std::string warning = "WARNING: sync health cannot be recorded in " +
                              (home / "settings.json").native() +
                              ": Permission denied (backing off in this process only)\n";
  const std::string& err = run.run.err;
  const auto first = err.find(warning);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
  EXPECT_EQ(testing::slurp(home / "settings.json"), settings_before);
}

}  // namespace
}  // namespace kiv
