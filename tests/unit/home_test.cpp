// Home root resolution, the directories each path creates, path text and the
// atomic write.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "kiv/owlery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.insert(fs::relative(entry.path(), root).native());
  }
  return found;
}

std::string octal(fs::perms perms) {
  std::ostringstream text;
  text << std::oct << std::setfill('0') << std::setw(4) << static_cast<unsigned>(perms);
  return text.str();
}

// The environment of one resolution, all three variables set or unset.
struct EnvCase {
  const char* name;
  std::optional<std::string> kiv_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;
  std::string expected;  // relative to the temporary directory, or the stop message
  bool stops = false;
};

TEST(HomeRoot, ResolutionFromTheEnvironment) {
  const TempDir temp;
  const std::string t = temp.path().native();
  const EnvCase cases[] = {
      {"KIV_HOME wins", t + "/home", t + "/local", t + "/profile", "home"},
      {"KIV_HOME nested and missing", t + "/a/b/c", std::nullopt, std::nullopt, "a/b/c"},
      {"KIV_HOME empty counts as unset", "", t + "/local", std::nullopt, "local/kiv"},
      {"KIV_HOME not UTF-8 counts as unset", t + "/\xff", t + "/local", std::nullopt, "local/kiv"},
      {"LOCALAPPDATA", std::nullopt, t + "/local", std::nullopt, "local/kiv"},
      {"LOCALAPPDATA empty falls to USERPROFILE", std::nullopt, "", t + "/profile",
       "profile/AppData/Local/kiv"},
      {"USERPROFILE", std::nullopt, std::nullopt, t + "/profile", "profile/AppData/Local/kiv"},
      {"none", std::nullopt, std::nullopt, std::nullopt,
       "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE not present", true},
      {"USERPROFILE not UTF-8", std::nullopt, std::nullopt, "\xff",
       "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE not valid Unicode", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv home("KIV_HOME", c.kiv_home);
    const ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    const ScopedEnv profile("USERPROFILE", c.user_profile);
    if (c.stops) {
      try {
        static_cast<void>(home_root());
        ADD_FAILURE() << "home_root() did not stop";
      } catch (const FatalStop& stop) {
        EXPECT_STREQ(stop.what(), c.expected.c_str());
      }
      continue;
    }
    const fs::path root = home_root();
    EXPECT_EQ(root, temp.path() / c.expected);
    EXPECT_TRUE(fs::is_directory(root));
  }
}

TEST(HomeRoot, ExistingFileIsTakenAsItIs) {
  const TempDir temp;
  testing::write_text(temp.path() / "file", "x");
  const ScopedEnv home("KIV_HOME", (temp.path() / "file").native());
  EXPECT_EQ(home_root(), temp.path() / "file");
  EXPECT_TRUE(fs::is_regular_file(temp.path() / "file"));
}

TEST(HomeRoot, UncreatableDirectoriesStop) {
  const TempDir temp;
  testing::write_text(temp.path() / "file", "x");
  {
    const ScopedEnv home("KIV_HOME", (temp.path() / "file" / "below").native());
    try {
      static_cast<void>(home_root());
      ADD_FAILURE() << "home_root() did not stop";
    } catch (const FatalStop& stop) {
      EXPECT_TRUE(
          std::string_view(stop.what())
              .starts_with("Failed to create KIV_HOME directory: IoError { kind: NotADirectory"))
          << stop.what();
    }
  }
  const ScopedEnv home("KIV_HOME", temp.path().native());
  // A dangling link where the directory belongs: nothing readable exists
  // there, and nothing can be created either.
  fs::create_symlink(temp.path() / "nowhere", temp.path() / "owlery");
  testing::write_text(temp.path() / "psyche", "a file, not a directory");
  const std::pair<std::function<fs::path()>, std::string> stops[] = {
      {owlery_dir, "Failed to create owlery directory: "},
      {tracked_dir, "Failed to create psyche directory: "},
      {seed_repo_dir, "Failed to create psyche directory: "},
  };
  for (const auto& [operation, message] : stops) {
    SCOPED_TRACE(message);
    try {
      static_cast<void>(operation());
      ADD_FAILURE() << "did not stop";
    } catch (const FatalStop& stop) {
      EXPECT_TRUE(std::string_view(stop.what()).starts_with(message)) << stop.what();
    }
  }
}

// The agents' memories are the user's alone: every directory the store makes
// for a home is 0700, whatever the umask lets through, while one that was
// there before keeps its mode.
TEST(HomeRoot, DirectoriesItCreatesArePrivateExistingOnesKeepTheirMode) {
  struct Umask {
    mode_t previous = ::umask(022);
    ~Umask() { ::umask(previous); }
  } const usual_umask;
  const std::vector<std::string> chain = {
      "a", "a/b", "a/b/home", "a/b/home/owlery", "a/b/home/psyche", "a/b/home/psyche/tracked"};
  const struct {
    const char* name;
    std::map<std::string, fs::perms> before;  // each created in the order of `chain`
  } cases[] = {
      {"nothing there", {}},
      {"a parent of the root there", {{"a", fs::perms(0755)}}},
      {"the root there", {{"a", fs::perms(0755)}, {"a/b", fs::perms(0755)},
                          {"a/b/home", fs::perms(0711)}}},
      {"psyche there",
       {{"a", fs::perms(0755)}, {"a/b", fs::perms(0755)}, {"a/b/home", fs::perms(0755)},
        {"a/b/home/psyche", fs::perms(0750)}}},
      {"all there", {{"a", fs::perms(0755)}, {"a/b", fs::perms(0775)},
                     {"a/b/home", fs::perms(0755)}, {"a/b/home/owlery", fs::perms(0755)},
                     {"a/b/home/psyche", fs::perms(0755)},
                     {"a/b/home/psyche/tracked", fs::perms(0777)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir base;
    for (const auto& dir : chain) {
      if (const auto it = c.before.find(dir); it != c.before.end()) {
        fs::create_directory(base.path() / dir);
        fs::permissions(base.path() / dir, it->second);
      }
    }
    const ScopedEnv home("KIV_HOME", (base.path() / "a/b/home").native());
    static_cast<void>(owlery_dir());
    static_cast<void>(tracked_dir());
    for (const auto& dir : chain) {
      SCOPED_TRACE(dir);
      const auto it = c.before.find(dir);
      const fs::perms expected = it == c.before.end() ? fs::perms::owner_all : it->second;
      EXPECT_EQ(octal(fs::status(base.path() / dir).permissions()), octal(expected));
    }
  }
}

TEST(Layout, PathsAndTheDirectoriesEachCreates) {
  const std::set<std::string> tracked{"psyche", "psyche/tracked"};
  const std::set<std::string> owlery{"owlery"};
  const struct {
    const char* name;
    std::function<fs::path()> operation;
    std::string path;
    std::set<std::string> created;
  } cases[] = {
      {"home_root", home_root, "", {}},
      {"settings_path", settings_path, "settings.json", {}},
      {"owlery_dir", owlery_dir, "owlery", owlery},
      {"legacy_info_path", [] { return legacy_info_path("tovan"); }, "owlery/tovan/info.json",
       owlery},
      {"tracked_dir", tracked_dir, "psyche/tracked", tracked},
      {"seed_repo_dir", seed_repo_dir, "psyche/tracked/seed", tracked},
      {"agent_dir", [] { return agent_dir("tovan"); }, "psyche/tracked/agents/tovan", tracked},
      {"project_dir", [] { return project_dir("kiv"); }, "psyche/tracked/projects/kiv", tracked},
      {"member_dir agent", [] { return member_dir(TrackedKind::Agent, "x"); },
       "psyche/tracked/agents/x", tracked},
      {"member_dir project", [] { return member_dir(TrackedKind::Project, "x"); },
       "psyche/tracked/projects/x", tracked},
      {"agent_info_path", [] { return agent_info_path("tovan"); },
       "psyche/tracked/agents/tovan/info.json", tracked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path path = c.operation();
    EXPECT_EQ(path, c.path.empty() ? home.path() : home.path() / c.path);
    EXPECT_EQ(entries_below(home.path()), c.created);
  }
}

TEST(Layout, KindNamesAndBranches) {
  EXPECT_EQ(kind_dir_name(TrackedKind::Agent), "agents");
  EXPECT_EQ(kind_dir_name(TrackedKind::Project), "projects");
  EXPECT_EQ(branch_name(TrackedKind::Agent, "tovan"), "a-tovan");
  EXPECT_EQ(branch_name(TrackedKind::Project, "kiv"), "p-kiv");
}

TEST(NormalizePath, SlashesAndOneExtendedLengthPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\a\\kiv", "C:/Users/a/kiv"},
      {"\\\\?\\C:\\Users\\a", "C:/Users/a"},
      {"//?///?/x", "//?/x"},
      {"a//?/b", "a//?/b"},
      {"rel\\dir/file", "rel/dir/file"},
      {"/home/a/\xff", "/home/a/\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_path(in), out);
  }
}

TEST(WriteAtomic, ReplacesInOneStepAndLeavesNoTemporaryFile) {
  const TempDir dir;
  const fs::path target = dir.path() / "info.json";
  ASSERT_TRUE(write_atomic(target, "first").has_value());
  ASSERT_TRUE(write_atomic(target, "second").has_value());
  EXPECT_EQ(testing::slurp(target), "second");
  EXPECT_EQ(entries_below(dir.path()), std::set<std::string>{"info.json"});

  const fs::path odd = dir.path() / "\xff";
  ASSERT_TRUE(write_atomic(odd, "x").has_value());
  EXPECT_EQ(testing::slurp(odd), "x");
  EXPECT_EQ(entries_below(dir.path()), (std::set<std::string>{"info.json", "\xff"}));
}

// Whichever step fails, the target keeps its content and no temporary file is
// left beside it.
TEST(WriteAtomic, FailureLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // returns the target
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"the rename cannot replace a non-empty directory",
       [](const fs::path& root) {
         fs::create_directories(root / "info.json" / "inside");
         return root / "info.json";
       },
       {"info.json", "info.json/inside"}},
      {"the parent directory is missing",
       [](const fs::path& root) { return root / "missing" / "info.json"; },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path target = c.prepare(dir.path());

    EXPECT_FALSE(write_atomic(target, "new").has_value());
    EXPECT_EQ(entries_below(dir.path()), c.left);
  }
}

}  // namespace
}  // namespace kiv
