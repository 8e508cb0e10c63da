// The `status` case: kiv-store's status of a home of many agents, beside the
// same git commands replayed by /bin/sh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace kiv::bench {

struct StatusCase {
  std::vector<Row> rows;  // the small home (reference) and the large one
  std::string growth;     // lines saying what one more worktree costs
};

// Measures store_status() on homes of `small` and `large` agents under
// `root` (each with KIV_HOME of its own), `runs` times each, interleaved
// with the recorded baseline.
StatusCase run_status_case(const std::filesystem::path& root, int small, int large, int runs,
                           bool show_scripts);

}  // namespace kiv::bench
