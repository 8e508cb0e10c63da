// How kiv-store prints: text from outside made safe for a terminal, aligned
// tables measured in display columns, colour by --color, NO_COLOR and TERM,
// times in human terms, and the progress line on standard error, which the
// library's own lines never share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::tool {

enum class Colour { None, Red, Green, Yellow, Dim };
enum class ColourMode { Auto, Always, Never };

// Whether standard output (fd 1) or standard error (fd 2) is a terminal.
bool is_terminal(int fd);
// TERM is "dumb": a terminal that understands no escape sequence.
bool dumb_terminal();
// Colour on standard output: always, never, or (auto) on a terminal that is
// not dumb with NO_COLOR unset or empty.
bool colour_wanted(ColourMode mode);
// The width of the terminal on standard output; std::nullopt off a terminal.
std::optional<std::size_t> terminal_columns();

// `text` fit for one cell or line of a terminal: control characters
// (C0, DEL, C1) and the characters that reorder text (bidirectional
// overrides and isolates) written as escapes (\t, \n, \r, \x1b, \u{202e}),
// and bytes that are not UTF-8 as \xNN. Nothing in it can move the cursor,
// clear the screen or change colours.
std::string printable(std::string_view text);
// The first line of `text` (git's messages may have several), printable;
// " (+N more lines)" when there were more and `mention_rest`.
std::string first_line(std::string_view text, bool mention_rest = true);
// Columns `text` takes on a terminal: wide characters two, combining
// characters none. `text` must be printable().
std::size_t display_width(std::string_view text);
// `text` cut to at most `max` columns, the last one an ellipsis when cut.
std::string shortened(std::string_view text, std::size_t max);

struct Cell {
  std::string text;  // printable
  Colour colour = Colour::None;
};

// Rows of cells printed with every column as wide as its widest cell (in
// display columns), two blanks between columns, no trailing blanks. With a
// width limit, columns give up room in the order they were marked, each
// shrunk to a few columns or dropped, and a line still too long is cut
// with an ellipsis.
class Table {
 public:
  explicit Table(bool colour) : colour_(colour) {}
  void add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  void shrinkable(std::size_t column) { yields_.push_back({column, false}); }
  void droppable(std::size_t column) { yields_.push_back({column, true}); }
  [[nodiscard]] std::string render(std::optional<std::size_t> max_width = std::nullopt) const;

 private:
  bool colour_;
  std::vector<std::vector<Cell>> rows_;
  struct Yield {
    std::size_t column;
    bool drop;
  };
  std::vector<Yield> yields_;
};

std::string painted(std::string_view text, Colour colour, bool enabled);

// "12 s", "4 min", "3 h", "2 d": the largest unit that fits, rounded down.
std::string span(std::chrono::seconds duration);
// "3 h ago"; "just now" under a second; "in 5 s" for a time in the future.
std::string ago(std::chrono::seconds elapsed);
// "in 4 min"; "now" at zero; "4 min ago" once passed.
std::string in(std::chrono::seconds remaining);

// Unix seconds as 2026-03-03T09:05:07Z.
std::string utc_text(std::int64_t unix_seconds);
// Seconds since Unix time `then`.
std::chrono::seconds since_unix(std::int64_t then);

// "kiv-store: <message>" on standard error; `message` is made printable.
void error_line(std::string_view message);

// The line on standard error that says how far a long command is, and the
// way every other line reaches standard error while it is up.
//
// On a terminal the line is redrawn in place, and standard error (fd 2) is
// a pipe that a thread of this object reads: each line the library, git or
// this program writes there is printed whole, made printable, after the
// progress line is cleared, and the progress line is drawn again below it.
// So no line is ever glued to the progress line, and nothing is left of it
// when the object goes. Off a terminal each update is a line of its own
// when `lines_off_terminal`, else nothing.
class Progress {
 public:
  explicit Progress(bool lines_off_terminal);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void show(std::string text);
  // Takes the line away (it comes back with the next show()).
  void clear();
  // Writes `text` to standard output with the line out of its way, and
  // draws the line again after it.
  void out(std::string_view text);
  // Appended to the line from now on (e.g. what Ctrl-C did).
  void note(std::string text);
  // The descriptor of the real standard error, for a signal handler that
  // must clear the line itself; -1 when nothing is redrawn.
  [[nodiscard]] int terminal_fd() const { return redraw_ ? real_err_ : -1; }

 private:
  void relay();
  void draw_locked();
  void erase_locked();
  void write_locked(std::string_view bytes) const;

  bool redraw_ = false;  // on a terminal
  bool escapes_ = false;  // and not a dumb one
  bool lines_ = false;
  int real_err_ = -1;
  int pipe_read_ = -1;
  std::mutex mutex_;
  std::string text_;
  std::string note_;
  std::size_t drawn_ = 0;  // columns of the line on the screen now
  std::thread reader_;
};

}  // namespace kiv::tool
