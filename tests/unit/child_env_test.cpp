// What the store's git children see of the caller's environment.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "git/child_env.hpp"

namespace kiv {
namespace {

TEST(ChildEnvironment, KeepsTheCallersSettingsAndDropsWhatWouldRedirectGit) {
  struct Case {
    std::string_view entry;
    bool kept;
  };
  const std::vector<Case> cases{
      {"PATH=/usr/bin", true},
      {"HOME=/home/u", true},
      {"GIT_CONFIG_GLOBAL=/home/u/.gitconfig", true},
      {"GIT_SSH_COMMAND=ssh -i key", true},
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
      {"GIT_AUTHOR_NAME=someone", false},
      {"GIT_AUTHOR_EMAIL=someone@example.com", false},
      {"GIT_AUTHOR_DATE=2000-01-01", false},
      {"GIT_COMMITTER_NAME=someone", false},
      {"GIT_COMMITTER_EMAIL=someone@example.com", false},
      {"GIT_COMMITTER_DATE=2000-01-01", false},
      {"LANGUAGE=de", false},
      {"LC_ALL=de_DE.UTF-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry));
    const auto env = detail::child_environment({"A=1", c.entry, "Z=2"});
    const std::vector<std::string> expected =
        c.kept ? std::vector<std::string>{"A=1", std::string(c.entry), "Z=2", "LC_ALL=C"}
               : std::vector<std::string>{"A=1", "Z=2", "LC_ALL=C"};
    EXPECT_EQ(env, expected);
  }
}

}  // namespace
}  // namespace kiv
