// Lines of the store on standard error.
#pragma once

#include <string_view>

namespace kiv::detail {

// Writes `line` and a line feed to standard error in one write, so that lines
// from several threads or processes do not interleave. Failures are ignored:
// there is nowhere left to report them.
void write_stderr_line(std::string_view line) noexcept;

}  // namespace kiv::detail
