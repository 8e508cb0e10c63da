// Mending a damaged seed: what a power cut leaves (object files empty or cut
// short, a ref file empty, an index cut short) is moved aside, never
// deleted; what is gone comes back from the remote, or the branch goes back
// to its newest intact commit; the worktree's files go on top.

#include <algorithm>
#include <functional>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "git/runner.hpp"
#include "kiv/status.hpp"
#include "repair/damage_repair.hpp"
#include "status/look.hpp"
#include "tracked/damage.hpp"
#include "tracked/durable.hpp"
#include "tracked/locks.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace detail {
namespace {

// A repair that waits for the seed lock waits as long as the requests do;
// fsck and the refetch may take a while on a big seed or a slow remote.
constexpr std::chrono::milliseconds kRepairGit{60000};

// Every git call of this file goes through here, so each one gets the long kRepairGit limit rather
// than a shorter default.
GitOutput git(const cli::Args& args) { return run_git(args, std::nullopt, kRepairGit); }

// The new ids of a reflog, newest first.
std::vector<std::string> reflog_ids(const fs::path& log) {
  // Each reflog line begins "<old id> <new id> ..."; the second field is kept, so "aaa bbb x <x@y>
  // ..." yields "bbb". A line without a second space keeps the rest of the line, which
  // is_object_id then judges. A missing file gives an empty list. Reflogs are appended to, so
  // reversing puts the newest first.
  std::vector<std::string> ids;
  const auto content = read_file(log);
  if (!content) return ids;
  for (const std::string_view line : split_lines(*content)) {
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const std::string_view id = line.substr(first + 1, line.find(' ', first + 1) - first - 1);
    if (is_object_id(id)) ids.emplace_back(id);
  }
  std::ranges::reverse(ids);
  return ids;
}

// A loose ref file that is missing, empty (as a power cut leaves it) or not a bare id, such as a
// symbolic "ref: ..." line, gives std::nullopt.
std::optional<std::string> ref_file_id(const fs::path& seed, const std::string& ref) {
  const auto content = read_file(seed / fs::path(ref));
  if (!content) return std::nullopt;
  const std::string_view id = trim(*content);
  if (!is_object_id(id)) return std::nullopt;
  return std::string(id);
}

// Any failure of the git call, a timeout included, counts as objects missing, so such a commit is
// never chosen as a base.
bool objects_complete(const fs::path& seed, const std::string& commit) {
  return git(cli::objects_complete(path_to_text(seed), commit)).has_value();
}

// The file of the reflog fsck names by its ref: "refs/heads/a-x" is
// logs/refs/heads/a-x, "worktrees/x/HEAD" is worktrees/x/logs/HEAD.
fs::path reflog_file(const fs::path& seed, const std::string& ref) {
  // "worktrees/x/HEAD" splits into parent "worktrees/x" and file "HEAD", and "logs" goes between
  // them.
  if (ref.starts_with("worktrees/")) {
    const fs::path rel = path_from_text(ref);
    return seed / rel.parent_path() / "logs" / rel.filename();
  }
  return seed / "logs" / path_from_text(ref);
}

// Whether an fsck line concerns the member: its refs, their reflogs, or
// its worktree's HEAD.
bool names(std::string_view line, const std::string& name) {
  // Every occurrence is tried: in "refs/heads/a-xy: ...", "refs/heads/a-x" is followed by 'y' and
  // is rejected, and the search resumes one character later.
  for (auto at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    // "refs/heads/a-x" is not "refs/heads/a-xy".
    if (end == line.size() || line[end] == ':' || line[end] == ' ' || line[end] == '/') return true;
  }
  return false;
}

// The branch, its tracking ref under origin, or anything under the worktree's own directory in the
// seed; a line naming another member matches none of these.
bool concerns(std::string_view line, const std::string& branch, const std::string& worktree_name) {
  return names(line, "refs/heads/" + branch) || names(line, "refs/remotes/origin/" + branch) ||
         names(line, "worktrees/" + worktree_name);
}

}  // namespace

// A sibling of the seed, so moved files leave the repository; one root per repair run, stamped to
// the second.
fs::path aside_root(const fs::path& seed) {
  return seed.parent_path() / ".damaged" / compact_utc_stamp(utc_now_seconds());
}

std::expected<fs::path, IoError> move_aside(const fs::path& seed, const fs::path& file,
                                            const fs::path& root) {
  std::error_code ec;
  // When relative() fails or the file lies outside the seed (the path starts with ".."), only its
  // file name is kept under the root.
  fs::path rel = fs::relative(file, seed, ec);
  if (ec || rel.empty() || *rel.begin() == "..") rel = file.filename();
  fs::path to = root / rel;
  // Two repairs within a second, or a file moved twice: never over another.
  for (int n = 1; entry_exists(to); ++n) {
    // Two appends, not "." + to_string(n): GCC 12 at -O3 warns falsely
    // (-Wrestrict) on that temporary.
    to = root / rel;
    // An occupied "x" becomes "x.1", then "x.2", and so on until a free name is found, so the
    // rename below never replaces anything.
    to += ".";
    to += std::to_string(n);
  }
  // The parent directories of the relative path are created under the root, since moved files keep
  // their layout relative to the seed.
  fs::create_directories(to.parent_path(), ec);
  if (ec) return std::unexpected(IoError(ec));
  if (auto moved = rename_replacing(file, to); !moved) return std::unexpected(moved.error());
  // Both directories are synced so the move itself survives a power cut; a failed sync is ignored,
  // since the rename has already happened.
  static_cast<void>(sync_directory(to.parent_path()));
  static_cast<void>(sync_directory(file.parent_path()));
  return to;
}

// Only object damage whose file still exists is moved. The first failed move returns an error in
// place of the list, so files already moved stay aside but are not reported.
std::expected<std::vector<MovedAside>, std::string> move_damaged_objects(const fs::path& seed,
                                                                         const fs::path& root) {
  const auto report = fsck_seed(seed, kRepairGit);
  if (!report) return std::unexpected(std::string("git fsck could not run"));
  std::vector<MovedAside> moved;
  for (const Damage& damage : report->damage) {
    if (damage.part != Damage::Part::Object || !entry_exists(damage.file)) continue;
    const auto to = move_aside(seed, damage.file, root);
    if (!to) return std::unexpected("cannot move " + path_to_text(damage.file) + " aside: " + to.error().message());
    moved.push_back({damage.file, *to, damage.describe()});
  }
  return moved;
}

}  // namespace detail

namespace {

// seed is the common git directory, git_dir the worktree's own directory inside it, worktree the
// member's checkout.
struct MemberPaths {
  fs::path seed;
  fs::path worktree;
  fs::path git_dir;
  std::string branch;
};

TrackedError repair_failed(std::string why) { return TrackedError::git_failed("repair: " + why); }

// Order is preference: the branch's loose ref, then the branch reflog newest first, then the
// worktree's HEAD reflog newest first. Duplicates are kept; the first intact one wins later.
std::vector<std::string> candidates_of(const MemberPaths& m) {
  std::vector<std::string> ids;
  const std::string head = "refs/heads/" + m.branch;
  if (auto id = detail::ref_file_id(m.seed, head)) ids.push_back(*id);
  for (auto& id : detail::reflog_ids(m.seed / "logs" / detail::path_from_text(head))) {
    ids.push_back(std::move(id));
  }
  for (auto& id : detail::reflog_ids(m.git_dir / "logs" / "HEAD")) ids.push_back(std::move(id));
  return ids;
}

// The commit of the branch on origin as git reports it; std::nullopt when it cannot be read.
std::optional<std::string> remote_tip(const MemberPaths& m) {
  const GitOutput tip =
      detail::git(cli::remote_branch_commit(detail::path_to_text(m.worktree), m.branch));
  if (!tip) return std::nullopt;
  return *tip;
}

}  // namespace

// Fails before touching the disk when the id is invalid or the member has no worktree.
TrackedResult<RepositoryRepair> repair_repository(TrackedKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  MemberPaths m;
  m.worktree = detail::member_dir_as_is(kind, id);
  m.branch = branch_name(kind, id);
  const auto git_dir = detail::worktree_git_dir(m.worktree);
  if (!git_dir) {
    return std::unexpected(TrackedError::io(IoError(
        std::make_error_code(std::errc::no_such_file_or_directory),
        "no worktree at " + normalize_path(m.worktree))));
  }
  m.git_dir = *git_dir;
  m.seed = detail::common_git_dir(m.git_dir);
  const std::string wt = detail::path_to_text(m.worktree);
  const std::string repo = detail::path_to_text(m.seed);
  const std::string worktree_name = detail::path_to_text(m.git_dir.filename());

  // The seed lock lives until the function returns, so every step below, including the final fsck,
  // runs under it.
  const auto lock = detail::lock_seed(detail::kSeedPatience);
  if (!lock) return std::unexpected(TrackedError::io(lock.error()));
  RepositoryRepair done;
  const fs::path root = detail::aside_root(m.seed);
  // Each file moved by this helper is appended to done.moved_aside; it is only called after the
  // object list is assigned below, which would otherwise overwrite those entries.
  const auto aside = [&](const fs::path& file, std::string why) -> std::expected<void, TrackedError> {
    const auto to = detail::move_aside(m.seed, file, root);
    if (!to) {
      return std::unexpected(repair_failed("cannot move " + detail::path_to_text(file) +
                                           " aside: " + to.error().message()));
    }
    done.moved_aside.push_back({file, *to, std::move(why)});
    return {};
  };

  // 1. Read the candidates before anything moves; then move aside what
  //    cannot be read.
  const std::vector<std::string> candidates = candidates_of(m);
  // Objects first: probe_branch and fsck below then see the seed without the broken object files.
  auto objects = detail::move_damaged_objects(m.seed, root);
  if (!objects) return std::unexpected(repair_failed(objects.error()));
  done.moved_aside = std::move(*objects);
  // The non-object damage (refs, index, reflogs) whose file still exists; objects were handled by
  // the step above.
  for (const detail::Damage& damage : detail::probe_branch(m.seed, m.git_dir, m.branch)) {
    if (damage.part == detail::Damage::Part::Object || !detail::entry_exists(damage.file)) continue;
    if (auto moved = aside(damage.file, damage.describe()); !moved) {
      return std::unexpected(moved.error());
    }
  }

  // 2. What the remote still has comes back.
  if (detail::config_has_remote(m.seed, "origin")) {
    // A failed refetch does not stop the repair; it only leaves refetched false and fewer commits
    // to choose from.
    done.refetched = detail::git(cli::refetch_branches(wt, {m.branch})).has_value();
  }

  // 3. The newest commit whose objects are all there.
  std::vector<std::string> tried = candidates;
  // Local candidates come first, then the remote tip, then main's loose ref. For example, with the
  // branch ref moved aside and the newest reflog entry missing objects, the next older reflog
  // entry is tried before the remote.
  if (auto remote = remote_tip(m)) tried.push_back(*remote);
  if (auto main = detail::ref_file_id(m.seed, "refs/heads/main")) tried.push_back(*main);
  const auto base = std::ranges::find_if(
      tried, [&](const std::string& commit) { return detail::objects_complete(m.seed, commit); });
  if (base == tried.end()) return std::unexpected(repair_failed("no intact commit of " + m.branch));
  done.base = *base;
  // The branch is only rewritten when its loose ref does not already name the base or its file is
  // gone.
  if (detail::ref_file_id(m.seed, "refs/heads/" + m.branch) != done.base ||
      !detail::entry_exists(m.seed / "refs" / "heads" / m.branch)) {
    if (const GitOutput pointed = detail::git(cli::point_branch(repo, m.branch, done.base)); !pointed) {
      return std::unexpected(from_git_failure(pointed.error()));
    }
  }

  // Reflogs whose entries name what is gone: aside, so that fsck is clean.
  if (const auto report = detail::fsck_seed(m.seed, detail::kRepairGit)) {
    for (const detail::Damage& damage : report->damage) {
      if (damage.part != detail::Damage::Part::Reflog ||
          !detail::concerns(damage.name, m.branch, worktree_name)) {
        continue;
      }
      // The damage's name is the ref as fsck writes it, mapped to its file by reflog_file.
      const fs::path log = detail::reflog_file(m.seed, damage.name);
      if (!detail::entry_exists(log)) continue;
      if (auto moved = aside(log, damage.describe()); !moved) return std::unexpected(moved.error());
    }
  }

  // 4. The index from the branch's commit; the files stay as they are.
  if (const GitOutput reset = detail::run_git_waiting_for_index(cli::reset_index_to_head(wt),
                                                                std::nullopt, detail::kRepairGit);
      !reset) {
    // The reset waits for the index lock rather than failing at once, and only rebuilds the index;
    // the worktree's files are untouched.
    return std::unexpected(from_git_failure(reset.error()));
  }

  // 5. The worktree's files on top.
  const GitOutput changes = detail::git(cli::worktree_status(wt));
  if (!changes) return std::unexpected(from_git_failure(changes.error()));
  // Any change at all is committed with "." as the pathspec, so the worktree's whole content lands
  // on the repaired branch.
  if (!changes->empty()) {
    if (auto committed = commit_in_worktree(
            m.worktree, {"."}, "repair: the worktree's files after a damaged repository",
            detail::kRepairGit);
        !committed) {
      return std::unexpected(committed.error());
    }
    const GitOutput tip = detail::git(cli::branch_commit(wt, m.branch));
    // recommitted stays empty when the new tip cannot be read, though the commit was made.
    done.recommitted = tip ? *tip : std::string();
  } else {
    // The ref and the index were rewritten; a commit would have settled them.
    detail::settle_commit(m.worktree);
  }

  // The repair fails if any fsck line still concerns this member, even though files were moved and
  // the branch may already point at the base.
  const auto report = detail::fsck_seed(m.seed, detail::kRepairGit);
  if (!report) return std::unexpected(repair_failed("git fsck could not run"));
  for (const std::string& line : report->lines) {
    if (detail::concerns(line, m.branch, worktree_name)) {
      return std::unexpected(repair_failed("git fsck still says: " + line));
    }
  }
  if (!detail::objects_complete(m.seed, "refs/heads/" + m.branch)) {
    return std::unexpected(repair_failed("objects of " + m.branch + " are still missing"));
  }
  return done;
}

namespace detail {
namespace {

// Builds an action that is not done yet; carry_out fills in its outcome.
RepairAction step(RepairAction::Step kind, std::optional<Member> member, std::string subject) {
  RepairAction action;
  action.step = kind;
  action.member = std::move(member);
  action.subject = std::move(subject);
  return action;
}

// Appends the file's path relative to the seed, or the full path when relative() fails, only while
// the file still exists.
std::string object_subject(const Damage& damage, const fs::path& seed) {
  std::string text = damage.describe();
  if (entry_exists(damage.file)) {
    std::error_code ec;
    const fs::path rel = fs::relative(damage.file, seed, ec);
    text += " (" + path_to_text(ec ? damage.file : rel) + ")";
  }
  return text;
}

// Whether the branch reaches one of `ids`, or cannot be walked at all.
bool reaches_any(const fs::path& seed, const std::string& branch,
                 const std::vector<std::string>& ids) {
  // A branch whose objects cannot be listed counts as reaching the damage, so it gets repair steps
  // rather than being passed over.
  const GitOutput listed = git(cli::reachable_objects(path_to_text(seed), "refs/heads/" + branch));
  if (!listed) return true;
  for (const std::string_view line : split_lines(*listed)) {
    if (std::ranges::find(ids, trim(line)) != ids.end()) return true;
  }
  return false;
}

}  // namespace

// Returns a copy of the first matching entry's steps; a member not in the plan has none.
std::vector<RepairAction> DamagePlan::of(const Member& member) const {
  for (const auto& [who, steps] : members) {
    if (who == member) return steps;
  }
  return {};
}

DamagePlan plan_damage(const fs::path& seed, const std::vector<Member>& members,
                       const std::optional<std::string>& last_failure) {
  DamagePlan plan;
  struct Found {
    Member member;
    fs::path git_dir;
    std::vector<Damage> damage;
    bool unreadable = false;  // git could not read the branch; fsck says what
  };
  std::vector<Found> found;
  // A last failure that mentions "repository damaged" forces the fsck below even when no member
  // shows damage now.
  bool any = last_failure && last_failure->find("repository damaged") != std::string::npos;
  for (const Member& member : members) {
    const fs::path dir = member_dir_as_is(member.kind, member.id);
    const auto git_dir = worktree_git_dir(dir);
    // A member without a worktree gets no steps at all.
    if (!git_dir) continue;
    Found one{member, *git_dir, probe_branch(common_git_dir(*git_dir), *git_dir,
                                             branch_name(member.kind, member.id))};
    // Only when the files look whole: a status that exits non-zero with a message that
    // says_damaged accepts adds object damage with no name and no file.
    if (one.damage.empty()) {
      // What the files do not show (an object cut short): git reads the
      // tip's commit and trees for a status, as `kiv-store status` does.
      const GitOutput status = git(cli::worktree_status(path_to_text(dir)));
      if (!status && status.error().kind() == GitError::Kind::NonZeroExit &&
          says_damaged(status.error().stderr_text())) {
        one.damage.push_back({Damage::Part::Object, "", fs::path(), "unreadable"});
        one.unreadable = true;
      }
    }
    any = any || !one.damage.empty();
    found.push_back(std::move(one));
  }
  // No damage found and no such earlier failure: an empty plan, and fsck is not run.
  if (!any) return plan;

  // One fsck for the whole seed. If it cannot run, there are no object steps and a member is
  // affected only by its own damage.
  const auto report = fsck_seed(seed, kRepairGit);
  std::vector<std::string> damaged_ids;
  if (report) {
    for (const Damage& damage : report->damage) {
      if (damage.part != Damage::Part::Object) continue;
      damaged_ids.push_back(damage.name);
      plan.objects.push_back(step(RepairAction::Step::RepairObject, std::nullopt,
                                  object_subject(damage, seed)));
    }
  }
  for (Found& one : found) {
    const std::string branch = branch_name(one.member.kind, one.member.id);
    const std::string worktree_name = path_to_text(one.git_dir.filename());
    std::vector<RepairAction> steps;
    std::optional<std::string> index;
    for (const Damage& damage : one.damage) {
      if (damage.part == Damage::Part::Ref) {
        steps.push_back(step(RepairAction::Step::RepairRef, one.member, damage.describe()));
      } else if (damage.part == Damage::Part::Index) {
        index = damage.describe();
      }
    }
    bool affected =
        !one.damage.empty() ||
        (report && std::ranges::any_of(report->lines, [&](const std::string& line) {
           return concerns(line, branch, worktree_name);
         }));
    // reaches_any costs a git call per member, so it runs only when nothing else marked the member
    // and fsck named damaged objects.
    if (!affected && !damaged_ids.empty()) affected = reaches_any(seed, branch, damaged_ids);
    if (!affected) continue;
    // Every affected member's steps are, in order, at least one RepairRef, then RebuildIndex, then
    // RecommitWorktree.
    if (steps.empty()) {
      steps.push_back(step(RepairAction::Step::RepairRef, one.member,
                           "refs/heads/" + branch + " reaches what is damaged or gone"));
    }
    steps.push_back(step(RepairAction::Step::RebuildIndex, one.member,
                         index.value_or(path_to_text(one.git_dir / "index"))));
    steps.push_back(step(RepairAction::Step::RecommitWorktree, one.member,
                         path_to_text(member_dir_as_is(one.member.kind, one.member.id))));
    plan.members.emplace_back(one.member, std::move(steps));
  }
  return plan;
}

// Object steps share one move of the damaged objects, and member steps share one repair_repository
// per member; each action only reports its own part.
void DamageRepairRun::carry_out(RepairAction& action) {
  const auto fail = [&action](std::string error) {
    action.done = false;
    action.error = std::move(error);
  };
  if (action.step == RepairAction::Step::RepairObject) {
    // The first object step caches its outcome, success or failure, in objects_; later object
    // steps reuse it without locking or moving again.
    if (!objects_) {
      const fs::path seed = tracked_dir_as_is() / "seed";
      const auto lock = lock_seed(kSeedPatience);
      if (!lock) {
        objects_ = std::unexpected(lock.error().message());
      } else {
        objects_ = move_damaged_objects(seed, aside_root(seed));
      }
    }
    if (!*objects_) return fail(objects_->error());
    for (const MovedAside& moved : **objects_) {
      // A subject is describe() plus " (path)", and why is describe(), so the prefix test matches
      // each action with the files of its own damage.
      if (action.subject.starts_with(moved.why)) action.moved_aside.push_back(path_to_text(moved.to));
    }
    return;
  }
  // An action with no member and no object step does nothing and keeps its state.
  if (!action.member) return;
  auto known = std::ranges::find_if(members_, [&](const auto& m) { return m.first == *action.member; });
  if (known == members_.end()) {
    // The member's whole repair runs at its first step; later steps of that member read the same
    // cached result.
    members_.emplace_back(*action.member, repair_repository(action.member->kind, action.member->id));
    known = std::prev(members_.end());
  }
  const TrackedResult<RepositoryRepair>& result = known->second;
  if (!result) return fail(result.error().message());
  // The objects were listed by their own steps; the rest by the step of
  // the part they belong to.
  for (const MovedAside& moved : result->moved_aside) {
    // Object files are skipped because the object steps list them; the index goes to RebuildIndex
    // and everything else to RepairRef, so RecommitWorktree lists none.
    const bool index = moved.from.filename() == "index";
    const bool object = moved.why.starts_with("object ");
    if (object) continue;
    if ((index && action.step == RepairAction::Step::RebuildIndex) ||
        (!index && action.step == RepairAction::Step::RepairRef)) {
      action.moved_aside.push_back(path_to_text(moved.to));
    }
  }
}

}  // namespace detail
}  // namespace kiv
