// An HTTP git server for tests: git's own `git http-backend`, run as a CGI
// program by lighttpd on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/sync_fixtures.hpp"

namespace kiv::testing {

// Serves the repositories below `base` over HTTP on 127.0.0.1, every one of
// them exported and open to pushes, as `git daemon` does in GitDaemon; with
// `auth`, only to a client that gives that user and password (HTTP basic
// authentication), as a hosting service asks. The server's configuration,
// its password file, logs and upload buffers live in a temporary directory
// of its own; the server is stopped by the destructor.
class HttpGitServer {
 public:
  struct BasicAuth {
    std::string user;
    std::string password;
  };
  // The programs the server is made of.
  struct Programs {
    std::filesystem::path web_server;  // lighttpd
    std::filesystem::path backend;     // git-http-backend
  };
  // Where this machine has both programs, std::nullopt otherwise; tests skip
  // without them.
  static std::optional<Programs> find_programs();
  static bool available() { return find_programs().has_value(); }

  explicit HttpGitServer(std::filesystem::path base, std::optional<BasicAuth> auth = std::nullopt);
  HttpGitServer(const HttpGitServer&) = delete;
  HttpGitServer& operator=(const HttpGitServer&) = delete;
  ~HttpGitServer();

  // http://127.0.0.1:<port>/git/<repo>
  [[nodiscard]] std::string url(const std::string& repo) const;
  // What the web server and the CGI programs wrote to their standard error
  // (git-http-backend's own complaints land here), for failure messages.
  [[nodiscard]] std::string log() const;

 private:
  // Starts the server on `port`; false when it ended before it listened
  // (the port was taken in the meantime).
  bool start_on(int port, const Programs& programs);
  void stop();

  std::filesystem::path base_;
  std::optional<BasicAuth> auth_;
  TempDir dir_{"kiv-httpd-"};
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kiv::testing
