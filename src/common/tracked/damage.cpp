/*
 * Tells a damaged repository from an ordinary git failure by two routes: cheap file probes of one
 * branch (its refs, its tip's loose object, the worktree's index) and a scan of git's error words,
 * plus a parser for `git fsck` output. A failed command enters through commit_failure(),
 * damage_error() or damage_git_error(), which all go through damage_behind(): git's words must
 * first name damage, and only then are the files probed. When the probe finds nothing, the damaged
 * line of git's own text is reported instead. Each finding is a Damage record, which describe()
 * turns into the store's words.
 */
#include "tracked/damage.hpp"

#include <algorithm>
#include <array>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;

namespace {

// git's words (LC_ALL=C, 2.39) for what it could not read: loose objects
// empty, cut short or gone, refs that name nothing, an index cut short.
// Locks, timeouts, missing paths and refusals say none of these.
constexpr std::array<std::string_view, 17> kDamagePhrases{
    "is corrupt",                        // loose object <id> (stored in <path>) is corrupt
    "is empty",                          // object file <path> is empty
    "unable to unpack",                  // unable to unpack header of <path>
    "inflate: data stream error",        //
    "object corrupt or missing",         // fsck
    "bad object",                        // fatal: bad object HEAD
    "could not parse HEAD",              // commit on a tip that is gone
    "invalid sha1 pointer",              // fsck: a ref naming nothing
    "reference broken",                  // unable to resolve reference ...: reference broken
    "index file smaller than expected",  //
    "index file corrupt",                //
    "bad signature",                     // an index that is not one
    "bad index file",                    //
    "unable to read tree",               //
    "unable to read sha1 file",          //
    "missing blob",                      // rev-list, fsck, pack-objects
    "missing tree",                      //
};

// A file that cannot be sized counts as 0, so callers report it as empty.
std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Any pack in the seed might hold an object that has no loose file, so its presence stops a
// missing loose tip from being reported.
bool has_packs(const fs::path& seed) {
  std::error_code ec;
  for (fs::directory_iterator it(seed / "objects" / "pack", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".pack") return true;
  }
  return false;
}

// The first two hex digits name the fan-out directory and the rest the file: "a6c5..." becomes
// objects/a6/c5....
fs::path loose_object(const fs::path& seed, std::string_view id) {
  return seed / "objects" / std::string(id.substr(0, 2)) / std::string(id.substr(2));
}

// A loose ref file that does not name an object, or std::nullopt; sets
// `id` to what it names when it is sound.
std::optional<Damage> check_ref(const fs::path& seed, const std::string& ref, std::string* id) {
  const fs::path file = seed / fs::path(ref);
  if (!entry_exists(file)) return std::nullopt;  // packed, or not there: asked elsewhere
  const auto content = read_file(file);
  if (!content) return Damage{Damage::Part::Ref, ref, file, "unreadable"};
  const std::string_view text = trim(*content);
  // The emptiness test uses the untrimmed content, so a file of only blanks is not "empty"; it
  // trims to nothing, does not start with "ref:" and is reported as "not an object id".
  if (content->empty()) return Damage{Damage::Part::Ref, ref, file, "empty"};
  if (text.starts_with("ref:")) return std::nullopt;  // symbolic: git follows it
  if (!is_object_id(text)) return Damage{Damage::Part::Ref, ref, file, "not an object id"};
  if (id) *id = std::string(text);
  return std::nullopt;
}

std::optional<Damage> check_index(const fs::path& git_dir) {
  const fs::path file = git_dir / "index";
  if (!entry_exists(file)) return Damage{Damage::Part::Index, "index", file, "missing"};
  // "DIRC", a version and an entry count, then the entries and a checksum.
  const auto content = read_file(file);
  constexpr std::size_t kHeaderAndChecksum = 12 + 20;
  if (!content || content->size() < kHeaderAndChecksum) {
    // An empty file reads as "empty"; an unreadable one, or any other file under 32 bytes, reads
    // as "cut short".
    return Damage{Damage::Part::Index, "index", file, content && content->empty() ? "empty" : "cut short"};
  }
  if (!content->starts_with("DIRC")) return Damage{Damage::Part::Index, "index", file, "corrupt"};
  return std::nullopt;
}

// Duplicates are judged by part and name only, so the first `what` recorded for a name wins.
void add_once(std::vector<Damage>& list, Damage damage) {
  const bool known = std::ranges::any_of(
      list, [&](const Damage& d) { return d.part == damage.part && d.name == damage.name; });
  if (!known) list.push_back(std::move(damage));
}

std::string_view word_after(std::string_view line, std::string_view marker) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + marker.size());
  // With no space, tab or colon after the word, find_first_of gives npos and substr keeps the
  // whole rest.
  const auto end = rest.find_first_of(" \t:");
  return rest.substr(0, end);
}

fs::path seed_path(const fs::path& seed, std::string_view shown) {
  const fs::path path = path_from_text(shown);
  // fsck may print paths relative to the seed; absolute ones are kept as they are.
  return path.is_absolute() ? path : seed / path;
}

// "refs/heads/a-x" of fsck's "error: refs/heads/a-x: ..." or "bad ref for
// ./logs/refs/heads/a-x".
std::string ref_of(std::string_view line) {
  line = trim(line);
  // Seven is the length of "error: ".
  if (line.starts_with("error: ")) line.remove_prefix(7);
  const auto colon = line.find(": ");
  return std::string(colon == std::string_view::npos ? line : line.substr(0, colon));
}

}  // namespace

std::string Damage::describe() const {
  switch (part) {
    case Part::Object:
      return "object " + name + " is " + what;
    case Part::Ref:
      // "missing" reads as "is gone"; every other state reads as "is <what>".
      return "ref " + name + (what == "missing" ? " is gone" : " is " + what);
    case Part::Index:
      return "the index " + path_to_text(file) + " is " + what;
    case Part::Reflog:
      return "the reflog of " + name + " " + what;
  }
  return what;
}

bool says_damaged(std::string_view git_text) noexcept {
  return std::ranges::any_of(kDamagePhrases, [git_text](std::string_view phrase) {
    return git_text.find(phrase) != std::string_view::npos;
  });
}

std::string damaged_line(std::string_view git_text) {
  for (std::string_view line : split_lines(git_text)) {
    line = trim(line);
    if (!says_damaged(line)) continue;
    // MemberStatus::git_error puts what failed before git's words.
    for (const std::string_view label : {"status: ", "last commit: ", "fatal: ", "error: "}) {
      // The labels are stripped in this order, so "status: fatal: bad object HEAD" loses both and
      // leaves "bad object HEAD".
      if (line.starts_with(label)) line.remove_prefix(label.size());
    }
    return std::string(line);
  }
  // When no single line names damage, the whole text is returned rather than nothing, so the
  // caller always has words to show.
  return std::string(trim(git_text));
}

bool is_object_id(std::string_view text) noexcept {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<Damage> probe_branch(const fs::path& seed, const fs::path& worktree_git_dir,
                                 std::string_view branch) {
  std::vector<Damage> found;
  std::string tip;
  const std::string head = "refs/heads/" + std::string(branch);
  if (auto damaged = check_ref(seed, head, &tip)) {
    found.push_back(std::move(*damaged));
  } else if (tip.empty() && !ref_exists(seed, head)) {
    found.push_back({Damage::Part::Ref, head, seed / fs::path(head), "missing"});
  }
  // Only the form of the remote-tracking ref is checked; its target is not looked up, which is why
  // nullptr is passed for the id.
  if (auto damaged = check_ref(seed, "refs/remotes/origin/" + std::string(branch), nullptr)) {
    found.push_back(std::move(*damaged));
  }
  if (!tip.empty()) {
    const fs::path object = loose_object(seed, tip);
    if (entry_exists(object)) {
      if (size_of(object) == 0) found.push_back({Damage::Part::Object, tip, object, "empty"});
    } else if (!has_packs(seed)) {
      found.push_back({Damage::Part::Object, tip, object, "missing"});
    }
  }
  if (auto damaged = check_index(worktree_git_dir)) found.push_back(std::move(*damaged));
  return found;
}

std::optional<std::string> damage_behind(const fs::path& worktree, std::string_view branch,
                                         const GitError& error) {
  // Only a command that ran and exited non-zero has words to judge; timeouts and launch failures
  // pass through unchanged.
  if (error.kind() != GitError::Kind::NonZeroExit) return std::nullopt;
  const std::string& text = error.stderr_text();
  // git's words decide: a probe that finds something beside a failure of
  // another kind (a remote that refused) would hide that failure.
  if (!says_damaged(text)) return std::nullopt;
  const auto git_dir = worktree_git_dir(worktree);
  std::vector<Damage> found;
  // Refs and objects live in the common git dir, while the index belongs to the worktree's own git
  // dir, so the probe gets both.
  if (git_dir) found = probe_branch(common_git_dir(*git_dir), *git_dir, branch);
  if (!found.empty()) {
    std::string named;
    // Several findings join into one sentence: "ref refs/heads/x is empty; the index ... is cut
    // short".
    for (const Damage& damage : found) named += (named.empty() ? "" : "; ") + damage.describe();
    return named;
  }
  return damaged_line(text);
}

std::optional<TrackedError> damage_error(const fs::path& worktree, std::string_view branch,
                                         const GitError& error) {
  auto what = damage_behind(worktree, branch, error);
  if (!what) return std::nullopt;
  return TrackedError::repository_damaged(std::move(*what));
}

TrackedError commit_failure(const fs::path& worktree, const GitError& error) {
  const auto git_dir = worktree_git_dir(worktree);
  const auto branch = git_dir ? checked_out_branch(*git_dir) : std::nullopt;
  // With a detached HEAD there is no branch to probe, so the failure is reported as git's own.
  if (branch) {
    if (auto damaged = damage_error(worktree, *branch, error)) return std::move(*damaged);
  }
  return from_git_failure(error);
}

std::optional<GitError> damage_git_error(const fs::path& worktree, std::string_view branch,
                                         const GitError& error) {
  auto what = damage_behind(worktree, branch, error);
  if (!what) return std::nullopt;
  // The store's message, ended by a newline, stands in for stderr so sync callers read it as git's
  // words; git's stdout is kept.
  return GitError::non_zero_exit(
      TrackedError::repository_damaged(std::move(*what)).message() + "\n", error.stdout_text());
}

FsckReport parse_fsck(const fs::path& seed, std::string_view text) {
  FsckReport report;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    // Notices, warnings, dangling objects and "to " lines are skipped before being recorded, so
    // they never make a report unclean.
    if (line.empty() || line.starts_with("notice:") || line.starts_with("warning") ||
        line.starts_with("dangling") || line.starts_with("to ")) {
      continue;
    }
    report.lines.emplace_back(line);
    if (const auto at = line.find("object corrupt or missing: "); at != std::string_view::npos) {
      // The path starts 27 characters after the marker's start, the length of "object corrupt or
      // missing: ". Given "objects/ab/cdef...", the id is "ab" joined to "cdef...".
      const fs::path file = seed_path(seed, trim(line.substr(at + 27)));
      const std::string id = path_to_text(file.parent_path().filename()) + path_to_text(file.filename());
      add_once(report.damage, {Damage::Part::Object, id, file,
                               entry_exists(file) ? (size_of(file) == 0 ? "empty" : "corrupt")
                                                  : "missing"});
    } else if (line.starts_with("missing ")) {
      // "missing blob <id>"
      const std::string_view rest = line.substr(8);
      // From "missing blob <id>", rest is "blob <id>"; the id follows the first blank, and a line
      // without one is skipped after being recorded.
      const auto blank = rest.find(' ');
      if (blank == std::string_view::npos) continue;
      const std::string id(trim(rest.substr(blank + 1)));
      if (is_object_id(id)) {
        add_once(report.damage, {Damage::Part::Object, id, loose_object(seed, id), "missing"});
      }
    } else if (line.find(": invalid reflog entry ") != std::string_view::npos) {
      const std::string ref = ref_of(line);
      add_once(report.damage, {Damage::Part::Reflog, ref, fs::path(), "names objects that are gone"});
    } else if (line.find(": invalid sha1 pointer ") != std::string_view::npos) {
      const std::string ref = ref_of(line);
      // Only names under refs/ become Ref damage; other names reported by fsck stay in lines only.
      if (ref.starts_with("refs/")) {
        const fs::path file = seed / fs::path(ref);
        add_once(report.damage, {Damage::Part::Ref, ref, file,
                                 !entry_exists(file)        ? "missing"
                                 : size_of(file) == 0       ? "empty"
                                 : word_after(line, "pointer ") == std::string(40, '0')
                                     ? "not an object id"
                                     : "naming an object that is gone"});
      }
    }
  }
  return report;
}

std::optional<FsckReport> fsck_seed(const fs::path& seed, std::chrono::nanoseconds deadline) {
  const GitOutput checked = run_git(cli::fsck(path_to_text(seed)), std::nullopt, deadline);
  // A zero exit is parsed too, since fsck may still list lines.
  if (checked) return parse_fsck(seed, *checked);
  const GitError& error = checked.error();
  if (error.kind() != GitError::Kind::NonZeroExit) return std::nullopt;
  // A non-zero exit still yields a report: missing objects are written to stdout and errors to
  // stderr, so both are parsed together.
  return parse_fsck(seed, error.stdout_text() + "\n" + error.stderr_text());
}

}  // namespace kiv::detail
