// quoted_form() puts texts from outside (git's standard error, ids, paths)
// into messages. Whatever the bytes, the result must be one quoted UTF-8 text
// that shows every character and hides none: no raw control, separator or
// direction override, no quote that ends it early, and escapes that give back
// exactly the text, with U+FFFD where the bytes were not UTF-8.
//
// The same bytes also check the store's own UTF-8 decoding, which the settings
// and info readers rely on, against the validator of the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "kiv/tracked.hpp"
#include "util/text.hpp"

namespace {

// Characters that must never appear raw between the quotes: they would break
// the line, or hide or reorder what follows.
bool must_be_escaped(char32_t cp) {
  const auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  return cp < 0x20 || in(0x7F, 0x9F) || cp == 0x2028 || cp == 0x2029 || in(0x202A, 0x202E) ||
         in(0x2066, 0x2069) || in(0x200B, 0x200F) || cp == 0xFEFF || cp == 0x061C;
}

// The text between the quotes of `quoted` with its escapes undone, or
// std::nullopt when `quoted` is not of the documented form.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view rest = quoted.substr(1, quoted.size() - 2);
  std::string text;
  while (!rest.empty()) {
    const char32_t cp = kiv::fuzz::take_code_point(rest);
    if (cp == U'"' || must_be_escaped(cp)) return std::nullopt;
    if (cp != U'\\') {
      kiv::detail::append_utf8(text, cp);
      continue;
    }
    if (rest.empty()) return std::nullopt;
    const char escape = rest.front();
    rest.remove_prefix(1);
    switch (escape) {
      case '\\':
        text += '\\';
        continue;
      case '"':
        text += '"';
        continue;
      case 't':
        text += '\t';
        continue;
      case 'r':
        text += '\r';
        continue;
      case 'n':
        text += '\n';
        continue;
      case '0':
        text += '\0';
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    // \u{hex}: one to six lowercase hex digits naming a scalar value.
    if (!rest.starts_with('{')) return std::nullopt;
    const auto close = rest.find('}');
    if (close == std::string_view::npos || close < 2 || close > 7) return std::nullopt;
    char32_t value = 0;
    for (const char digit : rest.substr(1, close - 1)) {
      if (digit >= '0' && digit <= '9') {
        value = value * 16 + static_cast<char32_t>(digit - '0');
      } else if (digit >= 'a' && digit <= 'f') {
        value = value * 16 + static_cast<char32_t>(digit - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    // The short escapes exist for these; \u{...} is for everything else.
    if (value == U'\\' || value == U'"' || value == U'\t' || value == U'\r' || value == U'\n' ||
        value == 0) {
      return std::nullopt;
    }
    kiv::detail::append_utf8(text, value);
    rest.remove_prefix(close + 1);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kiv::fuzz::as_text(data, size);
  const bool valid = kiv::fuzz::is_utf8(bytes);

  FUZZ_CHECK(kiv::detail::is_valid_utf8(bytes) == valid);
  const std::string decoded = kiv::detail::decode_utf8_lossy(bytes);
  FUZZ_CHECK(kiv::fuzz::is_utf8(decoded));
  if (valid) {
    FUZZ_CHECK(decoded == bytes);
  } else {
    FUZZ_CHECK(decoded.find("\xEF\xBF\xBD") != std::string::npos);
  }

  const std::string quoted = kiv::quoted_form(bytes);
  FUZZ_CHECK(kiv::fuzz::is_utf8(quoted));
  const auto unquoted = unquote(quoted);
  FUZZ_CHECK(unquoted.has_value());
  FUZZ_CHECK(*unquoted == decoded);
  return 0;
}
