// Wiring worktrees to the remote and syncing after each payload commit:
// push first, and only when the remote has commits the branch lacks, replay
// aside and move the worktree where nothing uncommitted is in the way.

#include <algorithm>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"
#include "sync/aside.hpp"
#include "sync/leftovers.hpp"
#include "sync/move.hpp"
#include "sync/retry_window.hpp"
#include "tracked/damage.hpp"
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
  if (!is_store_branch(branch)) {
    return GitError::invalid_argument("not a branch of the store: " + quoted_form(branch));
  }
  if (worktree.empty() || worktree.native().find('\0') != std::string::npos) {
    return GitError::invalid_argument("not a worktree path: " +
                                      quoted_form(detail::path_to_text(worktree)));
  }
  return std::nullopt;
}

// A sync moves refs/heads/<branch>; in a worktree on another branch (or
// detached) that would move a branch nobody sees there.
std::optional<GitError> not_on_branch(std::string_view branch, const fs::path& worktree) {
  const auto git_dir = detail::worktree_git_dir(worktree);
  const auto checked_out = git_dir ? detail::checked_out_branch(*git_dir) : std::nullopt;
  if (checked_out == branch && !detail::has_rebase_marks(*git_dir)) return std::nullopt;
  return GitError::invalid_argument(normalize_path(worktree) + " is not on its branch " +
                                    std::string(branch) + "; kiv-store repair puts it back");
}

// What a push came to, from git's porcelain report.
enum class PushAnswer { UpToDate, Taken, Behind, Failed };

PushAnswer answer_of(const GitOutput& pushed) {
  const std::string& report = pushed ? *pushed : pushed.error().stdout_text();
  bool up_to_date = false;
  bool behind = false;
  for (const std::string_view line : detail::split_lines(report)) {
    if (line.starts_with("=\t")) up_to_date = true;
    if (line.starts_with("!\t") && (line.ends_with("[rejected] (fetch first)") ||
                                    line.ends_with("[rejected] (non-fast-forward)"))) {
      behind = true;
    }
  }
  if (pushed) return up_to_date ? PushAnswer::UpToDate : PushAnswer::Taken;
  return behind ? PushAnswer::Behind : PushAnswer::Failed;
}

// With --porcelain git reports each ref on standard output, the remote's
// refusal ("[remote rejected] (pre-receive hook declined)") among them; a
// failed push keeps it with its standard error, which is what is recorded.
GitOutput push(std::string_view branch, const fs::path& worktree) {
  GitOutput pushed = run_git(cli::push_branch(detail::path_to_text(worktree), branch),
                             std::nullopt, cli::kNetwork);
  if (pushed || pushed.error().kind() != GitError::Kind::NonZeroExit) return pushed;
  std::string text = pushed.error().stderr_text();
  for (const std::string_view line : detail::split_lines(pushed.error().stdout_text())) {
    if (!line.starts_with("!\t")) continue;
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    std::string refusal(line.substr(2));
    std::ranges::replace(refusal, '\t', ' ');
    text += "rejected " + refusal + "\n";
  }
  GitError error = GitError::non_zero_exit(std::move(text), pushed.error().stdout_text());
  // A push reads every object it sends: git's words about one it could not
  // read become the store's, which name the repair.
  if (auto damaged = detail::damage_git_error(worktree, branch, error)) error = std::move(*damaged);
  return std::unexpected(std::move(error));
}

SyncReport failed(SyncStep step, GitError error) {
  SyncReport report;
  report.outcome = SyncReport::Outcome::Failed;
  report.step = step;
  report.error = std::move(error);
  return report;
}

SyncReport refused(GitError why) {
  SyncReport report;
  report.outcome = SyncReport::Outcome::Refused;
  report.error = std::move(why);
  return report;
}

struct StepFailure {
  SyncStep step;
  GitError error;
};

// Records the failure of `step` and returns it.
std::unexpected<StepFailure> recorded(SyncStep step, const GitError& error) {
  record_sync_outcome(step, std::unexpected(error));
  return std::unexpected(StepFailure{step, error});
}

std::expected<std::optional<WaitingPath>, StepFailure> reconcile(std::string_view branch,
                                                                 const fs::path& worktree) {
  const std::string wt = detail::path_to_text(worktree);
  const GitOutput fetched = run_git(cli::fetch_branch(wt, branch), std::nullopt, cli::kNetwork);
  if (!fetched) return recorded(SyncStep::Fetch, fetched.error());
  const GitOutput from = run_git(cli::branch_commit(wt, branch), std::nullopt, cli::kRemoteWiring);
  if (!from) return recorded(SyncStep::Rebase, from.error());
  const auto to = detail::replay_onto_origin(worktree, branch, *from);
  if (!to) return recorded(SyncStep::Rebase, to.error());
  if (*to == *from) return std::nullopt;  // nothing to take in

  // Whatever stands in the way is the agent's: nothing moves, nothing is
  // recorded, and the next commit tries again. So is a move git could not
  // make (another git held the index): its journal is finished or dropped
  // by the next request.
  const auto changes = detail::path_changes(worktree, *from, *to);
  if (!changes) return WaitingPath{"", "the change cannot be listed: " + changes.error().debug()};
  const auto in_the_way = detail::path_in_the_way(worktree, *changes);
  if (!in_the_way) {
    return WaitingPath{"", "the worktree's state cannot be read: " + in_the_way.error().debug()};
  }
  if (*in_the_way) return **in_the_way;
  if (auto moved = detail::move_branch(worktree, branch, *from, *to, *changes); !moved) {
    return WaitingPath{"", "git could not move the worktree: " + moved.error().debug()};
  }
  return std::nullopt;
}

}  // namespace

void wire_origin(const fs::path& worktree) {
  if (worktree.native().find('\0') != std::string::npos) return;
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;
  // Nearly always wired already: the seed's configuration says so without a
  // git command.
  if (const auto git_dir = detail::worktree_git_dir(worktree);
      git_dir && detail::config_has_remote(detail::common_git_dir(*git_dir), "origin")) {
    return;
  }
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
  // The file's retry time, or this process's own where the file could not
  // take the last failure (sync/retry_window.hpp).
  if (detail::sync_held_back(settings.next_retry_after_ts, settings_path(), utc_now_text())) {
    return;
  }
  static_cast<void>(sync_branch(branch, worktree));
}

SyncReport sync_branch(std::string_view branch, const fs::path& worktree) {
  if (auto refused_input = refusal(branch, worktree)) return refused(*refused_input);
  detail::recover_sync_leftovers(worktree, branch);
  if (auto elsewhere = not_on_branch(branch, worktree)) return refused(*elsewhere);

  const GitOutput first = push(branch, worktree);
  SyncReport report;
  switch (answer_of(first)) {
    case PushAnswer::UpToDate:
    case PushAnswer::Taken:
      record_sync_outcome(SyncStep::Push, first);
      report.outcome = answer_of(first) == PushAnswer::UpToDate ? SyncReport::Outcome::UpToDate
                                                                : SyncReport::Outcome::Pushed;
      return report;
    case PushAnswer::Failed:
      record_sync_outcome(SyncStep::Push, first);
      return failed(SyncStep::Push, first.error());
    case PushAnswer::Behind:
      break;  // the remote has commits the branch lacks
  }

  const auto reconciled = reconcile(branch, worktree);
  if (!reconciled) return failed(reconciled.error().step, reconciled.error().error);
  if (*reconciled) {
    report.outcome = SyncReport::Outcome::Deferred;
    report.waiting = **reconciled;
    return report;
  }
  const GitOutput second = push(branch, worktree);
  record_sync_outcome(SyncStep::Push, second);
  report.took_remote_commits = true;
  if (!second) return failed(SyncStep::Push, second.error());
  report.outcome = SyncReport::Outcome::Pushed;
  return report;
}

std::expected<std::optional<WaitingPath>, GitError> reconcile_with_remote(
    std::string_view branch, const fs::path& worktree) {
  if (auto refused_input = refusal(branch, worktree)) return std::unexpected(*refused_input);
  auto reconciled = reconcile(branch, worktree);
  if (!reconciled) return std::unexpected(std::move(reconciled.error().error));
  return std::move(*reconciled);
}

std::expected<void, GitError> push_to_remote(std::string_view branch, const fs::path& worktree) {
  if (auto refused_input = refusal(branch, worktree)) return std::unexpected(*refused_input);
  const GitOutput pushed = push(branch, worktree);
  record_sync_outcome(SyncStep::Push, pushed);
  return without_output(pushed);
}

std::optional<WaitingPath> waiting_path(std::string_view branch, const fs::path& worktree) {
  if (refusal(branch, worktree)) return std::nullopt;
  const std::string wt = detail::path_to_text(worktree);
  const auto query = [&](const cli::Args& args) {
    return run_git(args, std::nullopt, cli::kInspect);
  };
  const GitOutput head = query(cli::branch_commit(wt, branch));
  const GitOutput remote = query(cli::remote_branch_commit(wt, branch));
  if (!head || !remote || *head == *remote) return std::nullopt;
  const GitOutput base = query(cli::merge_base(wt, *head, *remote));
  if (!base) return std::nullopt;
  const auto bases = detail::split_lines(*base);
  if (std::ranges::find(bases, std::string_view(*remote)) != bases.end()) {
    return std::nullopt;  // the branch has everything the remote has
  }
  if (bases.empty()) return std::nullopt;
  // The paths the remote's commits change are those a move would write.
  const auto changes = detail::path_changes(worktree, bases.front(), *remote);
  if (!changes) return std::nullopt;
  const auto in_the_way = detail::path_in_the_way(worktree, *changes);
  return in_the_way ? *in_the_way : std::nullopt;
}

}  // namespace kiv
