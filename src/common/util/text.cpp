/*
 * UTF-8 helpers: validation and lossy decoding built on one well-formedness check, a screen before
 * JSON parsing, path conversion for each platform, and trimming, splitting, case folding and
 * counting by code point. well_formed_length() is the only full validator. next_code_point() and
 * the functions built on it trust their input, so outside bytes go through decode_utf8_lossy()
 * first, as lowercase_for_match() does. The splitters return views into the caller's text, which
 * must outlive them.
 */
#include "util/text.hpp"

#ifdef _WIN32
#include "util/win32.hpp"
#endif

#include <algorithm>
#include <array>
#include <cstdint>

namespace kiv::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) noexcept {
  return static_cast<unsigned char>(s[i]);
}

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0U) == 0x80U; }

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed. In the
// ill-formed case `bad_len` receives the length of the maximal subpart to
// replace with one U+FFFD (at least 1).
std::size_t well_formed_length(std::string_view s, std::size_t i, std::size_t& bad_len) noexcept {
  const unsigned char b0 = byte_at(s, i);
  bad_len = 1;
  // The lead byte picks the length and the range allowed for the second byte. The narrowed ranges
  // exclude overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  if (b0 < 0x80U) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2U && b0 <= 0xDFU) {
    need = 1;
  } else if (b0 == 0xE0U) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1U && b0 <= 0xECU) || b0 == 0xEEU || b0 == 0xEFU) {
    need = 2;
  } else if (b0 == 0xEDU) {
    need = 2;
    hi = 0x9F;  // no surrogates
  } else if (b0 == 0xF0U) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1U && b0 <= 0xF3U) {
    need = 3;
  } else if (b0 == 0xF4U) {
    need = 3;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 80-C1 and F5-FF never begin a sequence, so each is replaced on its own.
    return 0;
  }
  // The second byte has the narrowed range, the others the plain one.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // A sequence cut off by the end replaces everything read so far. For example, E2 82 at the
      // end gives bad_len 2 and one U+FFFD.
      bad_len = k;
      return 0;
    }
    const unsigned char b = byte_at(s, i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) {
      // The failing byte is not consumed. E0 80 fails at k=1 with bad_len 1, so 80 is then
      // examined again as a bad byte of its own.
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = well_formed_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_json_text_to_parse(std::string_view text, std::size_t nesting_limit) noexcept {
  if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return false;
  std::size_t open = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return false;
    // Brackets inside strings do not count toward nesting.
    if (in_string) {
      if (c == '\\') {
        ++i;  // an escaped quote does not end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the default limit of 512, the 513th bracket open at once fails the check.
      if (++open > nesting_limit) return false;
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = well_formed_length(bytes, i, bad);
    if (n == 0) {
      append_utf8(out, kReplacement);
      // bad is at least 1, so each pass makes progress.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

#ifdef _WIN32
std::filesystem::path path_from_text(std::string_view utf8) { return {widen(utf8)}; }

std::string path_to_text(const std::filesystem::path& path) { return narrow(path.native()); }

std::string native_bytes(const std::filesystem::path& path) {
  // Keep leaves an unpaired surrogate as a three-byte sequence instead of U+FFFD.
  return narrow(path.native(), Unpaired::Keep);
}
#else
std::filesystem::path path_from_text(std::string_view utf8) { return {std::string(utf8)}; }

std::string path_to_text(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

std::string native_bytes(const std::filesystem::path& path) { return path.native(); }
#endif

std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  return line;
}

void append_utf8(std::string& out, char32_t cp) {
  const auto push = [&out](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  const auto c = static_cast<std::uint32_t>(cp);
  // The length is chosen by range alone. For example, U+00E9 gives C3 A9, that is 0xC0|3 and
  // 0x80|0x29.
  if (c < 0x80U) {
    push(c);
  } else if (c < 0x800U) {
    push(0xC0U | (c >> 6U));
    push(0x80U | (c & 0x3FU));
  } else if (c < 0x10000U) {
    push(0xE0U | (c >> 12U));
    push(0x80U | ((c >> 6U) & 0x3FU));
    push(0x80U | (c & 0x3FU));
  } else {
    push(0xF0U | (c >> 18U));
    push(0x80U | ((c >> 12U) & 0x3FU));
    push(0x80U | ((c >> 6U) & 0x3FU));
    push(0x80U | (c & 0x3FU));
  }
}

char32_t next_code_point(std::string_view& text) noexcept {
  // The text must not be empty. Only the lead byte decides the length, and continuation bytes are
  // taken on trust: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
  const auto b0 = static_cast<std::uint32_t>(byte_at(text, 0));
  std::size_t len = 1;
  std::uint32_t cp = b0;
  if (b0 >= 0xF0U) {
    len = 4;
    cp = b0 & 0x07U;
  } else if (b0 >= 0xE0U) {
    len = 3;
    cp = b0 & 0x0FU;
  } else if (b0 >= 0xC0U) {
    len = 2;
    cp = b0 & 0x1FU;
  }
  // When a lead byte promises more bytes than remain, only the bytes that are there are consumed.
  len = std::min(len, text.size());
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6U) | (static_cast<std::uint32_t>(byte_at(text, k)) & 0x3FU);
  }
  text.remove_prefix(len);
  return static_cast<char32_t>(cp);
}

bool is_unicode_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(byte_at(text, start))) --start;
    std::string_view last = text.substr(start);
    // Decoding the last code point from its start lets the same space test serve both ends.
    if (!is_unicode_space(next_code_point(last))) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty()) {
    std::string_view rest = text;
    if (!is_unicode_space(next_code_point(rest))) break;
    text = rest;
  }
  // Leading space is removed first, and trim_end then works on what is left, so text of only
  // spaces ends up empty.
  return trim_end(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A CR is dropped only before an LF; a lone CR at the very end stays in the last line. For a
    // CR LF b LF the lines are a and b; empty text gives no lines.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string_view> split_nul_records(std::string_view text) {
  std::vector<std::string_view> records;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    // For a NUL NUL the records are a and one empty record: only the final empty piece is dropped.
    records.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return records;
}

std::string lowercase_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Decoding lossily first gives next_code_point the valid input it requires.
  const std::string valid = decode_utf8_lossy(text);
  std::string_view rest = valid;
  while (!rest.empty()) {
    const char32_t cp = next_code_point(rest);
    if (cp >= U'A' && cp <= U'Z') {
      out.push_back(static_cast<char>(cp - U'A' + U'a'));
    } else if (cp == 0x212A) {
      out.push_back('k');
    } else if (cp == 0x0130) {
      out.push_back('i');
      // U+0130 lowers to i followed by a combining dot above, so a phrase containing i still
      // matches.
      append_utf8(out, 0x0307);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view lower_phrase) {
  // `lower_phrase` is not lowered here, and the lowered text holds no A-Z, so an upper-case phrase
  // never matches.
  return lowercase_for_match(text).find(lower_phrase) != std::string::npos;
}

std::size_t count_code_points(std::string_view text) noexcept {
  // Each byte that is not of the form 10xxxxxx starts a code point.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation(static_cast<unsigned char>(c));
  }));
}

std::string_view first_code_points(std::string_view text, std::size_t n) noexcept {
  std::string_view rest = text;
  for (std::size_t k = 0; k < n && !rest.empty(); ++k) next_code_point(rest);
  // An n larger than the count yields the whole text, and an n of 0 yields an empty view.
  return text.substr(0, text.size() - rest.size());
}

}  // namespace kiv::detail
