#include "sync/move.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <map>
#include <set>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "git/runner.hpp"
#include "kiv/owlery.hpp"
#include "tracked/durable.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;

namespace {

// The journal of a move under way, in the worktree's private git directory:
// "<branch> <from> <to>\n".
constexpr std::string_view kJournalName = "kiv-move";

GitOutput git(const cli::Args& args, std::optional<std::string_view> input = std::nullopt) {
  return run_git(args, input, cli::kRemoteWiring);
}

GitOutput git_on_index(const cli::Args& args, std::optional<std::string_view> input) {
  return run_git_waiting_for_index(args, input, cli::kRemoteWiring);
}

// The text after the first `fields` blank-separated fields of a record.
std::string_view after_fields(std::string_view record, std::size_t fields) {
  for (std::size_t i = 0; i < fields; ++i) {
    const auto blank = record.find(' ');
    if (blank == std::string_view::npos) return {};
    record.remove_prefix(blank + 1);
  }
  return record;
}

// Tracked paths whose index entry or file differs from HEAD: edits, staged
// or not, deletions, conflicts.
std::expected<std::set<std::string>, GitError> uncommitted_tracked(const std::string& wt) {
  const GitOutput status = git(cli::tracked_changes(wt));
  if (!status) return std::unexpected(status.error());
  std::set<std::string> paths;
  for (const std::string_view record : split_nul_records(*status)) {
    if (record.starts_with("1 ")) {
      paths.emplace(after_fields(record, 8));
    } else if (record.starts_with("u ")) {
      paths.emplace(after_fields(record, 10));
    }
  }
  return paths;
}

// What is on disk at a path, the link itself rather than what it names.
enum class Entry { Missing, Directory, Other, Unreadable };

Entry entry_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return Entry::Missing;
  if (ec) return Entry::Unreadable;
  return status.type() == fs::file_type::directory ? Entry::Directory : Entry::Other;
}

// A directory where the other commit has a file: git removes what the
// branch has in it, and the directory with it once it is empty, so anything
// else in it (an untracked or ignored file, an empty directory) is the
// agent's.
std::optional<WaitingPath> foreign_content(const fs::path& worktree, const std::string& dir,
                                           const std::map<std::string, const PathChange*>& changed,
                                           const std::set<std::string>& uncommitted) {
  std::error_code ec;
  fs::directory_iterator it(worktree / path_from_text(dir), ec);
  if (ec) return WaitingPath{dir, "cannot be read: " + ec.message()};
  bool empty = true;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return WaitingPath{dir, "cannot be read: " + ec.message()};
    empty = false;
    const std::string path = dir + "/" + path_to_text(it->path().filename());
    if (entry_at(it->path()) == Entry::Directory) {
      if (auto found = foreign_content(worktree, path, changed, uncommitted)) return found;
      continue;
    }
    const auto change = changed.find(path);
    const bool committed_and_going = change != changed.end() && change->second->in_old() &&
                                     !change->second->in_new() && !uncommitted.contains(path);
    if (!committed_and_going) return WaitingPath{path, "untracked or ignored, where the remote has a file"};
  }
  if (empty) return WaitingPath{dir, "an empty directory, where the remote has a file"};
  return std::nullopt;
}

// Whether what is on disk at every directory above `path` lets git write
// there: nothing, a directory, or a file of the branch that the move
// removes first.
std::optional<WaitingPath> blocked_above(const fs::path& worktree, std::string_view path,
                                         const std::map<std::string, const PathChange*>& changed,
                                         const std::set<std::string>& uncommitted) {
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string above(path.substr(0, slash));
    switch (entry_at(worktree / path_from_text(above))) {
      case Entry::Missing:
        return std::nullopt;  // git makes it, and everything below it
      case Entry::Directory:
        continue;
      case Entry::Unreadable:
        return WaitingPath{above, "cannot be read"};
      case Entry::Other: {
        const auto change = changed.find(above);
        if (change != changed.end() && change->second->in_old() && !uncommitted.contains(above)) {
          continue;
        }
        return WaitingPath{above, "untracked or ignored, where the remote has a directory"};
      }
    }
  }
  return std::nullopt;
}

std::optional<WaitingPath> blocked_at(const fs::path& worktree, const PathChange& change,
                                      const std::map<std::string, const PathChange*>& changed,
                                      const std::set<std::string>& uncommitted) {
  if (uncommitted.contains(change.path)) return WaitingPath{change.path, "uncommitted changes"};
  if (auto found = blocked_above(worktree, change.path, changed, uncommitted)) return found;
  switch (entry_at(worktree / path_from_text(change.path))) {
    case Entry::Missing:
      // A file of the branch that is gone is an uncommitted deletion, which
      // the status above lists; checked again for a file deleted since.
      if (change.in_old()) return WaitingPath{change.path, "deleted, not committed"};
      return std::nullopt;
    case Entry::Unreadable:
      return WaitingPath{change.path, "cannot be read"};
    case Entry::Directory:
      if (change.in_old()) return WaitingPath{change.path, "a directory where the branch has a file"};
      return foreign_content(worktree, change.path, changed, uncommitted);
    case Entry::Other:
      if (change.in_old()) return std::nullopt;  // the branch's own, unchanged
      return WaitingPath{change.path, "untracked or ignored, where the remote has a file"};
  }
  return std::nullopt;
}

fs::path journal_path(const fs::path& git_dir) { return git_dir / std::string(kJournalName); }

struct Journal {
  std::string branch;
  std::string from;
  std::string to;
};

std::optional<Journal> read_journal(const fs::path& file) {
  const auto content = read_file(file);
  if (!content) return std::nullopt;
  const auto lines = split_lines(*content);
  if (lines.empty()) return std::nullopt;
  const std::string_view line = lines.front();
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return Journal{std::string(line.substr(0, first)),
                 std::string(line.substr(first + 1, second - first - 1)),
                 std::string(line.substr(second + 1))};
}

// Removes the files the branch no longer has, then writes those it has
// anew, then moves the branch: in this order every step can be taken again.
std::expected<void, GitError> write_paths(const std::string& wt, std::string_view to,
                                          const std::vector<std::string>& remove,
                                          const std::vector<std::string>& write) {
  for (const auto& batch : cli::path_batches(remove)) {
    if (GitOutput done = git_on_index(cli::remove_paths(wt, batch), std::nullopt); !done) {
      return std::unexpected(done.error());
    }
  }
  for (const auto& batch : cli::path_batches(write)) {
    if (GitOutput done = git_on_index(cli::checkout_paths_from(wt, to, batch), std::nullopt);
        !done) {
      return std::unexpected(done.error());
    }
  }
  return {};
}

// How a path stands on disk against the two sides of a move.
enum class Side { From, To, Neither };

#ifndef _WIN32
// Whether the file's executable bit is the one `mode` gives.
bool mode_matches(const fs::path& file, std::string_view mode) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return false;
  const bool executable = (info.st_mode & S_IXUSR) != 0;
  return executable == (mode == "100755");
}
#else
bool mode_matches(const fs::path&, std::string_view) { return true; }  // no such bit
#endif

// The id git would give the entry at `path` (a regular file or a link), or
// std::nullopt.
std::optional<std::string> blob_on_disk(const std::string& wt, const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (ec) return std::nullopt;
  if (type == fs::file_type::symlink) {
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    const GitOutput id = git(cli::hash_stdin(wt), native_bytes(target));
    return id ? std::optional<std::string>(*id) : std::nullopt;
  }
  if (type != fs::file_type::regular) return std::nullopt;
  const GitOutput id = git(cli::hash_files(wt), path_to_text(path) + "\n");
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

Side side_of(const std::string& wt, const fs::path& worktree, const PathChange& change) {
  const fs::path file = worktree / path_from_text(change.path);
  const Entry entry = entry_at(file);
  if (entry == Entry::Missing) {
    if (!change.in_old()) return Side::From;
    if (!change.in_new()) return Side::To;
    return Side::Neither;
  }
  if (entry != Entry::Other || change.path.find('\n') != std::string::npos) return Side::Neither;
  const auto blob = blob_on_disk(wt, file);
  if (!blob) return Side::Neither;
  const auto is = [&](std::string_view mode, std::string_view id) {
    if (mode == "000000" || *blob != id) return false;
    return mode == "120000" || mode_matches(file, mode);
  };
  if (is(change.old_mode, change.old_blob)) return Side::From;
  if (is(change.new_mode, change.new_blob)) return Side::To;
  return Side::Neither;
}

std::optional<std::string> branch_tip(const std::string& wt, std::string_view branch) {
  const GitOutput tip = git(cli::branch_commit(wt, branch));
  return tip ? std::optional<std::string>(*tip) : std::nullopt;
}

}  // namespace

std::expected<std::vector<PathChange>, GitError> path_changes(const fs::path& worktree,
                                                              std::string_view from,
                                                              std::string_view to) {
  const GitOutput listed = git(cli::tree_changes(path_to_text(worktree), from, to));
  if (!listed) return std::unexpected(listed.error());
  std::vector<PathChange> changes;
  const auto pieces = split_nul_records(*listed);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
    std::string_view meta = pieces[i];
    if (!meta.starts_with(':')) continue;
    meta.remove_prefix(1);
    std::vector<std::string_view> fields;
    for (std::size_t f = 0; f < 4; ++f) {
      const auto blank = meta.find(' ');
      if (blank == std::string_view::npos) break;
      fields.push_back(meta.substr(0, blank));
      meta.remove_prefix(blank + 1);
    }
    if (fields.size() != 4) continue;
    changes.push_back({std::string(pieces[i + 1]), std::string(fields[0]), std::string(fields[1]),
                       std::string(fields[2]), std::string(fields[3])});
  }
  return changes;
}

std::expected<std::optional<WaitingPath>, GitError> path_in_the_way(
    const fs::path& worktree, const std::vector<PathChange>& changes) {
  if (changes.empty()) return std::nullopt;
  const auto uncommitted = uncommitted_tracked(path_to_text(worktree));
  if (!uncommitted) return std::unexpected(uncommitted.error());
  std::map<std::string, const PathChange*> changed;
  for (const PathChange& change : changes) changed.emplace(change.path, &change);
  for (const PathChange& change : changes) {
    if (auto found = blocked_at(worktree, change, changed, *uncommitted)) return found;
  }
  return std::nullopt;
}

std::expected<void, GitError> move_branch(const fs::path& worktree, std::string_view branch,
                                          std::string_view from, std::string_view to,
                                          const std::vector<PathChange>& changes) {
  const std::string wt = path_to_text(worktree);
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) {
    return std::unexpected(GitError::wait_failed(
        IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                "the worktree's git directory is not to be found")));
  }
  const fs::path journal = journal_path(*git_dir);
  if (auto written = write_atomic(journal, std::string(branch) + " " + std::string(from) + " " +
                                               std::string(to) + "\n");
      !written) {
    return std::unexpected(GitError::wait_failed(written.error()));
  }
  std::vector<std::string> remove;
  std::vector<std::string> write;
  for (const PathChange& change : changes) {
    (change.in_new() ? write : remove).push_back(change.path);
  }
  if (auto written = write_paths(wt, to, remove, write); !written) return written;
  if (GitOutput moved = git(cli::move_branch(wt, branch, to, from)); !moved) {
    return std::unexpected(moved.error());
  }
  // The branch's new ref and the index are flushed before the journal goes.
  settle_commit(worktree);
  static_cast<void>(remove_file(journal));
  return {};
}

void finish_interrupted_move(const fs::path& worktree, std::string_view branch) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return;
  const fs::path journal = journal_path(*git_dir);
  if (!entry_exists(journal)) return;
  const auto drop = [&] { static_cast<void>(remove_file(journal)); };
  const auto entry = read_journal(journal);
  if (!entry || entry->branch != branch) return drop();

  const std::string wt = path_to_text(worktree);
  const auto tip = branch_tip(wt, branch);
  // The branch moving was the last step; a branch that is elsewhere was
  // moved by someone else, and the journal no longer speaks for it.
  if (!tip || *tip != entry->from) return drop();

  const auto changes = path_changes(worktree, entry->from, entry->to);
  if (!changes) return;  // kept: tried again at the next request
  std::vector<std::string> remove;
  std::vector<std::string> write;
  std::vector<std::string> all;
  for (const PathChange& change : *changes) {
    all.push_back(change.path);
    if (side_of(wt, worktree, change) != Side::From) continue;  // done, or the agent's since
    (change.in_new() ? write : remove).push_back(change.path);
  }
  if (!write_paths(wt, entry->to, remove, write)) return;
  // Paths written since keep their bytes; their index entries take the new
  // commit's version, so that they show as the agent's edits on top of it.
  for (const auto& batch : cli::path_batches(all)) {
    if (!git_on_index(cli::reset_index_paths_to(wt, entry->to, batch), std::nullopt)) return;
  }
  if (!git(cli::move_branch(wt, branch, entry->to, entry->from))) return;
  settle_commit(worktree);
  drop();
}

}  // namespace kiv::detail
