/*
 * Starts lighttpd on a loopback port to run git-http-backend as a CGI program for the repositories
 * under a base directory, optionally behind HTTP basic authentication. The constructor locates
 * both programs and prepares www, upload and, with auth, a password file in the server's own
 * temporary directory. It then calls start_on with a fresh port up to five times. start_on writes
 * the lighttpd configuration, spawns the server in the foreground with its output in server.log,
 * and polls until the port accepts connections, recording pid_ and port_ only on success. stop(),
 * run by the destructor, terminates and reaps that pid.
 */
#include "common/http_git_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/repo_fixtures.hpp"

// Handed to posix_spawn so lighttpd, and through it the CGI backend, inherits the test process's
// environment.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

// access() with X_OK fails both for a missing file and for one without execute permission.
bool executable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0; }

// lighttpd is installed in sbin, which is often not on an ordinary user's PATH.
std::optional<fs::path> find_web_server() {
  // PATH entries come first and the sbin directories last, so a lighttpd found on PATH wins; PATH
  // "/opt/bin::/usr/bin" yields /opt/bin and /usr/bin (the empty entry is skipped), then the three
  // sbin directories.
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  std::stringstream entries(path == nullptr ? "" : path);
  for (std::string dir; std::getline(entries, dir, ':');) {
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  // The sbin directories are appended even when already on PATH; a duplicate is only checked
  // twice.
  for (const char* sbin : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) dirs.emplace_back(sbin);
  for (const auto& dir : dirs) {
    if (executable(dir / "lighttpd")) return dir / "lighttpd";
  }
  return std::nullopt;
}

std::optional<fs::path> find_backend() {
  // `git --exec-path` prints the directory of git's helper programs, where git-http-backend lives.
  const auto exec_path = capture_program("git", {"--exec-path"});
  if (!exec_path || !exec_path->success()) return std::nullopt;
  std::string dir = exec_path->out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  // The trailing newline (and a carriage return, if any) was stripped above, so the path joins
  // cleanly.
  const fs::path backend = fs::path(dir) / "git-http-backend";
  if (!executable(backend)) return std::nullopt;
  return backend;
}

// A path as a string of lighttpd's configuration language. The fixture's
// paths are temporary directories; a quote or backslash in one would need
// escapes the test does not need to get right.
std::string config_string(const fs::path& path) {
  const std::string& text = path.native();
  // Stops the case rather than escaping; config_string never returns a path containing a quote or
  // a backslash.
  if (text.find_first_of("\"\\") != std::string::npos) {
    stop_case("path not usable in a lighttpd configuration: " + text);
  }
  return "\"" + text + "\"";
}

// A missing or empty file yields an empty string, so log() can read files the server never wrote.
std::string read_if_there(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

// Both programs are looked up before either result is checked; the result is nullopt when either
// is missing.
std::optional<HttpGitServer::Programs> HttpGitServer::find_programs() {
  auto web_server = find_web_server();
  auto backend = find_backend();
  if (!web_server || !backend) return std::nullopt;
  return Programs{std::move(*web_server), std::move(*backend)};
}

HttpGitServer::HttpGitServer(fs::path base, std::optional<BasicAuth> auth)
    : base_(std::move(base)), auth_(std::move(auth)) {
  const auto programs = find_programs();
  // Stops the case here even when a test skipped on available() beforehand.
  if (!programs) stop_case("lighttpd or git-http-backend is not installed");
  fs::create_directories(dir_.path() / "www");
  fs::create_directories(dir_.path() / "upload");
  if (auth_) {
    // Only in the server's own directory, readable by its user alone.
    const fs::path users = dir_.path() / "users";
    {
      std::ofstream out(users, std::ios::binary | std::ios::trunc);
      // One "user:password" line, the format lighttpd's plain backend reads from
      // auth.backend.plain.userfile.
      out << auth_->user << ':' << auth_->password << '\n';
      if (!out) stop_case("cannot write " + users.native());
    }
    fs::permissions(users, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The free port may be taken again before the server binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt takes a new port; start_on returns false only when lighttpd exits before
    // listening, while its other failures stop the case inside it.
    if (start_on(free_loopback_port(), *programs)) return;
  }
  // server.log is opened for appending, so this message carries the output of every attempt.
  stop_case("lighttpd did not start: " + log());
}

HttpGitServer::~HttpGitServer() { stop(); }

bool HttpGitServer::start_on(int port, const Programs& programs) {
  // Rewritten on every attempt, because the port inside it changes.
  const fs::path config = dir_.path() / "lighttpd.conf";
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << "server.document-root = " << config_string(dir_.path() / "www") << "\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << port << "\n"
        << "server.errorlog = " << config_string(dir_.path() / "error.log") << "\n";
    // Request bodies that are buffered go here rather than to /var/tmp.
    out << "server.upload-dirs = ( " << config_string(dir_.path() / "upload") << " )\n"
        << "server.modules = ( " << (auth_ ? "\"mod_auth\", \"mod_authn_file\", " : "")
        << "\"mod_alias\", \"mod_setenv\", \"mod_cgi\" )\n"
        << "alias.url = ( \"/git\" => " << config_string(programs.backend) << " )\n";
    // The auth modules were loaded above only when auth_ is set; this block requires a valid user
    // for every URL under /git/.
    if (auth_) {
      out << "auth.backend = \"plain\"\n"
          << "auth.backend.plain.userfile = " << config_string(dir_.path() / "users") << "\n"
          << "auth.require = ( \"/git/\" => ( \"method\" => \"basic\", \"realm\" => "
             "\"kiv-test\", \"require\" => \"valid-user\" ) )\n";
    }
    // cgi.assign with an empty extension and an empty handler runs the aliased file itself as the
    // CGI program, only for URLs under /git/. GIT_HTTP_EXPORT_ALL lets the backend serve
    // repositories that have no git-daemon-export-ok file.
    out << "$HTTP[\"url\"] =~ \"^/git/\" {\n"
        << "  cgi.assign = ( \"\" => \"\" )\n"
        << "  setenv.add-environment = (\n"
        << "    \"GIT_PROJECT_ROOT\" => " << config_string(base_) << ",\n"
        << "    \"GIT_HTTP_EXPORT_ALL\" => \"\",\n"
        // The backend takes pushes only from authenticated users unless
        // http.receivepack is set; set for every repository, as the
        // daemon's --enable=receive-pack does.
        << "    \"GIT_CONFIG_COUNT\" => \"1\",\n"
        << "    \"GIT_CONFIG_KEY_0\" => \"http.receivepack\",\n"
        << "    \"GIT_CONFIG_VALUE_0\" => \"true\",\n"
        << "  )\n"
        << "}\n";
    if (!out) stop_case("cannot write " + config.native());
  }

  // "-D" keeps lighttpd in the foreground, so the spawned pid is the server itself and waitpid can
  // see it exit.
  std::vector<std::string> strings{programs.web_server.native(), "-D", "-f", config.native()};
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Standard output and standard error both go to server.log; stdin is /dev/null.
  const std::string output = (dir_.path() / "server.log").native();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does no PATH search; argv[0] is the absolute path found_web_server returned.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) stop_case("cannot start " + programs.web_server.native());

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Three outcomes: listening returns true; an exit before listening returns false (the child is
  // already reaped by WNOHANG); after 10 seconds the child is killed, reaped and the case stops.
  while (!accepts_connections(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      stop_case("lighttpd does not listen: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Set only on success, so after failed attempts pid_ stays -1 and stop() does nothing.
  pid_ = pid;
  port_ = port;
  return true;
}

void HttpGitServer::stop() {
  // Guards against a server that never started and against a second call.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Reset after reaping, so the destructor's stop() after an explicit one is a no-op.
  pid_ = -1;
}

std::string HttpGitServer::url(const std::string& repo) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/git/" + repo;
}

std::string HttpGitServer::log() const {
  // lighttpd's own output first, then its error log; a file not yet written adds nothing.
  return read_if_there(dir_.path() / "server.log") + read_if_there(dir_.path() / "error.log");
}

}  // namespace kiv::testing
