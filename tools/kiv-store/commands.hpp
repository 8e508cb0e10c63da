// The commands of kiv-store. Each returns the program's exit status, one
// table for every command: 0 when all is well, 1 when something needs a
// person (or failed), 2 for a usage error; 128 + the signal's number when a
// signal stopped it (130 for Ctrl-C). Each command lives in a cmd_*.cpp of
// its own; what several of them print alike is in report.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "output.hpp"

namespace kiv::tool {

inline constexpr int kOk = 0;
inline constexpr int kAttention = 1;
inline constexpr int kUsage = 2;

// The version of every JSON document's shape; it changes only when a member
// changes its meaning or goes (new members may come within one version).
inline constexpr int kJsonSchema = 1;

// What every command is given besides its own arguments.
struct Context {
  bool json = false;
  bool verbose = false;  // git's and the library's messages whole
  ColourMode colour = ColourMode::Auto;
};

int run_status(const Context& context, const std::vector<std::string>& ids, bool attention_only);
int run_log(const Context& context, const std::string& id, const std::string& count);
int run_sync(const Context& context, const std::vector<std::string>& ids, bool now);
int run_sync_enable(const Context& context, const std::string& url, bool check);
int run_sync_disable(const Context& context);
int run_repair(const Context& context, bool dry_run, bool rewire);
int run_resume(const Context& context, bool check);

}  // namespace kiv::tool
