// Wiring worktrees to the remote and syncing after each payload commit.

#include <algorithm>

#include "git/commands.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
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

}  // namespace

void wire_origin(const fs::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;
  const std::string wt = detail::path_to_text(worktree);
  const GitOutput remotes = run_git(cli::list_remotes(wt), std::nullopt, cli::kRemoteWiring);
  if (remotes && has_origin(*remotes)) return;
  static_cast<void>(
      run_git(cli::add_origin(wt, *settings.remote_url), std::nullopt, cli::kRemoteWiring));
}

void post_commit_sync(std::string_view branch, const fs::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled) return;
  // Timestamps of the fixed form compare in time order as text.
  if (settings.next_retry_after_ts && utc_now_text() < *settings.next_retry_after_ts) return;
  static_cast<void>(reconcile_with_remote(branch, worktree));
  static_cast<void>(push_to_remote(branch, worktree));
}

std::expected<void, GitError> reconcile_with_remote(std::string_view branch,
                                                    const fs::path& worktree) {
  static_cast<void>(abort_interrupted_rebase(worktree));
  const std::string wt = detail::path_to_text(worktree);
  static_cast<void>(run_git(cli::stash_everything(wt), std::nullopt, cli::kNetwork));
  if (const GitOutput fetched = run_git(cli::fetch_branch(wt, branch), std::nullopt, cli::kNetwork);
      !fetched) {
    return std::unexpected(fetched.error());
  }
  const GitOutput rebased =
      run_git(cli::rebase_onto_origin(wt, branch), std::nullopt, cli::kNetwork);
  record_sync_outcome(SyncStep::Rebase, rebased);
  return without_output(rebased);
}

std::expected<void, GitError> push_to_remote(std::string_view branch, const fs::path& worktree) {
  const GitOutput pushed = run_git(cli::push_branch(detail::path_to_text(worktree), branch),
                                   std::nullopt, cli::kNetwork);
  record_sync_outcome(SyncStep::Push, pushed);
  return without_output(pushed);
}

}  // namespace kiv
