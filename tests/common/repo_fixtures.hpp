// Repositories and a git server for tests, built with the fixtures' own git
// calls (never the store's runner).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sync_fixtures.hpp"

namespace kiv::testing {

// `git -C <dir> <args...>` with a test identity; stops the case when git
// fails. Returns standard output.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Writes `name` in the worktree and commits it (and only it) with `message`.
void commit_file(const std::filesystem::path& worktree, const std::string& name,
                 const std::string& content, const std::string& message);

// The commit id `ref` resolves to in `dir`; stops the case when it resolves
// to nothing, so that two missing refs never compare equal. has_ref() asks
// whether it is there at all.
std::string rev(const std::filesystem::path& dir, const std::string& ref);
bool has_ref(const std::filesystem::path& dir, const std::string& ref);

// A bare repository at `seed` with one empty commit on main, and a linked
// worktree of it at `worktree` on a new branch `branch`.
void make_linked_worktree(const std::filesystem::path& seed, const std::filesystem::path& worktree,
                          const std::string& branch);

// `git log --format=%s <ref>` in `dir`: the subjects, newest first; stops
// the case when git fails (no such ref, no repository), so that a caller's
// .front() always has one.
std::vector<std::string> subjects(const std::filesystem::path& dir, const std::string& ref);

// A TCP port on 127.0.0.1 that was free a moment ago; stops the case when
// none can be had.
int free_loopback_port();

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool accepts_connections(int port);

// A `git daemon` on 127.0.0.1 serving the repositories below `base`, push
// enabled. stop() ends it; start() brings it back on the same port.
class GitDaemon {
 public:
  // Whether this machine's git has the daemon; tests skip without it.
  static bool available();

  explicit GitDaemon(std::filesystem::path base);
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;
  ~GitDaemon();

  void start();
  void stop();
  // git://127.0.0.1:<port>/<repo>
  [[nodiscard]] std::string url(const std::string& repo) const;

 private:
  std::filesystem::path base_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kiv::testing
