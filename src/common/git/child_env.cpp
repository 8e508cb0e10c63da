/*
 * Builds the environment for the store's git child processes. child_environment() keeps a parent
 * "NAME=VALUE" entry only when is_scrubbed_variable() passes it over and `extra` does not set the
 * same name, then appends its own fixed entries and `extra` last. store_environment() is
 * independent of it and returns configuration entries meant to go beside it.
 */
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

// What would make git or ssh ask a person; replaced by values that do not.
constexpr std::array<std::string_view, 5> kPromptVariables{
    "GIT_ASKPASS", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "GIT_TERMINAL_PROMPT", "GCM_INTERACTIVE"};

// Each entry pairs with a name in kPromptVariables. SSH_ASKPASS has no entry here, so it is simply
// dropped.
constexpr std::array<std::string_view, 4> kNoPrompt{
    "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never", "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never"};

#ifdef _WIN32
// A path that reads as an empty file, used as the global configuration of a local command.
constexpr std::string_view kNoFile = "NUL";
#else
constexpr std::string_view kNoFile = "/dev/null";
#endif

// The part before the first '='; "A=b=c" gives "A", and an entry with no '=' is its own name,
// since find returns npos and substr keeps the whole text.
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

bool is_scrubbed_variable(std::string_view name) noexcept {
  const auto listed = [name](const auto& list) {
    return std::ranges::find(list, name) != list.end();
  };
  return listed(kRepositoryVariables) || listed(kIdentityVariables) || listed(kLocaleVariables) ||
         listed(kPromptVariables);
}

std::vector<std::string> child_environment(const std::vector<std::string_view>& parent,
                                           const std::vector<std::string>& extra) {
  const auto set_by_extra = [&extra](std::string_view name) {
    return std::ranges::any_of(extra, [name](const std::string& e) { return name_of(e) == name; });
  };
  std::vector<std::string> env;
  // The +1 is the LC_ALL=C entry.
  env.reserve(parent.size() + kNoPrompt.size() + extra.size() + 1);
  for (const std::string_view entry : parent) {
    const std::string_view name = name_of(entry);
    if (!is_scrubbed_variable(name) && !set_by_extra(name)) env.emplace_back(entry);
  }
  // Appended after the filtered parent entries and before `extra`, so the fixed entries follow the
  // parent's in order; an `extra` entry removes only the parent's variable of its name, not these
  // fixed entries.
  env.emplace_back("LC_ALL=C");
  env.insert(env.end(), kNoPrompt.begin(), kNoPrompt.end());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> store_environment(bool local) {
  std::vector<std::pair<std::string_view, std::string_view>> settings{
      {"gc.auto", "0"},
      {"maintenance.auto", "false"},
  };
  std::vector<std::string> env;
  if (local) {
    env.push_back("GIT_CONFIG_GLOBAL=" + std::string(kNoFile));
    env.emplace_back("GIT_CONFIG_NOSYSTEM=1");
    settings.emplace_back("core.excludesFile", "");
    settings.emplace_back("core.attributesFile", "");
  }
  // Keys and values are numbered from 0 up to the count minus one. A local command has 4 settings
  // (indices 0 to 3), any other command 2.
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + std::string(settings[i].first));
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + std::string(settings[i].second));
  }
  return env;
}

}  // namespace kiv::detail
