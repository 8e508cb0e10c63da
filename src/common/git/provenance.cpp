// The provenance trailers of payload commits: where a commit was made.

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cstdlib>

#include "git/commands.hpp"
#include "git/runner.hpp"
#include "kiv/git.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"
#ifdef _WIN32
#include "util/win32.hpp"
#endif

namespace kiv {
namespace fs = std::filesystem;

namespace {

// Set by the first stamp that found no readable repository; that caller alone
// writes the warning.
std::atomic<bool> provenance_warned{false};

constexpr std::size_t kSubjectLimit = 72;

// The last component of `path` as text: std::nullopt for a root, "." or "..",
// or a name that is not UTF-8.
std::optional<std::string> last_component(fs::path path) {
  while (!path.empty() && !path.has_filename() && path != path.root_path()) {
    path = path.parent_path();  // "a/b/" names b, as it does for people
  }
  const std::string name = detail::native_bytes(path.filename());
  if (name.empty() || name == "." || name == ".." || !detail::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

// A commit subject fit for one trailer line: its first line, trimmed, at most
// 72 characters, with "…" marking a cut.
std::string shorten_subject(std::string_view subject) {
  const auto lines = detail::split_lines(subject);
  const std::string_view first = detail::trim(lines.empty() ? std::string_view() : lines.front());
  if (detail::count_code_points(first) <= kSubjectLimit) return std::string(first);
  return std::string(detail::first_code_points(first, kSubjectLimit)) + "\u2026";
}

// A value as it may stand after a trailer's label: its first line, without
// trailing white space.
std::string_view clean(std::string_view value) {
  std::string_view line = value.substr(0, value.find('\n'));
  if (line.size() < value.size() && line.ends_with('\r')) line.remove_suffix(1);
  return detail::trim_end(line);
}

}  // namespace

std::string machine_name() {
#ifdef _WIN32
  // Read as UTF-16: getenv() would bend a name outside the ANSI code page.
  if (const auto name = detail::read_environment(L"COMPUTERNAME"); name && !name->empty()) {
    if (std::string text = detail::narrow(*name, detail::Unpaired::Keep);
        detail::is_valid_utf8(text)) {
      return text;
    }
  }
  // Asked of the system rather than of the `hostname` program, for the same
  // reasons as on POSIX below.
  std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> raw{};
  DWORD size = static_cast<DWORD>(raw.size());
  if (::GetComputerNameW(raw.data(), &size) != FALSE) {
    std::string name(detail::trim(detail::narrow(std::wstring_view(raw.data(), size))));
    if (!name.empty()) return name;
  }
#else
  if (const char* name = std::getenv("COMPUTERNAME");  // NOLINT(concurrency-mt-unsafe)
      name != nullptr && *name != '\0' && detail::is_valid_utf8(name)) {
    return name;
  }
  // Asked of the kernel rather than of the `hostname` program: a program has
  // no deadline here, costs a spawn on every commit, and whatever is first on
  // PATH under that name would be believed.
  // Zeroed, and its last byte never handed over: a truncated name may come
  // back without its terminator.
  std::array<char, 256> raw{};
  if (::gethostname(raw.data(), raw.size() - 1) == 0) {
    // The kernel takes any bytes; the trailer line must be UTF-8.
    std::string name(detail::trim(detail::decode_utf8_lossy(raw.data())));
    if (!name.empty()) return name;
  }
#endif
  return "unknown";
}

GitProvenance gather_provenance(const fs::path& dir) {
  GitProvenance provenance;
  provenance.machine = machine_name();
  // Two queries where a repository has commits: the top level, HEAD and its
  // branch in one, then the subject. The top level is asked for alone only
  // where the first fails (no repository, or one without commits).
  std::optional<std::string> project;
  if (const auto names = detail::cli::capture(dir, detail::cli::head_names())) {
    const auto lines = detail::split_lines(*names);
    if (lines.size() == 3) {
      project = last_component(detail::path_from_text(lines[0]));
      provenance.head_sha = std::string(lines[1]);
      provenance.branch = std::string(lines[2]);
    }
  }
  if (!provenance.head_sha) {
    if (const auto top = detail::cli::capture(dir, detail::cli::show_toplevel())) {
      project = last_component(detail::path_from_text(*top));
    }
  }
  if (!project) project = last_component(dir);
  provenance.project = project.value_or("unknown");
  if (provenance.head_sha) {
    if (const auto subject = detail::cli::capture(dir, detail::cli::head_subject())) {
      provenance.head_subject = shorten_subject(*subject);
    }
  }
  if (!provenance.head_sha && !provenance_warned.exchange(true, std::memory_order_relaxed)) {
    detail::write_stderr_line(
        "WARNING: git unavailable / timed out (>500ms); stamping machine+project only");
  }
  return provenance;
}

std::string format_trailers(const GitProvenance& p) {
  std::string block = "Machine: " + std::string(clean(p.machine));
  block += "\nProject: " + std::string(clean(p.project));
  if (p.branch) block += "\nBranch: " + std::string(clean(*p.branch));
  if (p.head_sha) block += "\nHead-SHA: " + std::string(clean(*p.head_sha));
  if (p.head_subject) block += "\nHead-Subject: " + std::string(clean(*p.head_subject));
  return block;
}

std::string stamp_commit_message() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  return format_trailers(gather_provenance(cwd));
}

}  // namespace kiv
