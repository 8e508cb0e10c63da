// Several writers of the settings file at once: threads of one process, as
// in a store whose agents commit side by side. Each save must succeed and a
// reader must never catch the file empty or half-written, since the wider
// tool reads it at any moment.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.hpp"
#include "kiv/owlery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(SettingsRace, ConcurrentSavesAreEachWholeAndNoneFails) {
  const testing::TempHome home;
  const fs::path file = home.path() / "settings.json";
  testing::write_text(file, R"({"theme":"dark","recent":["a","b"]})");
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to("https://example.invalid/first.git"))
                  .has_value());

  constexpr int kWriters = 4;
  constexpr int kSavesEach = 300;
  std::atomic<int> failed_saves{0};
  std::atomic<bool> writing{true};
  std::vector<std::string> bad_reads;

  // A read that finds no file at all is a broken read too. It must not
  // throw out of the thread, which would end the whole fault suite.
  std::thread reader([&] {
    while (writing.load()) {
      std::string text;
      try {
        text = testing::slurp(file);
      } catch (const std::exception& e) {
        if (bad_reads.size() < 5)
          bad_reads.push_back(std::string("(unreadable: ") + e.what() + ")");
        continue;
      }
      const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("theme") ||
          !doc.contains("sync")) {
        if (bad_reads.size() < 5) bad_reads.push_back(text);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSavesEach; ++i) {
        SyncSettings s =
            testing::sync_enabled_to("https://example.invalid/" + std::to_string(w) + ".git");
        s.consecutive_failures = static_cast<std::uint32_t>(i);
        if (!save_sync_settings(s).has_value()) ++failed_saves;
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_TRUE(bad_reads.empty()) << "read " << bad_reads.size() << " broken files, first: \""
                                 << (bad_reads.empty() ? "" : bad_reads.front()) << "\"";
  EXPECT_EQ(load_sync_settings().state, SyncState::Enabled);
  EXPECT_TRUE(testing::slurp(file).starts_with("{\n  \"theme\": \"dark\",\n  \"recent\": ["));
  EXPECT_EQ(testing::temporary_files_below(home.path()), std::vector<fs::path>{});
}

}  // namespace
}  // namespace kiv
