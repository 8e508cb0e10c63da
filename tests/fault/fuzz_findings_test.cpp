// Inputs that the fuzz targets of tests/fuzz found to break the store, each
// replayed through the public API with a home of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/test_support.hpp"
#include "kiv/store.hpp"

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

SyncSettings enabled() {
  SyncSettings s;
  s.state = SyncState::Enabled;
  s.remote_url = "u";
  return s;
}

// The wider tool's part of settings.json may nest as deep as it likes. Saving
// over a hundred thousand nested arrays overflowed the stack while the file
// was written out again (the JSON library writes one call per level). Now a
// document with more than 512 arrays and objects open at once reads as the
// default record and is never overwritten, like any file that is not JSON;
// anything up to that depth keeps working, and brackets inside strings do not
// count.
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

}  // namespace
}  // namespace kiv
