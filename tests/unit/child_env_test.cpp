// What the store's git children see of the caller's environment.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "git/child_env.hpp"

namespace kiv {
namespace {

// What every child gets after the caller's variables.
const std::vector<std::string> kAdded{"LC_ALL=C", "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never",
                                      "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never"};

std::vector<std::string> with_added(std::vector<std::string> env) {
  env.insert(env.end(), kAdded.begin(), kAdded.end());
  return env;
}

TEST(ChildEnvironment, KeepsTheCallersSettingsAndDropsWhatWouldRedirectGitOrPrompt) {
  struct Case {
    std::string_view entry;
    bool kept;
  };
  const std::vector<Case> cases{
      {"PATH=/usr/bin", true},
      {"HOME=/home/u", true},
      {"GIT_SSH_COMMAND=ssh -i key", true},
      {"SSH_AUTH_SOCK=/run/user/1000/agent", true},
      {"DISPLAY=:0", true},
      {"LANG=de_DE.UTF-8", true},
      {"GIT_DIRECTORY_LIKE=x", true},  // only exact names are dropped
      {"GIT_DIR=/project/.git", false},
      {"GIT_WORK_TREE=/project", false},
      {"GIT_INDEX_FILE=/project/.git/index", false},
      {"GIT_OBJECT_DIRECTORY=/project/.git/objects", false},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES=/elsewhere", false},
      {"GIT_COMMON_DIR=/project/.git", false},
      {"GIT_NAMESPACE=ns", false},
      {"GIT_PREFIX=sub/", false},
      {"GIT_CONFIG_PARAMETERS='core.hooksPath'='x'", false},
      {"GIT_CONFIG_COUNT=1", false},
      // The user's choice of configuration files reaches the commands that
      // talk to the remote; local ones replace it (store_environment()).
      {"GIT_CONFIG_GLOBAL=/home/u/.gitconfig", true},
      {"GIT_CONFIG_SYSTEM=/etc/gitconfig", true},
      {"GIT_CONFIG_NOSYSTEM=0", true},
      {"GIT_AUTHOR_NAME=someone", false},
      {"GIT_AUTHOR_EMAIL=someone@example.com", false},
      {"GIT_AUTHOR_DATE=2000-01-01", false},
      {"GIT_COMMITTER_NAME=someone", false},
      {"GIT_COMMITTER_EMAIL=someone@example.com", false},
      {"GIT_COMMITTER_DATE=2000-01-01", false},
      {"LANGUAGE=de", false},
      {"LC_ALL=de_DE.UTF-8", false},
      {"GIT_ASKPASS=/usr/bin/ksshaskpass", false},
      {"SSH_ASKPASS=/usr/bin/ssh-askpass", false},
      {"SSH_ASKPASS_REQUIRE=force", false},
      {"GIT_TERMINAL_PROMPT=1", false},
      {"GCM_INTERACTIVE=always", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry));
    const auto env = detail::child_environment({"A=1", c.entry, "Z=2"});
    const std::vector<std::string> expected =
        with_added(c.kept ? std::vector<std::string>{"A=1", std::string(c.entry), "Z=2"}
                          : std::vector<std::string>{"A=1", "Z=2"});
    EXPECT_EQ(env, expected);
  }
}

// The store's own entries replace the caller's of the same name, wherever
// they stood.
TEST(ChildEnvironment, TheStoresEntriesReplaceTheCallersOfTheSameName) {
  const auto env = detail::child_environment({"A=1", "GIT_CONFIG_KEY_0=user.name", "Z=2"},
                                             {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=gc.auto"});
  std::vector<std::string> expected = with_added({"A=1", "Z=2"});
  expected.insert(expected.end(), {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=gc.auto"});
  EXPECT_EQ(env, expected);
}

// Every store command runs without automatic maintenance; a local one also
// without the user's global and system files, ignore rules and attributes.
TEST(ChildEnvironment, StoreCommandsSeeTheStoresSettingsLocalOnesNothingOfTheUsers) {
  EXPECT_EQ(detail::store_environment(false),
            (std::vector<std::string>{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=gc.auto",
                                      "GIT_CONFIG_VALUE_0=0", "GIT_CONFIG_KEY_1=maintenance.auto",
                                      "GIT_CONFIG_VALUE_1=false"}));
#ifdef _WIN32
  const std::string no_file = "NUL";
#else
  const std::string no_file = "/dev/null";
#endif
  EXPECT_EQ(detail::store_environment(true),
            (std::vector<std::string>{
                "GIT_CONFIG_GLOBAL=" + no_file, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_COUNT=4",
                "GIT_CONFIG_KEY_0=gc.auto", "GIT_CONFIG_VALUE_0=0",
                "GIT_CONFIG_KEY_1=maintenance.auto", "GIT_CONFIG_VALUE_1=false",
                "GIT_CONFIG_KEY_2=core.excludesFile", "GIT_CONFIG_VALUE_2=",
                "GIT_CONFIG_KEY_3=core.attributesFile", "GIT_CONFIG_VALUE_3="}));
}

}  // namespace
}  // namespace kiv
