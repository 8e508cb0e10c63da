// The store on machines set up the way people set them up: a global git
// configuration with no identity, with signing, with hooks of its own, and a
// shell whose environment points git at another repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The whole life of a synced agent: first request on a fresh home, two
// payloads, and a remote branch that moved in between, so that the sync has
// to replay the agent's commit (a rebase writes commits too).
void synced_agent_life(const fs::path& home) {
  const fs::path remote = home / "remote.git";
  testing::init_bare_remote(remote);
  // A remote on this machine runs its side of a push with the user's global
  // configuration; its hooks are the remote's business, not the store's.
  testing::git_ok(remote, {"config", "core.hooksPath", "/dev/null"});
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  const auto worktree = ensure_worktree("tovan");
  ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
  testing::write_text(*worktree / "first.md", "first\n");
  const auto first = commit_agent_payload("tovan", {"first.md"}, "first");
  ASSERT_TRUE(first.has_value()) << first.error().debug();

  // The other machine's git is not the subject: no signing, no hooks there.
  const fs::path other = home / "other";
  const std::vector<std::string> plain{"-c", "core.hooksPath=/dev/null", "-c",
                                       "commit.gpgSign=false"};
  const auto plain_git = [&plain](const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), plain.begin(), plain.end());
    return testing::git_ok(dir, args);
  };
  plain_git(home, {"clone", "-q", "-b", "a-tovan", remote.native(), other.native()});
  testing::write_text(other / "elsewhere.md", "from elsewhere\n");
  plain_git(other, {"add", "elsewhere.md"});
  plain_git(other, {"commit", "-q", "-m", "elsewhere"});
  plain_git(other, {"push", "-q", "origin", "a-tovan"});

  testing::write_text(*worktree / "second.md", "second\n");
  const auto second = commit_agent_payload("tovan", {"second.md"}, "second");
  ASSERT_TRUE(second.has_value()) << second.error().debug();

  EXPECT_EQ(testing::subjects(remote, "a-tovan"),
            (std::vector<std::string>{"second", "elsewhere", "first", "init: tracked seed"}));
  EXPECT_EQ(testing::rev(remote, "a-tovan"), testing::rev(*worktree, "a-tovan"));
  EXPECT_EQ(testing::git_ok(*worktree, {"log", "--format=%an <%ae> %cn <%ce>", "-1"}),
            "kiv-bootstrap <kiv-bootstrap@kiv.invalid> kiv-bootstrap <kiv-bootstrap@kiv.invalid>\n");
  EXPECT_EQ(testing::git_ok(*worktree, {"log", "--format=%G?", "-1"}), "N\n");  // not signed
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 0U) << s.last_failure_reason.value_or("");
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_FALSE(linked_rebase_in_progress(*worktree));
}

// Each row is the user's global configuration (GIT_CONFIG_GLOBAL). Hooks
// leave a mark when they run; none may run for a command of the store, and
// none may fail or stall one.
TEST(UserGitConfiguration, NeitherStopsNorStallsNorSignsTheStoresCommits) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir setup("kiv-user-");
  const fs::path marks = setup.path() / "marks";
  const fs::path failing_hooks = setup.path() / "failing-hooks";
  const fs::path slow_hooks = setup.path() / "slow-hooks";
  fs::create_directories(marks);
  for (const auto& [dir, body] : {std::pair{failing_hooks, std::string("exit 1")},
                                  std::pair{slow_hooks, std::string("sleep 2")}}) {
    fs::create_directories(dir);
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout",
                             "post-rewrite", "pre-rebase", "pre-push", "reference-transaction",
                             "pre-auto-gc", "post-index-change"}) {
      testing::write_text(dir / hook, "#!/bin/sh\ntouch '" + (marks / hook).native() + "'\n" + body + "\n");
      fs::permissions(dir / hook, fs::perms::owner_all);
    }
  }
  const fs::path signer = setup.path() / "failing-signer";
  testing::write_text(signer, "#!/bin/sh\necho 'gpg: no secret key' >&2\nexit 2\n");
  fs::permissions(signer, fs::perms::owner_all);

  const struct {
    const char* name;
    std::string config;
  } machines[] = {
      {"no identity at all", "[user]\n\tuseConfigOnly = true\n"},
      {"signing with a signer that fails",
       "[user]\n\tname = someone\n\temail = someone@example.com\n"
       "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + signer.native() + "\n"},
      {"hooks that fail", "[core]\n\thooksPath = " + failing_hooks.native() + "\n"},
      {"hooks that take two seconds", "[core]\n\thooksPath = " + slow_hooks.native() + "\n"},
  };
  for (const auto& machine : machines) {
    SCOPED_TRACE(machine.name);
    const testing::TempHome home;
    const fs::path global = home.path() / "gitconfig";
    testing::write_text(global, machine.config);
    const testing::ScopedEnv config("GIT_CONFIG_GLOBAL", global.native());

    synced_agent_life(home.path());

    std::vector<std::string> ran;
    for (const auto& mark : fs::directory_iterator(marks)) ran.push_back(mark.path().filename());
    EXPECT_TRUE(ran.empty()) << ::testing::PrintToString(ran);
    fs::remove_all(marks);
    fs::create_directories(marks);
  }
}

// What the user's own settings would change if they reached the store's
// commands: files their ignore rules name left out of a commit, payload
// bytes converted on the way in or out (and so different on each machine),
// output in colour or without untracked files, a rebase that stashes. Each
// row is the user's global configuration (GIT_CONFIG_GLOBAL, and the
// default ignore and attributes files under XDG_CONFIG_HOME). A commit and a
// synced commit that takes in another machine's file must each succeed,
// with every byte as written, in the repository, on the remote and in the
// worktree.
TEST(UserGitConfiguration, TheUsersSettingsChangeNeitherWhatTheStoreDoesNorItsBytes) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempDir setup("kiv-user-");
  const fs::path ignore = setup.path() / "ignore";
  testing::write_text(ignore, "*.log\n");
  const fs::path crlf = setup.path() / "attributes";
  testing::write_text(crlf, "* text=auto eol=crlf\n");
  const fs::path xdg_ignore = setup.path() / "xdg-ignore";
  fs::create_directories(xdg_ignore / "git");
  testing::write_text(xdg_ignore / "git" / "ignore", "*.log\n");
  const fs::path xdg_crlf = setup.path() / "xdg-crlf";
  fs::create_directories(xdg_crlf / "git");
  testing::write_text(xdg_crlf / "git" / "attributes", "* text=auto eol=crlf\n");
  const fs::path empty_xdg = setup.path() / "xdg-empty";
  fs::create_directories(empty_xdg);
  const fs::path signer = setup.path() / "failing-signer";
  testing::write_text(signer, "#!/bin/sh\nexit 2\n");
  fs::permissions(signer, fs::perms::owner_all);

  const struct {
    const char* name;
    std::string config;
    fs::path xdg;
  } machines[] = {
      {"*.log in the default global ignore file", "", xdg_ignore},
      {"*.log in core.excludesFile", "[core]\n\texcludesFile = " + ignore.native() + "\n",
       empty_xdg},
      {"CRLF rules in core.attributesFile", "[core]\n\tattributesFile = " + crlf.native() + "\n",
       empty_xdg},
      {"CRLF rules in the default global attributes file", "", xdg_crlf},
      {"core.autocrlf=true", "[core]\n\tautocrlf = true\n", empty_xdg},
      {"status.showUntrackedFiles=no", "[status]\n\tshowUntrackedFiles = no\n", empty_xdg},
      {"color.ui=always", "[color]\n\tui = always\n", empty_xdg},
      {"rebase.autoStash=true", "[rebase]\n\tautoStash = true\n", empty_xdg},
      {"init.defaultBranch=trunk", "[init]\n\tdefaultBranch = trunk\n", empty_xdg},
      {"pushes signed with a signer that fails",
       "[push]\n\tgpgSign = true\n[gpg]\n\tprogram = " + signer.native() + "\n", empty_xdg},
  };
  const std::string log_bytes = "one\r\ntwo\n";
  const std::string notes_bytes = "a\nb\n";
  const std::string theirs_bytes = "x\r\ny\n";
  for (const auto& machine : machines) {
    SCOPED_TRACE(machine.name);
    const testing::TempHome home;
    const fs::path global = home.path() / "gitconfig";
    testing::write_text(global, machine.config);
    const fs::path remote = home.path() / "remote.git";
    testing::init_bare_remote(remote);
    ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
    const auto as_the_user = [&](const std::function<void()>& work) {
      const testing::ScopedEnv config("GIT_CONFIG_GLOBAL", global.native());
      const testing::ScopedEnv xdg("XDG_CONFIG_HOME", machine.xdg.native());
      work();
    };
    fs::path worktree;
    bool committed = false;
    as_the_user([&] {
      const auto made = ensure_worktree("tovan");
      if (!made) return ADD_FAILURE() << made.error().debug();
      worktree = *made;
      testing::write_text(worktree / "daemon.log", log_bytes);
      testing::write_text(worktree / "notes.md", notes_bytes);
      const auto done = commit_agent_payload("tovan", {"daemon.log", "notes.md"}, "first");
      if (!done) return ADD_FAILURE() << done.error().debug();
      committed = true;
    });
    if (!committed) continue;
    // The other machine, with a git of its own that converts nothing.
    const fs::path other = home.path() / "other";
    testing::git_ok(home.path(), {"clone", "-q", "-b", "a-tovan", remote.native(), other.native()});
    testing::write_text(other / "theirs.txt", theirs_bytes);
    testing::git_ok(other, {"add", "theirs.txt"});
    testing::git_ok(other, {"commit", "-q", "-m", "theirs"});
    testing::git_ok(other, {"push", "-q", "origin", "a-tovan"});
    as_the_user([&] {
      testing::write_text(worktree / "daemon.log", log_bytes + "three\r\n");
      const auto done = commit_agent_payload("tovan", {"daemon.log"}, "second");
      EXPECT_TRUE(done.has_value()) << done.error().debug();
    });

    EXPECT_TRUE(testing::sync_health_is_clean());
    EXPECT_EQ(testing::rev(remote, "a-tovan"), testing::rev(worktree, "a-tovan"));
    for (const auto& [path, bytes] : {std::pair{"daemon.log", log_bytes + "three\r\n"},
                                      std::pair{"notes.md", notes_bytes},
                                      std::pair{"theirs.txt", theirs_bytes}}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(testing::git_ok(remote, {"cat-file", "blob", std::string("a-tovan:") + path}),
                bytes);
      EXPECT_EQ(testing::slurp(worktree / path), bytes);
    }
    EXPECT_EQ(testing::git_ok(worktree, {"status", "--porcelain"}), "");
    EXPECT_FALSE(testing::has_ref(worktree, "refs/stash"));
  }
}

// A shell inside a hook of the user's project has GIT_DIR, GIT_INDEX_FILE and
// friends pointing at that project, and maybe an identity of its own. Every
// public operation leaves that repository alone and commits as the store.
TEST(UserEnvironment, VariablesPointingAtAnotherRepositoryChangeNothingThere) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const testing::TempHome home;
  const fs::path decoy = home.path() / "project";
  fs::create_directories(decoy);
  testing::git_ok(decoy, {"init", "-q", "-b", "trunk"});
  testing::commit_file(decoy, "readme.md", "the user's project\n", "project start");
  const auto snapshot = [&decoy] {
    return testing::git_ok(decoy, {"for-each-ref", "--format=%(refname) %(objectname)"}) +
           testing::slurp(decoy / ".git" / "HEAD") + testing::slurp(decoy / ".git" / "config") +
           testing::slurp(decoy / ".git" / "index") +
           testing::git_ok(decoy, {"count-objects", "-v"});
  };
  const std::string before = snapshot();
  const fs::path remote = home.path() / "remote.git";
  testing::init_bare_remote(remote);
  ASSERT_TRUE(save_sync_settings(testing::sync_enabled_to(remote.native())).has_value());
  // A legacy file, so that the migration runs too.
  fs::create_directories(home.path() / "psyche" / "tracked");
  testing::write_text(home.path() / "psyche" / "tracked" / "nox.log", "old log\n");

  {
    const testing::ScopedEnv dir("GIT_DIR", (decoy / ".git").native());
    const testing::ScopedEnv work_tree("GIT_WORK_TREE", decoy.native());
    const testing::ScopedEnv index("GIT_INDEX_FILE", (decoy / ".git" / "index").native());
    const testing::ScopedEnv objects("GIT_OBJECT_DIRECTORY", (decoy / ".git" / "objects").native());
    const testing::ScopedEnv common("GIT_COMMON_DIR", (decoy / ".git").native());
    const testing::ScopedEnv ns("GIT_NAMESPACE", "decoy");
    const testing::ScopedEnv author("GIT_AUTHOR_NAME", "decoy author");
    const testing::ScopedEnv author_email("GIT_AUTHOR_EMAIL", "author@decoy.invalid");
    const testing::ScopedEnv committer("GIT_COMMITTER_NAME", "decoy committer");
    const testing::ScopedEnv committer_email("GIT_COMMITTER_EMAIL", "committer@decoy.invalid");
    const testing::ScopedEnv params("GIT_CONFIG_PARAMETERS", "'user.name'='decoy params'");
    // A thread of its own: the migration runs once per thread.
    std::thread([&] {

    ASSERT_TRUE(ensure_seed_repo().has_value());
    const auto worktree = ensure_worktree("tovan");
    ASSERT_TRUE(worktree.has_value()) << worktree.error().debug();
    ASSERT_TRUE(ensure_member_worktree(TrackedKind::Project, "kiv").has_value());
    testing::write_text(*worktree / "test.md", "payload\n");
    testing::write_text(*worktree / "loose.md", "uncommitted\n");
    const auto committed = commit_agent_payload("tovan", {"test.md"}, "payload");
    ASSERT_TRUE(committed.has_value()) << committed.error().debug();
    wire_origin(*worktree);
    post_commit_sync("a-tovan", *worktree);
    static_cast<void>(reconcile_with_remote("a-tovan", *worktree));
    static_cast<void>(push_to_remote("a-tovan", *worktree));
    EXPECT_FALSE(abort_interrupted_rebase(*worktree));
    clear_stale_index_lock("tovan");
    EXPECT_EQ(testing::slurp(*worktree / "loose.md"), "uncommitted\n");
    }).join();
  }

  EXPECT_EQ(snapshot(), before);
  const fs::path seed = home.path() / "psyche" / "tracked" / "seed";
  EXPECT_EQ(testing::git_ok(seed, {"log", "--format=%an %cn", "main"}),
            "kiv-bootstrap kiv-bootstrap\n");
  EXPECT_EQ(testing::git_ok(seed, {"log", "--format=%s|%an|%cn", "a-tovan"}),
            "payload|kiv-bootstrap|kiv-bootstrap\ninit: tracked seed|kiv-bootstrap|kiv-bootstrap\n");
  EXPECT_EQ(testing::git_ok(seed, {"show", "a-nox:daemon.log"}), "old log\n");
  EXPECT_EQ(testing::rev(remote, "a-tovan"), testing::rev(seed, "a-tovan"));
}

}  // namespace
}  // namespace kiv
