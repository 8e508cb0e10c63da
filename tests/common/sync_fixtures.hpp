// The frame of the scenario cases and the fixtures they look at repositories
// with. The fixtures run git directly (never through the store's runner), so a
// case observes the store's repositories independently of the store.
//
// Every fixture stops the running case on failure by throwing CaseStop, which
// the frame turns into a failure of the case after the guard and the
// temporary home have been taken down.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

// Stops the running case with `what()` as its failure message.
class CaseStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void stop_case(const std::string& message);

// A process-wide lock per name; cases that change process-wide state (the
// environment) hold the one named "" for their whole run.
std::unique_lock<std::mutex> serial_case_lock(std::string_view name);

// A uniquely named directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kiv-test-");
  // Under `base` instead of the system's temporary directory.
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Points KIV_HOME at a directory for its lifetime and restores the previous
// value afterwards (removing the variable when it was unset or not valid
// UTF-8 before).
class HomeGuard {
 public:
  explicit HomeGuard(const std::filesystem::path& home);
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;
  ~HomeGuard();

 private:
  std::optional<std::string> previous_;
};

// What a program wrote and how it ended.
struct CapturedRun {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
  [[nodiscard]] bool success() const noexcept { return exit_code == 0; }
};

// Runs `program` (found through PATH) with `args`, standard input inherited,
// both outputs captured, and waits for it without a deadline. Returns
// std::nullopt when it cannot be started; `spawn_error` then says why.
std::optional<CapturedRun> capture_program(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::string* spawn_error = nullptr);

// `path` as the UTF-8 text git takes on its command line; stops the case
// when it is not valid Unicode.
std::string path_text(const std::filesystem::path& path);

// Whether `git --version` starts and succeeds. Prints nothing.
bool git_available();

// A bare repository at `dir` (created with its parents), on branch main where
// the installed git knows --initial-branch.
void init_bare_remote(const std::filesystem::path& dir);

// `git -C <dir> <args...>`, captured. The exit status is the caller's to check.
CapturedRun git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// What the frame hands to a case body.
struct ScenarioHome {
  std::filesystem::path root;        // the temporary home root (KIV_HOME)
  std::filesystem::path remote_dir;  // <root>/fake-remote.git, a bare repository
  std::string remote_url;            // remote_dir as text with forward slashes
};

// Opens a scenario case, runs `body`, and closes it again:
//   - takes serial_case_lock("") for the whole run;
//   - without git on PATH writes "skip <case_name>: git not on PATH" to
//     standard error and returns (the case passes, nothing is created);
//   - otherwise makes a temporary home, points KIV_HOME at it, creates the
//     bare remote in it, runs `body`, then restores KIV_HOME and removes the
//     temporary home, also when the body fails or throws.
// A CaseStop or other exception thrown by `body` becomes a failure of the
// running test carrying its message.
void run_scenario_case(std::string_view case_name,
                       const std::function<void(const ScenarioHome&)>& body);

}  // namespace kiv::testing
