// Wiring worktrees to the remote and syncing after each payload commit.

#include <algorithm>

#include "git/commands.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"
#include "sync/leftovers.hpp"
#include "sync/retry_window.hpp"
#include "sync/stash.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

bool has_origin(std::string_view remotes) {
  const auto lines = detail::split_lines(remotes);
  return std::ranges::any_of(lines,
                             [](std::string_view line) { return detail::trim(line) == "origin"; });
}

std::expected<void, GitError> without_output(const GitOutput& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

// The branch goes into option positions of fetch and push, and the worktree
// into -C: only the store's own branches (a-<id>, p-<id>) and paths git can
// be given are taken.
std::optional<GitError> refusal(std::string_view branch, const fs::path& worktree) {
  const bool store_branch = is_store_branch(branch);
  if (!store_branch) {
    return GitError::invalid_argument("not a branch of the store: " + quoted_form(branch));
  }
  if (worktree.empty() || worktree.native().find('\0') != std::string::npos) {
    return GitError::invalid_argument("not a worktree path: " +
                                      quoted_form(detail::path_to_text(worktree)));
  }
  return std::nullopt;
}

}  // namespace

void wire_origin(const fs::path& worktree) {
  if (worktree.native().find('\0') != std::string::npos) return;
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;
  const std::string wt = detail::path_to_text(worktree);
  const GitOutput remotes = run_git(cli::list_remotes(wt), std::nullopt, cli::kRemoteWiring);
  if (remotes && has_origin(*remotes)) return;
  static_cast<void>(
      run_git(cli::add_origin(wt, *settings.remote_url), std::nullopt, cli::kRemoteWiring));
}

void post_commit_sync(std::string_view branch, const fs::path& worktree) {
  if (refusal(branch, worktree)) return;
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled) return;
  if (detail::retry_window_open(settings.next_retry_after_ts, utc_now_text())) return;
  static_cast<void>(reconcile_with_remote(branch, worktree));
  static_cast<void>(push_to_remote(branch, worktree));
}

std::expected<void, GitError> reconcile_with_remote(std::string_view branch,
                                                    const fs::path& worktree) {
  if (auto refused = refusal(branch, worktree)) return std::unexpected(*refused);
  detail::recover_sync_leftovers(worktree, branch);

  // Uncommitted files go aside for the rebase and come back after it, on
  // every way out.
  const auto set_aside = detail::stash_uncommitted(worktree, branch);
  const auto put_back = [&] {
    if (set_aside && *set_aside) {
      static_cast<void>(detail::restore_stash_entry(worktree, **set_aside));
    }
  };

  const std::string wt = detail::path_to_text(worktree);
  if (const GitOutput fetched = run_git(cli::fetch_branch(wt, branch), std::nullopt, cli::kNetwork);
      !fetched) {
    put_back();
    return std::unexpected(fetched.error());
  }
  const GitOutput rebased =
      run_git(cli::rebase_onto_origin(wt, branch), std::nullopt, cli::kNetwork);
  // A rebase that stopped on a conflict -X theirs cannot settle (the remote
  // deleted a file the agent changed) must not stay under way: HEAD would be
  // detached for the agent's next commit. The branch keeps the agent's
  // commits; the failure is recorded and retried after the backoff.
  if (!rebased) detail::end_stopped_rebase(worktree);
  put_back();
  record_sync_outcome(SyncStep::Rebase, rebased);
  return without_output(rebased);
}

std::expected<void, GitError> push_to_remote(std::string_view branch, const fs::path& worktree) {
  if (auto refused = refusal(branch, worktree)) return std::unexpected(*refused);
  const GitOutput pushed = run_git(cli::push_branch(detail::path_to_text(worktree), branch),
                                   std::nullopt, cli::kNetwork);
  record_sync_outcome(SyncStep::Push, pushed);
  return without_output(pushed);
}

}  // namespace kiv
