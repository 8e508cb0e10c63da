#include "git/child_env.hpp"

#include <algorithm>
#include <array>

namespace kiv::detail {
namespace {

// git's `rev-parse --local-env-vars` (2.39) and GIT_NAMESPACE: what makes git
// work on a repository other than the one named with -C.
constexpr std::array<std::string_view, 17> kRepositoryVariables{
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
};

// What would replace the store's own commit identity (and dates).
constexpr std::array<std::string_view, 6> kIdentityVariables{
    "GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",
};

// Replaced by LC_ALL=C, or left out so that it cannot undo it.
constexpr std::array<std::string_view, 2> kLocaleVariables{"LC_ALL", "LANGUAGE"};

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

bool is_scrubbed_variable(std::string_view name) noexcept {
  const auto listed = [name](const auto& list) {
    return std::ranges::find(list, name) != list.end();
  };
  return listed(kRepositoryVariables) || listed(kIdentityVariables) || listed(kLocaleVariables);
}

std::vector<std::string> child_environment(const std::vector<std::string_view>& parent) {
  std::vector<std::string> env;
  env.reserve(parent.size() + 1);
  for (const std::string_view entry : parent) {
    if (!is_scrubbed_variable(name_of(entry))) env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

}  // namespace kiv::detail
