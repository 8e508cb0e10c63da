// What only the Windows tests need beside common/test_support.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/test_support.hpp"

namespace kiv::testing {

// The directory of the running test program; the helpers are built beside
// it (the fake git in fakebin/).
std::filesystem::path program_dir();

// A global git configuration for the tests that run a git built for
// Windows: empty but for automatic maintenance switched off. Until the store
// switches it off in its own repositories, `git commit` starts a second git
// (`maintenance run --auto`) after every commit, and under Wine, where a
// start costs 100 to 300 ms, that pushed commits past the store's 0.5 s
// deadline on a busy machine. Made once per process, removed at its exit.
const std::wstring& quiet_global_git_config();

// ScopedEnv for a value that UTF-8 cannot carry (an unpaired surrogate).
class ScopedWideEnv {
 public:
  ScopedWideEnv(std::wstring name, const std::optional<std::wstring>& value);
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;
  ~ScopedWideEnv();

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

}  // namespace kiv::testing
