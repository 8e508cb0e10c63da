// The lock files a git killed at the wrong moment leaves in the store's
// repositories, and when each may go.

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include "git/layout.hpp"
#include "kiv/owlery.hpp"
#include "tracked/git_locks.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr seconds kMomentLockAge{60};
constexpr seconds kMaintenanceLockAge{hours(1)};
// git's own limit for gc.pid: a gc never takes that long, and one that runs
// a day late does no harm.
constexpr seconds kGcPidAge{hours(12)};

struct FileFacts {
  std::uintmax_t size = 0;
  system_clock::time_point modified;
  bool regular = true;
};

// The file's size and modification time, links followed (as git opens it).
std::optional<FileFacts> facts_of(const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return FileFacts{size, time_point_cast<system_clock::duration>(file_clock::to_sys(written))};
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileFacts{static_cast<std::uintmax_t>(info.st_size),
                   system_clock::time_point{seconds{info.st_mtim.tv_sec} +
                                            duration_cast<system_clock::duration>(
                                                nanoseconds{info.st_mtim.tv_nsec})},
                   S_ISREG(info.st_mode)};
#endif
}

// The host name git writes into gc.pid (it asks gethostname too).
std::optional<std::string> this_host() {
#ifdef _WIN32
  return std::nullopt;
#else
  std::array<char, 256> raw{};
  if (::gethostname(raw.data(), raw.size() - 1) != 0) return std::nullopt;
  return std::string(raw.data());
#endif
}

// Whether process `pid` of this machine still runs. Asked as git asks: only
// "no such process" counts as gone, so a process of another user (which may
// not be signalled) still runs.
bool process_runs(std::uintmax_t pid) {
#ifdef _WIN32
  // git for Windows writes its own process ids; without a reliable answer
  // here the gc.pid is left to its age.
  static_cast<void>(pid);
  return true;
#else
  if (pid == 0 || pid > static_cast<std::uintmax_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// gc.pid holds "<pid> <host>"; its verdict by git's rule, once it is young
// enough to count at all.
void judge_gc_pid(const fs::path& path, GitLock& lock) {
  const auto content = read_file(path);
  const std::string_view text = content ? std::string_view(*content) : std::string_view();
  const auto blank = text.find(' ');
  std::uintmax_t pid = 0;
  const std::string_view pid_text = text.substr(0, blank);
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  const std::string_view host =
      blank == std::string_view::npos ? std::string_view() : trim(text.substr(blank + 1));
  if (!content || ec != std::errc() || end != pid_text.data() + pid_text.size() || host.empty()) {
    lock.stale = true;
    lock.why = "names no process";
    return;
  }
  const std::string host_name(host.substr(0, host.find_first_of(" \t\r\n")));
  const std::string who = "process " + std::to_string(pid) + " of " + host_name;
  if (host_name != this_host()) {
    lock.why = who + ", another host";
  } else if (process_runs(pid)) {
    lock.why = who + ", which runs";
  } else {
    lock.stale = true;
    lock.why = who + ", which no longer runs";
  }
}

void judge(LockRule rule, const fs::path& path, GitLock& lock) {
  const bool future = lock.age < seconds(0);
  // Ages are cut to whole seconds, so a lock is past 60 s from 61 full
  // seconds on. One modified in the future is never old.
  switch (rule) {
    case LockRule::EmptyAndOld:
      lock.stale = lock.size == 0 && lock.age > kMomentLockAge;
      lock.why = lock.stale           ? ">60s old, 0 bytes"
                 : lock.size != 0     ? std::to_string(lock.size) + " bytes: a git may be writing it"
                 : future             ? "modified in the future"
                                      : "60 s old or less: a git may hold it";
      return;
    case LockRule::Old:
      lock.stale = lock.age > kMomentLockAge;
      lock.why = lock.stale ? ">60s old"
                 : future   ? "modified in the future"
                            : "60 s old or less: a git may hold it";
      return;
    case LockRule::LongRun:
      lock.stale = lock.age > kMaintenanceLockAge;
      lock.why = lock.stale ? ">1h old"
                 : future   ? "modified in the future"
                            : "an hour old or less: a maintenance run may hold it";
      return;
    case LockRule::GcPid:
      // As git: from the future counts as young, and then the process decides.
      if (lock.age > kGcPidAge) {
        lock.stale = true;
        lock.why = ">12h old";
      } else {
        judge_gc_pid(path, lock);
      }
      return;
  }
}

LockSpot spot(const fs::path& git_dir, std::string_view what, LockRule rule) {
  return {std::string(what), git_dir / path_from_text(what), rule};
}

}  // namespace

std::vector<LockSpot> member_lock_spots(const fs::path& worktree, std::string_view branch) {
  // git names a worktree's private directory after the directory's last name
  // and numbers it when that is taken (a project "tovan" beside an agent
  // "tovan" gets worktrees/tovan1), so the worktree's own .git file says
  // where its locks live.
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return {};
  const fs::path common = common_git_dir(*git_dir);
  const std::string name(branch);
  std::vector<LockSpot> spots{
      spot(*git_dir, "index.lock", LockRule::EmptyAndOld),
      spot(*git_dir, "HEAD.lock", LockRule::Old),
      spot(common, "refs/heads/" + name + ".lock", LockRule::Old),
      // A push or fetch killed while it moved the remote-tracking branch:
      // every later fetch of the branch fails on it.
      spot(common, "refs/remotes/origin/" + name + ".lock", LockRule::Old),
  };
  // A worktree that is the repository itself (its .git a directory) has no
  // private directory: its HEAD is the common one, judged with the seed's.
  if (common == *git_dir) spots.erase(spots.begin() + 1);
  return spots;
}

std::vector<LockSpot> seed_lock_spots(const fs::path& seed) {
  return {
      spot(seed, "HEAD.lock", LockRule::Old),
      spot(seed, "config.lock", LockRule::Old),
      spot(seed, "packed-refs.lock", LockRule::Old),
      spot(seed, "refs/stash.lock", LockRule::Old),
      spot(seed, "objects/maintenance.lock", LockRule::LongRun),
      spot(seed, "gc.pid", LockRule::GcPid),
  };
}

std::optional<GitLock> examine_lock(const LockSpot& spot) {
  const auto facts = facts_of(spot.path);
  if (!facts) return std::nullopt;
  GitLock lock;
  lock.what = spot.what;
  lock.path = spot.path;
  lock.size = facts->size;
  lock.age = duration_cast<seconds>(system_clock::now() - facts->modified);
  if (!facts->regular) {
    // It stops git as a lock would, but no git made it: listed, never
    // removed by the store.
    lock.why = "not a file: a person must look";
    return lock;
  }
  judge(spot.rule, spot.path, lock);
  return lock;
}

LockRemoval remove_if_stale(const LockSpot& spot) {
  const auto lock = examine_lock(spot);
  if (!lock) return LockRemoval::NoLock;
  if (!lock->stale) return LockRemoval::NotStale;
  const auto removed = remove_file(lock->path);
  if (removed) {
    write_stderr_line("tracked: removed stale " + lock->what + " at " + normalize_path(lock->path) +
                      " (" + lock->why + ")");
    return LockRemoval::Removed;
  }
  // Another request of the same home found it stale too and was first.
  if (removed.error().code() == std::errc::no_such_file_or_directory) return LockRemoval::NoLock;
  write_stderr_line("WARNING: failed to remove stale " + lock->what + " at " +
                    normalize_path(lock->path) + ": " + removed.error().message() +
                    " (continuing)");
  return LockRemoval::Failed;
}

}  // namespace kiv::detail
