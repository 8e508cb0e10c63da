// A fresh process for the warnings that a process writes at most once.
// Usage: once_probe <case>
//   git-unavailable  convert two failed starts of git, one after the other
//   git-unavailable-threads  the same from eight threads at once
//   bootstrap-without-git  ensure_seed_repo() twice (KIV_HOME from the caller)
//   provenance-outside <dir>  stamp_commit_message() twice from <dir>
// Each resulting error's debug text goes to standard output, one per line;
// the warnings go to standard error.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/store.hpp"

namespace {

void convert_failed_start() {
  // An empty search path: git cannot be found, so starting it fails for real.
  const auto out = kiv::run_git({"--version"}, std::nullopt, std::chrono::seconds(5));
  if (out) {
    std::cout << "git started unexpectedly\n";
    return;
  }
  std::cout << kiv::from_git_failure(out.error()).debug() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view which = argv[1];
  if (which == "provenance-outside" && argc == 3) {
    std::filesystem::current_path(argv[2]);
    std::cout << kiv::stamp_commit_message() << "\n---\n" << kiv::stamp_commit_message() << "\n";
    return 0;
  }
#ifdef _WIN32
  _putenv_s("PATH", "C:\\nonexistent-kiv-probe");
#else
  ::setenv("PATH", "/nonexistent-kiv-probe", 1);
#endif
  if (which == "bootstrap-without-git") {
    for (int i = 0; i < 2; ++i) {
      const auto seed = kiv::ensure_seed_repo();
      std::cout << (seed ? "ok" : seed.error().debug()) << "\n";
    }
    return 0;
  }
  if (which == "git-unavailable") {
    convert_failed_start();
    convert_failed_start();
    return 0;
  }
  if (which == "git-unavailable-threads") {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(convert_failed_start);
    return 0;
  }
  return 2;
}
