// Relay: a TCP relay in front of a test broker whose connections a test can cut, so that
// the broker sees a connection die without DISCONNECT (and sends its will), while the
// relay goes on accepting new connections.
//
//   testrelay::Relay relay(broker.port());   // connect the node to relay.port()
//   relay.Cut();
//   relay.Refuse(true);                      // the link stays down until Refuse(false)
//   relay.Stall(true);                       // half-open: nothing passes, nothing closes
//
// Thread safety: every member may be called from any thread. Test code only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace orvel::sdk::testrelay {

// A TCP relay in front of the broker whose connections the test can cut, so that the
// broker sees a connection die without DISCONNECT.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  }
  ~Relay() {
    stalled_ = false;
    accept_.request_stop();
    ::shutdown(listener_.get(), SHUT_RDWR);
    Cut();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Ends every relayed connection at once, in both directions.
  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // While on, a new connection is closed as soon as it is accepted: the link is down.
  void Refuse(bool on) { refusing_ = on; }
  // While on, the relayed connections forward nothing and stay open: each end sees a
  // link that has gone silent without a word, as when a router between them dies.
  void Stall(bool on) { stalled_ = on; }

 private:
  void AcceptLoop(std::stop_token st) {
    std::vector<std::jthread> pumps;
    while (!st.stop_requested()) {
      int in = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) break;
      if (refusing_) {
        ::close(in);
        continue;
      }
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(target_)),
                    .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      ++accepted_;
      {
        std::lock_guard lock(mu_);
        fds_.push_back(in);
        fds_.push_back(out);
      }
      pumps.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  void Pump(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (::poll(p, 2, 20) >= 0) {
      if (stalled_) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // data waits: no spinning
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        // Stalled: what comes stays in the kernel's buffers; only a cut ends the pump.
        if (stalled_ && (p[i].revents & (POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  int target_;
  int port_ = 0;
  UniqueFd listener_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::vector<int> fds_;  // closed with the process; the test is short
  std::jthread accept_;
};

}  // namespace orvel::sdk::testrelay
