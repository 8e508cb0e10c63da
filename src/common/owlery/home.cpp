// Home root resolution and the layout under it.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kiv/owlery.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#ifdef _WIN32
#include "util/win32.hpp"
#endif

namespace kiv {
namespace fs = std::filesystem;

namespace {

// Why an environment variable gave no usable value.
enum class VarProblem { NotPresent, NotUnicode, Empty, NotAbsolute };

struct VarValue {
  std::optional<std::string> value;
  VarProblem problem = VarProblem::NotPresent;
};

#ifdef _WIN32
// From the UTF-16 environment: getenv() would hand the value over in the
// ANSI code page, with '?' for what that cannot hold.
VarValue read_var(const char* name) {
  const auto raw = detail::read_environment(detail::widen(name));
  if (!raw) return {std::nullopt, VarProblem::NotPresent};
  std::string value = detail::narrow(*raw, detail::Unpaired::Keep);
  if (!detail::is_valid_utf8(value)) return {std::nullopt, VarProblem::NotUnicode};
  return {std::move(value), VarProblem::NotPresent};
}
#else
VarValue read_var(const char* name) {
  const char* raw = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  if (raw == nullptr) return {std::nullopt, VarProblem::NotPresent};
  std::string value(raw);
  if (!detail::is_valid_utf8(value)) return {std::nullopt, VarProblem::NotUnicode};
  return {std::move(value), VarProblem::NotPresent};
}
#endif

std::string describe(const char* name, VarProblem problem) {
  switch (problem) {
    case VarProblem::NotPresent:
      return std::string(name) + " not present";
    case VarProblem::NotUnicode:
      return std::string(name) + " not valid Unicode";
    case VarProblem::Empty:
      return std::string(name) + " empty";
    case VarProblem::NotAbsolute:
      return std::string(name) + " not absolute";
  }
  return name;
}

#ifndef _WIN32
// A directory named by the environment the way the XDG base directory rules
// take it: a relative value is ignored, since the home would then move with
// the working directory.
VarValue read_absolute_dir_var(const char* name) {
  VarValue var = read_var(name);
  if (!var.value) return var;
  if (var.value->empty()) return {std::nullopt, VarProblem::Empty};
  if (!fs::path(*var.value).is_absolute()) return {std::nullopt, VarProblem::NotAbsolute};
  return var;
}
#endif

[[noreturn]] void stop(std::string_view message, const std::string& cause) {
  throw FatalStop(std::string(message) + ": " + cause);
}

#ifdef _WIN32
std::expected<void, IoError> create_private_directories(const fs::path& path) {
  // Access there comes from the ACL inherited from the parent, not from a
  // mode; under LOCALAPPDATA that is the user's alone.
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(IoError(ec));
  return {};
}
#else
// `path` and its missing parents, each made 0700: the home holds the agents'
// memories, and a home root made with the usual umask (0755) let every local
// user read them. Directories that exist keep their mode; the user may have
// chosen it.
std::expected<void, IoError> create_private_directories(const fs::path& path) {
  std::vector<fs::path> missing;
  // A dangling link counts as missing, so that making it fails (EEXIST).
  for (fs::path at = path; !at.empty() && !detail::exists_following_links(at);
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), S_IRWXU) == 0) continue;
    const int err = errno;
    // Another process may have made it meanwhile; that one is as good.
    if (std::error_code ec; err == EEXIST && fs::is_directory(*it, ec)) continue;
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}
#endif

fs::path ensure_directory(fs::path path, std::string_view stop_message) {
  // Whatever can be read counts as existing, a file where a directory is
  // expected included; the first user of it as a directory reports that.
  if (!detail::exists_following_links(path)) {
    if (const auto made = create_private_directories(path); !made) {
      stop(stop_message, made.error().debug());
    }
  }
  return path;
}

// default_home() with the variable that gave it.
HomeLocation locate_default_home() {
  if (const VarValue local = read_var("LOCALAPPDATA"); local.value && !local.value->empty()) {
    return {detail::path_from_text(*local.value) / "kiv", "LOCALAPPDATA"};
  }
  const VarValue profile = read_var("USERPROFILE");
#ifdef _WIN32
  // An empty one would make the home relative to the working directory.
  if (!profile.value || profile.value->empty()) {
    stop("LOCALAPPDATA or USERPROFILE must be set on Windows",
         describe("USERPROFILE", profile.value ? VarProblem::Empty : profile.problem));
  }
  return {detail::path_from_text(*profile.value) / "AppData" / "Local" / "kiv", "USERPROFILE"};
#else
  // Set only where someone asked for the Windows place; an empty one would
  // make the home relative to the working directory.
  if (profile.value && !profile.value->empty()) {
    return {fs::path(*profile.value) / "AppData" / "Local" / "kiv", "USERPROFILE"};
  }
  const VarValue data = read_absolute_dir_var("XDG_DATA_HOME");
  if (data.value) return {fs::path(*data.value) / "kiv", "XDG_DATA_HOME"};
  const VarValue home = read_absolute_dir_var("HOME");
  if (home.value) return {fs::path(*home.value) / ".local" / "share" / "kiv", "HOME"};
  stop("KIV_HOME, XDG_DATA_HOME or HOME must be set",
       describe("XDG_DATA_HOME", data.problem) + ", " + describe("HOME", home.problem));
#endif
}

}  // namespace

fs::path default_home() { return locate_default_home().path; }

HomeLocation locate_home() {
  if (const VarValue home = read_var("KIV_HOME"); home.value && !home.value->empty()) {
    return {detail::path_from_text(*home.value), "KIV_HOME"};
  }
  return locate_default_home();
}

fs::path home_root() {
  if (const VarValue home = read_var("KIV_HOME"); home.value && !home.value->empty()) {
    return ensure_directory(detail::path_from_text(*home.value),
                            "Failed to create KIV_HOME directory");
  }
  return ensure_directory(default_home(), "Failed to create kiv home directory");
}

fs::path owlery_dir() {
  return ensure_directory(home_root() / "owlery", "Failed to create owlery directory");
}

fs::path tracked_dir() {
  return ensure_directory(home_root() / "psyche" / "tracked", "Failed to create psyche directory");
}

fs::path seed_repo_dir() { return tracked_dir() / "seed"; }

std::string_view kind_dir_name(TrackedKind kind) noexcept {
  return kind == TrackedKind::Agent ? "agents" : "projects";
}

std::string branch_name(TrackedKind kind, std::string_view id) {
  return std::string(kind == TrackedKind::Agent ? "a-" : "p-").append(id);
}

fs::path member_dir(TrackedKind kind, std::string_view id) {
  return tracked_dir() / kind_dir_name(kind) / id;
}

fs::path agent_dir(std::string_view id) { return member_dir(TrackedKind::Agent, id); }
fs::path project_dir(std::string_view id) { return member_dir(TrackedKind::Project, id); }
fs::path agent_info_path(std::string_view id) { return agent_dir(id) / "info.json"; }
fs::path legacy_info_path(std::string_view id) { return owlery_dir() / id / "info.json"; }
fs::path settings_path() { return home_root() / "settings.json"; }

std::string normalize_path(const fs::path& path) {
  std::string text = detail::path_to_text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

}  // namespace kiv
