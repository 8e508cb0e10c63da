// The members of a home, the seed repository's state, each worktree's state
// and the sync's health, read without changing anything.

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "status/look.hpp"
#include "sync/retry_window.hpp"
#include "sync/stash.hpp"
#include "tracked/damage.hpp"
#include "tracked/seed.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace detail {

fs::path tracked_dir_as_is() { return locate_home().path / "psyche" / "tracked"; }

fs::path member_dir_as_is(TrackedKind kind, std::string_view id) {
  return tracked_dir_as_is() / kind_dir_name(kind) / std::string(id);
}

std::map<std::string, std::vector<fs::path>, std::less<>> salvage_leftovers_in(
    const fs::path& kind_dir) {
  // An entry counts when it is named "<id>.salvage-<rest>" with a non-empty rest. find takes the
  // first occurrence, so "a.salvage-b.salvage-c" gives the id "a". "alice.salvage-" is skipped
  // because the mark ends exactly at the end of the name.
  constexpr std::string_view kMark = ".salvage-";
  std::map<std::string, std::vector<fs::path>, std::less<>> found;
  std::error_code ec;
  // Iteration stops quietly on the first error, including a missing or unreadable kind_dir, so a
  // partial or empty map comes back rather than an error.
  for (fs::directory_iterator it(kind_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = native_bytes(it->path().filename());
    const auto mark = name.find(kMark);
    if (mark == std::string::npos || mark + kMark.size() == name.size()) continue;
    std::string id = name.substr(0, mark);
    std::error_code type_ec;
    // is_directory follows links, so the extra is_symlink test is what drops a link to a
    // directory. A type that cannot be read makes is_directory false, and the entry is skipped.
    if (!is_valid_id(id) || !it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    found[std::move(id)].push_back(it->path());
  }
  // directory_iterator gives no order, so each id's list is sorted to be the same on every run;
  // the map itself is already ordered by id.
  for (auto& [id, paths] : found) std::ranges::sort(paths);
  return found;
}

std::vector<Member> members_and_leftovers() {
  // list_members() already gives agents first, then projects, each sorted by id, and only ids
  // whose member directory exists.
  std::vector<Member> members = list_members();
  const fs::path tracked = tracked_dir_as_is();
  std::vector<Member> more;
  for (const TrackedKind kind : {TrackedKind::Agent, TrackedKind::Project}) {
    for (const auto& [id, paths] : salvage_leftovers_in(tracked / kind_dir_name(kind))) {
      Member member{kind, id};
      // An id that has both a member directory and aside directories is already listed. Only ids
      // with nothing but aside directories are added, matched on both kind and id.
      if (std::ranges::find(members, member) == members.end()) more.push_back(std::move(member));
    }
  }
  // Skips the sort when nothing was added, since list_members() is already in the wanted order.
  if (more.empty()) return members;
  members.insert(members.end(), more.begin(), more.end());
  // Agents first, each kind by id, as list_members() gives them.
  std::ranges::stable_sort(members, [](const Member& a, const Member& b) {
    // The key is (not an agent, id), and false sorts before true. Example: agent "z" gives (false,
    // "z") and project "a" gives (true, "a"), so agent z comes before project a.
    return std::pair(a.kind != TrackedKind::Agent, std::string_view(a.id)) <
           std::pair(b.kind != TrackedKind::Agent, std::string_view(b.id));
  });
  return members;
}

namespace {

// Fills `status.damage` of a worktree whose other fields are read: what the
// files show, and git's words about damage, which leave `git_error` (the
// store says them in its own words instead).
void note_damage(MemberStatus& status, const fs::path& git_dir) {
  // probe_branch gets both the common git directory worked out from git_dir and the worktree's own
  // git_dir, and looks at the member's branch. Each Damage found becomes one line of text.
  for (const Damage& damage : probe_branch(common_git_dir(git_dir), git_dir, status.branch)) {
    status.damage.push_back(damage.describe());
  }
  if (!status.damage.empty()) {
    // git's error is then what the damage did to it (a HEAD it cannot resolve).
    status.git_error.reset();
  } else if (status.git_error && says_damaged(*status.git_error)) {
    // What the files do not show (an object cut short), in git's line.
    status.damage.push_back(damaged_line(*status.git_error));
    status.git_error.reset();
  }
}

}  // namespace
}  // namespace detail

namespace {

// Every read here runs with the inspect settings and no input, and yields either the output text
// or a GitError.
GitOutput inspect(const cli::Args& args) { return run_git(args, std::nullopt, cli::kInspect); }

// git's words whole: a person who asks for them (kiv-store -v, --json) gets
// every line; the table shows the first.
std::string why(const GitError& error) {
  // Only a non-zero exit carries git's own words worth showing; any other kind of failure is told
  // by debug().
  if (error.kind() != GitError::Kind::NonZeroExit) return error.debug();
  const std::string_view text = detail::trim(error.stderr_text());
  // stderr is preferred; stdout is used only when stderr is empty after trimming.
  return std::string(text.empty() ? detail::trim(error.stdout_text()) : text);
}

// Parses the whole text or nothing. "12" gives 12, while "12 ", "" and a value too big for Int
// (from_chars reports out of range) all give std::nullopt.
template <typename Int>
std::optional<Int> number(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always returns at least one part, and a trailing separator gives a trailing empty part. Example:
// "a,b," gives "a", "b", "". An empty text gives one empty part.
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
  for (const std::string_view record : detail::split_nul_records(records)) {
    // "1 " (ordinary change), "2 " (rename or copy) and "u " (unmerged) records are tracked
    // entries. "? " records are untracked files. Other records, such as "# " headers or "! "
    // ignored files, count as neither.
    if (record.starts_with("1 ") || record.starts_with("2 ") || record.starts_with("u ")) {
      ++status.uncommitted;
    } else if (record.starts_with("? ")) {
      ++status.untracked;
    }
  }
}

void note_failure(MemberStatus& status, std::string_view what, const GitError& error) {
  // Keeps only the first failure, so the message names the step that failed first, as in "status:
  // <git's words>". Later failures leave it unchanged.
  if (!status.git_error) status.git_error = std::string(what) + ": " + why(error);
}

// The tip of a branch or remote-tracking branch, as the seed lists it.
struct RefTip {
  // The full object id, compared against origin's tip to see whether a branch is even with origin.
  std::string id;
  // The short id, the one a CommitSummary shows.
  std::string short_id;
  std::int64_t time = 0;
  std::string subject;
};

// What one look at the seed answers for every worktree: the tip of each
// branch and of each remote-tracking branch of origin, and origin's URL
// (which lives in the configuration every worktree shares, unless the seed
// lets worktrees have configurations of their own).
struct SeedView {
  // Keys are full names such as "refs/heads/<branch>" and "refs/remotes/origin/<branch>".
  std::map<std::string, RefTip, std::less<>> tips;  // by full ref name
  // When true, origin_url answers for every worktree, and read_worktree asks no worktree for its
  // own origin.
  bool origin_shared = false;
  std::optional<std::string> origin_url;
};

std::map<std::string, RefTip, std::less<>> parse_ref_tips(std::string_view listing) {
  std::map<std::string, RefTip, std::less<>> tips;
  const auto fields = split(listing, '\0');
  // The listing is groups of five NUL-separated fields: ref, full id, short id, time and subject.
  // A trailing incomplete group is dropped.
  for (std::size_t i = 0; i + 5 <= fields.size(); i += 5) {
    std::string_view ref = fields[i];
    while (!ref.empty() && (ref.front() == '\n' || ref.front() == '\r')) ref.remove_prefix(1);
    const auto time = number<std::int64_t>(fields[i + 3]);
    // A group with an empty ref or a time that does not parse is skipped, not reported. A ref
    // listed twice keeps its last group.
    if (ref.empty() || !time) continue;
    tips[std::string(ref)] = {std::string(fields[i + 1]), std::string(fields[i + 2]), *time,
                              std::string(fields[i + 4])};
  }
  return tips;
}

// std::nullopt when the seed cannot answer; each worktree is then asked on
// its own, as member_status() does.
std::optional<SeedView> look_at_seed(const fs::path& seed) {
  // An incomplete seed gives std::nullopt rather than an error, so each worktree falls back to its
  // own git calls.
  if (!detail::seed_is_complete(seed)) return std::nullopt;
  const std::string repo = detail::path_to_text(seed);
  const GitOutput refs = inspect(cli::ref_tips(repo));
  if (!refs) return std::nullopt;
  SeedView view;
  view.tips = parse_ref_tips(*refs);
  const GitOutput settings = inspect(cli::origin_settings(repo));
  // A non-zero exit still gives a view, with no origin_url. Any other failure (git not run, for
  // one) gives up the view altogether.
  if (!settings && settings.error().kind() != GitError::Kind::NonZeroExit) return std::nullopt;
  // Assumed shared until an extensions.worktreeconfig line is found with any value but "false".
  view.origin_shared = true;
  if (settings) {  // exit 1: neither is set
    for (const std::string_view line : detail::split_lines(*settings)) {
      const auto blank = line.find(' ');
      const std::string_view key = line.substr(0, blank);
      // Each line is "<key> <value>"; a line without a space gives an empty value. Example:
      // "extensions.worktreeconfig true" clears origin_shared.
      const std::string_view value =
          blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
      if (key == "remote.origin.url") view.origin_url = std::string(value);
      // A worktree may then set its own origin in its config.worktree.
      if (key == "extensions.worktreeconfig" && value != "false") view.origin_shared = false;
    }
  }
  return view;
}

void read_last_commit(MemberStatus& status, const std::string& wt) {
  if (const GitOutput head = inspect(cli::last_commit(wt)); head) {
    const auto fields = split(*head, '\x1f');
    // Needs at least three parts (short id, time, subject) and a time that parses. Otherwise
    // last_commit stays empty, and no error is noted.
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
}

void read_ahead_behind(MemberStatus& status, const std::string& wt) {
  if (const GitOutput counts = inspect(cli::ahead_behind(wt, status.branch)); counts) {
    const auto fields = split(*counts, '\t');
    const auto ahead = number<std::uint32_t>(fields[0]);
    // Needs exactly two tab-separated numbers, ahead then behind; anything else leaves
    // ahead_behind unset without an error. fields[0] always exists because split returns at least
    // one part.
    const auto behind = fields.size() == 2 ? number<std::uint32_t>(fields[1]) : std::nullopt;
    if (ahead && behind) status.ahead_behind = AheadBehind{*ahead, *behind};
  } else {
    note_failure(status, "ahead/behind", counts.error());
  }
}

// Everything that needs git, once the worktree is known to be one. With a
// view of the seed, only `git status` runs where the seed's answer applies:
// HEAD names a branch (no rebase under way), whose tip the seed listed.
void read_worktree(MemberStatus& status, const std::optional<std::string>& remote_url,
                   const SeedView* seed) {
  const std::string wt = detail::path_to_text(status.dir);
  // A failed `git status` is noted, but the remaining reads still run.
  if (const GitOutput changes = inspect(cli::worktree_status(wt)); changes) {
    count_changes(*changes, status);
  } else {
    note_failure(status, "status", changes.error());
  }

  const RefTip* head = nullptr;
  // The seed's tip stands for HEAD only when HEAD is on a branch and no rebase is under way. The
  // branch looked up is the checked-out one, which may differ from the member's own branch.
  if (seed && status.checked_out && !status.rebase_in_progress) {
    if (const auto found = seed->tips.find("refs/heads/" + *status.checked_out);
        found != seed->tips.end()) {
      head = &found->second;
    }
  }
  // A tip from the seed saves one git call per worktree; without one, git is asked for HEAD's
  // commit.
  if (head) {
    status.last_commit = CommitSummary{head->short_id, head->time, head->subject};
  } else {
    read_last_commit(status, wt);
  }

  if (seed && seed->origin_shared) {
    status.origin_url = seed->origin_url;
  } else if (const GitOutput url = inspect(cli::origin_url(wt)); url) {
    status.origin_url = *url;
  } else if (url.error().kind() != GitError::Kind::NonZeroExit) {
    note_failure(status, "origin", url.error());  // exit 1 is "no origin"
  }
  // Set only when a remote URL is configured. An origin that could not be read (std::nullopt)
  // compares unequal, so it counts as not matching.
  if (remote_url) status.origin_matches = status.origin_url == remote_url;

  // The tracking ref is for the member's own branch, whatever is checked out.
  const std::string tracking = "refs/remotes/origin/" + status.branch;
  if (seed) {
    if (const auto remote = seed->tips.find(tracking); remote != seed->tips.end()) {
      // head is the checked-out branch's tip from the seed. When it has the same id as origin's
      // tip, the counts are 0/0 without running git. When the seed listed no tracking ref,
      // ahead_behind stays unset.
      if (head && head->id == remote->second.id) {
        status.ahead_behind = AheadBehind{0, 0};
      } else {
        read_ahead_behind(status, wt);
      }
    }
  } else if (const auto git_dir = detail::worktree_git_dir(status.dir);
             git_dir && detail::ref_exists(detail::common_git_dir(*git_dir), tracking)) {
    read_ahead_behind(status, wt);
  }
  // Stash entries are read from each worktree in every case, seed view or not.
  if (auto entries = detail::marked_stash_entries(status.dir, status.branch); entries) {
    status.stash = std::move(*entries);
  } else {
    note_failure(status, "stash", entries.error());
  }
  // Worked out only where the remote has something the branch lacks.
  if (status.ahead_behind && status.ahead_behind->behind > 0 &&
      status.checked_out == status.branch) {
    status.sync_waiting = waiting_path(status.branch, status.dir);
  }
}

// The aside directories of each kind's members, listed once for all of them.
struct Leftovers {
  // Each kind directory is listed once per pass, so each member's lookup is a map search rather
  // than a fresh listing.
  std::map<std::string, std::vector<fs::path>, std::less<>> agents;
  std::map<std::string, std::vector<fs::path>, std::less<>> projects;

  explicit Leftovers(const fs::path& tracked)
      : agents(detail::salvage_leftovers_in(tracked / kind_dir_name(TrackedKind::Agent))),
        projects(detail::salvage_leftovers_in(tracked / kind_dir_name(TrackedKind::Project))) {}

  [[nodiscard]] std::vector<fs::path> of(const Member& member) const {
    const auto& by_id = member.kind == TrackedKind::Agent ? agents : projects;
    const auto found = by_id.find(member.id);
    // Returns a copy, empty when the member has no aside directories.
    return found == by_id.end() ? std::vector<fs::path>{} : found->second;
  }
};

MemberStatus status_of(const fs::path& tracked, const Member& member,
                       const std::optional<std::string>& remote_url, const SeedView* seed,
                       const Leftovers& leftovers) {
  MemberStatus status;
  status.member = member;
  status.dir = tracked / kind_dir_name(member.kind) / member.id;
  status.branch = branch_name(member.kind, member.id);
  status.left_aside = leftovers.of(member);
  // A .git file or link counts as well as a directory.
  status.worktree = detail::exists_following_links(status.dir / ".git");
  // Without a worktree, only member, dir, branch and left_aside are filled in; problems() then
  // looks only at dir and left_aside.
  if (!status.worktree) return status;
  // When the git directory cannot be resolved, checked_out and rebase_in_progress keep their
  // defaults.
  if (const auto git_dir = detail::worktree_git_dir(status.dir)) {
    status.checked_out = detail::checked_out_branch(*git_dir);
    status.rebase_in_progress = detail::has_rebase_marks(*git_dir);
  }
  status.index_lock = index_lock(member.kind, member.id);
  status.git_locks = member_git_locks(member.kind, member.id);
  read_worktree(status, remote_url, seed);
  // Damage is probed last because note_damage may clear the git_error that read_worktree set.
  if (const auto git_dir = detail::worktree_git_dir(status.dir)) detail::note_damage(status, *git_dir);
  return status;
}

// Reads every member's status, `workers` at a time; the calling thread
// reports progress meanwhile.
std::vector<MemberStatus> read_members(const fs::path& tracked, const std::vector<Member>& members,
                                       const std::optional<std::string>& remote_url,
                                       const SeedView* seed, const StatusOptions& options) {
  const Leftovers leftovers(tracked);
  std::vector<MemberStatus> out(members.size());
  // A parallel of 0 means the hardware's thread count, which may itself be 0.
  unsigned workers = options.parallel != 0 ? options.parallel : std::thread::hardware_concurrency();
  // Keeps between 1 and the member count (at least 1) workers. Example: 3 members with parallel 8
  // give 3 workers; 0 members give 1 worker, which finds nothing to do.
  workers = std::clamp<unsigned>(workers, 1, static_cast<unsigned>(std::max<std::size_t>(members.size(), 1)));
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t done = 0;
  const auto work = [&] {
    // fetch_add hands out each index exactly once. Each worker writes only its own slot of out, so
    // out needs no lock; only done is counted under the mutex.
    for (std::size_t i; (i = next.fetch_add(1)) < members.size();) {
      out[i] = status_of(tracked, members[i], remote_url, seed, leftovers);
      const std::lock_guard lock(mutex);
      ++done;
      changed.notify_one();
    }
  };
  {
    // The jthreads join when this block ends, so every slot of out is filled before it is
    // returned.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
    std::unique_lock lock(mutex);
    while (done < members.size()) {
      // Wakes on each finished member, or at least every 100 ms, to report progress. With no
      // members, the loop never runs.
      changed.wait_for(lock, std::chrono::milliseconds(100));
      if (options.progress) {
        const std::size_t now_done = done;
        // The mutex is released while the callback runs, so workers are not held up by it. The
        // count passed is the one read under the lock.
        lock.unlock();
        options.progress(now_done, members.size());
        lock.lock();
      }
    }
  }
  return out;
}

std::optional<std::chrono::seconds> between(const std::optional<std::string>& from,
                                            const std::optional<std::string>& to) {
  // Either timestamp missing or not parsing gives std::nullopt. The result is negative when `to`
  // is earlier than `from`. Example: 10:00:00 to 10:00:30 gives 30 s.
  if (!from || !to) return std::nullopt;
  const auto start = detail::parse_rfc3339(*from);
  const auto end = detail::parse_rfc3339(*to);
  if (!start || !end) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*end - *start);
}


// The names the migration takes for an agent's files, in its order, and the
// order in which it recognises a suffix ("x-memformat.xml" is x's). The
// migration's own rule (tracked/migration.cpp), read here without moving
// anything.
struct LegacyName {
  std::string_view suffix;
  std::string_view new_name;
};
constexpr LegacyName kLegacyNames[] = {
    {".log", "daemon.log"}, {".md", "live_context.md"}, {"-memformat.xml", "memformat.xml"}};
// The first suffix that matches decides the id: legacy_layout stops at the first match, even when
// the id it gives is then rejected.
constexpr std::string_view kLegacySuffixOrder[] = {"-memformat.xml", ".log", ".md"};

bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a regular file gives false, as does any
  // error.
  return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}

#ifndef _WIN32
// ", owned by <user>" when someone else owns it: a home made with sudo is
// the usual way to get here.
std::string owner_note(const fs::path& path) {
  struct stat info {};
  // stat follows links and is compared with the effective uid. The note is empty when stat fails
  // or the current user owns the path.
  if (::stat(path.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return {};
  std::string name = std::to_string(info.st_uid);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 (no limit known), and a 16384-byte buffer is used then.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  // If the lookup finds no user, the note names the numeric uid.
  if (::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    name = found->pw_name;
  }
  // Example: a path owned by uid 0 gives ", owned by root (made with sudo?)".
  return ", owned by " + name + (info.st_uid == 0 ? " (made with sudo?)" : "");
}
#else
std::string owner_note(const fs::path&) { return {}; }
#endif

// A directory this user may list and enter, or why not.
std::optional<std::error_code> cannot_enter(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) return ec;
  // Listing needs read permission, looking at what is inside needs search
  // permission: "." inside answers only with both.
  static_cast<void>(fs::symlink_status(dir / ".", ec));
  if (ec) return ec;
  return std::nullopt;
}

void note_permission(HomeCheck& check, const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  // A missing directory is no problem here. Any other error from symlink_status falls through to
  // cannot_enter, which reports its own.
  if (status.type() == fs::file_type::not_found) return;
  if (const auto problem = cannot_enter(dir)) {
    check.problems.push_back({kProblemNoPermission, dir,
                              "cannot enter or list " + normalize_path(dir) + ": " +
                                  IoError(*problem).message() + owner_note(dir)});
  }
}

}  // namespace

std::string_view kind_name(TrackedKind kind) noexcept {
  // Any kind other than Agent is named "project".
  return kind == TrackedKind::Agent ? "agent" : "project";
}

std::vector<Member> list_members() {
  std::vector<Member> members;
  const fs::path tracked = detail::tracked_dir_as_is();
  for (const TrackedKind kind : {TrackedKind::Agent, TrackedKind::Project}) {
    std::vector<Member> of_kind;
    std::error_code ec;
    // An error stops the listing of that kind quietly; the other kind is still listed.
    for (fs::directory_iterator it(tracked / kind_dir_name(kind), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      // is_directory follows links, so here a link to a directory counts as a member, unlike in
      // salvage_leftovers_in.
      if (is_valid_id(name) && it->is_directory(type_ec)) of_kind.push_back({kind, name});
    }
    // Sorted by id within each kind; agents come before projects by the order of the outer loop.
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
  // Reached only by a value outside the enumeration.
  return "missing";
}

SeedState seed_state() {
  const fs::path seed = detail::tracked_dir_as_is() / "seed";
  // Complete wins first. A seed with a HEAD that is not complete is Incomplete; one without a HEAD
  // is Missing.
  if (detail::seed_is_complete(seed)) return SeedState::Complete;
  return detail::exists_following_links(seed / "HEAD") ? SeedState::Incomplete : SeedState::Missing;
}

std::vector<StashEntry> stash_entries(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return {};
  auto entries =
      detail::marked_stash_entries(detail::member_dir_as_is(kind, id), branch_name(kind, id));
  // A stash that cannot be read gives an empty list here, unlike read_worktree, which records the
  // failure.
  return entries ? std::move(*entries) : std::vector<StashEntry>{};
}

std::vector<std::filesystem::path> salvage_leftovers(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return {};
  // Lists the whole kind directory, then moves out the one id's vector.
  auto found = detail::salvage_leftovers_in(detail::tracked_dir_as_is() / kind_dir_name(kind));
  const auto of_id = found.find(id);
  return of_id == found.end() ? std::vector<fs::path>{} : std::move(of_id->second);
}

std::vector<std::string_view> MemberStatus::problems() const {
  std::vector<std::string_view> found;
  const auto stale = [](const GitLock& lock) { return lock.stale; };
  // Without a worktree, only two problems can be reported: not-a-worktree, when the directory
  // itself exists, and aside directories.
  if (!worktree) {
    if (detail::exists_following_links(dir)) found.push_back(kProblemNotAWorktree);
    if (!left_aside.empty()) found.push_back(kProblemSalvageLeftAside);
    return found;
  }
  if (rebase_in_progress) found.push_back(kProblemRebaseInProgress);
  if (index_lock && index_lock->stale) found.push_back(kProblemStaleIndexLock);
  if (!stash.empty()) found.push_back(kProblemStashedFiles);
  // origin_matches is compared only when it was worked out; an unset value is not equal to false.
  if (origin_matches == false) found.push_back(kProblemOriginDiffers);
  if (git_error) found.push_back(kProblemGitFailed);
  if (checked_out && *checked_out != branch) found.push_back(kProblemForeignBranch);
  // A rebase also leaves HEAD off any branch, so that case is reported as a rebase rather than as
  // a detached HEAD.
  if (!checked_out && !rebase_in_progress) found.push_back(kProblemDetachedHead);
  if (sync_waiting) found.push_back(kProblemSyncDeferred);
  if (!damage.empty()) found.push_back(kProblemRepositoryDamaged);
  if (std::ranges::any_of(git_locks, stale)) found.push_back(kProblemStaleGitLock);
  if (!left_aside.empty()) found.push_back(kProblemSalvageLeftAside);
  return found;
}

TrackedResult<MemberStatus> member_status(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  const fs::path home = locate_home().path;
  const auto settings = read_sync_settings(home);
  const fs::path tracked = home / "psyche" / "tracked";
  // No seed view is passed, so every git question goes to the worktree itself. Settings that
  // cannot be read give no remote URL, and origin_matches stays unset.
  return status_of(tracked, {kind, std::string(id)}, settings ? settings->remote_url : std::nullopt,
                   nullptr, Leftovers(tracked));
}

std::vector<std::string> LegacyLayout::agents() const {
  std::vector<std::string> ids;
  for (const LegacyFile& file : files) {
    // Counts each agent once only because legacy_layout adds all of an agent's files together, one
    // agent after another.
    if (ids.empty() || ids.back() != file.agent) ids.push_back(file.agent);
  }
  return ids;
}

LegacyLayout legacy_layout() {
  LegacyLayout layout;
  const fs::path tracked = detail::tracked_dir_as_is();
  layout.old_repository = detail::exists_following_links(tracked / ".git");
  std::vector<std::string> agents;
  std::error_code ec;
  for (fs::directory_iterator it(tracked, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = detail::native_bytes(it->path().filename());
    // Skips names that are not valid UTF-8, and anything that is not itself a regular file (links
    // included).
    if (!detail::is_valid_utf8(name) || !is_regular_file_itself(it->path())) continue;
    for (const std::string_view suffix : kLegacySuffixOrder) {
      if (!name.ends_with(suffix)) continue;
      std::string id = name.substr(0, name.size() - suffix.size());
      // "seed", "agents" and "projects" are the store's own names and are never taken as agent
      // ids.
      if (is_valid_id(id) && id != "seed" && id != "agents" && id != "projects") {
        agents.push_back(std::move(id));
      }
      break;
    }
  }
  std::ranges::sort(agents);
  // An agent with several old files, say x.log and x.md, is kept once.
  const auto [first, last] = std::ranges::unique(agents);
  agents.erase(first, last);
  for (const std::string& id : agents) {
    // Each accepted id is checked again for every old name, so its files are listed in
    // kLegacyNames order.
    for (const auto& [suffix, new_name] : kLegacyNames) {
      const fs::path path = tracked / (id + std::string(suffix));
      if (is_regular_file_itself(path)) layout.files.push_back({id, path, std::string(new_name)});
    }
  }
  return layout;
}

HomeCheck check_home() {
  HomeCheck check;
  check.location = locate_home();
  const fs::path& home = check.location.path;
  const std::string from = " (from " + std::string(check.location.variable) + ")";
  std::error_code ec;
  // fs::status follows links, so a link to a directory counts as a directory.
  const fs::file_status status = fs::status(home, ec);
  // A missing path, or a path with a file where a directory should be, falls through to the checks
  // below. Any other error, such as permission denied, is reported here, and nothing further is
  // looked at.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    check.problems.push_back({kProblemNoPermission, home,
                              "cannot reach " + normalize_path(home) + from + ": " +
                                  IoError(ec).message()});
    return check;
  }
  if (!fs::exists(status)) {
    check.problems.push_back({kProblemNoHome, home, "no kiv home at " + normalize_path(home) + from});
    return check;
  }
  if (!fs::is_directory(status)) {
    check.problems.push_back({kProblemHomeNotADirectory, home,
                              normalize_path(home) + from + " is not a directory"});
    return check;
  }
  if (const auto problem = cannot_enter(home)) {
    check.problems.push_back({kProblemNoPermission, home,
                              "cannot enter or list " + normalize_path(home) + from + ": " +
                                  IoError(*problem).message() + owner_note(home)});
    return check;
  }
  // The home counts as usable from here on, even if the checks below find problems.
  check.usable = true;
  const fs::path tracked = home / "psyche" / "tracked";
  for (const fs::path& dir : {home / "psyche", tracked, tracked / "agents", tracked / "projects"}) {
    const std::size_t before = check.problems.size();
    note_permission(check, dir);
    // Goes from the outermost directory inward and stops at the first one that cannot be entered.
    if (check.problems.size() != before) break;  // what is inside it cannot be seen either
  }
  const LegacyLayout legacy = legacy_layout();
  if (!legacy.empty()) {
    const auto agents = legacy.agents();
    // Example: seven agents give "7 agents' files ...", followed by the first five ids and then ",
    // ...".
    std::string detail = std::to_string(agents.size()) + " agent" + (agents.size() == 1 ? "" : "s") +
                         "' files in the old flat layout wait to be migrated";
    if (!agents.empty()) {
      detail += " (";
      for (std::size_t i = 0; i < agents.size() && i < 5; ++i) detail += (i ? ", " : "") + agents[i];
      detail += agents.size() > 5 ? ", ...)" : ")";
    }
    if (legacy.old_repository) detail += agents.empty() ? "; an old repository at tracked/.git" : ", with an old repository at tracked/.git";
    check.problems.push_back({kProblemLegacyLayout, tracked, detail});
  }
  return check;
}

std::vector<std::string_view> SyncStatus::problems() const {
  std::vector<std::string_view> found;
  // A settings problem hides every other sync problem, since the settings' state cannot be trusted
  // to mean anything.
  if (settings_problem) {
    switch (settings_problem->kind) {
      case SettingsProblem::Kind::CannotRead:
        found.push_back(kProblemSettingsUnreadable);
        break;
      case SettingsProblem::Kind::NotAnObject:
        found.push_back(kProblemSettingsInvalid);
        break;
      case SettingsProblem::Kind::SyncUnreadable:
        found.push_back(kProblemSettingsSyncUnknown);
        break;
    }
    return found;
  }
  if (settings.state == SyncState::Failing) found.push_back(kProblemSyncFailing);
  // An open retry window counts only while sync is Enabled.
  if (settings.state == SyncState::Enabled && retry_window_open) {
    found.push_back(kProblemRetryWindowOpen);
  }
  return found;
}

SyncStatus sync_status() { return sync_status(utc_now_text()); }

namespace {

SyncStatus sync_status_of(const fs::path& home, std::string_view now) {
  SyncStatus status;
  if (auto settings = read_sync_settings(home)) {
    status.settings = std::move(*settings);
  } else {
    // The settings then keep their default values, and the fields worked out below come from
    // those.
    status.settings_problem = std::move(settings.error());
  }
  status.now = std::string(now);
  // The same `now` goes into the window test and both durations, so all three agree on one
  // instant.
  status.retry_window_open = detail::retry_window_open(status.settings.next_retry_after_ts, now);
  status.since_last_failure = between(status.settings.last_failure_ts, status.now);
  status.until_next_retry = between(status.now, status.settings.next_retry_after_ts);
  return status;
}

}  // namespace

SyncStatus sync_status(std::string_view now) { return sync_status_of(locate_home().path, now); }

std::vector<std::string_view> StoreStatus::seed_problems() const {
  if (std::ranges::any_of(seed_locks, [](const GitLock& lock) { return lock.stale; })) {
    return {kProblemStaleGitLock};
  }
  return {};
}

bool StoreStatus::needs_attention() const {
  if (!home_problems.empty()) return true;
  // An incomplete seed needs attention; a missing seed on its own does not.
  if (seed_state == SeedState::Incomplete || !sync.problems().empty()) return true;
  if (!seed_problems().empty()) return true;
  return std::ranges::any_of(members, [](const MemberStatus& m) { return !m.problems().empty(); });
}

TrackedResult<StoreStatus> store_status(const StatusOptions& options) {
  for (const Member& member : options.only) {
    // Every requested id is checked before anything is read.
    if (!is_valid_id(member.id)) return std::unexpected(TrackedError::invalid_id(member.id));
  }
  const HomeCheck check = check_home();
  StoreStatus status;
  status.home = check.location.path;
  status.home_variable = check.location.variable;
  status.home_problems = check.problems;
  const fs::path tracked = status.home / "psyche" / "tracked";
  status.seed = tracked / "seed";
  if (!check.usable) {
    // With an unusable home, only the home fields and the time are filled in; members, seed and
    // sync settings stay empty.
    status.sync.now = utc_now_text();
    return status;
  }
  status.seed_state = seed_state();
  status.seed_locks = seed_git_locks();
  status.sync = sync_status_of(status.home, utc_now_text());
  const std::vector<Member> members =
      options.only.empty() ? detail::members_and_leftovers() : options.only;
  const std::optional<SeedView> seed =
      members.empty() ? std::nullopt : look_at_seed(status.seed);
  status.members = read_members(tracked, members, status.sync.settings.remote_url,
                                seed ? &*seed : nullptr, options);
  return status;
}

TrackedResult<StoreStatus> store_status(const std::vector<Member>& only) {
  StatusOptions options;
  options.only = only;
  return store_status(options);
}

}  // namespace kiv
