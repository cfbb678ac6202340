// Test helpers for code served by the daemon's HTTP server: a server on a socket
// serving on its own thread, raw socket access for what a well-behaved client cannot
// send, and a reader of a server-sent stream on a thread of its own. Test-only; each
// object belongs to one test.
//
//   auto router = std::make_shared<Router>();
//   router->GET("/x", [](Context& c) { c.res.Json(200, {{"data", 1}}); });
//   TestServer srv(router);                         // "test.sock" in a scratch directory
//   auto r = srv.client().Do({.url = "http://_/x"});
//
//   int fd = ConnectRaw(srv.socket());
//   SendRaw(fd, "GET /x HTTP/1.1\r\nHost: _\r\n\r\n");
//   std::string answer = RecvUntil(fd, "\r\n\r\n", 10s);
//
//   StreamReader events(srv.socket(), "http://_/api/v1/core-db?event");
//   ASSERT_TRUE(events.WaitText(": connected\n\n"));
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::web::testutil {

using orvel::testutil::ScratchDir;
using orvel::testutil::WaitFor;

// The daemon's server on a socket, serving on its own thread until stopped (or
// destroyed, which cuts what still runs).
class TestServer {
 public:
  // On "test.sock" in a scratch directory of its own, which also holds the spool.
  explicit TestServer(std::shared_ptr<const Router> router, ServerOptions opt = {})
      : TestServer(std::move(router), "", std::move(opt)) {}
  // On `socket` (its directory created when missing).
  TestServer(std::shared_ptr<const Router> router, std::string socket, ServerOptions opt = {})
      : router_(std::move(router)), socket_(socket.empty() ? dir_ / "test.sock" : std::move(socket)), client_(socket_) {
    if (opt.spool_dir.empty()) opt.spool_dir = dir_ / "spool";
    std::filesystem::create_directories(std::filesystem::path(socket_).parent_path());
    server_ = std::make_unique<Server>(*router_, std::move(opt));
    if (!server_->Listen(socket_)) std::abort();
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
  const Server& server() const { return *server_; }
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
  std::shared_ptr<const Router> router_;
  std::string socket_;
  UnixHttpClient client_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::optional<Status> served_;
};

// A GET of `path` on the test server, with a generous bound on the wait.
inline HttpRequest Get(std::string path) {
  HttpRequest r;
  r.url = "http://_" + path;
  r.timeout = std::chrono::seconds(20);
  return r;
}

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

// Sends `request` (raw HTTP) on a fresh connection and returns what arrives until
// `until` appears, the server closes, or the limit passes.
inline std::string RawExchange(const std::string& socket, std::string_view request, std::string_view until,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int fd = ConnectRaw(socket);
  if (fd < 0) return "";
  std::string got = SendRaw(fd, request) ? RecvUntil(fd, until, limit) : "";
  ::close(fd);
  return got;
}

// A socket file as a crashed run leaves it: bound, never listened on, not removed.
inline bool BindStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A server-sent stream read on a thread of its own until destroyed, its body kept as
// text.
class StreamReader {
 public:
  StreamReader(std::string socket, std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::tie(ctx_, cancel_) = orvel::Context::WithCancel(orvel::Context());
    thread_ = std::thread([this, socket = std::move(socket), url = std::move(url), headers = std::move(headers)] {
      HttpRequest req;
      req.url = url;
      req.headers = headers;
      auto res = UnixHttpClient(socket).Stream(req, ctx_, [this](std::string_view chunk) {
        std::lock_guard lock(mu_);
        text_.append(chunk);
        return true;
      });
      std::lock_guard lock(mu_);
      if (res) response_ = *res;
      ended_ = true;
    });
  }
  StreamReader(const UnixHttpClient& client, std::string url,
               std::vector<std::pair<std::string, std::string>> headers = {})
      : StreamReader(client.socket_path(), std::move(url), std::move(headers)) {}
  ~StreamReader() {
    cancel_();
    thread_.join();
  }

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitText(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitFor([&] { return text().find(needle) != std::string::npos; }, limit);
  }
  // The stream has ended (the server ended it, or the connection failed).
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // The status and headers, once the stream has ended well.
  std::optional<HttpResponse> response() const {
    std::lock_guard lock(mu_);
    return response_;
  }

 private:
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::string text_;
  std::optional<HttpResponse> response_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace orvel::edge::web::testutil
