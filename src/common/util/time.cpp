/*
 * Formats and parses the store's UTC timestamps. Formatting splits a time point into calendar
 * fields with the thread-safe gmtime variant and prints them with strftime. Parsing reads digit
 * fields at fixed positions and checks the date with std::chrono. It then adds the time of day,
 * ignores any fraction and subtracts any zone offset.
 */
#include "util/time.hpp"

#include <array>
#include <charconv>
#include <ctime>

namespace kiv::detail {
namespace {

// Reads exactly `digits` decimal digits at `pos`.
std::optional<int> read_number(std::string_view text, std::size_t pos, std::size_t digits) {
  // Too few characters left, or any non-digit, fails, so signs and spaces are never accepted.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

std::tm utc_parts(SysSeconds t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
#ifdef _WIN32
  ::gmtime_s(&parts, &seconds);
#else
  ::gmtime_r(&seconds, &parts);
#endif
  return parts;
}

}  // namespace

std::string rfc3339_utc(SysSeconds t) {
  const std::tm parts = utc_parts(t);
  std::array<char, 64> buffer{};
  // strftime returns the length it wrote, or 0 if the buffer is too small, which gives an empty
  // string. 64 bytes leave ample room for the 20 characters normally written.
  return {buffer.data(), std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &parts)};
}

std::string compact_utc_stamp(SysSeconds t) {
  const std::tm parts = utc_parts(t);
  std::array<char, 64> buffer{};
  return {buffer.data(), std::strftime(buffer.data(), buffer.size(), "%Y%m%dT%H%M%S", &parts)};
}

SysSeconds utc_now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::optional<SysSeconds> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // The fields sit at fixed offsets of YYYY-MM-DDTHH:MM:SS, so each must have exactly its digit
  // count; for example, 2026-3-03 fails.
  const auto year = read_number(text, 0, 4);
  const auto month = read_number(text, 5, 2);
  const auto day = read_number(text, 8, 2);
  const auto hour = read_number(text, 11, 2);
  const auto minute = read_number(text, 14, 2);
  const auto second = read_number(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !expect(text, 4, '-') ||
      !expect(text, 7, '-') || !(expect(text, 10, 'T') || expect(text, 10, 't')) ||
      !expect(text, 13, ':') || !expect(text, 16, ':')) {
    return std::nullopt;
  }
  // year_month_day::ok() rejects impossible dates such as 2026-02-30.
  const year_month_day date{std::chrono::year{*year},
                            std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // A leap second (60) is accepted and counted as the second that follows.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  // Any number of fraction digits is skipped and ignored, but a dot with no digits after it fails.
  if (expect(text, pos, '.')) {
    ++pos;
    const std::size_t digits_start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == digits_start) return std::nullopt;
  }
  seconds offset{0};
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    ++pos;
  } else if (expect(text, pos, '+') || expect(text, pos, '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    const auto off_hour = read_number(text, pos + 1, 2);
    const auto off_minute = read_number(text, pos + 4, 2);
    if (!off_hour || !off_minute || !expect(text, pos + 3, ':') || *off_hour > 23 ||
        *off_minute > 59) {
      return std::nullopt;
    }
    // An offset is local time minus UTC, so it is subtracted. For example, 09:05:07+02:00 gives
    // 07:05:07Z.
    offset = seconds{sign * (*off_hour * 3600 + *off_minute * 60)};
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, such as a trailing space, rejects the text.
  if (pos != text.size()) return std::nullopt;
  // A second of 60 just adds 60 seconds, which lands on the first second of the next minute.
  return sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} - offset;
}

}  // namespace kiv::detail
