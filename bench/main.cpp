// kiv_bench: what the store adds on top of git, each case measured side by
// side with a baseline in the same run, ours and the baseline interleaved.
//
//   kiv_bench [--quick] [--busy N | --busy-here N] [--runs N] [--show-scripts]
//             [--only CASE]...
//
// Everything happens under one temporary directory, which is KIV_HOME (one
// home per case), the global git configuration and the working directory,
// and which is removed at the end. The real home is never read or written.
//
// --busy N starts N processes that do nothing but spin for the whole run and
// ends them afterwards: the store beside other programs on the same CPUs. It
// runs the spawn and payload commit cases unless --only says otherwise, and
// holds them to the goals for a busy machine. Each busy process runs in a
// session of its own, as a program started elsewhere (a build in another
// terminal, a language server) does; --busy-here N keeps them in the bench's
// session instead, as children of the tool would be. Where the kernel groups
// the scheduling of each session (autogroup), the two differ for the store,
// whose git children each start a session of their own.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "kiv/store.hpp"
#include "network.hpp"
#include "support.hpp"
#include "status_case.hpp"
#include "trace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSmallScale = 10;  // agents, commits and files of the small scaling fixtures

struct Config {
  bool quick = false;
  bool show_scripts = false;
  int busy = 0;                   // spinning processes beside the run
  bool busy_here = false;         // in the bench's session rather than their own
  std::vector<std::string> only;  // case slugs to run; empty: all
  int spawn_runs = 200;
  int heap_runs = 100;
  int deadline_runs = 15;
  int commit_runs = 60;
  int process_runs = 40;
  int scale_runs = 40;
  std::size_t heap_bytes = std::size_t{4} << 30;
  int agents = 1000;
  int commits = 10000;
  int files = 10000;

  void make_quick() {
    quick = true;
    spawn_runs = 30;
    heap_runs = 10;
    deadline_runs = 3;
    commit_runs = 6;
    process_runs = 6;
    scale_runs = 5;
    heap_bytes = std::size_t{512} << 20;
    agents = 100;
    commits = 1000;
    files = 1000;
  }
  void set_runs(int runs) {
    spawn_runs = heap_runs = deadline_runs = commit_runs = process_runs = scale_runs = runs;
  }
};

void progress(const std::string& text) { std::cerr << "kiv_bench: " << text << std::endl; }

struct Samples {
  std::vector<Nanos> ours;
  std::vector<Nanos> base;
  Usage ours_usage;  // summed over the runs
  Usage base_usage;
};

// A scaling case: the samples, and the time of each command of the recorded
// baseline run on its own, to show which command a growth comes from.
struct Measured {
  Samples samples;
  std::vector<std::string> labels;
  std::vector<double> part_ms;
};

// "git worktree prune", "git add", "hostname": the program and its first two
// plain lower-case words (no options, paths, messages or ids).
std::string label_of(const TracedCommand& command) {
  std::string label = command.program;
  int words = 0;
  for (std::size_t i = 0; i < command.args.size() && words < 2; ++i) {
    const std::string& arg = command.args[i];
    if (arg == "-C" || arg == "-c") {
      ++i;
      continue;
    }
    const bool word = !arg.empty() && std::ranges::all_of(arg, [](char c) {
      return (c >= 'a' && c <= 'z') || c == '-';
    }) && !arg.starts_with("-");
    if (!word) continue;
    label += " " + arg;
    ++words;
  }
  return label;
}

// Each function does its own untimed preparation and checks and returns the
// time of the measured part. Which side goes first alternates, so that a
// side never profits from always following the other.
Samples interleave(int runs, const std::function<Sample()>& ours,
                   const std::function<Sample()>& base) {
  Samples samples;
  const auto take = [](const std::function<Sample()>& side, std::vector<Nanos>& times,
                       Usage& usage) {
    const Sample sample = side();
    times.push_back(sample.took);
    usage += sample.usage;
  };
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      take(ours, samples.ours, samples.ours_usage);
      take(base, samples.base, samples.base_usage);
    } else {
      take(base, samples.base, samples.base_usage);
      take(ours, samples.ours, samples.ours_usage);
    }
  }
  return samples;
}

// A goal on the ratio of ours to the baseline: of the two medians, or the
// median of the paired ratios, which a machine whose load comes and goes
// disturbs less.
struct Goal {
  double limit;
  bool on_pairs = false;
};

Row ratio_row(std::string name, const Samples& samples, Goal goal) {
  Row row{std::move(name),
          stats_of(samples.ours),
          stats_of(samples.base),
          "",
          "",
          std::nullopt,
          median_pair_ratio(samples.ours, samples.base)};
  char text[48];
  std::snprintf(text, sizeof text, "<= %.2f%s", goal.limit, goal.on_pairs ? " by pairs" : "");
  row.goal = text;
  row.met = goal.on_pairs ? *row.pairs <= goal.limit
                          : row.ours.median_ms <= goal.limit * row.base.median_ms;
  return row;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one_minute = -1;
  in >> one_minute;
  return one_minute;
}

// Processes that only spin, the contention of --busy; ended with the object.
class BusyLoad {
 public:
  BusyLoad(int processes, bool own_sessions) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        stop();
        fail("fork");
      }
      if (pid == 0) spin(parent, own_sessions);
      pids_.push_back(pid);
    }
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad() { stop(); }

 private:
  [[noreturn]] static void spin(pid_t parent, bool own_session) {
    // Also when the bench dies without its destructors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    if (own_session) ::setsid();
    volatile std::uint64_t turns = 0;
    for (;;) turns = turns + 1;
  }

  void stop() noexcept {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pids_.clear();
  }

  std::vector<pid_t> pids_;
};

std::string git_out(const std::vector<std::string>& args) {
  const GitOutput out = run_git(args, std::nullopt, 60s);
  if (!out)
    fail("git " + (args.size() > 2 ? args[2] : args[0]) + " failed: " + out.error().debug());
  return *out;
}

std::string head_of(const fs::path& dir) {
  return git_out({"-C", dir.native(), "rev-parse", "HEAD"});
}

// A helper process that holds `heap_bytes` of touched heap and times one
// run_git of `git --version` each time it is asked.
class SpawnWorker {
 public:
  explicit SpawnWorker(std::size_t heap_bytes) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(heap_bytes, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
    char ready = 0;
    if (::read(from_, &ready, 1) != 1) fail("the heap worker died while filling its heap");
  }
  SpawnWorker(const SpawnWorker&) = delete;
  SpawnWorker& operator=(const SpawnWorker&) = delete;
  ~SpawnWorker() {
    ::close(to_);  // the worker ends at the end of its input
    ::close(from_);
    ::kill(pid_, SIGTERM);  // or now, when a sibling worker holds its input open
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // 'g': run_git of `git --version`; 's': plain posix_spawnp and waitpid of it.
  Nanos time_one(char what) {
    const char go = what;
    std::int64_t ns = -1;
    if (::write(to_, &go, 1) != 1 || ::read(from_, &ns, sizeof ns) != sizeof ns || ns < 0) {
      fail("run_git failed in the heap worker");
    }
    return Nanos(ns);
  }

 private:
  [[noreturn]] static void serve(std::size_t heap_bytes, int in, int out) {
    static void* volatile heap = nullptr;
    if (heap_bytes > 0) {
      heap = std::malloc(heap_bytes);  // NOLINT(cppcoreguidelines-no-malloc)
      if (heap == nullptr) ::_exit(2);
      std::memset(heap, 1, heap_bytes);
    }
    const char ready = 'k';
    if (::write(out, &ready, 1) != 1) ::_exit(2);
    char go = 0;
    while (::read(in, &go, 1) == 1) {
      bool ok = false;
      const Nanos took = time_of([&] {
        if (go == 's') {
          ok = spawn_and_wait({"git", "--version"}) == 0;
        } else {
          ok = run_git({"--version"}, std::nullopt, std::chrono::seconds(10)).has_value();
        }
      });
      const std::int64_t ns = ok ? took.count() : -1;
      if (::write(out, &ns, sizeof ns) != sizeof ns) ::_exit(2);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

class Bench {
 public:
  explicit Bench(Config config) : config_(std::move(config)) {
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                             "GIT_CEILING_DIRECTORIES", "COMPUTERNAME"}) {
      unset_env(name);
    }
    // No system or user configuration: only an identity, which a rebase that
    // replays commits needs.
    const fs::path config_file = root_.path() / "gitconfig";
    write_text(config_file, "[user]\n\tname = kiv bench\n\temail = bench@kiv.invalid\n");
    set_env("GIT_CONFIG_NOSYSTEM", "1");
    // What the store gives its children, so that commands run on their own
    // for the per-command figures see the same.
    set_env("LC_ALL", "C");
    unset_env("LANGUAGE");
    set_env("GIT_CONFIG_GLOBAL", config_file.native());
    set_env("KIV_HOME", (root_.path() / "unused-home").native());
    // The provenance stamp reads the repository of the working directory, as
    // it does for a tool started in a project.
    const fs::path project = root_.path() / "project";
    run_shell("git init -q " + shell_quote(project.native()) + " && git -C " +
                  shell_quote(project.native()) + " commit -q --allow-empty -m 'bench project'",
              root_.path() / "setup.log");
    fs::current_path(project);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    std::error_code ec;
    fs::current_path("/", ec);
  }

  void run() {
    if (selected("spawn")) case_spawn();
    if (selected("heap")) case_heap();
    if (selected("deadline")) case_deadline();
    if (selected("sync-off")) case_commit(false);
    if (selected("sync-on")) case_commit(true);
    if (selected("uncommitted")) case_commit_uncommitted();
    if (selected("sync-net")) case_commit_network();
    if (selected("commit-before")) {
      case_commit_previous(kSmallScale, true);
      case_commit_previous(config_.agents, true);
      case_commit_previous(kSmallScale, false);
    }
    if (selected("commit-process")) case_commit_process();
    if (selected("durable")) case_durable();
    std::vector<std::string> growth_lines;
    const auto scaled = [&](const std::string& slug, const std::string& name, int large,
                            Measured (Bench::*measure)(int)) {
      if (!selected(slug)) return;
      const Measured small = (this->*measure)(kSmallScale);
      const Measured big = (this->*measure)(large);
      growth_lines.push_back(growth(name, large, small, big));
    };
    scaled("agents", "many agents", config_.agents, &Bench::case_many_agents);
    scaled("history", "long history", config_.commits, &Bench::case_long_history);
    scaled("files", "big worktree", config_.files, &Bench::case_big_worktree);
    if (selected("status")) {
      // Each run costs a few git commands per worktree: a handful of runs.
      StatusCase status = run_status_case(root_.path(), kSmallScale, config_.agents,
                                          std::min(config_.scale_runs, 5), config_.show_scripts);
      rows_.insert(rows_.end(), status.rows.begin(), status.rows.end());
      growth_lines.push_back(status.growth);
    }
    print_table(rows_);
    if (!usage_lines_.empty()) {
      std::cout << "\nper run: context switches of the bench and the children it reaped "
                   "(voluntary, involuntary), and the bench thread's wait for a CPU:\n";
      for (const std::string& line : usage_lines_) std::cout << line;
    }
    if (growth_lines.empty()) return;
    std::cout << "\ngrowth from the small fixture (" << kSmallScale << ") to the large one:\n";
    for (const std::string& line : growth_lines) std::cout << line;
  }

 private:
  [[nodiscard]] bool selected(const std::string& slug) const {
    return config_.only.empty() || std::ranges::find(config_.only, slug) != config_.only.end();
  }

  // The goals of the store's operations against their scripts: no slower on
  // a quiet machine; on a busy one, within what waiting for the CPU a few
  // more times than the shell may cost.
  [[nodiscard]] Goal commit_goal(bool on_pairs) const {
    return config_.busy > 0 ? Goal{1.10, true} : Goal{1.00, on_pairs};
  }

  void add_row(Row row, const Samples& samples) {
    const auto per_run = [](const Usage& usage, std::size_t runs) {
      const auto n = static_cast<double>(runs);
      char text[96];
      std::snprintf(text, sizeof text, "%6.2f %6.2f %7.3f ms",
                    static_cast<double>(usage.voluntary) / n,
                    static_cast<double>(usage.involuntary) / n,
                    std::chrono::duration<double, std::milli>(usage.cpu_wait).count() / n);
      return std::string(text);
    };
    char line[256];
    std::snprintf(line, sizeof line, "  %-34s ours %s | base %s\n", row.name.c_str(),
                  per_run(samples.ours_usage, samples.ours.size()).c_str(),
                  per_run(samples.base_usage, samples.base.size()).c_str());
    usage_lines_.emplace_back(line);
    rows_.push_back(std::move(row));
  }

  // A directory of its own for a case, with KIV_HOME in it.
  fs::path enter_case(const std::string& slug) {
    const fs::path dir = root_.path() / slug;
    fs::create_directories(dir);
    set_env("KIV_HOME", (dir / "home").native());
    return dir;
  }

  fs::path make_seed() {
    const auto seed = ensure_seed_repo();
    if (!seed) fail("ensure_seed_repo: " + seed.error().message());
    return *seed;
  }

  // The baseline script, recorded from one run of `operation` (which must
  // succeed on its own terms; `operation` checks that).
  fs::path record_baseline(const fs::path& dir, const std::function<void()>& operation,
                           const std::vector<std::string>& must_hold,
                           std::vector<TracedCommand>* recorded = nullptr) {
    const Tracer tracer(dir / "trace");
    const auto commands = tracer.record(operation);
    for (const std::string& subcommand : must_hold) {
      if (!has_git_command(commands, subcommand)) {
        fail("the traced operation ran no `git " + subcommand + "`");
      }
    }
    const std::string script = replay_script(commands);
    const fs::path file = dir / "baseline.sh";
    write_text(file, script);
    if (config_.show_scripts) std::cerr << "--- " << file.native() << '\n' << script;
    if (recorded != nullptr) *recorded = commands;
    return file;
  }

  static Sample time_script(const fs::path& script) {
    int status = 0;
    const Sample took = sample_of([&] { status = spawn_and_wait({"/bin/sh", script.native()}); });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("the baseline script " + script.native() + " failed");
    }
    return took;
  }

  void case_spawn() {
    progress("spawn");
    const auto ours = [] {
      GitOutput out;
      const Sample took = sample_of([&] { out = run_git({"--version"}, std::nullopt, 10s); });
      if (!out || !out->starts_with("git version")) fail("run_git(--version) failed");
      return took;
    };
    const auto base = [] {
      int status = 0;
      const Sample took = sample_of([&] { status = spawn_and_wait({"git", "--version"}); });
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("git --version failed");
      return took;
    };
    const Samples samples = interleave(config_.spawn_runs, ours, base);
    add_row(ratio_row("spawn", samples, Goal{config_.busy > 0 ? 1.15 : 1.10}), samples);
  }

  void case_heap() {
    const std::size_t mib = config_.heap_bytes >> 20;
    progress("spawn from a process holding " + std::to_string(mib) + " MiB of touched heap");
    SpawnWorker big(config_.heap_bytes);
    SpawnWorker empty(0);
    // The workers time their runs themselves; their usage is not ours to see.
    const auto in = [](SpawnWorker& worker, char what) {
      return [&worker, what] { return Sample{worker.time_one(what), {}}; };
    };
    const Samples samples = interleave(config_.heap_runs, in(big, 'g'), in(empty, 'g'));
    // The same without the store: what the heap costs the kernel's spawn.
    const Samples plain = interleave(config_.heap_runs, in(big, 's'), in(empty, 's'));
    const std::string size =
        mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
    rows_.push_back(ratio_row("spawn, " + size + " heap", samples, Goal{1.10}));
    Row reference = ratio_row("  plain posix_spawnp, " + size + " heap", plain, Goal{1.10});
    reference.goal = "(reference: the same without the store)";
    reference.met = std::nullopt;
    rows_.push_back(reference);
  }

  void case_deadline() {
    progress("deadline");
    constexpr auto kDeadline = 200ms;
    constexpr double kAllowedOvershootMs = 10;
    const fs::path dir = enter_case("deadline");
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    write_text(bin / "git", "#!/bin/sh\nsleep 10\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    const std::string path = get_env("PATH");
    set_env("PATH", bin.native() + ":" + path);
    std::vector<Nanos> samples;
    for (int i = 0; i < config_.deadline_runs; ++i) {
      GitOutput out;
      samples.push_back(time_of([&] { out = run_git({"status"}, std::nullopt, kDeadline); }));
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
    const double overshoot = row.ours.median_ms - deadline_ms;
    char goal[96];
    std::snprintf(goal, sizeof goal, "overshoot <= %.0f ms (median %.1f ms)", kAllowedOvershootMs,
                  overshoot);
    row.goal = goal;
    row.met = overshoot <= kAllowedOvershootMs;
    rows_.push_back(row);
  }

  // Runs the recorded commands one at a time, `rounds` times, each round
  // after `prepare`, and gives each command's median time.
  Measured breakdown(Samples samples, const std::vector<TracedCommand>& commands,
                     const std::function<void()>& prepare) const {
    const int rounds = config_.quick ? 3 : 7;
    std::vector<std::vector<Nanos>> times(commands.size());
    for (int round = 0; round < rounds; ++round) {
      prepare();
      for (std::size_t i = 0; i < commands.size(); ++i) {
        std::vector<std::string> argv{commands[i].program};
        argv.insert(argv.end(), commands[i].args.begin(), commands[i].args.end());
        times[i].push_back(time_of([&] { static_cast<void>(spawn_and_wait(argv)); }));
      }
    }
    Measured measured{std::move(samples), {}, {}};
    for (std::size_t i = 0; i < commands.size(); ++i) {
      measured.labels.push_back(label_of(commands[i]));
      measured.part_ms.push_back(stats_of(times[i]).median_ms);
    }
    return measured;
  }

  // Ours: commit_agent_payload of one changed file. The baseline: the
  // recorded command lines of the same operation, replayed by /bin/sh on the
  // same worktree. Both make one new change of payload.txt each time, so
  // each starts from the same kind of state: one more commit on the branch.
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

  Measured measure_commit(const fs::path& dir, const std::string& agent, int runs,
                          const std::optional<fs::path>& remote, bool own_process = false,
                          bool uncommitted = false) {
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
        const int status = spawn_and_wait(
            {program.native(), agent, "payload.txt", "bench: payload"}, dir / "commit.log");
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
    const fs::path script = record_baseline(dir, commit, must_hold, &commands);
    check(before);
    const auto base = [&] {
      const std::string start = prepare();
      const Sample took = time_script(script);
      check(start);
      return took;
    };
    Samples samples = interleave(runs, ours, base);
    return breakdown(std::move(samples), commands, [&] { static_cast<void>(prepare()); });
  }

  void case_commit(bool sync) {
    progress(std::string("payload commit, sync ") + (sync ? "on" : "off"));
    const fs::path dir = enter_case(sync ? "commit-sync-on" : "commit-sync-off");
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
    const Samples samples = measure_commit(dir, "bench", config_.commit_runs, remote).samples;
    add_row(ratio_row(std::string("payload commit, sync ") + (sync ? "on" : "off"), samples,
                      commit_goal(false)),
            samples);
  }

  // What flushing costs a payload commit: the same commit in homes whose
  // seeds differ only in git's flush settings, the store's own (a flush of
  // each object, the ref and the index, then of the directories they were
  // renamed into) beside git's defaults (core.fsync=none: nothing but the
  // store's directory flushes, as close to before as the seed can say), and
  // git's batch method beside the store's.
  void case_durable() {
    progress("payload commit, flushed against not");
    const fs::path dir = enter_case("durable");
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
        config_.commit_runs, [&] { return commit_in(flushed); }, [&] { return commit_in(plain); });
    add_row(ratio_row("payload commit, flushed vs core.fsync=none", against_plain, Goal{3.0, true}),
            against_plain);
    const Samples against_batch = interleave(
        config_.commit_runs, [&] { return commit_in(flushed); }, [&] { return commit_in(batch); });
    add_row(ratio_row("payload commit, fsync vs batch method", against_batch, Goal{1.0, true}),
            against_batch);
  }

  // The synced commit of an agent that keeps files it has not committed:
  // beside the sync-on row, what they cost (nothing is set aside for a sync
  // any more, so it should be nothing).
  void case_commit_uncommitted() {
    const std::string name = "payload commit, sync on, uncommitted";
    progress(name);
    const fs::path dir = enter_case("commit-uncommitted");
    make_seed();
    const fs::path remote = dir / "remote.git";
    run_shell("git init -q --bare " + shell_quote(remote.native()), dir / "setup.log");
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = remote.native();
    if (!save_sync_settings(settings)) fail("cannot write the sync settings");
    const Samples samples =
        measure_commit(dir, "bench", config_.commit_runs, remote, false, true).samples;
    add_row(ratio_row(name, samples, commit_goal(false)), samples);
  }

  // A synced commit whose remote is a `git daemon` behind a link of 25 ms
  // each way, against the command lines the commit and its sync ran before
  // the sync pushed first (a fixed script, bench/sync_net_baseline.sh.in):
  // what one round trip instead of two is worth where round trips cost.
  void case_commit_network() {
    const std::string name = "payload commit, sync on, remote across a network";
    progress(name);
    const fs::path dir = enter_case("commit-network");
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
    write_text(script, fixed_script(KIV_SYNC_NET_BASELINE,
                                    {{"@SEED@", seed.native()},
                                     {"@WORKTREE@", worktree.native()},
                                     {"@PROJECT@", fs::current_path().native()},
                                     {"@BRANCH@", branch}}));
    if (config_.show_scripts) std::cerr << "--- " << script.native() << '\n' << read_text(script);
    const auto base = [&] {
      prepare();
      const Sample took = time_script(script);
      check();
      return took;
    };
    const Samples samples = interleave(config_.commit_runs, ours, base);
    Row row = ratio_row(name, samples, Goal{0.60, true});
    row.base_note = "(fixed)";
    add_row(std::move(row), samples);
  }

  // A script kept in the repository, its own "# " comment lines left out and
  // each placeholder replaced.
  static std::string fixed_script(const char* file,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
    const std::string text = read_text(file);
    if (text.empty()) fail(std::string("cannot read ") + file);
    std::string script;
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end == std::string::npos ? end : end - start + 1);
      if (!line.starts_with("# ")) script += line;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (const auto& [from, to] : values) {
      for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) {
        script.replace(at, from.size(), to);
      }
    }
    return script;
  }

  // The payload commit of a tool that runs once and exits: a program of its
  // own (bench/commit_once.cpp) against /bin/sh with the same command lines,
  // both paying a process start.
  void case_commit_process() {
    progress("payload commit, own process");
    const fs::path dir = enter_case("commit-process");
    make_seed();
    const Samples samples =
        measure_commit(dir, "bench", config_.process_runs, std::nullopt, true).samples;
    add_row(ratio_row("payload commit, own process", samples, commit_goal(true)), samples);
  }

  // The one-commit program, built beside this one.
  static fs::path commit_program() {
    std::error_code ec;
    const fs::path program =
        fs::read_symlink("/proc/self/exe", ec).parent_path() / "kiv_bench_commit";
    if (ec || !fs::exists(program)) fail("kiv_bench_commit is not beside kiv_bench");
    return program;
  }

  // A request for the worktree of one agent in a home of `agents` agents.
  Measured case_many_agents(int agents) {
    progress("many agents (" + std::to_string(agents) + ")");
    const fs::path dir = enter_case("agents-" + std::to_string(agents));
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
        config_.scale_runs, [&] { return sample_of(ensure); }, [&] { return time_script(script); });
    add_scaled_row("many agents", agents, samples);
    return breakdown(std::move(samples), {}, [] {});
  }

  // A payload commit with sync off in a home of `agents` agents, against the
  // command lines it ran before (a fixed script, bench/commit_baseline.sh.in):
  // two prunes, whose cost grows with the agents, and four provenance
  // queries, where now there are none and two. Both sides run in the same
  // seed, so both flush what git writes; without `flushed` the seed's
  // core.fsync is none, as it was when the baseline was recorded: the
  // command lines alone, without the fixed cost of the flushes that both
  // sides pay.
  void case_commit_previous(int agents, bool flushed) {
    const std::string name = "payload commit vs before (" + std::to_string(agents) + " agents" +
                             (flushed ? ")" : ", no flushes)");
    progress(name);
    const fs::path dir = enter_case("commit-previous-" + std::to_string(agents) +
                                    (flushed ? "" : "-unflushed"));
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
    write_text(script, fixed_script(KIV_COMMIT_BASELINE,
                                    {{"@SEED@", seed.native()},
                                     {"@WORKTREE@", worktree.native()},
                                     {"@PROJECT@", fs::current_path().native()}}));
    if (config_.show_scripts) std::cerr << "--- " << script.native() << '\n' << read_text(script);
    const auto base = [&] {
      const std::string before = prepare();
      const Sample took = time_script(script);
      check(before);
      return took;
    };
    const Samples samples = interleave(config_.commit_runs, ours, base);
    Row row = ratio_row(name, samples, Goal{0.60, true});
    row.base_note = "(fixed)";
    add_row(std::move(row), samples);
  }

  // `agents` agents in the seed, agent0001 made by git with the line the
  // store runs; the others get the files `git worktree add` writes for a
  // linked worktree (its administrative directory and the `.git` file), and
  // their branches come from one update-ref, since a thousand `worktree add`
  // runs take minutes (each checks every other worktree). `git worktree
  // list` then has to see every one of them.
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

  // A fast-import stream of `commits` commits on `branch`, the first on top
  // of main, each changing payload.txt.
  static std::string history_stream(const std::string& branch, int commits) {
    std::string stream;
    for (int i = 1; i <= commits; ++i) {
      const std::string message = "history " + std::to_string(i) + "\n";
      const std::string content = "history payload " + std::to_string(i) + "\n";
      stream += "commit refs/heads/" + branch + "\n";
      stream += "committer kiv-bootstrap <kiv-bootstrap@kiv.invalid> " +
                std::to_string(1700000000 + i) + " +0000\n";
      stream += "data " + std::to_string(message.size()) + "\n" + message;
      if (i == 1) stream += "from refs/heads/main\n";
      stream += "M 100644 inline payload.txt\ndata " + std::to_string(content.size()) + "\n" +
                content + "\n";
    }
    return stream;
  }

  // One commit on top of main holding `files` files in directories of 100,
  // plus payload.txt.
  static std::string wide_tree_stream(const std::string& branch, int files) {
    const std::string message = "many files\n";
    std::string stream = "commit refs/heads/" + branch +
                         "\ncommitter kiv-bootstrap <kiv-bootstrap@kiv.invalid> 1700000000 "
                         "+0000\ndata " +
                         std::to_string(message.size()) + "\n" + message + "from refs/heads/main\n";
    for (int i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "d%03d/f%05d.txt", i / 100, i);
      const std::string content = "file " + std::to_string(i) + "\n";
      stream += std::string("M 100644 inline ") + name + "\ndata " +
                std::to_string(content.size()) + "\n" + content;
    }
    stream += "M 100644 inline payload.txt\ndata 8\npayload\n\n";
    return stream;
  }

  // The agent's branch made by fast-import, then checked out with the line
  // the store uses for an existing branch.
  void import_branch(const fs::path& dir, const fs::path& seed, const std::string& agent,
                     const std::string& stream) {
    const fs::path file = dir / "import.stream";
    write_text(file, stream);
    run_shell("git -C " + shell_quote(seed.native()) + " fast-import --quiet < " +
                  shell_quote(file.native()) + " && git -C " + shell_quote(seed.native()) +
                  " worktree add ../agents/" + agent + " a-" + agent,
              dir / "setup.log");
    fs::remove(file);
  }

  Measured case_long_history(int commits) {
    return case_imported_branch("long history", commits, "commits", "history", "hist",
                                [commits] { return history_stream("a-hist", commits); });
  }

  Measured case_big_worktree(int files) {
    return case_imported_branch("big worktree", files, "files", "files", "big",
                                [files] { return wide_tree_stream("a-big", files); });
  }

  // A payload commit on the branch of `agent`, which `make_stream` fills
  // through fast-import with `size` of `unit` (commits, files).
  Measured case_imported_branch(const std::string& name, int size, const std::string& unit,
                                const std::string& slug, const std::string& agent,
                                const std::function<std::string()>& make_stream) {
    progress(name + " (" + std::to_string(size) + " " + unit + ")");
    const fs::path dir = enter_case(slug + "-" + std::to_string(size));
    const fs::path seed = make_seed();
    const auto started = Clock::now();
    import_branch(dir, seed, agent, make_stream());
    progress("  fixture made in " + seconds_since(started));
    Measured measured = measure_commit(dir, agent, config_.scale_runs, std::nullopt);
    add_scaled_row(name, size, measured.samples);
    return measured;
  }

  // The large fixtures carry the goal; the small ones are the reference the
  // growth is measured from.
  void add_scaled_row(const std::string& name, int size, const Samples& samples) {
    Row row = ratio_row(name + " (" + std::to_string(size) + ")", samples, commit_goal(false));
    if (size == kSmallScale) {
      row.goal = "(reference for growth)";
      row.met = std::nullopt;
    }
    add_row(row, samples);
  }

  static std::string growth(const std::string& name, int size, const Measured& small_case,
                            const Measured& large_case) {
    const Samples& small = small_case.samples;
    const Samples& large = large_case.samples;
    const Stats ours_small = stats_of(small.ours);
    const Stats ours_large = stats_of(large.ours);
    const Stats base_small = stats_of(small.base);
    const Stats base_large = stats_of(large.base);
    char line[256];
    std::snprintf(line, sizeof line,
                  "  %-13s %d -> %d: ours %.3f -> %.3f ms (x%.2f, %+.3f ms), "
                  "baseline %.3f -> %.3f ms (x%.2f, %+.3f ms)\n",
                  name.c_str(), kSmallScale, size, ours_small.median_ms, ours_large.median_ms,
                  ours_large.median_ms / ours_small.median_ms,
                  ours_large.median_ms - ours_small.median_ms, base_small.median_ms,
                  base_large.median_ms, base_large.median_ms / base_small.median_ms,
                  base_large.median_ms - base_small.median_ms);
    std::string text = line;
    // The same commands in the same order at both sizes, or no comparison.
    if (small_case.labels != large_case.labels) {
      return text + "    (the store ran other commands at the two sizes)\n";
    }
    std::vector<std::size_t> order(small_case.labels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto grew = [&](std::size_t i) { return large_case.part_ms[i] - small_case.part_ms[i]; };
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return grew(a) > grew(b); });
    for (std::size_t k = 0; k < std::min<std::size_t>(3, order.size()); ++k) {
      const std::size_t i = order[k];
      std::snprintf(line, sizeof line, "    command #%zu %-22s %.3f -> %.3f ms (%+.3f ms)\n", i + 1,
                    small_case.labels[i].c_str(), small_case.part_ms[i], large_case.part_ms[i],
                    grew(i));
      text += line;
    }
    return text;
  }

  static std::string seconds_since(Clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s",
                  std::chrono::duration<double>(Clock::now() - start).count());
    return text;
  }

  Config config_;
  TempDir root_{"kiv-bench-"};
  std::vector<Row> rows_;
  std::vector<std::string> usage_lines_;
};

int usage() {
  std::cerr << "usage: kiv_bench [--quick] [--busy N | --busy-here N] [--runs N] [--show-scripts]\n"
               "                 [--only CASE]...\n"
               "cases: spawn heap deadline sync-off sync-on uncommitted sync-net commit-before\n"
               "       commit-process durable agents history files status\n";
  return 2;
}

}  // namespace
}  // namespace kiv::bench

int main(int argc, char** argv) {
  using namespace kiv::bench;
  Config config;
  std::optional<int> runs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      config.make_quick();
    } else if ((arg == "--busy" || arg == "--busy-here") && i + 1 < argc) {
      config.busy = std::atoi(argv[++i]);
      config.busy_here = arg == "--busy-here";
      if (config.busy <= 0) return usage();
    } else if (arg == "--show-scripts") {
      config.show_scripts = true;
    } else if (arg == "--only" && i + 1 < argc) {
      config.only.emplace_back(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (*runs <= 0) return usage();
    } else {
      return usage();
    }
  }
  if (runs) config.set_runs(*runs);
  if (config.busy > 0 && config.only.empty()) config.only = {"spawn", "sync-off", "commit-process"};
  try {
    const double load_before = load_average();
    const BusyLoad load(config.busy, !config.busy_here);
    Bench bench(config);
    bench.run();
    std::cout << "\nbusy processes: " << config.busy
              << (config.busy_here ? " in the bench's session" : " in sessions of their own")
              << "; load average (1 min) " << load_before << " before the run, " << load_average()
              << " at its end\n";
  } catch (const std::exception& e) {
    std::cerr << "kiv_bench: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
