// The `heap` case: the spawn of a process that holds a large touched heap,
// beside one that holds none.

#include "cases.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kiv/store.hpp"

namespace kiv::bench {

namespace {

// A helper process that holds `heap_bytes` of touched heap and times one
// run_git of `git --version` each time it is asked.
class SpawnWorker {
 public:
  explicit SpawnWorker(std::size_t heap_bytes) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(heap_bytes, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
    char ready = 0;
    if (::read(from_, &ready, 1) != 1) fail("the heap worker died while filling its heap");
  }
  SpawnWorker(const SpawnWorker&) = delete;
  SpawnWorker& operator=(const SpawnWorker&) = delete;
  ~SpawnWorker() {
    ::close(to_);  // the worker ends at the end of its input
    ::close(from_);
    ::kill(pid_, SIGTERM);  // or now, when a sibling worker holds its input open
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // 'g': run_git of `git --version`; 's': plain posix_spawnp and waitpid of it.
  Nanos time_one(char what) {
    const char go = what;
    std::int64_t ns = -1;
    if (::write(to_, &go, 1) != 1 || ::read(from_, &ns, sizeof ns) != sizeof ns || ns < 0) {
      fail("run_git failed in the heap worker");
    }
    return Nanos(ns);
  }

 private:
  [[noreturn]] static void serve(std::size_t heap_bytes, int in, int out) {
    static void* volatile heap = nullptr;
    if (heap_bytes > 0) {
      heap = std::malloc(heap_bytes);  // NOLINT(cppcoreguidelines-no-malloc)
      if (heap == nullptr) ::_exit(2);
      std::memset(heap, 1, heap_bytes);
    }
    const char ready = 'k';
    if (::write(out, &ready, 1) != 1) ::_exit(2);
    char go = 0;
    while (::read(in, &go, 1) == 1) {
      bool ok = false;
      const Nanos took = time_of([&] {
        if (go == 's') {
          ok = spawn_and_wait({"git", "--version"}) == 0;
        } else {
          ok = run_git({"--version"}, std::nullopt, std::chrono::seconds(10)).has_value();
        }
      });
      const std::int64_t ns = ok ? took.count() : -1;
      if (::write(out, &ns, sizeof ns) != sizeof ns) ::_exit(2);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace

void case_heap(Bench& bench) {
  const std::size_t mib = bench.config().heap_bytes >> 20;
  progress("spawn from a process holding " + std::to_string(mib) + " MiB of touched heap");
  SpawnWorker big(bench.config().heap_bytes);
  SpawnWorker empty(0);
  // The workers time their runs themselves; their usage is not ours to see.
  const auto in = [](SpawnWorker& worker, char what) {
    return [&worker, what] { return Sample{worker.time_one(what), {}}; };
  };
  const Samples samples = interleave(bench.config().heap_runs, in(big, 'g'), in(empty, 'g'));
  // The same without the store: what the heap costs the kernel's spawn.
  const Samples plain = interleave(bench.config().heap_runs, in(big, 's'), in(empty, 's'));
  const std::string size =
      mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
  bench.add_row(ratio_row("spawn, " + size + " heap", samples, Goal{1.10}));
  Row reference = ratio_row("  plain posix_spawnp, " + size + " heap", plain, Goal{1.10});
  reference.goal = "(reference: the same without the store)";
  reference.met = std::nullopt;
  bench.add_row(reference);
}

}  // namespace kiv::bench
