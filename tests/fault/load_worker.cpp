// A separate process that commits payloads, for the load runs.
// Usage: load_worker <agent> <count> <prefix> [<start file>]
// With a start file, it first creates "<start file>.ready.<agent>" and then
// waits for the start file to appear (at most five minutes, else exit 5), so
// that a driver can release several workers at one moment.
// For each i < count: writes <prefix>-<i>.md holding the line "<prefix>-<i>"
// in the agent's worktree and commits it as "payload <prefix>-<i>". Prints
// "ok <i>", "err <i> <debug text>" (written but not committed) or
// "unwritten <i> <debug text>" (no worktree to write into) per payload.
// KIV_HOME comes from the caller.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "kiv/store.hpp"

namespace {

namespace fs = std::filesystem;

bool wait_for_start(const fs::path& start, const std::string& agent) {
  std::ofstream(start.native() + ".ready." + agent).close();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::error_code ec;
  while (!fs::exists(start, ec)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string agent = argv[1];
  const int count = std::atoi(argv[2]);
  const std::string prefix = argv[3];
  if (argc == 5 && !wait_for_start(argv[4], agent)) return 5;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + "-" + std::to_string(i);
    const auto worktree = kiv::ensure_worktree(agent);
    if (!worktree) {
      std::cout << "unwritten " << i << " " << worktree.error().debug() << std::endl;
      continue;
    }
    std::ofstream(*worktree / (name + ".md")) << name << "\n";
    const auto committed = kiv::commit_agent_payload(agent, {name + ".md"}, "payload " + name);
    if (committed) {
      std::cout << "ok " << i << std::endl;
    } else {
      std::cout << "err " << i << " " << committed.error().debug() << std::endl;
    }
  }
  return 0;
}
