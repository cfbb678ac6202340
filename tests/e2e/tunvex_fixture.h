// What the tunnel's end-to-end tests share: tunvex as a real process in any of its modes,
// its standard output in a file the test reads as it runs, and a fixture with a real
// mosquitto broker (TLS, client certificates), a TCP echo service standing for SSH and
// the configuration files the tunnel's ends are given.
//
//   class MyTest : public tunvex::e2e::TunvexTest {};
//   TEST_F(MyTest, X) {
//     TunvexProcess device = Start(Conf());                                 // device mode
//     TunvexProcess client = Start(Conf({{"localAddr", "127.0.0.1:0"}}), "client", "client");
//     ASSERT_TRUE(client.WaitLogged("Proxy server start"));
//   }
//
// Not thread-safe; each test has its own folder, broker and ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stop_token>
#include <thread>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/tcp_server.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "platform/testing/mosquitto_broker.h"
#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::e2e {

using namespace std::chrono_literals;

inline constexpr char kPassword[] = "mqtt-pass-7f3a";

// `tunvex <mode> --conf <file>`, its standard output in a file the test reads as it runs.
class TunvexProcess {
 public:
  TunvexProcess(const std::string& mode, const std::string& conf, std::string log) : log_(std::move(log)) {
    const std::string tunvex = std::string(std::getenv("ORVEL_BUILD_DIR")) + "/bin/tunvex";
    // Without the sanitizer's quarantine of freed memory, the peak memory of a process
    // follows what it holds, as on a device.
    auto p = Process::Start(
        {.argv = {"sh", "-c",
                  "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" "
                  "exec \"$0\" \"$1\" --conf \"$2\" >\"$3\" 2>&1",
                  tunvex, mode, conf, log_},
         .output = Process::Output::kDiscard});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_.emplace(std::move(*p));
  }

  std::string Log() const { return testutil::ReadFile(log_); }
  bool WaitLogged(const std::string& needle, std::chrono::seconds limit = 20s) const {
    return testutil::WaitFor([&] { return Log().find(needle) != std::string::npos; }, limit);
  }
  // Device mode: its subscriptions are in place, messages of the client reach it.
  bool WaitReady(std::chrono::seconds limit = 20s) const {
    return WaitLogged("name:connected to broker, result:success", limit);
  }
  // Client mode: the address it listens on, once it does; empty when it never did.
  std::string WaitListening() const {
    constexpr std::string_view kLine = "Proxy server start and listening on: ";
    if (!WaitLogged(std::string(kLine))) return "";
    const std::string log = Log();
    const size_t at = log.find(kLine) + kLine.size();
    return log.substr(at, log.find('\n', at) - at);
  }
  void Signal(int sig) { EXPECT_TRUE(process_->Signal(sig)); }
  pid_t pid() const { return process_->pid(); }
  // The process's peak resident memory in KiB (VmHWM), 0 when it cannot be read.
  size_t PeakKiB() const { return static_cast<size_t>(testutil::ProcStatusKb(pid(), "VmHWM")); }
  Process::Exit Wait(std::chrono::seconds limit = 30s) {
    return process_->Wait({.deadline = Process::Clock::now() + limit});
  }

 private:
  std::string log_;
  std::optional<Process> process_;
};

class TunvexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  // The device's configuration as the agent writes it, with `extra` members on top; a
  // client or check configuration takes the same keys it needs.
  nlohmann::json Conf(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json c = {
        {"protocolVersion", "3.1.1"},
        {"server", broker_.address()},
        {"certificateOverTLS", true},
        {"insecureSkipVerify", true},
        {"userName", "device"},
        {"password", kPassword},
        {"certificate",
         {{"rootCaCertFile", broker_.pki().ca_cert},
          {"caCertFile", broker_.pki().client_cert},
          {"caPkFile", broker_.pki().client_key_legacy},
          {"pkPassword", broker_.pki().client_key_password}}},
        {"retryInterval", 1},
        {"limitConnectionTimeMins", 60},
        {"limitConnectionIdleTimeMins", 10},
        {"group", profile_.group},
        {"device", profile_.device},
        {"token", profile_.token},
        {"maxPacketSize", 4096},
        {"model", "KRT3"},
        {"services", {{{"name", "ssh"}, {"source", "127.0.0.1:22"}}}},
        {"forwardAddr", server_.address()},
    };
    c.update(extra, /*merge_objects=*/true);
    return c;
  }
  TunvexProcess Start(const nlohmann::json& conf, const std::string& name = "device",
                      const std::string& mode = "device") {
    const std::string path = dir_ / (name + ".json");
    testutil::WriteFile(path, conf.dump(), 0600);
    return TunvexProcess(mode, path, dir_ / (name + ".log"));
  }
  // The state payload the device publishes for `conf`.
  static std::string State(const nlohmann::json& conf, bool connected) {
    model::DeviceProfile p;
    p.group = conf["group"];
    p.device = conf["device"];
    p.token = conf["token"];
    p.maxPacketSize = conf["maxPacketSize"];
    p.model = conf["model"];
    p.services = std::vector<model::Service>{{"ssh", "127.0.0.1:22"}};
    return model::GetDeviceStatePayload(connected, p);
  }

  testutil::ScratchDir dir_{"tunvex-e2e"};
  // The broker drops QoS 0 messages beyond its queue for a client that lags behind (a
  // device slowed by a loaded machine), which no end of a tunnel can see: the tests of
  // the tunnel's own bounds give it room, so that what they see is the tunnel's doing.
  platform::testutil::MosquittoBroker broker_{{.dir = dir_.path(), .max_queued_messages = 100000}};
  testutil::TcpEchoServer server_;
  model::CommonProfile profile_{.group = "grp", .device = "dev", .token = "tok", .maxPacketSize = 0};
};

// Byte `i` of a stream that shows any hole or reordering: each 4-byte word is a hash of
// its position.
inline char PatternByte(uint64_t i) {
  uint32_t x = static_cast<uint32_t>(i / 4) * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return static_cast<char>(x >> (8 * (i % 4)));
}
inline std::string Pattern(uint64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = PatternByte(from + k);
  return s;
}

// A TCP service that takes what comes at `rate` bytes a second (0: as fast as it can),
// checks it against Pattern and never answers. One connection is enough for a test.
class PatternSink {
 public:
  explicit PatternSink(size_t rate) : rate_(rate) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A slow service keeps a small window, as a busy one would: what it has not taken
    // stays with the sender, so the end of a cut connection reaches it soon.
    const int window = 128 << 10;
    if (rate != 0) ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "sink: " << std::strerror(errno);
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~PatternSink() { ::shutdown(listener_.get(), SHUT_RDWR); }

  const std::string& address() const { return address_; }
  uint64_t received() const { return received_.load(); }
  // True once the stream ended (closed or cut); `intact` false when a byte was wrong.
  bool ended() const { return ended_.load(); }
  bool intact() const { return intact_.load(); }

 private:
  void Serve(std::stop_token stop) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    UniqueFd conn(fd);
    std::vector<char> buf(rate_ == 0 ? 1 << 20 : rate_ / 10);
    const auto start = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      const ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const uint64_t at = received_.load();
      for (ssize_t k = 0; k < n; ++k) {
        if (buf[static_cast<size_t>(k)] != PatternByte(at + static_cast<uint64_t>(k))) intact_ = false;
      }
      received_ += static_cast<uint64_t>(n);
      if (rate_ != 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(received_ * 1000 / rate_));
    }
    ended_ = true;
  }

  const size_t rate_;
  UniqueFd listener_;
  std::string address_;
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> intact_{true};
  std::jthread thread_;
};

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace orvel::tunvex::e2e
