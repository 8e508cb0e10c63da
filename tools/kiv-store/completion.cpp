/*
 * Builds a bash, zsh or fish completion script as text from a CompletionCommand tree.
 * completion_script picks the generator by shell name. Each generator walks the program's commands
 * and one further level of subcommands. Bash and zsh turn that walk into nested case branches over
 * the command and subcommand already typed; fish turns it into one `complete` rule per word. Small
 * helpers join words, single-quote text and turn an Operand into the words it completes to. Bash
 * and zsh share scan_words, which emits the loop that finds `cmd` and `sub`. Subcommands deeper
 * than the second level are not walked.
 */
#include "completion.hpp"

namespace kiv::tool {
namespace {

// The separator goes in only once `out` is non-empty, so an empty leading word adds none: {"",
// "a"} gives "a", and an empty vector gives "".
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : std::string(separator)) + word;
  return out;
}

// Single-quoted for any of the three shells (descriptions hold no quote
// of their own but may one day).
std::string quoted(std::string_view text) {
  // An embedded quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> names_of(const std::vector<CompletionCommand>& commands) {
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  return names;
}

// The words an operand completes to, as a shell expression.
std::string operand_words(CompletionCommand::Operand operand,
                          const std::vector<std::string>& commands) {
  // Ids is a command substitution the shell runs at completion time, with its errors sent to
  // /dev/null. Url and None give an empty string, so their branches only gain a trailing space.
  switch (operand) {
    case CompletionCommand::Operand::Ids:
      return "$(kiv-store ids 2>/dev/null)";
    case CompletionCommand::Operand::Commands:
      return joined(commands);
    case CompletionCommand::Operand::Shells:
      return "bash zsh fish";
    case CompletionCommand::Operand::Url:
    case CompletionCommand::Operand::None:
      break;
  }
  return {};
}

// `cmd` and `sub` from the words before the cursor; options that take a
// value skip it.
std::string scan_words(const CompletionCommand& program, std::string_view words,
                       std::string_view count, std::string_view index_start) {
  // Value options of the program and of each first-level command are merged into one list, so a
  // value-taking option typed under any command skips the word after it.
  std::vector<std::string> takes_value = program.value_options;
  for (const auto& c : program.subcommands) {
    takes_value.insert(takes_value.end(), c.value_options.begin(), c.value_options.end());
  }
  std::string out;
  out += "  local cmd='' sub='' i word skip=''\n";
  // index_start steps past the program name. COMP_WORDS counts from 0 and zsh's `words` from 1,
  // hence "1" and "2". The loop stops before the word under the cursor.
  out += "  for ((i = " + std::string(index_start) + "; i < " + std::string(count) + "; i++)); do\n";
  out += "    word=${" + std::string(words) + "[i]}\n";
  out += "    if [[ -n $skip ]]; then skip=''; continue; fi\n";
  out += "    case $word in\n";
  // With no value options this branch is left out rather than emitted with an empty pattern.
  if (!takes_value.empty()) out += "      " + joined(takes_value, "|") + ") skip=1 ;;\n";
  out += "      -*) ;;\n";
  // The first non-option word becomes the command and the second the subcommand; later words are
  // ignored.
  out += "      *) if [[ -z $cmd ]]; then cmd=$word; elif [[ -z $sub ]]; then sub=$word; fi ;;\n";
  out += "    esac\n";
  out += "  done\n";
  return out;
}

// Emits _kiv_store, which picks a candidate list by `cmd`/`sub` and filters it against the current
// word with compgen -W.
std::string bash(const CompletionCommand& program) {
  const auto commands = names_of(program.subcommands);
  std::string out =
      "# bash completion for kiv-store; written by `kiv-store completion bash`.\n"
      "_kiv_store() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local candidates=''\n";
  out += scan_words(program, "COMP_WORDS", "COMP_CWORD", "1");
  // The value of --color is completed before any command is looked at, and the function returns at
  // once.
  out += "  case $prev in\n      --color) COMPREPLY=($(compgen -W 'never auto always' -- \"$cur\")); return ;;\n  esac\n";
  out += "  case $cmd in\n";
  // Before any command is typed, all command names and program options are offered. A fixed list,
  // so it is single-quoted.
  out += "    '') candidates=" + quoted(joined(commands) + " " + joined(program.options)) + " ;;\n";
  for (const auto& c : program.subcommands) {
    // Program options are added to each command's own options because they may follow the command.
    std::string words = joined(c.options) + " " + joined(program.options);
    if (c.subcommands.empty()) {
      // Double quotes, so that the $(kiv-store ids ...) of an Ids operand expands when completion
      // runs.
      out += "    " + c.name + ") candidates=\"" + words + " " + operand_words(c.operand, commands) +
             "\" ;;\n";
      continue;
    }
    // A known subcommand offers only its own options and operand words, not the program's options.
    out += "    " + c.name + ")\n      case $sub in\n";
    for (const auto& s : c.subcommands) {
      out += "        " + s.name + ") candidates=\"" + joined(s.options) + " " +
             operand_words(s.operand, commands) + "\" ;;\n";
    }
    // `*` covers both no subcommand yet and an unknown one: it offers the subcommand names, the
    // command's words and its operand.
    out += "        *) candidates=\"" + joined(names_of(c.subcommands)) + " " + words + " " +
           operand_words(c.operand, commands) + "\" ;;\n      esac ;;\n";
  }
  out += "  esac\n";
  out += "  COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n}\n";
  out += "complete -F _kiv_store kiv-store\n";
  return out;
}

// Same shape as bash, but the command list carries descriptions for _describe, and candidates is
// an array fed to compadd.
std::string zsh(const CompletionCommand& program) {
  const auto commands = names_of(program.subcommands);
  std::string out =
      "#compdef kiv-store\n"
      "# zsh completion for kiv-store; written by `kiv-store completion zsh`.\n"
      "_kiv-store() {\n"
      "  local -a commands candidates\n"
      "  commands=(\n";
  // Each entry is "name:description", the form _describe splits at the colon.
  for (const auto& c : program.subcommands) out += "    " + quoted(c.name + ":" + c.description) + "\n";
  out += "  )\n";
  // CURRENT indexes the word under the cursor; words[1] is the program, so scanning starts at 2.
  out += scan_words(program, "words", "CURRENT", "2");
  out += "  if [[ ${words[CURRENT-1]} == --color ]]; then compadd -- never auto always; return; fi\n";
  out += "  case $cmd in\n";
  // The branch returns so that the final compadd of candidates does not run as well.
  out += "    '')\n      if [[ ${words[CURRENT]} == -* ]]; then compadd -- " + joined(program.options) +
         "; else _describe 'command' commands; fi\n      return ;;\n";
  for (const auto& c : program.subcommands) {
    const std::string words = joined(c.options) + " " + joined(program.options);
    if (c.subcommands.empty()) {
      out += "    " + c.name + ") candidates=(" + words + " " + operand_words(c.operand, commands) +
             ") ;;\n";
      continue;
    }
    out += "    " + c.name + ")\n      case $sub in\n";
    for (const auto& s : c.subcommands) {
      out += "        " + s.name + ") candidates=(" + joined(s.options) + " " +
             operand_words(s.operand, commands) + ") ;;\n";
    }
    out += "        *) candidates=(" + joined(names_of(c.subcommands)) + " " + words + " " +
           operand_words(c.operand, commands) + ") ;;\n      esac ;;\n";
  }
  out += "  esac\n";
  out += "  compadd -- $candidates\n}\n";
  // Autoloaded from fpath the file is the function's body; sourced, it
  // registers the function.
  out += "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
         "  _kiv-store \"$@\"\n"
         "else\n"
         "  compdef _kiv-store kiv-store\n"
         "fi\n";
  return out;
}

// Fish has no function here; each line registers one rule, and the `-n` conditions decide where it
// applies.
std::string fish(const CompletionCommand& program) {
  const auto commands = names_of(program.subcommands);
  std::string out = "# fish completion for kiv-store; written by `kiv-store completion fish`.\n";
  // Turns off file-name completion for every position.
  out += "complete -c kiv-store -f\n";
  // Each option becomes `-l name` or `-s letter` according to its prefix. --color also gets -x (it
  // needs an argument) and its three values.
  const auto option_lines = [&](const std::string& condition, const std::vector<std::string>& options) {
    for (const std::string& option : options) {
      out += "complete -c kiv-store -n " + quoted(condition) + " " +
             (option.starts_with("--") ? "-l " + option.substr(2) : "-s " + option.substr(1));
      if (option == "--color") out += " -x -a 'never auto always'";
      out += "\n";
    }
  };
  // The condition "true" makes the program's options apply after any command too.
  option_lines("true", program.options);
  for (const auto& c : program.subcommands) {
    // __fish_use_subcommand offers the command names only while no command has been typed.
    out += "complete -c kiv-store -n '__fish_use_subcommand' -a " + c.name + " -d " +
           quoted(c.description) + "\n";
    const std::string in_command = "__fish_seen_subcommand_from " + c.name;
    option_lines(in_command, c.options);
    // Ids is passed as a single-quoted '(...)' so fish runs it at completion time. Other operands
    // are a fixed quoted word list. None and Url give an empty string and add no rule.
    if (const std::string words = operand_words(c.operand, commands); !words.empty()) {
      out += "complete -c kiv-store -n " + quoted(in_command) + " -a " +
             (c.operand == CompletionCommand::Operand::Ids ? std::string("'(kiv-store ids 2>/dev/null)'")
                                                           : quoted(words)) +
             "\n";
    }
    for (const auto& s : c.subcommands) {
      out += "complete -c kiv-store -n " + quoted(in_command) + " -a " + s.name + " -d " +
             quoted(s.description) + "\n";
      // A subcommand's options apply only once both the command and the subcommand have been seen.
      option_lines(in_command + "; and __fish_seen_subcommand_from " + s.name, s.options);
    }
  }
  return out;
}

}  // namespace

// Any other name gives std::nullopt. main's SHELL check admits only these three names.
std::optional<std::string> completion_script(std::string_view shell,
                                             const CompletionCommand& program) {
  if (shell == "bash") return bash(program);
  if (shell == "zsh") return zsh(program);
  if (shell == "fish") return fish(program);
  return std::nullopt;
}

}  // namespace kiv::tool
