// Test helpers for code served by the daemon's HTTP server: a scratch directory, a
// server on a socket inside it serving on its own thread, and raw socket access for
// the cases a well-behaved client cannot produce. Test-only; not thread-safe.
//
//   auto router = std::make_shared<Router>();
//   router->GET("/x", [](Context& c) { c.res.Json(200, {{"data", 1}}); });
//   TestServer srv(router);
//   auto r = srv.client().Do({.url = "http://_/x"});
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/unix_http_client.h"
#include "common/testing/testing.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::web::testutil {

using orvel::testutil::ScratchDir;
using orvel::testutil::WaitFor;

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const Router> router, ServerOptions opt = {})
      : socket_(dir_ / "test.sock"), client_(socket_) {
    if (opt.spool_dir.empty()) opt.spool_dir = dir_ / "spool";
    server_ = std::make_unique<Server>(std::move(router), opt);
    auto st = server_->Listen(socket_);
    if (!st) std::abort();
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~TestServer() { Stop(std::chrono::milliseconds(0)); }

  void Stop(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    server_->Shutdown(grace);
    thread_.join();
  }

  const std::string& socket() const { return socket_; }
  const ScratchDir& dir() const { return dir_; }
  const UnixHttpClient& client() const { return client_; }

  // One request, a JSON body when `body` is not empty: {status, body}, or {0, the error}
  // when the exchange failed.
  std::pair<int, std::string> Call(std::string method, std::string path, std::string body = "") const {
    HttpRequest req{.method = std::move(method), .url = "http://_" + path, .headers = {}, .body = std::move(body),
                    .timeout = std::chrono::seconds(60), .max_body_bytes = 0};
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client_.Do(req);
    return r ? std::pair{r->status, r->body} : std::pair{0, r.error().message()};
  }
  Server& server() { return *server_; }
  // What Serve returned, once stopped.
  const std::optional<Status>& served() const { return served_; }

 private:
  ScratchDir dir_;
  std::string socket_;
  UnixHttpClient client_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::optional<Status> served_;
};

// A blocking connection to a Unix socket; -1 on failure.
inline int ConnectRaw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `needle` was seen, the peer closed (`closed` set), or `timeout` passed.
inline std::string RecvUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout,
                             bool* closed = nullptr) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (closed != nullptr) *closed = false;
  while (needle.empty() || got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}


}  // namespace orvel::edge::web::testutil
