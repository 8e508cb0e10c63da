// Shell completion for kiv-store, written from the program's own command
// and option definitions, so that a new option completes without anyone
// remembering to add it. IDs complete from `kiv-store ids`, which lists the
// members of the home without creating or changing anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::tool {

// What the completion of one command offers.
struct CompletionCommand {
  std::string name;
  std::string description;
  std::vector<std::string> options;         // every name, "--json", "-n", ...
  std::vector<std::string> value_options;   // those that take a value
  enum class Operand { None, Ids, Commands, Shells, Url } operand = Operand::None;
  std::vector<CompletionCommand> subcommands;
};

// The script for "bash", "zsh" or "fish"; std::nullopt for another shell.
std::optional<std::string> completion_script(std::string_view shell,
                                             const CompletionCommand& program);

}  // namespace kiv::tool
