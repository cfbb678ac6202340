// Helpers of the component tests of this folder and of the task resources: a minimal
// Bootstrap over a real router, the daemon's HTTP server on a socket in a scratch
// directory, and a reader of a server-sent stream. Test-only; each object belongs to
// one test.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "orvel-edge/internal/server/recovery.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"


namespace orvel::edge::testutil {


using orvel::testutil::ScratchDir;
using orvel::testutil::WaitFor;

// A Bootstrap with a real router (recovery stage installed), a root context that the
// test cancels, and the components the test hands it by name.
class TestBootstrap final : public core::Bootstrap {
 public:
  TestBootstrap() : router_(std::make_shared<web::Router>()) {
    std::tie(ctx_, cancel_) = orvel::Context::WithCancel(orvel::Context());
    router_->Use(server::Recovery);
  }
  const orvel::Context& Context() const override { return ctx_; }
  core::Service* GetSvc(std::string_view name) const override {
    auto it = svcs_.find(std::string(name));
    return it == svcs_.end() ? nullptr : it->second;
  }
  void RegisterPostStartFunc(std::string, core::Hook) override {}
  void RegisterReadyFunc(std::string, core::Hook) override {}
  web::Router& Router() override { return *router_; }

  void Add(std::string name, core::Service* svc) { svcs_[std::move(name)] = svc; }
  void Cancel() { cancel_(); }
  std::shared_ptr<web::Router> router() { return router_; }

 private:
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  std::shared_ptr<web::Router> router_;
  std::map<std::string, core::Service*> svcs_;
};

// The daemon's server serving `router` on `socket` until destroyed.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<web::Router> router, std::string socket) : srv_(std::move(router)) {
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    if (!srv_.Listen(socket)) std::abort();
    thread_ = std::jthread([this] { (void)srv_.Serve(); });
  }
  ~RunningServer() {
    srv_.Shutdown(std::chrono::seconds(2));
    thread_.join();
  }

 private:
  web::Server srv_;
  std::jthread thread_;
};

// Sends `request` (raw HTTP) to the socket and returns what arrives until `until`
// appears, the server closes, or the limit passes.
inline std::string RawExchange(const std::string& socket, const std::string& request, const std::string& until,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Reads a server-sent stream on a thread of its own until destroyed.
class StreamReader {
 public:
  StreamReader(const std::string& socket, std::string url) {
    std::tie(ctx_, cancel_) = orvel::Context::WithCancel(orvel::Context());
    thread_ = std::jthread([this, socket, url] {
      UnixHttpClient client(socket);
      HttpRequest req;
      req.url = url;
      auto r = client.Stream(req, ctx_, [this](std::string_view chunk) {
        std::lock_guard l(mu_);
        text_ += chunk;
        return true;
      });
      std::lock_guard l(mu_);
      if (r) headers_ = *r;
      ended_ = true;
    });
  }
  ~StreamReader() {
    cancel_();
    thread_.join();
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }
  bool WaitText(const std::string& want) {
    return WaitFor([&] { return text().find(want) != std::string::npos; });
  }
  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  HttpResponse response() {
    std::lock_guard l(mu_);
    return headers_;
  }

 private:
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  std::mutex mu_;
  std::string text_;
  HttpResponse headers_;
  bool ended_ = false;
  std::jthread thread_;
};

}  // namespace orvel::edge::testutil
