// kiv-store: see and mend kiv's tracked store. Parses the command line and
// hands over to the commands, which call the library and print.

// GCC 12 takes an inlined std::string in CLI11's split() for a possible null
// dereference; the header is Debian's, not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "completion.hpp"
#include "kiv/owlery.hpp"
#include "kiv/status.hpp"
#include "output.hpp"

namespace {

using namespace kiv::tool;

// Printed as the help's footer via app.footer.
constexpr const char* kExitTable =
    "Exit status: 0 all is well; 1 something needs a person (a problem found, a step\n"
    "that failed, no kiv home); 2 a usage error (unknown command or option, an\n"
    "invalid or unknown id); 130 stopped by Ctrl-C (143 by SIGTERM).\n"
    "An ID that begins with '-' goes after '--': kiv-store status -- -tovan.\n"
    "The home is KIV_HOME, else $XDG_DATA_HOME/kiv, else ~/.local/share/kiv.";

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
std::size_t distance(std::string_view a, std::string_view b) {
  // Optimal string alignment distance: d[i][j] holds the edits between a's first i and b's first j
  // characters, where a swap of two neighbours counts as one edit. "stauts" → "status" is 1,
  // through the "ut"/"tu" swap.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Turning a prefix into the empty string, or back, costs one edit per character.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The command a mistyped `word` most likely meant; none when nothing is close.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // Only names within two edits qualify. The strict < keeps the first of equally near names, so
  // the order of `names` decides ties.
  std::size_t best_distance = 3;  // at most two edits away
  for (const std::string& name : names) {
    // A prefix of two or more characters counts as one edit: "rep" → "repair" is 1. A single
    // letter goes through the full distance.
    const std::size_t d = name.starts_with(word) && word.size() >= 2 ? 1 : distance(word, name);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

// Commands whose group is empty, such as `ids`, are left out, so they are neither suggested nor
// completed.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (!sub->get_group().empty()) names.push_back(sub->get_name());
  }
  return names;
}

// The positional's name (ID, COMMAND, SHELL, URL) chooses the operand. Named options are collected
// with their dashes. Visible subcommands are described recursively.
kiv::tool::CompletionCommand describe_for_completion(const CLI::App& app) {
  CompletionCommand command;
  command.name = app.get_name();
  command.description = app.get_description();
  for (const CLI::Option* option : app.get_options({})) {
    if (option->get_positional()) {
      const std::string name = option->get_name(true);
      if (name == "ID") command.operand = CompletionCommand::Operand::Ids;
      if (name == "COMMAND") command.operand = CompletionCommand::Operand::Commands;
      if (name == "SHELL") command.operand = CompletionCommand::Operand::Shells;
      if (name == "URL") command.operand = CompletionCommand::Operand::Url;
      continue;
    }
    std::vector<std::string> names;
    // Short names get one dash and long names two, e.g. {"-n", "--max-count"}.
    for (const std::string& s : option->get_snames()) names.push_back("-" + s);
    for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
    command.options.insert(command.options.end(), names.begin(), names.end());
    // Flags report a type size of 0 in CLI11, so only options that take a value go in
    // value_options.
    if (option->get_type_size() != 0) {
      command.value_options.insert(command.value_options.end(), names.begin(), names.end());
    }
  }
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (!sub->get_group().empty()) command.subcommands.push_back(describe_for_completion(*sub));
  }
  return command;
}

// "unknown command ..." with the nearest one, or the hint for an ID that
// begins with '-'.
std::string usage_hint(const std::vector<std::string>& args, const CLI::App&) {
  // Matches an argument like "-tovan" whose text after the dash is a valid ID; anything starting
  // "--" is not matched.
  for (const std::string& arg : args) {
    if (arg.size() > 1 && arg[0] == '-' && arg != "--" && kiv::is_valid_id(arg.substr(1)) &&
        !arg.starts_with("--")) {
      return "; an ID that begins with '-' goes after '--' (kiv-store status -- " + arg + ")";
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"See and mend kiv's tracked store.", "kiv-store"};
  app.footer(kExitTable);
  // The version text is "kiv-store " followed by KIV_STORE_VERSION.
  app.set_version_flag("--version", std::string("kiv-store ") + KIV_STORE_VERSION);
  app.set_help_flag("-h,--help", "Print this help and exit");

  Context context;
  std::string colour = "auto";
  std::vector<std::string> ids;
  bool now = false;
  bool dry_run = false;
  bool rewire = false;
  bool attention = false;
  bool no_check = false;
  std::string log_id;
  // Kept as text and handed to run_log as it is; the default is 20.
  std::string count = "20";
  std::string url;
  std::string topic;
  std::string shell;

  app.add_option("--color", colour, "Colour: never, auto (a terminal, NO_COLOR unset) or always")
      ->check(CLI::IsMember({"never", "auto", "always"}))
      ->option_text("WHEN");
  app.add_flag("-v,--verbose", context.verbose, "Show git's and the store's messages whole");
  // Every command's --json writes into the one context.json; only one command runs per call.
  const auto json_flag = [&](CLI::App* command) {
    command->add_flag("--json", context.json, "Print one JSON document (with a \"schema\" member)");
  };

  auto* status = app.add_subcommand(
      "status", "Show the home, the seed repository, each worktree and the sync's health");
  status->add_option("ID", ids, "Agents or projects to show (default: all)");
  status->add_flag("--attention", attention, "Show only the rows that need a person");
  json_flag(status);

  auto* log = app.add_subcommand("log", "Show an agent's payload commits with their provenance");
  log->add_option("ID", log_id, "The agent")->required();
  log->add_option("-n,--max-count", count, "How many commits, newest first (1 to 100000; 20)")
      ->option_text("N");
  json_flag(log);

  auto* sync = app.add_subcommand("sync", "Sync agents' branches with the remote now");
  // The word "enable" or "disable" would be parsed as the nested subcommand, hence the note about
  // '--'.
  sync->add_option("ID", ids, "Agents to sync (default: all; an agent named enable or disable "
                              "goes after '--')");
  sync->add_flag("--now", now, "Ignore the retry window a failure opened");
  json_flag(sync);
  auto* enable = sync->add_subcommand(
      "enable", "Turn sync on towards URL, once the remote answers, and point origin at it");
  enable->add_option("URL", url, "The remote repository")->required();
  // resume's --no-check binds the same `no_check`; only one of the two commands is parsed per run.
  enable->add_flag("--no-check", no_check, "Do not ask the remote first");
  json_flag(enable);
  auto* disable = sync->add_subcommand("disable", "Turn sync off (the remote is kept)");
  json_flag(disable);

  auto* repair = app.add_subcommand(
      "repair",
      "Remove stale git lock files, migrate a legacy layout, complete an incomplete seed, prune "
      "dead worktree registrations, end interrupted rebases, put back files a sync left in the "
      "stash, put back a branch, make worktrees of member directories that are none and run "
      "git gc in the seed when it needs it");
  repair->add_flag("--dry-run", dry_run, "Only print what would be done; change nothing");
  repair->add_flag("--rewire", rewire,
                   "Also point an origin that differs at the configured remote");
  json_flag(repair);

  auto* resume = app.add_subcommand(
      "resume", "Turn a failing sync back on and clear its failures, once the remote answers");
  resume->add_flag("--no-check", no_check, "Do not ask the remote first");
  json_flag(resume);

  auto* help = app.add_subcommand("help", "Show the help of kiv-store or of one command");
  help->add_option("COMMAND", topic, "The command");

  auto* completion =
      app.add_subcommand("completion", "Print the shell completion script for SHELL");
  completion->add_option("SHELL", shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));

  // For the completion scripts: the ids of the home's members, one a line.
  auto* list_ids = app.add_subcommand("ids", "")->group("");

  // Options of the program (--color, -v) may also follow the command.
  for (CLI::App* command : app.get_subcommands({})) {
    // Each command refuses unknown arguments itself. With fallthrough they pass up to the program,
    // which allows extras and keeps them in remaining(), checked below.
    command->allow_extras(false);
    command->fallthrough();
    for (CLI::App* sub : command->get_subcommands({})) sub->fallthrough();
  }
  app.allow_extras();
  app.fallthrough();
  // Zero or one command. With none, the help or an unknown-word error follows.
  app.require_subcommand(0, 1);

  // Copied before parsing, for usage_hint.
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Exit code 0 marks --help and --version, which CLI11 prints through app.exit.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    error_line(std::string(e.what()) + usage_hint(args, app) + " (see kiv-store help)");
    return kUsage;
  }

  // The IsMember check admits only the three words, so anything not "always" or "never" is "auto".
  context.colour = colour == "always"  ? ColourMode::Always
                   : colour == "never" ? ColourMode::Never
                                       : ColourMode::Auto;

  // With the program's options allowed after a command, what the command
  // did not know falls through to the program, which keeps it aside.
  if (!app.get_subcommands().empty() && !app.remaining().empty()) {
    // Only the first leftover word is reported, e.g. "unknown option '--foo' for status".
    const std::string word = app.remaining().front();
    error_line((word.starts_with("-") ? "unknown option " : "unexpected argument ") +
               kiv::quoted_form(word) + " for " + app.get_subcommands().front()->get_name() +
               usage_hint({word}, app) + " (see kiv-store help)");
    return kUsage;
  }
  // With no command, a bare `kiv-store` prints the help yet still returns kUsage.
  if (app.get_subcommands().empty()) {
    const auto extra = app.remaining();
    if (extra.empty()) {
      std::cout << app.help();
      return kUsage;
    }
    const std::string& word = extra.front();
    if (word.starts_with("-")) {
      error_line("unknown option " + kiv::quoted_form(word) + " (see kiv-store help)");
    } else if (const auto guess = nearest(word, command_names(app))) {
      error_line("unknown command " + kiv::quoted_form(word) + "; did you mean " + *guess +
                 "? (see kiv-store help)");
    } else {
      error_line("unknown command " + kiv::quoted_form(word) + " (see kiv-store help)");
    }
    return kUsage;
  }

  try {
    // The topic must be a visible command. `ids` is not among command_names, so `help ids` gets
    // the "no command" error.
    if (help->parsed()) {
      if (topic.empty()) {
        std::cout << app.help();
        return kOk;
      }
      const auto names = command_names(app);
      if (std::ranges::find(names, topic) == names.end()) {
        const auto guess = nearest(topic, names);
        error_line("no command " + kiv::quoted_form(topic) +
                   (guess ? "; did you mean " + *guess + "?" : std::string()));
        return kUsage;
      }
      std::cout << app.get_subcommand(topic)->help();
      return kOk;
    }
    if (completion->parsed()) {
      // The SHELL check admits only the names completion_script handles, so the optional holds a
      // script here.
      std::cout << *completion_script(shell, describe_for_completion(app));
      return kOk;
    }
    if (list_ids->parsed()) {
      // Without a usable home, nothing is printed, so a completion offers no IDs.
      if (!kiv::check_home().usable) return kAttention;
      for (const kiv::Member& member : kiv::list_members()) std::cout << member.id << '\n';
      return kOk;
    }
    if (status->parsed()) return run_status(context, ids, attention);
    if (log->parsed()) return run_log(context, log_id, count);
    // enable and disable are tested before sync because giving either one marks sync as parsed
    // too.
    if (enable->parsed()) return run_sync_enable(context, url, !no_check);
    if (disable->parsed()) return run_sync_disable(context);
    if (sync->parsed()) return run_sync(context, ids, now);
    if (repair->parsed()) return run_repair(context, dry_run, rewire);
    if (resume->parsed()) return run_resume(context, !no_check);
  } catch (const kiv::FatalStop& stop) {
    error_line(stop.what());
    return kAttention;
  } catch (const std::exception& e) {
    error_line(e.what());
    return kAttention;
  }
  // Reached only when no parsed command matches any of the branches above.
  return kUsage;
}
