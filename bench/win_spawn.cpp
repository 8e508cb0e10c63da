// What the runner's Windows form costs over starting the same program bare:
// the fake git.exe (tests/win/fake_git.cpp, told to `exit 0`) run through
// detail::run_child (PATH search, environment block, job, named pipes, the
// wait) against CreateProcessW and a wait, in the same rounds, taking turns
// on who goes first. Built only for Windows, beside the Windows tests.
//
// Usage: kiv_win_spawn_bench [rounds]   (default 40)

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git/runner.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

fs::path program_dir() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path();
}

bool through_runner() {
  const kiv::detail::SpawnRequest request{.program = "git",
                                          .args = {"exit", "0"},
                                          .stdin_to = kiv::detail::Stream::NullDevice,
                                          .stdout_to = kiv::detail::Stream::Pipe,
                                          .stderr_to = kiv::detail::Stream::Pipe};
  const auto run = kiv::detail::run_child(request, std::nullopt, std::chrono::seconds(60));
  return run && run->status.success();
}

bool bare(const fs::path& git, DWORD flags) {
  std::wstring line = L"\"" + git.wstring() + L"\" exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(git.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                       &startup, &info) == FALSE) {
    return false;
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return code == 0;
}

struct Variant {
  const char* name;
  std::function<bool()> run;
  std::vector<double> millis;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  if (rounds <= 0) return 2;
  const fs::path fakebin = program_dir() / "fakebin";
  const fs::path git = fakebin / "git.exe";
  if (::SetEnvironmentVariableW(L"PATH", fakebin.c_str()) == FALSE) return 2;

  std::vector<Variant> variants{
      {"runner (job, pipes, no window)", through_runner, {}},
      {"CreateProcessW, CREATE_NO_WINDOW", [&] { return bare(git, CREATE_NO_WINDOW); }, {}},
      {"CreateProcessW, no flags", [&] { return bare(git, 0); }, {}},
  };
  // One of each, unmeasured: the first start of a program is slower.
  for (Variant& v : variants) {
    if (!v.run()) {
      std::fprintf(stderr, "%s failed\n", v.name);
      return 1;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    // Each round a different variant goes first, so none always runs in the
    // wake of another.
    for (std::size_t k = 0; k < variants.size(); ++k) {
      Variant& v = variants[(k + static_cast<std::size_t>(round)) % variants.size()];
      const auto start = Clock::now();
      if (!v.run()) {
        std::fprintf(stderr, "%s failed\n", v.name);
        return 1;
      }
      v.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  const auto median = [](std::vector<double> xs) {
    std::ranges::sort(xs);
    const std::size_t n = xs.size();
    return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
  };
  const double base = median(variants[1].millis);
  std::printf("%d rounds, interleaved; ratio: median over the CREATE_NO_WINDOW median\n", rounds);
  std::printf("%-36s %10s %10s %7s\n", "variant", "median ms", "min ms", "ratio");
  for (const Variant& v : variants) {
    const double m = median(v.millis);
    std::printf("%-36s %10.1f %10.1f %7.2f\n", v.name, m, std::ranges::min(v.millis), m / base);
  }
  return 0;
}
