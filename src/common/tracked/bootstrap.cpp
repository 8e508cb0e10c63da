// The shared bare repository: created and seeded on first use, completed when
// an earlier bootstrap was cut short, pruned after.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "kiv/tracked.hpp"
#include "tracked/durable.hpp"
#include "tracked/git_locks.hpp"
#include "tracked/locks.hpp"
#include "tracked/seed.hpp"
#include "util/fd.hpp"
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
  for (const auto& [key, value] : detail::durability_settings()) {
    if (auto done = run_setup(cli::set_config(text, key, value)); !done) {
      return std::unexpected(done.error());
    }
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
  detail::ensure_seed_attributes(seed);
  return {};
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

// What the seed's info/attributes holds. git reads it before any
// attributes file of a worktree or of the user, for every worktree of the
// seed.
constexpr std::string_view kSeedAttributes =
    "# Written by kiv's tracked store.\n"
    "# Payload bytes travel unchanged: no line-ending conversion, keyword\n"
    "# expansion, filter or re-encoding, whatever else says otherwise.\n"
    "* -text -ident !filter !eol !working-tree-encoding\n"
    "# When two machines appended to an agent's log, both sides' lines stay.\n"
    "/daemon.log merge=union\n";

}  // namespace

namespace detail {

void ensure_seed_attributes(const fs::path& seed) {
  const fs::path file = seed / "info" / "attributes";
  if (const auto content = read_file(file); content && *content == kSeedAttributes) return;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  static_cast<void>(write_atomic(file, kSeedAttributes));
}

bool registration_matches(const fs::path& seed, const fs::path& dir) {
  const auto git_dir = worktree_git_dir(dir);
  if (!git_dir) return false;
  const auto back = read_file(*git_dir / "gitdir");
  if (!back || !is_valid_utf8(*back)) return false;
  std::error_code ec;
  const bool same_seed = fs::equivalent(common_git_dir(*git_dir), seed, ec) && !ec;
  return same_seed && fs::equivalent(path_from_text(trim(*back)), dir / ".git", ec) && !ec;
}

void repair_registrations(const fs::path& seed, const std::vector<fs::path>& dirs) {
  std::vector<std::string> paths;
  for (const fs::path& dir : dirs) paths.push_back(path_to_text(dir));
  for (const auto& batch : cli::path_batches(paths)) {
    static_cast<void>(
        run_git(cli::worktree_repair(path_to_text(seed), batch), std::nullopt, cli::kSetup));
  }
}

GitOutput prune_seed_worktrees(const fs::path& seed) {
  std::vector<fs::path> present;
  for (const char* family : {"agents", "projects"}) {
    std::error_code ec;
    for (fs::directory_iterator it(seed.parent_path() / family, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (entry_exists(it->path() / ".git") && !registration_matches(seed, it->path())) {
        present.push_back(it->path());
      }
    }
  }
  if (!present.empty()) repair_registrations(seed, present);
  return run_git(cli::worktree_prune(path_to_text(seed)), std::nullopt, cli::kSetup);
}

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
    // A ready seed costs no git command: registrations are repaired, and
    // pruned, only where a request finds it must (ensure_member_worktree()).
    // Its attributes are one file read; a seed an earlier version made gets
    // them here.
    detail::ensure_seed_attributes(seed);
    // A seed an earlier version made gets them once; the mark is one file read.
    detail::ensure_durability_settings(seed);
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
      // A git killed during an earlier bootstrap may have left config.lock
      // or HEAD.lock, which would stop this one for good.
      if (!created) {
        for (const auto& spot : detail::seed_lock_spots(seed)) {
          static_cast<void>(detail::remove_if_stale(spot));
        }
      }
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
