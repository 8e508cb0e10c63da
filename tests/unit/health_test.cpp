// Classification of sync outcomes and the health fields they leave.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "common/test_support.hpp"
#include "kiv/owlery.hpp"
#include "kiv/sync.hpp"
#include "sync/retry_window.hpp"

namespace kiv {
namespace {

// A fixed clock passed to record_sync_outcome, so every expected retry time follows from it: one
// failure before becomes two, backoff_for(2) is 300 s, and the retry lands five minutes after it.
constexpr const char* kNow = "2025-03-01T12:00:00Z";
// The largest count, to check that the failure counter stays there instead of wrapping to zero.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// What a failure was before the outcome: fields that success clears, and
// fields that nothing here may touch.
SyncSettings before_with(std::uint32_t failures) {
  // Every field holds a value other than its default, so comparing the whole record after an
  // outcome catches any field changed that should not be; the prompt, remind and ack times and
  // recovered_aborts are never touched by an outcome.
  SyncSettings s;
  s.state = SyncState::Enabled;
  s.remote_url = "git://127.0.0.1/r.git";
  s.last_prompted_ts = "2024-01-01T00:00:00Z";
  s.remind_after_ts = "2024-01-02T00:00:00Z";
  s.acked_ts = "2024-01-03T00:00:00Z";
  s.recovered_aborts = 7;
  s.consecutive_failures = failures;
  s.last_failure_ts = "2025-02-28T00:00:00Z";
  s.last_failure_reason = "timeout";
  s.next_retry_after_ts = "2025-02-28T00:01:00Z";
  return s;
}

// Twelve outcomes, four starting counts and three steps: 144 combinations, each in a fresh home,
// each checked against the full expected record.
TEST(RecordSyncOutcome, EveryKindAtEveryCountFromEitherStep) {
  const struct {
    const char* name;
    GitOutput outcome;
    const char* reason;  // nullptr: success
    bool remote_missing_on_push;
    // The reason from a fetch or a push, where it differs: nullptr, the same.
    const char* reason_from_the_remote = nullptr;
  } outcomes[] = {
      {"success", std::string("pushed"), nullptr, false},
      {"spawn failed", std::unexpected(GitError::spawn_failed()), "spawn-failed", false},
      {"timed out", std::unexpected(GitError::timed_out()), "timeout", false},
      {"non-zero exit, text trimmed",
       std::unexpected(GitError::non_zero_exit("\n fatal: unable to connect \n")),
       "nonzero: fatal: unable to connect", false},
      {"wait failed", std::unexpected(GitError::wait_failed(IoError::from_errno(EIO))),
       "io: Input/output error", false},
      {"wait failed with the runner's note: the system's message is kept",
       std::unexpected(GitError::wait_failed(IoError::from_errno(ECHILD, "reaping git failed"))),
       "io: No child processes", false},
      {"hosting service says repository not found",
       std::unexpected(GitError::non_zero_exit("remote: Repository not found.\n")),
       "nonzero: remote: Repository not found.", true},
      {"git's words for an HTTP 404",
       std::unexpected(GitError::non_zero_exit(
           "fatal: repository 'http://127.0.0.1:8080/git/gone.git/' not found\n")),
       "nonzero: fatal: repository 'http://127.0.0.1:8080/git/gone.git/' not found", true},
      {"404 in a commit subject and an abbreviated hash",
       std::unexpected(
           GitError::non_zero_exit("error: could not apply 4040abc... notes on the 404 page\n")),
       "nonzero: error: could not apply 4040abc... notes on the 404 page", false},
      {"404 in the path of a remote that refuses the push",
       std::unexpected(GitError::non_zero_exit(
           "To /srv/git/r404.git\n ! [remote rejected] a-tovan -> a-tovan (pre-receive hook "
           "declined)\nerror: failed to push some refs to '/srv/git/r404.git'\n")),
       "nonzero: To /srv/git/r404.git\n ! [remote rejected] a-tovan -> a-tovan (pre-receive hook "
       "declined)\nerror: failed to push some refs to '/srv/git/r404.git'",
       false},
      {"lower-case words are an ordinary failure",
       std::unexpected(GitError::non_zero_exit("fatal: repository not found\n")),
       "nonzero: fatal: repository not found", false},
      {"ssh refused the key: credentials wanted, from the remote only",
       std::unexpected(GitError::non_zero_exit(
           "nobody@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from "
           "remote repository.\n\nPlease make sure you have the correct access rights\nand the "
           "repository exists.\n")),
       "nonzero: nobody@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from "
       "remote repository.\n\nPlease make sure you have the correct access rights\nand the "
       "repository exists.",
       false,
       "credentials-wanted: nobody@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not "
       "read from remote repository.\n\nPlease make sure you have the correct access rights\nand "
       "the repository exists."},
  };
  // after_failure is before plus one, except at kMax where it stays; next_retry is kNow plus
  // backoff_for(after_failure), e.g. 5 becomes 6, whose backoff is a full day.
  const struct {
    std::uint32_t before;
    std::uint32_t after_failure;
    const char* next_retry;
  } counts[] = {
      {0, 1, "2025-03-01T12:01:00Z"},
      {1, 2, "2025-03-01T12:05:00Z"},
      {5, 6, "2025-03-02T12:00:00Z"},
      {kMax, kMax, "2025-03-02T12:00:00Z"},
  };
  const struct {
    const char* name;
    SyncStep step;
  } steps[] = {{"push", SyncStep::Push}, {"fetch", SyncStep::Fetch}, {"rebase", SyncStep::Rebase}};
  for (const auto& o : outcomes) {
    for (const auto& c : counts) {
      for (const auto& step : steps) {
        SCOPED_TRACE(std::string(o.name) + " from a " + step.name + " after " +
                     std::to_string(c.before) + " failures");
        // A fresh home per combination keeps one combination's written settings from becoming the
        // next one's starting record.
        const testing::TempHome home;
        ASSERT_TRUE(save_sync_settings(before_with(c.before)).has_value());

        // The outcome is recorded against the settings saved just above, read back from the file
        // below.
        record_sync_outcome(step.step, o.outcome, kNow);

        SyncSettings expected = before_with(c.before);
        // A success clears the count and the failure fields but keeps the state, the remote and
        // the prompt fields.
        if (o.reason == nullptr) {
          expected.consecutive_failures = 0;
          expected.last_failure_ts.reset();
          expected.last_failure_reason.reset();
          expected.next_retry_after_ts.reset();
        } else if (o.remote_missing_on_push && step.step == SyncStep::Push) {
          expected.state = SyncState::Failing;
          expected.last_failure_ts = kNow;
          expected.last_failure_reason = "remote-404";
        } else {
          expected.consecutive_failures = c.after_failure;
          expected.last_failure_ts = kNow;
          // The credentials-wanted reason is only given for the steps that talk to the remote; a
          // rebase with the same text keeps the plain nonzero reason.
          expected.last_failure_reason =
              o.reason_from_the_remote != nullptr && step.step != SyncStep::Rebase
                  ? o.reason_from_the_remote
                  : o.reason;
          expected.next_retry_after_ts = c.next_retry;
        }
        // Comparing the whole record also proves that no field outside these branches was touched.
        EXPECT_EQ(load_sync_settings(), expected);
      }
    }
  }
}

// With no time given the clock is read; since the stored form is fixed-width, comparing text
// brackets it between two readings, and the first failure's wait is backoff_for(1), 60 s.
TEST(RecordSyncOutcome, UsesTheClockWhenNoTimeIsGiven) {
  const testing::TempHome home;
  const std::string before = utc_now_text();
  record_sync_outcome(SyncStep::Push, std::unexpected(GitError::timed_out()));
  const std::string after = utc_now_text();
  const SyncSettings s = load_sync_settings();
  ASSERT_TRUE(s.last_failure_ts.has_value());
  EXPECT_LE(before, *s.last_failure_ts);
  EXPECT_LE(*s.last_failure_ts, after);
  EXPECT_EQ(testing::recorded_retry_wait(s), std::chrono::seconds(60));
}

// A section the store cannot read belongs to someone who knows more than the
// store (a newer wider tool's state "paused", say): no outcome and no count
// of the store replaces it with a default record, which would lose its
// remote_url and everything else in it.
TEST(RecordSyncOutcome, ASectionTheStoreCannotReadIsNeverReplaced) {
  // Capture-less lambdas convert to the plain function pointer; each writes sync health in its own
  // way over the same unreadable section.
  const struct {
    const char* name;
    void (*record)(const std::filesystem::path& home);
  } recorders[] = {
      {"a failed push",
       [](const std::filesystem::path&) {
         record_sync_outcome(SyncStep::Push, std::unexpected(GitError::timed_out()));
       }},
      {"a success",
       [](const std::filesystem::path&) { record_sync_outcome(SyncStep::Push, "ok"); }},
      {"a remote-missing answer",
       [](const std::filesystem::path&) {
         record_sync_outcome(
             SyncStep::Push,
             std::unexpected(GitError::non_zero_exit("remote: Repository not found.\n")));
       }},
      {"a recovered rebase",
       [](const std::filesystem::path& home) {
         // With git taken off PATH and a rebase-merge directory in place, abort_interrupted_rebase
         // is expected to report a recovery, which must still leave the section alone.
         const testing::FakeBin no_git(/*keep_path=*/false);
         std::filesystem::create_directories(home / "wt" / ".git" / "rebase-merge");
         EXPECT_TRUE(abort_interrupted_rebase(home / "wt"));
       }},
  };
  // Three sections the store cannot read: a state it does not know, a count written as text, and
  // null.
  const std::string sections[] = {
      R"("sync": {"state": "paused", "remote_url": "https://example.com/r.git", "consecutive_failures": 2})",
      R"("sync": {"state": "enabled", "remote_url": "https://example.com/r.git", "consecutive_failures": "2"})",
      R"("sync": null)",
  };
  for (const auto& recorder : recorders) {
    for (const std::string& section : sections) {
      SCOPED_TRACE(std::string(recorder.name) + " over " + section);
      const testing::TempHome home;
      // A key outside sync rides along, so the file must come back byte for byte, not merely keep
      // its sync section.
      const std::string text = "{\n  \"theme\": \"dark\",\n  " + section + "\n}";
      testing::write_text(home.path() / "settings.json", text);
      recorder.record(home.path());
      EXPECT_EQ(testing::slurp(home.path() / "settings.json"), text);
    }
  }
}

// 0 and 1 both wait 60 s, then 300, 900, 3600 and 21600, and from 6 failures on, kMax included,
// the wait stays at a day.
TEST(SyncHealth, BackoffTable) {
  const std::pair<std::uint32_t, long> table[] = {{0, 60},    {1, 60},    {2, 300},
                                                  {3, 900},   {4, 3600},  {5, 21600},
                                                  {6, 86400}, {7, 86400}, {kMax, 86400}};
  for (const auto& [count, seconds] : table) {
    SCOPED_TRACE(count);
    EXPECT_EQ(backoff_for(count).count(), seconds);
  }
}

// next_retry_time adds the backoff to a readable time and writes UTC with Z in whole seconds: a
// fraction is dropped, an offset of +02:00 is moved back to Z, and year ends and leap days roll
// over; text it cannot read, such as a day that does not exist or a space for T, comes back
// unchanged.
TEST(SyncHealth, NextRetryTime) {
  using std::chrono::seconds;
  const struct {
    std::string now;
    long backoff;
    std::string expected;
  } cases[] = {
      {"2025-03-01T12:00:00Z", 60, "2025-03-01T12:01:00Z"},
      {"2025-12-31T23:59:30Z", 86400, "2026-01-01T23:59:30Z"},
      {"2024-02-28T12:00:00Z", 86400, "2024-02-29T12:00:00Z"},
      {"2025-03-01T12:00:00.75Z", 60, "2025-03-01T12:01:00Z"},
      {"2025-03-01T14:00:00+02:00", 60, "2025-03-01T12:01:00Z"},
      {"not a time", 60, "not a time"},
      {"2025-02-30T12:00:00Z", 60, "2025-02-30T12:00:00Z"},
      {"2025-03-01 12:00:00Z", 60, "2025-03-01 12:00:00Z"},
      {"", 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(next_retry_time(c.now, seconds(c.backoff)), c.expected);
  }
}

// Case matters and so does place: a hosting phrase counts anywhere in the text, while git's own
// 404 words count only as a whole line of their own, with an optional CR, and with a quoted name
// between both quotes; a bare 404 never counts.
TEST(SyncHealth, RemoteMissingTest) {
  const std::pair<const char*, bool> cases[] = {
      // A hosting service's answers, anywhere in the text.
      {"remote: Repository not found.", true},
      {"ERROR: Repository not found", true},
      {"remote: Repository is archived", true},
      {"warning: redirecting\nremote: Repository not found.\n", true},
      // git's own words for an HTTP 404, on a line of their own.
      {"fatal: repository 'http://127.0.0.1:8080/git/gone.git/' not found", true},
      {"fatal: repository 'http://127.0.0.1:8080/git/gone.git/' not found\n", true},
      {"fatal: repository 'http://127.0.0.1:8080/git/gone.git/' not found\r\n", true},
      {"warning: x\nfatal: repository 'x' not found\nmore\n", true},
      // 404 alone is not the server's answer.
      {"404", false},
      {"error: RPC failed; HTTP 404 curl 22 The requested URL returned error: 404", false},
      {"error: could not apply 4040abc... notes on the 404 page", false},
      {"To git://127.0.0.1:40404/r.git\n ! [remote rejected] a -> a (pre-receive hook declined)",
       false},
      // The same words in another case, in another place or cut short.
      {"fatal: repository not found", false},
      {"remote: repository not found", false},
      {"fatal: Repository 'x' not found", false},
      {"remote: fatal: repository 'x' not found", false},
      {"fatal: repository 'x' not found.", false},
      {"fatal: repository ' not found", false},
      // What `git daemon` and a path remote say.
      {"fatal: remote error: no such repository: /missing.git", false},
      {"fatal: '/srv/missing.git' does not appear to be a git repository\n"
       "fatal: Could not read from remote repository.",
       false},
      {"fatal: unable to access: Connection refused", false},
      {"", false},
  };
  for (const auto& [text, missing] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_remote_missing(text), missing);
  }
}

// An ssh refusal counts when Permission denied is followed by its method list in parentheses;
// Authentication failed and Host key verification failed count only in git's own case, while a
// refused prompt counts by its terminal prompts disabled ending, as the lower-case username row
// shows.
TEST(SyncHealth, WantsCredentialsTest) {
  const std::pair<const char*, bool> cases[] = {
      // What git 2.39 and OpenSSH 9.2 said to the store's fetch and push
      // (the prompt tests of the fault suite, against servers on 127.0.0.1).
      {"Host key verification failed.\r\nfatal: Could not read from remote repository.\n\n"
       "Please make sure you have the correct access rights\nand the repository exists.\n",
       true},
      {"nobody@127.0.0.1: Permission denied (publickey).\r\nfatal: Could not read from remote "
       "repository.\n\nPlease make sure you have the correct access rights\nand the repository "
       "exists.\n",
       true},
      {"fatal: could not read Username for 'http://127.0.0.1:38011': terminal prompts disabled\n",
       true},
      {"fatal: could not read Password for 'http://kiv@127.0.0.1:38011': terminal prompts "
       "disabled\n",
       true},
      {"fatal: Authentication failed for 'http://127.0.0.1:38011/git/remote.git/'\n", true},
      // Other servers' and methods' words.
      {"remote: HTTP Basic: Access denied\nfatal: Authentication failed for "
       "'https://gitlab.example/r.git/'\n",
       true},
      {"git@host: Permission denied (publickey,password).\r\n", true},
      {"u@host: Permission denied (password).\r\n", true},
      {"u@host: Permission denied (keyboard-interactive).\r\n", true},
      {"u@host: Permission denied (gssapi-with-mic,publickey).\r\n", true},
      // Near misses: a remote that refuses a known user, local permissions,
      // an unreachable host, the same words in another case.
      {"fatal: unable to access 'http://127.0.0.1:38011/git/r.git/': The requested URL returned "
       "error: 403\n",
       false},
      {"fatal: remote error: access denied or repository not exported: /r.git\n", false},
      {"error: unable to create temporary file: Permission denied\n", false},
      {"error: insufficient permission for adding an object to repository database "
       "./objects\n",
       false},
      {"ssh: connect to host 127.0.0.1 port 22: Connection refused\r\nfatal: Could not read from "
       "remote repository.\n",
       false},
      {"Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\r\n",
       false},
      {"fatal: Could not read from remote repository.\n", false},
      {"fatal: could not read username for 'x': terminal prompts disabled", true},
      {"fatal: could not read username for 'x'", false},
      {"authentication failed", false},
      {"host key verification failed", false},
      {"Permission denied", false},
      {"", false},
  };
  for (const auto& [text, wanted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wants_credentials(text), wanted);
  }
}

// settings.json stays readable, but write_atomic's temporary file beside it
// cannot be made: a directory has its name. Unlike a mode, root cannot
// ignore that.
class UnwritableSettings {
 public:
  // The directory takes the name write_atomic would give its temporary file in this process and
  // thread, and an entry inside keeps it from being an empty directory.
  explicit UnwritableSettings(const std::filesystem::path& home)
      : blocker_(home / ("settings.json.tmp." + std::to_string(::getpid()) + "." +
                         std::to_string(::gettid()))) {
    std::filesystem::create_directories(blocker_ / "x");
  }
  // Not copyable, so one destructor alone removes the blocker.
  UnwritableSettings(const UnwritableSettings&) = delete;
  UnwritableSettings& operator=(const UnwritableSettings&) = delete;
  // Removing it on scope exit makes the settings file writable again even when an expectation
  // inside the scope failed.
  ~UnwritableSettings() { std::filesystem::remove_all(blocker_); }

 private:
  std::filesystem::path blocker_;
};

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The failures in a row go on counting in the process while the file cannot
// take them, hold the sync back for that file only, go into the file once it
// can take them again, and a success forgets them.
TEST(RecordSyncOutcome, AnOutcomeTheFileCannotTakeBacksOffInThisProcess) {
  // Two failures are in the file before it becomes unwritable, so the process's count starts from
  // there.
  const testing::TempHome home;
  ASSERT_TRUE(save_sync_settings(before_with(2)).has_value());
  const std::filesystem::path file = settings_path();
  const std::string text = testing::slurp(file);
  const GitOutput timed_out = std::unexpected(GitError::timed_out());
  // The expected in-process record, keyed by the settings file it stands in for.
  const auto kept = [&file](std::uint32_t failures, const char* next_retry) {
    return std::optional(detail::UnsavedBackoff{file, failures, next_retry});
  };
  {
    const UnwritableSettings blocked(home.path());
    testing::CapturedStderr err;

    // Two in the file become three in the process; backoff_for(3) is 900 s, so the retry is a
    // quarter hour after kNow.
    record_sync_outcome(SyncStep::Push, timed_out, kNow);
    EXPECT_EQ(detail::unsaved_backoff(file), kept(3, "2025-03-01T12:15:00Z"));
    // A fetch adds to the same count: four failures wait 3600 s.
    record_sync_outcome(SyncStep::Fetch, timed_out, kNow);
    EXPECT_EQ(detail::unsaved_backoff(file), kept(4, "2025-03-01T13:00:00Z"));
    // It cannot stop sync, so it backs off like any other failure.
    record_sync_outcome(
        SyncStep::Push,
        std::unexpected(GitError::non_zero_exit("remote: Repository not found.\n")), kNow);
    // Five failures wait 21600 s, six hours after kNow.
    EXPECT_EQ(detail::unsaved_backoff(file), kept(5, "2025-03-01T18:00:00Z"));

    // None of these failures reached the file.
    EXPECT_EQ(testing::slurp(file), text);
    // At most once per process (this process may have written it before).
    const std::string written = err.text();
    // The warning is printed at most once per process, so this process may already have used it
    // and printed nothing here.
    EXPECT_LE(count_of(written, "WARNING: sync health cannot be recorded"), 1U) << written;
    if (!written.empty()) {
      EXPECT_EQ(written, "WARNING: sync health cannot be recorded in " + normalize_path(file) +
                             ": Is a directory (backing off in this process only)\n");
    }
  }

  // Sync is held back while now is before the later of the file's retry time and the process's own
  // (six hours after kNow), released at that moment, and never for another settings file.
  const struct {
    std::optional<std::string> file_retry;
    std::filesystem::path settings;
    const char* now;
    bool held;
  } gates[] = {
      {std::nullopt, file, kNow, true},
      {std::nullopt, file, "2025-03-01T17:59:59Z", true},
      {std::nullopt, file, "2025-03-01T18:00:00Z", false},
      {std::nullopt, home.path() / "elsewhere" / "settings.json", kNow, false},
      {"2025-03-01T11:00:00Z", file, kNow, true},                     // the process's is later
      {"2025-03-02T00:00:00Z", file, "2025-03-01T19:00:00Z", true},  // the file's is later
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.settings.native() + " at " + g.now);
    EXPECT_EQ(detail::sync_held_back(g.file_retry, g.settings, g.now), g.held);
  }

  // Writable again: the count goes on in the file, and the process forgets.
  record_sync_outcome(SyncStep::Push, timed_out, kNow);
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 6U);
  EXPECT_EQ(s.next_retry_after_ts, "2025-03-02T12:00:00Z");
  EXPECT_EQ(detail::unsaved_backoff(file), std::nullopt);

  // A success that cannot be saved still opens the way.
  {
    // Unwritable again: the file's six become seven in the process, still a full day's wait.
    const UnwritableSettings blocked(home.path());
    const testing::CapturedStderr err;
    record_sync_outcome(SyncStep::Push, timed_out, kNow);
    EXPECT_EQ(detail::unsaved_backoff(file), kept(7, "2025-03-02T12:00:00Z"));
    // A success clears the in-process record even though the file keeps its six failures, as
    // checked below.
    record_sync_outcome(SyncStep::Push, std::string("pushed"), kNow);
    EXPECT_EQ(detail::unsaved_backoff(file), std::nullopt);
  }
  EXPECT_EQ(load_sync_settings().consecutive_failures, 6U);
}

// The window is open only when both times are readable and now is strictly earlier; lower-case t
// and z are read, offsets are honoured, a fraction is dropped, and a missing offset, a month 13 or
// a trailing space makes the retry time unreadable, which closes the window.
TEST(RetryWindow, OpenOnlyBeforeAReadableRetryTime) {
  const struct {
    std::optional<std::string> next_retry;
    const char* now;
    bool open;
  } cases[] = {
      {std::nullopt, "2025-03-01T12:00:00Z", false},
      {"2025-03-01T12:00:01Z", "2025-03-01T12:00:00Z", true},
      {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z", false},
      {"2025-03-01T11:59:59Z", "2025-03-01T12:00:00Z", false},
      {"2026-01-01T00:00:00Z", "2025-12-31T23:59:59Z", true},
      {"9999-12-31T23:59:59Z", "2025-03-01T12:00:00Z", true},
      {"2000-01-01T00:00:00Z", "2025-03-01T12:00:00Z", false},
      // Readable forms other than the store's own.
      {"2025-03-01t12:00:01z", "2025-03-01T12:00:00Z", true},
      {"2025-03-01T12:00:00.9Z", "2025-03-01T12:00:00Z", false},
      {"2025-03-01T13:00:00+02:00", "2025-03-01T12:00:00Z", false},
      {"2025-03-01T10:00:01-02:00", "2025-03-01T12:00:00Z", true},
      // Unreadable retry times, most of which sort after any real time.
      {"garbage", "2025-03-01T12:00:00Z", false},
      {"", "2025-03-01T12:00:00Z", false},
      {"2026-03-01T12:00:00", "2025-03-01T12:00:00Z", false},
      {"2025-13-01T00:00:00Z", "2025-03-01T12:00:00Z", false},
      {"2025-03-01T12:00:01Z ", "2025-03-01T12:00:00Z", false},
      // An unreadable now.
      {"2025-03-01T12:00:01Z", "garbage", false},
      {"2025-03-01T12:00:01Z", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_retry.value_or("(none)") + " at " + c.now);
    EXPECT_EQ(detail::retry_window_open(c.next_retry, c.now), c.open);
  }
}

// For the store's own fixed form, the answer equals a plain text comparison over all 36 pairs,
// equal pairs included.
TEST(RetryWindow, StoreFormAgreesWithComparingText) {
  const std::string stamps[] = {
      "1999-12-31T23:59:59Z", "2025-02-28T23:59:59Z", "2025-03-01T00:00:00Z",
      "2025-03-01T12:00:00Z", "2025-03-01T12:00:01Z", "2025-10-01T09:00:00Z",
  };
  for (const auto& retry : stamps) {
    for (const auto& now : stamps) {
      SCOPED_TRACE(retry + " at " + now);
      EXPECT_EQ(detail::retry_window_open(retry, now), now < retry);
    }
  }
}

// The store's form is 20 characters, date, T, time and Z, and adding zero seconds gives the same
// text back, so reading and writing agree.
TEST(SyncHealth, NowHasTheFixedForm) {
  const std::string now = utc_now_text();
  ASSERT_EQ(now.size(), 20U) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
  EXPECT_EQ(next_retry_time(now, std::chrono::seconds(0)), now);
}

}  // namespace
}  // namespace kiv
