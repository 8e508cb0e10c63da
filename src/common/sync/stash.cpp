/*
 * Sets aside and puts back a worktree's uncommitted files through git's stash, with each push and
 * drop under a file lock in the repository's common git directory. stash_uncommitted pushes under
 * the lock and returns the new entry's commit id. restore_stash_entry reads that entry's tracked,
 * untracked and deleted paths, refuses when a touched one was changed since, rewrites the rest
 * from the entry's commits and drops the entry by id. restore_stranded_entries walks the entries
 * marked for a branch and restores each only over files that are absent, still at the entry's
 * base, or already the entry's.
 */
#include "sync/stash.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "git/runner.hpp"
#include "kiv/owlery.hpp"
#include "kiv/tracked.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;

namespace {

// Another sync of the same repository may be stashing (git's own stash
// commands run under the 30 s network deadline).
constexpr std::chrono::milliseconds kStashPatience{35000};

// Every git call here runs under the network deadline, which kStashPatience outlasts by a few
// seconds.
GitOutput git(const cli::Args& args, std::optional<std::string_view> input = std::nullopt) {
  return run_git(args, input, cli::kNetwork);
}

// Every path is followed by the separator, the last one included, giving the one-path-per-line
// input the hash calls here read.
std::string joined(const std::vector<std::string>& paths, char separator) {
  std::string text;
  for (const std::string& path : paths) text.append(path).push_back(separator);
  return text;
}

// The text after the first `fields` blank-separated fields of a record.
std::string_view after_fields(std::string_view record, std::size_t fields) {
  // Example: after_fields("a b c", 2) yields "c"; a record with fewer blanks than `fields` yields
  // an empty view.
  for (std::size_t i = 0; i < fields; ++i) {
    const auto blank = record.find(' ');
    if (blank == std::string_view::npos) return {};
    record.remove_prefix(blank + 1);
  }
  return record;
}

// The lock of the repository's stash, beside it in the common directory.
std::optional<FileLock> lock_stash(const fs::path& worktree) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return std::nullopt;
  // The wait is bounded by kStashPatience; a timeout or failure gives no lock, and each caller
  // then gives up on its stash step.
  auto lock = FileLock::acquire(common_git_dir(*git_dir) / "kiv-stash.lock", kStashPatience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// A git that ran and failed is explained by its stderr on one line; any other failure by the
// error's debug text.
std::string why(const GitError& error) {
  return error.kind() == GitError::Kind::NonZeroExit ? one_line(error.stderr_text())
                                                     : error.debug();
}

void warn_kept(const fs::path& worktree, std::string_view commit, const std::string& reason) {
  write_stderr_line("WARNING: files a sync set aside from " + normalize_path(worktree) +
                    " stay in the stash (" + reason + "); bring them back with: git -C " +
                    quoted_form(path_to_text(worktree)) + " stash apply " + std::string(commit));
}

// What one entry holds, by path.
struct EntryFiles {
  std::string base;                    // the commit the entry was made on
  std::vector<std::string> tracked;    // edited or added: the entry's own version
  std::vector<std::string> untracked;  // from the entry's third parent
  std::vector<std::string> deleted;    // deleted from the worktree when stashed
  std::string untracked_commit;
};

// A stash commit's first parent is the commit it was made on and its third, when present, holds
// the untracked files, so fewer than two parents rules the commit out. Paths the diff marks D were
// deleted; every other changed path counts as tracked.
std::expected<EntryFiles, std::string> read_entry(const std::string& wt, std::string_view commit) {
  const GitOutput parents = git(cli::parents_of(wt, commit));
  if (!parents) return std::unexpected("cannot read the entry: " + why(parents.error()));
  const auto ids = split_lines(*parents);
  if (ids.size() < 2) return std::unexpected(std::string("not a stash entry"));
  EntryFiles files;
  files.base = std::string(ids[0]);
  const GitOutput changes = git(cli::changed_paths(wt, ids[0], commit));
  if (!changes) return std::unexpected("cannot list the entry: " + why(changes.error()));
  const auto pieces = split_nul_records(*changes);
  // The pieces come in pairs, status letter then path; an odd trailing piece is ignored.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    (pieces[i] == "D" ? files.deleted : files.tracked).emplace_back(pieces[i + 1]);
  }
  if (ids.size() >= 3) {
    files.untracked_commit = std::string(ids[2]);
    const GitOutput entries = git(cli::tree_entries(wt, ids[2]));
    if (!entries) return std::unexpected("cannot list the entry: " + why(entries.error()));
    for (const std::string_view record : split_nul_records(*entries)) {
      const auto tab = record.find('\t');
      if (tab != std::string_view::npos) files.untracked.emplace_back(record.substr(tab + 1));
    }
  }
  return files;
}

// Paths whose worktree state differs from the index: changed, deleted or
// untracked files.
std::expected<std::set<std::string>, std::string> touched_paths(const std::string& wt) {
  // The records are git status's porcelain v2 form: the path follows eight fields in an ordinary
  // "1" entry, ten in an unmerged "u" entry and one in an untracked "?" entry. Only these three
  // kinds are collected.
  const GitOutput status = git(cli::worktree_status(wt));
  if (!status) return std::unexpected("cannot read the worktree's status: " + why(status.error()));
  std::set<std::string> touched;
  for (const std::string_view record : split_nul_records(*status)) {
    if (record.starts_with("1 ")) {
      touched.emplace(after_fields(record, 8));
    } else if (record.starts_with("u ")) {
      touched.emplace(after_fields(record, 10));
    } else if (record.starts_with("? ")) {
      touched.emplace(after_fields(record, 1));
    }
  }
  return touched;
}

// Blob ids by path in a commit's tree.
std::expected<std::map<std::string, std::string>, std::string> blobs_of(const std::string& wt,
                                                                        std::string_view tree) {
  // Each record is "<mode> <type> <id>", a tab, then the path; only blob entries are kept, mapped
  // from path to id.
  const GitOutput entries = git(cli::tree_entries(wt, tree));
  if (!entries) return std::unexpected("cannot list the entry: " + why(entries.error()));
  std::map<std::string, std::string> blobs;
  for (const std::string_view record : split_nul_records(*entries)) {
    const auto tab = record.find('\t');
    const std::string_view meta = record.substr(0, tab);
    // substr with npos takes the whole record, so a record without a tab is read and then skipped.
    if (tab == std::string_view::npos || after_fields(meta, 1).substr(0, 5) != "blob ") continue;
    blobs.emplace(record.substr(tab + 1), after_fields(meta, 2));
  }
  return blobs;
}

// Of the touched paths the entry holds, those whose bytes on disk are not
// already the entry's (a restore that was cut short before the drop leaves
// its files in place). An absent file is in place for a deletion.
std::expected<std::vector<std::string>, std::string> changed_since(
    const std::string& wt, const fs::path& worktree, std::string_view commit,
    const EntryFiles& files, const std::set<std::string>& touched,
    std::set<std::string>& in_place) {
  // Only paths the entry holds that are also touched in the worktree become candidates. A
  // candidate counts as changed unless its bytes hash to the entry's blob. in_place doubles as an
  // output that tells the restore which paths to skip.
  std::vector<std::string> candidates;
  std::map<std::string, std::string> wanted;  // path -> blob id of the entry's version
  const auto consider = [&](const std::vector<std::string>& paths,
                            const std::map<std::string, std::string>& blobs) {
    for (const std::string& path : paths) {
      if (!touched.contains(path)) continue;
      candidates.push_back(path);
      if (const auto found = blobs.find(path); found != blobs.end()) wanted[path] = found->second;
    }
  };
  const auto any_touched = [&touched](const std::vector<std::string>& paths) {
    return std::ranges::any_of(paths, [&](const std::string& p) { return touched.contains(p); });
  };
  std::map<std::string, std::string> tracked_blobs;
  std::map<std::string, std::string> untracked_blobs;
  // A tree is listed only when some touched path needs it, which saves a git call when nothing
  // relevant was touched.
  if (any_touched(files.tracked)) {
    auto blobs = blobs_of(wt, commit);
    if (!blobs) return std::unexpected(blobs.error());
    tracked_blobs = std::move(*blobs);
  }
  if (any_touched(files.untracked)) {
    auto blobs = blobs_of(wt, files.untracked_commit);
    if (!blobs) return std::unexpected(blobs.error());
    untracked_blobs = std::move(*blobs);
  }
  consider(files.tracked, tracked_blobs);
  consider(files.untracked, untracked_blobs);
  for (const std::string& path : files.deleted) {
    if (!touched.contains(path)) continue;
    if (entry_exists(worktree / path)) {
      candidates.push_back(path);
    } else {
      in_place.insert(path);
    }
  }

  // Hash the regular files among them in one command; the rest changed.
  std::vector<std::string> hashable;
  // Only candidates with a wanted blob, a newline-free name and a regular file on disk are hashed,
  // since the input is one path per line; every other candidate stays changed.
  for (const std::string& path : candidates) {
    std::error_code ec;
    if (wanted.contains(path) && path.find('\n') == std::string::npos &&
        fs::symlink_status(worktree / path, ec).type() == fs::file_type::regular) {
      hashable.push_back(path);
    }
  }
  if (!hashable.empty()) {
    const std::string input = joined(hashable, '\n');
    const GitOutput hashes = git(cli::hash_files(wt), input);
    // When hashing fails nothing is marked in place, so every candidate counts as changed and the
    // restore is refused rather than overwriting.
    if (hashes) {
      const auto ids = split_lines(*hashes);
      // Ids are matched to paths by position; a short answer leaves the remaining paths changed.
      for (std::size_t i = 0; i < ids.size() && i < hashable.size(); ++i) {
        if (ids[i] == wanted[hashable[i]]) in_place.insert(hashable[i]);
      }
    }
  }
  std::vector<std::string> changed;
  for (const std::string& path : candidates) {
    if (!in_place.contains(path)) changed.push_back(path);
  }
  return changed;
}

std::vector<std::string> without(const std::vector<std::string>& paths,
                                 const std::set<std::string>& skip) {
  std::vector<std::string> kept;
  std::ranges::copy_if(paths, std::back_inserter(kept),
                       [&skip](const std::string& p) { return !skip.contains(p); });
  return kept;
}

// Paths go in batches, each waiting for the index lock. The first failed batch stops the rest and
// leaves the earlier batches written; those already match the entry, so the next restore finds
// them in place.
std::expected<void, std::string> write_from(const std::string& wt, std::string_view source,
                                            const std::vector<std::string>& paths) {
  for (const auto& batch : cli::path_batches(paths)) {
    const GitOutput written = run_git_waiting_for_index(cli::restore_worktree_from(wt, source, batch),
                                                        std::nullopt, cli::kNetwork);
    if (!written) return std::unexpected("writing the files back failed: " + why(written.error()));
  }
  return {};
}

// Drops the entry by its commit id, wherever it now is in the list.
void drop_entry(const fs::path& worktree, const std::string& wt, std::string_view commit) {
  const auto lock = lock_stash(worktree);
  if (!lock) return;  // the entry stays; the next restore finds it in place
  const GitOutput list = git(cli::stash_list(wt));
  if (!list) return;
  const auto lines = split_lines(*list);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    // Each stash list line starts with the entry's commit id before a tab. The matching position
    // is the entry's current index, which shifts whenever others push or drop, so the lookup and
    // the drop both happen under the lock.
    if (lines[index].substr(0, lines[index].find('\t')) == commit) {
      static_cast<void>(git(cli::stash_drop(wt, index)));
      return;
    }
  }
}

// Whether a directory above `path` in the worktree is a link: writing or
// deleting through it would reach outside the worktree.
bool link_above(const fs::path& worktree, std::string_view path) {
  // Checks each leading directory from the top, so "a/b/c" checks "a", then "a/b". A link at any
  // level answers true, and a missing directory ends the walk because nothing below it exists. The
  // path's own last component is never checked.
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    std::error_code ec;
    const auto type = fs::symlink_status(worktree / path_from_text(path.substr(0, slash)), ec).type();
    if (type == fs::file_type::symlink) return true;
    if (type == fs::file_type::not_found) return false;
  }
  return false;
}

// The blob ids of the entries on disk at `paths` (regular files and links);
// a path missing from the answer is neither, or could not be read.
std::map<std::string, std::string> hashes_on_disk(const std::string& wt, const fs::path& worktree,
                                                  const std::set<std::string>& paths) {
  // A link is hashed on its own from its target text, which is what git stores for a link. Regular
  // files with newline-free names are hashed in one batched call, and if that call fails none of
  // them appear in the answer.
  std::map<std::string, std::string> found;
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    const fs::path at = worktree / path_from_text(path);
    const auto type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::regular && path.find('\n') == std::string::npos) {
      files.push_back(path);
    } else if (type == fs::file_type::symlink) {
      const fs::path target = fs::read_symlink(at, ec);
      if (ec) continue;
      if (const GitOutput id = git(cli::hash_stdin(wt), native_bytes(target))) found[path] = *id;
    }
  }
  if (files.empty()) return found;
  const GitOutput ids = git(cli::hash_files(wt), joined(files, '\n'));
  if (!ids) return found;
  const auto lines = split_lines(*ids);
  for (std::size_t i = 0; i < lines.size() && i < files.size(); ++i) {
    found[files[i]] = std::string(lines[i]);
  }
  return found;
}

void warn_left(const fs::path& worktree, std::string_view commit, const std::string& reason) {
  write_stderr_line("WARNING: files an earlier sync set aside from " + normalize_path(worktree) +
                    " stay in the stash (" + reason + "); look at them with: git -C " +
                    quoted_form(path_to_text(worktree)) +
                    " stash show --include-untracked -p " + std::string(commit));
}

// Puts back an entry an earlier version of the store left, over files that
// are absent or still as the entry found them only.
bool restore_left_entry(const fs::path& worktree, std::string_view commit) {
  // Unlike restore_stash_entry it does not consult git status: every held path is checked on disk
  // against the base commit's blob and the entry's own. A path that matches neither, is not a file
  // or link, or lies below a link keeps the whole entry.
  const std::string wt = path_to_text(worktree);
  const auto kept = [&](const std::string& reason) {
    warn_left(worktree, commit, reason);
    return false;
  };
  const auto files = read_entry(wt, commit);
  if (!files) return kept(files.error());
  const auto base = blobs_of(wt, files->base);
  if (!base) return kept(base.error());
  std::map<std::string, std::string> own;  // the entry's version of each file it holds
  if (!files->tracked.empty()) {
    auto blobs = blobs_of(wt, commit);
    if (!blobs) return kept(blobs.error());
    own = std::move(*blobs);
  }
  if (!files->untracked.empty()) {
    auto blobs = blobs_of(wt, files->untracked_commit);
    if (!blobs) return kept(blobs.error());
    // map::merge leaves existing keys alone, so where both trees hold a path the tracked version
    // stays.
    own.merge(*blobs);
  }

  std::set<std::string> held(files->tracked.begin(), files->tracked.end());
  held.insert(files->untracked.begin(), files->untracked.end());
  held.insert(files->deleted.begin(), files->deleted.end());
  const auto on_disk = hashes_on_disk(wt, worktree, held);
  std::set<std::string> in_place;  // already the entry's (a restore cut short)
  for (const std::string& path : held) {
    if (link_above(worktree, path)) return kept(quoted_form(path) + " lies below a link");
    if (!entry_exists(worktree / path_from_text(path))) continue;
    const auto disk = on_disk.find(path);
    if (disk == on_disk.end()) return kept(quoted_form(path) + " is not a file");
    const auto was = base->find(path);
    // A file still as the base had it is overwritten, since the entry holds the later version.
    if (was != base->end() && was->second == disk->second) continue;
    const auto wanted = own.find(path);
    if (wanted != own.end() && wanted->second == disk->second) {
      in_place.insert(path);
      continue;
    }
    return kept(quoted_form(path) + " was written since");
  }

  if (auto done = write_from(wt, commit, without(files->tracked, in_place)); !done) {
    return kept(done.error());
  }
  if (auto done = write_from(wt, files->untracked_commit, without(files->untracked, in_place));
      !done) {
    return kept(done.error());
  }
  // Deletions are not filtered by in_place here; fs::remove with an error code reports no error
  // for a file that is already absent.
  for (const std::string& path : files->deleted) {
    std::error_code ec;
    fs::remove(worktree / path_from_text(path), ec);
    if (ec) return kept("cannot delete " + quoted_form(path) + ": " + IoError(ec).message());
  }
  drop_entry(worktree, wt, commit);
  return true;
}

}  // namespace

std::string stash_message(std::string_view branch) { return "kiv-sync " + std::string(branch); }

std::expected<std::optional<std::string>, GitError> stash_uncommitted(const fs::path& worktree,
                                                                      std::string_view branch) {
  const std::string wt = path_to_text(worktree);
  // Held from the push until the entry's id is read, so that the newest
  // entry is this one.
  const auto lock = lock_stash(worktree);
  if (!lock) {
    return std::unexpected(GitError::wait_failed(
        IoError(std::make_error_code(std::errc::timed_out), "the stash lock is not to be had")));
  }
  const GitOutput pushed = git(cli::stash_push(wt, stash_message(branch)));
  if (!pushed) return std::unexpected(pushed.error());
  // When there is nothing to set aside git makes no entry, and the answer is no commit id rather
  // than an error.
  if (pushed->find("No local changes to save") != std::string::npos) return std::nullopt;
  const GitOutput top = git(cli::stash_top(wt));
  if (!top) return std::unexpected(top.error());
  return *top;
}

// One touched path with bytes other than the entry's refuses the whole restore. Untouched paths
// the entry holds still match the index and are rewritten.
bool restore_stash_entry(const fs::path& worktree, std::string_view commit) {
  const std::string wt = path_to_text(worktree);
  const auto kept = [&](const std::string& reason) {
    warn_kept(worktree, commit, reason);
    return false;
  };
  const auto files = read_entry(wt, commit);
  if (!files) return kept(files.error());

  const auto touched = touched_paths(wt);
  if (!touched) return kept(touched.error());
  std::set<std::string> in_place;
  const auto changed = changed_since(wt, worktree, commit, *files, *touched, in_place);
  if (!changed) return kept(changed.error());
  if (!changed->empty()) {
    std::string reason = quoted_form(changed->front()) + " changed since";
    // Example: three changed paths give the first path's quoted name followed by "changed since
    // with 2 more".
    if (changed->size() > 1) reason += " with " + std::to_string(changed->size() - 1) + " more";
    return kept(reason);
  }

  if (auto done = write_from(wt, commit, without(files->tracked, in_place)); !done) {
    return kept(done.error());
  }
  if (auto done = write_from(wt, files->untracked_commit, without(files->untracked, in_place));
      !done) {
    return kept(done.error());
  }
  // Deletions that are already absent were marked in place and are skipped.
  for (const std::string& path : without(files->deleted, in_place)) {
    std::error_code ec;
    fs::remove(worktree / path, ec);
    if (ec) return kept("cannot delete " + quoted_form(path) + ": " + IoError(ec).message());
  }
  drop_entry(worktree, wt, commit);
  return true;
}

// stash_log_mentions is asked first, and when it finds no mention no git command runs. The list
// then keeps, in git's newest-first order, the lines whose message ends with ": " and the branch's
// stash message.
std::expected<std::vector<StashEntry>, GitError> marked_stash_entries(const fs::path& worktree,
                                                                      std::string_view branch) {
  std::vector<StashEntry> entries;
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return entries;
  const std::string tail = ": " + stash_message(branch);
  if (!stash_log_mentions(common_git_dir(*git_dir), tail)) return entries;
  const GitOutput list = run_git(cli::stash_list(path_to_text(worktree)), std::nullopt,
                                 cli::kInspect);
  if (!list) return std::unexpected(list.error());
  for (const std::string_view line : split_lines(*list)) {
    const auto tab = line.find('\t');
    if (tab != std::string_view::npos && line.substr(tab + 1).ends_with(tail)) {
      entries.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
  }
  return entries;
}

}  // namespace kiv::detail

namespace kiv {

// Each entry that cannot be restored stays in the stash with a warning and is not counted; a
// listing that fails restores nothing and returns 0.
std::size_t restore_stranded_entries(const std::filesystem::path& worktree,
                                     std::string_view branch) {
  const auto entries = detail::marked_stash_entries(worktree, branch);
  if (!entries) return 0;
  // Newest first: what was written last wins where two entries hold a file.
  std::size_t restored = 0;
  for (const StashEntry& entry : *entries) {
    if (detail::restore_left_entry(worktree, entry.commit)) ++restored;
  }
  return restored;
}

}  // namespace kiv
