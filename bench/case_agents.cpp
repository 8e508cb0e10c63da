// The `agents` case: a request for one worktree in a home of many agents,
// at the small size and the large one.
#include "cases.hpp"

#include <cstdio>

#include "kiv/store.hpp"

namespace kiv::bench {

namespace {

namespace fs = std::filesystem;

// A request for the worktree of one agent in a home of `agents` agents.
Measured case_many_agents(Bench& bench, int agents) {
  progress("many agents (" + std::to_string(agents) + ")");
  const fs::path dir = bench.enter_case("agents-" + std::to_string(agents));
  const fs::path seed = make_seed();
  make_agents(dir, seed, agents);
  const std::string agent = "agent0001";
  const auto ensure = [&] {
    const auto done = ensure_worktree(agent);
    if (!done) fail("ensure_worktree: " + done.error().message());
  };
  ensure();
  // A request for a present worktree runs no git command any more: what
  // is left is the store's own reads, against the two prunes a request
  // ran before (a fixed script).
  const fs::path script = dir / "baseline.sh";
  write_text(script, fixed_script(KIV_REQUEST_BASELINE, {{"@SEED@", seed.native()}}));
  Samples samples = interleave(
      bench.config().scale_runs, [&] { return sample_of(ensure); },
      [&] { return time_script(script); });
  bench.add_scaled_row("many agents", agents, samples);
  return bench.breakdown(std::move(samples), {}, [] {});
}

}  // namespace

void make_agents(const fs::path& dir, const fs::path& seed, int agents) {
  const auto started = Clock::now();
  const std::string seed_text = shell_quote(seed.native());
  run_shell("git -C " + seed_text + " worktree add ../agents/agent0001 -b a-agent0001 main",
            dir / "setup.log");
  const std::string main_commit = git_out({"-C", seed.native(), "rev-parse", "refs/heads/main"});
  std::string refs;
  for (int i = 2; i <= agents; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "agent%04d", i);
    const fs::path worktree = seed.parent_path() / "agents" / id;
    const fs::path admin = seed / "worktrees" / id;
    fs::create_directories(worktree);
    fs::create_directories(admin);
    write_text(admin / "HEAD", std::string("ref: refs/heads/a-") + id + "\n");
    write_text(admin / "commondir", "../..\n");
    write_text(admin / "gitdir", (worktree / ".git").native() + "\n");
    write_text(worktree / ".git", "gitdir: " + admin.native() + "\n");
    refs += std::string("create refs/heads/a-") + id + " " + main_commit + "\n";
  }
  write_text(dir / "refs.txt", refs);
  run_shell(
      "git -C " + seed_text + " update-ref --stdin < " + shell_quote((dir / "refs.txt").native()),
      dir / "setup.log");
  const std::string listed = git_out({"-C", seed.native(), "worktree", "list", "--porcelain"});
  std::size_t registered = 0;
  for (std::size_t at = 0; (at = listed.find("worktree ", at)) != std::string::npos; ++at) {
    if (at == 0 || listed[at - 1] == '\n') ++registered;
  }
  if (registered != static_cast<std::size_t>(agents) + 1) {  // the seed itself is listed too
    fail("git sees " + std::to_string(registered) + " worktrees, not " +
         std::to_string(agents + 1));
  }
  progress("  fixture made in " + seconds_since(started));
}

void case_agents(Bench& bench) {
  bench.scaled("many agents", bench.config().agents, case_many_agents);
}

}  // namespace kiv::bench
