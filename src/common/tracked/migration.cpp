// Bringing the old flat layout (each agent's files side by side in the
// tracked directory, maybe under a repository of its own) into worktrees.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <array>
#include <cerrno>
#include <set>

#include "git/commands.hpp"
#include "kiv/tracked.hpp"
#include "tracked/locks.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// A worktree request runs the migration, and the migration requests
// worktrees: the flag makes every call after the first on a thread, nested
// ones included, return at once.
thread_local bool already_migrated = false;

struct LegacyFile {
  std::string_view suffix;    // after the agent id in the tracked directory
  std::string_view new_name;  // in the agent's worktree
};

// In the order an agent's files are handled and staged.
constexpr std::array<LegacyFile, 3> kLegacyFiles{{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

// The order in which a name's suffix is recognised ("x-memformat.xml" is x's,
// not "x-memformat"'s).
constexpr std::array<std::string_view, 3> kSuffixOrder{"-memformat.xml", ".log", ".md"};

bool reserved(std::string_view name) {
  return name == "seed" || name == "agents" || name == "projects";
}

std::string shown(const fs::path& path) { return detail::path_to_text(path); }

void remove_ghost_repository(const fs::path& tracked) {
  const fs::path ghost = tracked / ".git";
  if (!detail::exists_following_links(ghost)) return;
  std::error_code ec;
  fs::remove_all(ghost, ec);
  if (ec) {
    detail::write_stderr_line("WARNING: failed to remove ghost tracked/.git/ at " +
                              normalize_path(ghost) + ": " + IoError(ec).message() +
                              " (continuing)");
  } else {
    detail::write_stderr_line("tracked: removed Phase 23-era ghost .git/ at " +
                              normalize_path(ghost));
  }
}

// The ids of agents that still have flat files, in ascending byte order.
std::expected<std::set<std::string>, IoError> find_agents(const fs::path& tracked) {
  std::error_code ec;
  fs::directory_iterator it(tracked, ec);
  if (ec) return std::unexpected(IoError(ec));
  std::set<std::string> agents;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
    const std::string name = detail::native_bytes(it->path().filename());
    if (!detail::is_valid_utf8(name)) continue;
    for (const std::string_view suffix : kSuffixOrder) {
      if (!name.ends_with(suffix)) continue;
      const std::string id = name.substr(0, name.size() - suffix.size());
      if (!reserved(id) && is_valid_id(id)) agents.insert(id);
      break;
    }
  }
  return agents;
}

// The agent's legacy files that are plain files; links and other kinds are
// reported and left alone.
std::vector<std::pair<fs::path, std::string_view>> movable_files(const fs::path& tracked,
                                                                 const std::string& id) {
  std::vector<std::pair<fs::path, std::string_view>> kept;
  for (const auto& [suffix, new_name] : kLegacyFiles) {
    const fs::path path = tracked / (id + std::string(suffix));
    if (!detail::exists_following_links(path)) continue;
#ifdef _WIN32
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (ec) {
      detail::write_stderr_line("WARNING: cannot stat legacy file " + shown(path) + ": " +
                                IoError(ec).message());
    } else if (type == fs::file_type::symlink) {
      detail::write_stderr_line("WARNING: skipping symlinked legacy file " + shown(path));
    } else if (type == fs::file_type::regular) {
#else
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      detail::write_stderr_line("WARNING: cannot stat legacy file " + shown(path) + ": " +
                                IoError::from_errno(errno).message());
    } else if (S_ISLNK(info.st_mode)) {
      detail::write_stderr_line("WARNING: skipping symlinked legacy file " + shown(path));
    } else if (S_ISREG(info.st_mode)) {
#endif
      kept.emplace_back(path, new_name);
    } else {
      detail::write_stderr_line("WARNING: skipping non-regular legacy file " + shown(path));
    }
  }
  return kept;
}

// A copy that is on the disk before the original goes.
std::expected<void, IoError> durable_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(IoError(ec));
  if (auto synced = detail::sync_file(to); !synced) return synced;
  // The new name too: otherwise a power cut after the original's removal
  // may leave neither.
  static_cast<void>(detail::sync_directory(to.parent_path()));
  return {};
}

// Moves one legacy file to `dest`. The legacy file goes only once its
// content is safely at `dest`; returns whether `dest` now holds it.
bool move_into_worktree(const fs::path& legacy, const fs::path& dest) {
  if (detail::rename_replacing(legacy, dest)) return true;
  if (auto copied = durable_copy(legacy, dest); !copied) {
    detail::write_stderr_line("WARNING: cannot migrate " + shown(legacy) +
                              ": rename failed and copy failed (" + copied.error().message() + ")");
    return false;
  }
  if (const auto removed = detail::remove_file(legacy); !removed) {
    detail::write_stderr_line("WARNING: copied " + shown(legacy) + " to " + shown(dest) +
                              " but could not remove legacy: " + removed.error().message());
  }
  return true;
}

// One agent: its files into its worktree, an info record, one commit.
bool migrate_agent(const fs::path& tracked, const std::string& id, bool orphan_recovery) {
  const auto files = movable_files(tracked, id);
  if (files.empty()) return false;
  const auto worktree = ensure_worktree(id);
  if (!worktree) {
    detail::write_stderr_line("WARNING: cannot create worktree for " + id + ": " +
                              worktree.error().message() + " (skipping migration for this agent)");
    return false;
  }
  std::vector<std::string> staged;
  for (const auto& [legacy, new_name] : files) {
    if (move_into_worktree(legacy, *worktree / new_name)) staged.emplace_back(new_name);
  }
  if (staged.empty()) return false;
  if (seed_tracked_info(id) || detail::exists_following_links(agent_info_path(id))) {
    staged.emplace_back("info.json");
  }
  const std::string message = "migrate: " + id + " \u2014 import legacy flat layout" +
                              (orphan_recovery ? " (orphan recovery)" : "");
  if (auto committed = commit_agent_files(id, staged, message, detail::cli::kSetup); !committed) {
    detail::write_stderr_line("WARNING: migration commit failed for " + id + ": " +
                              committed.error().message() +
                              " (files moved on disk but not committed)");
    return false;
  }
  return true;
}

}  // namespace

TrackedResult<std::size_t> migrate_legacy_layout(bool orphan_recovery) {
  if (already_migrated) return 0;
  already_migrated = true;

  // Every thread's and process's first request migrates: one at a time per
  // home, so that two never move or commit the same agent's files at once.
  // The others wait, then list the tracked directory and find nothing left.
  // One that cannot get the lock in time leaves the files to a later
  // process; nothing is lost by waiting.
  const detail::MigrationLock lock(detail::kMigrationPatience);
  if (!lock.held()) return 0;

  const fs::path tracked = tracked_dir();
  remove_ghost_repository(tracked);
  const auto agents = find_agents(tracked);
  if (!agents) return std::unexpected(TrackedError::io(agents.error()));

  std::size_t migrated = 0;
  for (const std::string& id : *agents) {
    if (migrate_agent(tracked, id, orphan_recovery)) ++migrated;
  }
  if (migrated > 0) {
    detail::write_stderr_line("migrated " + std::to_string(migrated) + " agents to forked layout");
  }
  return migrated;
}

}  // namespace kiv
