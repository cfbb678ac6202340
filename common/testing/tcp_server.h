// A TCP echo server for tests on a free port of 127.0.0.1: every accepted connection
// gets its own thread that sends back what it receives and records it, so a test can
// see what reached the server, whether the peer ended the connection, and end one
// itself.
//
//   testutil::TcpEchoServer server;
//   ... connect to server.address(), send "hello", read "hello" back ...
//   ASSERT_TRUE(testutil::WaitFor([&] { return server.Received(0) == "hello"; }));
//   server.CloseConnection(0);            // as a service that hangs up
//   EXPECT_TRUE(server.Ended(0));         // the peer (or the server) closed it
//
// Thread safety: every member may be called from any thread. The destructor ends every
// connection and waits for the threads.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::testutil {

// A listening TCP socket on a free port of 127.0.0.1 with `backlog` (the test decides
// whether anything accepts), and its "127.0.0.1:port" in `address`; -1 when the system
// gives none.
inline int LoopbackListener(int backlog, std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return fd;
}

class TcpEchoServer {
 public:
  TcpEchoServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || wake_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TcpEchoServer() {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    accept_thread_.join();  // no connection is added after this
    {
      std::lock_guard lock(mu_);
      for (Conn& c : conns_) ::shutdown(c.fd, SHUT_RDWR);  // also ends an echo stuck in send
    }
    for (Conn& c : conns_) c.thread.join();
    for (Conn& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
    ::close(wake_fd_);
  }
  TcpEchoServer(const TcpEchoServer&) = delete;
  TcpEchoServer& operator=(const TcpEchoServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  size_t Accepted() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  // What connection `i` (in order of acceptance) has received so far.
  std::string Received(size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() ? conns_[i].received : std::string();
  }
  // Whether connection `i` has ended: the peer closed it, or CloseConnection did.
  bool Ended(size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() && conns_[i].ended;
  }
  // Ends connection `i` from the server's side.
  void CloseConnection(size_t i) {
    std::lock_guard lock(mu_);
    if (i < conns_.size()) ::shutdown(conns_[i].fd, SHUT_RDWR);
  }

 private:
  struct Conn {
    int fd = -1;
    std::string received;
    bool ended = false;
    std::thread thread;
  };

  // Waits until `fd` is readable; false when the server is ending.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }

  void AcceptLoop() {
    while (WaitReadable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      Conn& c = conns_.emplace_back();
      c.fd = fd;
      const size_t i = conns_.size() - 1;
      c.thread = std::thread([this, i, fd] { Echo(i, fd); });
    }
  }

  void Echo(size_t i, int fd) {
    char buf[65536];
    while (WaitReadable(fd)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        conns_[i].received.append(buf, static_cast<size_t>(n));
      }
      for (ssize_t at = 0; at < n;) {
        const ssize_t w = ::send(fd, buf + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
        if (w <= 0) break;
        at += w;
      }
    }
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    conns_[i].ended = true;
  }

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::deque<Conn> conns_;  // a deque: entries stay in place while threads use them
  std::thread accept_thread_;
};

}  // namespace orvel::testutil
