// The shared bare repository: created and seeded on first use, pruned after.

#include "git/commands.hpp"
#include "kiv/tracked.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

constexpr std::string_view kSeedMessage = "init: tracked seed";

// The eight commands that make an empty seed: a bare repository, its three
// settings, and main holding one commit of the empty tree. Stops at the first
// failure; what ran stays (a later request finds HEAD and takes the repository
// as ready).
std::expected<void, TrackedError> bootstrap(const std::string& seed) {
  const auto run = [](const cli::Args& args,
                      std::optional<std::string_view> input =
                          std::nullopt) -> std::expected<std::string, TrackedError> {
    GitOutput out = run_git(args, input, cli::kSetup);
    if (!out) return std::unexpected(from_git_failure(out.error()));
    return std::move(*out);
  };
  for (const auto& step : {
           cli::init_bare(seed),
           cli::set_config(seed, "gc.worktreePruneExpire", "never"),
           cli::set_config(seed, "core.autocrlf", "false"),
           cli::set_config(seed, "core.eol", "lf"),
       }) {
    if (auto done = run(step); !done) return std::unexpected(done.error());
  }
  const auto tree = run(cli::hash_tree_from_stdin(seed), std::string_view());
  if (!tree) return std::unexpected(tree.error());
  const auto commit = run(cli::commit_tree(seed, *tree, kSeedMessage));
  if (!commit) return std::unexpected(commit.error());
  if (auto done = run(cli::update_main(seed, *commit)); !done) return std::unexpected(done.error());
  if (auto done = run(cli::point_head_at_main(seed)); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

TrackedResult<fs::path> ensure_seed_repo() {
  const fs::path seed = seed_repo_dir();
  const std::string seed_text = detail::path_to_text(seed);

  if (detail::exists_following_links(seed / "HEAD")) {
    // Ready; drop registrations of worktrees whose directories are gone. A
    // missing or hung git must not stop a present worktree from being used.
    static_cast<void>(run_git(cli::worktree_prune(seed_text), std::nullopt, cli::kLocalQuery));
    static_cast<void>(migrate_legacy_layout(/*orphan_recovery=*/true));
    return seed;
  }

  std::error_code ec;
  fs::create_directories(seed, ec);
  if (ec) return std::unexpected(TrackedError::io(IoError(ec)));
  if (auto made = bootstrap(seed_text); !made) return std::unexpected(made.error());
  static_cast<void>(migrate_legacy_layout(/*orphan_recovery=*/false));
  return seed;
}

}  // namespace kiv
