/*
 * Decides whether a failed sync's retry time still holds the next sync back, and keeps one
 * in-memory backoff record for a settings file that could not be written. sync_held_back checks
 * the file's own time first and then the process record for that same file. Every read or
 * replacement of that record goes through one mutex.
 */
#include "sync/retry_window.hpp"

#include <mutex>
#include <utility>

#include "util/time.hpp"

namespace kiv::detail {
namespace {

// Several threads may sync their agents at once; each reads and replaces the
// record whole.
std::mutex unsaved_mutex;
std::optional<UnsavedBackoff> unsaved_record;

}  // namespace

bool retry_window_open(const std::optional<std::string>& next_retry_after_ts,
                       std::string_view now) {
  if (!next_retry_after_ts) return false;
  const auto retry = parse_rfc3339(*next_retry_after_ts);
  const auto current = parse_rfc3339(now);
  return retry && current && *current < *retry;
}

std::optional<UnsavedBackoff> unsaved_backoff(const std::filesystem::path& settings_file) {
  const std::scoped_lock lock(unsaved_mutex);
  if (!unsaved_record || unsaved_record->settings_file != settings_file) return std::nullopt;
  return unsaved_record;
}

void keep_unsaved_backoff(UnsavedBackoff backoff) {
  const std::scoped_lock lock(unsaved_mutex);
  unsaved_record = std::move(backoff);
}

void drop_unsaved_backoff(const std::filesystem::path& settings_file) {
  const std::scoped_lock lock(unsaved_mutex);
  if (unsaved_record && unsaved_record->settings_file == settings_file) unsaved_record.reset();
}

bool sync_held_back(const std::optional<std::string>& next_retry_after_ts,
                    const std::filesystem::path& settings_file, std::string_view now) {
  if (retry_window_open(next_retry_after_ts, now)) return true;
  const auto unsaved = unsaved_backoff(settings_file);
  // The process record is read only when the file's own window is closed; either window being open
  // holds the sync back.
  return unsaved && retry_window_open(unsaved->next_retry_after_ts, now);
}

}  // namespace kiv::detail
