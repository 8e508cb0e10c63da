// UTF-8 handling, trimming and case folding used on git's output.

#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace kiv::detail {
namespace {

// Each ill-formed run becomes one U+FFFD when it is a prefix of some valid sequence (the truncated
// case), while bytes that can never start or continue one get a replacement each.
TEST(Utf8, LossyDecodingReplacesEachMaximalBadSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\uFFFD"},
      {"a\xE2\x82", "a\uFFFD"},                // truncated three-byte sequence: one replacement
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong: each byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\U0001F600"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(decode_utf8_lossy(in), out);
    // The table doubles as the validity oracle: an input is valid exactly when decoding left it
    // unchanged, so "\xFF" turning into U+FFFD marks it invalid.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  abc \n"), "abc");
  // Ideographic, no-break and em spaces are trimmed like ASCII ones, so trimming works on code
  // points rather than bytes.
  EXPECT_EQ(trim("\u3000\u00A0x y\u2003\r\n"), "x y");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero width space is not white space
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(trim_end(" a "), " a");
}

TEST(Text, SplitLines) {
  using Lines = std::vector<std::string_view>;
  // "\r\n" ends a line like "\n", but a lone "\r" stays inside the line.
  EXPECT_EQ(split_lines("a\r\nb\nc"), (Lines{"a", "b", "c"}));
  // A final line feed adds no empty last line, so "\n\n" gives two lines, not three.
  EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
  EXPECT_EQ(split_lines("a\r"), (Lines{"a\r"}));
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("\n\n"), (Lines{"", ""}));
}

TEST(Text, SplitNulRecords) {
  using Records = std::vector<std::string_view>;
  using namespace std::string_view_literals;
  // A line feed is part of a record: paths may hold one.
  EXPECT_EQ(split_nul_records("a\nb\0c\0"sv), (Records{"a\nb", "c"}));
  // Empty records between NULs are kept, while a trailing NUL adds none.
  EXPECT_EQ(split_nul_records("a\0\0b"sv), (Records{"a", "", "b"}));
  EXPECT_EQ(split_nul_records(""sv), Records{});
}

TEST(Text, CaseInsensitivePhraseMatch) {
  EXPECT_TRUE(
      contains_ignoring_case("fatal: A branch named 'x' ALREADY EXISTS.", "already exists"));
  // The Kelvin sign folds to "k", so folding reaches beyond ASCII, yet U+0130 below does not fold
  // to "i".
  EXPECT_TRUE(
      contains_ignoring_case("is already used by wor\u212Atree", "already used by worktree"));
  EXPECT_FALSE(contains_ignoring_case("already ex\u0130sts", "already exists"));
  EXPECT_FALSE(contains_ignoring_case("already-exists", "already exists"));
}

TEST(Text, CodePointCounting) {
  // One-, two- and four-byte sequences each count as one code point.
  EXPECT_EQ(count_code_points("a\u00e9\U0001F600"), 3U);
  EXPECT_EQ(first_code_points("a\u00e9\U0001F600z", 3), "a\u00e9\U0001F600");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
}

}  // namespace
}  // namespace kiv::detail
