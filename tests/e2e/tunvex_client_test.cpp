// tunvex in client and check mode as real processes against a real mosquitto broker
// with TLS and a real `tunvex device` process: TCP connections made to the client's
// local port reach a TCP echo service (standing for SSH) behind the device and come
// back; the ends of sessions and of either side; the device's state as check reports it.
#include <signal.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "tests/e2e/tunvex_fixture.h"
#include "tunvex/internal/util/net.h"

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

class TunvexClientTest : public e2e::TunvexTest {
 protected:
  // A device that serves, and a client whose local address is known.
  void StartBothEnds() {
    device_.emplace(Start(Conf()));
    ASSERT_TRUE(device_->WaitReady()) << device_->Log();
    client_.emplace(Start(Conf({{"localAddr", "127.0.0.1:0"}}), "client", "client"));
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

}  // namespace
}  // namespace orvel::tunvex
