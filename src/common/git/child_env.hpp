// The environment every child process of the store gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::detail {

// The child's environment from the parent's "NAME=VALUE" entries:
//   - LC_ALL=C and no LANGUAGE, so that the git messages the store matches
//     ("already exists", "Repository not found") are never translated;
//   - none of the variables that point git at another repository, index,
//     object store or namespace (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...,
//     git's own `rev-parse --local-env-vars` list and GIT_NAMESPACE): a store
//     running inside a hook of the user's project would otherwise read and
//     write the project's repository instead of its own;
//   - none of the author and committer variables (GIT_AUTHOR_NAME, ...), which
//     would override the identity the store gives its commits.
// Everything else is passed through in its order.
std::vector<std::string> child_environment(const std::vector<std::string_view>& parent);

// Whether the child environment leaves out the variable `name`.
bool is_scrubbed_variable(std::string_view name) noexcept;

}  // namespace kiv::detail
