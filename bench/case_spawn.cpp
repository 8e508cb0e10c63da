// The `spawn` case: run_git of `git --version` beside a plain spawn of it.

#include "cases.hpp"

#include <sys/wait.h>

#include "kiv/store.hpp"

namespace kiv::bench {

using namespace std::chrono_literals;

// Times run_git and a plain spawn of `git --version` in alternation; the goal ratio loosens from
// 1.10 to 1.15 when the config's busy value is above zero.
void case_spawn(Bench& bench) {
  progress("spawn");
  const auto ours = [] {
    GitOutput out;
    const Sample took = sample_of([&] { out = run_git({"--version"}, std::nullopt, 10s); });
    // Checking the prefix shows that run_git captured git's output, not just that it exited.
    if (!out || !out->starts_with("git version")) fail("run_git(--version) failed");
    return took;
  };
  const auto base = [] {
    int status = 0;
    const Sample took = sample_of([&] { status = spawn_and_wait({"git", "--version"}); });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("git --version failed");
    return took;
  };
  const Samples samples = interleave(bench.config().spawn_runs, ours, base);
  bench.add_row(ratio_row("spawn", samples, Goal{bench.config().busy > 0 ? 1.15 : 1.10}), samples);
}

}  // namespace kiv::bench
