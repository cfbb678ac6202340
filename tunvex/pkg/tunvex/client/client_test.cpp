// Client-side sessions on real local TCP connections (accepted from a listener of the
// test) and an in-memory MQTT connection that records what the sessions publish.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/client/dispatch.h"
#include "tunvex/pkg/tunvex/client/session_mgmt.h"
#include "tunvex/pkg/tunvex/model/testing/fake_connection.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::client {
namespace {

using model::testutil::FakeConnection;
using testutil::WaitFor;

class ClientSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = util::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }

  // A local program's connection, accepted as session `sid`; the program's end is
  // returned.
  UniqueFd Open(const std::string& sid, int32_t max_packet = 0) {
    auto local = util::DialTCP(listener_->Addr());
    EXPECT_TRUE(local) << local.error().message();
    auto accepted = listener_->Accept();
    EXPECT_TRUE(accepted) << accepted.error().message();
    model::CommonProfile p = profile_;
    p.maxPacketSize = max_packet;
    mgmt_.NewSession(ctx_, sid, p, std::move(*accepted), conn_);
    return std::move(*local);
  }
  // What the local program reads until `want` bytes came or the stream ended.
  static std::string ReadLocal(const UniqueFd& fd, size_t want) {
    std::string got, buf;
    while (got.size() < want) {
      auto n = util::ReadSome(fd.get(), buf, 65536, "local");
      if (!n || *n == 0) break;
      got += buf;
    }
    return got;
  }
  static bool AtEnd(const UniqueFd& fd) {
    std::string buf;
    auto n = util::ReadSome(fd.get(), buf, 16, "local");
    return n && *n == 0;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool WaitLogged(std::string_view needle) {
    return WaitFor([&] { return Log().find(needle) != std::string::npos; });
  }
  // Whether a line of level `tag` ends with `text`.
  bool Logged(std::string_view tag, std::string_view text) {
    const std::string log = Log();
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + at, end - at);
      if (line.starts_with(tag) && line.ends_with(text)) return true;
    }
    return false;
  }
  std::string C2D(const std::string& sid) { return model::C2DTopic(profile_, sid); }
  std::string CExit(const std::string& sid) { return model::CExitTopic(profile_, sid); }

  model::CommonProfile profile_{.group = "grp", .device = "dev", .token = "tok", .maxPacketSize = 0};
  Context ctx_;
  FakeConnection conn_;
  std::unique_ptr<util::TcpListener> listener_;
  std::mutex log_mu_;
  std::string log_;
  ClientSessionMgmt mgmt_{util::LogNew(true, [this](std::string_view l) {
    std::lock_guard lock(log_mu_);
    log_ += l;
  })};  // last: its sessions end before the connection and the log
};

TEST_F(ClientSessionsTest, RelaysBothWaysInChunksOfMaxPacketSize) {
  UniqueFd local = Open("1", 5);
  ASSERT_TRUE(WaitLogged("[session:1] - started from: 127.0.0.1:")) << Log();
  std::string sent;
  for (int i = 0; i < 40; ++i) {
    const std::string part = "part " + std::to_string(i) + std::string(i * 7, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(util::WriteAll(local.get(), part, "local"));
    sent += part;
  }
  ASSERT_TRUE(WaitFor([&] { return conn_.Joined(C2D("1")) == sent; })) << Log();
  for (const model::Message& m : conn_.Published(C2D("1"))) {
    EXPECT_LE(m.Content.size(), 5u);
    EXPECT_EQ(m.QOS, 0);
    EXPECT_FALSE(m.Retain);
  }
  mgmt_.SessionWrite("1", "from the device");
  EXPECT_EQ(ReadLocal(local, 15), "from the device");
  EXPECT_NE(Log().find("[session:1] - running, chunk size:5"), std::string::npos);
  EXPECT_EQ(conn_.Count(CExit("1")), 0u);
}

TEST_F(ClientSessionsTest, LocalEndSendsOneCexitAndLeavesTheTable) {
  UniqueFd local = Open("1");
  UniqueFd other = Open("2");
  ASSERT_EQ(mgmt_.Count(), 2u);
  local.Reset();  // the local program hangs up
  ASSERT_TRUE(WaitFor([&] { return mgmt_.Count() == 1; })) << Log();
  ASSERT_TRUE(WaitLogged("[session:1] - stopped"));
  EXPECT_NE(Log().find("[session:1] - disconnected"), std::string::npos);
  EXPECT_EQ(conn_.Count(CExit("1")), 1u);
  EXPECT_EQ(conn_.Published(CExit("1"))[0].Content, "");

  // The device's NEXIT in reply finds nothing; data for the session neither.
  mgmt_.SessionClose("1");
  mgmt_.SessionWrite("1", "late");
  EXPECT_TRUE(Logged("[DBUG]", "[origin:sessionMgmt] - session:1 not found!!")) << Log();
  EXPECT_TRUE(Logged("[ERRO]", "[origin:sessionMgmt] - session:1 not found!!")) << Log();
  EXPECT_EQ(conn_.Count(CExit("1")), 1u);
  EXPECT_EQ(conn_.Count(CExit("2")), 0u);
}

TEST_F(ClientSessionsTest, DeviceEndClosesTheLocalConnectionWithOneCexit) {
  UniqueFd local = Open("7");
  mgmt_.SessionClose("7");
  EXPECT_TRUE(AtEnd(local));
  EXPECT_EQ(mgmt_.Count(), 0u);
  ASSERT_TRUE(WaitLogged("[session:7] - stopped"));
  // The reader, woken by the close, ends without a second CEXIT.
  mgmt_.Stop();  // waits for it
  EXPECT_EQ(conn_.Count(CExit("7")), 1u);
}

TEST_F(ClientSessionsTest, StopEndsEverySessionWithoutCexit) {
  UniqueFd a = Open("1");
  UniqueFd b = Open("2");
  mgmt_.Stop();
  EXPECT_TRUE(AtEnd(a));
  EXPECT_TRUE(AtEnd(b));
  EXPECT_EQ(mgmt_.Count(), 0u);
  EXPECT_EQ(conn_.Total(), 0u);
}

// The device's messages reach their sessions in order of arrival: data is written, an
// end or a marker of lost data closes the session (with its CEXIT), and data of no
// session or of a foreign topic is dropped; the dispatcher ends with its context.
TEST_F(ClientSessionsTest, DispatchHandsTheDevicesMessagesToTheirSessions) {
  UniqueFd data = Open("1");
  UniqueFd ended = Open("2");
  UniqueFd lost = Open("3");
  model::MessageQueue in(10);
  const util::Logger log = util::LogNew(true, [this](std::string_view l) {
    std::lock_guard lock(log_mu_);
    log_ += l;
  });
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::jthread dispatcher([&, ctx = ctx] { Dispatch(ctx, in, mgmt_, log); });
  auto push = [&](std::string topic, std::string content, bool lost_marker) {
    ASSERT_TRUE(in.Push(
        {.Topic = std::move(topic), .QOS = 0, .Retain = false, .Content = std::move(content), .Lost = lost_marker}));
  };
  push("grp/dev/short", "foreign", false);
  push(model::D2CTopic(profile_, "9"), "nobody's", false);
  push(model::D2CTopic(profile_, "1"), "to one", false);
  push(model::NExitTopic(profile_, "2"), "", false);
  push(model::D2CTopic(profile_, "3"), "", true);

  EXPECT_EQ(ReadLocal(data, 6), "to one");
  EXPECT_TRUE(AtEnd(ended));
  EXPECT_TRUE(AtEnd(lost));
  ASSERT_TRUE(WaitFor([&] { return mgmt_.Count() == 1; })) << Log();
  EXPECT_TRUE(WaitLogged("session:3 lost data, closing it")) << Log();
  EXPECT_TRUE(WaitLogged("session:9 not found!!")) << Log();
  EXPECT_EQ(conn_.Count(CExit("2")), 1u);
  EXPECT_EQ(conn_.Count(CExit("3")), 1u);
  EXPECT_EQ(conn_.Count(CExit("1")), 0u);
  cancel();
  dispatcher.join();  // ended by the context alone
}

TEST(SessionCounterTest, CountsFromOneAndStartsAgainAfterTheLast) {
  SessionCounter c;
  EXPECT_EQ(c.Next(), "1");
  EXPECT_EQ(c.Next(), "2");
  SessionCounter near_end(SessionCounter::kLast - 1);
  EXPECT_EQ(near_end.Next(), "999999998");
  EXPECT_EQ(near_end.Next(), "999999999");
  EXPECT_EQ(near_end.Next(), "1");
}

}  // namespace
}  // namespace orvel::tunvex::client
