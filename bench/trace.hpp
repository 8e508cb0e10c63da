// The shell baselines are never written by hand: each is recorded from the
// store itself. Wrappers named `git` and `hostname`, put first on PATH, log
// the program, its environment's locale variables, its arguments and what it
// was given on standard input, then run the real program. The baseline script
// replays the log with /bin/sh, so it runs exactly the command lines the store
// runs now, in the same order, with the same input.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kiv::bench {

struct TracedCommand {
  std::string program;  // "git" or "hostname"
  std::vector<std::string> args;
  std::string lc_all;         // the child's LC_ALL
  bool language_set = false;  // whether LANGUAGE was in the child's environment
  std::string input;  // a file with what it read on standard input; empty: none given
};

class Tracer {
 public:
  // Writes the wrappers into `dir` (created), pointing at the programs PATH
  // finds now.
  explicit Tracer(const std::filesystem::path& dir);

  // Runs `operation` with the wrappers first on PATH and returns what it
  // started, in order.
  std::vector<TracedCommand> record(const std::function<void()>& operation) const;

 private:
  std::filesystem::path bin_;
  std::filesystem::path log_;
};

// The commands as a /bin/sh script, with the environment the store gives its
// children (LC_ALL=C, no LANGUAGE). Fails the run when a traced command saw
// another environment, since the script would then not be the same work.
std::string replay_script(const std::vector<TracedCommand>& commands);

// Whether a command is `git ... <subcommand> ...` with `subcommand` among its
// arguments, for checks that the trace holds the work it should.
bool has_git_command(const std::vector<TracedCommand>& commands, const std::string& subcommand);

}  // namespace kiv::bench
