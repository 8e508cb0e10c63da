// Time as the store writes it: UTC, whole seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::detail {

using SysSeconds = std::chrono::sys_seconds;

// `t` in the store's timestamp form, 2026-03-03T09:05:07Z (20 characters for
// years 0000-9999).
std::string rfc3339_utc(SysSeconds t);

// `t` as 20260303T090507: no separators, no zone mark (names of aside
// directories).
std::string compact_utc_stamp(SysSeconds t);

// Now, fractions of a second dropped.
SysSeconds utc_now_seconds();

// Parses an RFC 3339 date-time ("2026-03-03T09:05:07Z", also with a fraction
// of a second, a lower-case t or z, or a numeric offset such as +02:00), to
// the whole second. std::nullopt when `text` is not one.
std::optional<SysSeconds> parse_rfc3339(std::string_view text);

}  // namespace kiv::detail
