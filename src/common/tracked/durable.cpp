#include "tracked/durable.hpp"

#include "git/commands.hpp"
#include "git/layout.hpp"
#include "tracked/locks.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;

namespace {

// The mark's section, key and value. A later version that changes the
// settings raises the value, which sends every existing seed through
// ensure_durability_settings() once.
constexpr std::string_view kMarkSection = "kiv";
constexpr std::string_view kMarkKey = "durability";
constexpr std::string_view kMarkValue = "1";

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> durability_settings() {
  return {
      // committed: loose objects, packs and refs; index: the worktree's
      // index, whose loss would make the next commit take back files the
      // last one committed; derived-metadata: a fetched pack's index, without
      // which the pack cannot be read.
      {"core.fsync", "committed,index,derived-metadata"},
      // One full flush per file. git's batch method writes each object out
      // and flushes once per command, which costs more than it saves for a
      // payload commit of a few files (docs/performance.md); writeout-only
      // never reaches the disk's cache flush on Linux.
      {"core.fsyncMethod", "fsync"},
      {"kiv.durability", kMarkValue},
  };
}

bool has_durability_mark(const fs::path& seed) {
  return config_has_value(seed, kMarkSection, kMarkKey, kMarkValue);
}

void ensure_durability_settings(const fs::path& seed) {
  if (has_durability_mark(seed)) return;
  const auto lock = lock_seed(kSeedPatience);
  if (!lock || has_durability_mark(seed)) return;
  const std::string repo = path_to_text(seed);
  for (const auto& [key, value] : durability_settings()) {
    if (!run_git(cli::set_config(repo, key, value), std::nullopt, cli::kSetup)) return;
  }
  // git renamed the new configuration into place without flushing it.
  sync_directory(seed);
}

void settle_commit(const fs::path& worktree) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return;
  sync_directory(common_git_dir(*git_dir) / "refs" / "heads");
  sync_directory(*git_dir);
}

}  // namespace kiv::detail
