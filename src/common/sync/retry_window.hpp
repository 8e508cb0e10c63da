// Whether a failed sync's retry time still holds the next sync back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::detail {

// True when `next_retry_after_ts` is an RFC 3339 date-time later than `now`
// (both to the whole second). A retry time that cannot be read counts as no
// retry time: compared as text it could lie after every real time and hold
// sync back for good. A `now` that cannot be read opens no window either, for
// the same reason. For two texts in the store's fixed form the answer is
// that of comparing them byte by byte; equal times close the window.
bool retry_window_open(const std::optional<std::string>& next_retry_after_ts, std::string_view now);

}  // namespace kiv::detail
