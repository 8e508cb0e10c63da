// The `history` case: a payload commit on a branch of many commits, at the
// small size and the large one.
#include "cases.hpp"

namespace kiv::bench {

namespace {

// A fast-import stream of `commits` commits on `branch`, the first on top
// of main, each changing payload.txt.
std::string history_stream(const std::string& branch, int commits) {
  std::string stream;
  for (int i = 1; i <= commits; ++i) {
    const std::string message = "history " + std::to_string(i) + "\n";
    const std::string content = "history payload " + std::to_string(i) + "\n";
    stream += "commit refs/heads/" + branch + "\n";
    stream += "committer kiv-bootstrap <kiv-bootstrap@kiv.invalid> " +
              std::to_string(1700000000 + i) + " +0000\n";
    stream += "data " + std::to_string(message.size()) + "\n" + message;
    if (i == 1) stream += "from refs/heads/main\n";
    stream += "M 100644 inline payload.txt\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  }
  return stream;
}

Measured case_long_history(Bench& bench, int commits) {
  return imported_branch(bench, "long history", commits, "commits", "history", "hist",
                         [commits] { return history_stream("a-hist", commits); });
}

}  // namespace

void case_history(Bench& bench) {
  bench.scaled("long history", bench.config().commits, case_long_history);
}

}  // namespace kiv::bench
