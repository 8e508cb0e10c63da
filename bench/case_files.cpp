// The `files` case: a payload commit in a worktree of many files, at the
// small size and the large one.
#include "cases.hpp"

#include <cstdio>

namespace kiv::bench {

namespace {

// One commit on top of main holding `files` files in directories of 100,
// plus payload.txt.
std::string wide_tree_stream(const std::string& branch, int files) {
  const std::string message = "many files\n";
  std::string stream = "commit refs/heads/" + branch +
                       "\ncommitter kiv-bootstrap <kiv-bootstrap@kiv.invalid> 1700000000 "
                       "+0000\ndata " +
                       std::to_string(message.size()) + "\n" + message + "from refs/heads/main\n";
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "d%03d/f%05d.txt", i / 100, i);
    const std::string content = "file " + std::to_string(i) + "\n";
    stream += std::string("M 100644 inline ") + name + "\ndata " + std::to_string(content.size()) +
              "\n" + content;
  }
  stream += "M 100644 inline payload.txt\ndata 8\npayload\n\n";
  return stream;
}

Measured case_big_worktree(Bench& bench, int files) {
  return imported_branch(bench, "big worktree", files, "files", "files", "big",
                         [files] { return wide_tree_stream("a-big", files); });
}

}  // namespace

void case_files(Bench& bench) {
  bench.scaled("big worktree", bench.config().files, case_big_worktree);
}

}  // namespace kiv::bench
