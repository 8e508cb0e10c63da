// An ssh server for tests: OpenSSH's sshd on 127.0.0.1, with a configuration,
// a host key and authorized keys of its own in a temporary directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "common/sync_fixtures.hpp"

namespace kiv::testing {

// Serves ssh on a free port of 127.0.0.1 until the destructor stops it. Keys
// listed in `authorized_keys` (the text of an authorized_keys file) are
// accepted for the login user; passwords and keyboard-interactive logins are
// off. Nothing outside its temporary directory is read or written but the
// system's own files (sshd's binary, /etc/passwd, PAM's settings).
//
// sshd run as root needs its privilege separation directory (/run/sshd),
// which only the system's ssh service makes. So under root the server runs
// as the unprivileged user `nobody` (through setpriv), and logs in only
// that user; otherwise it runs as the calling user and logs in that user.
// PAM does the account check, as the system's own sshd does: without it,
// sshd refuses `nobody`, whose password is locked, before it looks at a key.
class SshServer {
 public:
  // The server, or why this machine cannot run one (sshd or setpriv
  // missing, no user `nobody`, sshd did not start); tests skip with it.
  static std::variant<std::unique_ptr<SshServer>, std::string> start(
      const std::string& authorized_keys);

  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer();

  // ssh://<login user>@127.0.0.1:<port><path>, `path` absolute.
  [[nodiscard]] std::string url(const std::string& path) const;
  // The known_hosts line of the server's host key.
  [[nodiscard]] std::string known_hosts_line() const;
  // What sshd wrote (-e), for failure messages.
  [[nodiscard]] std::string log() const;

 private:
  SshServer() = default;
  // Empty on success, else why it did not start.
  std::string launch(const std::string& authorized_keys);

  TempDir dir_{"kiv-sshd-"};
  std::string user_;
  std::string host_key_;  // "<type> <base64>"
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kiv::testing
