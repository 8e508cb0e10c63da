/*
 * Catches SIGINT and SIGTERM for an Interrupts object's lifetime and records the first signal in
 * namespace-level atomics, which the handler can reach and the object cannot. The constructor
 * resets them. In the deferred mode, the handler writes a byte to a self-pipe, and a watcher
 * thread reading it calls on_first outside the handler. In immediate mode, or on a second signal,
 * the handler clears the progress line, restores the default action and re-raises, so the process
 * ends by the signal. The destructor puts back the previous handlers, then stops the watcher with
 * a 0 byte.
 */
#include "interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>

namespace kiv::tool {
namespace {

// 0 means no signal yet.
std::atomic<int> first_signal{0};
// -1 while no watcher thread listens.
std::atomic<int> wake_write{-1};
std::atomic<int> line_fd{-1};
std::atomic<bool> end_at_once{false};

// The actions that were in place before, put back by the destructor.
struct sigaction old_int {};
struct sigaction old_term {};

// Only what a signal handler may do: atomics, write(2), signal(2), raise(3).
extern "C" void on_signal(int signal) {
  int none = 0;
  // The compare-exchange from 0 succeeds only once, so a second signal falls through to ending the
  // process.
  if (!end_at_once.load() && first_signal.compare_exchange_strong(none, signal)) {
    const int fd = wake_write.load();
    const char byte = 1;
    // The `!` discards write's result, which the handler cannot act on anyway.
    if (fd >= 0) static_cast<void>(!::write(fd, &byte, 1));
    return;
  }
  // "\r\x1b[K" is 4 bytes: carriage return, then erase to the end of the line.
  if (const int fd = line_fd.load(); fd >= 0) static_cast<void>(!::write(fd, "\r\x1b[K", 4));
  // Resetting to SIG_DFL before raise makes the process die by the signal itself, not exit
  // normally.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

Interrupts::Interrupts(bool immediate, int terminal_fd, std::function<void(int)> on_first)
    : on_first_(std::move(on_first)) {
  end_at_once = immediate;
  line_fd = terminal_fd;
  first_signal = 0;
  int fds[2];
  // If pipe2 fails, signals are still recorded but on_first is never called.
  if (!immediate && ::pipe2(fds, O_CLOEXEC) == 0) {
    wake_read_ = fds[0];
    wake_write = fds[1];
    watcher_ = std::thread([this] {
      char byte = 0;
      while (true) {
        const ssize_t n = ::read(wake_read_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // The handler always writes 1, so a 0 can only be the destructor's stop byte.
        if (n <= 0 || byte == 0) return;  // closed, or the destructor's 0
        if (on_first_) on_first_(first_signal.load());
      }
    });
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes the system calls that the kernel can restart after the handler returns,
  // instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
}

// Handlers are restored first, so no new signal writes to the pipe that is about to close.
Interrupts::~Interrupts() {
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  line_fd = -1;
  if (watcher_.joinable()) {
    // Exchanging in -1 means a handler that still runs sees no pipe to write to.
    const int fd = wake_write.exchange(-1);
    const char stop = 0;
    static_cast<void>(!::write(fd, &stop, 1));
    watcher_.join();
    ::close(fd);
    ::close(wake_read_);
  }
}

int Interrupts::received() { return first_signal.load(); }

}  // namespace kiv::tool
