/*
 * Test helpers that run git through git_in and stop the case on failure, plus loopback networking
 * helpers and a GitDaemon serving a base directory. git_ok puts a fixed identity on each call, so
 * commits work without any user configuration; rev, has_ref and subjects read refs and logs back.
 * free_loopback_port lets the kernel pick a port and releases it, and accepts_connections probes
 * one. GitDaemon::start polls that probe until its spawned `git daemon` listens. stop terminates
 * and reaps the daemon, then waits until the port refuses connections, so start can bring it back
 * on the same port.
 */
#include "common/repo_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Handed to posix_spawnp so the daemon inherits the test process's environment.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> with_identity(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-c", "user.name=fixture", "-c", "user.email=fixture@test.invalid"};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace

// Binding port 0 makes the kernel choose a free port, and getsockname reads it back. Closing
// releases it, so another process can take it before the caller binds; the servers retry for that.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    stop_case("cannot find a free port on 127.0.0.1");
  }
  ::close(fd);
  // sin_port is in network byte order.
  return ntohs(addr.sin_port);
}

// A fresh socket per probe, closed at once; connect succeeds only when something listens, and a
// refusal returns false without waiting.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  const CapturedRun run = git_in(dir, with_identity(args));
  if (!run.success()) {
    std::string line;
    // The message lists only the caller's arguments, not the identity options added by
    // with_identity.
    for (const auto& a : args) line += " " + a;
    stop_case("git" + line + " failed in " + dir.native() + ": " + run.err);
  }
  return run.out;
}

void commit_file(const fs::path& worktree, const std::string& name, const std::string& content,
                 const std::string& message) {
  const fs::path file = worktree / name;
  // Creates parent directories so that `name` may be a nested path such as "a/b.txt".
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  git_ok(worktree, {"add", "--", name});
  // The pathspec after "--" limits the commit to this file even when other changes are staged.
  git_ok(worktree, {"commit", "-q", "-m", message, "--", name});
}

std::string rev(const fs::path& dir, const std::string& ref) {
  // --verify asks for exactly one object, "^{commit}" peels a tag down to its commit and fails for
  // a non-commit, and -q turns a miss into empty output with a failing status.
  const CapturedRun run = git_in(dir, {"rev-parse", "--verify", "-q", ref + "^{commit}"});
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Empty output counts as a miss, so the result is never an empty id.
  if (!run.success() || out.empty()) stop_case(ref + " does not resolve in " + dir.native());
  return out;
}

bool has_ref(const fs::path& dir, const std::string& ref) {
  // The same query as rev(), judged by exit status alone.
  return git_in(dir, {"rev-parse", "--verify", "-q", ref + "^{commit}"}).success();
}

void make_linked_worktree(const fs::path& seed, const fs::path& worktree,
                          const std::string& branch) {
  fs::create_directories(seed);
  git_ok(seed, {"init", "-q", "--bare"});
  std::string tree = git_ok(seed, {"mktree"});  // empty input: the empty tree
  // Drops the newline that ends git's printed id.
  tree.pop_back();
  std::string commit = git_ok(seed, {"commit-tree", tree, "-m", "init"});
  commit.pop_back();
  // A fresh bare repository has no commits; this creates main at the empty-tree commit.
  git_ok(seed, {"update-ref", "refs/heads/main", commit});
  // Points HEAD at main whatever name git init chose by default.
  git_ok(seed, {"symbolic-ref", "HEAD", "refs/heads/main"});
  // -b creates `branch` at main's commit and checks it out in the new linked worktree.
  git_ok(seed, {"worktree", "add", "-q", worktree.native(), "-b", branch, "main"});
}

std::vector<std::string> subjects(const fs::path& dir, const std::string& ref) {
  // "--" makes git read `ref` as a revision and never as a path.
  const CapturedRun run = git_in(dir, {"log", "--format=%s", ref, "--"});
  if (!run.success()) stop_case("git log " + ref + " failed in " + dir.native() + ": " + run.err);
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Answers from git's exec-path directory, as find_backend does, but checks for git-daemon.
bool GitDaemon::available() {
  const auto exec_path = capture_program("git", {"--exec-path"});
  if (!exec_path || !exec_path->success()) return false;
  std::string dir = exec_path->out;
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return ::access((fs::path(dir) / "git-daemon").c_str(), X_OK) == 0;
}

// The port is chosen once here and kept across stop() and start().
GitDaemon::GitDaemon(fs::path base) : base_(std::move(base)), port_(free_loopback_port()) {
  start();
}

GitDaemon::~GitDaemon() { stop(); }

void GitDaemon::start() {
  // Calling start() on a running daemon does nothing.
  if (pid_ > 0) return;
  std::vector<std::string> strings{"git",
                                   "daemon",
                                   "--reuseaddr",
                                   "--listen=127.0.0.1",
                                   "--port=" + std::to_string(port_),
                                   "--base-path=" + base_.native(),
                                   "--export-all",
                                   "--enable=receive-pack",
                                   "--informative-errors",
                                   base_.native()};
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // posix_spawnp searches PATH for git; pid_ is reset because a failed spawn leaves it without a
  // meaning.
  if (::posix_spawnp(&pid_, "git", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) stop_case("cannot start git daemon");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Returns only once the port accepts connections; after 10 seconds the case stops.
  while (!accepts_connections(port_)) {
    if (std::chrono::steady_clock::now() > until) stop_case("git daemon does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void GitDaemon::stop() {
  // The pid_ check makes stop() on a stopped daemon, and the destructor after an explicit stop(),
  // harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Connections still being served end on their own; new ones are refused.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 seconds for the port to refuse, so a test that checks the offline case right
  // after stop() sees it.
  while (accepts_connections(port_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string GitDaemon::url(const std::string& repo) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

}  // namespace kiv::testing
