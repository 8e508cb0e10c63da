// How kiv-store prints: aligned tables, colour only on a terminal and never
// with NO_COLOR, times in human terms, one-line errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::tool {

enum class Colour { None, Red, Green, Yellow, Dim };

// Whether standard output (fd 1) or standard error (fd 2) is a terminal.
bool is_terminal(int fd);
// Colour on standard output: a terminal, and NO_COLOR unset or empty.
bool colour_wanted();

struct Cell {
  std::string text;
  Colour colour = Colour::None;
};

// Rows of cells printed with every column as wide as its widest cell, two
// blanks between columns, no trailing blanks.
class Table {
 public:
  explicit Table(bool colour) : colour_(colour) {}
  void add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  [[nodiscard]] std::string render() const;

 private:
  bool colour_;
  std::vector<std::vector<Cell>> rows_;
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

// `text` cut to `max` code points, the last one an ellipsis when cut.
std::string shortened(std::string_view text, std::size_t max);

// "kiv-store: <message>" on standard error.
void error_line(std::string_view message);

}  // namespace kiv::tool
