// The `durable` case: what the store's flushes cost a payload commit.
#include "cases.hpp"

#include "kiv/store.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;

// What flushing costs a payload commit: the same commit in homes whose
// seeds differ only in git's flush settings, the store's own (a flush of
// each object, the ref and the index, then of the directories they were
// renamed into) beside git's defaults (core.fsync=none: nothing but the
// store's directory flushes, as close to before as the seed can say), and
// git's batch method beside the store's.
void case_durable(Bench& bench) {
  progress("payload commit, flushed against not");
  const fs::path dir = bench.enter_case("durable");
  const auto home_with = [&](const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& settings) {
    const fs::path home = dir / name;
    set_env("KIV_HOME", home.native());
    const fs::path seed = make_seed();
    for (const auto& [key, value] : settings) git_out({"-C", seed.native(), "config", key, value});
    const auto ready = ensure_worktree("bench");
    if (!ready) fail("ensure_worktree: " + ready.error().message());
    return std::pair{home, *ready};
  };
  const auto flushed = home_with("flushed", {});
  const auto plain = home_with("plain", {{"core.fsync", "none"}});
  const auto batch = home_with("batch", {{"core.fsyncMethod", "batch"}});
  int change = 0;
  const auto commit_in = [&](const std::pair<fs::path, fs::path>& where) {
    set_env("KIV_HOME", where.first.native());
    write_text(where.second / "payload.txt", "payload change " + std::to_string(++change) + "\n");
    const std::string before = head_of(where.second);
    const Sample took = sample_of([&] {
      const auto done = commit_agent_payload("bench", {"payload.txt"}, "bench: payload");
      if (!done) fail("commit_agent_payload: " + done.error().message());
    });
    if (head_of(where.second) == before) fail("no commit was made");
    return took;
  };
  for (const auto* where : {&flushed, &plain, &batch}) static_cast<void>(commit_in(*where));
  const Samples against_plain = interleave(
      bench.config().commit_runs, [&] { return commit_in(flushed); },
      [&] { return commit_in(plain); });
  bench.add_row(
      ratio_row("payload commit, flushed vs core.fsync=none", against_plain, Goal{3.0, true}),
      against_plain);
  const Samples against_batch = interleave(
      bench.config().commit_runs, [&] { return commit_in(flushed); },
      [&] { return commit_in(batch); });
  bench.add_row(ratio_row("payload commit, fsync vs batch method", against_batch, Goal{1.0, true}),
                against_batch);
}

}  // namespace kiv::bench
