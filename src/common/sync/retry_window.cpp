#include "sync/retry_window.hpp"

#include "util/time.hpp"

namespace kiv::detail {

bool retry_window_open(const std::optional<std::string>& next_retry_after_ts,
                       std::string_view now) {
  if (!next_retry_after_ts) return false;
  const auto retry = parse_rfc3339(*next_retry_after_ts);
  const auto current = parse_rfc3339(now);
  return retry && current && *current < *retry;
}

}  // namespace kiv::detail
