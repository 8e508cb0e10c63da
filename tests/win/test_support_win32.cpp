// The Windows form of the part of the unit tests' helpers
// (common/test_support.hpp, common/sync_fixtures.hpp) that the tests built
// for Windows use.

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "common/test_support.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"
#include "win_support.hpp"

namespace kiv::testing {
namespace fs = std::filesystem;

// Throws CaseStop, so the scoped helpers below (TempDir, HomeGuard, ScopedEnv) are unwound and
// restored on the way out of a case.
void stop_case(const std::string& message) { throw CaseStop(message); }

fs::path program_dir() {
  // Sized for the longest wide path and cut to the length the call reports; the parent is the
  // directory beside which tests look for fakebin and once_probe.exe.
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path();
}

const std::wstring& quiet_global_git_config() {
  struct File {
    fs::path path = fs::temp_directory_path() /
                    ("kiv-tests-gitconfig-" + std::to_string(::GetCurrentProcessId()));
    std::wstring text = path.wstring();
    File() { write_text(path, "[maintenance]\n\tauto = false\n[gc]\n\tauto = 0\n"); }
    ~File() { ::DeleteFileW(path.c_str()); }
  };
  // Built on the first call only and deleted when static objects are destroyed at exit; the
  // process id in the name keeps test processes that run at once from sharing one file.
  static const File file;
  return file.text;
}

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
  // Shared by all threads, so two TempDirs made in the same tick still get different names; only a
  // name that already exists is retried, up to 100 times, and any other error ends the case.
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = base / detail::path_from_text(std::string(prefix) +
                                          std::to_string(::GetCurrentProcessId()) + "-" +
                                          std::to_string(serial.fetch_add(1)) + "-" +
                                          std::to_string(::GetTickCount64()));
    if (::CreateDirectoryW(path_.c_str(), nullptr) != FALSE) return;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  stop_case("cannot create a temporary directory under " + detail::path_to_text(base));
}

TempDir::~TempDir() {
  std::error_code ec;
  // remove_all reports failure as uintmax_t(-1) or through ec; the plain removal is tried first,
  // and the slower pass runs only when it fails.
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // git makes its objects read-only, and Windows refuses to delete a
  // read-only file: writable first, then removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Errors are ignored one entry at a time, so a file that cannot be changed does not stop the
    // others from becoming writable.
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ec);
}

namespace {

std::optional<std::string> current(const std::string& name) {
  const auto value = detail::read_environment(detail::widen(name));
  if (!value) return std::nullopt;
  return detail::narrow(*value);
}

// A nullopt value deletes the variable.
void put(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = detail::widen(name);
  const std::wstring wide_value = value ? detail::widen(*value) : std::wstring();
  // Only a failed set stops the case, since deleting a variable that was never set reports failure
  // too.
  if (::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr) ==
          FALSE &&
      value) {
    stop_case("cannot set " + name);
  }
}

}  // namespace

// The old value, or its absence, is read before the overwrite, so the destructor either restores
// it or deletes the variable.
HomeGuard::HomeGuard(const fs::path& home) : previous_(current("KIV_HOME")) {
  put("KIV_HOME", detail::path_to_text(home));
}

HomeGuard::~HomeGuard() { put("KIV_HOME", previous_); }

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(current(name_)) {
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, previous_); }

// Works on wide text throughout, with no UTF-8 conversion of the name or the value.
ScopedWideEnv::ScopedWideEnv(std::wstring name, const std::optional<std::wstring>& value)
    : name_(std::move(name)), previous_(detail::read_environment(name_)) {
  ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

ScopedWideEnv::~ScopedWideEnv() {
  ::SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

ScopedCwd::ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }

// Uses the error_code form, so the destructor never throws during unwinding.
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

std::vector<fs::path> temporary_files_below(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Matches ".tmp." anywhere in a name, at any depth and for directories too.
    if (detail::path_to_text(entry.path().filename()).find(".tmp.") != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

void set_modified(const fs::path& file, std::chrono::sys_seconds when) {
  std::error_code ec;
  // Converts the system-clock seconds to the file clock that last_write_time takes.
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when), ec);
  if (ec) stop_case("cannot set the times of " + detail::path_to_text(file) + ": " + ec.message());
}

fs::path write_legacy_record(std::string_view agent, std::string_view content,
                             std::optional<std::chrono::sys_seconds> modified) {
  const fs::path path = legacy_info_path(agent);
  fs::create_directories(path.parent_path());
  write_text(path, content);
  if (modified) set_modified(path, *modified);
  return path;
}

std::string slurp(const fs::path& path) {
  // Binary mode keeps CR LF as it is on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) stop_case("cannot read " + detail::path_to_text(path));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const fs::path& path, std::string_view text) {
  // Binary mode writes "\n" as a single byte, and trunc replaces any earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) stop_case("cannot write " + detail::path_to_text(path));
}

}  // namespace kiv::testing
