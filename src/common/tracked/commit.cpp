// Payload commits: the named files as one commit on the agent's branch,
// stamped with where it was made, then the post-commit sync.

#include "git/commands.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

TrackedResult<void> commit_in_worktree(const fs::path& worktree,
                                       const std::vector<std::string>& paths,
                                       std::string_view message,
                                       std::chrono::nanoseconds deadline) {
  const std::string wt = detail::path_to_text(worktree);
  for (const std::string& path : paths) {
    if (const GitOutput staged = run_git(cli::stage_path(wt, path), std::nullopt, deadline);
        !staged) {
      return std::unexpected(from_git_failure(staged.error()));
    }
  }
  // Gathered only once everything is staged: a failed add costs no queries.
  const std::string trailers = stamp_commit_message();
  std::string full(message);
  if (!trailers.empty()) full.append("\n\n").append(trailers);
  if (const GitOutput committed = run_git(cli::commit_staged(wt, full), std::nullopt, deadline);
      !committed) {
    return std::unexpected(from_git_failure(committed.error()));
  }
  return {};
}

TrackedResult<void> commit_agent_files(std::string_view agent,
                                       const std::vector<std::string>& paths,
                                       std::string_view message,
                                       std::chrono::nanoseconds deadline) {
  const auto worktree = ensure_worktree(agent);
  if (!worktree) return std::unexpected(worktree.error());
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
