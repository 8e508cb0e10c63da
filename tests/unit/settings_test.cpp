// The sync section of settings.json: reading every malformed form as the
// default record, and writing it back without harming the wider tool's
// members.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "owlery/settings_json.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Sets every field away from its default, so a round trip that drops, swaps or resets any one
// field fails. consecutive_failures holds 4294967295, the largest 32-bit unsigned value; the load
// table accepts it and turns down 4294967296, one above.
SyncSettings full_record() {
  SyncSettings s;
  s.state = SyncState::RemindLater;
  s.remote_url = "https://example.invalid/r.git";
  s.last_prompted_ts = "2026-01-01T00:00:00Z";
  s.remind_after_ts = "2026-01-02T00:00:00Z";
  s.acked_ts = "2026-01-03T00:00:00Z";
  s.consecutive_failures = 4294967295U;
  s.recovered_aborts = 7;
  s.last_failure_ts = "2026-01-04T00:00:00Z";
  s.last_failure_reason = "timeout";
  s.next_retry_after_ts = "2026-01-05T00:00:00Z";
  return s;
}

// full_record() as compact JSON, with the fields in the order the save writes them. The load table
// puts it under "sync", after another member, and expects exactly full_record() back.
constexpr const char* kFullSection =
    R"({"state":"remind-later","remote_url":"https://example.invalid/r.git",)"
    R"("last_prompted_ts":"2026-01-01T00:00:00Z","remind_after_ts":"2026-01-02T00:00:00Z",)"
    R"("acked_ts":"2026-01-03T00:00:00Z","consecutive_failures":4294967295,"recovered_aborts":7,)"
    R"("last_failure_ts":"2026-01-04T00:00:00Z","last_failure_reason":"timeout",)"
    R"("next_retry_after_ts":"2026-01-05T00:00:00Z"})";

// A default record with only state and remote_url set. Without a url the optional stays empty,
// which is also what a JSON null, or a missing remote_url, reads as.
SyncSettings with(SyncState state, std::optional<std::string> url = std::nullopt) {
  SyncSettings s;
  s.state = state;
  s.remote_url = std::move(url);
  return s;
}

// Every case writes a complete settings.json and compares load_sync_settings() with a whole
// record. A section with any bad field reads as the default record, not as a partial one. For
// example, a counter of -1 also throws away a valid state and url.
TEST(LoadSyncSettings, FileContentsAndTheRecordRead) {
  const std::string full = std::string(R"({"theme":"dark","sync":)") + kFullSection + "}";
  const struct {
    const char* name;
    std::string content;
    SyncSettings expected;
  } cases[] = {
      {"full section", full, full_record()},
      {"other members and unknown keys ignored",
       R"({"a":1,"sync":{"state":"enabled","remote_url":"u","extra":[1,{}]},"b":null})",
       with(SyncState::Enabled, "u")},
      {"nulls are empty optionals", R"({"sync":{"state":"declined","remote_url":null}})",
       with(SyncState::Declined)},
      {"key given twice: the last counts", R"({"sync":{"state":"declined","state":"enabled"}})",
       with(SyncState::Enabled)},
      {"array in field order, missing tail defaulted", R"({"sync":["enabled","u"]})",
       with(SyncState::Enabled, "u")},
      {"numbers beyond a double elsewhere",
       R"({"huge":[1E400,-1e999],"sync":{"state":"enabled","remote_url":"u","x":1e-999}})",
       with(SyncState::Enabled, "u")},
      {"counter at the maximum", R"({"sync":{"recovered_aborts":4294967295}})",
       [] {
         // Only recovered_aborts is set, so a section that names no state still reads, with the
         // default state and this counter at its largest value.
         SyncSettings s;
         s.recovered_aborts = 4294967295U;
         return s;
       }()},
      // Everything below yields the default record, in a file that is a JSON
      // object all the same (files that are not: see the table after this).
      {"no sync member", R"({"theme":"dark"})", {}},
      {"sync is an empty object", R"({"sync":{}})", {}},
      {"sync is a string", R"({"sync":"enabled"})", {}},
      {"sync is null", R"({"sync":null})", {}},
      {"negative counter spoils a valid url",
       R"({"sync":{"state":"enabled","remote_url":"u","consecutive_failures":-1}})",
       {}},
      {"counter with a fraction", R"({"sync":{"state":"enabled","consecutive_failures":1.5}})", {}},
      {"counter written with a fraction of zero",
       R"({"sync":{"state":"enabled","recovered_aborts":1.0}})",
       {}},
      {"counter with an exponent", R"({"sync":{"state":"enabled","recovered_aborts":1e2}})", {}},
      {"counter as a string", R"({"sync":{"state":"enabled","consecutive_failures":"3"}})", {}},
      {"counter above 32 bits",
       R"({"sync":{"state":"enabled","consecutive_failures":4294967296}})",
       {}},
      {"counter null", R"({"sync":{"state":"enabled","recovered_aborts":null}})", {}},
      {"counter beyond a double", R"({"sync":{"state":"enabled","recovered_aborts":1E400}})", {}},
      {"counter of four hundred digits",
       R"({"sync":{"state":"enabled","recovered_aborts":)" + std::string(400, '9') + "}}",
       {}},
      {"unknown state", R"({"sync":{"state":"paused","remote_url":"u"}})", {}},
      {"state with other case", R"({"sync":{"state":"Enabled"}})", {}},
      {"state null", R"({"sync":{"state":null}})", {}},
      {"url not a string", R"({"sync":{"state":"enabled","remote_url":5}})", {}},
      {"array too long", R"({"sync":["enabled",null,null,null,null,0,0,null,null,null,"x"]})", {}},
      {"array with a wrong type", R"({"sync":["enabled",1]})", {}},
  };
  // Each case gets its own TempHome, so each load sees only that case's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    testing::write_text(home.path() / "settings.json", c.content);
    EXPECT_EQ(load_sync_settings(), c.expected);
  }
}

// A missing file and a directory at the same path both read as the default record, not as an
// error.
TEST(LoadSyncSettings, MissingOrUnreadableFileGivesTheDefaultRecord) {
  const testing::TempHome home;
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  // Loading does not create the file.
  EXPECT_FALSE(fs::exists(home.path() / "settings.json"));
  fs::create_directory(home.path() / "settings.json");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

// Each case starts with a given file, or with none, saves a record and compares the exact text.
// The text uses two-space indentation and writes all ten fields in a fixed order, with null for
// each empty optional. Other members keep their order. The sync member is added last when it is
// absent, or replaced where it stands, with its unknown keys dropped.
TEST(SaveSyncSettings, ExistingContentAndTheTextWritten) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // std::nullopt: no file
    SyncSettings record;
    std::string after;
  } cases[] = {
      {"no file, default record",
       std::nullopt,
       {},
       "{\n  \"sync\": {\n    \"state\": \"unset\",\n    \"remote_url\": null,\n"
       "    \"last_prompted_ts\": null,\n    \"remind_after_ts\": null,\n    \"acked_ts\": null,\n"
       "    \"consecutive_failures\": 0,\n    \"recovered_aborts\": 0,\n"
       "    \"last_failure_ts\": null,\n    \"last_failure_reason\": null,\n"
       "    \"next_retry_after_ts\": null\n  }\n}"},
      {"other members kept in order, sync appended", R"({"zeta":[],"alpha":{"x":[1,2]},"m":"é"})",
       with(SyncState::Enabled, "u"),
       "{\n  \"zeta\": [],\n  \"alpha\": {\n    \"x\": [\n      1,\n      2\n    ]\n  },\n"
       "  \"m\": \"é\",\n  \"sync\": {\n    \"state\": \"enabled\",\n    \"remote_url\": \"u\",\n"
       "    \"last_prompted_ts\": null,\n    \"remind_after_ts\": null,\n    \"acked_ts\": null,\n"
       "    \"consecutive_failures\": 0,\n    \"recovered_aborts\": 0,\n"
       "    \"last_failure_ts\": null,\n    \"last_failure_reason\": null,\n"
       "    \"next_retry_after_ts\": null\n  }\n}"},
      {"sync replaced in place, its unknown keys dropped",
       R"({"a":1,"sync":{"state":"enabled","mystery":true},"z":{}})", full_record(),
       "{\n  \"a\": 1,\n  \"sync\": {\n    \"state\": \"remind-later\",\n"
       "    \"remote_url\": \"https://example.invalid/r.git\",\n"
       "    \"last_prompted_ts\": \"2026-01-01T00:00:00Z\",\n"
       "    \"remind_after_ts\": \"2026-01-02T00:00:00Z\",\n"
       "    \"acked_ts\": \"2026-01-03T00:00:00Z\",\n    \"consecutive_failures\": 4294967295,\n"
       "    \"recovered_aborts\": 7,\n    \"last_failure_ts\": \"2026-01-04T00:00:00Z\",\n"
       "    \"last_failure_reason\": \"timeout\",\n"
       "    \"next_retry_after_ts\": \"2026-01-05T00:00:00Z\"\n  },\n  \"z\": {}\n}"},
      {"strings escaped, non-ASCII kept", R"({})",
       with(SyncState::Failing, "tab\there \"q\" ü\u0001"),
       "{\n  \"sync\": {\n    \"state\": \"failing\",\n    \"remote_url\": \"tab\\there \\\"q\\\" "
       "ü\\u0001\",\n"
       "    \"last_prompted_ts\": null,\n    \"remind_after_ts\": null,\n    \"acked_ts\": null,\n"
       "    \"consecutive_failures\": 0,\n    \"recovered_aborts\": 0,\n"
       "    \"last_failure_ts\": null,\n    \"last_failure_reason\": null,\n"
       "    \"next_retry_after_ts\": null\n  }\n}"},
  };
  // Each case runs in a fresh home, so that no file from an earlier case is read or replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path file = home.path() / "settings.json";
    // With no content given, there is no file before the save, and the save must create it.
    if (c.before) testing::write_text(file, *c.before);

    const auto saved = save_sync_settings(c.record);

    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    EXPECT_EQ(testing::slurp(file), c.after);
    // The written text must read back as the same record, so the writer and the reader agree on
    // every field.
    EXPECT_EQ(load_sync_settings(), c.record);
    // A save must leave no temporary file anywhere below the home.
    EXPECT_EQ(testing::temporary_files_below(home.path()), std::vector<fs::path>{});
  }
}

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) {
  // nested_arrays(3) is "[[[]]]". As the value of a member of the top-level object,
  // nested_arrays(512) puts 513 containers open at once, one more than the store reads.
  return std::string(depth, '[') + std::string(depth, ']');
}

// A file that is not one readable JSON object holds members of the wider tool
// that the store cannot carry: it reads as the default record, and neither a
// save nor a recorded outcome replaces it; its bytes stay as they are.
// Some of these were fuzz findings: the JSON library stops at a NUL byte and
// took the text before it for the whole file (a save then dropped the rest),
// and a member nested a hundred thousand deep overflowed the stack when read
// or written; more than 512 arrays and objects open at once is not JSON to
// the store.
TEST(SettingsFile, ContentTheStoreCanNeitherReadNorOverwrite) {
  // A single NUL byte, built with a length because a char literal would end at it.
  const std::string nul(1, '\0');
  const std::string sync = R"("sync":{"state":"enabled","remote_url":"u"})";
  // 599 `{"a":` openings and the inner "{}" make 600 nested objects. With the top-level object
  // that is 601 open at once, above the limit of 512.
  std::string objects_600;
  for (int i = 1; i < 600; ++i) objects_600 += R"({"a":)";
  objects_600 += "{}" + std::string(599, '}');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"not JSON", "{sync:"},
      {"not JSON either", "{not json"},
      {"trailing garbage", R"({"sync":{"state":"enabled"}} x)"},
      {"top level is an array", R"([{"sync":{"state":"enabled"}}])"},
      {"top level is an array of strings", R"(["a","b"])"},
      {"top level is a number", "42"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"sync":{"state":"enabled"}})"},
      {"byte-order mark before another member",
       "\xEF\xBB\xBF"
       R"({"a":1})"},
      {"not UTF-8 in the section", "{\"sync\":{\"state\":\"enabled\",\"remote_url\":\"\xff\"}}"},
      {"not UTF-8 in another member", "{\"a\":\"\xff\"}"},
      {"a number beyond a double with more after it",
       R"({"a":1E400E400,"sync":{"state":"enabled"}})"},
      {"a number beyond a double with a fraction after it", R"({"a":-1E400.5})"},
      {"a JSON object, a NUL and more",
       R"({"sync":{"state":"enabled"}})" + nul + R"({"theme":"dark"})"},
      {"a JSON object and a NUL", R"({"sync":{"state":"enabled"}})" + nul},
      {"513 arrays and objects open at once",
       R"({"other":)" + nested_arrays(512) + "," + sync + "}"},
      {"a hundred thousand arrays", R"({"other":)" + nested_arrays(100000) + "," + sync + "}"},
      {"six hundred objects", R"({"other":)" + objects_600 + "," + sync + "}"},
  };
  // For every case, loading gives the default record and saving fails with InvalidData. Recording
  // a failed push must also leave the bytes as they are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path file = home.path() / "settings.json";
    testing::write_text(file, c.content);

    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    const auto saved = save_sync_settings(with(SyncState::Enabled, "u"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind_name(), "InvalidData");
    // Its result is not checked here. What matters is that the recorded outcome, which would
    // update the failure counters, writes nothing into this file.
    record_sync_outcome(SyncStep::Push, std::unexpected(GitError::timed_out()));

    // The file's bytes are compared with what the case wrote, so a save that kept the values but
    // changed the text would fail here as well.
    EXPECT_EQ(testing::slurp(file), c.content);
    EXPECT_EQ(testing::temporary_files_below(home.path()), std::vector<fs::path>{});
  }
}

// A remote_url with a byte that is not UTF-8 fails with InvalidData before anything is written.
// With no file before the save, there is none after it.
TEST(SaveSyncSettings, TextThatIsNotUtf8CannotBeWritten) {
  const testing::TempHome home;
  const auto saved = save_sync_settings(with(SyncState::Enabled, "bad\xff"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind_name(), "InvalidData");
  EXPECT_FALSE(fs::exists(home.path() / "settings.json"));
}

#ifndef _WIN32
// Windows has no inode number to tell a replaced file by (st_ino is 0).
// A sync that succeeds on a healthy record saves what is already there; that
// save must not touch the file (no new inode, no synced write), while any
// save that changes a byte still replaces it.
TEST(SaveSyncSettings, ReplacesTheFileOnlyWhenAByteChanges) {
  // A different inode number after a save shows that the file was replaced. The EXPECT inside
  // reports a failed stat without ending the test.
  const auto inode_of = [](const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_ino;
  };
  // compact_first decides whether the first file comes from a save, which is already in the
  // written form, or is written by hand. replaced says whether the second save must change both
  // the inode and the text.
  const struct {
    const char* name;
    bool compact_first;  // the first file is written by hand, in compact JSON
    SyncSettings second;
    bool replaced;
  } cases[] = {
      {"the same record again", false, with(SyncState::Enabled, "u"), false},
      {"another record", false, with(SyncState::Enabled, "v"), true},
      {"the same values, but the file is not in the written form", true,
       with(SyncState::Enabled, "u"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path file = home.path() / "settings.json";
    // Holds the same values as the saved record but in other bytes, so loading gives an equal
    // record and saving must still replace the file.
    if (c.compact_first) {
      testing::write_text(file, R"({"sync":{"state":"enabled","remote_url":"u"}})");
    } else {
      // This first save produces the written form that the next save is compared with.
      ASSERT_TRUE(save_sync_settings(with(SyncState::Enabled, "u")).has_value());
    }
    const std::string before = testing::slurp(file);
    const auto inode_before = inode_of(file);

    ASSERT_TRUE(save_sync_settings(c.second).has_value());

    // Inode and text must change together: both when a byte differs, neither when the record and
    // its written form are already there.
    EXPECT_EQ(inode_of(file) != inode_before, c.replaced);
    EXPECT_EQ(testing::slurp(file) != before, c.replaced);
    EXPECT_EQ(load_sync_settings(), c.second);
  }
}
#endif

// The section of with(SyncState::Enabled, "u") as a member of the top level.
constexpr const char* kEnabledSection =
    "  \"sync\": {\n    \"state\": \"enabled\",\n    \"remote_url\": \"u\",\n"
    "    \"last_prompted_ts\": null,\n    \"remind_after_ts\": null,\n    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n  }";

// The wider tool's members are its own text: parsed and printed again, big
// integers came back as doubles, -0 as 0, 1E400 as null, and escapes were
// rewritten. Only the white space between tokens may change.
TEST(SaveSyncSettings, TheWiderToolsTextIsKeptAsWritten) {
  // Each expected text is the other members re-indented with their tokens unchanged, and this
  // section put either where the first sync key stood or at the end.
  const std::string sync = kEnabledSection;
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"numbers",
       R"({"big":123456789012345678901234567890,"low":-9223372036854775809,"zero":-0,)"
       R"("exp":1e5,"frac":1.0,"huge":1E400,"tiny":-2.5E-400})",
       "{\n  \"big\": 123456789012345678901234567890,\n  \"low\": -9223372036854775809,\n"
       "  \"zero\": -0,\n  \"exp\": 1e5,\n  \"frac\": 1.0,\n  \"huge\": 1E400,\n"
       "  \"tiny\": -2.5E-400,\n" +
           sync + "\n}"},
      {"numbers in nested values", R"({"a":[1.0,{"b":-0}],"sync":null})",
       "{\n  \"a\": [\n    1.0,\n    {\n      \"b\": -0\n    }\n  ],\n" + sync + "\n}"},
      {"strings with their escapes", R"({"s\u0041":"\u00e9\/\"\t","raw":"é\u2028"})",
       "{\n  \"s\\u0041\": \"\\u00e9\\/\\\"\\t\",\n  \"raw\": \"é\\u2028\",\n" + sync + "\n}"},
      {"any white space, empty containers",
       "{\r\n\t\"a\" :\t[ 1 ,{ \"b\":[ ] , \"c\" : { } } ] ,\n\"sync\" : "
       "{\"state\":\"declined\"} , \"z\":true }\n",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": [],\n      \"c\": {}\n    }\n  ],\n" + sync +
           ",\n  \"z\": true\n}"},
      {"a sync key written with escapes is replaced in place",
       R"({"sy\u006ec":{"state":"declined"},"a":false})",
       "{\n  \"sy\\u006ec\": " + sync.substr(sync.find('{')) + ",\n  \"a\": false\n}"},
      {"sync more than once: the first is replaced, the others go",
       R"({"sync":{"state":"declined"},"a":null,"sync":{"state":"failing"},"b":2,"s\u0079nc":3})",
       "{\n" + sync + ",\n  \"a\": null,\n  \"b\": 2\n}"},
      {"the wider tool's own repeated keys stay", R"({"a":1,"a":2})",
       "{\n  \"a\": 1,\n  \"a\": 2,\n" + sync + "\n}"},
      {"an empty object", " {} ", "{\n" + sync + "\n}"},
  };
  // Each case writes the given text, saves the same enabled record and compares the exact result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path file = home.path() / "settings.json";
    testing::write_text(file, c.before);

    const auto saved = save_sync_settings(with(SyncState::Enabled, "u"));

    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    EXPECT_EQ(testing::slurp(file), c.after);
    // Even where the file had several sync members, only the saved section is left to read.
    EXPECT_EQ(load_sync_settings(), with(SyncState::Enabled, "u"));
  }
}

#ifndef _WIN32
// Links on Windows need a privilege that a test cannot count on, and POSIX
// permission bits have no Windows counterpart.
// settings.json kept as a link into a dotfiles directory was replaced by a
// plain file, and the file it pointed to never saw the change.
TEST(SaveSyncSettings, ALinkStaysALinkAndTheFileItLeadsToGetsTheChange) {
  // A link to create: where it sits and the text it holds. The text is written as given, so a
  // relative target resolves against the directory of its own link.
  struct Link {
    std::string at;      // relative to the home
    std::string target;  // as written into the link; "HOME/" stands for the home
  };
  // With file_exists false the chain dangles, and the save must create the file at its end instead
  // of replacing the link.
  const struct {
    const char* name;
    std::vector<Link> links;  // the first one is settings.json
    std::string file;         // where the chain ends, relative to the home
    bool file_exists;
  } cases[] = {
      {"absolute",
       {{"settings.json", "HOME/dotfiles/settings.json"}},
       "dotfiles/settings.json",
       true},
      {"relative to the link's directory",
       {{"settings.json", "dotfiles/settings.json"}},
       "dotfiles/settings.json",
       true},
      {"a chain, each relative to its own link's directory",
       {{"settings.json", "dotfiles/current.json"}, {"dotfiles/current.json", "../real/s.json"}},
       "real/s.json",
       true},
      {"dangling: the file it names is created",
       {{"settings.json", "dotfiles/settings.json"}},
       "dotfiles/settings.json",
       false},
      {"dangling at the end of a chain",
       {{"settings.json", "HOME/dotfiles/current.json"}, {"dotfiles/current.json", "s.json"}},
       "dotfiles/s.json",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    fs::create_directories(home.path() / "dotfiles");
    fs::create_directories(home.path() / "real");
    // Turns "HOME/dotfiles/x" into an absolute path below this case's home and keeps every other
    // target as relative text. It is also used for the read_symlink text expected later.
    const auto target_text = [&](const std::string& target) {
      return target.starts_with("HOME/") ? (home.path() / target.substr(5)).native() : target;
    };
    for (const auto& link : c.links) {
      fs::create_symlink(target_text(link.target), home.path() / link.at);
    }
    const fs::path file = home.path() / c.file;
    if (c.file_exists) {
      testing::write_text(file, R"({"theme":"dark"})");
      // Owner-only permissions that the save must keep on the file it rewrites.
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }

    const auto saved = save_sync_settings(with(SyncState::Enabled, "u"));

    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    // Each link must still be a link with the same text. On a plain file read_symlink fails, and
    // its error message is printed.
    for (const auto& link : c.links) {
      std::error_code not_a_link;
      EXPECT_EQ(fs::read_symlink(home.path() / link.at, not_a_link).native(),
                target_text(link.target))
          << link.at << ": " << not_a_link.message();
    }
    // symlink_status does not follow links, so this checks that the end of the chain is a regular
    // file itself.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    // An existing file keeps its theme member with the section added after it. A created file
    // holds only the section.
    EXPECT_EQ(testing::slurp(file),
              c.file_exists ? "{\n  \"theme\": \"dark\",\n" + std::string(kEnabledSection) + "\n}"
                            : "{\n" + std::string(kEnabledSection) + "\n}");
    if (c.file_exists) {
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(load_sync_settings(), with(SyncState::Enabled, "u"));
    EXPECT_EQ(testing::temporary_files_below(home.path()), std::vector<fs::path>{});
  }
}

// settings.json and loop.json point at each other. Loading gives the default record, and saving
// fails with too_many_symbolic_link_levels and leaves both links as they were.
TEST(SaveSyncSettings, ALoopOfLinksIsNotReplaced) {
  const testing::TempHome home;
  fs::create_symlink("loop.json", home.path() / "settings.json");
  fs::create_symlink("settings.json", home.path() / "loop.json");

  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const auto saved = save_sync_settings(with(SyncState::Enabled, "u"));

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(fs::read_symlink(home.path() / "settings.json"), "loop.json");
  EXPECT_EQ(fs::read_symlink(home.path() / "loop.json"), "settings.json");
  EXPECT_EQ(testing::temporary_files_below(home.path()), std::vector<fs::path>{});
}
#endif

// The store's own counter updates must never replace a section it cannot
// read: loading gave the default record for it, and saving that lost the
// user's remote_url and whatever a newer wider tool keeps there.
TEST(UpdateSyncSettings, AppliesToAReadableSectionAndDropsEverythingElse) {
  // The update given to update_sync_settings: one more recovered abort, which raises 0 to 1 in
  // counted_once and 2 to 3 in the readable case.
  const auto count_an_abort = [](SyncSettings& s) { ++s.recovered_aborts; };
  // The default record after one count: every field at its default except recovered_aborts, which
  // is 1.
  const std::string counted_once =
      "  \"sync\": {\n    \"state\": \"unset\",\n    \"remote_url\": null,\n"
      "    \"last_prompted_ts\": null,\n    \"remind_after_ts\": null,\n    \"acked_ts\": null,\n"
      "    \"consecutive_failures\": 0,\n    \"recovered_aborts\": 1,\n"
      "    \"last_failure_ts\": null,\n    \"last_failure_reason\": null,\n"
      "    \"next_retry_after_ts\": null\n  }";
  // applied says whether the update function runs and the file is written. When it is false, the
  // file must stay byte for byte as it was.
  const struct {
    const char* name;
    std::optional<std::string> before;  // std::nullopt: no file
    bool applied;
    std::string after;  // when applied
  } cases[] = {
      {"no file: the default record, counted", std::nullopt, true, "{\n" + counted_once + "\n}"},
      {"no sync member: the default record, appended", R"({"theme":"dark"})", true,
       "{\n  \"theme\": \"dark\",\n" + counted_once + "\n}"},
      {"a readable section keeps its fields",
       R"({"sync":{"state":"enabled","remote_url":"u","recovered_aborts":2,"x":[]},"z":1E400})",
       true,
       "{\n  \"sync\": {\n    \"state\": \"enabled\",\n    \"remote_url\": \"u\",\n"
       "    \"last_prompted_ts\": null,\n    \"remind_after_ts\": null,\n    \"acked_ts\": null,\n"
       "    \"consecutive_failures\": 0,\n    \"recovered_aborts\": 3,\n"
       "    \"last_failure_ts\": null,\n    \"last_failure_reason\": null,\n"
       "    \"next_retry_after_ts\": null\n  },\n  \"z\": 1E400\n}"},
      // Dropped: the file stays as it was, byte for byte.
      {"a state of a newer wider tool", R"({"sync":{"state":"paused","remote_url":"u"}})", false,
       ""},
      {"a counter of the wrong type",
       R"({"sync":{"state":"enabled","remote_url":"u","consecutive_failures":"3"}})", false, ""},
      {"sync is null", R"({"theme":"dark","sync":null})", false, ""},
      {"the last of two sync members is the one read",
       R"({"sync":{"state":"enabled"},"sync":{"state":"paused"}})", false, ""},
      {"not JSON", "{sync:", false, ""},
      {"top level is an array", R"([{"sync":{"state":"enabled"}}])", false, ""},
      {"not UTF-8", "{\"theme\":\"\xff\"}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path file = home.path() / "settings.json";
    if (c.before) testing::write_text(file, *c.before);
    bool called = false;

    // On success it holds a bool: true when the update was applied and written, false when the
    // section could not be read and was left alone.
    const auto updated = detail::update_sync_settings([&](SyncSettings& s) {
      called = true;
      count_an_abort(s);
    });

    ASSERT_TRUE(updated.has_value()) << updated.error().debug();
    EXPECT_EQ(*updated, c.applied);
    EXPECT_EQ(called, c.applied);
    // Every case with applied false has a file, so *c.before is only read where it holds a value.
    EXPECT_EQ(testing::slurp(file), c.applied ? c.after : *c.before);
    EXPECT_EQ(testing::temporary_files_below(home.path()), std::vector<fs::path>{});
  }
}

// A directory at settings.json is an IsADirectory error here, while load_sync_settings reads it as
// the default record. The update is not called and the directory stays empty.
TEST(UpdateSyncSettings, AFileThatCannotBeReadIsAnErrorAndLeftAlone) {
  const testing::TempHome home;
  fs::create_directory(home.path() / "settings.json");
  bool called = false;

  const auto updated = detail::update_sync_settings([&](SyncSettings&) { called = true; });

  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind_name(), "IsADirectory");
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_directory(home.path() / "settings.json"));
  EXPECT_TRUE(fs::is_empty(home.path() / "settings.json"));
}

// Both saves go to the same home, so the second replaces a file that the first created in the
// written form.
TEST(SaveSyncSettings, DefaultRecordRoundTrips) {
  const testing::TempHome home;
  ASSERT_TRUE(save_sync_settings({}).has_value());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_TRUE(save_sync_settings(full_record()).has_value());
  EXPECT_EQ(load_sync_settings(), full_record());
}

// Each state maps to its name and back again. Only the hyphen of "remind-later" is accepted: the
// underscore spelling parses to nothing.
TEST(SyncState, Names) {
  const std::pair<SyncState, std::string_view> names[] = {
      {SyncState::Unset, "unset"},       {SyncState::Enabled, "enabled"},
      {SyncState::Declined, "declined"}, {SyncState::RemindLater, "remind-later"},
      {SyncState::Failing, "failing"},
  };
  for (const auto& [state, name] : names) {
    EXPECT_EQ(sync_state_name(state), name);
    EXPECT_EQ(parse_sync_state(name), state);
  }
  EXPECT_EQ(parse_sync_state("remind_later"), std::nullopt);
}

}  // namespace
}  // namespace kiv
