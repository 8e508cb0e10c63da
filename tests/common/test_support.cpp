/*
 * Test helpers. ScopedEnv and ScopedCwd change an environment variable or the working directory
 * and put the old state back in their destructors. FakeBin puts a temporary directory of shell
 * scripts on PATH; GitCallLog uses it to log each git call before running the real git.
 * CapturedStderr redirects file descriptor 2 into memory. The rest reads /proc to watch processes
 * and count descriptors, threads and children, sets and reads sync settings and timestamps, and
 * writes, back-dates and fingerprints files.
 */
#include "common/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

// Returns nullopt for an unset variable, so an unset variable and an empty one stay different.
std::optional<std::string> current(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// nullopt unsets the variable instead of setting it empty, so ScopedEnv restores a variable that
// was unset as unset.
void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Checks PATH entries in order and returns the first executable match as an absolute path, or ""
// when there is none; an empty entry means the current directory, so "/a::/b" checks /a/git, ./git
// and /b/git.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate).native();
  }
  return {};
}

// An error ends the count early; a directory that cannot be opened counts as 0.
std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

// previous_ is read before the new value is set, so the destructor can restore it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(current(name_)) {
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, previous_); }

// The constructor throws if the change fails; the destructor uses the error_code form, so it never
// throws.
ScopedCwd::ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

// PATH is searched once, on the first call, using PATH as it is then; later calls return the same
// path.
const std::string& real_git() {
  static const std::string path = find_on_path("git");
  return path;
}

// REAL_GIT holds the real git for the scripts. PATH becomes the script directory alone, or that
// directory followed by the old PATH, so a script shadows any program with the same name.
FakeBin::FakeBin(bool keep_path)
    : real_git_("REAL_GIT", real_git()),
      path_("PATH", keep_path ? dir_.path().native() + ":" + current("PATH").value_or("")
                              : dir_.path().native()) {}

// The script runs under /bin/sh and gets owner rwx and group r-x permissions.
void FakeBin::add(const std::string& name, std::string_view script) const {
  const fs::path file = dir_.path() / name;
  write_text(file, "#!/bin/sh\n" + std::string(script) + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The wrapper appends its arguments to calls.log as one line joined by spaces, then execs the real
// git with the same arguments. A line therefore cannot tell one argument that contains a blank
// from two arguments.
GitCallLog::GitCallLog() : log_(bin_.dir() / "calls.log") {
  bin_.add("git", "printf '%s\\n' \"$*\" >> '" + log_.native() + "'\nexec \"$REAL_GIT\" \"$@\"");
}

namespace {

// The entry without the store's standing "-c key=value" settings.
std::string without_store_settings(std::string line) {
  // Each setting is removed wherever it appears after a blank, and also at the start of the line,
  // so "-c commit.gpgSign=false commit -m x" becomes "commit -m x".
  for (const std::string_view setting :
       {"core.hooksPath=/dev/null", "user.name=kiv-bootstrap",
        "user.email=kiv-bootstrap@kiv.invalid", "commit.gpgSign=false"}) {
    const std::string option = " -c " + std::string(setting);
    for (auto at = line.find(option); at != std::string::npos; at = line.find(option)) {
      line.erase(at, option.size());
    }
    const std::string leading = "-c " + std::string(setting) + " ";
    if (line.starts_with(leading)) line.erase(0, leading.size());
  }
  return line;
}

}  // namespace

// A missing log, before any call or after clear(), gives an empty list.
std::vector<std::string> GitCallLog::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(without_store_settings(line));
  return lines;
}

std::vector<std::string> GitCallLog::calls_with(std::string_view part) const {
  std::vector<std::string> found;
  for (auto& line : calls()) {
    if (line.find(part) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

// The next git call recreates the log through the shell's >> redirection.
void GitCallLog::clear() const { fs::remove(log_); }

// stderr is flushed first, so text already buffered reaches the real stream. The saved copy is
// placed at fd 3 or above with close-on-exec. dup2 leaves fd 2 without close-on-exec, so child
// processes also write into the capture.
CapturedStderr::CapturedStderr() {
  std::fflush(stderr);
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  sink_ = ::memfd_create("captured-stderr", MFD_CLOEXEC);
  ::dup2(sink_, STDERR_FILENO);
}

CapturedStderr::~CapturedStderr() { stop(); }

// saved_ = -1 marks the capture as stopped, so a second call and the destructor do nothing. The
// memory file is read from its start after fd 2 is restored.
void CapturedStderr::stop() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  ::lseek(sink_, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(sink_, buffer, sizeof buffer)) > 0)
    text_.append(buffer, static_cast<std::size_t>(n));
  ::close(sink_);
  sink_ = -1;
}

// Stops the capture first, so any output written afterwards goes to the real standard error.
std::string CapturedStderr::text() {
  stop();
  return text_;
}

// The process counts as ended when kill reports ESRCH, or when the state field after ") " in
// /proc/<pid>/stat is Z (exited but not yet reaped), e.g. "12 (a b) Z 1 …". Otherwise it polls
// every 20 ms until `patience` runs out.
bool process_ended(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      const auto close_paren = line.rfind(')');
      if (close_paren != std::string::npos && close_paren + 2 < line.size() &&
          line[close_paren + 2] == 'Z') {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SyncSettings sync_enabled_to(std::string remote_url) {
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  settings.remote_url = std::move(remote_url);
  return settings;
}

::testing::AssertionResult sync_health_is_clean() {
  // Health is clean only when sync is enabled and no failure count, failure time, reason or retry
  // time is recorded.
  const SyncSettings s = load_sync_settings();
  if (s.state == SyncState::Enabled && s.consecutive_failures == 0 && !s.last_failure_ts &&
      !s.last_failure_reason && !s.next_retry_after_ts) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "sync health is not clean: state " << sync_state_name(s.state) << ", "
         << s.consecutive_failures << " consecutive failures, last at "
         << s.last_failure_ts.value_or("(none)") << " because "
         << s.last_failure_reason.value_or("(none)") << ", retry after "
         << s.next_retry_after_ts.value_or("(none)");
}

namespace {

// The store's timestamp form only, read with sscanf and timegm: the library's
// own parser is what some of these tests are about.
std::optional<std::chrono::sys_seconds> read_stamp(const std::string& text) {
  // Accepts only the exact 20-character form YYYY-MM-DDTHH:MM:SSZ; %n checks that nothing follows.
  // timegm reads the fields as UTC.
  std::tm parts{};
  char zone = 0;
  int consumed = 0;
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone,
                  &consumed) != 7 ||
      zone != 'Z' || consumed != 20) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&parts)));
}

}  // namespace

// A failure at T10:00:00Z with a retry at T10:05:00Z on the same day gives 300 seconds; nullopt if
// either stamp is missing or does not parse.
std::optional<std::chrono::seconds> recorded_retry_wait(const SyncSettings& settings) {
  if (!settings.last_failure_ts || !settings.next_retry_after_ts) return std::nullopt;
  const auto failed = read_stamp(*settings.last_failure_ts);
  const auto retry = read_stamp(*settings.next_retry_after_ts);
  if (!failed || !retry) return std::nullopt;
  return *retry - *failed;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Collects every entry whose name contains ".tmp." at any depth; the iterator throws if `root`
// cannot be opened.
std::vector<fs::path> temporary_files_below(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().native().find(".tmp.") != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

fs::path write_legacy_record(std::string_view agent, std::string_view content,
                             std::optional<std::chrono::sys_seconds> modified) {
  const fs::path path = legacy_info_path(agent);
  fs::create_directories(path.parent_path());
  write_text(path, content);
  if (modified) set_modified(path, *modified);
  return path;
}

// Sets both the access and modification times, to whole seconds.
void set_modified(const fs::path& file, std::chrono::sys_seconds when) {
  const timespec at{static_cast<time_t>(when.time_since_epoch().count()), 0};
  const timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    stop_case("cannot set the times of " + file.native() + ": " + std::strerror(errno));
  }
}

// The current time is rounded down to whole seconds before `age` is subtracted.
void back_date(const fs::path& file, std::chrono::seconds age) {
  set_modified(file,
               std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - age);
}

std::set<pid_t> child_pids() { return child_pids_of(::getpid()); }

// Entries of /proc without a readable stat file are skipped. Only direct children of `me` are
// returned.
std::set<pid_t> child_pids_of(pid_t me) {
  std::set<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name in parentheses may hold blanks; the fields after it
    // are the state and the parent's pid.
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(line.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == me) found.insert(static_cast<pid_t>(std::atoi(it->path().filename().c_str())));
  }
  return found;
}

namespace {

ProcessCensus read_census() {
  ProcessCensus census;
  census.fds = count_entries("/proc/self/fd");
  census.threads = count_entries("/proc/self/task");
  census.children = child_pids().size();
  return census;
}

}  // namespace

// Returns when two readings taken 10 ms apart are equal, or after about one second with the latest
// reading.
ProcessCensus take_census() {
  // Readings 10 ms apart: a thread that has left the kernel's list in that
  // time was on its way out, while one that stays is really there.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  ProcessCensus last = read_census();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ProcessCensus next = read_census();
    if (next == last || std::chrono::steady_clock::now() >= give_up) return next;
    last = next;
  }
}

::testing::AssertionResult census_returns_to(const ProcessCensus& before,
                                             std::chrono::milliseconds patience) {
  // Polls every 5 ms and fails with both censuses once `patience` has passed.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const ProcessCensus now = read_census();
    if (now == before) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= give_up) {
      return ::testing::AssertionFailure()
             << "the process has " << ::testing::PrintToString(now) << ", not "
             << ::testing::PrintToString(before) << " as before";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Starts and joins one empty thread, so a later census already includes whatever the first thread
// start leaves behind.
void warm_up_for_census() {
  std::thread([] {}).join();
}

void PrintTo(const ProcessCensus& census, std::ostream* os) {
  *os << "{fds: " << census.fds << ", threads: " << census.threads
      << ", children: " << census.children << "}";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) stop_case("cannot read " + path.native());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The single check after writing also catches a file that could not be opened.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) stop_case("cannot write " + path.native());
}

// lstat describes a symlink itself and its target text, without following it. A directory gives
// only its mode and modification time; an absent path gives "missing".
std::string entry_fingerprint(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) +
                     "." + std::to_string(info.st_mtim.tv_nsec) + " ";
  if (S_ISLNK(info.st_mode)) {
    text += "-> " + fs::read_symlink(path).native();
  } else if (S_ISREG(info.st_mode)) {
    text += slurp(path);
  }
  return text;
}

// One line per path, relative to `root`; comparing two results shows whether any listed entry
// changed.
std::string fingerprint(const fs::path& root, const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += path + ": " + entry_fingerprint(root / path) + "\n";
  return text;
}

}  // namespace kiv::testing
