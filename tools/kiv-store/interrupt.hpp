// Ctrl-C (SIGINT) and SIGTERM while a command runs. A command that changes
// the store (sync, repair) finishes the step at hand, then stops and says
// what was done; a second signal ends the program at once. A command that
// only looks ends at once. Either way the progress line is cleared first.
#pragma once

#include <functional>
#include <thread>

namespace kiv::tool {

class Interrupts {
 public:
  // `immediate`: the first signal ends the program. Otherwise it is only
  // recorded, and `on_first` is called with it on a thread of this object
  // (to say on the progress line what will happen). `terminal_fd` is where
  // the progress line is drawn (-1: nowhere), cleared before the end.
  Interrupts(bool immediate, int terminal_fd, std::function<void(int)> on_first = {});
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // The first signal received; 0 for none.
  [[nodiscard]] static int received();

 private:
  std::function<void(int)> on_first_;
  int wake_read_ = -1;
  std::thread watcher_;
};

// The exit status of a command stopped by `signal`: 128 + its number, as a
// shell reports it (130 for Ctrl-C).
inline int interrupted_status(int signal) { return 128 + signal; }

}  // namespace kiv::tool
