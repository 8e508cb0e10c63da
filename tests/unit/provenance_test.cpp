// The provenance trailers: machine, project and the project's HEAD.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/git.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The warning the probe's stderr must hold exactly once, however many stamps it made.
const std::string kWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

// A repository named "proj" on branch trunk with one commit of `subject`.
fs::path project_with_commit(const fs::path& parent, const std::string& subject) {
  const fs::path repo = parent / "proj";
  // sub/dir stays empty and untracked; it only serves as a starting point below the repository
  // root.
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
  // The same five lines come from the root and from the subdirectory. stamp_commit_message takes
  // the current directory, so it is checked under a ScopedCwd.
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
  // The limit counts characters, not bytes: 72 accented letters (144 bytes) stay whole. A 73rd
  // character of any kind is replaced by an ellipsis, e.g. 73 'a' becomes 72 'a' plus the
  // ellipsis.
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
  // With a detached HEAD, the branch trailer reads "HEAD".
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
    // The probe stamps twice, printing "---" between the stamps, in its own process, so the
    // once-per-process warning starts fresh for each case.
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
  // "/" has no last component to name the project after.
  EXPECT_EQ(gather_provenance("/").project, "unknown");
}

// What the kernel calls this machine, as machine_name() should give it.
std::string kernel_host_name() {
  std::array<char, 256> name{};
  // Passing one byte less than the buffer keeps the last byte zero, so the name is terminated even
  // if it is truncated. A failure or an empty name gives "unknown".
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "unknown";
  return name.data();
}

// A fake `hostname` first on PATH must never run: a slow one held up every
// commit, and a decoy would put a wrong name in the trailers.
TEST(MachineName, FromTheEnvironmentElseTheKernelNeverAHostnameProgram) {
  const std::string kernel = kernel_host_name();
  const struct {
    const char* name;
    std::optional<std::string> computername;
    std::string expected;
  } cases[] = {
      {"COMPUTERNAME wins, untrimmed", "  box 7 ", "  box 7 "},
      {"empty COMPUTERNAME", "", kernel},
      {"unset COMPUTERNAME", std::nullopt, kernel},
      {"COMPUTERNAME not UTF-8", "\xff", kernel},
  };
  const struct {
    const char* name;
    const char* script;
  } fakes[] = {
      {"slow hostname", "sleep 2; echo slow-host"},
      {"decoy hostname", "echo decoy-host"},
  };
  // Every COMPUTERNAME case runs against a slow and a decoy hostname program. The fake first
  // creates `ran`, so any run of it leaves that file behind.
  for (const auto& fake : fakes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fake.name) + ", " + c.name);
      const testing::TempDir dir;
      // std::nullopt unsets the variable for the case.
      const testing::ScopedEnv computername("COMPUTERNAME", c.computername);
      const testing::FakeBin bin;
      const fs::path ran = dir.path() / "ran";
      bin.add("hostname", ": > '" + ran.native() + "'\n" + fake.script);
      EXPECT_EQ(machine_name(), c.expected);
      EXPECT_FALSE(fs::exists(ran)) << "the hostname program was run";
    }
  }
}

// machine_name() in a child process whose kernel host name is `host_name`, in
// a UTS namespace of its own; std::nullopt where namespaces are not allowed.
std::optional<std::string> machine_name_with_host_name(const std::string& host_name) {
  std::array<int, 2> pipe_fds{};
  if (::pipe(pipe_fds.data()) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // A plain unshare needs privilege. Adding a new user namespace gives the child that privilege
    // inside it where unprivileged namespaces are allowed.
    const bool in_namespace =
        ::unshare(CLONE_NEWUTS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) == 0;
    // _exit skips the inherited test framework's exit handlers and buffers. Codes 3 and 4 mark
    // setup failure and a short write, and the parent maps both to std::nullopt.
    if (!in_namespace || ::sethostname(host_name.data(), host_name.size()) != 0) ::_exit(3);
    const std::string name = machine_name();
    const bool written =
        ::write(pipe_fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string out;
  std::array<char, 512> buffer{};
  // The parent closed its write end, so read sees end of file once the child exits. If fork failed
  // there is no writer at all, and the loop ends at once.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;) {
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(MachineName, KernelHostNameEmptyOrNotUtf8) {
  const testing::ScopedEnv computername("COMPUTERNAME", std::nullopt);
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},
      {"box\xff", "box\uFFFD"},
  };
  for (const auto& [host_name, expected] : cases) {
    SCOPED_TRACE(host_name);
    const auto name = machine_name_with_host_name(host_name);
    // Skipping here ends the whole test, so a later case does not run either.
    if (!name) GTEST_SKIP() << "no UTS namespace of its own for a child process here";
    EXPECT_EQ(*name, expected);
  }
}

TEST(FormatTrailers, ValuesAreCutToTheirFirstLineWithoutTrailingBlanks) {
  GitProvenance p;
  p.machine = "  box\r\nsecond line";
  p.project = "proj \t";
  // Each value is cut at its first line break and loses trailing blanks, but keeps leading ones: "
  // box\r\nsecond line" gives "  box". A lone carriage return is no line break, so "subject\rwith
  // cr" stays whole.
  EXPECT_EQ(format_trailers(p), "Machine:   box\nProject: proj");
  p.branch = "main\n";
  p.head_sha = "";
  p.head_subject = "subject\rwith cr";
  // Once branch and subject are set, all five lines appear, including an empty head_sha as a bare
  // "Head-SHA: ".
  EXPECT_EQ(
      format_trailers(p),
      "Machine:   box\nProject: proj\nBranch: main\nHead-SHA: \nHead-Subject: subject\rwith cr");
}

}  // namespace
}  // namespace kiv
