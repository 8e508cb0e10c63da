// The file locks and the index.lock rule as the Windows form does them
// (LockFileEx; times and removal through std::filesystem and DeleteFileW).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kiv/owlery.hpp"
#include "kiv/status.hpp"
#include "util/file_lock.hpp"
#include "util/text.hpp"
#include "win_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A zero wait takes the free lock at once. The second acquire below, on the same path and from the
// same process, must still be refused, so the lock excludes its own process too.
TEST(WindowsFileLock, ExcludesUntilReleased) {
  const testing::TempDir temp;
  const fs::path path = temp.path() / ".seed.lock";
  auto first = detail::FileLock::acquire(path, 0ms);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_TRUE(first->held());

  const auto start = std::chrono::steady_clock::now();
  const auto second = detail::FileLock::acquire(path, 200ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), std::make_error_code(std::errc::timed_out));
  // The full 200 ms wait is spent before timed_out comes back, which the elapsed time measures.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // A holder that lets go while another waits hands the lock over.
  std::jthread holder([&first] {
    std::this_thread::sleep_for(100ms);
    first->release();
  });
  // Ten seconds is far more than the holder's 100 ms sleep, so this acquire returns once release
  // runs on the other thread. The jthread joins at the end of the test.
  const auto third = detail::FileLock::acquire(path, 10s);
  ASSERT_TRUE(third.has_value()) << third.error().debug();
  EXPECT_TRUE(third->held());
}

TEST(WindowsFileLock, AnUnopenableLockFileIsAnErrorNotAWait) {
  const testing::TempDir temp;
  // The parent directory "missing" does not exist, so opening the lock file fails at once with
  // NotFound instead of spending the 10 s wait.
  const auto lock = detail::FileLock::acquire(temp.path() / "missing" / "x.lock", 10s);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind_name(), "NotFound");
}

// The member's worktree made by hand, as git would: a .git file naming its
// private directory, where index.lock lives.
TEST(WindowsIndexLock, StaleWhenEmptyAndOlderThanAMinute) {
  const testing::TempHome home;
  const fs::path worktree = agent_dir("tovan");
  const fs::path private_dir = seed_repo_dir() / "worktrees" / "tovan";
  fs::create_directories(worktree);
  fs::create_directories(private_dir);
  testing::write_text(worktree / ".git", "gitdir: " + detail::path_to_text(private_dir) + "\n");
  const fs::path lock = private_dir / "index.lock";
  // With no index.lock in the private directory, index_lock reports nothing.
  EXPECT_EQ(index_lock(TrackedKind::Agent, "tovan"), std::nullopt);
  const struct {
    const char* name;
    std::string content;
    std::chrono::seconds age;
    bool stale;
  } cases[] = {
      {"empty, 2 min old", "", 120s, true},
      {"empty, 30 s old", "", 30s, false},
      {"5 bytes, an hour old", "12345", 3600s, false},
      {"empty, from the future", "", -600s, false},
  };
  // Each case rewrites the same lock and backdates its write time by age. Only an empty lock older
  // than a minute is stale: empty at 120 s is stale, empty at 30 s is not, 5 bytes at an hour is
  // not, and an empty one 600 s in the future is not. A removed lock is made again by the next
  // case's write_text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(lock, c.content);
    fs::last_write_time(lock, fs::file_time_type::clock::now() - c.age);
    const auto found = index_lock(TrackedKind::Agent, "tovan");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, lock);
    EXPECT_EQ(found->size, c.content.size());
    // Within 2 seconds, for the time that passes between setting the write time and reading it.
    EXPECT_NEAR(static_cast<double>(found->age.count()), static_cast<double>(c.age.count()), 2);
    EXPECT_EQ(found->stale, c.stale);
    EXPECT_EQ(remove_stale_index_lock(TrackedKind::Agent, "tovan"),
              c.stale ? LockRemoval::Removed : LockRemoval::NotStale);
    EXPECT_EQ(fs::exists(lock), !c.stale);
  }
}

}  // namespace
}  // namespace kiv
