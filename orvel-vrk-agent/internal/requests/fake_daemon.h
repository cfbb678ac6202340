// A stand-in for the daemon's socket in the agent's tests: a raw HTTP/1.1 server on a
// Unix socket that answers each request (one per connection) with the next answer the
// test queued, the last one repeating, and keeps every request it received. Answers are
// bytes as the test writes them, so that broken, huge or cut-short answers can be sent.
//
//   FakeDaemonTest fixture: ORVEL_ROOT below a scratch directory (once per process, as
//   the agent's client resolves its socket once), a FakeDaemon on the daemon's socket.
//   daemon_->Answer(404, R"({"error":{"code":404,"message":"task not found"}})");
//   auto t = api::GetTaskStatus("task-1");
//   EXPECT_EQ(daemon_->Requests().at(0).target, "/api/v1/system/tasks/task-1");
//
// Test-only. Answer and Requests may be called from the test's thread while the server
// thread runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/requests/requests.h"

namespace orvel::agent::testutil {

class FakeDaemon {
 public:
  struct Request {
    std::string method{};
    std::string target{};
    std::string head{};  // the request line and the header lines
    std::string body{};

    // The first value of a header (any case); "" when absent.
    std::string Header(std::string_view name) const {
      size_t pos = head.find("\r\n");
      while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t end = head.find("\r\n", pos + 2);
        std::string_view line(head.data() + pos + 2, (end == std::string::npos ? head.size() : end) - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), name)) {
          return std::string(TrimBlanks(line.substr(colon + 1)));
        }
        pos = end;
      }
      return "";
    }
  };

  explicit FakeDaemon(std::string socket_path) : path_(std::move(socket_path)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeDaemon() {
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
  }

  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // An answer with `status`, the extra header lines `headers` ("Location: /x\r\n") and
  // `body`, framed by its length.
  void Answer(int status, std::string_view body, std::string_view headers = "") {
    AnswerRaw(fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n{}{}\r\n{}", status, body.size(),
                          keep_alive_ ? "" : "Connection: close\r\n", headers, body));
  }
  // An answer as these bytes, after which the connection closes (unless kept alive).
  void AnswerRaw(std::string bytes) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(bytes));
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // From now on, connections stay open for further requests after an answer, and
  // answers made by Answer no longer say "Connection: close".
  void KeepAlive() { keep_alive_ = true; }
  // The connections accepted so far.
  int Connections() const { return connections_; }

 private:
  void Serve() {
    while (true) {
      pollfd pfds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) continue;
      if (pfds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      while (Handle(fd) && keep_alive_) {
      }
      ::close(fd);
    }
  }

  // Reads one request (head, then a body of its Content-Length) and sends the answer;
  // false when the client went away, the server is ending, or nothing was answered.
  bool Handle(int fd) {
    std::string in;
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (head_end == std::string::npos || in.size() < head_end + 4 + want) {
      pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(pfds, 2, 10000) <= 0 || pfds[1].revents != 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        Request probe{.head = in.substr(0, head_end)};
        want = std::strtoull(probe.Header("Content-Length").c_str(), nullptr, 10);
      }
    }
    Request req{.head = in.substr(0, head_end), .body = in.substr(head_end + 4)};
    size_t sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      if (answers_.empty()) return false;
      answer = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
    }
    for (std::string_view left = answer; !left.empty();) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      left.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<Request> requests_;
  std::atomic<bool> keep_alive_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The daemon's socket below a root of the process's own, served by a FakeDaemon made
// for each test.
class FakeDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static orvel::testutil::ScratchDir root("orvel-agent-rest");
    ::setenv("ORVEL_ROOT", root.path().c_str(), 1);
    socket_path_ = root.path() + requests::kSocketPath;
  }
  void SetUp() override { Restart(); }
  void TearDown() override { daemon_.reset(); }

  // A fresh daemon: no answers queued, no requests seen.
  void Restart() {
    daemon_.reset();  // first: its end removes the socket
    daemon_ = std::make_unique<FakeDaemon>(socket_path_);
  }

  static inline std::string socket_path_;
  std::unique_ptr<FakeDaemon> daemon_;
};

}  // namespace orvel::agent::testutil
