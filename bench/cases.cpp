/*
 * Shared pieces of the bench cases. Bench's constructor gives git and the store an environment of
 * their own under the run's temporary directory and enters a fresh project repository. enter_case
 * then moves KIV_HOME into a directory for each case. record_baseline traces one run of an
 * operation into a replay script, and its commands feed breakdown, which times each command alone.
 * scaled measures a case at kSmallScale and at a large size, and growth compares the two, naming
 * the commands that grew most only when both runs recorded the same command labels in the same
 * order.
 */
#include "cases.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "kiv/store.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "git worktree prune", "git add", "hostname": the program and its first two
// plain lower-case words (no options, paths, messages or ids).
std::string label_of(const TracedCommand& command) {
  std::string label = command.program;
  int words = 0;
  // Only the first two plain words are kept, so "git -C /w worktree prune --expire now" gives "git
  // worktree prune": "-C" and "-c" are skipped with their value, "--expire" is an option, and the
  // loop stops before "now".
  for (std::size_t i = 0; i < command.args.size() && words < 2; ++i) {
    const std::string& arg = command.args[i];
    if (arg == "-C" || arg == "-c") {
      ++i;
      continue;
    }
    // A word is nonempty and made only of lower-case letters and '-', without a leading '-': "add"
    // qualifies, while "payload.txt", "HEAD" and "-q" do not.
    const bool word = !arg.empty() && std::ranges::all_of(arg, [](char c) {
      return (c >= 'a' && c <= 'z') || c == '-';
    }) && !arg.starts_with("-");
    if (!word) continue;
    label += " " + arg;
    ++words;
  }
  return label;
}

std::string growth(const std::string& name, int size, const Measured& small_case,
                   const Measured& large_case) {
  const Samples& small = small_case.samples;
  const Samples& large = large_case.samples;
  const Stats ours_small = stats_of(small.ours);
  const Stats ours_large = stats_of(large.ours);
  const Stats base_small = stats_of(small.base);
  const Stats base_large = stats_of(large.base);
  // snprintf cuts the text to what fits in 256 bytes, so a very long name shortens the line rather
  // than overflowing it.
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
  // Indices sorted by growth, largest first; the first three are printed. With part_ms {1, 2, 3}
  // small and {1.5, 5, 3.1} large, growth is {0.5, 3, 0.1}, so command #2 comes first, then #1,
  // then #3.
  std::vector<std::size_t> order(small_case.labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto grew = [&](std::size_t i) { return large_case.part_ms[i] - small_case.part_ms[i]; };
  // ranges::sort is not stable, so commands that grew by exactly the same amount may print in
  // either order.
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

// The agent's branch made by fast-import, then checked out with the line
// the store uses for an existing branch.
void import_branch(const fs::path& dir, const fs::path& seed, const std::string& agent,
                   const std::string& stream) {
  const fs::path file = dir / "import.stream";
  write_text(file, stream);
  // The stream must create branch a-<agent>; the worktree path is relative to the seed, so it
  // lands in the agents directory beside it.
  run_shell("git -C " + shell_quote(seed.native()) + " fast-import --quiet < " +
                shell_quote(file.native()) + " && git -C " + shell_quote(seed.native()) +
                " worktree add ../agents/" + agent + " a-" + agent,
            dir / "setup.log");
  fs::remove(file);
}

}  // namespace

Bench::Bench(Config config) : config_(std::move(config)) {
  // Inherited git variables could point every git command at another repository, index or object
  // store.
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
  // A placeholder until enter_case gives each case a home of its own.
  set_env("KIV_HOME", (root_.path() / "unused-home").native());
  // The provenance stamp reads the repository of the working directory, as
  // it does for a tool started in a project.
  const fs::path project = root_.path() / "project";
  run_shell("git init -q " + shell_quote(project.native()) + " && git -C " +
                shell_quote(project.native()) + " commit -q --allow-empty -m 'bench project'",
            root_.path() / "setup.log");
  // This changes the working directory of the whole process, and every case runs with the project
  // as its working directory.
  fs::current_path(project);
}

Bench::~Bench() {
  std::error_code ec;
  // The destructor body runs before root_ is destroyed, so the process leaves the temporary
  // directory before it is removed; the error_code overload keeps a failure from throwing out of
  // the destructor.
  fs::current_path("/", ec);
}

Goal Bench::commit_goal(bool on_pairs) const {
  // On a busy machine the goal is 1.10 and always on pairs; otherwise it is 1.00, and the caller
  // chooses on_pairs.
  return config_.busy > 0 ? Goal{1.10, true} : Goal{1.00, on_pairs};
}

void Bench::add_row(Row row, const Samples& samples) {
  // Totals are divided by the number of samples, so 120 voluntary switches over 60 runs print as
  // 2.00.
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

// This adds no usage line, so usage_lines can have fewer entries than rows.
void Bench::add_row(Row row) { rows_.push_back(std::move(row)); }

void Bench::add_growth(std::string line) { growth_lines_.push_back(std::move(line)); }

fs::path Bench::enter_case(const std::string& slug) {
  const fs::path dir = root_.path() / slug;
  fs::create_directories(dir);
  // A new home for each case means the seed repository and the sync settings of one case do not
  // carry into the next.
  set_env("KIV_HOME", (dir / "home").native());
  return dir;
}

fs::path Bench::record_baseline(const fs::path& dir, const std::function<void()>& operation,
                                const std::vector<std::string>& must_hold,
                                std::vector<TracedCommand>* recorded) {
  const Tracer tracer(dir / "trace");
  // The operation runs once under the tracer, and its side effects remain in the case's directory.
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

Measured Bench::breakdown(Samples samples, const std::vector<TracedCommand>& commands,
                          const std::function<void()>& prepare) const {
  // prepare runs before each round, so each command meets a state like the one it met when
  // recorded. Exit statuses are ignored, so a command that fails is still timed.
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
  // labels and part_ms are parallel to commands: entry i holds command i's label and median time.
  Measured measured{std::move(samples), {}, {}};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    measured.labels.push_back(label_of(commands[i]));
    measured.part_ms.push_back(stats_of(times[i]).median_ms);
  }
  return measured;
}

void Bench::add_scaled_row(const std::string& name, int size, const Samples& samples) {
  Row row = ratio_row(name + " (" + std::to_string(size) + ")", samples, commit_goal(false));
  // The small fixture's row loses its goal and verdict; only the large size is held to
  // commit_goal.
  if (size == kSmallScale) {
    row.goal = "(reference for growth)";
    row.met = std::nullopt;
  }
  add_row(row, samples);
}

void Bench::scaled(const std::string& name, int large, Measured (*measure)(Bench&, int)) {
  // The small size is measured before the large one, and both results go into one growth line.
  const Measured small = measure(*this, kSmallScale);
  const Measured big = measure(*this, large);
  growth_lines_.push_back(growth(name, large, small, big));
}

std::string git_out(const std::vector<std::string>& args) {
  const GitOutput out = run_git(args, std::nullopt, 60s);
  if (!out)
    fail("git " + (args.size() > 2 ? args[2] : args[0]) + " failed: " + out.error().debug());
  return *out;
}

std::string head_of(const fs::path& dir) {
  return git_out({"-C", dir.native(), "rev-parse", "HEAD"});
}

fs::path make_seed() {
  const auto seed = ensure_seed_repo();
  if (!seed) fail("ensure_seed_repo: " + seed.error().message());
  return *seed;
}

Sample time_script(const fs::path& script) {
  int status = 0;
  const Sample took = sample_of([&] { status = spawn_and_wait({"/bin/sh", script.native()}); });
  // A script killed by a signal fails the run just as a nonzero exit does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the baseline script " + script.native() + " failed");
  }
  return took;
}

std::string fixed_script(const char* file,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  const std::string text = read_text(file);
  // An empty file counts as unreadable.
  if (text.empty()) fail(std::string("cannot read ") + file);
  std::string script;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start + 1);
    // Only lines starting with "# " are dropped, so a "#!" line and a "#" with no space after it
    // stay. A last line with no newline is kept as it is.
    if (!line.starts_with("# ")) script += line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const auto& [from, to] : values) {
    for (auto at = script.find(from); at != std::string::npos;
         at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  }
  return script;
}

std::string seconds_since(Clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s",
                std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

Measured imported_branch(Bench& bench, const std::string& name, int size, const std::string& unit,
                         const std::string& slug, const std::string& agent,
                         const std::function<std::string()>& make_stream) {
  progress(name + " (" + std::to_string(size) + " " + unit + ")");
  const fs::path dir = bench.enter_case(slug + "-" + std::to_string(size));
  const fs::path seed = make_seed();
  // The clock covers only the fast-import and the worktree add, not making the seed.
  const auto started = Clock::now();
  import_branch(dir, seed, agent, make_stream());
  progress("  fixture made in " + seconds_since(started));
  // Scaling cases use scale_runs and no remote.
  Measured measured = measure_commit(bench, dir, agent, bench.config().scale_runs, std::nullopt);
  bench.add_scaled_row(name, size, measured.samples);
  return measured;
}

}  // namespace kiv::bench
