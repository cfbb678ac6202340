// tunvex in client and check mode as real processes against a real mosquitto broker
// with TLS and a real `tunvex device` process: TCP connections made to the client's
// local port reach a TCP echo service (standing for SSH) behind the device and come
// back; the ends of sessions and of either side; the device's state as check reports it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "platform/testing/tcp_relay.h"
#include "tests/e2e/tunvex_fixture.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex {
namespace {

using namespace std::chrono_literals;
using e2e::RandomBytes;
using e2e::TunvexProcess;
using testutil::ExpectInOrder;
using testutil::WaitFor;

// What a local program (an SSH client) reads until `want` bytes came or the stream ended.
std::string ReadLocal(const UniqueFd& fd, size_t want) {
  std::string got, buf;
  while (got.size() < want) {
    auto n = util::ReadSome(fd.get(), buf, 65536, "local");
    if (!n || *n == 0) break;
    got += buf;
  }
  return got;
}

// How long a local program may take to learn that its session ended: generous, the end
// comes within a few seconds.
constexpr std::chrono::seconds kLearnLimit(60);

// A local program at one end of a tunnel: it writes without end, reads, both at once,
// or writes 12 MiB and then reads.
enum class Program { kWriter, kReader, kBoth, kWriterThenReader };

// Runs `p` on `fd` until the program learns that its connection ended (a write fails, a
// read sees the end of the stream or an error); how long that took, or nullopt when it
// did not within `limit`. The connection is shut down on return.
std::optional<std::chrono::milliseconds> LearnsTheEnd(const UniqueFd& fd, Program p, std::chrono::seconds limit) {
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> learned{false};
  std::jthread reader, writer;
  if (p == Program::kReader || p == Program::kBoth) {
    reader = std::jthread([&] {
      std::string buf;
      while (true) {
        auto n = util::ReadSome(fd.get(), buf, 65536, "local");
        if (!n || *n == 0) break;
      }
      learned = true;
    });
  }
  if (p != Program::kReader) {
    writer = std::jthread([&] {
      const std::string block = RandomBytes(256 << 10, 3);
      for (size_t sent = 0; util::WriteAll(fd.get(), block, "local"); sent += block.size()) {
        if (p == Program::kWriterThenReader && sent + block.size() >= (12u << 20)) {
          std::string buf;
          auto n = util::ReadSome(fd.get(), buf, 65536, "local");
          while (n && *n > 0) n = util::ReadSome(fd.get(), buf, 65536, "local");
          break;
        }
      }
      learned = true;
    });
  }
  const bool ok = WaitFor([&] { return learned.load(); }, limit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ::shutdown(fd.get(), SHUT_RDWR);  // frees a thread that still waits
  if (!ok) return std::nullopt;
  return took;
}

// The service behind the device: each connection it accepts goes to the handler set at
// that moment, on a thread of its own.
class ScriptedService {
 public:
  using Handler = std::function<void(UniqueFd)>;
  ScriptedService() : listener_(testutil::LoopbackListener(8, address_)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        std::lock_guard lock(mu_);
        workers_.emplace_back([h = handler_, fd] { h(UniqueFd(fd)); });
      }
    });
  }
  ~ScriptedService() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& address() const { return address_; }
  int accepted() const { return accepted_.load(); }
  void OnConnection(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  std::string address_;
  UniqueFd listener_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  Handler handler_;
  std::vector<std::jthread> workers_;  // joined before the handler they copied goes
  std::jthread thread_;
};

class TunvexClientTest : public e2e::TunvexTest {
 protected:
  // A device that serves, and a client whose local address is known.
  void StartBothEnds(const nlohmann::json& device_extra = nlohmann::json::object(),
                     const nlohmann::json& client_extra = nlohmann::json::object()) {
    device_.emplace(Start(Conf(device_extra)));
    ASSERT_TRUE(device_->WaitReady()) << device_->Log();
    nlohmann::json client = Conf({{"localAddr", "127.0.0.1:0"}});
    client.update(client_extra);
    client_.emplace(Start(client, "client", "client"));
    local_addr_ = client_->WaitListening();
    ASSERT_FALSE(local_addr_.empty()) << client_->Log();
  }
  UniqueFd Dial() {
    auto fd = util::DialTCP(local_addr_);
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : UniqueFd();
  }
  // `tunvex check` with this test's configuration: its exit and its log.
  std::pair<int, std::string> Check(const nlohmann::json& conf, const std::string& name = "check") {
    TunvexProcess check = Start(conf, name, "check");
    Process::Exit e = check.Wait(60s);
    return {e.exit_code, check.Log()};
  }

  // Writes `total` bytes of the pattern to `fd`; what was written before the connection
  // ended.
  static uint64_t Upload(const UniqueFd& fd, uint64_t total) {
    constexpr size_t kBlock = 256 << 10;
    uint64_t sent = 0;
    while (sent < total) {
      const std::string block = e2e::Pattern(sent, static_cast<size_t>(std::min<uint64_t>(kBlock, total - sent)));
      if (!util::WriteAll(fd.get(), block, "local")) break;
      sent += block.size();
    }
    return sent;
  }
  // An upload of `total` bytes into a service reading `rate` bytes a second: the service
  // gets an unbroken beginning of it, all of it or a closed connection; the device's peak
  // memory grows by less than its queue's byte bound plus 16 MB.
  void UploadWithinBound(size_t rate, uint64_t total, const nlohmann::json& client_extra) {
    e2e::PatternSink sink(rate);
    StartBothEnds({{"forwardAddr", sink.address()}}, client_extra);
    const size_t before = device_->PeakKiB();
    UniqueFd local = Dial();
    // The end of the session is read while the upload writes: a writer alone would wait on
    // a window that no longer opens.
    std::atomic<bool> ended{false};
    std::jthread watch([&] {
      EXPECT_EQ(ReadLocal(local, 1), "");
      ended = true;
      ::shutdown(local.get(), SHUT_RDWR);
    });
    const uint64_t sent = Upload(local, total);
    if (sent < total) {
      // The session ended: the local program sees its connection closed as well.
      ASSERT_TRUE(WaitFor([&] { return ended.load(); }, 60s));
      ASSERT_TRUE(WaitFor([&] { return sink.ended(); }, 60s)) << device_->Log();
      EXPECT_LT(sink.received(), total);
      EXPECT_NE(client_->Log().find("[session:1] - stopped"), std::string::npos);
    } else {
      ::shutdown(local.get(), SHUT_WR);  // the upload is complete; the watch sees the end
      ASSERT_TRUE(WaitFor([&] { return sink.received() == total || sink.ended(); }, 120s));
      if (sink.received() < total) {
        EXPECT_TRUE(sink.ended());
      }
    }
    EXPECT_TRUE(sink.intact()) << "the service got a stream with a hole after " << sink.received() << " bytes";
    const size_t grown = device_->PeakKiB() - before;
    EXPECT_LT(grown * 1024, (16u << 20) + 16'000'000u) << "device VmHWM grew by " << grown << " KiB";
    RecordProperty("device_vmhwm_growth_kib", std::to_string(grown));
  }

  std::optional<TunvexProcess> device_;
  std::optional<TunvexProcess> client_;
  std::string local_addr_;
};

TEST_F(TunvexClientTest, LocalConnectionsReachTheServiceBehindTheDeviceAndComeBack) {
  StartBothEnds();
  // The device opens its connection to the service with a session's first data.
  UniqueFd first = Dial();
  ASSERT_TRUE(util::WriteAll(first.get(), "one", "local"));
  EXPECT_EQ(ReadLocal(first, 3), "one");
  UniqueFd second = Dial();
  ASSERT_TRUE(util::WriteAll(second.get(), "two", "local"));
  EXPECT_EQ(ReadLocal(second, 3), "two");
  // Larger than the chunks of both ends, both sessions at once.
  const std::string big = RandomBytes(400000, 1);
  std::jthread writer([&] { EXPECT_TRUE(util::WriteAll(first.get(), big, "local")); });
  ASSERT_TRUE(util::WriteAll(second.get(), "hello over the tunnel", "local"));
  EXPECT_EQ(ReadLocal(second, 21), "hello over the tunnel");
  const std::string echoed = ReadLocal(first, big.size());
  writer.join();
  EXPECT_EQ(echoed.size(), big.size());
  EXPECT_TRUE(echoed == big);
  EXPECT_EQ(server_.Accepted(), 2u);

  // The local program hangs up: the device ends its connection to the service.
  first.Reset();
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(0); })) << client_->Log() << device_->Log();
  // The service hangs up: the local connection ends.
  server_.CloseConnection(1);
  EXPECT_EQ(ReadLocal(second, 1), "");

  client_->Signal(SIGINT);
  EXPECT_EQ(client_->Wait().exit_code, 0) << client_->Log();
  ASSERT_TRUE(device_->WaitLogged("remote logout notify, client: tok")) << device_->Log();

  const std::string log = client_->Log();
  ExpectInOrder(
      log, {"   Version: 0.0.2-1749395611\n", "[origin:main] - MQTT configuration ok", "[origin:main] - MQTT start ok",
            "[origin:main] - MQTT connection ready", "[origin:main] - wait davice state . . . . .",
            "[origin:main] - group: grp, device: dev is online", "[origin:main] - client token: tok",
            "[origin:main] - Proxy server start and listening on: ", "[session:1] - started from: 127.0.0.1:",
            "[session:2] - started from: 127.0.0.1:", "[origin:main] - logout, token: tok",
            "[origin:main] - all processes are completed\n"});
  EXPECT_NE(log.find("[session:1] - disconnected"), std::string::npos) << log;
  EXPECT_EQ(log.find(e2e::kPassword), std::string::npos);
  ExpectInOrder(device_->Log(), {"login, client: tok", "session:1 close event", "remote logout notify, client: tok"});
}

TEST_F(TunvexClientTest, ASessionEndedAtOneEndReachesTheLocalProgramAtTheOther) {
  // Whatever the program at the other end does: it learns of the end in a few seconds.
  struct Case {
    const char* name;
    bool at_client;  // the program is the client's local one; else the service behind the device
    Program program;
  };
  const Case cases[] = {
      {"writer that never reads, at the client", true, Program::kWriter},
      {"reader, at the client", true, Program::kReader},
      {"writer and reader, at the client", true, Program::kBoth},
      {"writer of 12 MiB, then reader, at the client", true, Program::kWriterThenReader},
      {"writer that never reads, at the device", false, Program::kWriter},
      {"reader, at the device", false, Program::kReader},
      {"writer and reader, at the device", false, Program::kBoth},
  };
  ScriptedService service;
  StartBothEnds({{"forwardAddr", service.address()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = service.accepted();
    if (c.at_client) {
      // The session ends at the device: a service that reads slowly (512 KiB/s) a moment,
      // then closes.
      service.OnConnection([](UniqueFd conn) {
        std::vector<char> buf(52 << 10);
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) {
          pollfd p{.fd = conn.get(), .events = POLLIN, .revents = 0};
          if (::poll(&p, 1, 100) > 0 && ::recv(conn.get(), buf.data(), buf.size(), 0) <= 0) break;
          std::this_thread::sleep_for(100ms);
        }
      });
      UniqueFd local = Dial();
      ASSERT_TRUE(util::WriteAll(local.get(), "x", "local"));  // the device opens the session
      const auto took = LearnsTheEnd(local, c.program, kLearnLimit);
      ASSERT_TRUE(took) << client_->Log().substr(client_->Log().size() > 6000 ? client_->Log().size() - 6000 : 0);
      RecordProperty(c.name, std::to_string(took->count()) + " ms");
    } else {
      // The session ends at the client: its local program hangs up.
      auto result = std::make_shared<std::promise<std::optional<std::chrono::milliseconds>>>();
      service.OnConnection(
          [result, p = c.program](UniqueFd conn) { result->set_value(LearnsTheEnd(conn, p, kLearnLimit)); });
      UniqueFd local = Dial();
      ASSERT_TRUE(util::WriteAll(local.get(), "x", "local"));
      ASSERT_TRUE(WaitFor([&] { return service.accepted() == before + 1; }, 30s)) << device_->Log();
      local.Reset();
      const auto took = result->get_future().get();
      ASSERT_TRUE(took) << device_->Log().substr(device_->Log().size() > 6000 ? device_->Log().size() - 6000 : 0);
      RecordProperty(c.name, std::to_string(took->count()) + " ms");
    }
  }
}

TEST_F(TunvexClientTest, SlowServiceGetsAnUnbrokenBeginningAndThenTheEnd) {
  UploadWithinBound(64 << 10, 60'000'000, nlohmann::json::object());
  // The device dropped data and ended the session instead of leaving a hole.
  EXPECT_NE(device_->Log().find("[WARN]"), std::string::npos);
  EXPECT_NE(device_->Log().find("lost data, closing it"), std::string::npos) << device_->Log().substr(0, 4000);
}

TEST_F(TunvexClientTest, LargestPacketsKeepTheDeviceWithinItsBound) {
  UploadWithinBound(0, 150'000'000, {{"maxPacketSize", 1 << 20}});
}

TEST_F(TunvexClientTest, OutputNobodyReadsHoldsNothingUpAndDroppedLinesAreCounted) {
  e2e::PatternSink sink(0);
  device_.emplace(Start(Conf({{"forwardAddr", sink.address()}})));
  ASSERT_TRUE(device_->WaitReady()) << device_->Log();
  // The client's standard output is a pipe that the test holds without reading.
  const std::string fifo = dir_ / "client.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd out(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(out.valid());
  std::string log;
  auto read_output = [&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out.get(), buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
  };
  // The output is read until the client says where it listens (a port of its own
  // choosing: one found free beforehand may be taken before the client binds it), and
  // from then on nobody reads it.
  TunvexProcess client = Start(Conf({{"localAddr", "127.0.0.1:0"}}), "client", "client");
  constexpr std::string_view kListening = "Proxy server start and listening on: ";
  ASSERT_TRUE(WaitFor([&] {
    read_output();
    return log.find('\n', std::min(log.find(kListening), log.size())) != std::string::npos;
  }, 120s)) << log;
  const size_t at = log.find(kListening) + kListening.size();
  local_addr_ = log.substr(at, log.find('\n', at) - at);
  std::optional<UniqueFd> local;
  auto fd = util::DialTCP(local_addr_);
  ASSERT_TRUE(fd) << fd.error().message();
  local.emplace(std::move(*fd));

  constexpr uint64_t kTotal = 50'000'000;
  EXPECT_EQ(Upload(*local, kTotal), kTotal);
  ASSERT_TRUE(WaitFor([&] { return sink.received() == kTotal; }, 120s)) << sink.received();
  EXPECT_TRUE(sink.intact());

  // Output moves again: the lines kept come out, then the count of the dropped ones.
  ASSERT_TRUE(WaitFor([&] {
    read_output();
    return log.find("lines dropped") != std::string::npos;
  }, 60s)) << log.size();
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("[origin:main] - log output fell behind, "), std::string::npos);
  client.Signal(SIGINT);
  std::jthread drain([&] {
    char buf[65536];
    while (::poll(std::array{pollfd{.fd = out.get(), .events = POLLIN, .revents = 0}}.data(), 1, 100) >= 0) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n == 0) return;
    }
  });
  EXPECT_EQ(client.Wait().exit_code, 0);
}

TEST_F(TunvexClientTest, ClientEndsWhenTheDeviceGoesOfflineAndCheckSaysSo) {
  StartBothEnds();
  auto [status, log] = Check(Conf());
  EXPECT_EQ(status, 0) << log;
  ExpectInOrder(log, {"MQTT configuration ok", "MQTT start ok", "MQTT connection ready", "wait davice state . . . . .",
                      "[origin:main] - group: grp, device: dev is online", "all processes are completed\n"});

  device_->Signal(SIGTERM);
  EXPECT_EQ(device_->Wait().exit_code, 0) << device_->Log();
  EXPECT_EQ(client_->Wait().exit_code, 22) << client_->Log();
  EXPECT_NE(client_->Log().find("[WARN]"), std::string::npos);
  EXPECT_NE(client_->Log().find("[origin:main] - group: grp, device: dev is offline"), std::string::npos);

  // The retained state now says "disconnect".
  std::tie(status, log) = Check(Conf(), "check-after");
  EXPECT_EQ(status, 22) << log;
  EXPECT_EQ(log.find("all processes are completed"), std::string::npos);
  TunvexProcess later = Start(Conf({{"localAddr", "127.0.0.1:0"}}), "client-after", "client");
  EXPECT_EQ(later.Wait().exit_code, 22) << later.Log();
  EXPECT_EQ(later.Log().find("Proxy server start"), std::string::npos);
}

TEST_F(TunvexClientTest, LostBrokerConnectionEndsTheClientWithStatus1) {
  // A device killed from outside leaves its retained "connected" and no will that a
  // broker going down could still deliver: the client then sees only its own loss.
  TunvexProcess device = Start(Conf());
  ASSERT_TRUE(device.WaitReady()) << device.Log();
  device.Signal(SIGKILL);
  EXPECT_EQ(device.Wait().signal, SIGKILL);
  TunvexProcess client = Start(Conf({{"localAddr", "127.0.0.1:0"}}), "client", "client");
  ASSERT_FALSE(client.WaitListening().empty()) << client.Log();

  broker_.Stop();
  EXPECT_EQ(client.Wait().exit_code, 1) << client.Log();
  const std::string log = client.Log();
  EXPECT_TRUE(log.ends_with("[origin:mqtt] - [connection callback], state: disconnected\n")) << log;
}

TEST_F(TunvexClientTest, LocalAddressInUseEndsWithStatus41) {
  device_.emplace(Start(Conf()));
  ASSERT_TRUE(device_->WaitReady()) << device_->Log();
  TunvexProcess client = Start(Conf({{"localAddr", server_.address()}}), "client", "client");
  EXPECT_EQ(client.Wait().exit_code, 41) << client.Log();
  ExpectInOrder(client.Log(), {"client token: tok", "[ERRO]",
                               "[origin:main] - failed to start server, err: listen tcp " + server_.address() +
                                   ": bind: address already in use\n"});
}

TEST_F(TunvexClientTest, CheckWithUnreadableCertificatesEndsWithStatus1) {
  auto [status, log] =
      Check(Conf({{"certificate", {{"caCertFile", dir_ / "none.pem"}, {"caPkFile", dir_ / "none.key"}}}}));
  EXPECT_EQ(status, 1) << log;
  ExpectInOrder(log, {"[ERRO]", "none.key: no such file or directory", "[ERRO]",
                      "[origin:main] - failed to init mqtt connection\n"});
  EXPECT_EQ(log.find("MQTT configuration ok"), std::string::npos);
}

TEST_F(TunvexClientTest, DeviceBrokerReconnectionEndsOpenSessionsAndNewOnesWork) {
  sdk::testrelay::Relay relay(broker_.port());
  StartBothEnds({{"server", "127.0.0.1:" + std::to_string(relay.port())}});
  UniqueFd local = Dial();
  ASSERT_TRUE(util::WriteAll(local.get(), "before", "local"));
  EXPECT_EQ(ReadLocal(local, 6), "before");

  // The device's link to the broker drops and comes back at once: what was in flight
  // meanwhile is gone, so the session ends at both ends. The broker's will for the lost
  // connection tells the client that the device went offline, which ends it before the
  // device, back, publishes the session's NEXIT.
  relay.Cut();
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(0); }, 30s)) << device_->Log();
  EXPECT_EQ(ReadLocal(local, 1), "");
  EXPECT_EQ(client_->Wait().exit_code, 22) << client_->Log();
  const std::string nexit = "publish topic:" + model::NExitTopic(profile_, "1") + ",";
  ASSERT_TRUE(device_->WaitLogged(nexit, 30s)) << device_->Log();
  std::string log = device_->Log();
  ExpectInOrder(log, {"[origin:proxy] - broker connection lost, every open session ends", "[session:tok/1] - stopped",
                      "[origin:mqtt] - [connection callback], state: connected", nexit});
  EXPECT_EQ(log.find(nexit), log.rfind(nexit)) << "one NEXIT only";

  // Once the device's subscriptions are back (its own retained state reaches it again),
  // a new client's sessions work.
  auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count(device_->Log(), "[origin:mqtt] - state message, topic:") >= 2; }, 30s))
      << device_->Log();
  client_.emplace(Start(Conf({{"localAddr", "127.0.0.1:0"}}), "client-after", "client"));
  local_addr_ = client_->WaitListening();
  ASSERT_FALSE(local_addr_.empty()) << client_->Log();
  UniqueFd again = Dial();
  ASSERT_TRUE(util::WriteAll(again.get(), "after", "local"));
  EXPECT_EQ(ReadLocal(again, 5), "after") << device_->Log();
  EXPECT_EQ(server_.Received(1), "after");
}

}  // namespace
}  // namespace orvel::tunvex
