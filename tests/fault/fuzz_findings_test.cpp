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
// like any file that is not JSON (those rows are in the settings file's table
// of content the store can neither read nor overwrite, with the NUL bytes the
// same fuzzing found); anything up to that depth keeps working, and brackets
// inside strings do not count. The legacy info reader had the same fault; its
// rows are in the tables of the legacy records and history entries.
TEST(FuzzFindings, SettingsFileNestedUpToTheLimitIsReadAndKept) {
  const std::string sync = R"("sync":{"state":"enabled","remote_url":"u"})";
  const struct {
    const char* name;
    std::string other;  // the wider tool's member, before "sync"
  } cases[] = {
      {"512 open at once, the object included", nested_arrays(511)},
      {"objects up to the limit", nested_objects(511)},
      {"brackets in a string", '"' + std::string(1000, '[') + '"'},
      {"after an escaped quote", R"("\")" + std::string(1000, '{') + '"'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempHome home;
    const fs::path file = home.path() / "settings.json";
    testing::write_text(file, R"({"other":)" + c.other + "," + sync + "}");

    EXPECT_EQ(load_sync_settings(), enabled());
    SyncSettings declined;
    declined.state = SyncState::Declined;
    const auto saved = save_sync_settings(declined);

    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    EXPECT_EQ(load_sync_settings(), declined);
    EXPECT_TRUE(compact(testing::slurp(file))
                    .starts_with(R"({"other":)" + c.other + R"(,"sync":{"state":"declined",)"));
  }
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
