// The scenario's git fixtures, the same on every platform: they reach git
// through the platform's capture_program().

#include <string>
#include <system_error>
#include <vector>

#include "common/sync_fixtures.hpp"
#include "kiv/owlery.hpp"
#include "util/text.hpp"

namespace kiv::testing {
namespace fs = std::filesystem;

// Creates `dir` and a bare repository whose first branch is main when git accepts
// --initial-branch; otherwise it falls back to git's default branch name. A spawn failure or a
// failing init stops the case.
void init_bare_remote(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) stop_case(IoError(ec).debug());
  const std::string text = path_text(dir);

  std::string why;
  auto first = capture_program("git", {"init", "--bare", "--initial-branch=main", text}, &why);
  if (!first) stop_case("git init --bare spawn failed: " + why);
  // The first attempt succeeded; a failure here leads to the retry without the flag.
  if (first->success()) return;

  // Older git does not know --initial-branch.
  auto second = capture_program("git", {"init", "--bare", text}, &why);
  if (!second) stop_case("git init --bare (no flag) spawn failed: " + why);
  if (!second->success())
    stop_case("git init --bare failed: " + detail::decode_utf8_lossy(second->err));
}

// Prepends "-C dir" so git runs as if started in `dir`; only a spawn failure stops the case. A git
// that ran and failed comes back in the CapturedRun for the caller to check.
CapturedRun git_in(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", path_text(dir)};
  full.insert(full.end(), args.begin(), args.end());
  std::string why;
  auto run = capture_program("git", full, &why);
  if (!run) stop_case("git spawn failed: " + why);
  return *run;
}

}  // namespace kiv::testing
