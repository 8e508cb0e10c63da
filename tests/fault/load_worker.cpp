// A separate process that commits payloads, for the load runs.
// Usage: load_worker <agent> <count> <prefix>
// For each i < count: writes <prefix>-<i>.md holding the line "<prefix>-<i>"
// in the agent's worktree and commits it as "payload <prefix>-<i>". Prints
// "ok <i>", "err <i> <debug text>" (written but not committed) or
// "unwritten <i> <debug text>" (no worktree to write into) per payload.
// KIV_HOME comes from the caller.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "kiv/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string agent = argv[1];
  const int count = std::atoi(argv[2]);
  const std::string prefix = argv[3];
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
