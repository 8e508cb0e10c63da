// The members of a home, the seed repository's state, each worktree's state
// and the sync's health, read without changing anything.

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "status/look.hpp"
#include "sync/retry_window.hpp"
#include "sync/stash.hpp"
#include "tracked/seed.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace detail {

fs::path tracked_dir_as_is() { return home_root() / "psyche" / "tracked"; }

fs::path member_dir_as_is(TrackedKind kind, std::string_view id) {
  return tracked_dir_as_is() / kind_dir_name(kind) / std::string(id);
}

}  // namespace detail

namespace {

GitOutput inspect(const cli::Args& args) { return run_git(args, std::nullopt, cli::kInspect); }

std::string why(const GitError& error) {
  return error.kind() == GitError::Kind::NonZeroExit
             ? detail::one_line(detail::trim(error.stderr_text()))
             : error.debug();
}

template <typename Int>
std::optional<Int> number(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Tracked changes and untracked files from porcelain v2 records (NUL-separated).
void count_changes(std::string_view records, MemberStatus& status) {
  for (const std::string_view record : split(records, '\0')) {
    if (record.starts_with("1 ") || record.starts_with("2 ") || record.starts_with("u ")) {
      ++status.uncommitted;
    } else if (record.starts_with("? ")) {
      ++status.untracked;
    }
  }
}

void note_failure(MemberStatus& status, std::string_view what, const GitError& error) {
  if (!status.git_error) status.git_error = std::string(what) + ": " + why(error);
}

// Everything that needs git, once the worktree is known to be one.
void read_worktree(MemberStatus& status, const std::optional<std::string>& remote_url) {
  const std::string wt = detail::path_to_text(status.dir);
  if (const GitOutput changes = inspect(cli::worktree_status(wt)); changes) {
    count_changes(*changes, status);
  } else {
    note_failure(status, "status", changes.error());
  }
  if (const GitOutput head = inspect(cli::last_commit(wt)); head) {
    const auto fields = split(*head, '\x1f');
    const auto time = fields.size() >= 3 ? number<std::int64_t>(fields[1]) : std::nullopt;
    if (time) {
      // The subject is the rest: it may hold the separator itself.
      const std::string_view subject =
          std::string_view(*head).substr(fields[0].size() + fields[1].size() + 2);
      status.last_commit = CommitSummary{std::string(fields[0]), *time, std::string(subject)};
    }
  } else {
    note_failure(status, "last commit", head.error());
  }
  if (const GitOutput url = inspect(cli::origin_url(wt)); url) {
    status.origin_url = *url;
  } else if (url.error().kind() != GitError::Kind::NonZeroExit) {
    note_failure(status, "origin", url.error());  // exit 1 is "no origin"
  }
  if (remote_url) status.origin_matches = status.origin_url == remote_url;

  const auto git_dir = detail::worktree_git_dir(status.dir);
  if (git_dir && detail::ref_exists(detail::common_git_dir(*git_dir),
                                    "refs/remotes/origin/" + status.branch)) {
    if (const GitOutput counts = inspect(cli::ahead_behind(wt, status.branch)); counts) {
      const auto fields = split(*counts, '\t');
      const auto ahead = number<std::uint32_t>(fields[0]);
      const auto behind = fields.size() == 2 ? number<std::uint32_t>(fields[1]) : std::nullopt;
      if (ahead && behind) status.ahead_behind = AheadBehind{*ahead, *behind};
    } else {
      note_failure(status, "ahead/behind", counts.error());
    }
  }
  if (auto entries = detail::marked_stash_entries(status.dir, status.branch); entries) {
    status.stash = std::move(*entries);
  } else {
    note_failure(status, "stash", entries.error());
  }
}

MemberStatus status_of(const Member& member, const std::optional<std::string>& remote_url) {
  MemberStatus status;
  status.member = member;
  status.dir = detail::member_dir_as_is(member.kind, member.id);
  status.branch = branch_name(member.kind, member.id);
  status.worktree = detail::exists_following_links(status.dir / ".git");
  if (!status.worktree) return status;
  if (const auto git_dir = detail::worktree_git_dir(status.dir)) {
    status.checked_out = detail::checked_out_branch(*git_dir);
    status.rebase_in_progress = detail::has_rebase_marks(*git_dir);
  }
  status.index_lock = index_lock(member.kind, member.id);
  read_worktree(status, remote_url);
  return status;
}

std::optional<std::chrono::seconds> between(const std::optional<std::string>& from,
                                            const std::optional<std::string>& to) {
  if (!from || !to) return std::nullopt;
  const auto start = detail::parse_rfc3339(*from);
  const auto end = detail::parse_rfc3339(*to);
  if (!start || !end) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*end - *start);
}

}  // namespace

std::string_view kind_name(TrackedKind kind) noexcept {
  return kind == TrackedKind::Agent ? "agent" : "project";
}

std::vector<Member> list_members() {
  std::vector<Member> members;
  const fs::path tracked = detail::tracked_dir_as_is();
  for (const TrackedKind kind : {TrackedKind::Agent, TrackedKind::Project}) {
    std::vector<Member> of_kind;
    std::error_code ec;
    for (fs::directory_iterator it(tracked / kind_dir_name(kind), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      if (is_valid_id(name) && it->is_directory(type_ec)) of_kind.push_back({kind, name});
    }
    std::ranges::sort(of_kind, {}, &Member::id);
    members.insert(members.end(), of_kind.begin(), of_kind.end());
  }
  return members;
}

std::string_view seed_state_name(SeedState state) noexcept {
  switch (state) {
    case SeedState::Missing:
      return "missing";
    case SeedState::Incomplete:
      return "incomplete";
    case SeedState::Complete:
      return "complete";
  }
  return "missing";
}

SeedState seed_state() {
  const fs::path seed = detail::tracked_dir_as_is() / "seed";
  if (detail::seed_is_complete(seed)) return SeedState::Complete;
  return detail::exists_following_links(seed / "HEAD") ? SeedState::Incomplete : SeedState::Missing;
}

std::vector<StashEntry> stash_entries(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return {};
  auto entries =
      detail::marked_stash_entries(detail::member_dir_as_is(kind, id), branch_name(kind, id));
  return entries ? std::move(*entries) : std::vector<StashEntry>{};
}

std::vector<std::string_view> MemberStatus::problems() const {
  std::vector<std::string_view> found;
  if (!worktree) {
    if (detail::exists_following_links(dir)) found.push_back(kProblemNotAWorktree);
    return found;
  }
  if (rebase_in_progress) found.push_back(kProblemRebaseInProgress);
  if (index_lock && index_lock->stale) found.push_back(kProblemStaleIndexLock);
  if (!stash.empty()) found.push_back(kProblemStashedFiles);
  if (origin_matches == false) found.push_back(kProblemOriginDiffers);
  if (git_error) found.push_back(kProblemGitFailed);
  return found;
}

TrackedResult<MemberStatus> member_status(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  return status_of({kind, std::string(id)}, load_sync_settings().remote_url);
}

std::vector<std::string_view> SyncStatus::problems() const {
  std::vector<std::string_view> found;
  if (settings.state == SyncState::Failing) found.push_back(kProblemSyncFailing);
  if (settings.state == SyncState::Enabled && retry_window_open) {
    found.push_back(kProblemRetryWindowOpen);
  }
  return found;
}

SyncStatus sync_status() { return sync_status(utc_now_text()); }

SyncStatus sync_status(std::string_view now) {
  SyncStatus status;
  status.settings = load_sync_settings();
  status.now = std::string(now);
  status.retry_window_open = detail::retry_window_open(status.settings.next_retry_after_ts, now);
  status.since_last_failure = between(status.settings.last_failure_ts, status.now);
  status.until_next_retry = between(status.now, status.settings.next_retry_after_ts);
  return status;
}

bool StoreStatus::needs_attention() const {
  if (seed_state == SeedState::Incomplete || !sync.problems().empty()) return true;
  return std::ranges::any_of(members, [](const MemberStatus& m) { return !m.problems().empty(); });
}

TrackedResult<StoreStatus> store_status(const std::vector<Member>& only) {
  for (const Member& member : only) {
    if (!is_valid_id(member.id)) return std::unexpected(TrackedError::invalid_id(member.id));
  }
  StoreStatus status;
  status.home = home_root();
  status.seed = detail::tracked_dir_as_is() / "seed";
  status.seed_state = seed_state();
  status.sync = sync_status();
  const std::vector<Member> members = only.empty() ? list_members() : only;
  status.members.reserve(members.size());
  for (const Member& member : members) {
    status.members.push_back(status_of(member, status.sync.settings.remote_url));
  }
  return status;
}

}  // namespace kiv
