// Test helper: a loopback stand-in for gpsd speaking its JSON protocol on a port of its
// own (127.0.0.1, chosen by the kernel): it greets each client with a VERSION report,
// answers ?WATCH with DEVICES and WATCH, and sends the test's reports to every watching
// client. It counts connections and watchers, so a test can show how many monitors were
// connected at once, and it can drop its clients or stop listening as gpsd going away
// does. Test-only.
//
//   FakeGpsd gpsd;
//   gps::Monitor monitor(gpsd.port());
//   monitor.Start();
//   ASSERT_TRUE(WaitFor([&] { return gpsd.watchers() == 1; }));
//   gpsd.Send(R"({"class":"TPV","mode":3,"lat":25.03,"lon":121.56})");
//
// All members may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::edge::osi::gps::testutil {

class FakeGpsd {
 public:
  FakeGpsd() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    Listen(0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeGpsd() {
    {
      std::lock_guard l(mu_);
      quit_ = true;
    }
    Wake();
    thread_.join();
    for (const Client& c : clients_) ::close(c.fd);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FakeGpsd(const FakeGpsd&) = delete;
  FakeGpsd& operator=(const FakeGpsd&) = delete;

  uint16_t port() const { return port_; }

  // One report line (a line feed is added) to every client that watches.
  void Send(std::string line) {
    std::lock_guard l(mu_);
    outbox_.push_back(std::move(line) + "\n");
    Wake();
  }
  // Raw bytes, as they stand, to every client that watches.
  void SendRaw(std::string bytes) {
    std::lock_guard l(mu_);
    outbox_.push_back(std::move(bytes));
    Wake();
  }
  // Closes every client connection, as gpsd ending does; with `listen` false no new
  // connection is accepted until Relisten.
  void Drop(bool listen = true) {
    std::lock_guard l(mu_);
    drop_ = true;
    stop_listening_ = !listen;
    Wake();
  }
  void Relisten() {
    std::lock_guard l(mu_);
    relisten_ = true;
    Wake();
  }

  int connections() const {
    std::lock_guard l(mu_);
    return static_cast<int>(clients_.size());
  }
  int watchers() const {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.watching; }));
  }
  // The most clients that watched at the same time, and all clients ever accepted.
  int max_watchers() const {
    std::lock_guard l(mu_);
    return max_watchers_;
  }
  int accepted() const {
    std::lock_guard l(mu_);
    return accepted_;
  }

 private:
  struct Client {
    int fd;
    bool watching;
    std::string in;
  };

  void Wake() { (void)!::write(wake_[1], "x", 1); }

  void Listen(uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  static void Write(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Loop() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard l(mu_);
        if (quit_) return;
        if (drop_) {
          for (const Client& c : clients_) ::close(c.fd);
          clients_.clear();
          drop_ = false;
        }
        if (stop_listening_ && listener_ >= 0) {
          ::close(listener_);
          listener_ = -1;
          stop_listening_ = false;
        }
        if (relisten_ && listener_ < 0) Listen(port_);
        relisten_ = false;
        for (const std::string& out : outbox_) {
          for (const Client& c : clients_) {
            if (c.watching) Write(c.fd, out);
          }
        }
        outbox_.clear();
        fds.push_back({.fd = wake_[0], .events = POLLIN, .revents = 0});
        fds.push_back({.fd = listener_, .events = POLLIN, .revents = 0});
        for (const Client& c : clients_) fds.push_back({.fd = c.fd, .events = POLLIN, .revents = 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      char drain[256];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      std::lock_guard l(mu_);
      if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0 && fds[1].fd == listener_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++accepted_;
          Write(fd, R"({"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14})"
                    "\n");
          clients_.push_back({.fd = fd, .watching = false, .in = ""});
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == fds[i].fd; });
        if (it == clients_.end()) continue;
        char buf[4096];
        ssize_t n = ::recv(it->fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(it->fd);
          clients_.erase(it);
          continue;
        }
        it->in.append(buf, static_cast<size_t>(n));
        if (!it->watching && it->in.find("?WATCH={\"enable\":true,\"json\":true}\n") != std::string::npos) {
          it->watching = true;
          Write(it->fd, R"({"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/ttyUSB1","activated":"x"}]})"
                        "\n"
                        R"({"class":"WATCH","enable":true,"json":true})"
                        "\n");
        }
      }
      int watching = static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.watching; }));
      max_watchers_ = std::max(max_watchers_, watching);
    }
  }

  int wake_[2] = {-1, -1};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  bool quit_ = false, drop_ = false, stop_listening_ = false, relisten_ = false;
  std::vector<std::string> outbox_;
  std::vector<Client> clients_;
  int max_watchers_ = 0, accepted_ = 0;
};

}  // namespace orvel::edge::osi::gps::testutil
