// Finding and aborting a rebase that an earlier sync or process left behind.

#include <limits>

#include "git/commands.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

bool holds_rebase_mark(const fs::path& git_dir) {
  return detail::exists_following_links(git_dir / "rebase-merge") ||
         detail::exists_following_links(git_dir / "rebase-apply");
}

}  // namespace

bool linked_rebase_in_progress(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec)) return false;
  const auto content = detail::read_file(dot_git);
  if (!content || !detail::is_valid_utf8(*content)) return false;

  constexpr std::string_view kPrefix = "gitdir:";
  for (const std::string_view raw : detail::split_lines(*content)) {
    const std::string_view line = detail::trim(raw);
    if (!line.starts_with(kPrefix)) continue;
    const fs::path named(std::string(detail::trim(line.substr(kPrefix.size()))));
    // git writes the path relative to the worktree when it writes it relative.
    if (holds_rebase_mark(named.is_relative() ? worktree / named : named)) return true;
  }
  return false;
}

bool abort_interrupted_rebase(const fs::path& worktree) {
  const bool own = holds_rebase_mark(worktree / ".git");
  const bool linked = linked_rebase_in_progress(worktree);
  if (!own && !linked) return false;

  static_cast<void>(run_git(detail::cli::abort_rebase(detail::path_to_text(worktree)), std::nullopt,
                            detail::cli::kRemoteWiring));
  // Counted whether or not the abort worked: the next reconcile finds the
  // marks again and tries again.
  SyncSettings settings = load_sync_settings();
  if (settings.recovered_aborts < std::numeric_limits<std::uint32_t>::max()) {
    ++settings.recovered_aborts;
  }
  static_cast<void>(save_sync_settings(settings));
  return true;
}

}  // namespace kiv
