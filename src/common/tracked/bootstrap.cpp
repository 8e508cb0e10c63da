// The shared bare repository: created and seeded on first use, completed when
// an earlier bootstrap was cut short, pruned after.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/tracked.hpp"
#include "tracked/locks.hpp"
#include "tracked/seed.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

constexpr std::string_view kSeedMessage = "init: tracked seed";

std::expected<std::string, TrackedError> run_setup(const cli::Args& args,
                                                   std::optional<std::string_view> input = {}) {
  GitOutput out = run_git(args, input, cli::kSetup);
  if (!out) return std::unexpected(from_git_failure(out.error()));
  return std::move(*out);
}

// The steps that make an empty seed, each safe to run again on a repository
// an earlier bootstrap left half made: `init` of an existing repository
// changes nothing that matters here, the settings are set again, and main is
// made only when it is missing. Stops at the first failure; what ran stays,
// and the next request completes it.
std::expected<void, TrackedError> bootstrap(const fs::path& seed) {
  const std::string text = detail::path_to_text(seed);
  for (const auto& step : {
           cli::init_bare(text),
           cli::set_config(text, "gc.worktreePruneExpire", "never"),
           cli::set_config(text, "core.autocrlf", "false"),
           cli::set_config(text, "core.eol", "lf"),
           // git for Windows' own calls past MAX_PATH (deep payload paths);
           // other gits ignore it.
           cli::set_config(text, "core.longpaths", "true"),
       }) {
    if (auto done = run_setup(step); !done) return std::unexpected(done.error());
  }
  if (!detail::ref_exists(seed, "refs/heads/main")) {
    const auto tree = run_setup(cli::hash_tree_from_stdin(text), std::string_view());
    if (!tree) return std::unexpected(tree.error());
    const auto commit = run_setup(cli::commit_tree(text, *tree, kSeedMessage));
    if (!commit) return std::unexpected(commit.error());
    if (auto done = run_setup(cli::update_main(text, *commit)); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = run_setup(cli::point_head_at_main(text)); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

// Drops registrations of worktrees whose directories are gone. Optional: a
// missing or hung git, or another request busy with the seed for long, must
// not stop a present worktree from being used.
void prune_worktrees(const fs::path& seed) {
  const auto lock = detail::lock_seed(detail::kPrunePatience);
  if (!lock) return;
  static_cast<void>(
      run_git(cli::worktree_prune(detail::path_to_text(seed)), std::nullopt, cli::kLocalQuery));
}

// The seed directory, private to the user like the rest of the home.
std::expected<void, IoError> make_seed_directory(const fs::path& seed) {
  std::error_code ec;
  if (fs::is_directory(seed, ec)) return {};
#ifdef _WIN32
  // Private through the ACL it inherits from the home, as on POSIX through
  // its mode.
  fs::create_directory(seed, ec);
  if (ec) return std::unexpected(IoError(ec));
#else
  if (::mkdir(seed.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
#endif
  return {};
}

}  // namespace

namespace detail {

void prune_seed_worktrees(const fs::path& seed) { prune_worktrees(seed); }

// What a finished bootstrap leaves: HEAD naming main, and main. HEAD alone
// is there from the first command on, so a bootstrap cut short after it (a
// config step that met git's "could not lock config file", a killed process)
// would otherwise count as ready, and every later `worktree add ... main`
// would fail for good.
bool seed_is_complete(const fs::path& seed) {
  return checked_out_branch(seed) == "main" && ref_exists(seed, "refs/heads/main");
}

}  // namespace detail

TrackedResult<fs::path> ensure_seed_repo() {
  const fs::path seed = seed_repo_dir();
  if (detail::seed_is_complete(seed)) {
    prune_worktrees(seed);
    static_cast<void>(migrate_legacy_layout(/*orphan_recovery=*/true));
    return seed;
  }

  bool created = false;
  {
    const auto lock = detail::lock_seed(detail::kSeedPatience);
    if (!lock) return std::unexpected(TrackedError::io(lock.error()));
    // Another request may have finished it while this one waited.
    if (!detail::seed_is_complete(seed)) {
      created = !detail::exists_following_links(seed / "HEAD");
      if (auto made = make_seed_directory(seed); !made) {
        return std::unexpected(TrackedError::io(made.error()));
      }
      if (auto done = bootstrap(seed); !done) return std::unexpected(done.error());
    }
  }
  // Not under the seed lock: the migration makes worktrees, which take it.
  static_cast<void>(migrate_legacy_layout(/*orphan_recovery=*/!created));
  return seed;
}

}  // namespace kiv
