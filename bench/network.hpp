// A remote across a network, for the benchmark: a `git daemon` on 127.0.0.1
// and, in front of it, a TCP proxy that holds every piece of data it passes
// on for a fixed time in each direction, as a link with that latency would.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kiv::bench {

// `git daemon` serving the repositories below `base` (push enabled) on a
// free port of 127.0.0.1; ended with the object.
class GitDaemon {
 public:
  explicit GitDaemon(const std::filesystem::path& base);
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;
  ~GitDaemon();
  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// Accepts connections on a free port of 127.0.0.1 and relays each to
// 127.0.0.1:`target`, every chunk `delay` later than it arrived, in both
// directions. Threads of its own; ended with the object.
class DelayProxy {
 public:
  DelayProxy(int target, std::chrono::milliseconds delay);
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;
  ~DelayProxy();
  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  void accept_loop();

  int target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::jthread> relays_;
};

// A TCP port of 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace kiv::bench
