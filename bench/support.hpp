// Small helpers of the benchmark: timing and statistics, the result table,
// temporary directories, environment changes and child programs for setup.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::bench {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// Thrown by fail(): a fixture that cannot be built or an operation that did
// not do its work makes every figure meaningless, so the run stops (and its
// temporary directories are removed on the way out).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what);

struct Stats {
  double median_ms = 0;
  double min_ms = 0;
};
Stats stats_of(std::vector<Nanos> samples);

// What a measured run cost in scheduling, beside its time: context switches
// of this process (every thread, also those that have ended) and of the
// children it reaped meanwhile, and how long the calling thread was ready to
// run but waited for a CPU.
struct Usage {
  long voluntary = 0;    // the task blocked: waited for a child, a pipe, a thread
  long involuntary = 0;  // the task was preempted
  Nanos cpu_wait{0};     // the calling thread, runnable but not running
  Usage& operator+=(const Usage& other);
};
Usage usage_now();
Usage operator-(const Usage& after, const Usage& before);

// One timed run.
struct Sample {
  Nanos took{0};
  Usage usage;
};

// The median over i of ours[i] / base[i]: each pair ran back to back, so a
// stretch of load hits both of its sides alike.
double median_pair_ratio(const std::vector<Nanos>& ours, const std::vector<Nanos>& base);

// One line of the result table. `goal` says what is asked; `met` whether the
// figures meet it.
struct Row {
  std::string name;
  Stats ours;
  Stats base;
  std::string base_note;  // printed after the baseline figures, e.g. "(fixed)"
  std::string goal;
  std::optional<bool> met;      // std::nullopt: no goal, the row is for reference
  std::optional<double> pairs;  // median of the paired ratios, where runs are paired
};
void print_table(const std::vector<Row>& rows);

// "kiv_bench: <text>" on standard error: what the run is doing now.
void progress(const std::string& text);

// The times of a case's runs, ours and the baseline's in the order they ran.
struct Samples {
  std::vector<Nanos> ours;
  std::vector<Nanos> base;
  Usage ours_usage;  // summed over the runs
  Usage base_usage;
};

// Runs `ours` and `base` `runs` times each, one after the other. Each
// function does its own untimed preparation and checks and returns the
// time of the measured part. Which side goes first alternates, so that a
// side never profits from always following the other.
Samples interleave(int runs, const std::function<Sample()>& ours,
                   const std::function<Sample()>& base);

// A goal on the ratio of ours to the baseline: of the two medians, or the
// median of the paired ratios, which a machine whose load comes and goes
// disturbs less.
struct Goal {
  double limit;
  bool on_pairs = false;
};

// The row of a case held to `goal`, with the median of the paired ratios.
Row ratio_row(std::string name, const Samples& samples, Goal goal);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
std::string get_env(const std::string& name);

// The absolute path of `program` as PATH finds it, if any.
std::optional<std::string> find_on_path(std::string_view program);

// `text` in single quotes for /bin/sh.
std::string shell_quote(std::string_view text);

void write_text(const std::filesystem::path& file, std::string_view text);
// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// Starts argv[0] (searched on PATH) with standard input on the null device
// and both outputs appended to `log` (the null device when empty), and waits
// for it. Returns the raw wait status.
int spawn_and_wait(const std::vector<std::string>& argv, const std::filesystem::path& log = {});

// Runs `script` with /bin/sh -c for fixture setup; fails the run, showing the
// end of the log, when it exits with anything but 0.
void run_shell(const std::string& script, const std::filesystem::path& log);

template <typename F>
Nanos time_of(F&& f) {
  const auto start = Clock::now();
  f();
  return Clock::now() - start;
}

// time_of() with the usage of the run; the usage is read outside the timed
// span, so reading it costs the time nothing.
template <typename F>
Sample sample_of(F&& f) {
  const Usage before = usage_now();
  const Nanos took = time_of(std::forward<F>(f));
  return {took, usage_now() - before};
}

}  // namespace kiv::bench
