// Whether a failed sync's retry time still holds the next sync back, and the
// retry time this process keeps where settings.json could not take it.
#pragma once

#include <cstdint>
#include <filesystem>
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

// The backoff of the last failed sync whose outcome settings.json could not
// take (a read-only file system, a directory without write permission, a
// full disk). Without it, a remote that keeps failing would cost every
// commit its full network deadline, since the file's retry time never
// moves. Process-wide, one record for the whole process (the last such
// outcome), tied to the settings file it could not be written to, so that a
// process that points KIV_HOME elsewhere is not held back by another home's
// remote.
struct UnsavedBackoff {
  std::filesystem::path settings_file;
  std::uint32_t consecutive_failures = 0;
  std::string next_retry_after_ts;  // the store's timestamp form

  friend bool operator==(const UnsavedBackoff&, const UnsavedBackoff&) = default;
};

// The record kept for `settings_file`, if any.
std::optional<UnsavedBackoff> unsaved_backoff(const std::filesystem::path& settings_file);
// Replaces the record.
void keep_unsaved_backoff(UnsavedBackoff backoff);
// Forgets the record when it belongs to `settings_file`: an outcome reached
// the file, or the remote answered.
void drop_unsaved_backoff(const std::filesystem::path& settings_file);

// Whether the next sync waits: the settings file's retry time
// (`next_retry_after_ts`) or, for the same file (`settings_file`), this
// process's own, whichever is later, is after `now`.
bool sync_held_back(const std::optional<std::string>& next_retry_after_ts,
                    const std::filesystem::path& settings_file, std::string_view now);

}  // namespace kiv::detail
