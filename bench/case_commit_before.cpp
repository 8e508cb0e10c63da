// The `commit-before` case: the payload commit against the command lines it
// ran before, in homes of few and many agents.
#include "cases.hpp"

#include <iostream>

#include "kiv/store.hpp"

namespace kiv::bench {

namespace {

namespace fs = std::filesystem;

// A payload commit with sync off in a home of `agents` agents, against the
// command lines it ran before (a fixed script, bench/commit_baseline.sh.in):
// two prunes, whose cost grows with the agents, and four provenance
// queries, where now there are none and two. Both sides run in the same
// seed, so both flush what git writes; without `flushed` the seed's
// core.fsync is none, as it was when the baseline was recorded: the
// command lines alone, without the fixed cost of the flushes that both
// sides pay.
void case_commit_previous(Bench& bench, int agents, bool flushed) {
  const std::string name = "payload commit vs before (" + std::to_string(agents) + " agents" +
                           (flushed ? ")" : ", no flushes)");
  progress(name);
  const fs::path dir =
      bench.enter_case("commit-previous-" + std::to_string(agents) + (flushed ? "" : "-unflushed"));
  const fs::path seed = make_seed();
  if (!flushed) git_out({"-C", seed.native(), "config", "core.fsync", "none"});
  make_agents(dir, seed, agents);
  const std::string agent = "agent0001";
  const auto ready = ensure_worktree(agent);
  if (!ready) fail("ensure_worktree: " + ready.error().message());
  const fs::path worktree = *ready;
  int change = 0;
  const auto prepare = [&] {
    write_text(worktree / "payload.txt", "payload change " + std::to_string(++change) + "\n");
    return head_of(worktree);
  };
  const auto check = [&](const std::string& before) {
    if (head_of(worktree) == before) fail("no commit was made");
  };
  const auto ours = [&] {
    const std::string before = prepare();
    const Sample took = sample_of([&] {
      const auto done = commit_agent_payload(agent, {"payload.txt"}, "bench: payload");
      if (!done) fail("commit_agent_payload: " + done.error().message());
    });
    check(before);
    return took;
  };
  static_cast<void>(ours());
  const fs::path script = dir / "baseline.sh";
  write_text(script,
             fixed_script(KIV_COMMIT_BASELINE, {{"@SEED@", seed.native()},
                                                {"@WORKTREE@", worktree.native()},
                                                {"@PROJECT@", fs::current_path().native()}}));
  if (bench.config().show_scripts)
    std::cerr << "--- " << script.native() << '\n' << read_text(script);
  const auto base = [&] {
    const std::string before = prepare();
    const Sample took = time_script(script);
    check(before);
    return took;
  };
  const Samples samples = interleave(bench.config().commit_runs, ours, base);
  Row row = ratio_row(name, samples, Goal{0.60, true});
  row.base_note = "(fixed)";
  bench.add_row(std::move(row), samples);
}

}  // namespace

void case_commit_before(Bench& bench) {
  case_commit_previous(bench, kSmallScale, true);
  case_commit_previous(bench, bench.config().agents, true);
  case_commit_previous(bench, kSmallScale, false);
}

}  // namespace kiv::bench
