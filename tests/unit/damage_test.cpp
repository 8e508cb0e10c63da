// A damaged repository, as a power cut leaves one, with and without a
// remote: the commit says so and names the repair, status and the plan show
// it, and the repair leaves `git fsck` clean with every payload committed
// before the damage and every worktree byte on the branch, having moved the
// damaged files aside rather than deleting them.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/status.hpp"
#include "kiv/tracked.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

enum class Harm { TruncatedTip, EmptyTip, MissingTip, EmptyRef, CorruptIndex };

struct Case {
  const char* name;
  Harm harm;
  bool remote;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class Damage : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
    if (GetParam().remote) {
      testing::init_bare_remote(remote_);
      ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote_.native())));
    }
    const auto dir = ensure_worktree("tovan");
    ASSERT_TRUE(dir) << dir.error().debug();
    worktree_ = *dir;
    seed_ = home_.path() / "psyche" / "tracked" / "seed";
    for (const auto& [name, bytes] : kPayloads) {
      testing::write_text(worktree_ / name, bytes);
      ASSERT_EQ(commit_agent_payload("tovan", {name}, std::string("payload ") + name), TrackedResult<void>());
    }
    // Written since the last commit: the repair must keep it.
    testing::write_text(worktree_ / "draft.md", "draft bytes\n");
  }

  // What a power cut leaves, done to the files; returns the file harmed.
  fs::path harm(Harm how) {
    const std::string tip = testing::rev(seed_, "refs/heads/a-tovan");
    const fs::path object = seed_ / "objects" / tip.substr(0, 2) / tip.substr(2);
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    switch (how) {
      case Harm::TruncatedTip:
        fs::resize_file(object, fs::file_size(object) / 2);
        return object;
      case Harm::EmptyTip:
        fs::resize_file(object, 0);
        return object;
      case Harm::MissingTip:
        fs::remove(object);
        return object;
      case Harm::EmptyRef:
        testing::write_text(seed_ / "refs" / "heads" / "a-tovan", "");
        return seed_ / "refs" / "heads" / "a-tovan";
      case Harm::CorruptIndex: {
        const fs::path index = seed_ / "worktrees" / "tovan" / "index";
        fs::resize_file(index, 20);
        return index;
      }
    }
    return {};
  }

  // Whether a commit reachable from the branch holds `bytes` at `path`.
  bool on_branch(const std::string& path, const std::string& bytes) {
    const std::string log = testing::git_ok(seed_, {"log", "--format=%H", "refs/heads/a-tovan", "--", path});
    for (const std::string_view commit : detail::split_lines(log)) {
      const auto shown = testing::git_in(seed_, {"show", std::string(commit) + ":" + path});
      if (shown.success() && shown.out == bytes) return true;
    }
    return false;
  }

  static constexpr std::pair<const char*, const char*> kPayloads[] = {
      {"one.md", "first payload\n"}, {"two.md", "second payload\n"}};

  testing::TempHome home_;
  fs::path remote_ = home_.path() / "remote.git";
  fs::path worktree_;
  fs::path seed_;
};

TEST_P(Damage, CommitSaysSoAndRepairBringsEveryPayloadAndByteBackWithoutDeleting) {
  const fs::path harmed = harm(GetParam().harm);
  const bool file_left = fs::exists(harmed);
  const std::string harmed_bytes = file_left ? testing::slurp(harmed) : std::string();

  // The commit refuses in the store's words, naming the repair.
  testing::write_text(worktree_ / "three.md", "third payload\n");
  const auto refused = commit_agent_payload("tovan", {"three.md"}, "payload three.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TrackedError::Kind::RepositoryDamaged) << refused.error().debug();
  EXPECT_NE(refused.error().message().find("kiv-store repair"), std::string::npos)
      << refused.error().message();

  // Status names it; the plan lists the repair and changes nothing.
  const auto status = member_status(TrackedKind::Agent, "tovan");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->damage.empty());
  const auto problems = status->problems();
  EXPECT_NE(std::ranges::find(problems, kProblemRepositoryDamaged), problems.end());
  EXPECT_FALSE(status->git_error) << *status->git_error;
  const auto plan = plan_repair();
  const auto planned = [&plan](RepairAction::Step step) {
    return std::ranges::any_of(plan, [step](const RepairAction& a) { return a.step == step; });
  };
  EXPECT_TRUE(planned(RepairAction::Step::RepairRef));
  EXPECT_TRUE(planned(RepairAction::Step::RebuildIndex));
  EXPECT_TRUE(planned(RepairAction::Step::RecommitWorktree));
  EXPECT_EQ(fs::exists(harmed), file_left);

  // The repair: every step done, the damaged file moved aside whole.
  const auto done = repair();
  std::vector<std::string> moved;
  for (const RepairAction& action : done) {
    EXPECT_TRUE(action.done && action.error.empty())
        << repair_step_name(action.step) << " " << action.subject << ": " << action.error;
    moved.insert(moved.end(), action.moved_aside.begin(), action.moved_aside.end());
  }
  // Nothing deleted: the harmed file is listed where it went, bytes intact.
  if (file_left) {
    const std::string rel = fs::relative(harmed, seed_).native();
    const auto kept = std::ranges::find_if(moved, [&](const std::string& m) { return m.ends_with(rel); });
    ASSERT_NE(kept, moved.end()) << rel;
    EXPECT_EQ(testing::slurp(*kept), harmed_bytes);
  }

  // fsck says nothing; every payload and every worktree byte is on the branch.
  const auto fsck = testing::git_in(seed_, {"fsck", "--no-dangling", "--no-progress"});
  EXPECT_TRUE(fsck.success() && fsck.out.empty() && fsck.err.empty()) << fsck.out << fsck.err;
  for (const auto& [name, bytes] : kPayloads) EXPECT_TRUE(on_branch(name, bytes)) << name;
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"three.md", "third payload\n"},
                                    {"draft.md", "draft bytes\n"}}) {
    const auto shown = testing::git_in(seed_, {"show", "refs/heads/a-tovan:" + name});
    EXPECT_TRUE(shown.success() && shown.out == bytes) << name << ": " << shown.err;
  }
  EXPECT_EQ(testing::slurp(worktree_ / "draft.md"), "draft bytes\n");

  // The store works again, and a remote gets the repaired branch.
  testing::write_text(worktree_ / "four.md", "fourth payload\n");
  ASSERT_EQ(commit_agent_payload("tovan", {"four.md"}, "payload four.md"), TrackedResult<void>());
  if (GetParam().remote) {
    EXPECT_EQ(testing::rev(remote_, "refs/heads/a-tovan"), testing::rev(seed_, "refs/heads/a-tovan"));
  }
  const auto after = member_status(TrackedKind::Agent, "tovan");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->damage.empty()) << after->damage.front();
}

INSTANTIATE_TEST_SUITE_P(
    PowerCutLeftovers, Damage,
    ::testing::Values(Case{"TruncatedTipWithRemote", Harm::TruncatedTip, true},
                      Case{"TruncatedTipAlone", Harm::TruncatedTip, false},
                      Case{"EmptyTipWithRemote", Harm::EmptyTip, true},
                      Case{"EmptyTipAlone", Harm::EmptyTip, false},
                      Case{"MissingTipWithRemote", Harm::MissingTip, true},
                      Case{"MissingTipAlone", Harm::MissingTip, false},
                      Case{"EmptyRefWithRemote", Harm::EmptyRef, true},
                      Case{"EmptyRefAlone", Harm::EmptyRef, false},
                      Case{"CorruptIndexWithRemote", Harm::CorruptIndex, true},
                      Case{"CorruptIndexAlone", Harm::CorruptIndex, false}),
    case_name);

}  // namespace
}  // namespace kiv
