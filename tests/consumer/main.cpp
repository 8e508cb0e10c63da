/*
 * Gets agent tovan's worktree through the store's public API, writes notes.md there, commits it
 * and prints the worktree path; each failure prints its message and returns 1.
 */
#include <kiv/store.hpp>

#include <fstream>
#include <iostream>

int main() {
  // The home comes from KIV_HOME, read on every call.
  const auto worktree = kiv::ensure_worktree("tovan");
  if (!worktree) {
    std::cerr << worktree.error().message() << '\n';
    return 1;
  }
  std::ofstream(*worktree / "notes.md") << "remember the milk\n";
  if (const auto done = kiv::commit_agent_payload("tovan", {"notes.md"}, "notes: milk"); !done) {
    std::cerr << done.error().message() << '\n';
    return 1;
  }
  std::cout << "committed in " << worktree->native() << '\n';
}
