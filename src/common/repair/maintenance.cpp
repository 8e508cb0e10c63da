// The seed's maintenance, run by the store itself: git's automatic one is
// off for every command of the store, because a commit would run it in its
// foreground (on Windows it cannot go to the background) and blow the
// commit's deadline.

#include <charconv>

#include "git/commands.hpp"
#include "kiv/status.hpp"
#include "status/look.hpp"
#include "tracked/locks.hpp"
#include "tracked/seed.hpp"
#include "util/stderr_line.hpp"
#include "util/text.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace cli = detail::cli;

namespace {

// "count: 12" and the rest of `git count-objects -v`, one per line.
std::optional<ObjectCounts> parse_counts(std::string_view listing) {
  ObjectCounts counts;
  bool loose_seen = false;
  for (const std::string_view line : detail::split_lines(listing)) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view text = detail::trim(line.substr(colon + 2));
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (key == "count") {
      counts.loose = value;
      loose_seen = true;
    } else if (key == "size") {
      counts.loose_kib = value;
    } else if (key == "packs") {
      counts.packs = value;
    } else if (key == "size-pack") {
      counts.pack_kib = value;
    } else if (key == "garbage") {
      counts.garbage = value;
    }
  }
  if (!loose_seen) return std::nullopt;
  return counts;
}

TrackedResult<ObjectCounts> counts_of(const fs::path& seed, std::chrono::nanoseconds deadline) {
  const GitOutput out =
      run_git(cli::count_objects(detail::path_to_text(seed)), std::nullopt, deadline);
  if (!out) return std::unexpected(from_git_failure(out.error()));
  const auto counts = parse_counts(*out);
  if (!counts) return std::unexpected(TrackedError::git_failed("count-objects: " + *out));
  return *counts;
}

std::string packs_text(std::uint64_t packs) {
  return std::to_string(packs) + (packs == 1 ? " pack" : " packs");
}

}  // namespace

bool needs_maintenance(const ObjectCounts& counts) noexcept {
  return counts.loose > kLooseObjectsLimit || counts.packs > kPacksLimit;
}

std::optional<ObjectCounts> seed_object_counts() {
  const fs::path seed = detail::tracked_dir_as_is() / "seed";
  if (!detail::seed_is_complete(seed)) return std::nullopt;
  const auto counts = counts_of(seed, cli::kInspect);
  if (!counts) return std::nullopt;
  return *counts;
}

TrackedResult<MaintenanceReport> run_maintenance(bool always) {
  const fs::path seed = detail::tracked_dir_as_is() / "seed";
  if (!detail::seed_is_complete(seed)) {
    return std::unexpected(TrackedError::git_failed("the seed repository is not complete"));
  }
  // Two runs at once would only repeat each other's work, and a worktree
  // made while refs are being packed is better made after.
  const auto lock = detail::lock_seed(detail::kSeedPatience);
  if (!lock) return std::unexpected(TrackedError::io(lock.error()));
  MaintenanceReport report;
  const auto before = counts_of(seed, cli::kInspect);
  if (!before) return std::unexpected(before.error());
  report.before = report.after = *before;
  if (!always && !needs_maintenance(*before)) return report;

  const GitOutput gc = run_git(cli::gc_seed(detail::path_to_text(seed)), std::nullopt,
                               cli::kMaintenance);
  if (!gc) return std::unexpected(from_git_failure(gc.error()));
  report.ran = true;
  const auto after = counts_of(seed, cli::kInspect);
  if (!after) return std::unexpected(after.error());
  report.after = *after;
  detail::write_stderr_line("tracked: maintenance of " + normalize_path(seed) + ": git gc ran; " +
                            std::to_string(report.before.loose) + " loose objects -> " +
                            std::to_string(report.after.loose) + ", " +
                            packs_text(report.before.packs) + " -> " +
                            packs_text(report.after.packs));
  return report;
}

}  // namespace kiv
