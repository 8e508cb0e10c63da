// kiv/owlery.hpp - the home directory, its layout, and the settings file.
//
// Everything the store keeps lives under one directory, the home root:
//
//   <home>/settings.json                  shared with the wider tool; the store owns "sync"
//   <home>/owlery/<agent>/info.json       an agent's legacy info record (read only)
//   <home>/psyche/tracked/seed            the shared bare repository
//   <home>/psyche/tracked/agents/<id>     an agent's worktree, branch "a-<id>"
//   <home>/psyche/tracked/projects/<id>   a project's worktree, branch "p-<id>"
//
// The home root is resolved from the environment on every call (KIV_HOME, else
// LOCALAPPDATA/kiv, else USERPROFILE/AppData/Local/kiv, and on other systems
// than Windows then XDG_DATA_HOME/kiv, else HOME/.local/share/kiv), so a
// change of KIV_HOME takes effect at the next call. Nothing here caches
// anything.
//
// Fatal stops: when the environment itself is unusable (no variable to derive
// the home from, a directory that cannot be created) these functions throw
// FatalStop. Nothing in the library catches it; it ends the running operation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kiv/io_error.hpp"

namespace kiv {

// Thrown when the environment does not allow the store to work at all. what()
// is the fixed message, ": " and the cause, e.g.
//   "Failed to create KIV_HOME directory: IoError { kind: PermissionDenied, ... }"
class FatalStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Home root and layout

// The home root; created with its missing parents when nothing exists at it.
// Every directory the store creates for the home (the root, the parents it
// had to create, owlery, psyche, psyche/tracked) is private to the user: mode
// 0700 on POSIX systems. A directory that already exists keeps its mode.
// Throws FatalStop ("Failed to create KIV_HOME directory" or "Failed to create
// kiv home directory") when it cannot be created, and the stop of
// default_home() when KIV_HOME is unset.
std::filesystem::path home_root();

// The home root used when KIV_HOME is unset, empty or not valid UTF-8. Touches
// no disk. The first that applies:
//   - LOCALAPPDATA/kiv, when LOCALAPPDATA is set, valid UTF-8 and not empty;
//   - USERPROFILE/AppData/Local/kiv, when USERPROFILE is set and valid UTF-8
//     (on Windows even when empty; elsewhere only when not empty);
//   - on Windows, nothing more: FatalStop
//       "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE not present"
//     (or "... not valid Unicode");
//   - elsewhere, XDG_DATA_HOME/kiv, when XDG_DATA_HOME is valid UTF-8 and an
//     absolute path (a relative one is ignored, as the XDG base directory
//     rules say); else HOME/.local/share/kiv under the same conditions; else
//     FatalStop with why each was passed over, e.g.
//       "KIV_HOME, XDG_DATA_HOME or HOME must be set: XDG_DATA_HOME not present, HOME not absolute"
//     (each "not present", "not valid Unicode", "empty" or "not absolute").
std::filesystem::path default_home();

// Where the home root is, and which environment variable gave it.
struct HomeLocation {
  std::filesystem::path path;
  // "KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME" or "HOME".
  std::string_view variable;
};

// The home root that home_root() uses, resolved by the same rules, but never
// created: for tools that only look, which must not turn a mistyped KIV_HOME
// into a new, empty home. Touches no disk. Throws the FatalStop of
// default_home() when no variable gives a home.
HomeLocation locate_home();

// home_root()/owlery, created when missing (FatalStop "Failed to create owlery directory").
std::filesystem::path owlery_dir();
// home_root()/psyche/tracked, created when missing (FatalStop "Failed to create psyche directory").
std::filesystem::path tracked_dir();
// tracked_dir()/seed. Creates nothing beyond tracked_dir().
std::filesystem::path seed_repo_dir();

enum class TrackedKind { Agent, Project };

// "agents" or "projects".
std::string_view kind_dir_name(TrackedKind kind) noexcept;
// "a-<id>" or "p-<id>". The id is not checked here.
std::string branch_name(TrackedKind kind, std::string_view id);

// tracked_dir()/agents/<id>, tracked_dir()/projects/<id>, by kind. Ids are not
// checked here; callers check them with is_valid_id() first.
std::filesystem::path agent_dir(std::string_view id);
std::filesystem::path project_dir(std::string_view id);
std::filesystem::path member_dir(TrackedKind kind, std::string_view id);

// agent_dir(id)/info.json.
std::filesystem::path agent_info_path(std::string_view id);
// owlery_dir()/<id>/info.json. Creates owlery, not the agent's directory.
std::filesystem::path legacy_info_path(std::string_view id);
// home_root()/settings.json.
std::filesystem::path settings_path();

// A path as text for messages: invalid UTF-8 replaced by U+FFFD, backslashes
// turned into slashes, one leading "//?/" removed.
std::string normalize_path(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside the target ("<name>.tmp.<pid>.<tid>",
// synced to disk), then renames it over the target, so readers see the old or
// the new content and never a mix, also while other threads or processes
// write the same target (the last rename wins). On failure the temporary file
// is removed and the target is untouched.
//
// When a regular file is replaced, the new one keeps its permission bits,
// whatever the umask, and its owner and group where this process may set
// them (a process that may not, e.g. one replacing another user's file in a
// directory it may write to, still writes, as its own user). A link at
// `target` is replaced by a regular file, not followed; a new file gets the
// umask's bits.
//
// On Windows the temporary file is flushed (FlushFileBuffers) and moved over
// the target with MoveFileExW (MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH); access comes from the directory's inherited ACL,
// as for every new file there, so nothing is taken over from the old file.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes);

// ---------------------------------------------------------------------------
// The sync section of settings.json

// The user's sync choice, written in the file as "unset", "enabled",
// "declined", "remind-later" and "failing". Only Enabled makes the store sync.
enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

std::string_view sync_state_name(SyncState state) noexcept;
std::optional<SyncState> parse_sync_state(std::string_view name) noexcept;

// The value of the member "sync" of settings.json. Fields are in file order.
// Timestamps are kept as text in the form 2026-03-03T09:05:07Z, which orders
// correctly when compared as text.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;  // the wider tool's; carried through
  std::optional<std::string> remind_after_ts;   // the wider tool's; carried through
  std::optional<std::string> acked_ts;          // the wider tool's; carried through
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

// Reads the sync section. Never fails: a missing, unreadable or malformed file,
// or a section with any invalid field, yields the default record. Malformed
// includes text the JSON library would misread or could not parse safely: a
// byte-order mark, a NUL byte, or more than 512 arrays and objects open at
// once.
SyncSettings load_sync_settings();

// Writes the sync section, keeping every other member of the file in its
// place and as written, numbers and strings token for token; only the white
// space between tokens changes, to the layout the store writes (two spaces
// per level, no final line feed). A "sync" key counts with its escapes
// decoded; when there are several, the record replaces the first and the
// others are left out. Refuses (io_errc::invalid_data) to overwrite an
// existing file that is not a readable JSON object (in the sense of
// load_sync_settings()), since its other members would be lost. The file is
// replaced atomically, and left alone when the new text is the same as the
// old. When settings.json is a link (or a chain of them, at most 40), the
// link stays and the file it leads to is replaced, keeping its permission
// bits; a dangling link leads to the file it names, which is created.
std::expected<void, IoError> save_sync_settings(const SyncSettings& settings);

// Why read_sync_settings() could not read the sync section.
struct SettingsProblem {
  enum class Kind {
    // settings.json exists but cannot be read: no permission, a directory,
    // an I/O error (`error` says which).
    CannotRead,
    // Not a JSON object in UTF-8 that the store reads (cut short, not JSON,
    // a top level that is no object, ...): save_sync_settings() refuses to
    // overwrite it.
    NotAnObject,
    // A JSON object whose "sync" the store cannot read: a state it does not
    // know (a newer tool's), a field of the wrong type. The store's own
    // updates leave such a section alone.
    SyncUnreadable,
  };
  Kind kind = Kind::CannotRead;
  IoError error;       // CannotRead: why it cannot be read
  std::string detail;  // one line for people, e.g. "state \"paused\" is not one this version knows"

  friend bool operator==(const SettingsProblem&, const SettingsProblem&) = default;
};

// The sync section of <home>/settings.json, or why it cannot be read; the
// default record when there is no such file. Unlike load_sync_settings(),
// which takes every problem for the default record, this says which problem
// it is, and it creates nothing: `home` is taken as given (see locate_home()).
std::expected<SyncSettings, SettingsProblem> read_sync_settings(const std::filesystem::path& home);

}  // namespace kiv
