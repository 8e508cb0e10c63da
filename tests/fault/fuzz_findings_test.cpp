// Inputs that the fuzz targets of tests/fuzz found to break the store, each
// replayed through the public API with a home of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/test_support.hpp"
#include "kiv/store.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` objects, one inside the other.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

// `text` without the white space that pretty-printing puts in.
std::string compact(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

SyncSettings enabled() { return testing::sync_enabled_to("u"); }

// The wider tool's part of settings.json may nest as deep as it likes. A
// member a hundred thousand arrays deep, followed by another member,
// overflowed the stack as soon as the file was read (the JSON library copies
// the members of a growing object, one call per level), and writing it out
// again recurses the same way. Now a document with more than 512 arrays and
// objects open at once reads as the default record and is never overwritten,
// like any file that is not JSON; anything up to that depth keeps working, and
// brackets inside strings do not count.
TEST(FuzzFindings, SettingsFileNestedDeeperThanTheStoreWrites) {
  const std::string sync = R"("sync":{"state":"enabled","remote_url":"u"})";
  const struct {
    const char* name;
    std::string other;  // the wider tool's member, before "sync"
    bool accepted;
  } cases[] = {
      {"512 open at once, the object included", nested_arrays(511), true},
      {"one more", nested_arrays(512), false},
      {"a hundred thousand", nested_arrays(100000), false},
      {"objects count too", nested_objects(600), false},
      {"objects up to the limit", nested_objects(511), true},
      {"brackets in a string", '"' + std::string(1000, '[') + '"', true},
      {"after an escaped quote", R"("\")" + std::string(1000, '{') + '"', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path file = home.path() / "settings.json";
    const std::string before = R"({"other":)" + c.other + "," + sync + "}";
    testing::write_text(file, before);

    EXPECT_EQ(load_sync_settings(), c.accepted ? enabled() : SyncSettings{});
    SyncSettings declined;
    declined.state = SyncState::Declined;
    const auto saved = save_sync_settings(declined);

    if (c.accepted) {
      ASSERT_TRUE(saved.has_value()) << saved.error().debug();
      EXPECT_EQ(load_sync_settings(), declined);
      EXPECT_TRUE(compact(testing::slurp(file))
                      .starts_with(R"({"other":)" + c.other + R"(,"sync":{"state":"declined",)"));
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind_name(), "InvalidData");
      EXPECT_EQ(testing::slurp(file), before);
    }
  }
}

// Legacy info records are read with the same JSON library, and an entry key
// after a deeply nested member overflowed the stack just the same, both in the
// migration's reading of a legacy record and in parse_project_history_entry.
// The same limit applies: deeper text is not JSON, which for the migration
// means a record with no history to carry.
TEST(FuzzFindings, LegacyInfoNestedDeeperThanTheStoreWrites) {
  const testing::TempHome home;
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  const struct {
    const char* name;
    std::string other;
    bool accepted;
  } cases[] = {
      {"512 open at once", nested_arrays(511), true},
      {"one more", nested_arrays(512), false},
      {"a hundred thousand", nested_arrays(100000), false},
      {"objects", nested_objects(100000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry =
        R"({"x":)" + c.other + R"(,"name":"kiv","branch":"","first_seen":"a","last_seen":"b"})";
    EXPECT_EQ(parse_project_history_entry(entry).has_value(), c.accepted);

    fs::remove_all(agent_dir("tovan"));
    fs::create_directories(agent_dir("tovan"));
    fs::create_directories(legacy_info_path("tovan").parent_path());
    testing::write_text(legacy_info_path("tovan"),
                        R"({"x":)" + c.other + R"(,"project_history":["kiv"]})");
    ASSERT_TRUE(seed_tracked_info("tovan"));
    const std::string record = testing::slurp(agent_info_path("tovan"));
    EXPECT_EQ(record.find(R"("project_history":[{"name":"kiv",)") != std::string::npos, c.accepted)
        << record;
  }
}

// The JSON library stops reading at a NUL byte and takes what came before as
// the whole text. A settings file holding a JSON object, a NUL byte and more
// was read as that object and, when the store saved, rewritten without
// everything after the NUL: bytes of the wider tool lost without a word. JSON
// text never holds a raw NUL, so such files are now not JSON: the default
// record, and never overwritten. The legacy info reader made the same mistake.
TEST(FuzzFindings, BytesAfterANulAreNotIgnored) {
  const testing::TempHome home;
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  const std::string nul(1, '\0');
  const std::string settings[] = {
      R"({"sync":{"state":"enabled"}})" + nul + R"({"theme":"dark"})",
      R"({"sync":{"state":"enabled"}})" + nul,
  };
  for (const auto& content : settings) {
    SCOPED_TRACE(content);
    const fs::path file = home.path() / "settings.json";
    testing::write_text(file, content);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    const auto saved = save_sync_settings(enabled());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind_name(), "InvalidData");
    EXPECT_EQ(testing::slurp(file), content);
  }

  fs::create_directories(agent_dir("tovan"));
  fs::create_directories(legacy_info_path("tovan").parent_path());
  testing::write_text(legacy_info_path("tovan"), R"({"project_history":["kiv"]})" + nul + "x");
  ASSERT_TRUE(seed_tracked_info("tovan"));
  EXPECT_NE(testing::slurp(agent_info_path("tovan")).find(R"("project_history":[]})"),
            std::string::npos);
}

// The check both readers run before parsing. Its depth count must skip
// strings exactly: counting too few brackets would let the overflow back in,
// counting too many would refuse a file of the wider tool that is fine.
TEST(FuzzFindings, TextHandedToTheJsonLibrary) {
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"at the limit", "[[[[]]]]", true},
      {"one over", "[[[[[]]]]]", false},
      {"objects and arrays", R"({"a":[{"b":[]}]})", true},
      {"objects and arrays, one over", R"({"a":[{"b":[{}]}]})", false},
      {"brackets in a string", R"(["[[[[[["])", true},
      {"escaped quote keeps the string open", R"(["\"[[[[[["])", true},
      {"escaped backslash ends it", R"(["\\",[[[[]]]]])", false},
      {"closers do not go below zero", "]]]]]][[[[", true},
      {"NUL", std::string("[]\0", 3), false},
      {"byte-order mark", "\xEF\xBB\xBF[]", false},
      {"not UTF-8", "[\"\xC0\xAF\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::is_json_text_to_parse(c.text, 4), c.accepted);
  }
}

}  // namespace
}  // namespace kiv
