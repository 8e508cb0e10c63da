// The agent info record: its JSON form, reading legacy entries, and seeding
// a first record from the legacy one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/test_support.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"
#include "kiv/types.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The fields are assigned in roughly the reverse of the order the expected text lists them, so the
// test shows that the serializer writes its keys in one fixed order. Each history entry also keeps
// its own order: name, branch (project entries only), first_seen, last_seen.
TEST(AgentInfoJson, FixedKeyOrderWhateverOrderFieldsWereSetIn) {
  TrackedAgentInfo info;
  info.project_history.push_back({"kiv", "p-kiv", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
  info.machine_history.push_back({"box", "2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z"});
  info.last_project_name = "kiv";
  info.last_machine_name = "box";
  info.last_started = "2026-03-03T09:05:07Z";
  info.agent_id = "tovan";
  EXPECT_EQ(
      to_json_text(info),
      R"({"agent_id":"tovan","last_started":"2026-03-03T09:05:07Z","last_machine_name":"box",)"
      R"("last_project_name":"kiv","machine_history":[{"name":"box","first_seen":)"
      R"("2026-01-03T00:00:00Z","last_seen":"2026-01-04T00:00:00Z"}],"project_history":)"
      R"([{"name":"kiv","branch":"p-kiv","first_seen":"2026-01-01T00:00:00Z",)"
      R"("last_seen":"2026-01-02T00:00:00Z"}]})");
}

TEST(AgentInfoJson, UnknownProjectIsLeftOutNotNull) {
  TrackedAgentInfo info;
  info.agent_id = "a\"b\u00e9";
  EXPECT_EQ(
      to_json_text(info),
      R"({"agent_id":"a\"b)"
      "\u00e9"
      R"(","last_started":"","last_machine_name":"","machine_history":[],"project_history":[]})");
}

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) {
  // For example, a depth of 3 gives "[[[]]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` objects, one inside the other.
std::string nested_objects(std::size_t depth) {
  // For example, a depth of 3 gives {"a":{"a":{}}}: two {"a": openers, then {}, then two closing
  // braces.
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

// An entry is read only when name, branch, first_seen and last_seen are all strings and each
// appears exactly once. Unknown keys are skipped even when repeated. The outer object counts
// toward the nesting limit, so {"x": with 511 arrays holds 512 open at once and is accepted, while
// 512 arrays make 513 and are rejected.
TEST(ProjectHistoryEntry, Reading) {
  const ProjectHistoryEntry full{"kiv", "main", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"};
  // The four key/value pairs without braces, so that the cases can wrap them or add keys around
  // them.
  const std::string four =
      R"("name":"kiv","branch":"main","first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-01-02T00:00:00Z")";
  const struct {
    const char* name;
    std::string text;
    std::optional<ProjectHistoryEntry> expected;
  } cases[] = {
      {"all four", "{" + four + "}", full},
      {"a fifth key is ignored", "{" + four + R"(,"colour":[1])" + "}", full},
      {"an unknown key twice is ignored too", "{" + four + R"(,"x":1,"x":2)" + "}", full},
      {"other order",
       R"({"last_seen":"2026-01-02T00:00:00Z","branch":"main","name":"kiv","first_seen":"2026-01-01T00:00:00Z"})",
       full},
      {"missing branch", R"({"name":"kiv","first_seen":"a","last_seen":"b"})", std::nullopt},
      {"name twice", "{" + four + R"(,"name":"other")" + "}", std::nullopt},
      {"wrong type", R"({"name":"kiv","branch":null,"first_seen":"a","last_seen":"b"})",
       std::nullopt},
      {"number", "42", std::nullopt},
      {"not JSON", "{name", std::nullopt},
      {"512 open at once", R"({"x":)" + nested_arrays(511) + "," + four + "}", full},
      {"one more", R"({"x":)" + nested_arrays(512) + "," + four + "}", std::nullopt},
      {"a hundred thousand arrays", R"({"x":)" + nested_arrays(100000) + "," + four + "}",
       std::nullopt},
      {"a hundred thousand objects", R"({"x":)" + nested_objects(100000) + "," + four + "}",
       std::nullopt},
      {"bytes after a NUL", "{" + four + "}" + std::string(1, '\0') + "x", std::nullopt},
  };
  // SCOPED_TRACE adds the case name to any failure, since every case runs inside this one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_project_history_entry(c.text), c.expected);
  }
}

// The fixture members are constructed before SetUp runs, so the agent directory that SetUp creates
// is made under the temporary home. seed_tracked_info needs that directory to exist before it will
// write a record.
class SeedInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(agent_dir("tovan")); }

  // A legacy record with `content`, last modified at 2026-03-03T09:05:07Z.
  static void legacy(const std::string& content) {
    // The legacy file's modification time is used as last_started and as both seen times of new
    // history entries. This is why 09:05:07 appears throughout the expected records.
    testing::write_legacy_record("tovan", content,
                                 std::chrono::sys_days{std::chrono::year{2026} / 3 / 3} +
                                     std::chrono::hours{9} + std::chrono::minutes{5} +
                                     std::chrono::seconds{7});
  }

  // The record text exactly as seed_tracked_info wrote it to disk.
  static std::string record() { return testing::slurp(agent_info_path("tovan")); }

  testing::TempHome home_;
  // The expected records name the machine "box", which is the value this variable gives.
  testing::ScopedEnv machine_{"COMPUTERNAME", "box"};
};

// The last_machine_name key and its trailing comma, shared by every expected record below.
constexpr const char* kMachineField = R"("last_machine_name":"box",)";

// The bare string "kiv" becomes an entry with an empty branch and the legacy time. The full "web"
// entry keeps its own times but loses its extra "x" key. The number 42, the entry without a branch
// and the entry with a duplicated name are all dropped.
TEST_F(SeedInfoTest, CarriesTheLegacyProjectHistoryAtTheLegacyTime) {
  legacy(
      R"({"agent_id":"old","project_history":["kiv",)"
      R"({"name":"web","branch":"p-web","first_seen":"2025-01-01T00:00:00Z","last_seen":"2025-02-01T00:00:00Z","x":1},)"
      R"(42,{"name":"nobranch","first_seen":"a","last_seen":"b"},)"
      R"({"name":"dup","name":"dup","branch":"","first_seen":"a","last_seen":"b"}]})");

  EXPECT_TRUE(seed_tracked_info("tovan"));

  EXPECT_EQ(record(),
            std::string(R"({"agent_id":"tovan","last_started":"2026-03-03T09:05:07Z",)") +
                kMachineField +
                R"("last_project_name":"kiv","machine_history":[{"name":"box","first_seen":)"
                R"("2026-03-03T09:05:07Z","last_seen":"2026-03-03T09:05:07Z"}],"project_history":)"
                R"([{"name":"kiv","branch":"","first_seen":"2026-03-03T09:05:07Z","last_seen":)"
                R"("2026-03-03T09:05:07Z"},{"name":"web","branch":"p-web","first_seen":)"
                R"("2025-01-01T00:00:00Z","last_seen":"2025-02-01T00:00:00Z"}]})");
  // Writing the record leaves no temporary file in the agent directory.
  EXPECT_EQ(testing::temporary_files_below(agent_dir("tovan")), std::vector<fs::path>{});
}

// What of a legacy record is carried into the first record: its project
// history when the record is a readable JSON object, nothing when it is not.
// The legacy time counts either way. The reader stops at 512 arrays and
// objects open at once (deeper text overflowed the stack in the JSON library,
// a fuzz finding) and at a NUL byte (the library stopped reading there and
// took the text before it for the whole record).
TEST_F(SeedInfoTest, LegacyRecordsAndTheHistoryCarried) {
  // The expected records are built from shared pieces. Only kiv_carried has a last_project_name
  // key and a project entry; nothing_carried still has a machine entry at the legacy time.
  const std::string start =
      std::string(R"({"agent_id":"tovan","last_started":"2026-03-03T09:05:07Z",)") + kMachineField;
  const std::string machines =
      R"("machine_history":[{"name":"box","first_seen":"2026-03-03T09:05:07Z","last_seen":)"
      R"("2026-03-03T09:05:07Z"}],)";
  const std::string nothing_carried = start + machines + R"("project_history":[]})";
  const std::string kiv_carried =
      start + R"("last_project_name":"kiv",)" + machines +
      R"("project_history":[{"name":"kiv","branch":"","first_seen":"2026-03-03T09:05:07Z",)"
      R"("last_seen":"2026-03-03T09:05:07Z"}]})";
  const std::string nul(1, '\0');
  // Each case gives the legacy content and whether its "kiv" history is carried over.
  const struct {
    const char* name;
    std::string content;
    bool carried;
  } cases[] = {
      {"a readable record", R"({"project_history":["kiv"]})", true},
      {"not JSON: the time still counts", "{project_history: [", false},
      {"history is an object", R"({"project_history":{"name":"kiv"}})", false},
      {"top level is an array", R"([{"project_history":["kiv"]}])", false},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"project_history":["kiv"]})",
       false},
      {"not UTF-8", "{\"project_history\":[\"\xff\"]}", false},
      {"bytes after a NUL", R"({"project_history":["kiv"]})" + nul + "x", false},
      {"512 open at once", R"({"x":)" + nested_arrays(511) + R"(,"project_history":["kiv"]})",
       true},
      {"one more", R"({"x":)" + nested_arrays(512) + R"(,"project_history":["kiv"]})", false},
      {"a hundred thousand arrays",
       R"({"x":)" + nested_arrays(100000) + R"(,"project_history":["kiv"]})", false},
      {"a hundred thousand objects",
       R"({"x":)" + nested_objects(100000) + R"(,"project_history":["kiv"]})", false},
  };
  // Each case removes the record first, because an existing record is never rewritten. Without the
  // removal, only the first case would write anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(agent_info_path("tovan"));
    legacy(c.content);
    EXPECT_TRUE(seed_tracked_info("tovan"));
    EXPECT_EQ(record(), c.carried ? kiv_carried : nothing_carried);
  }
}

TEST_F(SeedInfoTest, WithoutLegacyRecordNowIsTheTime) {
  const std::string before = utc_now_text();
  EXPECT_TRUE(seed_tracked_info("tovan"));
  const std::string after = utc_now_text();
  const std::string text = record();
  // 16 is the length of "last_started":" (the key with its quotes and colon, plus the value's
  // opening quote), and 20 is the length of a time such as 2026-03-03T09:05:07Z. Plain string
  // comparison orders the times only because both sides use this same fixed-width form.
  const std::string started = text.substr(text.find(R"("last_started":")") + 16, 20);
  EXPECT_LE(before, started);
  EXPECT_LE(started, after);
  EXPECT_EQ(text.find("last_project_name"), std::string::npos);
  EXPECT_NE(text.find(R"("project_history":[])"), std::string::npos);
}

// Any existing file is kept, even one that is not JSON, and the call returns false even though a
// readable legacy record is present.
TEST_F(SeedInfoTest, AnExistingRecordIsNeverRewritten) {
  testing::write_text(agent_info_path("tovan"), "hand-written, not even JSON");
  legacy(R"({"project_history":["kiv"]})");
  EXPECT_FALSE(seed_tracked_info("tovan"));
  EXPECT_EQ(record(), "hand-written, not even JSON");
}

// Removing the agent directory that SetUp created is enough to make seeding return false.
TEST_F(SeedInfoTest, NoWorktreeDirectoryNoRecord) {
  fs::remove_all(agent_dir("tovan"));
  EXPECT_FALSE(seed_tracked_info("tovan"));
}

}  // namespace
}  // namespace kiv
