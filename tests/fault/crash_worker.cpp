// A separate process that commits payloads with sync on, for the crash runs.
// Usage: crash_worker <agent> <prefix> <journal> <count>
// For each i < count: writes <prefix>-<i>.md holding the line "<prefix>-<i>"
// in the agent's worktree and commits it with commit_agent_payload. Around
// each step it appends a line to the journal:
//   "writing <token>"    before the file is created,
//   "written <token>"    once the file is complete, before the commit,
//   "committed <token>"  after commit_agent_payload succeeded (sync included),
//   "failed <token> <debug text>" when it did not.
// A driver that kills this process reads the journal to learn which payloads
// were complete on disk before the kill. Exits 0 when every payload was
// committed, 1 when a commit failed, 2 on bad usage, 3 when the journal or a
// payload cannot be written, 4 when there is no worktree to write into.
// KIV_HOME comes from the caller.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "kiv/store.hpp"

namespace {

// One write(2) per line on a descriptor opened for appending: a line that
// was written is in the page cache the moment write returns, so a SIGKILL
// right after it cannot take it back. (fsync would only matter for a machine
// that loses power, which is not what these runs do.)
class Journal {
 public:
  explicit Journal(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool usable() const { return fd_ >= 0; }
  bool line(std::string text) {
    text.push_back('\n');
    ssize_t n = 0;
    do {
      n = ::write(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string agent = argv[1];
  const std::string prefix = argv[2];
  Journal journal(argv[3]);
  const long count = std::atol(argv[4]);
  if (!journal.usable() || count <= 0) return 2;

  int status = 0;
  for (long i = 0; i < count; ++i) {
    const std::string token = prefix + "-" + std::to_string(i);
    const auto worktree = kiv::ensure_worktree(agent);
    if (!worktree) {
      std::cerr << "no worktree for " << token << ": " << worktree.error().debug() << std::endl;
      return 4;
    }
    if (!journal.line("writing " + token)) return 3;
    {
      std::ofstream out(*worktree / (token + ".md"), std::ios::binary | std::ios::trunc);
      out << token << "\n";
      out.close();
      if (!out) return 3;
    }
    if (!journal.line("written " + token)) return 3;
    const auto committed = kiv::commit_agent_payload(agent, {token + ".md"}, "payload " + token);
    if (committed) {
      if (!journal.line("committed " + token)) return 3;
    } else {
      std::cerr << "commit of " << token << " failed: " << committed.error().debug() << std::endl;
      if (!journal.line("failed " + token + " " + committed.error().debug())) return 3;
      status = 1;
    }
  }
  return status;
}
