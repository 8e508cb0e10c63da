// Paths of the home for looking only. tracked_dir() and member_dir() create
// psyche/tracked when it is missing, which would make a status or a repair
// plan change the home it looks at.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/owlery.hpp"
#include "kiv/status.hpp"

namespace kiv::detail {

// home_root()/psyche/tracked, created or not.
std::filesystem::path tracked_dir_as_is();
// tracked_dir_as_is()/{agents,projects}/<id>.
std::filesystem::path member_dir_as_is(TrackedKind kind, std::string_view id);

// The aside directories a salvage left in `kind_dir` (an agents or projects
// directory), by the id they belong to, each id's sorted.
std::map<std::string, std::vector<std::filesystem::path>, std::less<>> salvage_leftovers_in(
    const std::filesystem::path& kind_dir);

// list_members(), and the members that have nothing but an aside directory
// left (a salvage cut short before git made the worktree), in the same order.
std::vector<Member> members_and_leftovers();

}  // namespace kiv::detail
