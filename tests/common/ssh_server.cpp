/*
 * Runs a private sshd on a loopback port that accepts only the given authorized keys. start builds
 * the server and calls launch, which returns an empty string on success or a reason the caller can
 * report. launch finds sshd, picks the user to run it as (the caller, or nobody through setpriv
 * under root) and makes a host key and configuration in the server's temporary directory. It then
 * spawns sshd in a process group of its own up to five times on fresh ports, polling until it
 * listens. The destructor kills that group and reaps the listener.
 */
#include "common/ssh_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/repo_fixtures.hpp"

// Handed to posix_spawn so sshd, or setpriv before it, inherits the test process's environment.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

bool executable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0; }

// sshd insists on being started by its absolute path; it is in sbin, which
// is often not on an ordinary user's PATH.
std::optional<fs::path> find_in(std::initializer_list<const char*> dirs, const char* name) {
  for (const char* dir : dirs) {
    if (executable(fs::path(dir) / name)) return fs::path(dir) / name;
  }
  return std::nullopt;
}

std::string read_if_there(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// False when the file could not be opened or the write failed, judged by the stream state after
// writing.
bool write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The server's run as a user: under root, `nobody` through setpriv.
struct Identity {
  // Goes into AllowUsers and into url(), so clients log in as the server's own user.
  std::string user;
  // Empty when not running as root; otherwise setpriv's command line, which then executes sshd.
  std::vector<std::string> prefix;  // the command line before sshd's
  uid_t uid = 0;
  gid_t gid = 0;
};

std::variant<Identity, std::string> server_identity() {
  // Not root: sshd runs as the caller, and clients log in as the caller.
  if (::geteuid() != 0) {
    const passwd* me = ::getpwuid(::geteuid());
    if (me == nullptr) return std::string("the calling user has no passwd entry");
    return Identity{me->pw_name, {}, me->pw_uid, me->pw_gid};
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::string("there is no user nobody to run sshd as");
  const auto setpriv = find_in({"/usr/bin", "/bin", "/usr/sbin", "/sbin"}, "setpriv");
  if (!setpriv) return std::string("setpriv (util-linux) is not installed");
  // setpriv sets real and effective uid and gid to nobody's and --clear-groups drops root's
  // supplementary groups before sshd starts; uid and gid are kept for chown.
  return Identity{"nobody",
                  {setpriv->native(), "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"},
                  nobody->pw_uid,
                  nobody->pw_gid};
}

}  // namespace

std::variant<std::unique_ptr<SshServer>, std::string> SshServer::start(
    const std::string& authorized_keys) {
  std::unique_ptr<SshServer> server(new SshServer());
  std::string why = server->launch(authorized_keys);
  // On failure the server is destroyed here; its destructor does nothing because pid_ was never
  // set.
  if (!why.empty()) return why;
  return server;
}

std::string SshServer::launch(const std::string& authorized_keys) {
  const auto sshd = find_in({"/usr/sbin", "/usr/local/sbin", "/sbin"}, "sshd");
  if (!sshd) return "sshd is not installed (Debian's openssh-server)";
  auto identity_or_why = server_identity();
  if (auto* why = std::get_if<std::string>(&identity_or_why)) return *why;
  const Identity identity = std::get<Identity>(identity_or_why);
  user_ = identity.user;

  const fs::path dir = dir_.path();
  const fs::path host_key = dir / "host_key";
  std::string spawn_error;
  // An empty passphrase (-N "") lets sshd load the key unattended; ssh-keygen also writes
  // host_key.pub beside it.
  const auto keygen = capture_program(
      "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "kiv-test-host", "-f", host_key.native()},
      &spawn_error);
  if (!keygen || !keygen->success()) {
    // spawn_error when ssh-keygen could not run, its standard error when it ran and failed.
    return "ssh-keygen failed: " + (keygen ? keygen->err : spawn_error);
  }
  std::istringstream pub(read_if_there(dir / "host_key.pub"));
  std::string type;
  std::string key;
  // The .pub line is "type key comment"; keeping type and key drops the comment, leaving the form
  // known_hosts_line() needs.
  pub >> type >> key;
  host_key_ = type + " " + key;
  if (!write_file(dir / "authorized_keys", authorized_keys)) return "cannot write authorized_keys";
  // The server's user reads its files; only it may read the host key.
  if (::geteuid() == 0) {
    if (::chmod(dir.c_str(), 0755) != 0 ||
        ::chown(host_key.c_str(), identity.uid, identity.gid) != 0) {
      return "cannot hand the server's files to " + user_;
    }
  }

  // Each attempt takes a new port and rewrites the configuration with it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    const fs::path config = dir / "sshd_config";
    // StrictModes no turns off sshd's ownership and mode checks on the authorized keys file in the
    // temporary directory; AllowUsers admits only the identity's user.
    const bool written = write_file(
        config, "Port " + std::to_string(port_) +
                    "\n"
                    "ListenAddress 127.0.0.1\n"
                    "HostKey " + host_key.native() + "\n"
                    "AuthorizedKeysFile " + (dir / "authorized_keys").native() + "\n"
                    "AllowUsers " + user_ + "\n"
                    "PidFile none\n"
                    "StrictModes no\n"
                    "UsePAM yes\n"
                    "PasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\n"
                    "PermitUserRC no\n"
                    "PrintMotd no\n"
                    "LogLevel VERBOSE\n");
    if (!written) return "cannot write sshd_config";

    std::vector<std::string> strings = identity.prefix;
    // The prefix comes first so setpriv starts sshd under the dropped identity; "-D" keeps sshd in
    // the foreground, and "-e" sends its log to standard error, which is sshd.log.
    strings.insert(strings.end(), {sshd->native(), "-D", "-e", "-f", config.native()});
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string output = (dir / "sshd.log").native();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A group of its own: stop() ends the connections it forked with it.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // posix_spawn does no PATH search; argv[0] is an absolute path, setpriv's or sshd's.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0) return "cannot start " + strings.front();

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    // Three outcomes: listening keeps the pid, an exit before listening marks this attempt ended,
    // and after 10 seconds the group is killed, reaped and the reason returned.
    while (!accepts_connections(port_)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return "sshd does not listen: " + log();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only a listening server is kept; an ended one falls through to the next attempt.
    if (!ended) {
      pid_ = pid;
      return {};
    }
    // The port was taken in the meantime, or sshd refused its settings.
  }
  return "sshd did not start: " + log();
}

SshServer::~SshServer() {
  // pid_ stays -1 when launch never got a listener, so nothing is killed.
  if (pid_ <= 0) return;
  // The whole group, connections included, before the listener is reaped:
  // its pid, and so the group's id, cannot be taken again before that.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string SshServer::url(const std::string& path) const {
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + path;
}

std::string SshServer::known_hosts_line() const {
  // The bracketed "[host]:port" form is how known_hosts names a host on a port other than 22.
  return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_ + "\n";
}

// With "-e", sshd's log lines land in this file along with anything setpriv wrote.
std::string SshServer::log() const { return read_if_there(dir_.path() / "sshd.log"); }

}  // namespace kiv::testing
