// The provenance trailers: machine, project and the project's HEAD.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/git.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

const std::string kWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

// A repository named "proj" on branch trunk with one commit of `subject`.
fs::path project_with_commit(const fs::path& parent, const std::string& subject) {
  const fs::path repo = parent / "proj";
  fs::create_directories(repo / "sub" / "dir");
  testing::git_ok(repo, {"init", "-q", "-b", "trunk"});
  testing::commit_file(repo, "f.txt", "f\n", subject);
  return repo;
}

TEST(Provenance, RepositoryWithCommitsGivesFiveLinesAlsoFromASubdirectory) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir dir;
  const testing::ScopedEnv machine("COMPUTERNAME", "box-1");
  const fs::path repo = project_with_commit(dir.path(), "add f");
  const std::string head = testing::rev(repo, "HEAD");
  const std::string expected =
      "Machine: box-1\nProject: proj\nBranch: trunk\nHead-SHA: " + head + "\nHead-Subject: add f";
  for (const fs::path& from : {repo, repo / "sub" / "dir"}) {
    SCOPED_TRACE(from.native());
    EXPECT_EQ(format_trailers(gather_provenance(from)), expected);
    const testing::ScopedCwd cwd(from);
    EXPECT_EQ(stamp_commit_message(), expected);
  }
}

TEST(Provenance, SubjectsAreCutAfter72Characters) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const std::string e_acute = "\u00e9";
  std::string seventy_two_accents;
  for (int i = 0; i < 72; ++i) seventy_two_accents += e_acute;
  const struct {
    std::string subject;
    std::string stamped;
  } cases[] = {
      {std::string(72, 'a'), std::string(72, 'a')},
      {std::string(73, 'a'), std::string(72, 'a') + "\u2026"},
      {seventy_two_accents, seventy_two_accents},
      {seventy_two_accents + "z", seventy_two_accents + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const testing::TempDir dir;
    const fs::path repo = project_with_commit(dir.path(), c.subject);
    EXPECT_EQ(gather_provenance(repo).head_subject, c.stamped);
  }
}

TEST(Provenance, DetachedHeadShowsHeadAsBranch) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir dir;
  const fs::path repo = project_with_commit(dir.path(), "one");
  testing::git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(gather_provenance(repo).branch, "HEAD");
}

TEST(Provenance, WithoutReadableRepositoryTwoLinesAndOneWarningPerProcess) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir dir;
  const fs::path outside = dir.path() / "plain dir";
  const fs::path empty_repo = dir.path() / "fresh";
  fs::create_directories(outside);
  fs::create_directories(empty_repo);
  testing::git_ok(empty_repo, {"init", "-q"});
  const testing::ScopedEnv machine("COMPUTERNAME", "box-2");
  const struct {
    fs::path dir;
    std::string project;
  } cases[] = {{outside, "plain dir"}, {empty_repo, "fresh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.native());
    const auto run =
        testing::capture_program(KIV_ONCE_PROBE, {"provenance-outside", c.dir.native()});
    ASSERT_TRUE(run.has_value());
    const std::string stamp = "Machine: box-2\nProject: " + c.project;
    EXPECT_EQ(run->out, stamp + "\n---\n" + stamp + "\n");
    EXPECT_EQ(run->err, kWarning);
  }
}

TEST(Provenance, ProjectOfARootWithoutRepositoryIsUnknown) {
  const testing::ScopedEnv machine("COMPUTERNAME", "box");
  EXPECT_EQ(gather_provenance("/").project, "unknown");
}

TEST(MachineName, FromTheEnvironmentElseHostnameElseUnknown) {
  const struct {
    const char* name;
    std::optional<std::string> computername;
    const char* hostname_script;  // nullptr: no hostname program at all
    std::string expected;
    bool hostname_runs;
  } cases[] = {
      {"COMPUTERNAME wins, untrimmed", "  box 7 ", "echo other", "  box 7 ", false},
      {"empty COMPUTERNAME", "", "printf '  fake-host \\n'", "fake-host", true},
      {"unset COMPUTERNAME", std::nullopt, "echo fake-host", "fake-host", true},
      {"not UTF-8", "\xff", "echo fake-host", "fake-host", true},
      {"hostname fails", std::nullopt, "echo broken; exit 1", "unknown", true},
      {"hostname prints nothing", std::nullopt, "printf ' \\n'", "unknown", true},
      {"no hostname", std::nullopt, nullptr, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const testing::ScopedEnv computername("COMPUTERNAME", c.computername);
    const testing::FakeBin bin(/*keep_path=*/false);
    const fs::path ran = dir.path() / "ran";
    if (c.hostname_script != nullptr) {
      bin.add("hostname", ": > '" + ran.native() + "'\n" + c.hostname_script);
    }
    EXPECT_EQ(machine_name(), c.expected);
    EXPECT_EQ(fs::exists(ran), c.hostname_runs);
  }
}

TEST(FormatTrailers, ValuesAreCutToTheirFirstLineWithoutTrailingBlanks) {
  GitProvenance p;
  p.machine = "  box\r\nsecond line";
  p.project = "proj \t";
  EXPECT_EQ(format_trailers(p), "Machine:   box\nProject: proj");
  p.branch = "main\n";
  p.head_sha = "";
  p.head_subject = "subject\rwith cr";
  EXPECT_EQ(
      format_trailers(p),
      "Machine:   box\nProject: proj\nBranch: main\nHead-SHA: \nHead-Subject: subject\rwith cr");
}

}  // namespace
}  // namespace kiv
