// kiv_bench_commit AGENT FILE MESSAGE: one payload commit in a process of its
// own, as a tool that runs once per commit makes it; the bench times it
// against /bin/sh running the same command lines. KIV_HOME and PATH come
// from the bench.

#include <iostream>

#include "kiv/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kiv_bench_commit AGENT FILE MESSAGE\n";
    return 2;
  }
  const auto done = kiv::commit_agent_payload(argv[1], {argv[2]}, argv[3]);
  if (!done) {
    std::cerr << "kiv_bench_commit: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}
