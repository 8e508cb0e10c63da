// Home root resolution, the directories each path creates, path text and the
// atomic write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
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

// Sets the process's umask for its lifetime.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, so one call both installs the new mask and saves the old
  // one. The destructor puts the old mask back. Copying is deleted so that it is restored only
  // once.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// When stat fails, this records a non-fatal failure that names the path. It then returns the
// zero-initialised struct, so checks on its fields fail instead of reading garbage.
struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Collects every file and directory at any depth below root, as paths relative to root, such as
// "info.json/inside". The root itself is not included, so a root with nothing in it gives an empty
// set.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // native() keeps the name's bytes as they are, so a name such as "\xff" compares byte for byte
    // with the expected set.
    found.insert(fs::relative(entry.path(), root).native());
  }
  return found;
}

// Prints the permission bits as four octal digits, so owner_all prints "0700" rather than 448. A
// failed comparison then reads as a file mode.
std::string octal(fs::perms perms) {
  std::ostringstream text;
  text << std::oct << std::setfill('0') << std::setw(4) << static_cast<unsigned>(perms);
  return text.str();
}

// The environment of one resolution: every variable it may read is set or
// unset by the case, so that nothing is ever made under the real home.
struct EnvCase {
  const char* name;
  // std::nullopt unsets the variable, while "" sets it to empty. The stop messages tell the two
  // apart ("not present" against "empty").
  std::optional<std::string> kiv_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::string expected;  // relative to the temporary directory, or the stop message
  // When true, the case expects home_root() to throw FatalStop, and expected is then the whole
  // message rather than a path.
  bool stops = false;
};

// The cases walk the order of precedence: KIV_HOME, then LOCALAPPDATA, then USERPROFILE, then
// XDG_DATA_HOME, then HOME. Empty, non-UTF-8 or relative values are passed over, and the stop
// message lists why XDG_DATA_HOME and HOME were each refused.
TEST(HomeRoot, ResolutionFromTheEnvironment) {
  const TempDir temp;
  const std::string t = temp.path().native();
  const std::string data = t + "/data";
  const std::string user = t + "/user";
  const std::optional<std::string> unset;
  // The text after this prefix gives one reason for XDG_DATA_HOME and one for HOME, in that order.
  const std::string linux_stop = "KIV_HOME, XDG_DATA_HOME or HOME must be set: ";
  const EnvCase cases[] = {
      {"KIV_HOME wins", t + "/home", t + "/local", t + "/profile", data, user, "home"},
      {"KIV_HOME nested and missing", t + "/a/b/c", unset, unset, unset, unset, "a/b/c"},
      {"KIV_HOME empty counts as unset", "", t + "/local", unset, data, user, "local/kiv"},
      {"KIV_HOME not UTF-8 counts as unset", t + "/\xff", t + "/local", unset, data, user,
       "local/kiv"},
      {"LOCALAPPDATA", unset, t + "/local", unset, data, user, "local/kiv"},
      {"LOCALAPPDATA empty falls to USERPROFILE", unset, "", t + "/profile", data, user,
       "profile/AppData/Local/kiv"},
      {"USERPROFILE", unset, unset, t + "/profile", data, user, "profile/AppData/Local/kiv"},
      // A relative home would follow the working directory around.
      {"USERPROFILE empty falls to XDG_DATA_HOME", unset, unset, "", data, user, "data/kiv"},
      {"USERPROFILE not UTF-8 falls to XDG_DATA_HOME", unset, unset, "\xff", data, user,
       "data/kiv"},
      {"XDG_DATA_HOME", unset, unset, unset, data, user, "data/kiv"},
      {"XDG_DATA_HOME missing, made with its parents", unset, unset, unset, t + "/x/y", user,
       "x/y/kiv"},
      {"XDG_DATA_HOME relative falls to HOME", unset, unset, unset, "rel/data", user,
       "user/.local/share/kiv"},
      {"XDG_DATA_HOME empty falls to HOME", unset, unset, unset, "", user, "user/.local/share/kiv"},
      {"XDG_DATA_HOME not UTF-8 falls to HOME", unset, unset, unset, t + "/\xff", user,
       "user/.local/share/kiv"},
      {"HOME", unset, unset, unset, unset, user, "user/.local/share/kiv"},
      {"none", unset, unset, unset, unset, unset,
       linux_stop + "XDG_DATA_HOME not present, HOME not present", true},
      {"HOME relative", unset, unset, unset, unset, "rel/user",
       linux_stop + "XDG_DATA_HOME not present, HOME not absolute", true},
      {"HOME empty", unset, unset, unset, "rel/data", "",
       linux_stop + "XDG_DATA_HOME not absolute, HOME empty", true},
      {"HOME not UTF-8", unset, unset, "\xff", "", "/\xff",
       linux_stop + "XDG_DATA_HOME empty, HOME not valid Unicode", true},
  };
  // Whatever a wrong relative home would make lands in the temporary directory.
  const testing::ScopedCwd cwd(temp.path());
  // Each case sets or unsets all five variables, so no value carries over from the case before or
  // from the real environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv kiv_home("KIV_HOME", c.kiv_home);
    const ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    const ScopedEnv profile("USERPROFILE", c.user_profile);
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    const ScopedEnv home("HOME", c.home);
    try {
      // home_root() either returns or throws FatalStop. Both branches check c.stops, so a case
      // that takes the wrong branch fails in either direction.
      const fs::path root = home_root();
      EXPECT_FALSE(c.stops) << "home_root() did not stop but gave " << root;
      EXPECT_EQ(root, temp.path() / c.expected);
      // Resolution also creates the root, parents included: "XDG_DATA_HOME missing" expects
      // x/y/kiv to exist afterwards.
      EXPECT_TRUE(fs::is_directory(root));
    } catch (const FatalStop& stop) {
      EXPECT_TRUE(c.stops) << "home_root() stopped";
      EXPECT_EQ(stop.what(), c.expected);
    }
  }
}

// An existing regular file at KIV_HOME is returned as the root, with no error, and it is still a
// regular file afterwards.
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
    // A path below a regular file cannot be made. The message begins with the error's kind,
    // NotADirectory.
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
  // With a usable root, each case blocks one subdirectory, so the failure comes from the operation
  // itself and not from resolving the root.
  const ScopedEnv home("KIV_HOME", temp.path().native());
  // A dangling link where the directory belongs: nothing readable exists
  // there, and nothing can be created either.
  fs::create_symlink(temp.path() / "nowhere", temp.path() / "owlery");
  // A regular file named psyche blocks tracked_dir and seed_repo_dir alike, and both report the
  // psyche directory. Only the prefix of each message is checked.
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
  // A 022 umask would let group and others keep read and execute bits. An expected 0700 therefore
  // shows that the code narrows modes beyond what the umask does.
  struct Umask {
    mode_t previous = ::umask(022);
    ~Umask() { ::umask(previous); }
  } const usual_umask;
  // Parents come before children, and each case's set includes all parents of its entries, because
  // fs::create_directory makes only the last component.
  const std::vector<std::string> chain = {
      "a", "a/b", "a/b/home", "a/b/home/owlery", "a/b/home/psyche", "a/b/home/psyche/tracked"};
  const struct {
    const char* name;
    std::map<std::string, fs::perms> before;  // each created in the order of `chain`
  } cases[] = {
      {"nothing there", {}},
      {"a parent of the root there", {{"a", fs::perms(0755)}}},
      {"the root there",
       {{"a", fs::perms(0755)}, {"a/b", fs::perms(0755)}, {"a/b/home", fs::perms(0711)}}},
      {"psyche there",
       {{"a", fs::perms(0755)},
        {"a/b", fs::perms(0755)},
        {"a/b/home", fs::perms(0755)},
        {"a/b/home/psyche", fs::perms(0750)}}},
      {"all there",
       {{"a", fs::perms(0755)},
        {"a/b", fs::perms(0775)},
        {"a/b/home", fs::perms(0755)},
        {"a/b/home/owlery", fs::perms(0755)},
        {"a/b/home/psyche", fs::perms(0755)},
        {"a/b/home/psyche/tracked", fs::perms(0777)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir base;
    for (const auto& dir : chain) {
      if (const auto it = c.before.find(dir); it != c.before.end()) {
        fs::create_directory(base.path() / dir);
        // The mode is set after creation so that the umask cannot shape the mode a directory had
        // beforehand.
        fs::permissions(base.path() / dir, it->second);
      }
    }
    const ScopedEnv home("KIV_HOME", (base.path() / "a/b/home").native());
    // Together these two calls make every directory in chain.
    static_cast<void>(owlery_dir());
    static_cast<void>(tracked_dir());
    for (const auto& dir : chain) {
      SCOPED_TRACE(dir);
      const auto it = c.before.find(dir);
      // A directory made by the store must be 0700. One that was already there keeps its mode, so
      // "all there" expects tracked to stay 0777.
      const fs::perms expected = it == c.before.end() ? fs::perms::owner_all : it->second;
      EXPECT_EQ(octal(fs::status(base.path() / dir).permissions()), octal(expected));
    }
  }
}

// Each case checks both the path returned and the exact set of directories the one call left under
// the home.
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
    // Each case gets its own TempHome, so entries_below sees only what that single call created.
    const testing::TempHome home;
    const fs::path path = c.operation();
    // An empty path stands for the home root itself.
    EXPECT_EQ(path, c.path.empty() ? home.path() : home.path() / c.path);
    // Paths below a created directory are not made: seed_repo_dir returns psyche/tracked/seed but
    // creates only psyche and psyche/tracked, and legacy_info_path creates only owlery.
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
  // Backslashes become slashes, and one leading "//?/" before a drive is dropped. "//?///?/x"
  // loses only its first prefix, and "a//?/b" is left alone because the prefix counts only at the
  // start. An invalid byte becomes U+FFFD.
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
  // The second write replaced the first, and no temporary file is left next to the target.
  EXPECT_EQ(entries_below(dir.path()), std::set<std::string>{"info.json"});

  // A target name that is not valid UTF-8 is written and read back like any other.
  const fs::path odd = dir.path() / "\xff";
  ASSERT_TRUE(write_atomic(odd, "x").has_value());
  EXPECT_EQ(testing::slurp(odd), "x");
  EXPECT_EQ(entries_below(dir.path()), (std::set<std::string>{"info.json", "\xff"}));
}

// The temporary file starts with the umask's mode; a settings file kept
// private (0600) came out of one save readable by everyone (0644).
TEST(WriteAtomic, TheReplacementKeepsTheTargetsPermissionBits) {
  // When a target exists, its mode is copied whatever the umask is: 0666 survives a 077 mask. With
  // no target, a new file gets 0666 less the umask: 0666 & ~027 = 0640.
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
    // The umask is set after the old target is made, so that target's mode comes only from chmod,
    // and it is in force during write_atomic.
    const ScopedUmask mask(c.umask);

    ASSERT_TRUE(write_atomic(target, "new").has_value());

    EXPECT_EQ(testing::slurp(target), "new");
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type
    // bits.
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
  // The ids differ from root's, so a kept owner and group cannot come from the file simply being
  // created by root.
  ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  ASSERT_TRUE(write_atomic(target, "by root").has_value());
  EXPECT_EQ(stat_of(target).st_uid, 4242U);
  EXPECT_EQ(stat_of(target).st_gid, 4343U);
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0640U);

  // An unprivileged process in a directory it may write to: fchown is refused.
  constexpr uid_t kNobody = 65534;
  // The directory is opened to everyone so that the unprivileged child can create and rename its
  // temporary file there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // The mode is distinct, so the check can show the bits are kept even when the owner cannot be.
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because once setuid gives up root the process may no longer
    // change its group.
    const bool dropped = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    ::_exit(!dropped ? 2 : write_atomic(target, "by nobody").has_value() ? 0 : 1);
  }
  int status = 0;
  // The parent waits for the child and reads its exit code: 0 for a written file, 1 for a failed
  // write, 2 for privileges it could not drop.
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
  // A rename cannot replace a non-empty directory, so the directory and its contents must be all
  // that is left.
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

    // Failure shows as a result without a value, and the target stays as it was.
    EXPECT_FALSE(write_atomic(target, "new").has_value());
    EXPECT_EQ(entries_below(dir.path()), c.left);
  }
}

}  // namespace
}  // namespace kiv
