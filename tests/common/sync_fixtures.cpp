#include "common/sync_fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "kiv/owlery.hpp"
#include "git/child_env.hpp"
#include "util/text.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

// Every test executable sees git as a fresh machine does, whatever the shell
// it was started from holds: no global or system configuration (an identity,
// hooks, signing, a default branch name), and none of the variables that
// point git at another repository or identity (a test started from inside a
// hook of a project would otherwise rewrite that project). Tests that are
// about such a setting make it themselves.
const bool hermetic_environment = [] {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    const std::string_view name = var.substr(0, var.find('='));
    if (detail::is_scrubbed_variable(name) && name != "LC_ALL" && name != "LANGUAGE") {
      names.emplace_back(name);
    }
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  ::unsetenv("EMAIL");
  // No test reads the real home's configuration, neither through the
  // fixtures' own git calls nor through the store's remote commands.
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

}  // namespace

// The working directory every test executable starts in: a small repository
// of its own (one commit), wherever the build directory is. The provenance
// stamp reads the working directory's repository, and what it finds (or
// the warning it writes where there is none) must not depend on where the
// tests were built. Removed when the executable ends.
class OwnWorkingDirectory {
 public:
  OwnWorkingDirectory() {
    char pattern[] = "/tmp/kiv-test-cwd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = fs::path(pattern) / "project";
    std::error_code ec;
    fs::create_directories(dir_, ec);
    const std::string text = dir_.native();
    const auto init = capture_program("git", {"init", "-q", text});
    const auto commit = capture_program(
        "git", {"-C", text, "-c", "user.name=kiv tests", "-c", "user.email=tests@kiv.invalid",
                "commit", "-q", "--allow-empty", "-m", "the tests' own project"});
    if (!ec && init && init->success() && commit && commit->success()) fs::current_path(dir_, ec);
  }
  OwnWorkingDirectory(const OwnWorkingDirectory&) = delete;
  OwnWorkingDirectory& operator=(const OwnWorkingDirectory&) = delete;
  ~OwnWorkingDirectory() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(dir_.parent_path(), ec);
  }

 private:
  fs::path dir_;
};

namespace {

// After the environment above, which the git calls here must already see.
const OwnWorkingDirectory own_working_directory;

std::string read_all(int fd) {
  std::string content;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

std::string path_text(const fs::path& path) {
  const std::string& native = path.native();
  if (!detail::is_valid_utf8(native))
    stop_case("path is not valid Unicode: " + detail::decode_utf8_lossy(native));
  return native;
}

void stop_case(const std::string& message) { throw CaseStop(message); }

std::unique_lock<std::mutex> serial_case_lock(std::string_view name) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    const std::lock_guard guard(registry_mutex);
    lock = &locks[std::string(name)];
  }
  return std::unique_lock(*lock);
}

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    stop_case(std::string("cannot create a temporary directory: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

HomeGuard::HomeGuard(const fs::path& home) {
  if (const char* value = std::getenv("KIV_HOME");
      value != nullptr && detail::is_valid_utf8(value)) {
    previous_ = value;
  }
  if (::setenv("KIV_HOME", home.c_str(), 1) != 0) {
    stop_case(std::string("cannot set KIV_HOME: ") + std::strerror(errno));
  }
}

HomeGuard::~HomeGuard() {
  // Runs while a failing case unwinds; the case is already failing, so an
  // error here has nowhere better to go than standard error.
  const int rc = previous_ ? ::setenv("KIV_HOME", previous_->c_str(), 1) : ::unsetenv("KIV_HOME");
  if (rc != 0) std::cerr << "cannot restore KIV_HOME: " << std::strerror(errno) << '\n';
}

std::optional<CapturedRun> capture_program(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::string* spawn_error) {
  const int out_fd = ::memfd_create("captured-stdout", MFD_CLOEXEC);
  const int err_fd = ::memfd_create("captured-stderr", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  std::optional<CapturedRun> result;
  if (rc != 0) {
    if (spawn_error != nullptr) *spawn_error = IoError::from_errno(rc).debug();
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result = CapturedRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out_fd),
                         read_all(err_fd)};
  }
  ::close(out_fd);
  ::close(err_fd);
  return result;
}

bool git_available() {
  // Both outputs go to the null device: the probe prints nothing, also when
  // git is there but broken.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "git";
  char version[] = "--version";
  char* argv[] = {program, version, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_scenario_case(std::string_view case_name,
                       const std::function<void(const ScenarioHome&)>& body) {
  const auto lock = serial_case_lock("");
  if (!git_available()) {
    std::cerr << "skip " << case_name << ": git not on PATH\n";
    return;
  }
  try {
    // Declared in this order so that the guard is released (KIV_HOME
    // restored) before the temporary home is removed.
    const TempDir temp("kiv-scenario-");
    const HomeGuard guard(temp.path());
    ScenarioHome home;
    home.root = kiv::home_root();
    home.remote_dir = home.root / "fake-remote.git";
    init_bare_remote(home.remote_dir);
    home.remote_url = path_text(home.remote_dir);
    for (char& c : home.remote_url) {
      if (c == '\\') c = '/';
    }
    body(home);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

}  // namespace kiv::testing
