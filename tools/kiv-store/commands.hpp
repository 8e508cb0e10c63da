// The commands of kiv-store. Each returns the program's exit status: 0 when
// all is well, 1 when something needs a person (or failed), 2 for a usage
// error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kiv::tool {

inline constexpr int kOk = 0;
inline constexpr int kAttention = 1;
inline constexpr int kUsage = 2;

int run_status(const std::vector<std::string>& ids, bool json);
int run_log(const std::string& id, std::size_t count, bool json);
int run_sync(const std::vector<std::string>& ids, bool now);
int run_repair(bool dry_run, bool rewire, bool json);
int run_resume();

}  // namespace kiv::tool
