/*
 * Reads a repository's layout from the files git keeps, without running git. worktree_git_dir
 * finds a worktree's git directory from its `.git` directory or its "gitdir:" file, and
 * common_git_dir follows "commondir" from there to the shared directory. The per-worktree queries
 * take the git directory; ref_exists, the config queries and stash_log_mentions take the common
 * one. File contents come through read_text, so a missing file and one that is not valid UTF-8
 * both answer false or std::nullopt.
 */
#include "git/layout.hpp"

#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;

namespace {

// Content that is not valid UTF-8 gives std::nullopt, just like a file that cannot be read.
std::optional<std::string> read_text(const fs::path& file) {
  auto content = read_file(file);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// Relative text is joined to base and absolute text kept, e.g. base "/w" and "../s/worktrees/a"
// give "/w/../s/worktrees/a".
fs::path relative_to(const fs::path& base, std::string_view text) {
  // Through path_from_text: on Windows a std::string would be read in the
  // ANSI code page, not as the UTF-8 git wrote.
  const fs::path named = path_from_text(text);
  return named.is_relative() ? base / named : named;
}

// "refs/heads/x" -> "x"; std::nullopt for anything else.
std::optional<std::string> branch_of_ref(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  ref = trim(ref);
  // "refs/heads/" with nothing after it gives std::nullopt rather than an empty branch name.
  if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) return std::nullopt;
  return std::string(ref.substr(kHeads.size()));
}

}  // namespace

std::optional<fs::path> worktree_git_dir(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  std::error_code ec;
  // A `.git` directory is the git directory itself; otherwise `.git` is a file that names one.
  if (fs::is_directory(dot_git, ec)) return dot_git;
  const auto content = read_text(dot_git);
  if (!content) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  for (const std::string_view raw : split_lines(*content)) {
    const std::string_view line = trim(raw);
    // The first "gitdir:" line wins, and a relative target is resolved against the worktree, not
    // the current directory.
    if (line.starts_with(kPrefix)) return relative_to(worktree, trim(line.substr(kPrefix.size())));
  }
  return std::nullopt;
}

fs::path common_git_dir(const fs::path& git_dir) {
  const auto named = read_text(git_dir / "commondir");
  // Without a commondir file, or with an empty one, the git directory is its own common directory.
  if (!named || trim(*named).empty()) return git_dir;
  fs::path common = relative_to(git_dir, trim(*named)).lexically_normal();
  // "worktrees/x/../.." normalises to "<seed>/": the trailing separator
  // would make the seed its own parent.
  if (!common.has_filename() && common.has_relative_path()) common = common.parent_path();
  return common;
}

bool has_rebase_marks(const fs::path& git_dir) {
  return exists_following_links(git_dir / "rebase-merge") ||
         exists_following_links(git_dir / "rebase-apply");
}

std::optional<std::string> checked_out_branch(const fs::path& git_dir) {
  // HEAD is detached during a rebase, so the branch being rebased is read from the rebase state's
  // head-name first.
  for (const char* mark : {"rebase-merge", "rebase-apply"}) {
    if (const auto head_name = read_text(git_dir / mark / "head-name")) {
      if (auto branch = branch_of_ref(*head_name)) return branch;
    }
  }
  const auto head = read_text(git_dir / "HEAD");
  constexpr std::string_view kSymbolic = "ref:";
  // A detached HEAD holds a commit id, not "ref:", and gives std::nullopt.
  if (!head || !trim(*head).starts_with(kSymbolic)) return std::nullopt;
  return branch_of_ref(trim(*head).substr(kSymbolic.size()));
}

bool ref_exists(const fs::path& common_dir, std::string_view ref) {
  // A loose ref file answers before packed-refs is read at all.
  if (exists_following_links(common_dir / fs::path(std::string(ref)))) return true;
  const auto packed = read_text(common_dir / "packed-refs");
  if (!packed) return false;
  // Lines are "<id> <ref>"; peeled lines start with '^', comments with '#'.
  for (const std::string_view line : split_lines(*packed)) {
    const auto blank = line.find(' ');
    // The whole rest of the line must equal the ref; "^<id>" lines have no space and never match.
    if (blank != std::string_view::npos && line.substr(blank + 1) == ref) return true;
  }
  return false;
}

bool config_has_remote(const fs::path& common_dir, std::string_view name) {
  const auto config = read_text(common_dir / "config");
  if (!config) return false;
  // Only a line that is exactly this header after trimming counts, and the name is compared with
  // its case.
  const std::string header = "[remote \"" + std::string(name) + "\"]";
  for (const std::string_view line : split_lines(*config)) {
    if (trim(line) == header) return true;
  }
  return false;
}

bool config_has_value(const fs::path& common_dir, std::string_view section,
                      std::string_view key, std::string_view value) {
  const auto config = read_text(common_dir / "config");
  if (!config) return false;
  const std::string header = "[" + lowercase_for_match(section) + "]";
  bool in_section = false;
  for (const std::string_view raw : split_lines(*config)) {
    const std::string_view line = trim(raw);
    if (line.starts_with('[')) {
      // Each header switches the section, so a key counts only under the latest one; names match
      // without case, the value exactly.
      in_section = lowercase_for_match(line) == header;
      continue;
    }
    const auto equals = line.find('=');
    if (in_section && equals != std::string_view::npos &&
        lowercase_for_match(trim(line.substr(0, equals))) == lowercase_for_match(key) &&
        trim(line.substr(equals + 1)) == value) {
      return true;
    }
  }
  return false;
}

bool stash_log_mentions(const fs::path& common_dir, std::string_view message_tail) {
  const auto log = read_text(common_dir / "logs" / "refs" / "stash");
  if (!log) return false;
  for (const std::string_view line : split_lines(*log)) {
    const auto tab = line.find('\t');
    // Each reflog line holds the entry's message after its tab, and only the end of that message
    // is compared.
    if (tab != std::string_view::npos && line.substr(tab + 1).ends_with(message_tail)) return true;
  }
  return false;
}

}  // namespace kiv::detail
