// The `sync-net` case: a synced payload commit whose remote is across a slow
// link.
#include "cases.hpp"

#include <iostream>

#include "kiv/store.hpp"
#include "network.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A synced commit whose remote is a `git daemon` behind a link of 25 ms
// each way, against the command lines the commit and its sync ran before
// the sync pushed first (a fixed script, bench/sync_net_baseline.sh.in):
// what one round trip instead of two is worth where round trips cost.
void case_sync_net(Bench& bench) {
  const std::string name = "payload commit, sync on, remote across a network";
  progress(name);
  const fs::path dir = bench.enter_case("commit-network");
  const fs::path seed = make_seed();
  const fs::path served = dir / "served";
  run_shell("git init -q --bare " + shell_quote((served / "remote.git").native()),
            dir / "setup.log");
  const GitDaemon daemon(served);
  const DelayProxy link(daemon.port(), 25ms);
  const std::string url = "git://127.0.0.1:" + std::to_string(link.port()) + "/remote.git";
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = url;
  if (!save_sync_settings(settings)) fail("cannot write the sync settings");

  const std::string agent = "bench";
  const std::string branch = "a-" + agent;
  const auto ready = ensure_worktree(agent);
  if (!ready) fail("ensure_worktree: " + ready.error().message());
  const fs::path worktree = *ready;
  const fs::path remote = served / "remote.git";
  int change = 0;
  const auto prepare = [&] {
    write_text(worktree / "payload.txt", "payload change " + std::to_string(++change) + "\n");
  };
  const auto check = [&] {
    if (git_out({"-C", remote.native(), "rev-parse", branch}) != head_of(worktree)) {
      fail("the commit did not reach the remote across the link");
    }
  };
  const auto ours = [&] {
    prepare();
    const Sample took = sample_of([&] {
      const auto done = commit_agent_payload(agent, {"payload.txt"}, "bench: payload");
      if (!done) fail("commit_agent_payload: " + done.error().message());
    });
    check();
    return took;
  };
  static_cast<void>(ours());  // the branch reaches the remote; origin is wired
  const fs::path script = dir / "baseline.sh";
  write_text(script,
             fixed_script(KIV_SYNC_NET_BASELINE, {{"@SEED@", seed.native()},
                                                  {"@WORKTREE@", worktree.native()},
                                                  {"@PROJECT@", fs::current_path().native()},
                                                  {"@BRANCH@", branch}}));
  if (bench.config().show_scripts)
    std::cerr << "--- " << script.native() << '\n' << read_text(script);
  const auto base = [&] {
    prepare();
    const Sample took = time_script(script);
    check();
    return took;
  };
  const Samples samples = interleave(bench.config().commit_runs, ours, base);
  Row row = ratio_row(name, samples, Goal{0.60, true});
  row.base_note = "(fixed)";
  bench.add_row(std::move(row), samples);
}

}  // namespace kiv::bench
