// Paths of the home for looking only. tracked_dir() and member_dir() create
// psyche/tracked when it is missing, which would make a status or a repair
// plan change the home it looks at.
#pragma once

#include <filesystem>
#include <string_view>

#include "kiv/owlery.hpp"

namespace kiv::detail {

// home_root()/psyche/tracked, created or not.
std::filesystem::path tracked_dir_as_is();
// tracked_dir_as_is()/{agents,projects}/<id>.
std::filesystem::path member_dir_as_is(TrackedKind kind, std::string_view id);

}  // namespace kiv::detail
