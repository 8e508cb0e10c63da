// Finding and ending a rebase that an earlier sync or process left behind,
// keeping whatever was written or committed since.

#include <limits>
#include <map>
#include <set>
#include <vector>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "git/runner.hpp"
#include "kiv/tracked.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "owlery/settings_json.hpp"
#include "sync/leftovers.hpp"
#include "sync/aside.hpp"
#include "sync/move.hpp"
#include "sync/stash.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

bool holds_rebase_mark(const fs::path& git_dir) { return detail::has_rebase_marks(git_dir); }

GitOutput git(const cli::Args& args, std::optional<std::string_view> input = std::nullopt) {
  return run_git(args, input, cli::kRemoteWiring);
}

// A rebase that stopped on a conflict leaves unmerged paths, and git will not
// stash while there are any. Each is settled first: a file that still holds
// one of the versions git put there is git's leftover and goes back to HEAD's
// version, so that it is not taken for the agent's; a file written since is
// the agent's and is recorded as it is.
std::expected<void, GitError> settle_conflicts(const fs::path& worktree, const std::string& wt) {
  const GitOutput listed = git(cli::unmerged_entries(wt));
  if (!listed) return std::unexpected(listed.error());
  std::map<std::string, std::set<std::string>> stages;  // path -> blob ids git knows for it
  std::set<std::string> in_head;                         // paths with a stage 2: HEAD's side
  for (const std::string_view record : detail::split_nul_records(*listed)) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view meta = record.substr(0, tab);  // "<mode> <id> <stage>"
    const auto first = meta.find(' ');
    const auto second = meta.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string path(record.substr(tab + 1));
    stages[path].emplace(meta.substr(first + 1, second - first - 1));
    if (meta.substr(second + 1) == "2") in_head.insert(path);
  }
  if (stages.empty()) return {};

  std::vector<std::string> leftovers;
  std::vector<std::string> written;
  std::vector<std::string> to_hash;
  for (const auto& [path, ids] : stages) {
    std::error_code ec;
    const auto type = fs::symlink_status(worktree / path, ec).type();
    if (type == fs::file_type::not_found || ec) {
      leftovers.push_back(path);
    } else if (type == fs::file_type::regular && path.find('\n') == std::string::npos) {
      to_hash.push_back(path);
    } else {
      written.push_back(path);
    }
  }
  if (!to_hash.empty()) {
    std::string input;
    for (const std::string& path : to_hash) input.append(path).push_back('\n');
    const GitOutput hashes = git(cli::hash_files(wt), input);
    if (!hashes) return std::unexpected(hashes.error());
    const auto ids = detail::split_lines(*hashes);
    for (std::size_t i = 0; i < to_hash.size(); ++i) {
      const bool gits = i < ids.size() && stages[to_hash[i]].contains(std::string(ids[i]));
      (gits ? leftovers : written).push_back(to_hash[i]);
    }
  }
  std::vector<std::string> back_to_head;
  std::vector<std::string> not_in_head;
  for (const std::string& path : leftovers) {
    (in_head.contains(path) ? back_to_head : not_in_head).push_back(path);
  }
  const auto each_batch = [&](const std::vector<std::string>& paths,
                              cli::Args (*command)(std::string_view,
                                                   const std::vector<std::string>&))
      -> std::expected<void, GitError> {
    for (const auto& batch : cli::path_batches(paths)) {
      if (const GitOutput done =
              detail::run_git_waiting_for_index(command(wt, batch), std::nullopt, cli::kRemoteWiring);
          !done) {
        return std::unexpected(done.error());
      }
    }
    return {};
  };
  if (auto done = each_batch(back_to_head, cli::checkout_from_head); !done) return done;
  if (auto done = each_batch(not_in_head, cli::remove_paths); !done) return done;
  if (auto done = each_batch(written, cli::stage_paths); !done) return done;
  return {};
}

// An unreadable section keeps its own count; the recovery is not recorded.
void count_recovered_abort() {
  static_cast<void>(detail::update_sync_settings([](SyncSettings& settings) {
    if (settings.recovered_aborts < std::numeric_limits<std::uint32_t>::max()) {
      ++settings.recovered_aborts;
    }
  }));
}

// The branch a worktree of the store is on by its place in the home:
// agents/<id> is on a-<id>, projects/<id> on p-<id>.
std::string branch_by_place(const fs::path& worktree) {
  const std::string id = detail::path_to_text(worktree.filename());
  const std::string family = detail::path_to_text(worktree.parent_path().filename());
  if (family == kind_dir_name(TrackedKind::Agent)) return branch_name(TrackedKind::Agent, id);
  if (family == kind_dir_name(TrackedKind::Project)) return branch_name(TrackedKind::Project, id);
  return {};
}

// A rebase that `--abort` cannot end because git cannot read its state (a
// full disk cut its start short and left `onto` empty): `--quit` drops the
// state and touches no file. HEAD may be left detached on a commit the
// rebase made; it goes back on the branch, whose commits the rebase never
// changed, and the index with it, so that what differs shows as edits.
void quit_unreadable_rebase(const fs::path& worktree, const std::string& wt,
                            const fs::path& git_dir, const std::string& rebasing) {
  static_cast<void>(git(cli::quit_rebase(wt)));
  if (detail::has_rebase_marks(git_dir) || detail::checked_out_branch(git_dir)) return;
  const std::string branch = is_store_branch(rebasing) ? rebasing : branch_by_place(worktree);
  if (!is_store_branch(branch)) return;
  if (git(cli::attach_head(wt, branch))) {
    static_cast<void>(detail::run_git_waiting_for_index(cli::reset_index_to_head(wt), std::nullopt,
                                                cli::kRemoteWiring));
  }
}

}  // namespace

bool linked_rebase_in_progress(const fs::path& worktree) {
  if (worktree.native().find('\0') != std::string::npos) return false;
  const fs::path dot_git = worktree / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec)) return false;
  const auto content = detail::read_file(dot_git);
  if (!content || !detail::is_valid_utf8(*content)) return false;

  constexpr std::string_view kPrefix = "gitdir:";
  for (const std::string_view raw : detail::split_lines(*content)) {
    const std::string_view line = detail::trim(raw);
    if (!line.starts_with(kPrefix)) continue;
    const fs::path named(std::string(detail::trim(line.substr(kPrefix.size()))));
    // git writes the path relative to the worktree when it writes it relative.
    if (holds_rebase_mark(named.is_relative() ? worktree / named : named)) return true;
  }
  return false;
}

bool abort_interrupted_rebase(const fs::path& worktree) {
  if (worktree.native().find('\0') != std::string::npos) return false;
  const bool own = holds_rebase_mark(worktree / ".git");
  const bool linked = linked_rebase_in_progress(worktree);
  if (!own && !linked) return false;

  // `rebase --abort` puts HEAD, index and worktree back where the rebase
  // started, which would drop every edit and new file written since the
  // interruption. Those are stashed first and written back after.
  const std::string wt = detail::path_to_text(worktree);
  const auto git_dir = detail::worktree_git_dir(worktree);
  const std::string branch =
      (git_dir ? detail::checked_out_branch(*git_dir) : std::nullopt).value_or("HEAD");
  std::expected<std::optional<std::string>, GitError> set_aside = std::nullopt;
  if (auto settled = settle_conflicts(worktree, wt); settled) {
    set_aside = detail::stash_uncommitted(worktree, branch);
  } else {
    set_aside = std::unexpected(settled.error());
  }
  // Without git nothing can be set aside, and nothing can be aborted either;
  // when git runs but setting aside failed, aborting would lose files.
  if (set_aside || set_aside.error().kind() == GitError::Kind::SpawnFailed) {
    static_cast<void>(git(cli::abort_rebase(wt)));
    if (set_aside && git_dir && detail::has_rebase_marks(*git_dir)) {
      quit_unreadable_rebase(worktree, wt, *git_dir, branch);
    }
  }
  // Counted whether or not the abort worked: the next request finds the
  // marks again and tries again.
  count_recovered_abort();
  if (set_aside && *set_aside) static_cast<void>(detail::restore_stash_entry(worktree, **set_aside));
  return true;
}

namespace detail {

void recover_sync_leftovers(const fs::path& worktree, std::string_view branch) {
  finish_interrupted_move(worktree, branch);
  remove_scratch_leftover(worktree, branch);
  static_cast<void>(abort_interrupted_rebase(worktree));
}

}  // namespace detail
}  // namespace kiv
