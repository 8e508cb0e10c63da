// The `deadline` case: how long run_git takes to give up on a child that
// sleeps past its deadline.

#include "cases.hpp"

#include <cstdio>

#include "kiv/store.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a script named git that sleeps 10 s first on PATH, so every run_git of `git status` here
// can only end through its 200 ms deadline.
void case_deadline(Bench& bench) {
  progress("deadline");
  constexpr auto kDeadline = 200ms;
  constexpr double kAllowedOvershootMs = 10;
  const fs::path dir = bench.enter_case("deadline");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  write_text(bin / "git", "#!/bin/sh\nsleep 10\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string path = get_env("PATH");
  // Prepending bin makes the sleeping script win the PATH lookup; the saved PATH is put back once
  // the loop ends.
  set_env("PATH", bin.native() + ":" + path);
  std::vector<Nanos> samples;
  for (int i = 0; i < bench.config().deadline_runs; ++i) {
    GitOutput out;
    samples.push_back(time_of([&] { out = run_git({"status"}, std::nullopt, kDeadline); }));
    // Success and any error other than TimedOut both fail the case, so a child ending early for
    // another reason is not counted as a deadline kept.
    if (out || out.error().kind() != GitError::Kind::TimedOut) {
      fail("a child sleeping past its deadline did not time out");
    }
  }
  set_env("PATH", path);
  const double deadline_ms = std::chrono::duration<double, std::milli>(kDeadline).count();
  Row row{"deadline 200 ms, child sleeps 10 s",
          stats_of(samples),
          {deadline_ms, deadline_ms},
          "",
          "",
          std::nullopt,
          std::nullopt};
  // For example, a median of 204.3 ms gives an overshoot of 4.3 ms, which is within the 10 ms
  // allowed.
  const double overshoot = row.ours.median_ms - deadline_ms;
  char goal[96];
  std::snprintf(goal, sizeof goal, "overshoot <= %.0f ms (median %.1f ms)", kAllowedOvershootMs,
                overshoot);
  row.goal = goal;
  row.met = overshoot <= kAllowedOvershootMs;
  bench.add_row(row);
}

}  // namespace kiv::bench
