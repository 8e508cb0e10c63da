// Making a worktree in a directory that already holds files without losing
// any of them: move the directory aside, let git create the worktree, merge
// the entries back into it.

#include <cerrno>
#include <cstdio>
#include <vector>

#include "git/commands.hpp"
#include "kiv/tracked.hpp"
#include "util/fs.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

TrackedError failed(std::string text) { return TrackedError::worktree_failed("salvage: " + text); }

std::string shown(const fs::path& path) { return detail::path_to_text(path); }

// The name of `dir` as text: std::nullopt for a root, "." or "..", or a name
// that is not UTF-8.
std::optional<std::string> usable_name(const fs::path& dir) {
  const std::string name = detail::native_bytes(dir.filename());
  if (name.empty() || name == "." || name == ".." || !detail::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

// git creates the worktree at `rel` (now an empty place): a new branch first,
// the existing branch when git says it already exists.
bool create_worktree(const std::string& seed, const std::string& rel, const std::string& branch,
                     std::chrono::nanoseconds deadline) {
  const GitOutput added =
      run_git(cli::worktree_add_new_branch(seed, rel, branch), std::nullopt, deadline);
  if (added) return true;
  if (added.error().kind() != GitError::Kind::NonZeroExit ||
      !detail::contains_ignoring_case(added.error().stderr_text(), "already exists")) {
    return false;
  }
  return run_git(cli::worktree_add_existing_branch(seed, rel, branch), std::nullopt, deadline)
      .has_value();
}

// The entries of `dir`, listed before any of them moves. Entries that cannot
// be read are left out.
std::expected<std::vector<fs::path>, IoError> list_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(IoError(ec));
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// A directory itself, a link to one not counted: a link is moved as a link.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

struct Restored {
  std::size_t moved = 0;  // entries moved back, at any depth
  std::size_t left = 0;   // entries that stay aside
};

void left_aside(Restored& tally, const fs::path& from, const fs::path& to, std::string_view why) {
  ++tally.left;
  detail::write_stderr_line("tracked: salvage failed to restore " + shown(from) + " -> " +
                            shown(to) + ": " + std::string(why) + " (continuing)");
}

// Moves each entry of `aside` into `dir`: a directory that `dir` also has as
// a directory is merged into it entry by entry, anything else is moved over
// what is there (a file replaces the branch's file of that name). A file
// where the branch has a directory, or a directory where it has a file or a
// link, is no move without loss: it stays, reported, as does an entry whose
// move fails. A merged directory that was emptied is removed.
void restore_into(const fs::path& aside, const fs::path& dir, Restored& tally) {
  const auto entries = list_entries(aside);
  if (!entries) {
    left_aside(tally, aside, dir, entries.error().message());
    return;
  }
  for (const fs::path& from : *entries) {
    const fs::path to = dir / from.filename();
    const bool from_dir = is_real_directory(from);
    const bool to_dir = is_real_directory(to);
    if (from_dir && to_dir) {
      restore_into(from, to, tally);
      std::error_code ignored;
      fs::remove(from, ignored);  // only once emptied
      continue;
    }
    if (detail::entry_exists(to) && from_dir != to_dir) {
      left_aside(tally, from, to,
                 from_dir ? "the branch has a file or link of that name"
                          : "the branch has a directory of that name");
      continue;
    }
    if (const auto moved = detail::rename_replacing(from, to); moved) {
      ++tally.moved;
    } else {
      left_aside(tally, from, to, moved.error().message());
    }
  }
}

}  // namespace

TrackedResult<fs::path> salvage_worktree(std::string_view seed, std::string_view rel,
                                         std::string_view branch, const fs::path& dir,
                                         std::chrono::nanoseconds deadline) {
  const bool store_branch = is_store_branch(branch);
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (!store_branch || has_nul(seed) || has_nul(rel) || has_nul(detail::native_bytes(dir))) {
    return std::unexpected(failed("refused: " + quoted_form(branch) + " at " + quoted_form(rel) +
                                  " is not a member worktree of the store"));
  }
  if (dir.empty() || dir == dir.root_path())
    return std::unexpected(failed("worktree path has no parent"));
  const auto name = usable_name(dir);
  if (!name) return std::unexpected(failed("worktree path has no usable file_name"));
  const fs::path aside = dir.parent_path() / (*name + ".salvage-" +
                                              detail::compact_utc_stamp(detail::utc_now_seconds()));

  if (const auto moved = detail::rename_replacing(dir, aside); !moved) {
    return std::unexpected(failed("rename " + shown(dir) + " -> " + shown(aside) +
                                  " failed: " + moved.error().message()));
  }

  const std::string seed_text(seed);
  const std::string rel_text(rel);
  const std::string branch_text(branch);
  if (!create_worktree(seed_text, rel_text, branch_text, deadline)) {
    if (const auto back = detail::rename_replacing(aside, dir); !back) {
      // Whatever git left at `dir` is in the way; the files are safe aside,
      // and the person who looks for them must learn where.
      detail::write_stderr_line("tracked: salvage could not move " + shown(aside) + " back to " +
                                shown(dir) + ": " + back.error().message() +
                                " (its contents stay at " + shown(aside) + ")");
    }
    return std::unexpected(failed(
        "worktree add retry against empty target failed (rolled back from " + shown(aside) + ")"));
  }

  if (const auto entries = list_entries(aside); !entries) {
    return std::unexpected(failed("read_dir " + shown(aside) +
                                  " failed after worktree add: " + entries.error().message()));
  }
  Restored tally;
  restore_into(aside, dir, tally);
  // Only an emptied directory can be removed; one with entries left stays.
  std::error_code ignored;
  fs::remove(aside, ignored);
  if (tally.left > 0 || detail::entry_exists(aside)) {
    const std::string text = "incomplete: " + std::to_string(tally.left) +
                             (tally.left == 1 ? " entry" : " entries") + " left aside in " +
                             shown(aside) + " (restored " + std::to_string(tally.moved) +
                             "; a person must move the rest into " + shown(dir) + ")";
    detail::write_stderr_line("tracked: salvage of " + shown(dir) + " " + text);
    return std::unexpected(failed(text));
  }
  detail::write_stderr_line("tracked: salvaged pre-populated " + shown(dir) +
                            " (moved aside, materialized worktree, restored " +
                            std::to_string(tally.moved) + " entries)");
  return dir;
}

}  // namespace kiv
