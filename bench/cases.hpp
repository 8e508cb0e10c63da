// The cases of kiv_bench and what more than one of them uses: the run's
// configuration, the Bench every case is given (the run's temporary
// directory, and the rows and lines it prints at the end), and the
// measurements and fixtures several cases share. main.cpp lists the cases
// in the order they run; each lives in a case_*.cpp of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support.hpp"
#include "trace.hpp"

namespace kiv::bench {

constexpr int kSmallScale = 10;  // agents, commits and files of the small scaling fixtures

// The run as the command line asks for it.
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

// A scaling case: the samples, and the time of each command of the recorded
// baseline run on its own, to show which command a growth comes from.
struct Measured {
  Samples samples;
  std::vector<std::string> labels;
  std::vector<double> part_ms;
};

// What every case is given. Everything happens under one temporary
// directory, which is KIV_HOME (one home per case), the global git
// configuration and the working directory, and which is removed when the
// object goes.
class Bench {
 public:
  explicit Bench(Config config);
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench();

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

  // The goals of the store's operations against their scripts: no slower on
  // a quiet machine; on a busy one, within what waiting for the CPU a few
  // more times than the shell may cost.
  [[nodiscard]] Goal commit_goal(bool on_pairs) const;

  // A row of the table, and a line of what its runs cost in scheduling.
  void add_row(Row row, const Samples& samples);
  // A row of the table without scheduling figures (the runs were not ours
  // to see, or are not paired samples).
  void add_row(Row row);
  // A line of the growth from the small fixture to the large one.
  void add_growth(std::string line);

  // A directory of its own for a case, with KIV_HOME in it.
  std::filesystem::path enter_case(const std::string& slug);

  // The baseline script, recorded from one run of `operation` (which must
  // succeed on its own terms; `operation` checks that).
  std::filesystem::path record_baseline(const std::filesystem::path& dir,
                                        const std::function<void()>& operation,
                                        const std::vector<std::string>& must_hold,
                                        std::vector<TracedCommand>* recorded = nullptr);

  // Runs the recorded commands one at a time, `rounds` times, each round
  // after `prepare`, and gives each command's median time.
  Measured breakdown(Samples samples, const std::vector<TracedCommand>& commands,
                     const std::function<void()>& prepare) const;

  // The large fixtures carry the goal; the small ones are the reference the
  // growth is measured from.
  void add_scaled_row(const std::string& name, int size, const Samples& samples);

  // A scaling case: `measure` at the small size and at `large`, and the
  // growth line between them.
  void scaled(const std::string& name, int large, Measured (*measure)(Bench&, int));

  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
  [[nodiscard]] const std::vector<std::string>& usage_lines() const { return usage_lines_; }
  [[nodiscard]] const std::vector<std::string>& growth_lines() const { return growth_lines_; }

 private:
  Config config_;
  TempDir root_{"kiv-bench-"};
  std::vector<Row> rows_;
  std::vector<std::string> usage_lines_;
  std::vector<std::string> growth_lines_;
};

// git's output; fails the run when git fails.
std::string git_out(const std::vector<std::string>& args);
// The commit HEAD of the repository at `dir`.
std::string head_of(const std::filesystem::path& dir);

// The seed repository of KIV_HOME, made by the store when it is not there.
std::filesystem::path make_seed();

// One run of a baseline script by /bin/sh; fails the run when the script
// fails.
Sample time_script(const std::filesystem::path& script);

// A script kept in the repository, its own "# " comment lines left out and
// each placeholder replaced.
std::string fixed_script(const char* file,
                         const std::vector<std::pair<std::string, std::string>>& values);

// "12.3 s": the time since `start`.
std::string seconds_since(Clock::time_point start);

// Ours: commit_agent_payload of one changed file. The baseline: the
// recorded command lines of the same operation, replayed by /bin/sh on the
// same worktree. Both make one new change of payload.txt each time, so
// each starts from the same kind of state: one more commit on the branch.
// `own_process`: each commit by a program of its own; `uncommitted`: the
// worktree keeps files the agent has not committed. (case_commit.cpp)
Measured measure_commit(Bench& bench, const std::filesystem::path& dir, const std::string& agent,
                        int runs, const std::optional<std::filesystem::path>& remote,
                        bool own_process = false, bool uncommitted = false);

// `agents` agents in the seed, agent0001 made by git with the line the
// store runs; the others get the files `git worktree add` writes for a
// linked worktree (its administrative directory and the `.git` file), and
// their branches come from one update-ref, since a thousand `worktree add`
// runs take minutes (each checks every other worktree). `git worktree
// list` then has to see every one of them.
// (case_agents.cpp, and the commit-before case)
void make_agents(const std::filesystem::path& dir, const std::filesystem::path& seed, int agents);

// A payload commit on the branch of `agent`, which `make_stream` fills
// through fast-import with `size` of `unit` (commits, files).
Measured imported_branch(Bench& bench, const std::string& name, int size, const std::string& unit,
                         const std::string& slug, const std::string& agent,
                         const std::function<std::string()>& make_stream);

// One case: the name --only knows it by, and what runs it.
struct Case {
  std::string_view slug;
  void (*run)(Bench& bench);
};

// The cases, each in case_<its slug>.cpp; the four payload commit cases
// share case_commit.cpp.
void case_spawn(Bench& bench);
void case_heap(Bench& bench);
void case_deadline(Bench& bench);
void case_sync_off(Bench& bench);
void case_sync_on(Bench& bench);
void case_uncommitted(Bench& bench);
void case_sync_net(Bench& bench);
void case_commit_before(Bench& bench);
void case_commit_process(Bench& bench);
void case_durable(Bench& bench);
void case_agents(Bench& bench);
void case_history(Bench& bench);
void case_files(Bench& bench);
void case_status(Bench& bench);

}  // namespace kiv::bench
