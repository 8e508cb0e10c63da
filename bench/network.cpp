/*
 * Starts a `git daemon` child on a loopback port and a proxy that relays TCP connections to it
 * with a fixed delay in each direction. GitDaemon gets a port from free_port, spawns git with its
 * standard streams on the null device, and probes with connect_to until the daemon accepts. The
 * destructor sends SIGTERM and reaps the child. DelayProxy's acceptor thread accepts each client,
 * opens a connection to the target, and hands the pair to a thread that runs relay() once per
 * direction. Each relay() call splits reading and writing between the calling thread and a writer
 * thread that share a deque of timestamped chunks under a mutex.
 */
#include "network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "support.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kiv::bench {
namespace {

// Port 0 lets bind pick an ephemeral port; free_port and the proxy rely on this.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Returns -1 when the socket cannot be made or the connection is refused, for example while the
// daemon is still starting. SOCK_CLOEXEC keeps the descriptor out of spawned children.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One direction of a relayed connection: what `from` sends reaches `to`
// `delay` later, in order; its end closes `to` for writing.
void relay(int from, int to, std::chrono::milliseconds delay) {
  struct Chunk {
    Clock::time_point due;
    std::string data;  // empty: the end
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Chunk> queue;
  // The jthread joins when relay returns, so the reader waits until the writer has sent the end
  // marker or hit a write error. The mutex, condition variable and queue it captures by reference
  // stay alive until then.
  std::jthread writer([&] {
    for (;;) {
      std::unique_lock lock(mutex);
      arrived.wait(lock, [&] { return !queue.empty(); });
      Chunk chunk = std::move(queue.front());
      queue.pop_front();
      // The lock is released before sleeping and sending, so the reader can keep queuing while the
      // writer waits out a chunk's delay.
      lock.unlock();
      // Chunks are queued in arrival order with one delay, so their due times never decrease and
      // sleeping on the front keeps the order. With a 50 ms delay, data arriving at t=0 and t=5 ms
      // goes out at 50 and 55 ms.
      std::this_thread::sleep_until(chunk.due);
      // Shutting down only the writing side passes the half-close on. The peer sees end of input
      // while the opposite direction keeps working.
      if (chunk.data.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      std::size_t sent = 0;
      while (sent < chunk.data.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
        // partial send is continued from `sent`.
        const ssize_t n = ::send(to, chunk.data.data() + sent, chunk.data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A failed send ends the writer, and any chunks still queued are not sent.
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  });
  // Each recv becomes one chunk, so chunk boundaries follow what the kernel delivered, at most 64
  // KiB each.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    const std::lock_guard lock(mutex);
    // A peer close (0) or an error other than EINTR queues the empty end marker. It gets the same
    // delay, so the shutdown reaches `to` only after the data before it.
    queue.push_back({Clock::now() + delay, n > 0 ? std::string(buffer, static_cast<std::size_t>(n))
                                                 : std::string()});
    arrived.notify_one();
    if (n <= 0) break;
  }
}

}  // namespace

// The kernel picks the port for a socket bound to port 0, and getsockname reads it back. Closing
// the socket frees the port again, so another process may take it before the caller binds.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

GitDaemon::GitDaemon(const std::filesystem::path& base) : port_(free_port()) {
  std::vector<std::string> argv{"git",
                                "daemon",
                                "--reuseaddr",
                                "--listen=127.0.0.1",
                                "--port=" + std::to_string(port_),
                                "--base-path=" + base.native(),
                                "--export-all",
                                "--enable=receive-pack",
                                base.native()};
  // posix_spawnp needs a null-terminated char* array. The pointers point into argv's strings,
  // which stay alive and in place until the spawn.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the null device on descriptors 0, 1 and 2, so the daemon's output stays out of
  // the benchmark's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid_, "git", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start git daemon");
  // Probes up to 500 times, 10 ms apart (about five seconds), and closes each successful probe at
  // once.
  for (int i = 0; i < 500; ++i) {
    if (const int fd = connect_to(port_); fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("git daemon does not accept connections");
}

GitDaemon::~GitDaemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Retries waitpid only when a signal interrupts it, so the child is reaped and leaves no zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

DelayProxy::DelayProxy(int target, std::chrono::milliseconds delay)
    : target_(target), delay_(delay) {
  // The port is learned through getsockname after bind to port 0, with a backlog of 64.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail("the delaying proxy cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, after listener_ and port_ are set, because accept_loop reads them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Setting stopping_ and shutting down the listener ends the accept loop.
// Joining it before close keeps the descriptor from being reused while it is polled, and before
// clearing relays_ because only the acceptor appends to that vector. Clearing joins each relay
// thread, which waits until both directions of its connection end.
DelayProxy::~DelayProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  relays_.clear();  // each relay ends with its connection
}

void DelayProxy::accept_loop() {
  while (!stopping_) {
    // The 100 ms timeout rechecks stopping_ at least that often when no client arrives.
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // If the target refuses, the client is closed at once and sees its connection end immediately.
    const int server = connect_to(target_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    // The server-to-client direction runs on a second thread while client-to-server runs here.
    // Both descriptors are closed only after both directions finish, because each direction writes
    // to the other's socket.
    relays_.emplace_back([client, server, delay = delay_] {
      std::jthread back([&] { relay(server, client, delay); });
      relay(client, server, delay);
      back.join();
      ::close(client);
      ::close(server);
    });
  }
}

}  // namespace kiv::bench
