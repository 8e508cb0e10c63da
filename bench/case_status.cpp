// The `status` case: kiv-store's status of a home of many agents, beside the
// same git commands replayed by /bin/sh.

#include "cases.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "kiv/store.hpp"
#include "trace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

// A home of `agents` agents as the store leaves it after a while: each
// worktree checked out on its branch with a few committed files, sync
// enabled, and each branch pushed once (so that the remote-tracking branch
// exists and status counts ahead/behind). The first worktree is made by git
// with the store's command line; the others get the files `git worktree
// add` writes (made by hand, since a thousand `worktree add` runs take
// minutes), their branches come from one update-ref, and each index and
// checkout from `git reset --hard`.
void make_home(const fs::path& dir, int agents) {
  set_env("KIV_HOME", (dir / "home").native());
  const auto seed_dir = ensure_seed_repo();
  if (!seed_dir) fail("ensure_seed_repo: " + seed_dir.error().message());
  const fs::path seed = *seed_dir;
  const fs::path log = dir / "setup.log";
  const fs::path remote = dir / "remote.git";
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = remote.native();
  if (!save_sync_settings(settings)) fail("cannot write the sync settings");

  const std::string stream =
      "commit refs/heads/template\ncommitter kiv-bootstrap <kiv-bootstrap@kiv.invalid> "
      "1700000000 +0000\ndata 9\ntemplate\nfrom refs/heads/main\n"
      "M 100644 inline daemon.log\ndata 12\nstarted up.\n"
      "M 100644 inline live_context.md\ndata 10\n# context\n"
      "M 100644 inline info.json\ndata 2\n{}\n\n";
  write_text(dir / "import.stream", stream);
  const std::string s = shell_quote(seed.native());
  run_shell("git -C " + s + " fast-import --quiet < " +
                shell_quote((dir / "import.stream").native()) + " && git init -q --bare " +
                shell_quote(remote.native()) + " && git -C " + s + " remote add origin " +
                shell_quote(remote.native()),
            log);
  const std::string commit = git_out({"-C", seed.native(), "rev-parse", "refs/heads/template"});
  std::string refs;
  std::string resets;
  for (int i = 1; i <= agents; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "agent%04d", i);
    const fs::path worktree = seed.parent_path() / "agents" / id;
    refs += std::string("create refs/heads/a-") + id + " " + commit + "\n";
    refs += std::string("create refs/remotes/origin/a-") + id + " " + commit + "\n";
    if (i == 1) continue;
    const fs::path admin = seed / "worktrees" / id;
    fs::create_directories(worktree);
    fs::create_directories(admin);
    write_text(admin / "HEAD", std::string("ref: refs/heads/a-") + id + "\n");
    write_text(admin / "commondir", "../..\n");
    write_text(admin / "gitdir", (worktree / ".git").native() + "\n");
    write_text(worktree / ".git", "gitdir: " + admin.native() + "\n");
    resets += "git -C " + shell_quote(worktree.native()) + " reset -q --hard\n";
  }
  write_text(dir / "refs.txt", refs);
  write_text(dir / "resets.sh", resets);
  run_shell("git -C " + s + " update-ref --stdin < " + shell_quote((dir / "refs.txt").native()) +
                " && git -C " + s + " worktree add -q ../agents/agent0001 a-agent0001" +
                " && /bin/sh " + shell_quote((dir / "resets.sh").native()),
            log);
}

// The fixed baseline for a home of `agents` agents: the recorded command
// lines of the status before this one, every worktree in turn.
std::string fixed_baseline(const fs::path& seed, int agents) {
  const std::string template_text = read_text(KIV_STATUS_BASELINE);
  const std::string marker = "# per worktree\n";
  const auto at = template_text.find(marker);
  if (at == std::string::npos) fail("no per-worktree marker in " KIV_STATUS_BASELINE);
  std::string head;
  for (std::size_t start = 0; start < at;) {
    const auto end = template_text.find('\n', start);
    const std::string line = template_text.substr(start, end - start + 1);
    // The file's own comments stay out; the script's first line is "#!".
    if (!line.starts_with("# ")) head += line;
    start = end + 1;
  }
  const std::string each = template_text.substr(at + marker.size());
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
    return text;
  };
  std::string script = head;
  for (int i = 1; i <= agents; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "agent%04d", i);
    const fs::path worktree = seed.parent_path() / "agents" / id;
    script += replaced(replaced(each, "@WORKTREE@", worktree.native()), "@BRANCH@",
                       std::string("a-") + id);
  }
  return script;
}

struct StatusSamples {
  std::vector<Nanos> ours;
  std::vector<Nanos> base;
  std::size_t commands = 0;
};

StatusSamples measure(const fs::path& root, int agents, int runs, bool show_scripts) {
  std::cerr << "kiv_bench: status (" << agents << " agents)" << std::endl;
  const fs::path dir = root / ("status-" + std::to_string(agents));
  fs::create_directories(dir);
  const auto started = Clock::now();
  make_home(dir, agents);
  std::cerr << "kiv_bench:   fixture made in "
            << std::chrono::duration<double>(Clock::now() - started).count() << " s" << std::endl;

  // The trace counts the commands; its wrappers log to one file, which
  // commands run side by side would interleave, so that run reads one
  // worktree at a time.
  unsigned parallel = 0;
  const auto status = [&] {
    StatusOptions options;
    options.parallel = parallel;
    const auto done = store_status(options);
    if (!done) fail("store_status: " + done.error().message());
    if (done->members.size() != static_cast<std::size_t>(agents)) {
      fail("status saw " + std::to_string(done->members.size()) + " agents, not " +
           std::to_string(agents));
    }
    for (const MemberStatus& member : done->members) {
      if (member.git_error || !member.ahead_behind || !member.last_commit ||
          !member.problems().empty() || member.uncommitted + member.untracked != 0) {
        fail("status of " + member.member.id + " is not that of a clean synced worktree" +
             (member.git_error ? ": " + *member.git_error : std::string()));
      }
    }
  };
  status();  // warm-up
  const Tracer tracer(dir / "trace");
  parallel = 1;
  const auto commands = tracer.record(status);
  parallel = 0;
  if (!has_git_command(commands, "status") || !has_git_command(commands, "for-each-ref")) {
    fail("the traced status ran no `git status` or `git for-each-ref`");
  }
  const auto seed = ensure_seed_repo();
  if (!seed) fail("ensure_seed_repo: " + seed.error().message());
  const std::string script = fixed_baseline(*seed, agents);
  const fs::path file = dir / "baseline.sh";
  write_text(file, script);
  if (show_scripts)
    std::cerr << "--- " << file.native() << " (first lines)\n" << script.substr(0, 2000);

  StatusSamples measured;
  measured.commands = commands.size();
  for (int i = 0; i < runs; ++i) {
    const auto ours = [&] { measured.ours.push_back(time_of(status)); };
    const auto base = [&] {
      int wait_status = 0;
      measured.base.push_back(time_of([&] {
        wait_status = spawn_and_wait({"/bin/sh", file.native()});
      }));
      if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) fail("the baseline failed");
    };
    if (i % 2 == 0) {
      ours();
      base();
    } else {
      base();
      ours();
    }
  }
  return measured;
}

Row row_of(const std::string& name, const StatusSamples& m, std::optional<double> limit) {
  Row row{name, stats_of(m.ours), stats_of(m.base), "", "(reference for growth)", std::nullopt,
          median_pair_ratio(m.ours, m.base)};
  if (limit) {
    char goal[32];
    std::snprintf(goal, sizeof goal, "<= %.2f", *limit);
    row.goal = goal;
    row.met = row.ours.median_ms <= *limit * row.base.median_ms;
  }
  return row;
}

struct StatusCase {
  std::vector<Row> rows;  // the small home (reference) and the large one
  std::string growth;     // lines saying what one more worktree costs
};

// Measures store_status() on homes of `small` and `large` agents under
// `root` (each with KIV_HOME of its own), `runs` times each, interleaved
// with the recorded baseline.
StatusCase run_status_case(const fs::path& root, int small, int large, int runs,
                           bool show_scripts) {
  const StatusSamples a = measure(root, small, runs, show_scripts);
  const StatusSamples b = measure(root, large, runs, show_scripts);
  StatusCase result;
  result.rows.push_back(row_of("status (" + std::to_string(small) + ")", a, 1.0));
  result.rows.push_back(row_of("status (" + std::to_string(large) + ")", b, 0.4));
  const double per = static_cast<double>(large - small);
  const Stats oa = stats_of(a.ours);
  const Stats ob = stats_of(b.ours);
  const Stats ba = stats_of(a.base);
  const Stats bb = stats_of(b.base);
  char line[320];
  std::snprintf(line, sizeof line,
                "  %-13s %d -> %d: ours %.1f -> %.1f ms (%.3f ms per worktree), baseline %.1f -> "
                "%.1f ms (%.3f ms per worktree); our git commands %zu -> %zu (%.2f per worktree; "
                "the baseline's 4.00)\n",
                "status", small, large, oa.median_ms, ob.median_ms,
                (ob.median_ms - oa.median_ms) / per, ba.median_ms, bb.median_ms,
                (bb.median_ms - ba.median_ms) / per, a.commands, b.commands,
                static_cast<double>(b.commands - a.commands) / per);
  result.growth = line;
  return result;
}

}  // namespace

void case_status(Bench& bench) {
  // Each run costs a few git commands per worktree: a handful of runs.
  StatusCase status = run_status_case(bench.root(), kSmallScale, bench.config().agents,
                                      std::min(bench.config().scale_runs, 5),
                                      bench.config().show_scripts);
  for (Row& row : status.rows) bench.add_row(std::move(row));
  bench.add_growth(status.growth);
}

}  // namespace kiv::bench
