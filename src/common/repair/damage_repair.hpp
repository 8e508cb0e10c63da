// The parts of a repository's repair that repair() runs step by step.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "kiv/io_error.hpp"
#include "kiv/status.hpp"

namespace kiv::detail {

// Where the files one repair moves aside go: psyche/tracked/.damaged/<now>.
std::filesystem::path aside_root(const std::filesystem::path& seed);

// Moves `file` of the seed to the same place under `root` (a name of its
// own when that is taken), flushing both directories. Returns where it went.
std::expected<std::filesystem::path, IoError> move_aside(const std::filesystem::path& seed,
                                                         const std::filesystem::path& file,
                                                         const std::filesystem::path& root);

// Every loose object `git fsck` finds damaged, moved aside under `root`.
// The caller holds the seed lock.
std::expected<std::vector<MovedAside>, std::string> move_damaged_objects(
    const std::filesystem::path& seed, const std::filesystem::path& root);

// The steps that mend a damaged seed, as plan_repair() lists them: the
// damaged objects (seed-wide: `member` unset), and for each member whose
// branch is damaged or reaches a damaged object, repair-ref, rebuild-index
// and recommit-worktree. Runs `git fsck` only when a member's files show
// damage or `last_failure` (the sync's) says it met some. Changes nothing.
struct DamagePlan {
  std::vector<RepairAction> objects;
  std::vector<std::pair<Member, std::vector<RepairAction>>> members;

  [[nodiscard]] std::vector<RepairAction> of(const Member& member) const;
};
DamagePlan plan_damage(const std::filesystem::path& seed, const std::vector<Member>& members,
                       const std::optional<std::string>& last_failure);

// Carries out the damage steps of a repair's plan, in order: the first
// object step moves every damaged object aside, the first step of a member
// runs repair_repository() for it, and each step takes its outcome from
// what was done. Keeps what it did between steps.
class DamageRepairRun {
 public:
  void carry_out(RepairAction& action);

 private:
  std::optional<std::expected<std::vector<MovedAside>, std::string>> objects_;
  std::vector<std::pair<Member, TrackedResult<RepositoryRepair>>> members_;
};

}  // namespace kiv::detail
