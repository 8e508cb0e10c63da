// Payload commits: the named files as one commit on the agent's branch,
// stamped with where it was made, then the post-commit sync.

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "git/runner.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"
#include "tracked/damage.hpp"
#include "tracked/durable.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

TrackedError refused(std::string why) {
  return TrackedError::io(IoError(std::make_error_code(std::errc::invalid_argument), std::move(why)));
}

// git's command line cannot carry a NUL byte: it would cut the message or the
// path there. Checked before anything runs, so that nothing is half staged.
std::optional<TrackedError> unusable_input(const std::vector<std::string>& paths,
                                           std::string_view message) {
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  for (const std::string& path : paths) {
    if (has_nul(path)) return refused("payload path " + quoted_form(path) + " holds a NUL byte");
  }
  if (has_nul(message)) return refused("commit message holds a NUL byte");
  return std::nullopt;
}

// A person may have checked another branch out in the agent's worktree (or
// left HEAD detached): a commit there would go to that branch, and every
// new agent starts from main. Nothing is committed until the branch is back.
std::optional<TrackedError> not_on_branch(const fs::path& worktree, const std::string& branch) {
  const auto git_dir = detail::worktree_git_dir(worktree);
  if (!git_dir || detail::has_rebase_marks(*git_dir)) return std::nullopt;  // said below
  const auto checked_out = detail::checked_out_branch(*git_dir);
  if (checked_out == branch) return std::nullopt;
  const std::string where =
      checked_out ? "on branch " + quoted_form(*checked_out) : std::string("on no branch");
  return TrackedError::git_failed(normalize_path(worktree) + " is " + where + ", not on " +
                                  branch + "; nothing was committed (kiv-store repair puts " +
                                  branch + " back)");
}

}  // namespace

TrackedResult<void> commit_in_worktree(const fs::path& worktree,
                                       const std::vector<std::string>& paths,
                                       std::string_view message,
                                       std::chrono::nanoseconds deadline) {
  if (auto refusal = unusable_input(paths, message)) return std::unexpected(*refusal);
  if (worktree.native().find('\0') != std::string::npos) {
    return std::unexpected(refused("worktree path holds a NUL byte"));
  }
  // A commit made while a rebase is under way would land on its detached
  // HEAD, off the branch, and the rebase's end would drop it.
  if (const auto git_dir = detail::worktree_git_dir(worktree);
      git_dir && detail::has_rebase_marks(*git_dir)) {
    return std::unexpected(TrackedError::git_failed(
        "a rebase is under way in " + normalize_path(worktree) + "; nothing was committed"));
  }
  const std::string wt = detail::path_to_text(worktree);
  // One `git add` for all the paths (a list longer than a command line may
  // hold takes more): a path that is not there stages none of them.
  for (const auto& batch : cli::path_batches(paths)) {
    if (const GitOutput staged =
            detail::run_git_waiting_for_index(cli::stage_paths(wt, batch), std::nullopt, deadline);
        !staged) {
      return std::unexpected(detail::commit_failure(worktree, staged.error()));
    }
  }
  // Gathered only once everything is staged: a failed add costs no queries.
  const std::string trailers = stamp_commit_message();
  std::string full(message);
  if (!trailers.empty()) full.append("\n\n").append(trailers);
  if (const GitOutput committed =
          detail::run_git_waiting_for_index(cli::commit_staged(wt), full, deadline);
      !committed) {
    return std::unexpected(detail::commit_failure(worktree, committed.error()));
  }
  // git flushed the objects, the ref and the index; the renames that put
  // them in place are flushed here, before the caller hears of the commit.
  detail::settle_commit(worktree);
  return {};
}

TrackedResult<void> commit_agent_files(std::string_view agent,
                                       const std::vector<std::string>& paths,
                                       std::string_view message,
                                       std::chrono::nanoseconds deadline) {
  if (!is_valid_id(agent)) return std::unexpected(TrackedError::invalid_id(std::string(agent)));
  if (auto refusal = unusable_input(paths, message)) return std::unexpected(*refusal);
  const auto worktree = ensure_worktree(agent);
  if (!worktree) return std::unexpected(worktree.error());
  if (auto elsewhere = not_on_branch(*worktree, branch_name(TrackedKind::Agent, agent))) {
    return std::unexpected(*elsewhere);
  }
  return commit_in_worktree(*worktree, paths, message, deadline);
}

TrackedResult<void> commit_agent_payload(std::string_view agent,
                                         const std::vector<std::string>& paths,
                                         std::string_view message) {
  if (auto committed = commit_agent_files(agent, paths, message, cli::kLocalQuery); !committed) {
    return committed;
  }
  // The commit stands whatever the sync does; it reports through settings.json.
  post_commit_sync(branch_name(TrackedKind::Agent, agent), agent_dir(agent));
  return {};
}

}  // namespace kiv
