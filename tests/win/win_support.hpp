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
