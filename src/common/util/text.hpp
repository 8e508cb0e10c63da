// Text helpers shared by the modules of the store. Text is UTF-8 in
// std::string; bytes that came from outside (git's output, file names, the
// environment) may not be, and are decoded with these before they are shown.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::detail {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The most arrays and objects that JSON text read from outside (the settings
// file, legacy info records) may have open at once; deeper text counts as not
// JSON. The JSON library parses without recursion, but it copies and writes
// values with calls nested as deep as the value, and it copies while it
// parses: an ordered object that grows copies its members (their keys are
// const, so they cannot be moved). One member nested a hundred thousand
// arrays deep, followed by another member, overflowed the stack while the
// file was read. The store's own records are three levels deep; 512 leaves
// the wider tool ample room, and reading and saving a settings file that deep
// ran in a 128 KiB stack (GCC 12, -O2), a small part of any thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Whether `text` may be handed to the JSON library: UTF-8 without a
// byte-order mark (which the library would skip, and JSON text has none),
// without a NUL byte (at which the library stops reading and takes what came
// before as the whole text), and with at most `nesting_limit` arrays and
// objects open at once. Says nothing more about whether it is JSON.
bool is_json_text_to_parse(std::string_view text,
                           std::size_t nesting_limit = kMaxJsonNesting) noexcept;

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the W3C/Unicode recommended practice).
std::string decode_utf8_lossy(std::string_view bytes);

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t cp) noexcept;

// `text` without leading and trailing Unicode white space. `text` must be
// valid UTF-8.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// Splits at line feeds; a carriage return right before a line feed belongs to
// the line break. A final line feed does not start another (empty) line.
std::vector<std::string_view> split_lines(std::string_view text);

// Splits git's NUL-separated records (`-z` output); the empty piece after
// the last NUL is not a record.
std::vector<std::string_view> split_nul_records(std::string_view text);

// `text` lower-cased for finding ASCII phrases in it. This gives the same
// match results as the full Unicode lowercase mapping: the only code points
// whose full mapping produces ASCII letters are A-Z, U+212A KELVIN SIGN (to
// "k") and U+0130 (to "i" U+0307), and those are mapped here; every other
// character keeps a non-ASCII form under the full mapping and so can never be
// part of an ASCII match either way.
std::string lowercase_for_match(std::string_view text);

// Whether `text` contains `phrase` (ASCII, lower case) ignoring letter case as
// lowercase_for_match does.
bool contains_ignoring_case(std::string_view text, std::string_view lower_phrase);

// A path as text for git's command line and for messages: its bytes with
// invalid UTF-8 replaced by U+FFFD, separators unchanged. On Windows its
// UTF-16 as UTF-8, an unpaired surrogate replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// UTF-8 text as a path. On Windows std::filesystem::path would read a
// std::string in the C locale's code page, not as UTF-8.
std::filesystem::path path_from_text(std::string_view utf8);

// A path as the system holds it, as bytes: on POSIX exactly those; on
// Windows its UTF-16 as UTF-8 with an unpaired surrogate kept in its
// three-byte form, so that is_valid_utf8() refuses such a name on both
// systems alike.
std::string native_bytes(const std::filesystem::path& path);

// `text` fit for one line of a message: its trailing line breaks left out,
// inner carriage returns and line feeds written as \r and \n, as the quoted
// form writes them.
std::string one_line(std::string_view text);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point at the front of valid UTF-8 `text`, advancing it.
char32_t next_code_point(std::string_view& text) noexcept;

// Number of Unicode scalar values in valid UTF-8 `text`.
std::size_t count_code_points(std::string_view text) noexcept;

// The first `n` code points of valid UTF-8 `text`.
std::string_view first_code_points(std::string_view text, std::size_t n) noexcept;

}  // namespace kiv::detail
