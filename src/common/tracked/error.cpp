// The store's error kinds, the id rule and the quoted form of texts.

#include <atomic>
#include <cstdio>

#include "kiv/tracked.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

// Set by the first conversion of a failed start of git; the warning is
// written by that caller only.
std::atomic<bool> git_unavailable_warned{false};

// Characters that would hide or rearrange what a message shows: controls,
// line and paragraph separators, and the invisible format characters
// (zero-width, bidirectional overrides, byte-order mark, tags).
bool is_printable(char32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0x00AD || cp == 0x061C || cp == 0x180E || cp == 0x2028 || cp == 0x2029 ||
      cp == 0xFEFF) {
    return false;
  }
  const auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  return !(in(0x200B, 0x200F) || in(0x202A, 0x202E) || in(0x2060, 0x2064) || in(0x2066, 0x206F) ||
           in(0xFFF9, 0xFFFB) || in(0xE0000, 0xE007F));
}

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\\':
      out += "\\\\";
      return;
    case U'"':
      out += "\\\"";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (is_printable(cp)) {
    detail::append_utf8(out, cp);
    return;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
  out += hex;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  const std::string valid = detail::decode_utf8_lossy(text);
  std::string out = "\"";
  std::string_view rest = valid;
  while (!rest.empty()) append_escaped(out, detail::next_code_point(rest));
  out += '"';
  return out;
}

namespace {

bool has_id_characters_only(std::string_view id) noexcept {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A name that Windows opens as a device wherever it stands in a path, in any
// case: no worktree can be made under it there, and a branch of that name
// made elsewhere could never be checked out there. Refused on every system,
// since branches travel between machines.
bool is_device_name(std::string_view id) noexcept {
  std::string lower;
  for (const char c : id) lower += ascii_lower(c);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '0' && lower[3] <= '9';
}

}  // namespace

bool is_valid_id(std::string_view id) noexcept {
  return has_id_characters_only(id) && id.size() <= kMaxIdLength && !is_device_name(id);
}

bool is_store_branch(std::string_view branch) noexcept {
  return (branch.starts_with("a-") || branch.starts_with("p-")) && is_valid_id(branch.substr(2));
}

TrackedError TrackedError::io(IoError error) {
  TrackedError e(Kind::Io, {});
  e.io_error_ = std::move(error);
  return e;
}

std::string TrackedError::message() const {
  switch (kind_) {
    case Kind::GitUnavailable:
      return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed:
      return "git failed: " + detail::one_line(text_);
    case Kind::Io:
      return "io error: " + detail::one_line(io_error_.message());
    case Kind::InvalidId:
      // The rule's two later cases say which of them the id broke.
      if (has_id_characters_only(text_) && text_.size() > kMaxIdLength) {
        return "invalid id: " + quoted_form(text_) + " (longer than " +
               std::to_string(kMaxIdLength) + " characters)";
      }
      if (has_id_characters_only(text_) && is_device_name(text_)) {
        return "invalid id: " + quoted_form(text_) + " (a device name on Windows)";
      }
      return "invalid id: " + quoted_form(text_) + " (must match [A-Za-z0-9_-]+)";
    case Kind::WorktreeFailed:
      return "worktree add failed: " + detail::one_line(text_);
    case Kind::InvalidTrigger:
      return "invalid trigger: " + quoted_form(text_) +
             " (must be one of boot|pulse|commune|signoff)";
    case Kind::RepositoryDamaged:
      return "repository damaged: " + detail::one_line(text_) +
             " (kiv-store repair mends it from the remote or the worktree)";
  }
  return "unknown tracked error";
}

std::string TrackedError::debug() const {
  switch (kind_) {
    case Kind::GitUnavailable:
      return "GitUnavailable";
    case Kind::GitFailed:
      return "GitFailed(" + quoted_form(text_) + ")";
    case Kind::Io:
      return "Io(" + io_error_.debug() + ")";
    case Kind::InvalidId:
      return "InvalidId(" + quoted_form(text_) + ")";
    case Kind::WorktreeFailed:
      return "WorktreeFailed(" + quoted_form(text_) + ")";
    case Kind::InvalidTrigger:
      return "InvalidTrigger(" + quoted_form(text_) + ")";
    case Kind::RepositoryDamaged:
      return "RepositoryDamaged(" + quoted_form(text_) + ")";
  }
  return "TrackedError";
}

TrackedError from_git_failure(const GitError& error) {
  switch (error.kind()) {
    case GitError::Kind::SpawnFailed:
      if (!git_unavailable_warned.exchange(true, std::memory_order_relaxed)) {
        detail::write_stderr_line(
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
            "functional)");
      }
      return TrackedError::git_unavailable();
    case GitError::Kind::TimedOut:
      return TrackedError::git_failed("git timed out");
    case GitError::Kind::NonZeroExit:
      // git says some failures on standard output only ("nothing to
      // commit, working tree clean").
      return TrackedError::git_failed(detail::trim(error.stderr_text()).empty()
                                          ? error.stdout_text()
                                          : error.stderr_text());
    case GitError::Kind::WaitFailed:
    case GitError::Kind::InvalidArgument:
      return TrackedError::io(error.io_error());
  }
  return TrackedError::git_failed("unknown git failure");
}

}  // namespace kiv
