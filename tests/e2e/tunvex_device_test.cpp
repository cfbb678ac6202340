// tunvex in device mode as a real process against a real mosquitto broker with TLS and
// client certificates: its announcement, its ends (signal, limits, kill, failed
// start-up) and TCP sessions relayed to a real TCP service, with the test speaking the
// client side's topics through the tunnel's own MQTT connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/process.h"
#include "common/testing/tcp_server.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/tcp_relay.h"
#include "tests/e2e/tunvex_fixture.h"
#include "tunvex/internal/util/net.h"
#include "tunvex/pkg/tunvex/model/profile.h"
#include "tunvex/pkg/tunvex/model/topic.h"
#include "tunvex/pkg/tunvex/mqtt/connection.h"

namespace orvel::tunvex {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using testutil::ExpectInOrder;
using testutil::TcpEchoServer;
using testutil::WaitFor;

using e2e::kPassword;
using e2e::RandomBytes;

// The remote side of a tunnel as the test plays it: the client's topics through the
// tunnel's MQTT connection; what comes back for each session is collected as it comes.
class RemoteClient {
 public:
  RemoteClient(const MosquittoBroker& broker, const model::CommonProfile& profile) : profile_(profile) {
    mqtt::Configuration conf;
    conf.server = broker.address();
    conf.protocolVersion = "3.1.1";
    conf.certificateOverTLS = true;
    conf.insecureSkipVerify = true;
    conf.retryInterval = 1;
    conf.certificate = {.rootCaCertFile = broker.pki().ca_cert,
                        .caCertFile = broker.pki().client_cert,
                        .caPkFile = broker.pki().client_key,
                        .pkPassword = ""};
    mqtt::Connection::Options opts;
    opts.connect_wait = 20s;
    opts.log = util::LogNew(false, [](std::string_view) {});
    auto c = mqtt::Connection::New(profile, conf, {model::D2CTopic(profile, "+"), model::NExitTopic(profile, "+")},
                                   "", "", opts);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    conn_ = std::move(*c);
    EXPECT_TRUE(conn_->Start(nullptr, nullptr)) << "broker not reached";
    EXPECT_TRUE(WaitFor([&] { return conn_->IsReady(); }, 60s));
    auto [ctx, cancel] = Context::WithCancel(Context());
    cancel_ = cancel;
    drain_ = std::jthread([this, ctx] { Drain(ctx); });
  }
  ~RemoteClient() {
    cancel_();
    if (drain_.joinable()) drain_.join();
    if (conn_) (void)conn_->Stop();
  }

  // The next device state, waiting up to `limit`.
  std::optional<model::Message> NextState(std::chrono::seconds limit = 15s) {
    auto [ctx, cancel] = Context::WithTimeout(Context(), limit);
    return conn_->GetDevicesStategQueue().Pop(ctx);
  }

  void Publish(const std::string& topic, const std::string& payload) {
    conn_->ForcePublish({.Topic = topic, .QOS = 0, .Retain = false, .Content = payload});
  }
  void LogIn() { Publish(model::CStateTopic(profile_), model::GetClientStatePayload({.id = profile_.token, .online = true})); }
  void Send(const std::string& id, const std::string& data) { Publish(model::C2DTopic(profile_, id), data); }
  void Exit(const std::string& id) { Publish(model::CExitTopic(profile_, id), ""); }

  std::string Data(const std::string& id) {
    std::lock_guard lock(mu_);
    return data_[id];
  }
  size_t LargestChunk(const std::string& id) {
    std::lock_guard lock(mu_);
    return largest_[id];
  }
  int Nexits(const std::string& id) {
    std::lock_guard lock(mu_);
    return nexits_[id];
  }

 private:
  void Drain(const Context& ctx) {
    while (auto m = conn_->GetClientInComingQueue().Pop(ctx)) {
      const model::ClientSideTopic t = model::ParseClientSideTopic(m->Topic);
      std::lock_guard lock(mu_);
      if (t.kind == model::ClientSideTopic::Kind::kExit) {
        ++nexits_[t.session];
      } else if (t.kind == model::ClientSideTopic::Kind::kData) {
        data_[t.session] += m->Content;
        largest_[t.session] = std::max(largest_[t.session], m->Content.size());
      }
    }
  }

  model::CommonProfile profile_;
  std::unique_ptr<mqtt::Connection> conn_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::map<std::string, std::string> data_;
  std::map<std::string, size_t> largest_;
  std::map<std::string, int> nexits_;
  std::jthread drain_;
};

using DeviceProcess = e2e::TunvexProcess;

class TunvexDeviceTest : public e2e::TunvexTest {};

TEST_F(TunvexDeviceTest, AnnouncesItselfAndSaysDisconnectOnSigterm) {
  const nlohmann::json conf = Conf();
  DeviceProcess device = Start(conf);
  RemoteClient client(broker_, profile_);
  auto state = client.NextState();
  ASSERT_TRUE(state) << device.Log();
  EXPECT_EQ(state->Content, State(conf, true));
  ASSERT_TRUE(device.WaitLogged("tasks[4/4]")) << device.Log();

  device.Signal(SIGTERM);
  Process::Exit e = device.Wait();
  EXPECT_EQ(e.exit_code, 0) << device.Log();
  state = client.NextState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Content, State(conf, false));

  // What a client coming later finds: the retained "disconnect".
  RemoteClient later(broker_, profile_);
  state = later.NextState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Retain);
  EXPECT_EQ(state->Content, State(conf, false));

  const std::string log = device.Log();
  ExpectInOrder(log, {"   Version: 0.0.2-1749395611\n", "[INFO]", "[origin:main] - * Group: grp, Device: dev",
                      "[origin:main] - * Conf: {protocolVersion:3.1.1 server:" + broker_.address(),
                      "tasks[1/4] name:int broker, result:success",
                      "tasks[2/4] name:start to connect to server, result:success",
                      "tasks[3/4] name:connected to broker, result:success",
                      "tasks[4/4] name:start limitation worker, result:success",
                      "[origin:proxy] - incoming message started"});
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(broker_.pki().client_key_password), std::string::npos);
}

// A TCP listener on a free port of this machine with `backlog`; the test decides whether
// anything accepts.
UniqueFd Listener(int backlog, std::string& address) {
  UniqueFd fd(testutil::LoopbackListener(backlog, address));
  EXPECT_TRUE(fd.valid());
  return fd;
}

TEST_F(TunvexDeviceTest, SigtermWithAStalledServiceEndsWithin5Seconds) {
  // The service's connection is made by the kernel and never read: the worker's writes
  // to it block once its buffers are full.
  std::string stalled;
  UniqueFd listener = Listener(8, stalled);
  const nlohmann::json conf = Conf({{"forwardAddr", stalled}});
  DeviceProcess device = Start(conf);
  RemoteClient client(broker_, profile_);
  ASSERT_TRUE(client.NextState()) << device.Log();
  ASSERT_TRUE(device.WaitReady()) << device.Log();
  client.LogIn();
  ASSERT_TRUE(device.WaitLogged("login, client: tok")) << device.Log();
  const std::string chunk(32768, 'x');
  for (int i = 0; i < 640; ++i) client.Send("1", chunk);  // 20 MB
  ASSERT_TRUE(device.WaitLogged("[session:tok/1] - created")) << device.Log();
  std::this_thread::sleep_for(2s);  // the worker is now blocked in its write

  const auto began = std::chrono::steady_clock::now();
  device.Signal(SIGTERM);
  Process::Exit e = device.Wait(30s);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(e.exit_code, 0) << device.Log();
  EXPECT_LT(took, 5s) << device.Log();
  std::optional<model::Message> state;
  do {
    state = client.NextState();
  } while (state && state->Content != State(conf, false));
  ASSERT_TRUE(state) << "no \"disconnect\" state";
  RemoteClient later(broker_, profile_);
  state = later.NextState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Retain);
  EXPECT_EQ(state->Content, State(conf, false));
}

TEST_F(TunvexDeviceTest, UnansweredDialEndsInAnEmptyNexitAfter10sWhileOtherSessionsFlow) {
  // The service takes one connection and echoes it; its backlog then fills, and a new
  // connection's handshake goes unanswered.
  std::string addr;
  UniqueFd listener = Listener(0, addr);
  std::jthread echo([&] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0) {
      if (!util::WriteAll(conn.get(), std::string_view(buf, static_cast<size_t>(n)), "echo")) return;
    }
  });
  DeviceProcess device = Start(Conf({{"forwardAddr", addr}}));
  RemoteClient client(broker_, profile_);
  ASSERT_TRUE(client.NextState()) << device.Log();
  ASSERT_TRUE(device.WaitReady()) << device.Log();
  client.LogIn();
  ASSERT_TRUE(device.WaitLogged("login, client: tok")) << device.Log();
  client.Send("1", "a");
  ASSERT_TRUE(WaitFor([&] { return client.Data("1") == "a"; })) << device.Log();
  std::vector<UniqueFd> filler;
  for (int i = 0; i < 4; ++i) {
    filler.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto hp = util::SplitHostPort(addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(hp->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(filler.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  const auto began = std::chrono::steady_clock::now();
  client.Send("2", "hello?");
  // Session 1 keeps flowing while session 2 dials.
  std::string want = "a";
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(1s);
    want += static_cast<char>('b' + i);
    client.Send("1", std::string(1, want.back()));
    EXPECT_TRUE(WaitFor([&] { return client.Data("1") == want; }, 3s)) << client.Data("1");
  }
  EXPECT_EQ(client.Nexits("2"), 0);
  ASSERT_TRUE(WaitFor([&] { return client.Nexits("2") == 1; }, 30s)) << device.Log();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  // The line may be written just after the NEXIT goes out.
  EXPECT_TRUE(device.WaitLogged("[session:tok/2] - unable to connect to " + addr + ", err:dial tcp " + addr +
                                ": i/o timeout"))
      << device.Log();
  EXPECT_EQ(client.Data("2"), "");
  device.Signal(SIGTERM);
  EXPECT_EQ(device.Wait().exit_code, 0);
  ::shutdown(listener.get(), SHUT_RDWR);
}

TEST_F(TunvexDeviceTest, KilledFromOutsideLeavesOnlyTheWill) {
  const nlohmann::json conf = Conf();
  DeviceProcess device = Start(conf);
  RemoteClient client(broker_, profile_);
  ASSERT_TRUE(client.NextState()) << device.Log();

  device.Signal(SIGKILL);
  EXPECT_EQ(device.Wait().signal, SIGKILL);
  auto will = client.NextState();
  ASSERT_TRUE(will);
  EXPECT_FALSE(will->Retain);
  EXPECT_EQ(will->Content, State(conf, false));

  RemoteClient later(broker_, profile_);
  auto retained = later.NextState();
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->Content, State(conf, true));  // still what the device last said
}

TEST_F(TunvexDeviceTest, TimeLimitsSayDisconnectAndEndTheProcessWithTheirStatus) {
  // Two devices of their own names: one idle at once, one out of connection time.
  struct Case {
    std::string device;
    nlohmann::json limit;
    int status;
    std::string line;
  } cases[] = {
      {"idle", {{"limitConnectionIdleTimeMins", 0}}, 24, "limitation worker: idle time limit reached\n"},
      {"timed", {{"limitConnectionTimeMins", -1}}, 23, "limitation worker: connection time limit reached\n"},
  };
  std::vector<DeviceProcess> devices;
  for (const Case& c : cases) {
    nlohmann::json conf = Conf({{"device", c.device}});
    conf.update(c.limit);
    devices.push_back(Start(conf, c.device));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.device);
    DeviceProcess& device = devices[i];
    EXPECT_EQ(device.Wait(60s).exit_code, c.status) << device.Log();
    const std::string log = device.Log();
    // The retained "disconnect" went out, acknowledged, before the line naming the limit.
    ExpectInOrder(log, {"tasks[4/4]", "publish topic:vxtV1.0/grp/NTUNNEL/" + c.device + "/tok/NSTATE", c.line});
    EXPECT_EQ(log.find("token wait failure"), std::string::npos) << log;
    EXPECT_EQ(log.find("not connected"), std::string::npos) << log;

    // What every later client sees first is that retained state.
    const nlohmann::json conf = Conf({{"device", c.device}});
    model::CommonProfile p = profile_;
    p.device = c.device;
    RemoteClient later(broker_, p);
    auto state = later.NextState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Retain);
    EXPECT_EQ(state->Content, State(conf, false));

    // So a check finds the device off line, and a client gives up on it at once.
    DeviceProcess check = Start(conf, "check-" + c.device, "check");
    EXPECT_EQ(check.Wait(60s).exit_code, 22) << check.Log();
    EXPECT_NE(check.Log().find("group: grp, device: " + c.device + " is offline"), std::string::npos) << check.Log();
    DeviceProcess client =
        Start(Conf({{"device", c.device}, {"localAddr", "127.0.0.1:0"}}), "client-" + c.device, "client");
    EXPECT_EQ(client.Wait(60s).exit_code, 22) << client.Log();
    EXPECT_EQ(client.Log().find("Proxy server start"), std::string::npos) << client.Log();
  }
}

TEST_F(TunvexDeviceTest, FailedStartUpEndsWithStatus1AndPublishesNothing) {
  DeviceProcess device = Start(Conf({{"certificate", {{"caCertFile", dir_ / "none.pem"}}}}));
  Process::Exit e = device.Wait();
  EXPECT_EQ(e.exit_code, 1);
  const std::string log = device.Log();
  EXPECT_NE(log.find("[origin:main] - tasks[1/4] name:int broker, result:failed, error:"), std::string::npos) << log;
  EXPECT_EQ(log.find("tasks[2/4]"), std::string::npos);

  RemoteClient client(broker_, profile_);
  EXPECT_FALSE(client.NextState(2s));  // never announced
}

TEST_F(TunvexDeviceTest, UnreachableBrokerGivesUpAfterAMinute) {
  int port = 0;
  {
    TcpEchoServer gone;  // a port nobody listens on any more
    port = gone.port();
  }
  const auto began = std::chrono::steady_clock::now();
  DeviceProcess device =
      Start(Conf({{"server", fmt::format("127.0.0.1:{}", port)}, {"certificateOverTLS", false}}));
  Process::Exit e = device.Wait(120s);
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 60s);
  ExpectInOrder(device.Log(), {"[origin:mqtt] - failed to connect, err: connection timeout",
                               "tasks[2/4] name:start to connect to server, result:failed, error:connection timeout"});
  EXPECT_EQ(device.Log().find("tasks[3/4]"), std::string::npos);
  EXPECT_EQ(device.Log().find("limit connection time"), std::string::npos);
}

TEST_F(TunvexDeviceTest, StopSignalWhileStartingEndsAtOnce) {
  int port = 0;
  {
    TcpEchoServer gone;
    port = gone.port();
  }
  DeviceProcess device =
      Start(Conf({{"server", fmt::format("127.0.0.1:{}", port)}, {"certificateOverTLS", false}}));
  ASSERT_TRUE(device.WaitLogged("start connecting")) << device.Log();
  const auto sent = std::chrono::steady_clock::now();
  device.Signal(SIGTERM);
  // As the signal's own action would: no orderly end while nothing is served yet.
  EXPECT_EQ(device.Wait().signal, SIGTERM) << device.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
}

TEST_F(TunvexDeviceTest, RelaysTcpSessionsBothWaysAndEndsThemFromEitherSide) {
  DeviceProcess device = Start(Conf());
  RemoteClient client(broker_, profile_);
  ASSERT_TRUE(client.NextState()) << device.Log();
  ASSERT_TRUE(device.WaitReady()) << device.Log();
  client.LogIn();

  const std::string big = RandomBytes(1 << 20, 1);
  const std::string other = RandomBytes(300000, 2);
  client.Send("1", big.substr(0, 100));
  ASSERT_TRUE(WaitFor([&] { return server_.Accepted() == 1; })) << device.Log();
  client.Send("2", other.substr(0, 10));
  ASSERT_TRUE(WaitFor([&] { return server_.Accepted() == 2; })) << device.Log();
  // Both sessions at once, in pieces larger than the device's chunks.
  for (size_t at = 100, at2 = 10; at < big.size() || at2 < other.size(); at += 20000, at2 += 7000) {
    if (at < big.size()) client.Send("1", big.substr(at, 20000));
    if (at2 < other.size()) client.Send("2", other.substr(at2, 7000));
  }
  ASSERT_TRUE(WaitFor([&] { return client.Data("1").size() >= big.size() && client.Data("2").size() >= other.size(); },
                      60s))
      << client.Data("1").size() << " " << client.Data("2").size() << "\n" << device.Log();
  EXPECT_EQ(server_.Received(0), big);
  EXPECT_TRUE(client.Data("1") == big);
  EXPECT_TRUE(client.Data("2") == other);
  EXPECT_LE(client.LargestChunk("1"), 4096u);
  EXPECT_LE(client.LargestChunk("2"), 4096u);

  // The client ends session 1; the service ends session 2.
  client.Exit("1");
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(0) && client.Nexits("1") == 1; })) << device.Log();
  server_.CloseConnection(1);
  ASSERT_TRUE(WaitFor([&] { return client.Nexits("2") == 1; })) << device.Log();
  EXPECT_FALSE(device.Log().empty());

  device.Signal(SIGTERM);
  EXPECT_EQ(device.Wait().exit_code, 0) << device.Log();
  EXPECT_EQ(client.Nexits("1"), 1);
  EXPECT_EQ(client.Nexits("2"), 1);
}

// Each wait is for its event, with a limit that only bounds a failing run on a loaded
// machine. That the device has subscribed again shows in the broker's log, which names a
// subscription once it is in place; the new session's data then goes out once. Sent
// every few milliseconds until an echo came back, it reached a slow device as a stream
// that could fill its incoming queue, which ends the session for lost data, and the
// next message would open a second session of the same name.
TEST_F(TunvexDeviceTest, LostBrokerConnectionEndsOpenSessionsAndTheirNexitFollowsOnceBack) {
  sdk::testrelay::Relay relay(broker_.port());
  DeviceProcess device = Start(Conf({{"server", "127.0.0.1:" + std::to_string(relay.port())}}));
  RemoteClient client(broker_, profile_);
  ASSERT_TRUE(device.WaitReady(60s)) << device.Log();
  client.LogIn();
  client.Send("1", "one");
  ASSERT_TRUE(WaitFor([&] { return client.Data("1") == "one"; }, 60s)) << device.Log();

  // The link stays down until the session has ended: its NEXIT cannot go out meanwhile.
  relay.Refuse(true);
  relay.Cut();
  ASSERT_TRUE(WaitFor([&] { return server_.Ended(0); }, 60s)) << device.Log();
  ASSERT_TRUE(device.WaitLogged("[session:tok/1] - exited", 60s)) << device.Log();
  EXPECT_EQ(client.Nexits("1"), 0);
  relay.Refuse(false);
  ASSERT_TRUE(WaitFor([&] { return client.Nexits("1") == 1; }, 60s)) << device.Log();

  // A new session works once the subscriptions are back; the old one's NEXIT came once.
  const std::string c2d_subscribed = " 0 " + model::C2DTopic(profile_, "+") + "\n";
  auto subscriptions = [&] {
    const std::string log = broker_.Log();
    size_t n = 0;
    for (size_t at = log.find(c2d_subscribed); at != std::string::npos; at = log.find(c2d_subscribed, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return subscriptions() >= 2; }, 60s)) << device.Log() << broker_.Log();
  client.Send("2", "x");
  ASSERT_TRUE(WaitFor([&] { return client.Data("2") == "x"; }, 60s)) << device.Log();
  EXPECT_EQ(server_.Accepted(), 2u);
  EXPECT_EQ(client.Nexits("1"), 1);
}

TEST_F(TunvexDeviceTest, HostileMessagesAreDroppedAndTheDeviceServesOn) {
  DeviceProcess device = Start(Conf());
  RemoteClient client(broker_, profile_);
  ASSERT_TRUE(client.NextState()) << device.Log();
  ASSERT_TRUE(device.WaitReady()) << device.Log();

  client.Send("1", "before login");
  ASSERT_TRUE(device.WaitLogged("client:tok is not exist")) << device.Log();
  const std::string cstate = model::CStateTopic(profile_);
  for (const std::string& payload : {std::string("not json"), std::string(R"({"id":"tok"})"),
                                     std::string(1 << 20, '{'), std::string("\xff\x00\xfe", 3)}) {
    client.Publish(cstate, payload);
  }
  client.Exit("77");  // never opened
  client.Publish(cstate + "/extra", R"({"online":true})");
  client.Send("2", "still not logged in");
  ASSERT_TRUE(device.WaitLogged("session:77 close event"));
  ASSERT_TRUE(WaitFor([&] { return device.Log().find("client:tok is not exist") !=
                                   device.Log().rfind("client:tok is not exist"); }));
  EXPECT_EQ(server_.Accepted(), 0u);
  EXPECT_EQ(device.Log().find("login, client:"), std::string::npos);

  client.LogIn();
  client.Send("3", "hello");
  ASSERT_TRUE(WaitFor([&] { return client.Data("3") == "hello"; })) << device.Log();
  device.Signal(SIGTERM);
  EXPECT_EQ(device.Wait().exit_code, 0) << device.Log();
}

}  // namespace
}  // namespace orvel::tunvex
