// Rendering of the store's errors, the quoted form and the id rule.

#include <gtest/gtest.h>

#include <string>

#include "kiv/tracked.hpp"

namespace kiv {
namespace {

// One row of the rendering table: a label for SCOPED_TRACE, an error made by one of TrackedError's
// factories, and the exact text expected from message() and from debug().
struct RenderCase {
  const char* name;
  TrackedError error;
  // The one-line form for people: the rows show a trailing line break dropped and inner ones
  // escaped as the quoted form writes them, while debug keeps the whole raw text quoted.
  std::string message;
  std::string debug;
};

// Each row pins both renderings of one variant, so a change to one wording fails only the rows
// that use it, each named by its label.
TEST(TrackedError, MessageAndDebugOfEveryVariant) {
  // ENOENT gives the io row a known system message; its debug text is expected to carry kind
  // NotFound and code 2.
  const IoError missing = IoError::from_errno(ENOENT);
  // The id rows show how message() picks its reason: a bad character outranks the length, so 65
  // dots report the pattern while 65 letters report the 64-character cap, and a device name
  // reports itself whatever its case.
  const RenderCase cases[] = {
      {"git unavailable", TrackedError::git_unavailable(),
       "git unavailable \xE2\x80\x94 tracked-dir not versioned", "GitUnavailable"},
      {"git failed, timed out", TrackedError::git_failed("git timed out"),
       "git failed: git timed out", "GitFailed(\"git timed out\")"},
      {"git failed: git's words on one line, its trailing line break left out",
       TrackedError::git_failed("fatal: \"x\"\n"), "git failed: fatal: \"x\"",
       "GitFailed(\"fatal: \\\"x\\\"\\n\")"},
      {"git failed: inner line breaks written as in the quoted form",
       TrackedError::git_failed("error: one\r\nhint: two\n\n"),
       "git failed: error: one\\r\\nhint: two", "GitFailed(\"error: one\\r\\nhint: two\\n\\n\")"},
      {"worktree failed: one line too", TrackedError::worktree_failed("fatal: x\nfatal: y\n"),
       "worktree add failed: fatal: x\\nfatal: y", "WorktreeFailed(\"fatal: x\\nfatal: y\\n\")"},
      {"io", TrackedError::io(missing), "io error: No such file or directory",
       "Io(IoError { kind: NotFound, code: 2, message: \"No such file or directory\" })"},
      {"invalid id", TrackedError::invalid_id("a b"),
       "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)", "InvalidId(\"a b\")"},
      {"invalid id, empty", TrackedError::invalid_id(""),
       "invalid id: \"\" (must match [A-Za-z0-9_-]+)", "InvalidId(\"\")"},
      {"invalid id, double quote", TrackedError::invalid_id("a\"b"),
       "invalid id: \"a\\\"b\" (must match [A-Za-z0-9_-]+)", "InvalidId(\"a\\\"b\")"},
      {"invalid id, a device name", TrackedError::invalid_id("Com1"),
       "invalid id: \"Com1\" (a device name on Windows)", "InvalidId(\"Com1\")"},
      {"invalid id, too long", TrackedError::invalid_id(std::string(65, 'a')),
       "invalid id: \"" + std::string(65, 'a') + "\" (longer than 64 characters)",
       "InvalidId(\"" + std::string(65, 'a') + "\")"},
      {"invalid id, too long and a bad character", TrackedError::invalid_id(std::string(65, '.')),
       "invalid id: \"" + std::string(65, '.') + "\" (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"" + std::string(65, '.') + "\")"},
      {"worktree failed", TrackedError::worktree_failed("fatal: 'x' exists"),
       "worktree add failed: fatal: 'x' exists", "WorktreeFailed(\"fatal: 'x' exists\")"},
      {"invalid trigger", TrackedError::invalid_trigger("wake\"up"),
       "invalid trigger: \"wake\\\"up\" (must be one of boot|pulse|commune|signoff)",
       "InvalidTrigger(\"wake\\\"up\")"},
  };
  for (const auto& c : cases) {
    // Without the label every failing row would be reported at the same EXPECT line, with no sign
    // of which variant broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(QuotedForm, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain 'single' quotes", "\"plain 'single' quotes\""},
      {"back\\slash \"dq\"", "\"back\\\\slash \\\"dq\\\"\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"esc\x1b del\x7f", "\"esc\\u{1b} del\\u{7f}\""},
      {"zero\u200Bwidth rtl\u202Eover bom\uFEFF",
       "\"zero\\u{200b}width rtl\\u{202e}over bom\\u{feff}\""},
      {"caf\u00e9 \u2014 \U0001F600", "\"caf\u00e9 \u2014 \U0001F600\""},
      {"bad\xff", "\"bad\uFFFD\""},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quoted_form(text), quoted);
  }
}

// is_valid_id accepts 1 to 64 ASCII letters, digits, '_' or '-'; non-ASCII letters and digits,
// dots, slashes, backslashes, NUL and line breaks are refused, and so are con, nul, aux, prn and
// com or lpt followed by one digit (0 included) in any case.
TEST(IsValidId, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"tovan", true}, {"A-z_09", true},     {"-", true},       {"_", true},
      {"", false},     {"a b", false},       {"a.b", false},    {"a/b", false},
      {"..", false},   {"caf\u00e9", false}, {"\u0661", false}, {std::string("a\0b", 3), false},
      {"a\\b", false}, {"a\n", false},
      // Device names on Windows, in any case, refused everywhere; names that
      // only begin like one are ids.
      {"con", false}, {"NUL", false}, {"Aux", false}, {"prn", false}, {"com1", false},
      {"LPT9", false}, {"com0", false}, {"com", true}, {"com10", true}, {"console", true},
      {"nul-1", true}, {"lpt", true}, {"comx", true},
      // The length cap.
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
  };
  // The id goes into the trace, so a failing row shows which text was judged wrongly.
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(is_valid_id(id), valid);
  }
}

TEST(FromGitFailure, KindsMapToTheStoreErrors) {
  EXPECT_EQ(from_git_failure(GitError::timed_out()), TrackedError::git_failed("git timed out"));
  EXPECT_EQ(from_git_failure(GitError::non_zero_exit("fatal: x\n")),
            TrackedError::git_failed("fatal: x\n"));
  const IoError broken = IoError::from_errno(EIO);
  EXPECT_EQ(from_git_failure(GitError::wait_failed(broken)), TrackedError::io(broken));
  // SpawnFailed (and its warning) is checked in a fresh process: see OncePerProcess.
}

TEST(IoError, InvalidDataKind) {
  const IoError e = IoError::invalid_data("settings.json is not a JSON object");
  EXPECT_EQ(e.kind_name(), "InvalidData");
  EXPECT_EQ(e.message(), "settings.json is not a JSON object");
  EXPECT_TRUE(e.code() == io_errc::invalid_data);
}

}  // namespace
}  // namespace kiv
