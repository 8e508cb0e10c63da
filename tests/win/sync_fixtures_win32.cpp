// The Windows form of the scenario's frame and fixtures
// (common/sync_fixtures.hpp); stop_case, TempDir and HomeGuard are in
// test_support_win32.cpp. The fixtures start git through the store's own
// process layer (run_child), which here has no deadline: writing a second
// one for Windows would test the same system calls twice.
//
// Two variables, set by scripts/test-windows, put the scenario's remote
// behind a `git daemon` that the host runs on 127.0.0.1 instead of reaching
// it as a local path:
//   KIV_SCENARIO_DAEMON_BASE  a Windows directory the daemon serves (its
//                             --base-path); the temporary home goes in it
//   KIV_SCENARIO_DAEMON_URL   git://127.0.0.1:<port>
// The remote repository is the same bare one; only the URL that sync is
// given differs.

#include <windows.h>

#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "common/sync_fixtures.hpp"
#include "git/runner.hpp"
#include "kiv/owlery.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"
#include "win_support.hpp"

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

// As on POSIX: git sees no global or system configuration of the machine
// (Wine gives the prefix's user a profile git would read) and no variable
// that points it at another repository or identity. The global one it sees
// only switches automatic maintenance off (quiet_global_git_config).
const bool hermetic_environment = [] {
  ::SetEnvironmentVariableW(L"GIT_CONFIG_GLOBAL", quiet_global_git_config().c_str());
  ::SetEnvironmentVariableW(L"GIT_CONFIG_NOSYSTEM", L"1");
  ::SetEnvironmentVariableW(L"EMAIL", nullptr);
  return true;
}();

std::optional<std::string> environment_text(const wchar_t* name) {
  const auto value = detail::read_environment(name);
  if (!value || value->empty()) return std::nullopt;
  return detail::narrow(*value);
}

}  // namespace

std::string path_text(const fs::path& path) {
  const std::string text = detail::narrow(path.native(), detail::Unpaired::Keep);
  if (!detail::is_valid_utf8(text)) {
    stop_case("path is not valid Unicode: " + detail::decode_utf8_lossy(text));
  }
  return text;
}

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

std::optional<CapturedRun> capture_program(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::string* spawn_error) {
  const detail::SpawnRequest request{.program = program,
                                     .args = args,
                                     .stdin_to = detail::Stream::NullDevice,
                                     .stdout_to = detail::Stream::Pipe,
                                     .stderr_to = detail::Stream::Pipe};
  auto run = detail::run_child(request, std::nullopt, std::nullopt);
  if (!run) {
    if (spawn_error != nullptr) *spawn_error = run.error().error.debug();
    return std::nullopt;
  }
  return CapturedRun{run->status.exit_code().value_or(-1), std::move(run->out),
                     std::move(run->err)};
}

bool git_available() {
  const auto run = capture_program("git", {"--version"});
  return run && run->success();
}

void run_scenario_case(std::string_view case_name,
                       const std::function<void(const ScenarioHome&)>& body) {
  const auto lock = serial_case_lock("");
  if (!git_available()) {
    std::cerr << "skip " << case_name << ": git not on PATH\n";
    return;
  }
  const auto daemon_base = environment_text(L"KIV_SCENARIO_DAEMON_BASE");
  const auto daemon_url = environment_text(L"KIV_SCENARIO_DAEMON_URL");
  if (environment_text(L"KIV_SCENARIO_REQUIRE_DAEMON") && !(daemon_base && daemon_url)) {
    ADD_FAILURE() << "no git daemon given (KIV_SCENARIO_DAEMON_BASE, KIV_SCENARIO_DAEMON_URL): "
                     "scripts/test-windows starts one";
    return;
  }
  try {
    const TempDir temp("kiv-scenario-", daemon_base ? detail::path_from_text(*daemon_base)
                                                    : fs::temp_directory_path());
    const HomeGuard guard(temp.path());
    ScenarioHome home;
    home.root = kiv::home_root();
    home.remote_dir = home.root / "fake-remote.git";
    init_bare_remote(home.remote_dir);
    if (daemon_base && daemon_url) {
      // The daemon serves the base directory: the remote is the home's
      // name below it.
      home.remote_url = *daemon_url + "/" + path_text(temp.path().filename()) + "/fake-remote.git";
      std::cerr << "remote through git daemon: " << home.remote_url << '\n';
    } else {
      home.remote_url = path_text(home.remote_dir);
      for (char& c : home.remote_url) {
        if (c == '\\') c = '/';
      }
    }
    body(home);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

}  // namespace kiv::testing
