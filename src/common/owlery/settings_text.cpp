// The settings file as text: the wider tool's members are carried through
// token for token, since parsing them into values and printing those again
// rewrites what the wider tool wrote (big integers become doubles, -0 becomes
// 0, escapes are redone). Only the white space between tokens changes.

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "owlery/settings_json.hpp"

namespace kiv::detail {
namespace {

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_structural(char c) noexcept {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The token at `pos` after white space, moving `pos` past it; empty at the
// end of the text. A string is one token, escapes and all; a literal or a
// number is the run of characters up to the next white space, structural
// character or quote. Safe on any text, meaningful on valid JSON.
std::string_view next_token(std::string_view text, std::size_t& pos) noexcept {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  const std::size_t start = pos;
  if (pos == text.size()) return {};
  if (text[pos] == '"') {
    ++pos;
    while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2U : 1U;
    pos = std::min(pos + 1, text.size());
  } else if (is_structural(text[pos])) {
    ++pos;
  } else {
    while (pos < text.size() && !is_json_space(text[pos]) && !is_structural(text[pos]) &&
           text[pos] != '"') {
      ++pos;
    }
  }
  return text.substr(start, pos - start);
}

// Whether `token` is a number as JSON writes it:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) noexcept {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Appends a line break and the indentation of `level`.
void new_line(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(2 * level, ' ');
}

}  // namespace

std::string numbers_the_parser_holds(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::string_view token = next_token(text, pos);
    if (token.empty()) break;
    if (!is_json_number(token)) continue;
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc::result_out_of_range) continue;
    // Out of a double's range, high or low. Any number with a fraction or
    // an exponent is refused by every field of the record alike, and so is
    // an integer too large for a double, so a small fraction in its place
    // reads the same.
    const auto at = static_cast<std::size_t>(token.data() - text.data());
    out.append(text.substr(copied, at - copied)).append("0.5");
    copied = at + token.size();
  }
  if (copied == 0) return std::string(text);
  return out.append(text.substr(copied));
}

std::vector<MemberText> object_members(std::string_view object) {
  std::vector<MemberText> members;
  std::size_t pos = 0;
  if (next_token(object, pos) != "{") return members;
  for (;;) {
    const std::string_view key = next_token(object, pos);
    if (key.empty() || key == "}") break;
    if (next_token(object, pos) != ":") break;
    // The value: one token, or a container up to the bracket that closes it.
    const std::string_view first = next_token(object, pos);
    if (first.empty()) break;
    std::size_t depth = first == "{" || first == "[" ? 1 : 0;
    while (depth > 0) {
      const std::string_view token = next_token(object, pos);
      if (token.empty()) return members;
      if (token == "{" || token == "[") ++depth;
      if (token == "}" || token == "]") --depth;
    }
    const auto from = static_cast<std::size_t>(first.data() - object.data());
    members.push_back({key, object.substr(from, pos - from)});
    if (next_token(object, pos) != ",") break;
  }
  return members;
}

void append_pretty_json(std::string& out, std::string_view value, std::size_t level) {
  // After an opening bracket the line break is held back until the next
  // token shows whether the container is empty ("{}" and "[]" stay whole).
  bool opened = false;
  std::size_t pos = 0;
  for (;;) {
    const std::string_view token = next_token(value, pos);
    if (token.empty()) break;
    const char c = token.front();
    if (c == '}' || c == ']') {
      --level;
      if (!opened) new_line(out, level);
      out.push_back(c);
      opened = false;
    } else if (c == ',') {
      out.push_back(',');
      new_line(out, level);
    } else if (c == ':') {
      out.append(": ");
    } else {
      if (opened) new_line(out, level);
      out.append(token);
      opened = c == '{' || c == '[';
      if (opened) ++level;
    }
  }
}

}  // namespace kiv::detail
