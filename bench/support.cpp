/*
 * Implements the benchmark's helpers: statistics over timed samples, scheduling usage from
 * getrusage and the kernel's schedstat, the result table, the alternating run loop, temporary
 * directories, environment access and child programs. interleave collects Samples from two
 * callbacks, and ratio_row reduces them through stats_of and median_pair_ratio into a Row with a
 * goal verdict. print_table then formats the rows. Errors go through fail, which throws Failure,
 * so callers unwind and TempDir destructors remove their directories.
 */
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kiv::bench {
namespace fs = std::filesystem;

void fail(const std::string& what) { throw Failure(what); }

// Sorts its own copy of the samples. With an even count, the median is the mean of the two middle
// values: 3, 5, 8 and 10 ms give 6.5 ms. The minimum is the first value after sorting.
Stats stats_of(std::vector<Nanos> samples) {
  if (samples.empty()) fail("no samples");
  std::ranges::sort(samples);
  const auto ms = [](Nanos n) { return static_cast<double>(n.count()) / 1e6; };
  const std::size_t mid = samples.size() / 2;
  const double median =
      samples.size() % 2 == 1 ? ms(samples[mid]) : (ms(samples[mid - 1]) + ms(samples[mid])) / 2.0;
  return {median, ms(samples.front())};
}

Usage& Usage::operator+=(const Usage& other) {
  voluntary += other.voluntary;
  involuntary += other.involuntary;
  cpu_wait += other.cpu_wait;
  return *this;
}

Usage usage_now() {
  Usage usage;
  // RUSAGE_CHILDREN counts only children already waited for. The difference of two readings
  // therefore includes a child only if it was reaped inside the span.
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    if (::getrusage(who, &ru) != 0) fail("getrusage");
    usage.voluntary += ru.ru_nvcsw;
    usage.involuntary += ru.ru_nivcsw;
  }
  // "<time on a CPU> <time waiting on a run queue> <time slices>", in ns;
  // absent on kernels without scheduler statistics, which leaves it at 0.
  std::ifstream schedstat("/proc/thread-self/schedstat");
  long long on_cpu = 0;
  long long waited = 0;
  // on_cpu is read only to reach the second field, which is the run-queue wait.
  if (schedstat >> on_cpu >> waited) usage.cpu_wait = Nanos(waited);
  return usage;
}

// Field-wise difference; sample_of uses it to turn two readings into the cost of one run.
Usage operator-(const Usage& after, const Usage& before) {
  return {after.voluntary - before.voluntary, after.involuntary - before.involuntary,
          after.cpu_wait - before.cpu_wait};
}

// Each ratio pairs ours[i] with base[i], so the inputs must have equal, non-empty lengths. The
// ratios are sorted and the middle taken as in stats_of: 0.8, 1.1 and 1.3 give 1.1. A zero base
// count gives an infinite ratio, or NaN when both are zero.
double median_pair_ratio(const std::vector<Nanos>& ours, const std::vector<Nanos>& base) {
  if (ours.size() != base.size() || ours.empty()) fail("unpaired samples");
  std::vector<double> ratios;
  ratios.reserve(ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ratios.push_back(static_cast<double>(ours[i].count()) / static_cast<double>(base[i].count()));
  }
  std::ranges::sort(ratios);
  const std::size_t mid = ratios.size() / 2;
  return ratios.size() % 2 == 1 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2.0;
}

namespace {

// %.*f takes the precision as an argument, so `decimals` is chosen at run time.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Text already at or past the width is returned whole, so a long cell pushes its column out rather
// than being cut.
std::string pad(std::string text, std::size_t width, bool right) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

void print_table(const std::vector<Row>& rows) {
  // The starting widths are the header lengths ("case" is 4, "base median" is 11). The base column
  // grows to fit the figure, a space and base_note: "12.345 (fixed)" needs 14.
  std::size_t name_width = 4;
  std::size_t base_width = 11;
  for (const Row& row : rows) {
    name_width = std::max(name_width, row.name.size());
    base_width = std::max(base_width, fixed(row.base.median_ms, 3).size() + 1 + row.base_note.size());
  }
  std::ostringstream out;
  out << pad("case", name_width, false) << " | " << pad("ours median", 11, true) << " | "
      << pad("ours min", 9, true) << " | " << pad("base median", base_width, true) << " | "
      << pad("base min", 9, true) << " | " << pad("ratio", 6, true) << " | "
      << pad("pairs", 6, true) << " | goal\n";
  out << std::string(name_width, '-') << "-|-" << std::string(11, '-') << "-|-"
      << std::string(9, '-') << "-|-" << std::string(base_width, '-') << "-|-" << std::string(9, '-')
      << "-|-" << std::string(6, '-') << "-|-" << std::string(6, '-') << "-|-----\n";
  for (const Row& row : rows) {
    // The ratio of the medians is printed as 0 when the base median is 0, which avoids dividing by
    // zero.
    const double ratio = row.base.median_ms > 0 ? row.ours.median_ms / row.base.median_ms : 0;
    std::string goal = row.goal;
    // A row whose met is unset is a reference row: it shows the goal text with no verdict.
    if (row.met) goal += *row.met ? "  met" : "  MISSED";
    out << pad(row.name, name_width, false) << " | " << pad(fixed(row.ours.median_ms, 3), 11, true)
        << " | " << pad(fixed(row.ours.min_ms, 3), 9, true) << " | "
        << pad(fixed(row.base.median_ms, 3) + (row.base_note.empty() ? "" : " " + row.base_note),
               base_width, true)
        << " | "
        << pad(fixed(row.base.min_ms, 3), 9, true) << " | " << pad(fixed(ratio, 2), 6, true)
        << " | " << pad(row.pairs ? fixed(*row.pairs, 2) : "", 6, true) << " | " << goal << '\n';
  }
  std::cout << out.str() << std::flush;
}

void progress(const std::string& text) { std::cerr << "kiv_bench: " << text << std::endl; }

// The order alternates by parity: run 0 goes ours then base, run 1 base then ours. With 4 runs
// each side leads twice. Each vector keeps run order, so ours[i] and base[i] come from the same
// round, which median_pair_ratio relies on.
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

// pairs is always filled here, so the on_pairs branch can dereference it.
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
  // The median goal compares ours against limit times base: with limit 1.5 and a 10 ms base, it is
  // met at 15 ms or less.
  row.met = goal.on_pairs ? *row.pairs <= goal.limit
                          : row.ours.median_ms <= goal.limit * row.base.median_ms;
  return row;
}

TempDir::TempDir(const std::string& prefix) {
  // A TMPDIR that is set but empty counts as unset.
  const std::string tmp = get_env("TMPDIR").empty() ? "/tmp" : get_env("TMPDIR");
  // mkdtemp rewrites the trailing six X's in place, so the pattern must be a mutable string.
  std::string pattern = (fs::path(tmp) / (prefix + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory in " + tmp);
  path_ = pattern;
}

// Removal errors are printed, not thrown. A destructor that throws while a Failure unwinds would
// terminate the program.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) std::cerr << "kiv_bench: could not remove " << path_ << ": " << ec.message() << '\n';
}

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) fail("setenv " + name);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

// Unset and empty variables both return an empty string.
std::string get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  return value == nullptr ? std::string() : std::string(value);
}

std::optional<std::string> find_on_path(std::string_view program) {
  std::istringstream dirs(get_env("PATH"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory, as the shell treats it. Directories are
    // skipped even when they have execute permission.
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) {
      return fs::absolute(candidate).native();
    }
  }
  return std::nullopt;
}

// Each single quote becomes '\'', which closes the quote, adds an escaped quote and reopens: it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

void write_text(const fs::path& file, std::string_view text) {
  // Opening with trunc makes the file hold exactly `text`. A failed open leaves the stream failed,
  // and the check after the write catches it.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) fail("cannot write " + file.native());
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int spawn_and_wait(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* out = log.empty() ? "/dev/null" : log.c_str();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND lets several runs add to one log. The dup2 comes after the open, so descriptor 2
  // shares descriptor 1's file and offset.
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + argv[0]);
  int status = 0;
  // Retries on EINTR; any other waitpid error fails the run.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid failed");
  }
  return status;
}

void run_shell(const std::string& script, const fs::path& log) {
  const int status = spawn_and_wait({"/bin/sh", "-c", script}, log);
  // Anything but a normal exit with code 0 fails the run, including death by a signal. The message
  // holds the first 500 characters of the script and the last 2000 of the log.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::string text = read_text(log);
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  fail("setup step failed:\n" + script.substr(0, 500) + "\n--- log ---\n" + text);
}

}  // namespace kiv::bench
