// Where the home is on Windows, the machine name, and the replacing write
// as Windows does them.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kiv/git.hpp"
#include "kiv/owlery.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"
#include "win_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// KIV_HOME is used as it is. LOCALAPPDATA gets "kiv" appended. USERPROFILE gets
// "AppData/Local/kiv" appended. An empty value falls through to the next one, and when none is
// usable, FatalStop is thrown with the fixed prefix and a reason.
TEST(WindowsHomeRoot, KivHomeThenLocalAppDataThenUserProfile) {
  const testing::TempDir temp;
  const std::string t = detail::path_to_text(temp.path());
  const std::optional<std::string> unset;
  const std::string stop = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";
  const struct {
    const char* name;
    std::optional<std::string> kiv_home, local_app_data, user_profile;
    std::string expected;  // below the temporary directory, or the stop's text
    bool stops = false;
  } cases[] = {
      {"KIV_HOME wins", t + "\\home", t + "\\local", t + "\\profile", "home"},
      {"KIV_HOME nested and missing", t + "\\a\\b\\c", unset, unset, "a/b/c"},
      {"KIV_HOME with forward slashes", t + "/fwd/home", unset, unset, "fwd/home"},
      {"KIV_HOME outside the ANSI code page", t + "\\\xE6\x97\xA5\xE6\x9C\xAC \xC3\xBC",
       t + "\\local", unset, "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xBC"},
      {"KIV_HOME empty counts as unset", "", t + "\\local", t + "\\profile", "local/kiv"},
      {"LOCALAPPDATA", unset, t + "\\local", t + "\\profile", "local/kiv"},
      {"LOCALAPPDATA empty falls to USERPROFILE", unset, "", t + "\\profile",
       "profile/AppData/Local/kiv"},
      {"USERPROFILE", unset, unset, t + "\\profile", "profile/AppData/Local/kiv"},
      {"none", unset, unset, unset, stop + "USERPROFILE not present", true},
      {"USERPROFILE empty", unset, "", "", stop + "USERPROFILE empty", true},
  };
  // HOME and XDG_DATA_HOME, set here, count for nothing on Windows.
  const ScopedEnv xdg("XDG_DATA_HOME", t + "\\xdg");
  const ScopedEnv home_var("HOME", t + "\\posix-home");
  const testing::ScopedCwd cwd(temp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For this case only, nullopt unsets the variable and "" sets it empty. The KIV_HOME "" case
    // and the LOCALAPPDATA "" case show that the two are told apart by the result.
    const ScopedEnv kiv_home("KIV_HOME", c.kiv_home);
    const ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    const ScopedEnv profile("USERPROFILE", c.user_profile);
    try {
      // The root comes back as a directory that exists, even when it is nested and missing
      // beforehand, as in the a\b\c case.
      const fs::path root = home_root();
      EXPECT_FALSE(c.stops) << "home_root() did not stop but gave " << root;
      // Both sides go through normalize_path, so backslashes and forward slashes compare equal.
      // For example, KIV_HOME t\a\b\c is expected as t/a/b/c.
      EXPECT_EQ(normalize_path(root),
                normalize_path(temp.path() / detail::path_from_text(c.expected)));
      EXPECT_TRUE(fs::is_directory(root));
    } catch (const FatalStop& stopped) {
      EXPECT_TRUE(c.stops) << "home_root() stopped: " << stopped.what();
      // In the "USERPROFILE empty" case, LOCALAPPDATA "" is passed over first, and the stop names
      // only USERPROFILE.
      EXPECT_EQ(stopped.what(), c.expected);
    }
  }
  // Neither XDG_DATA_HOME nor HOME led to a directory being made.
  EXPECT_FALSE(fs::exists(temp.path() / "xdg"));
  EXPECT_FALSE(fs::exists(temp.path() / "posix-home"));
}

// A value with an unpaired surrogate has no UTF-8 form; such a KIV_HOME
// counts as unset, as one that is not UTF-8 does on POSIX.
TEST(WindowsHomeRoot, KivHomeWithAnUnpairedSurrogateCountsAsUnset) {
  const testing::TempDir temp;
  const testing::ScopedWideEnv kiv_home(L"KIV_HOME", temp.path().wstring() + L"\\bad\xD800");
  const ScopedEnv local("LOCALAPPDATA", detail::path_to_text(temp.path() / "local"));
  // Because of that, LOCALAPPDATA is used, with "kiv" appended, as in the empty KIV_HOME case.
  EXPECT_EQ(home_root(), temp.path() / "local" / "kiv");
}

TEST(WindowsHomeRoot, NormalizePathWritesForwardSlashesAndDropsTheLongPrefix) {
  EXPECT_EQ(normalize_path(fs::path(L"C:\\Users\\kiv\\psyche")), "C:/Users/kiv/psyche");
  EXPECT_EQ(normalize_path(fs::path(L"\\\\?\\C:\\long\\path")), "C:/long/path");
  EXPECT_EQ(normalize_path(fs::path(L"C:\\bad\xDC00name")), "C:/bad\xEF\xBF\xBDname");
}

TEST(WindowsMachineName, ComputerNameOrTheSystemsName) {
  {
    const ScopedEnv name("COMPUTERNAME", "build-box");
    EXPECT_EQ(machine_name(), "build-box");
  }
  {
    const ScopedEnv name("COMPUTERNAME", "\xC3\xBC-box");
    EXPECT_EQ(machine_name(), "\xC3\xBC-box");
  }
  // An empty or unset COMPUTERNAME falls to the system's own name, which is neither empty nor the
  // text "unknown".
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    const ScopedEnv name("COMPUTERNAME", value);
    const std::string machine = machine_name();
    EXPECT_FALSE(machine.empty());
    EXPECT_NE(machine, "unknown");
  }
}

TEST(WindowsWriteAtomic, ReplacesAnExistingFileByteForByte) {
  const testing::TempDir temp;
  const fs::path target = temp.path() / "settings.json";
  // The old content is longer than the new, so the replaced file must end where the new bytes end.
  testing::write_text(target, "old content that is longer than the new one\r\n");
  // CR LF, bare LF and 0x1A must all come back unchanged. 0x1A must not end the file early, and no
  // line ends may be translated.
  const std::string bytes = "line one\nline two\r\n\x1A after a DOS end of file\n";
  ASSERT_TRUE(write_atomic(target, bytes).has_value());
  EXPECT_EQ(testing::slurp(target), bytes);
  // Empty content still replaces the file, leaving it with zero bytes.
  ASSERT_TRUE(write_atomic(target, "").has_value());
  EXPECT_EQ(testing::slurp(target), "");
  EXPECT_EQ(testing::temporary_files_below(temp.path()), std::vector<fs::path>{});
}

TEST(WindowsWriteAtomic, FailureLeavesTheTargetAndNoTemporaryFile) {
  const testing::TempDir temp;
  // A directory where the file should go cannot be replaced by a file.
  fs::create_directory(temp.path() / "target");
  testing::write_text(temp.path() / "target" / "inside", "kept");
  // The write fails because the target is a directory. The directory's contents and the directory
  // itself are left as they were.
  const auto written = write_atomic(temp.path() / "target", "new");
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(testing::slurp(temp.path() / "target" / "inside"), "kept");
  EXPECT_EQ(testing::temporary_files_below(temp.path()), std::vector<fs::path>{});
}

// An editor or a scanner holding settings.json open (without sharing its
// deletion) makes the replacing move fail while it holds it: a short hold is
// waited out, a long one is an error that leaves both the file and no
// temporary file behind.
TEST(WindowsWriteAtomic, WaitsOutAShortHoldOnTheTargetAndGivesUpOnALongOne) {
  const testing::TempDir temp;
  const fs::path target = temp.path() / "settings.json";
  testing::write_text(target, "old");
  // The handle is opened with read and write sharing but without FILE_SHARE_DELETE, so while it is
  // open the file cannot be replaced.
  const auto hold = [&] {
    return detail::UniqueHandle(::CreateFileW(target.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  {
    detail::UniqueHandle held = hold();
    ASSERT_TRUE(held.valid());
    // The hold lasts through the whole call, so write_atomic gives up and returns an error whose
    // message names the file.
    const auto refused = write_atomic(target, "new");
    ASSERT_FALSE(refused.has_value()) << "the system let a held file be replaced";
    EXPECT_NE(refused.error().message().find("settings.json"), std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(testing::slurp(target), "old");
  EXPECT_EQ(testing::temporary_files_below(temp.path()), std::vector<fs::path>{});

  detail::UniqueHandle held = hold();
  ASSERT_TRUE(held.valid());
  // The hold is released after 30 ms, while write_atomic is still waiting, so the write below
  // succeeds.
  std::jthread editor([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held.reset();
  });
  const auto written = write_atomic(target, "new");
  ASSERT_TRUE(written.has_value()) << written.error().debug();
  EXPECT_EQ(testing::slurp(target), "new");
}

TEST(WindowsLongPath, FormsOfThePath) {
  // The deep path is 3 + 120 + 1 + 140 = 264 characters, past MAX_PATH's 260.
  const std::wstring deep = L"C:\\" + std::wstring(120, L'a') + L"\\" + std::wstring(140, L'b');
  const struct {
    const char* name;
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {"short: as it is", L"C:\\kiv\\settings.json", L"C:\\kiv\\settings.json"},
      {"short with slashes: as it is", L"C:/kiv/settings.json", L"C:/kiv/settings.json"},
      {"long: prefixed", deep, L"\\\\?\\" + deep},
      {"long with slashes and dots: the full form, prefixed",
       L"C:/" + std::wstring(120, L'a') + L"/./x/../" + std::wstring(140, L'b'), L"\\\\?\\" + deep},
      {"long share", L"\\\\server\\share\\" + std::wstring(250, L'c'),
       L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'c')},
      {"prefixed already", L"\\\\?\\" + deep, L"\\\\?\\" + deep},
  };
  // Short paths come back as given, slashes included. Long ones are first made into their full
  // form, with slashes as backslashes and "." and ".." resolved, and then prefixed. A share path
  // becomes \\?\UNC\server\share\....
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::long_path(fs::path(c.path)), c.expected);
  }
}

// A settings file deeper than MAX_PATH is written, replaced and read back.
TEST(WindowsLongPath, FilesPastMaxPath) {
  const testing::TempDir temp;
  fs::path dir = temp.path();
  // There are four levels of 80 characters each. The plain path soon grows past MAX_PATH, so each
  // directory is created through its long_path form.
  for (int i = 0; i < 4; ++i) {
    const std::wstring part(80, static_cast<wchar_t>(L'd' + i));
    dir /= part;
    ASSERT_TRUE(::CreateDirectoryW(detail::long_path(dir).c_str(), nullptr) != FALSE)
        << ::GetLastError();
  }
  const fs::path target = dir / "settings.json";
  // The target must really lie past MAX_PATH, or the writes below would prove nothing.
  ASSERT_GT(target.native().size(), 300U);
  ASSERT_TRUE(write_atomic(target, "first").has_value());
  ASSERT_TRUE(write_atomic(target, "second").has_value());
  const auto read = detail::read_file(target);
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(*read, "second");
}

}  // namespace
}  // namespace kiv
