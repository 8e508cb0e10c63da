// The process whose file operations the power-cut harness records (with
// power_cut_shim preloaded into it and every git it starts).
// Usage: power_cut_worker <agent> <first> <count> <log>
// For each i in [first, first + count): writes payload-<i>.md in the
// agent's worktree (one write, bytes "payload <i> of the power-cut run\n"),
// commits it with commit_agent_payload (which syncs when sync is enabled),
// and once the call has returned appends a record "returned\tpayload-<i>.md"
// to <log> (the shim's log), in the shim's form. Exits 0 when every call
// succeeded, 1 when one failed (its message on standard error), 2 on bad
// usage. KIV_HOME comes from the caller.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kiv/store.hpp"

namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_file(const std::string& path, const std::string& bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  return ::close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: power_cut_worker <agent> <first> <count> <log>\n";
    return 2;
  }
  const std::string agent = argv[1];
  const int first = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const std::string log = argv[4];
  const auto worktree = kiv::ensure_worktree(agent);
  if (!worktree) {
    std::cerr << worktree.error().message() << '\n';
    return 1;
  }
  for (int i = first; i < first + count; ++i) {
    const std::string name = "payload-" + std::to_string(i) + ".md";
    const std::string bytes = "payload " + std::to_string(i) + " of the power-cut run\n";
    if (!write_file((*worktree / name).native(), bytes, O_TRUNC)) {
      std::cerr << "cannot write " << name << '\n';
      return 1;
    }
    if (const auto done = kiv::commit_agent_payload(agent, {name}, "power cut: " + name); !done) {
      std::cerr << name << ": " << done.error().message() << '\n';
      return 1;
    }
    if (!write_file(log, "returned\t" + name + "\t\t0\n", O_APPEND)) return 1;
  }
  return 0;
}
