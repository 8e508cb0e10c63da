#include "output.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace kiv::tool {
namespace {

// Code points, which is what a terminal shows for the text the store prints
// (no wide or combining characters are expected in ids, paths or subjects
// often enough to matter).
std::size_t width_of(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++width;
  }
  return width;
}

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

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return is_terminal(STDOUT_FILENO) && (no_colour == nullptr || *no_colour == '\0');
}

std::string painted(std::string_view text, Colour colour, bool enabled) {
  if (!enabled || colour == Colour::None || text.empty()) return std::string(text);
  return std::string(code(colour)) + std::string(text) + "\x1b[0m";
}

std::string Table::render() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], width_of(row[i].text));
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += painted(row[i].text, row[i].colour, colour_);
      if (i + 1 < row.size()) line.append(widths[i] - width_of(row[i].text) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string span(std::chrono::seconds duration) {
  const auto s = duration.count() < 0 ? -duration.count() : duration.count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

std::string ago(std::chrono::seconds elapsed) {
  if (elapsed.count() < 0) return "in " + span(elapsed);
  if (elapsed.count() == 0) return "just now";
  return span(elapsed) + " ago";
}

std::string in(std::chrono::seconds remaining) {
  if (remaining.count() == 0) return "now";
  if (remaining.count() < 0) return span(remaining) + " ago";
  return "in " + span(remaining);
}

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

std::string shortened(std::string_view text, std::size_t max) {
  if (width_of(text) <= max || max == 0) return std::string(text);
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U;
    if (starts && ++count == max) break;
    out += text[i];
  }
  return out + "\u2026";
}

void error_line(std::string_view message) {
  std::cerr << "kiv-store: " << message << '\n' << std::flush;
}

}  // namespace kiv::tool
