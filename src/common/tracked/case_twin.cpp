#include "tracked/case_twin.hpp"

#include <filesystem>
#include <system_error>

#include "util/text.hpp"

namespace kiv::detail {
namespace fs = std::filesystem;

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> case_twin_of_new_member(TrackedKind kind, std::string_view id) {
  // The names as the directory holds them: asking for `id` itself would be
  // answered by its twin where case is ignored.
  const fs::path members = member_dir(kind, id).parent_path();
  std::error_code ec;
  std::optional<std::string> twin;
  for (fs::directory_iterator it(members, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_text(it->path().filename());
    if (name == id) return std::nullopt;  // not new: whatever it is, it is this member
    if (!twin && equal_ignoring_ascii_case(name, id)) twin = name;
  }
  return twin;
}

}  // namespace kiv::detail
