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
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cases.hpp"
#include "support.hpp"

namespace kiv::bench {
namespace {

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

// Every case, in the order they run and their rows are printed.
constexpr Case kCases[] = {
    {"spawn", case_spawn},
    {"heap", case_heap},
    {"deadline", case_deadline},
    {"sync-off", case_sync_off},
    {"sync-on", case_sync_on},
    {"uncommitted", case_uncommitted},
    {"sync-net", case_sync_net},
    {"commit-before", case_commit_before},
    {"commit-process", case_commit_process},
    {"durable", case_durable},
    {"agents", case_agents},
    {"history", case_history},
    {"files", case_files},
    {"status", case_status},
};

bool selected(const Config& config, std::string_view slug) {
  return config.only.empty() || std::ranges::find(config.only, slug) != config.only.end();
}

// Runs the cases --only names (every case without it) and prints the table,
// what each run cost in scheduling and how the scaling cases grew.
void run(Bench& bench) {
  for (const Case& one : kCases) {
    if (selected(bench.config(), one.slug)) one.run(bench);
  }
  print_table(bench.rows());
  if (!bench.usage_lines().empty()) {
    std::cout << "\nper run: context switches of the bench and the children it reaped "
                 "(voluntary, involuntary), and the bench thread's wait for a CPU:\n";
    for (const std::string& line : bench.usage_lines()) std::cout << line;
  }
  if (bench.growth_lines().empty()) return;
  std::cout << "\ngrowth from the small fixture (" << kSmallScale << ") to the large one:\n";
  for (const std::string& line : bench.growth_lines()) std::cout << line;
}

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
    run(bench);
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
