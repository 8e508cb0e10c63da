// The payload commit beside the command lines it runs: the `sync-off`,
// `sync-on`, `uncommitted` and `commit-process` cases, and the measurement
// they share with the cases that scale a branch.

#include "cases.hpp"

#include <sys/wait.h>

#include "kiv/store.hpp"

namespace kiv::bench {

namespace {

namespace fs = std::filesystem;

// What an agent has not committed: a tracked file edited since its commit
// and a file git does not know. A synced commit sets both aside for the
// rebase and puts them back; every run must leave them as they were.
struct Uncommitted {
  static constexpr std::string_view kDraft = "draft in progress\n";
  static constexpr std::string_view kNotes = "notes kept aside\n";

  static void make(const fs::path& worktree, const std::string& agent) {
    write_text(worktree / "draft.md", "draft as committed\n");
    const auto done = commit_agent_payload(agent, {"draft.md"}, "bench: draft");
    if (!done) fail("commit_agent_payload: " + done.error().message());
    write_text(worktree / "draft.md", std::string(kDraft));
    write_text(worktree / "notes.md", std::string(kNotes));
  }

  static void check(const fs::path& worktree) {
    if (read_text(worktree / "draft.md") != kDraft || read_text(worktree / "notes.md") != kNotes) {
      fail("the uncommitted files did not come back as they were");
    }
    if (!git_out({"-C", worktree.native(), "ls-files", "--", "notes.md"}).empty()) {
      fail("notes.md was committed");
    }
  }
};

// The one-commit program, built beside this one.
fs::path commit_program() {
  std::error_code ec;
  const fs::path program =
      fs::read_symlink("/proc/self/exe", ec).parent_path() / "kiv_bench_commit";
  if (ec || !fs::exists(program)) fail("kiv_bench_commit is not beside kiv_bench");
  return program;
}

void case_commit(Bench& bench, bool sync) {
  progress(std::string("payload commit, sync ") + (sync ? "on" : "off"));
  const fs::path dir = bench.enter_case(sync ? "commit-sync-on" : "commit-sync-off");
  make_seed();
  std::optional<fs::path> remote;
  if (sync) {
    remote = dir / "remote.git";
    run_shell("git init -q --bare " + shell_quote(remote->native()), dir / "setup.log");
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = remote->native();
    if (!save_sync_settings(settings)) fail("cannot write the sync settings");
  }
  const Samples samples =
      measure_commit(bench, dir, "bench", bench.config().commit_runs, remote).samples;
  bench.add_row(ratio_row(std::string("payload commit, sync ") + (sync ? "on" : "off"), samples,
                          bench.commit_goal(false)),
                samples);
}

}  // namespace

Measured measure_commit(Bench& bench, const fs::path& dir, const std::string& agent, int runs,
                        const std::optional<fs::path>& remote, bool own_process, bool uncommitted) {
  const auto ready = ensure_worktree(agent);
  if (!ready) fail("ensure_worktree: " + ready.error().message());
  const fs::path worktree = *ready;
  const fs::path payload = worktree / "payload.txt";
  const std::string branch = "a-" + agent;
  if (uncommitted) Uncommitted::make(worktree, agent);
  int change = 0;
  const auto prepare = [&] {
    write_text(payload, "payload change " + std::to_string(++change) + "\n");
    return head_of(worktree);
  };
  const auto check = [&](const std::string& before) {
    const std::string after = head_of(worktree);
    if (after == before) fail("no commit was made on " + branch);
    if (remote && git_out({"-C", remote->native(), "rev-parse", branch}) != after) {
      fail("the commit did not reach the remote");
    }
    if (uncommitted) Uncommitted::check(worktree);
  };
  const fs::path program = own_process ? commit_program() : fs::path();
  const auto commit = [&] {
    if (own_process) {
      const int status = spawn_and_wait({program.native(), agent, "payload.txt", "bench: payload"},
                                        dir / "commit.log");
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(program.filename().native() + " failed; see " + (dir / "commit.log").native());
      }
      return;
    }
    const auto done = commit_agent_payload(agent, {"payload.txt"}, "bench: payload");
    if (!done) fail("commit_agent_payload: " + done.error().message());
  };
  const auto ours = [&] {
    const std::string before = prepare();
    const Sample took = sample_of(commit);
    check(before);
    return took;
  };
  static_cast<void>(ours());  // the first commit adds the file; the origin is wired
  std::vector<std::string> must_hold{"add", "commit"};
  if (remote) must_hold.emplace_back("push");
  std::string before = prepare();
  std::vector<TracedCommand> commands;
  const fs::path script = bench.record_baseline(dir, commit, must_hold, &commands);
  check(before);
  const auto base = [&] {
    const std::string start = prepare();
    const Sample took = time_script(script);
    check(start);
    return took;
  };
  Samples samples = interleave(runs, ours, base);
  return bench.breakdown(std::move(samples), commands, [&] { static_cast<void>(prepare()); });
}

void case_sync_off(Bench& bench) { case_commit(bench, false); }

void case_sync_on(Bench& bench) { case_commit(bench, true); }

// The synced commit of an agent that keeps files it has not committed:
// beside the sync-on row, what they cost (nothing is set aside for a sync
// any more, so it should be nothing).
void case_uncommitted(Bench& bench) {
  const std::string name = "payload commit, sync on, uncommitted";
  progress(name);
  const fs::path dir = bench.enter_case("commit-uncommitted");
  make_seed();
  const fs::path remote = dir / "remote.git";
  run_shell("git init -q --bare " + shell_quote(remote.native()), dir / "setup.log");
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = remote.native();
  if (!save_sync_settings(settings)) fail("cannot write the sync settings");
  const Samples samples =
      measure_commit(bench, dir, "bench", bench.config().commit_runs, remote, false, true).samples;
  bench.add_row(ratio_row(name, samples, bench.commit_goal(false)), samples);
}

// The payload commit of a tool that runs once and exits: a program of its
// own (bench/commit_once.cpp) against /bin/sh with the same command lines,
// both paying a process start.
void case_commit_process(Bench& bench) {
  progress("payload commit, own process");
  const fs::path dir = bench.enter_case("commit-process");
  make_seed();
  const Samples samples =
      measure_commit(bench, dir, "bench", bench.config().process_runs, std::nullopt, true).samples;
  bench.add_row(ratio_row("payload commit, own process", samples, bench.commit_goal(true)),
                samples);
}

}  // namespace kiv::bench
