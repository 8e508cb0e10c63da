// Helpers of the unit tests: environment changes that undo themselves, fake
// git programs, a temporary home, captured standard error, and looks at the
// process from /proc.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync_fixtures.hpp"
#include "kiv/owlery.hpp"

namespace kiv::testing {

// Sets (or, with std::nullopt, removes) one environment variable for its
// lifetime, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Changes the process's working directory for its lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd();

 private:
  std::filesystem::path previous_;
};

// A temporary directory that is the home root (KIV_HOME) for the object's
// lifetime.
class TempHome {
 public:
  TempHome() : guard_(dir_.path()) {}
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return dir_.path(); }

 private:
  TempDir dir_{"kiv-home-"};
  HomeGuard guard_;
};

// The absolute path of the real git, found on PATH when the tests start;
// empty when there is none.
const std::string& real_git();

// A directory put first on PATH for the object's lifetime, holding fake
// programs written as shell scripts. Scripts can call the real git as
// "$REAL_GIT".
class FakeBin {
 public:
  // With `keep_path` false, PATH holds only the fake directory, so nothing
  // else (no real git) can be found.
  explicit FakeBin(bool keep_path = true);
  // Writes an executable script `name` whose body (after "#!/bin/sh") is
  // `script`.
  void add(const std::string& name, std::string_view script) const;
  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_.path(); }

 private:
  TempDir dir_{"kiv-bin-"};
  // Before path_: the real git is found on the PATH that was there before.
  ScopedEnv real_git_;
  ScopedEnv path_;
};

// Every git command line run while the object lives (through the real git),
// one entry per call with the arguments joined by blanks. The settings the
// store gives every command with -c (hooks off; identity and no signing for
// commits) are left out of the entries: they are pinned once, in the test of
// the command builders, and an entry shows what the command does.
class GitCallLog {
 public:
  GitCallLog();
  [[nodiscard]] std::vector<std::string> calls() const;
  // The calls whose arguments contain `part`.
  [[nodiscard]] std::vector<std::string> calls_with(std::string_view part) const;
  void clear() const;

 private:
  FakeBin bin_;
  std::filesystem::path log_;
};

// Standard error (file descriptor 2) redirected to a buffer while the object
// lives; text() stops the capture and returns what was written.
class CapturedStderr {
 public:
  CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr();
  std::string text();

 private:
  void stop();
  int saved_ = -1;
  int sink_ = -1;
  std::string text_;
};

// Whether process `pid` has ended (gone, or a zombie), waiting up to `patience`.
bool process_ended(pid_t pid, std::chrono::milliseconds patience);

// A sync record that is enabled and points at `remote_url`, nothing else set.
SyncSettings sync_enabled_to(std::string remote_url);

// Whether the sync section of the current home says sync is on and its last
// outcome was a success: no failure counted, no failure time or reason, no
// retry time. The failure message shows the record.
::testing::AssertionResult sync_health_is_clean();

// The wait between the failure and the retry time the record holds, read
// from the two timestamps in the store's form (2026-03-03T09:05:07Z) by the
// tests' own reading; std::nullopt when either is missing or not that form.
std::optional<std::chrono::seconds> recorded_retry_wait(const SyncSettings& settings);

// Milliseconds from `start` to now on the steady clock.
long long ms_since(std::chrono::steady_clock::time_point start);

// Every file anywhere below `root` whose name marks it as a temporary file of
// write_atomic ("<name>.tmp.<pid>.<tid>").
std::vector<std::filesystem::path> temporary_files_below(const std::filesystem::path& root);

// Writes the agent's legacy info record (owlery/<agent>/info.json, its
// directory created) with `content`, last modified at `modified` when given.
std::filesystem::path write_legacy_record(std::string_view agent, std::string_view content,
                                          std::optional<std::chrono::sys_seconds> modified = {});

// Sets a file's access and modification times to `when`; `age` into the past
// (a negative age: into the future). Stops the case when it cannot.
void set_modified(const std::filesystem::path& file, std::chrono::sys_seconds when);
void back_date(const std::filesystem::path& file, std::chrono::seconds age);

// The processes whose parent is this one, from /proc.
std::set<pid_t> child_pids();
// The processes whose parent is `parent`, from /proc.
std::set<pid_t> child_pids_of(pid_t parent);

// Open descriptors, threads and child processes of this process, from /proc.
struct ProcessCensus {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t children = 0;
  friend bool operator==(const ProcessCensus&, const ProcessCensus&) = default;
};
// Sanitizer runtimes start threads of their own with the first thread of the
// process; call warm_up_for_census() once before the baseline census.
// A thread that was just joined (or a child just reaped) can stay listed in
// /proc for a moment, longer on a loaded machine: take_census() reads until
// two readings 10 ms apart agree, for at most about a second, and gives the
// last reading.
ProcessCensus take_census();
// Whether the census comes back to `before` within `patience`, read again
// and again; the failure message shows both.
::testing::AssertionResult census_returns_to(
    const ProcessCensus& before, std::chrono::milliseconds patience = std::chrono::seconds(2));
void warm_up_for_census();
void PrintTo(const ProcessCensus& census, std::ostream* os);

// What a file-system entry is, as a person or a program could tell it apart:
// its type, permission bits, modification time (nanoseconds) and content
// (a link's target; a directory's is empty). "missing" when there is none.
std::string entry_fingerprint(const std::filesystem::path& path);

// entry_fingerprint() of each of `paths` under `root`, one per line, in the
// order given: compare two readings to tell whether anything changed.
std::string fingerprint(const std::filesystem::path& root, const std::vector<std::string>& paths);

// Content of a whole file; stops the case when it cannot be read.
std::string slurp(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace kiv::testing
