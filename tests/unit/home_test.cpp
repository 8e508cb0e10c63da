// Home root resolution, the directories each path creates, path text and the
// atomic write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "kiv/owlery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Sets the process's umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.insert(fs::relative(entry.path(), root).native());
  }
  return found;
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

// The temporary file starts with the umask's mode; a settings file kept
// private (0600) came out of one save readable by everyone (0644).
TEST(WriteAtomic, TheReplacementKeepsTheTargetsPermissionBits) {
  const struct {
    const char* name;
    std::optional<mode_t> before;  // std::nullopt: no target yet
    mode_t umask;
    mode_t after;
  } cases[] = {
      {"private file", 0600, 022, 0600},
      {"wider than the umask allows", 0666, 077, 0666},
      {"read-only file", 0444, 022, 0444},
      {"group bits and execute", 0750, 022, 0750},
      {"no target: the umask decides", std::nullopt, 027, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    if (c.before) {
      testing::write_text(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    const ScopedUmask mask(c.umask);

    ASSERT_TRUE(write_atomic(target, "new").has_value());

    EXPECT_EQ(testing::slurp(target), "new");
    EXPECT_EQ(stat_of(target).st_mode & 07777, c.after);
    EXPECT_EQ(entries_below(dir.path()), std::set<std::string>{"settings.json"});
  }
}

// Owner and group come along where the process may set them. Where it may not
// (an unprivileged writer replacing a file that someone else owns), the write
// still happens and the permission bits are kept all the same.
TEST(WriteAtomic, TheReplacementKeepsOwnerAndGroupWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the target another owner";
  const TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  testing::write_text(target, "old");
  ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  ASSERT_TRUE(write_atomic(target, "by root").has_value());
  EXPECT_EQ(stat_of(target).st_uid, 4242U);
  EXPECT_EQ(stat_of(target).st_gid, 4343U);
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0640U);

  // An unprivileged process in a directory it may write to: fchown is refused.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool dropped = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    ::_exit(!dropped ? 2 : write_atomic(target, "by nobody").has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges, 1: the write failed";
  EXPECT_EQ(testing::slurp(target), "by nobody");
  EXPECT_EQ(stat_of(target).st_uid, kNobody);
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0604U);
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
