// Device-side sessions against a real TCP service (an echo server of the test) and an
// in-memory connection that records what the sessions publish.
#include <netinet/in.h>
#include <sys/socket.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/tcp_server.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/device/client_mgmt.h"
#include "tunvex/pkg/tunvex/model/testing/fake_connection.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::device {
namespace {

using namespace std::chrono_literals;
using testutil::TcpEchoServer;
using testutil::WaitFor;

using FakeConnection = model::testutil::FakeConnection;

class DeviceSessionsTest : public ::testing::Test {
 protected:
  DeviceSessionsTest() {
    profile_.group = "grp";
    profile_.device = "dev";
    profile_.token = "tok";
  }

  void StartMgmt(const std::string& forward, int32_t max_packet = 0) {
    profile_.maxPacketSize = max_packet;
    mgmt_.emplace(conn_, profile_, forward, util::LogNew(true, [this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_ += l;
    }));
    mgmt_->Run();
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool Logged(std::string_view needle) { return Log().find(needle) != std::string::npos; }
  bool WaitLogged(std::string_view needle) { return WaitFor([&] { return Logged(needle); }); }

  std::string CState() { return model::CStateTopic(profile_); }
  std::string C2D(const std::string& id) { return model::C2DTopic(profile_, id); }
  std::string D2C(const std::string& id) { return model::D2CTopic(profile_, id); }
  std::string CExit(const std::string& id) { return model::CExitTopic(profile_, id); }
  std::string NExit(const std::string& id) { return model::NExitTopic(profile_, id); }
  void LogIn() { conn_.Deliver(CState(), R"({"id":"tok","online":true,"maxPacketSize":0})"); }

  model::DeviceProfile profile_;
  FakeConnection conn_;
  std::mutex log_mu_;
  std::string log_;
  TcpEchoServer server_;
  std::optional<ClientMgmt> mgmt_;  // last: ends before the server and the connection
};

TEST_F(DeviceSessionsTest, AnnouncesTheDeviceRetainedAsConnected) {
  StartMgmt(server_.address());
  mgmt_->OnConnectInit(conn_);
  auto states = conn_.Published(model::NStateTopic(profile_));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].QOS, 1);
  EXPECT_TRUE(states[0].Retain);
  EXPECT_EQ(states[0].Content, model::GetDeviceStatePayload(true, profile_));
}

TEST_F(DeviceSessionsTest, DataBeforeLoginIsDroppedWithoutConnecting) {
  StartMgmt(server_.address());
  conn_.Deliver(C2D("1"), "hello");
  ASSERT_TRUE(WaitLogged("client:tok is not exist"));
  EXPECT_EQ(server_.Accepted(), 0u);
  EXPECT_EQ(conn_.Total(), 0u);
}

TEST_F(DeviceSessionsTest, RelaysBothWaysInChunksOfMaxPacketSize) {
  StartMgmt(server_.address(), 7);
  LogIn();
  std::string sent;
  for (int i = 0; i < 50; ++i) {
    const std::string part = "part " + std::to_string(i) + std::string(i * 13, static_cast<char>('a' + i % 26));
    conn_.Deliver(C2D("1"), part);
    sent += part;
  }
  // The first message opened the connection and is its first data.
  ASSERT_TRUE(WaitFor([&] { return conn_.Joined(D2C("1")) == sent; })) << Log();
  EXPECT_EQ(server_.Accepted(), 1u);
  EXPECT_EQ(server_.Received(0), sent);
  for (const model::Message& m : conn_.Published(D2C("1"))) {
    EXPECT_LE(m.Content.size(), 7u);
    EXPECT_EQ(m.QOS, 0);
    EXPECT_FALSE(m.Retain);
  }
  EXPECT_TRUE(Logged("[session:tok/1] - created"));
  EXPECT_TRUE(Logged("[client:tok] - created"));
  EXPECT_TRUE(Logged("[origin:proxy] - login, client: tok"));
}

TEST_F(DeviceSessionsTest, LargestChunkSizeRelaysWithoutAskingForItsMemory) {
  StartMgmt(server_.address(), std::numeric_limits<int32_t>::max());
  LogIn();
  const std::string data(3 << 20, 'z');
  conn_.Deliver(C2D("1"), data);
  ASSERT_TRUE(WaitFor([&] { return conn_.Joined(D2C("1")).size() == data.size(); })) << Log();
  EXPECT_EQ(conn_.Joined(D2C("1")), data);
}

TEST_F(DeviceSessionsTest, ClientExitClosesOneSessionAndAnswersWithOneNexit) {
  StartMgmt(server_.address());
  LogIn();
  conn_.Deliver(C2D("1"), "a");
  conn_.Deliver(C2D("2"), "b");
  // The two sessions dial at once: either may be the service's first connection.
  ASSERT_TRUE(WaitFor([&] { return server_.Received(0).size() + server_.Received(1).size() == 2; }));
  const size_t one = server_.Received(0) == "a" ? 0 : 1;
  conn_.Deliver(CExit("1"), "");
  conn_.Deliver(CExit("1"), "");    // no longer known: nothing
  conn_.Deliver(CExit("999"), "");  // never known: nothing
  ASSERT_TRUE(WaitFor([&] { return Log().find("session:999 close event") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(one); }));
  EXPECT_FALSE(server_.Ended(1 - one));
  EXPECT_EQ(conn_.Count(NExit("1")), 1u);
  EXPECT_EQ(conn_.Count(NExit("2")), 0u);
  EXPECT_EQ(conn_.Published(NExit("1"))[0].Content, "");
  EXPECT_EQ(conn_.Count(NExit("999")), 0u);

  // Session 2 still relays; the identifier 1 opens a fresh connection.
  conn_.Deliver(C2D("2"), "still");
  conn_.Deliver(C2D("1"), "again");
  ASSERT_TRUE(WaitFor([&] { return conn_.Joined(D2C("2")) == "bstill"; }));
  ASSERT_TRUE(WaitFor([&] { return server_.Accepted() == 3 && server_.Received(2) == "again"; }));
}

TEST_F(DeviceSessionsTest, NewLoginEndsEverySessionOfThePreviousOne) {
  StartMgmt(server_.address());
  LogIn();
  conn_.Deliver(C2D("1"), "a");
  conn_.Deliver(C2D("2"), "b");
  ASSERT_TRUE(WaitFor([&] { return conn_.Joined(D2C("1")) == "a" && conn_.Joined(D2C("2")) == "b"; }));
  LogIn();
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(0) && server_.Ended(1); }));
  // The service sees its connections end before the readers post their NEXIT and log.
  ASSERT_TRUE(WaitFor([&] { return conn_.Count(NExit("1")) == 1 && conn_.Count(NExit("2")) == 1; }));
  EXPECT_TRUE(WaitLogged("[client:tok] - stopped"));

  // The fresh client has no sessions: "1" connects anew.
  conn_.Deliver(C2D("1"), "c");
  ASSERT_TRUE(WaitFor([&] { return server_.Accepted() == 3; }));
}

TEST_F(DeviceSessionsTest, LogoutEndsTheSessionsAndLaterDataFindsNoClient) {
  StartMgmt(server_.address());
  conn_.Deliver(CState(), R"({"online":false})");  // unknown client: nothing
  LogIn();
  conn_.Deliver(C2D("1"), "a");
  ASSERT_TRUE(WaitFor([&] { return server_.Accepted() == 1; }));
  conn_.Deliver(CState(), R"({"id":"tok","online":"no"})");  // any other value logs out
  // The connection is shut before the NEXIT goes out: the service may see its end first.
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(0) && conn_.Count(NExit("1")) >= 1; }));
  EXPECT_EQ(conn_.Count(NExit("1")), 1u);
  conn_.Deliver(C2D("1"), "late");
  ASSERT_TRUE(WaitLogged("client:tok is not exist"));
  EXPECT_EQ(server_.Accepted(), 1u);
}

TEST_F(DeviceSessionsTest, ServiceHangingUpEndsTheSessionOnce) {
  StartMgmt(server_.address());
  LogIn();
  conn_.Deliver(C2D("1"), "a");
  ASSERT_TRUE(WaitFor([&] { return conn_.Joined(D2C("1")) == "a"; }));
  server_.CloseConnection(0);
  ASSERT_TRUE(WaitFor([&] { return conn_.Count(NExit("1")) == 1; }));
  ASSERT_TRUE(WaitLogged("[session:tok/1] - exited"));
  EXPECT_TRUE(Logged("[session:tok/1] - failed to read, err: EOF"));

  // The closed session stays until a CEXIT: writes to it fail, nothing is published.
  conn_.Deliver(C2D("1"), "late");
  ASSERT_TRUE(WaitLogged("net io error, message: write tcp " + server_.address() + ": broken pipe"));
  conn_.Deliver(CExit("1"), "");
  conn_.Deliver(C2D("1"), "new");
  ASSERT_TRUE(WaitFor([&] { return server_.Received(1) == "new"; }));
  EXPECT_EQ(conn_.Count(NExit("1")), 1u);
}

TEST_F(DeviceSessionsTest, UnreachableServiceDrawsAnNexitForEveryAttempt) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    TcpEchoServer gone;
    port = gone.port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  StartMgmt(addr);
  LogIn();
  // Data that comes while a dial is under way waits with it; the next message after the
  // NEXIT dials afresh.
  conn_.Deliver(C2D("1"), "a");
  ASSERT_TRUE(WaitFor([&] { return conn_.Count(NExit("1")) == 1; }));
  conn_.Deliver(C2D("1"), "b");
  ASSERT_TRUE(WaitFor([&] { return conn_.Count(NExit("1")) == 2; }));
  EXPECT_TRUE(Logged("unable to connect to " + addr + ", err:dial tcp " + addr + ": connect: connection refused"));
  EXPECT_EQ(conn_.Count(D2C("1")), 0u);
}

TEST_F(DeviceSessionsTest, BrokerConnectionLostWhileDiallingEndsTheSession) {
  // A service whose queue of connections is full: the session's dial waits until the
  // test takes the connection that fills it.
  std::string addr;
  UniqueFd listener(testutil::LoopbackListener(0, addr));
  ASSERT_TRUE(listener.valid());
  auto filler = util::DialTCP(addr);
  ASSERT_TRUE(filler) << filler.error().message();

  StartMgmt(addr);
  LogIn();
  conn_.Deliver(C2D("1"), "a");
  ASSERT_TRUE(WaitLogged("[session:tok/1] - sendout handler started"));
  mgmt_->OnDisconnect(conn_);
  UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The dial now goes through, and the session ends at once: what it held may have a hole.
  UniqueFd dialled(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(dialled.valid());
  ASSERT_TRUE(WaitFor([&] { return conn_.Count(NExit("1")) == 1; }, 30s)) << Log();
  char c;
  EXPECT_LE(::recv(dialled.get(), &c, 1, 0), 0);
  EXPECT_TRUE(Logged("[session:tok/1] - broker connection lost while connecting to " + addr + ", session ends"));
  EXPECT_FALSE(Logged("[session:tok/1] - created"));
}

TEST_F(DeviceSessionsTest, HostileMessagesChangeNothing) {
  StartMgmt(server_.address());
  const std::string base = "vxtV1.0/grp/NTUNNEL/dev/tok";
  for (const std::string& payload : {std::string("not json"), std::string(R"({"id":"tok"})"), std::string("[true]"),
                                     std::string(R"({"online":null})"), std::string("\xff\xfe")}) {
    conn_.Deliver(CState(), payload);
  }
  // A login on a topic of the wrong shape is no login.
  for (const std::string& topic : {base + "/1/C2D/extra", base + "/C2D", base + "/1/D2C", base + "//C2D/x",
                                   std::string("/") + base + "/CSTATE", base + "/1/NEXIT", base}) {
    conn_.Deliver(topic, R"({"online":true})");
  }
  conn_.Deliver(C2D("1"), "x");
  ASSERT_TRUE(WaitLogged("client:tok is not exist"));
  EXPECT_FALSE(Logged("login"));
  EXPECT_EQ(server_.Accepted(), 0u);

  conn_.Deliver(CState(), R"({"online":"1"})");
  conn_.Deliver(C2D(""), "empty id");  // an empty identifier is one like any other
  ASSERT_TRUE(WaitFor([&] { return server_.Received(0) == "empty id"; }));
  EXPECT_TRUE(WaitFor([&] { return conn_.Joined(D2C("")) == "empty id"; })) << conn_.Joined(D2C(""));
}

TEST_F(DeviceSessionsTest, StopEndsSessionsQuietly) {
  StartMgmt(server_.address());
  LogIn();
  conn_.Deliver(C2D("1"), "a");
  ASSERT_TRUE(WaitFor([&] { return conn_.Joined(D2C("1")) == "a"; }));
  mgmt_->Stop();
  EXPECT_TRUE(Logged("incoming message stopped"));
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(0); }));
  EXPECT_EQ(conn_.Count(NExit("1")), 0u);
  mgmt_->Stop();  // again: nothing left to do
}

}  // namespace
}  // namespace orvel::tunvex::device
