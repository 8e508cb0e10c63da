// A separate process that commits payloads with sync on, for the crash runs,
// and keeps files of its own in the worktree that it never commits.
// Usage: crash_worker <agent> <prefix> <journal> <count>
// For each i < count, with <token> = <prefix>-<i>, in the agent's worktree:
//   - rewrites notes.md (never committed) to "<token>\n<first line it had>\n"
//     ("(none)" when there was none), by a rename from a file beside the
//     journal, so the file always holds one whole version;
//   - appends "<token>\n" to daemon.log (never committed), in one write;
//   - writes <token>.md holding the line "<token>", and status.md holding the
//     same line, and commits both with commit_agent_payload.
// Around each step it appends a line to the journal:
//   "noting <token> <first line found>"  before notes.md is replaced,
//   "noted <token>"                      once it is,
//   "logging <token>"                    before the line is appended,
//   "logged <token>"                     once it is,
//   "writing <token>"    before the payload file is created,
//   "written <token>"    once it is complete, before the commit,
//   "committed <token>"  after commit_agent_payload succeeded (sync included),
//   "failed <token> <debug text>" when it did not.
// A driver that kills this process reads the journal to learn what was on
// disk before the kill. Exits 0 when every payload was committed, 1 when a
// commit failed, 2 on bad usage, 3 when the journal or a file cannot be
// written, 4 when there is no worktree to write into.
// KIV_HOME comes from the caller.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "kiv/store.hpp"

namespace {

namespace fs = std::filesystem;

// One write(2) on a descriptor opened for appending: what was written is in
// the page cache the moment write returns, so a SIGKILL right after it cannot
// take it back. (fsync would only matter for a machine that loses power,
// which is not what these runs do.)
bool append(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = 0;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

class Journal {
 public:
  explicit Journal(fs::path path) : path_(std::move(path)) {}
  bool line(const std::string& text) const { return append(path_, text + "\n"); }

 private:
  fs::path path_;
};

std::string first_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return "(none)";
  return line;
}

bool write_whole(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string agent = argv[1];
  const std::string prefix = argv[2];
  const fs::path journal_path = argv[3];
  const Journal journal(journal_path);
  const long count = std::atol(argv[4]);
  if (count <= 0) return 2;
  // Beside the journal, outside the worktree: git never sees it.
  const fs::path notes_draft = journal_path.native() + ".notes-draft";

  int status = 0;
  for (long i = 0; i < count; ++i) {
    const std::string token = prefix + "-" + std::to_string(i);
    const auto worktree = kiv::ensure_worktree(agent);
    if (!worktree) {
      std::cerr << "no worktree for " << token << ": " << worktree.error().debug() << std::endl;
      return 4;
    }

    const fs::path notes = *worktree / "notes.md";
    const std::string found = first_line(notes);
    if (!journal.line("noting " + token + " " + found)) return 3;
    if (!write_whole(notes_draft, token + "\n" + found + "\n")) return 3;
    if (std::rename(notes_draft.c_str(), notes.c_str()) != 0) return 3;
    if (!journal.line("noted " + token)) return 3;

    if (!journal.line("logging " + token)) return 3;
    if (!append(*worktree / "daemon.log", token + "\n")) return 3;
    if (!journal.line("logged " + token)) return 3;

    if (!journal.line("writing " + token)) return 3;
    if (!write_whole(*worktree / (token + ".md"), token + "\n")) return 3;
    if (!journal.line("written " + token)) return 3;
    // Changed by every commit, so that a remote that deleted it makes the
    // sync's rebase stop on a conflict.
    if (!write_whole(*worktree / "status.md", token + "\n")) return 3;
    const auto committed =
        kiv::commit_agent_payload(agent, {token + ".md", "status.md"}, "payload " + token);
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
