/*
 * Text output for the terminal. It decides on colour, escapes control and bidirectional
 * characters, measures and cuts by display columns with libunistring, and lays out tables that
 * shrink or drop columns to fit. It also formats durations and UTC times. Progress keeps one
 * redrawn status line on standard error. When that is a terminal, Progress sends descriptor 2 into
 * a pipe, and a reader thread reprints each line written there above the status line. A mutex
 * serialises every erase, print and redraw. The destructor points standard error back at the
 * terminal, which ends the reader once the pipe is drained.
 */
#include "output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unistr.h>
#include <uniwidth.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace kiv::tool {
namespace {

// SGR colour sequences; None has none.
std::string_view code(Colour colour) {
  switch (colour) {
    case Colour::Red:
      return "\x1b[31m";
    case Colour::Green:
      return "\x1b[32m";
    case Colour::Yellow:
      return "\x1b[33m";
    case Colour::Dim:
      return "\x1b[2m";
    case Colour::None:
      break;
  }
  return "";
}

// Characters that a terminal acts on or that reorder the text around them.
bool needs_escape(ucs4_t c) {
  // C0 controls, DEL and C1 controls, which terminals interpret.
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return true;
  if (c >= 0x202a && c <= 0x202e) return true;  // embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return true;  // isolates
  return c == 0x200e || c == 0x200f || c == 0x061c;  // marks
}

void append_escape(std::string& out, ucs4_t c) {
  char buffer[16];
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (c < 0x80) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  }
  out += buffer;
}

std::size_t width_of_code_point(ucs4_t c) {
  // uc_width returns -1 for characters without a width; those are counted as one column.
  const int width = uc_width(c, "UTF-8");
  return width < 0 ? 1 : static_cast<std::size_t>(width);
}

// Calls `each(code point, its bytes)` for the valid UTF-8 of `text`.
template <typename Each>
void for_each_code_point(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    ucs4_t c = 0;
    const int length = u8_mbtouc(&c, bytes + at, text.size() - at);
    // An invalid sequence advances one byte, so the loop always makes progress.
    const auto n = static_cast<std::size_t>(length > 0 ? length : 1);
    each(c, text.substr(at, n));
    at += n;
  }
}

std::size_t columns_of_fd(int fd) {
  struct winsize size {};
  // When the size cannot be read or reports 0 columns, 80 is assumed.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Retries partial writes and EINTR. Any other error, or a write of 0 bytes, drops the rest
// silently.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

bool colour_wanted(ColourMode mode) {
  // Always and Never are taken as given. Auto needs stdout to be a terminal, TERM not "dumb", and
  // NO_COLOR unset or empty.
  if (mode != ColourMode::Auto) return mode == ColourMode::Always;
  const char* no_colour = std::getenv("NO_COLOR");
  return is_terminal(STDOUT_FILENO) && !dumb_terminal() &&
         (no_colour == nullptr || *no_colour == '\0');
}

// std::nullopt when stdout is not a terminal; callers can pass that on to Table::render, which
// then cuts nothing.
std::optional<std::size_t> terminal_columns() {
  if (!is_terminal(STDOUT_FILENO)) return std::nullopt;
  return columns_of_fd(STDOUT_FILENO);
}

// Valid characters are copied unless they need an escape. A stray byte such as 0xff becomes
// "\xff", one byte at a time.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    ucs4_t c = 0;
    const int length = u8_mbtouc(&c, bytes + at, text.size() - at);
    // An ill-formed sequence comes back as U+FFFD; a real U+FFFD is three bytes.
    if (length <= 0 || (c == 0xfffd && text.substr(at, 3) != "\xef\xbf\xbd")) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(bytes[at]));
      out += buffer;
      ++at;
      continue;
    }
    const auto n = static_cast<std::size_t>(length);
    if (needs_escape(c)) {
      append_escape(out, c);
    } else {
      out.append(text.substr(at, n));
    }
    at += n;
  }
  return out;
}

// Leading newlines and trailing newlines, CRs and spaces are stripped first, so they add to
// neither the line nor the count.
std::string first_line(std::string_view text, bool mention_rest) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string out = printable(line);
  // Counts the newlines after the first line: "a\nb\nc" gives "a (+2 more lines)".
  if (end != std::string_view::npos && mention_rest) {
    std::size_t more = 0;
    for (std::size_t i = end; i < text.size(); ++i) if (text[i] == '\n') ++more;
    out += " (+" + std::to_string(more) + " more line" + (more == 1 ? "" : "s") + ")";
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for_each_code_point(text, [&](ucs4_t c, std::string_view) { width += width_of_code_point(c); });
  return width;
}

// Keeps characters while the width stays within max - 1, then adds "…" (one column), so the result
// never exceeds max: "abcdef" at 4 gives "abc…". A max of 0 means no limit.
std::string shortened(std::string_view text, std::size_t max) {
  if (max == 0 || display_width(text) <= max) return std::string(text);
  std::string out;
  std::size_t width = 0;
  bool full = false;
  for_each_code_point(text, [&](ucs4_t c, std::string_view bytes) {
    if (full) return;
    const std::size_t w = width_of_code_point(c);
    if (width + w > max - 1) {
      full = true;
      return;
    }
    width += w;
    out.append(bytes);
  });
  return out + "\u2026";
}

std::string painted(std::string_view text, Colour colour, bool enabled) {
  // The trailing "\x1b[0m" resets the colour; empty text gets no codes at all.
  if (!enabled || colour == Colour::None || text.empty()) return std::string(text);
  return std::string(code(colour)) + std::string(text) + "\x1b[0m";
}

// Each column starts as wide as its widest cell; rows may have differing numbers of cells.
std::string Table::render(std::optional<std::size_t> max_width) const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i].text));
    }
  }
  std::vector<bool> dropped(widths.size(), false);
  if (max_width) {
    // Columns are separated by two spaces.
    std::size_t total = widths.empty() ? 0 : 2 * (widths.size() - 1);
    for (const std::size_t w : widths) total += w;
    constexpr std::size_t kNarrowest = 8;
    // Yields apply in order, only while the total is too wide. One either drops a column with its
    // gap, or narrows it, never below 8. At a limit of 60 and a total of 70, a 30-wide column
    // gives min(22, 10) and becomes 20.
    for (const Yield& yield : yields_) {
      if (total <= *max_width || yield.column >= widths.size()) continue;
      if (yield.drop) {
        total -= widths[yield.column] + 2;
        dropped[yield.column] = true;
        continue;
      }
      const std::size_t room = widths[yield.column] > kNarrowest ? widths[yield.column] - kNarrowest : 0;
      const std::size_t give = std::min(room, total - *max_width);
      widths[yield.column] -= give;
      total -= give;
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    std::size_t line_width = 0;
    std::string plain;  // the line without colour, for cutting
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (dropped[i]) continue;
      const std::string text = shortened(row[i].text, widths[i]);
      const std::size_t w = display_width(text);
      line += painted(text, row[i].colour, colour_);
      plain += text;
      line_width += w;
      // Only cells that are followed by another get padding, so the last cell is never padded.
      if (i + 1 < row.size()) {
        line.append(widths[i] - w + 2, ' ');
        plain.append(widths[i] - w + 2, ' ');
        line_width += widths[i] - w + 2;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    // A line still too wide is cut from the uncoloured copy, so it loses its colour but no escape
    // sequence is split.
    if (max_width && display_width(plain) > *max_width) line = shortened(plain, *max_width);
    out += line + "\n";
  }
  return out;
}

// The sign is dropped and units are truncated: 7199 s gives "1 h".
std::string span(std::chrono::seconds duration) {
  const auto s = duration.count() < 0 ? -duration.count() : duration.count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

std::string ago(std::chrono::seconds elapsed) {
  // A negative elapsed time means the moment is still ahead, e.g. "in 5 min".
  if (elapsed.count() < 0) return "in " + span(elapsed);
  if (elapsed.count() == 0) return "just now";
  return span(elapsed) + " ago";
}

// The mirror of ago: a negative remaining time is already past.
std::string in(std::chrono::seconds remaining) {
  if (remaining.count() == 0) return "now";
  if (remaining.count() < 0) return span(remaining) + " ago";
  return "in " + span(remaining);
}

// Gives ISO 8601 UTC text such as 1970-01-01T00:00:00Z, or an empty string when the time cannot be
// converted.
std::string utc_text(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (::gmtime_r(&t, &parts) == nullptr) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return {};
  return text;
}

std::chrono::seconds since_unix(std::int64_t then) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return now - std::chrono::seconds(then);
}

// The message goes through printable, so control characters in it reach the terminal only as
// escapes.
void error_line(std::string_view message) {
  std::cerr << "kiv-store: " << printable(message) << '\n' << std::flush;
}

// ---------------------------------------------------------------------------
// Progress

Progress::Progress(bool lines_off_terminal) : lines_(lines_off_terminal) {
  // When standard error is not a terminal, redraw_ stays false, and show and note just print plain
  // lines if lines_ asks for them.
  if (!is_terminal(STDERR_FILENO)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The terminal is kept on a descriptor of 3 or above, marked close-on-exec.
  real_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // From here on, anything written to descriptor 2, by this process or by a child that inherits
  // it, goes through relay.
  if (real_err_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (real_err_ >= 0) ::close(real_err_);
    real_err_ = -1;
    return;
  }
  ::close(fds[1]);
  pipe_read_ = fds[0];
  redraw_ = true;
  escapes_ = !dumb_terminal();
  reader_ = std::thread([this] { relay(); });
}

Progress::~Progress() {
  // Nothing was redirected, so there is nothing to undo.
  if (!redraw_) return;
  {
    const std::lock_guard lock(mutex_);
    // text_ is cleared before the reader's last lines, so its redraws draw nothing.
    erase_locked();
    text_.clear();
  }
  std::cerr.flush();
  // Standard error back to the terminal: the pipe's last writer goes, and
  // the reader prints what is left in it and ends.
  ::dup2(real_err_, STDERR_FILENO);
  reader_.join();
  {
    const std::lock_guard lock(mutex_);
    erase_locked();
  }
  ::close(pipe_read_);
  ::close(real_err_);
}

void Progress::write_locked(std::string_view bytes) const { write_all(real_err_, bytes); }

// Without escape sequences, the drawn columns are overwritten with spaces.
void Progress::erase_locked() {
  if (drawn_ == 0) return;
  if (escapes_) {
    write_locked("\r\x1b[K");
  } else {
    write_locked("\r" + std::string(drawn_, ' ') + "\r");
  }
  drawn_ = 0;
}

void Progress::draw_locked() {
  if (text_.empty()) return;
  // A line that wraps could not be drawn over again.
  const std::size_t room = columns_of_fd(real_err_) - 1;
  // The note is shown after the text on the same line.
  const std::string line = shortened(printable(text_ + note_), room);
  write_locked("\r" + line + (escapes_ ? "\x1b[K" : ""));
  drawn_ = display_width(line);
}

void Progress::show(std::string text) {
  if (!redraw_) {
    if (lines_) std::cerr << printable(text) << '\n' << std::flush;
    return;
  }
  const std::lock_guard lock(mutex_);
  erase_locked();
  text_ = std::move(text);
  draw_locked();
}

void Progress::clear() {
  if (!redraw_) return;
  const std::lock_guard lock(mutex_);
  erase_locked();
  text_.clear();
}

void Progress::note(std::string text) {
  if (!redraw_) {
    if (lines_) std::cerr << printable(text) << '\n' << std::flush;
    return;
  }
  const std::lock_guard lock(mutex_);
  erase_locked();
  note_ = std::move(text);
  draw_locked();
}

// Standard output is written between erase and redraw, so it never lands in the middle of the
// status line.
void Progress::out(std::string_view text) {
  if (!redraw_) {
    std::cout << text << std::flush;
    return;
  }
  const std::lock_guard lock(mutex_);
  erase_locked();
  std::cout << text << std::flush;
  draw_locked();
}

// Reads until end-of-file and splits the bytes into lines. Each line is escaped, printed above the
// status line, and the status line is redrawn.
void Progress::relay() {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe_read_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const std::lock_guard lock(mutex_);
      erase_locked();
      write_locked(printable(line) + "\n");
      draw_locked();
    }
  }
  // A last line without a newline still gets one.
  if (!pending.empty()) {
    const std::lock_guard lock(mutex_);
    erase_locked();
    write_locked(printable(pending) + "\n");
    draw_locked();
  }
}

}  // namespace kiv::tool
