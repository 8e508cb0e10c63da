// kiv/status.hpp - looking at the store and mending it: the members of a
// home and the state of each worktree, the seed repository, the sync's
// health, a sync run on request, and the repair steps that put right what
// interrupted work left behind.
//
// Everything that only looks (check_home, legacy_layout, list_members,
// seed_state, member_status, index_lock, member_git_locks, seed_git_locks,
// salvage_leftovers, stash_entries, payload_log, sync_status, store_status,
// prunable_worktrees, seed_object_counts, plan_repair) reads files and runs
// read-only git commands: it never talks to the network, never takes a lock,
// never writes a byte under the home and never creates a directory, the home
// root included (it is found with locate_home(), not home_root()). Each git
// command runs under a deadline of 5 s.
//
// These are the functions the kiv-store program is made of; a tool that
// wants to show or mend the store calls them the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/git.hpp"
#include "kiv/io_error.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"

namespace kiv {

// ---------------------------------------------------------------------------
// The home itself

// Problems of the home that need a person, or (legacy-layout) a repair; the
// texts are stable (they are part of kiv-store's JSON).
inline constexpr std::string_view kProblemNoHome = "no-home";
inline constexpr std::string_view kProblemHomeNotADirectory = "home-not-a-directory";
inline constexpr std::string_view kProblemNoPermission = "no-permission";
inline constexpr std::string_view kProblemLegacyLayout = "legacy-layout";

struct HomeProblem {
  std::string_view problem;    // one of the texts above
  std::filesystem::path path;  // what it concerns
  std::string detail;          // one line for people: what is wrong

  friend bool operator==(const HomeProblem&, const HomeProblem&) = default;
};

// A file of the old flat layout that migrate_legacy_layout() would move.
struct LegacyFile {
  std::string agent;
  std::filesystem::path path;  // in the tracked directory, e.g. .../tracked/tovan.log
  std::string new_name;        // its name in the agent's worktree, e.g. daemon.log

  friend bool operator==(const LegacyFile&, const LegacyFile&) = default;
};

struct LegacyLayout {
  std::vector<LegacyFile> files;  // by agent, then in the migration's order
  bool old_repository = false;    // tracked/.git, which the migration removes

  // The agents with files, in order, each once.
  [[nodiscard]] std::vector<std::string> agents() const;
  [[nodiscard]] bool empty() const { return files.empty() && !old_repository; }

  friend bool operator==(const LegacyLayout&, const LegacyLayout&) = default;
};

// What the migration would find in the tracked directory: the regular files
// named <id>.log, <id>.md and <id>-memformat.xml, and an old repository at
// tracked/.git. Empty when there is no tracked directory.
LegacyLayout legacy_layout();

struct HomeCheck {
  HomeLocation location;
  std::vector<HomeProblem> problems;
  // The home exists, is a directory and may be entered and listed: what is
  // in it can be looked at (the problems may still name parts that cannot).
  bool usable = false;
};

// Where the home is (locate_home()) and what is wrong with it: missing, not
// a directory, a directory of it this user may not enter or list (the
// detail names its owner when that is another user), a legacy layout
// waiting to be migrated. Creates nothing. Throws the FatalStop of
// locate_home() when no variable gives a home.
HomeCheck check_home();

// ---------------------------------------------------------------------------
// Members and the seed repository

// An agent or a project of the home.
struct Member {
  TrackedKind kind = TrackedKind::Agent;
  std::string id;

  friend bool operator==(const Member&, const Member&) = default;
};

// "agent" or "project".
std::string_view kind_name(TrackedKind kind) noexcept;

// The directories under tracked_dir()/agents and tracked_dir()/projects
// whose names are valid ids (is_valid_id()), agents first, each kind sorted
// by id. A directory counts whether or not it is a worktree yet; other
// entries (files, the aside directories of a salvage, names that are no ids)
// do not. Empty when the tracked directory does not exist.
std::vector<Member> list_members();

// What a bootstrap has made of the seed repository.
enum class SeedState {
  Missing,     // no HEAD in tracked_dir()/seed: nothing made yet
  Incomplete,  // HEAD there, but main missing or HEAD not naming it: a bootstrap cut short
  Complete,    // HEAD names main, and main exists
};

// "missing", "incomplete", "complete".
std::string_view seed_state_name(SeedState state) noexcept;

// The seed repository's state, from git's files alone (no git command). The
// same test ensure_seed_repo() uses to tell whether it must bootstrap.
SeedState seed_state();

// ---------------------------------------------------------------------------
// One member's worktree

// A worktree's index.lock: git holds it while it changes the index, and a git
// that died leaves it behind, which then stops every commit.
struct IndexLock {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  // Now minus its modification time, in whole seconds; negative when it was
  // modified in the future.
  std::chrono::seconds age{0};
  // The store's rule (the one ensure_member_worktree() applies): empty and
  // more than 60 s old. A lock that is not stale may belong to a running git.
  bool stale = false;

  friend bool operator==(const IndexLock&, const IndexLock&) = default;
};

// The member's index.lock, in the private directory its `.git` file names;
// std::nullopt when there is none, the id is invalid or the member has no
// worktree.
std::optional<IndexLock> index_lock(TrackedKind kind, std::string_view id);

// What remove_stale_index_lock() did.
enum class LockRemoval {
  NoLock,    // there was none
  NotStale,  // there is one, but the store's rule does not call it stale
  Removed,
  Failed,  // stale, but it could not be removed
};

// Removes the member's index.lock when it is stale by the store's rule,
// writing the store's line about it on standard error ("tracked: removed
// stale index.lock at ..." or the WARNING when removing fails). This is
// clear_stale_index_lock() with its outcome. An invalid id is NoLock.
LockRemoval remove_stale_index_lock(TrackedKind kind, std::string_view id);

// Another lock file git leaves behind when it dies at the wrong moment, which
// then stops commits or syncs with git's "Unable to create '...lock': File
// exists" or "could not lock config file". A member has its worktree's
// HEAD.lock and the locks of its branch and of the branch's remote-tracking
// branch in the seed; the seed has the locks every worktree shares:
// HEAD.lock, config.lock, packed-refs.lock, refs/stash.lock,
// objects/maintenance.lock and gc.pid.
struct GitLock {
  std::string what;            // its path in its git directory, e.g. "refs/heads/a-tovan.lock"
  std::filesystem::path path;  // where it is
  std::uintmax_t size = 0;
  // Now minus its modification time, in whole seconds; negative when it was
  // modified in the future.
  std::chrono::seconds age{0};
  // The store's rule for it (the one ensure_member_worktree() applies):
  //   - ref, HEAD, config and packed-refs locks, which git holds for the
  //     moment of one update: more than 60 s old, whatever they hold;
  //   - objects/maintenance.lock, held for a whole maintenance run: more
  //     than an hour old;
  //   - gc.pid ("<pid> <host>"), git's own rule: more than 12 hours old, or
  //     naming no process, or a process of this host that no longer runs.
  // One modified in the future is never stale by age.
  bool stale = false;
  // Why it is stale (">60s old", "process 4242 of box, which no longer
  // runs"), or why it is kept ("60 s old or less: a git may hold it").
  std::string why;

  friend bool operator==(const GitLock&, const GitLock&) = default;
};

// The member's lock files other than its index.lock (see index_lock()),
// those that are there, in the order above. Empty for an invalid id or a
// member without a worktree.
std::vector<GitLock> member_git_locks(TrackedKind kind, std::string_view id);

// The seed's lock files that are there, in the order above. Empty before the
// seed exists.
std::vector<GitLock> seed_git_locks();

// The aside directories (`<id>.salvage-<stamp>`) of the member that hold
// what a salvage could not put back into its worktree, sorted; they need a
// person. Empty for an invalid id.
std::vector<std::filesystem::path> salvage_leftovers(TrackedKind kind, std::string_view id);

// An entry of the repository's stash that a sync made for a branch.
struct StashEntry {
  std::string commit;   // the entry's commit id
  std::string subject;  // git's reflog subject, "On a-tovan: kiv-sync a-tovan"

  friend bool operator==(const StashEntry&, const StashEntry&) = default;
};

// The entries of the shared stash marked for the member's branch ("kiv-sync
// <branch>"), newest first: files a sync set aside and has not put back.
// Costs no git command when the stash log mentions none. Empty for an invalid
// id, a member without a worktree, or when git cannot list the stash.
std::vector<StashEntry> stash_entries(TrackedKind kind, std::string_view id);

// The newest commit of a worktree.
struct CommitSummary {
  std::string short_id;
  std::int64_t time = 0;  // committer time, Unix seconds
  std::string subject;

  friend bool operator==(const CommitSummary&, const CommitSummary&) = default;
};

struct AheadBehind {
  std::uint32_t ahead = 0;   // commits of the branch the remote-tracking branch lacks
  std::uint32_t behind = 0;  // and the other way round

  friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

// Problems of a member that need a person; the texts are stable (they are
// part of kiv-store's JSON).
inline constexpr std::string_view kProblemNotAWorktree = "not-a-worktree";
inline constexpr std::string_view kProblemRebaseInProgress = "rebase-in-progress";
inline constexpr std::string_view kProblemStaleIndexLock = "stale-index-lock";
inline constexpr std::string_view kProblemStashedFiles = "stashed-files";
inline constexpr std::string_view kProblemOriginDiffers = "origin-differs";
inline constexpr std::string_view kProblemGitFailed = "git-failed";
// Another branch than the member's is checked out in its worktree (not as a
// rebase under way), or none (a detached HEAD): a commit would land there.
inline constexpr std::string_view kProblemForeignBranch = "foreign-branch";
inline constexpr std::string_view kProblemDetachedHead = "detached-head";
// The remote has commits the branch lacks, and a path they change holds
// uncommitted content here: the sync takes nothing in until it is committed
// (see waiting_path(), kiv/sync.hpp).
inline constexpr std::string_view kProblemSyncDeferred = "sync-deferred";
// An object, ref or index of the member's branch cannot be read (what a
// power cut leaves): commits fail until repair() mends it (see `damage`).
inline constexpr std::string_view kProblemRepositoryDamaged = "repository-damaged";
// A lock file other than index.lock that the store's rule calls stale (see
// GitLock): of the member, or of the seed (StoreStatus::seed_problems()).
inline constexpr std::string_view kProblemStaleGitLock = "stale-git-lock";
// A salvage could not put everything back (a file where the branch has a
// directory of that name, or the other way round): what it could not is in
// an aside directory, which a person must empty (see salvage_leftovers()).
inline constexpr std::string_view kProblemSalvageLeftAside = "salvage-left-aside";

// Everything about one member's worktree that can be read without the
// network. Fields that need git are empty when git could not answer; the
// first such failure is in `git_error`.
struct MemberStatus {
  Member member;
  std::filesystem::path dir;
  std::string branch;     // branch_name() of the member: the branch it should be on
  bool worktree = false;  // `.git` exists in `dir`; every field below needs it
  // The branch checked out (during a rebase: the branch being rebased);
  // std::nullopt for a detached HEAD.
  std::optional<std::string> checked_out;
  std::optional<CommitSummary> last_commit;
  std::size_t uncommitted = 0;  // tracked files changed, deleted or in conflict
  std::size_t untracked = 0;
  bool rebase_in_progress = false;
  std::optional<IndexLock> index_lock;
  std::vector<GitLock> git_locks;  // member_git_locks()
  std::vector<StashEntry> stash;
  std::optional<std::string> origin_url;  // std::nullopt: no origin
  // Whether `origin` is the remote_url of the sync settings; std::nullopt when
  // no remote_url is configured.
  std::optional<bool> origin_matches;
  // Against refs/remotes/origin/<branch> as last fetched or pushed;
  // std::nullopt when there is no such ref.
  std::optional<AheadBehind> ahead_behind;
  // When the remote-tracking branch has commits the branch lacks: the path
  // whose uncommitted content keeps the sync from taking them in, if any.
  std::optional<WaitingPath> sync_waiting;
  // "<what>: <git's words>", git's text whole (it may hold several lines).
  // git's words about damage go to `damage` instead, in the store's words.
  std::optional<std::string> git_error;
  // What of the branch's repository is damaged, one line each ("object
  // 3f2a... is empty", "ref refs/heads/a-tovan is empty", "the index ... is
  // cut short"): what the files show without reading an object's content,
  // and what git said it could not read. Empty when nothing is.
  std::vector<std::string> damage;
  // salvage_leftovers(); looked for whether or not there is a worktree.
  std::vector<std::filesystem::path> left_aside;

  // The problem texts above that apply, in the order they are declared.
  [[nodiscard]] std::vector<std::string_view> problems() const;

  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

// The status of one member. InvalidId for an id that breaks the id rule;
// otherwise always a status, also for a member that does not exist (worktree
// false; then `not-a-worktree` is among its problems only when its directory
// exists, and `salvage-left-aside` when an aside directory of it is there). Runs at most four git commands: status, the last commit, the
// origin URL and, when the remote-tracking branch exists, the ahead/behind
// count. store_status() answers most of these for every worktree at once.
TrackedResult<MemberStatus> member_status(TrackedKind kind, std::string_view id);

// ---------------------------------------------------------------------------
// The sync's health

inline constexpr std::string_view kProblemSyncFailing = "sync-failing";
inline constexpr std::string_view kProblemRetryWindowOpen = "retry-window-open";
// settings.json is there but cannot be read (no permission, a directory).
inline constexpr std::string_view kProblemSettingsUnreadable = "settings-unreadable";
// settings.json is not a JSON object the store reads; it will not overwrite it.
inline constexpr std::string_view kProblemSettingsInvalid = "settings-invalid";
// Its "sync" is not a record this version reads (a newer tool's state).
inline constexpr std::string_view kProblemSettingsSyncUnknown = "settings-sync-unknown";

struct SyncStatus {
  // The default record when settings_problem is set: the real state is not known.
  SyncSettings settings;
  std::optional<SettingsProblem> settings_problem;
  std::string now;  // the time the figures below were taken at
  // next_retry_after_ts lies after `now`: post_commit_sync() does nothing
  // until then. The same test the sync applies.
  bool retry_window_open = false;
  // now - last_failure_ts; std::nullopt without a readable failure time.
  std::optional<std::chrono::seconds> since_last_failure;
  // next_retry_after_ts - now (negative once passed); std::nullopt without a
  // readable retry time.
  std::optional<std::chrono::seconds> until_next_retry;

  // The settings problem's text first when there is one; sync-failing when
  // the state is Failing; retry-window-open when sync is enabled and the
  // window is open.
  [[nodiscard]] std::vector<std::string_view> problems() const;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// The sync section (read_sync_settings() of the located home, so nothing is
// created) with its times worked out against utc_now_text(), or against
// `now` (the store's timestamp form).
SyncStatus sync_status();
SyncStatus sync_status(std::string_view now);

// ---------------------------------------------------------------------------
// The whole home

inline constexpr std::string_view kProblemSeedIncomplete = "seed-incomplete";

struct StoreStatus {
  std::filesystem::path home;
  std::string_view home_variable;  // the variable that gave the home (HomeLocation)
  std::vector<HomeProblem> home_problems;
  std::filesystem::path seed;
  SeedState seed_state = SeedState::Missing;
  std::vector<GitLock> seed_locks;  // seed_git_locks()
  std::vector<MemberStatus> members;
  SyncStatus sync;

  // stale-git-lock when one of seed_locks is stale.
  [[nodiscard]] std::vector<std::string_view> seed_problems() const;
  // Whether anything needs a person: a problem of the home, an incomplete
  // seed, a problem of the seed, of the sync or of a member.
  [[nodiscard]] bool needs_attention() const;
};

struct StatusOptions {
  std::vector<Member> only;  // empty: every member of list_members()
  // Called on the calling thread while the worktrees are read, with how many
  // are done and how many there are, at least every 100 ms or so and once
  // at the end.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // How many worktrees are read at once; 0: one per core.
  unsigned parallel = 0;
};

// The status of the home, the seed, the sync and the given members (without
// `only`: every member of list_members(), and every id that has nothing but
// an aside directory of a salvage). What one query of the seed answers for
// every worktree (the tip of each branch
// and remote-tracking branch, the origin URL when no worktree has a
// configuration of its own) is asked once; per worktree only `git status`
// runs, and the other commands of member_status() only where the seed's
// answer does not apply (a rebase under way, a detached HEAD, a branch
// ahead of or behind its remote-tracking branch). Several worktrees are read
// at once. Members named in `only` are looked at whether or not they exist;
// InvalidId for the first invalid id among them. A home that cannot be
// looked into gives its problem and no members.
TrackedResult<StoreStatus> store_status(const StatusOptions& options);
TrackedResult<StoreStatus> store_status(const std::vector<Member>& only = {});

// ---------------------------------------------------------------------------
// Payload history

// A commit of an agent's branch that is not on main, with its provenance
// trailers (see format_trailers()). A trailer the commit does not carry is
// empty.
struct PayloadCommit {
  std::string id;
  std::string short_id;
  std::int64_t time = 0;  // committer time, Unix seconds
  std::string subject;
  std::string machine;
  std::string project;
  std::string branch;
  std::string head_sha;
  std::string head_subject;

  friend bool operator==(const PayloadCommit&, const PayloadCommit&) = default;
};

// The newest `limit` commits of the agent's branch that main does not have,
// newest first, read from the seed repository. InvalidId for an invalid id;
// GitFailed when the branch does not exist or git fails.
TrackedResult<std::vector<PayloadCommit>> payload_log(std::string_view agent, std::size_t limit);

// ---------------------------------------------------------------------------
// Sync on request, and resuming a sync that stopped

// What sync_agent() did.
struct SyncRun {
  enum class Skip {
    None,             // it ran
    NotEnabled,       // the state is not Enabled (see `state`)
    RetryWindowOpen,  // a failure's retry time lies ahead (see `retry_after`)
  };
  Skip skipped = Skip::None;
  SyncState state = SyncState::Unset;
  std::optional<std::string> retry_after;
  // When it ran: what sync_branch() came to.
  SyncReport report;

  // It ran, and the remote has the branch as it is here.
  [[nodiscard]] bool pushed() const {
    return skipped == Skip::None && (report.outcome == SyncReport::Outcome::Pushed ||
                                     report.outcome == SyncReport::Outcome::UpToDate);
  }
};

// The post-commit sync of an agent's branch, run now: the worktree is handed
// out as ensure_worktree() does (which wires `origin` and puts right what an
// interrupted sync left), then, when sync is enabled and (unless
// `ignore_retry_window`) no retry window is open, sync_branch(), whose
// outcome is recorded as always. InvalidId for an
// invalid id; an Io error (no_such_file_or_directory) for an agent without a
// worktree, which is never created here; ensure_worktree()'s error when the
// worktree cannot be handed out.
TrackedResult<SyncRun> sync_agent(std::string_view agent, bool ignore_retry_window);

// What resume_sync() did.
enum class ResumeOutcome {
  Resumed,     // the state was Failing: now Enabled, failure fields cleared
  Cleared,     // the state was Enabled with failures recorded: fields cleared
  WasHealthy,  // Enabled without failures: nothing changed
  NotEnabled,  // Unset, Declined or RemindLater: the user's choice, left alone
};

// Whether the remote answers: its branches listed (`git ls-remote`) under
// the network deadline, from the seed repository when it is complete (so
// that its settings, the ones a sync uses, apply). The runner's rules keep
// git from prompting. GitFailed with git's words when it does not answer.
TrackedResult<void> check_remote(std::string_view url);

// After the remote is back: turns a Failing sync back to Enabled and clears
// consecutive_failures, last_failure_ts, last_failure_reason and
// next_retry_after_ts, so that the next payload commit syncs. An Enabled sync
// only has those fields cleared (its retry window closes). recovered_aborts,
// the remote and the wider tool's fields are kept. The error of
// save_sync_settings() when the file cannot be written.
std::expected<ResumeOutcome, IoError> resume_sync();

// What enable_sync() and disable_sync() changed.
struct SyncSwitch {
  SyncSettings before;
  SyncSettings after;
  std::optional<std::string> origin_before;  // the seed's origin URL; none: no origin
  std::optional<std::string> origin_after;
};

// Turns sync on towards `url` as the wider tool does when the user accepts
// it: state Enabled, remote_url `url`, acked_ts now, the failure fields and
// the retry window cleared; every other field and every other member of
// settings.json kept. Then points the seed's `origin`, which every worktree
// shares, at `url`. Refuses (InvalidData, nothing written) a URL that is
// empty, begins with "-" or holds a control character, a settings file the
// store cannot read or would not overwrite, and a home that does not exist.
std::expected<SyncSwitch, IoError> enable_sync(std::string_view url);

// Turns sync off: state Declined, every other field kept (the remote
// included, so that the wider tool can offer it again); `origin` is left as
// it is. The same refusals as enable_sync() for the file and the home.
std::expected<SyncSwitch, IoError> disable_sync();

// ---------------------------------------------------------------------------
// Repair

// A registration of a worktree in the seed repository that git would prune.
struct PrunableWorktree {
  std::string path;    // where the worktree was
  std::string reason;  // git's words, e.g. "gitdir file points to non-existent location"

  friend bool operator==(const PrunableWorktree&, const PrunableWorktree&) = default;
};

// The registrations `git worktree prune` would drop (`git worktree list
// --porcelain`). Empty when the seed is not complete or git fails.
std::vector<PrunableWorktree> prunable_worktrees();

// `git worktree prune` in the seed, under the lock that serialises the seed's
// administration.
TrackedResult<void> prune_worktrees();

// Points the worktree's `origin` at the configured remote_url: added when
// missing, changed when it points elsewhere (which wire_origin() never does;
// the remote is shared by every worktree of the seed). Returns whether it
// changed anything; GitFailed("no remote_url is configured") without one.
TrackedResult<bool> rewire_origin(const std::filesystem::path& worktree);

// One step of a repair.
struct RepairAction {
  enum class Step {
    CompleteSeed,     // ensure_seed_repo() on an incomplete seed
    PruneWorktrees,   // prune_worktrees(); `subject` is the registration
    // remove_stale_index_lock(), or the same for another lock file of the
    // member (none: of the seed) that is stale by the store's rule (see
    // GitLock); `subject` is the lock's path. Done also when the lock went
    // meanwhile; failed when it is no longer stale.
    RemoveStaleLock,
    EndRebase,        // abort_interrupted_rebase(), which keeps what was written since
    RestoreStash,     // restore_stranded_entries(); `subject` is the entry's commit
    RewireOrigin,     // rewire_origin(); `subject` is the URL it had
    // ensure_member_worktree() for a member directory that holds files but
    // is no worktree (written while git was missing): the salvage makes it
    // one without losing a file. `subject` is the directory.
    SalvageWorktree,
    // migrate_legacy_layout() (on a thread of its own, with its locks) for
    // an agent's files of the old flat layout; `subject` lists them with
    // where they go ("tovan.log -> daemon.log, ...").
    MigrateLegacy,
    // Puts the member's branch back into its worktree where another branch
    // is checked out and the worktree is clean (nothing uncommitted, nothing
    // untracked), so that no file can be lost; `subject` is the branch that
    // was checked out.
    SwitchBranch,
    // Something repair cannot mend; `subject` is the problem's text and
    // `hint` says what a person can do. Always `manual`.
    NeedsPerson,
    // A loose object of the seed that cannot be read: a damaged file is
    // moved aside (`moved_aside`), never deleted; what a branch still needs
    // comes back from the remote, or the branch goes back to its newest
    // commit that is whole. `subject` names the object and what is wrong.
    RepairObject,
    // A ref of the member's branch that names no object (or is gone): a
    // damaged file is moved aside, and the branch is pointed at its newest
    // intact commit (its reflog, the remote-tracking branch, the remote).
    // Also the step of a branch whose commits reach a damaged object.
    RepairRef,
    // The member's index, rebuilt from the branch's commit (a damaged one
    // moved aside first); the files are left as they are.
    RebuildIndex,
    // The member's worktree files, which hold its latest bytes, committed
    // on top of the repaired branch, so that nothing written since its last
    // intact commit is lost. `subject` is the worktree.
    RecommitWorktree,
    // run_maintenance() of the seed, which has more loose objects or packs
    // than git's own thresholds (see needs_maintenance()); `subject` is the
    // seed with its counts, `result` what the run came to.
    RunMaintenance,
  };
  Step step = Step::CompleteSeed;
  std::optional<Member> member;  // the member it concerns; none for the seed
  std::string subject;
  bool done = false;  // false in a plan, and when it failed
  std::string error;  // why it failed; empty otherwise
  // What a step that reports it came to (run-maintenance: the counts
  // before and after); empty otherwise.
  std::string result;
  // Not carried out by repair(): it needs a person, or an option (`hint`
  // says which, e.g. "--rewire").
  bool manual = false;
  std::string hint;
  // Not attempted: the repair was stopped before this step (see
  // RepairOptions::before_step).
  bool skipped = false;
  // Where the files a repair-object, repair-ref or rebuild-index step moved
  // aside went (under psyche/tracked/.damaged/<time>/): the damaged file,
  // and for repair-ref the reflogs that named what is gone. Empty when none
  // was moved.
  std::vector<std::string> moved_aside;

  friend bool operator==(const RepairAction&, const RepairAction&) = default;
};

// "complete-seed", "prune-worktree", "remove-stale-lock", "end-rebase",
// "restore-stash", "rewire-origin", "salvage-worktree", "migrate-legacy",
// "switch-branch", "needs-a-person", "repair-object", "repair-ref",
// "rebuild-index", "recommit-worktree", "run-maintenance".
std::string_view repair_step_name(RepairAction::Step step) noexcept;

struct RepairOptions {
  // Also point an origin that differs at remote_url; without it such an
  // origin is a manual step whose hint is "--rewire".
  bool rewire_origin = false;
  // Asked before each step that repair() carries out, with its index in the
  // plan; false stops the repair there (that step and the rest are
  // `skipped`). Never asked in the middle of a step.
  std::function<bool(std::size_t index, const RepairAction& next)> before_step;
};

// What repair() would do, in the order it would do it: first the problems
// of the home and of the settings file that need a person (manual; with a
// home that cannot be looked into nothing else), then remove the seed's
// stale lock files (a stale config.lock would stop the rest), migrate a
// legacy layout, complete an incomplete seed, prune dead registrations,
// move damaged objects aside (found by `git fsck`, which runs only when a
// member's files or its `git status` show damage, or the last sync failed
// on it), then for each member with a worktree mend a damaged repository
// (repair-ref, rebuild-index, recommit-worktree: see repair_repository()),
// remove its stale lock files, end a rebase under way, restore its stranded
// stash entries, put its branch back where a clean worktree has another
// checked out (a detached HEAD, or one with files, is manual), for each
// member directory that is no worktree salvage it, and for each aside
// directory a salvage left say that it needs a person; then rewire `origin`
// (once for the seed, whose configuration every worktree shares; manual
// without rewire_origin), and last run the seed's maintenance when it needs
// it. Changes nothing.
std::vector<RepairAction> plan_repair(const RepairOptions& options = {});

// A file of the seed that a repair moved aside.
struct MovedAside {
  std::filesystem::path from;
  std::filesystem::path to;  // under psyche/tracked/.damaged/<time>/
  std::string why;           // "object 3f2a... is empty"

  friend bool operator==(const MovedAside&, const MovedAside&) = default;
};

// What repair_repository() did.
struct RepositoryRepair {
  std::vector<MovedAside> moved_aside;
  // The branch's objects were fetched anew from origin.
  bool refetched = false;
  // The newest intact commit the branch was pointed at (the one it named,
  // when that was intact).
  std::string base;
  // The commit of the worktree's files on top of `base`; std::nullopt when
  // the worktree held nothing `base` lacks.
  std::optional<std::string> recommitted;

  friend bool operator==(const RepositoryRepair&, const RepositoryRepair&) = default;
};

// Mends the member's branch in a damaged seed, without deleting or
// overwriting a byte, under the seed lock:
//   1. every loose object `git fsck` finds damaged, the branch's ref and
//      remote-tracking ref files that name no object, and a damaged index
//      are moved aside, under psyche/tracked/.damaged/<time>/ (listed);
//   2. with an origin, the branch is fetched anew with every object it
//      reaches (`git fetch --refetch`), which brings back what was lost;
//   3. the branch is pointed at its newest commit whose objects are all
//      there: the one it names, else its reflog's newest first, the
//      worktree's HEAD reflog, the remote-tracking branch, and main last;
//      reflogs that name objects that are gone are moved aside;
//   4. the index is rebuilt from that commit, the files left as they are;
//   5. the worktree's files, which hold the agent's latest bytes, are
//      committed on top, so nothing written since that commit is lost.
// It ends with `git fsck` saying nothing of the branch, its refs and
// reflogs, else GitFailed with fsck's words. InvalidId for an invalid id;
// an Io error (no_such_file_or_directory) for a member without a worktree.
// Nothing is mended on a branch that is whole but for its index; then only
// the index is rebuilt and the worktree recommitted. Runs no git command
// over the network without an origin.
TrackedResult<RepositoryRepair> repair_repository(TrackedKind kind, std::string_view id);

// Carries out the plan, step by step, and returns each step with its
// outcome; manual steps are returned as planned. A step that fails does not
// stop the others. A salvage-worktree step fails, naming the aside
// directory, when anything of the member is left aside after it. The
// store's own lines about what it did go to standard error as always.
std::vector<RepairAction> repair(const RepairOptions& options = {});

// ---------------------------------------------------------------------------
// Maintenance of the seed repository
//
// Every git command of the store runs without git's automatic maintenance
// (which a commit would otherwise run in its foreground, under the commit's
// deadline): the store runs it itself, when a person asks (kiv-store repair)
// or a tool calls run_maintenance().

// What `git count-objects -v` says of the seed.
struct ObjectCounts {
  std::uint64_t loose = 0;      // loose objects
  std::uint64_t loose_kib = 0;  // their size on disk
  std::uint64_t packs = 0;
  std::uint64_t pack_kib = 0;
  std::uint64_t garbage = 0;  // files in the object store that are no object or pack

  friend bool operator==(const ObjectCounts&, const ObjectCounts&) = default;
};

// git's own thresholds for an automatic gc (gc.auto, gc.autoPackLimit).
inline constexpr std::uint64_t kLooseObjectsLimit = 6700;
inline constexpr std::uint64_t kPacksLimit = 50;

// More loose objects than kLooseObjectsLimit, or more packs than kPacksLimit.
bool needs_maintenance(const ObjectCounts& counts) noexcept;

// The seed's counts; std::nullopt when the seed is not complete or git
// cannot say. Read-only, like the rest of the looking above.
std::optional<ObjectCounts> seed_object_counts();

// What run_maintenance() did.
struct MaintenanceReport {
  bool ran = false;  // git gc ran; false: the seed did not need it
  ObjectCounts before;
  ObjectCounts after;  // the same as `before` when it did not run

  friend bool operator==(const MaintenanceReport&, const MaintenanceReport&) = default;
};

// Packs the seed's objects and refs and drops what git may drop (`git gc`:
// unreachable objects only once they are two weeks old, and never an entry
// of the stash, which repair may still put back), under the seed lock and a
// deadline of 10 minutes, when needs_maintenance() says so or `always`.
// Writes "tracked: maintenance of <seed>: ..." with the counts before and
// after on standard error when it ran. GitFailed when the seed is not
// complete, git's error when gc fails (e.g. another gc runs), Io when the
// seed lock is not to be had within 30 s. While it runs, a request that
// must make a worktree waits for it and fails after 30 s; present worktrees
// are handed out as always.
TrackedResult<MaintenanceReport> run_maintenance(bool always = false);

}  // namespace kiv
