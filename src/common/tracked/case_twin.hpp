// Ids that differ only by case name one directory, and one loose ref, on a
// file system that ignores case (Windows, macOS): a second agent "Tovan"
// beside "tovan" would commit into tovan's worktree there. A new member whose
// id has such a twin among the existing ones is refused on every system,
// since the branches go to every machine that syncs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/owlery.hpp"

namespace kiv::detail {

// The name of an existing member of `kind` that equals `id` but for the case
// of its letters, when `id` itself is not one yet; std::nullopt otherwise
// (also when the members cannot be listed: the worktree request then fails
// or succeeds on its own).
std::optional<std::string> case_twin_of_new_member(TrackedKind kind, std::string_view id);

}  // namespace kiv::detail
