// A full disk under the home while a synced commit takes in another
// machine's commits: whatever fails, no byte the agent has not committed
// changes, nothing is left half done for good, and once there is room again
// the next commit syncs.
//
// The home is a small tmpfs mounted for the case (root only; the case is
// skipped elsewhere), filled to leave a range of free space, from none to a
// little more than the sync needs.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"
#include "sync/retry_window.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgent = "tovan";
constexpr const char* kBranch = "a-tovan";

// A tmpfs of `bytes` at a new directory, unmounted and removed at the end.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

  [[nodiscard]] std::uintmax_t free_bytes() const {
    struct statvfs info {};
    if (::statvfs(dir_.path().c_str(), &info) != 0) return 0;
    return static_cast<std::uintmax_t>(info.f_bavail) * info.f_bsize;
  }

  // A file that takes all but `leave` bytes of what is free.
  void fill_leaving(std::uintmax_t leave) const {
    const fs::path filler = dir_.path() / "filler";
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (free_bytes() > leave + block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      out.flush();
      if (!out) break;
    }
  }
  void make_room() const { fs::remove(dir_.path() / "filler"); }

 private:
  testing::TempDir dir_{"kiv-small-disk-"};
  bool mounted_ = false;
  std::string why_;
};

TEST(FullDisk, ASyncedCommitOnAFullDiskChangesNoUncommittedByte) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Every 16 KiB up to what the commit and its sync need, and far beyond.
  std::vector<std::uintmax_t> free_space;
  for (std::uintmax_t left = 0; left <= 320 * 1024; left += 16 * 1024) free_space.push_back(left);
  free_space.push_back(1024 * 1024);
  for (const std::uintmax_t left : free_space) {
    SCOPED_TRACE("free bytes left: " + std::to_string(left));
    const SmallDisk disk(4 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why();
    const testing::TempDir outside("kiv-full-disk-");
    const fs::path remote = outside.path() / "remote.git";
    testing::init_bare_remote(remote);
    const testing::HomeGuard guard(disk.path() / "home");
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
    const auto worktree = ensure_worktree(kAgent);
    ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
    const auto commit = [&](const std::vector<std::pair<std::string, std::string>>& files) {
      std::vector<std::string> names;
      for (const auto& [name, content] : files) {
        testing::write_text(*worktree / name, content);
        names.push_back(name);
      }
      return commit_agent_payload(kAgent, names, "commit " + names.front());
    };
    ASSERT_TRUE(commit({{"notes.md", "notes\n"}, {"old.md", std::string(20000, 'o')}}));

    // Another machine moves the branch on: the sync must take its commits in.
    const fs::path other = outside.path() / "other";
    testing::git_ok(outside.path(), {"clone", "-q", "-b", kBranch, remote.native(), other.native()});
    testing::commit_file(other, "theirs.md", std::string(30000, 't'), "theirs");
    testing::commit_file(other, "old.md", std::string(20000, 'n'), "their old.md");
    testing::git_ok(other, {"push", "-q", "origin", kBranch});

    testing::write_text(*worktree / "notes.md", "notes\nnot committed\n");
    testing::write_text(*worktree / "draft.md", std::string(5000, 'd'));
    fs::create_directory(*worktree / "empty");
    const std::vector<std::string> uncommitted{"notes.md", "draft.md", "empty"};
    const std::string before = testing::fingerprint(*worktree, uncommitted);
    testing::write_text(*worktree / "payload.md", "payload\n");

    disk.fill_leaving(left);
    const auto full = commit_agent_payload(kAgent, {"payload.md"}, "payload on a full disk");
    std::cout << "[full disk] " << left << " bytes free: the commit "
              << (full ? std::string("succeeded") : "failed: " + full.error().message())
              << "; the remote " << (testing::rev(remote, kBranch) ==
                                             testing::rev(*worktree, kBranch)
                                         ? "has the branch"
                                         : "does not have the branch")
              << "; sync: " << load_sync_settings().last_failure_reason.value_or("no failure")
              << "\n";
    EXPECT_EQ(testing::fingerprint(*worktree, uncommitted), before);
    EXPECT_FALSE(linked_rebase_in_progress(*worktree));

    disk.make_room();
    // The backoff a failed sync recorded is waited out, as time would: the
    // file's, and the one this process kept where the full disk would not
    // take the file.
    SyncSettings sync = load_sync_settings();
    sync.next_retry_after_ts.reset();
    ASSERT_TRUE(save_sync_settings(sync).has_value());
    detail::drop_unsaved_backoff(settings_path());
    const auto after = commit({{"payload.md", "payload\n"}, {"later.md", "later\n"}});
    ASSERT_TRUE(after.has_value()) << after.error().debug();

    EXPECT_EQ(testing::fingerprint(*worktree, uncommitted), before);
    EXPECT_EQ(testing::rev(remote, kBranch), testing::rev(*worktree, kBranch));
    EXPECT_EQ(testing::slurp(*worktree / "theirs.md"), std::string(30000, 't'));
    EXPECT_EQ(testing::slurp(*worktree / "old.md"), std::string(20000, 'n'));
    EXPECT_EQ(testing::git_ok(*worktree, {"status", "--porcelain", "--untracked-files=no"}),
              " M notes.md\n");
    EXPECT_TRUE(testing::sync_health_is_clean());
  }
}

}  // namespace
}  // namespace kiv
