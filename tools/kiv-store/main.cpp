// kiv-store: see and mend kiv's tracked store. Parses the command line and
// hands over to the commands, which call the library and print.

// GCC 12 takes an inlined std::string in CLI11's split() for a possible null
// dereference; the header is Debian's, not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "kiv/owlery.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
  using namespace kiv::tool;
  CLI::App app{"See and mend kiv's tracked store (the home is KIV_HOME).", "kiv-store"};
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 all is well, 1 something needs a person or failed, 2 usage error.\n"
      "Run 'kiv-store COMMAND --help' for the options of a command.");

  std::vector<std::string> ids;
  bool json = false;
  bool now = false;
  bool dry_run = false;
  bool rewire = false;
  std::string log_id;
  std::size_t count = 20;

  auto* status = app.add_subcommand(
      "status", "Show the home, the seed repository, each worktree and the sync's health.");
  status->add_option("ID", ids, "Agents or projects to show (default: all)");
  status->add_flag("--json", json, "Print one JSON document");

  auto* log = app.add_subcommand("log", "Show an agent's payload commits with their provenance.");
  log->add_option("ID", log_id, "The agent")->required();
  log->add_option("-n,--max-count", count, "How many commits, newest first")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  log->add_flag("--json", json, "Print one JSON document");

  auto* sync = app.add_subcommand("sync", "Sync agents' branches with the remote now.");
  sync->add_option("ID", ids, "Agents to sync (default: all)");
  sync->add_flag("--now", now, "Ignore the retry window a failure opened");

  auto* repair = app.add_subcommand(
      "repair",
      "Complete an incomplete seed, prune dead worktree registrations, remove stale index "
      "locks, end interrupted rebases, put back files a sync left in the stash and make "
      "worktrees of member directories that hold files but are none.");
  repair->add_flag("--dry-run", dry_run, "Only print what would be done; change nothing");
  repair->add_flag("--rewire", rewire,
                   "Also point an origin that differs at the configured remote");
  repair->add_flag("--json", json, "Print one JSON document");

  auto* resume = app.add_subcommand(
      "resume", "Turn a failing sync back on and clear its failures, once the remote is back.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    error_line(std::string(e.what()) + " (see kiv-store --help)");
    return kUsage;
  }

  try {
    if (status->parsed()) return run_status(ids, json);
    if (log->parsed()) return run_log(log_id, count, json);
    if (sync->parsed()) return run_sync(ids, now);
    if (repair->parsed()) return run_repair(dry_run, rewire, json);
    if (resume->parsed()) return run_resume();
  } catch (const kiv::FatalStop& stop) {
    error_line(stop.what());
    return kAttention;
  } catch (const std::exception& e) {
    error_line(e.what());
    return kAttention;
  }
  return kUsage;
}
