/*
 * Drives the Sparkplug connection and its TLS set-up against a real MQTT broker, with a closed
 * port or a relay standing in where a failure is needed. The fixture supplies broker entries, a
 * configuration and a Connection whose second lasts 25 ms; a test starts it, then steers it with
 * Ctrl events or by breaking the link. Results are read from outside: a Peer sees what the broker
 * passes on, the fixture records status codes, and the log file gives the order of steps. They
 * arrive from other threads, so tests poll with WaitFor and take copies under a lock.
 */
#include "remote-agent-sdk/internal/agent/connection/sparkplugb/connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <openssl/ssl.h>

#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/tcp_relay.h"

namespace orvel::sdk::sparkplugb {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using testutil::ExpectInOrder;
using testutil::ScratchDir;
using testutil::WaitFor;
using testrelay::Relay;

constexpr const char* kDeathTopic = "spBv1.0/grp/NDEATH/node-1";
constexpr const char* kDataTopic = "spBv1.0/grp/NDATA/node-1";

// An independent peer on the broker: a plain libmosquitto client with the test's
// certificates that records what it receives once its subscription is acknowledged.
class Peer {
 public:
  struct Received {
    std::string topic, payload;
    int qos = 0;
    bool retain = false;
  };

  // The callbacks and topic_ are in place before the connect, because the library's thread may use
  // them at once. The subscription goes out from the connect callback, and the constructor waits
  // for its acknowledgement, so a message published afterwards isn't missed.
  Peer(const MosquittoBroker& broker, const std::string& topic) {
    mosquitto_lib_init();
    // Without an id and with a clean session a random id is generated, so a peer doesn't push the
    // connection under test, node-1, off the broker.
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_tls_set(m_, broker.pki().ca_cert.c_str(), nullptr, broker.pki().client_cert.c_str(),
                      broker.pki().client_key.c_str(), nullptr);
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Peer*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* p = static_cast<Peer*>(self);
      std::lock_guard lock(p->mu_);
      p->got_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen), msg->qos,
                         msg->retain});
    });
    topic_ = topic;
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int) {
      // QoS 1 is the ceiling of the subscription, not the level of each message: one published
      // with QoS 0 still arrives as 0, which the QoS checks rely on.
      mosquitto_subscribe(m, nullptr, static_cast<Peer*>(self)->topic_.c_str(), 1);
    });
    mosquitto_connect(m_, "127.0.0.1", broker.port(), 60);
    mosquitto_loop_start(m_);
    EXPECT_TRUE(WaitFor([&] { return subscribed_.load(); })) << broker.Log();
  }
  ~Peer() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mosquitto* m_ = nullptr;
  std::string topic_;
  std::atomic<bool> subscribed_{false};
  std::mutex mu_;
  std::vector<Received> got_;
};


// A port on which nothing listens.
int ClosedPort() {
  // Port 0 lets the kernel choose a free port, and getsockname reads it back. The socket is bound
  // but not put into the listening state, so a connect to the port is refused.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The single metric carries the will's number, so a test can tell which client's will the broker
// sent. Datatype 8 is Sparkplug's UInt64, which goes with long_value.
Payload DeathPayload(uint64_t bdseq) {
  Payload p;
  auto* m = p.add_metrics();
  m->set_name("bdSeq");
  m->set_datatype(8);
  m->set_long_value(bdseq);
  return p;
}

// The fixture outlives the connections made in a test body, which matters because the callbacks
// set in Make capture this.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  // The port is a parameter so that an entry can point at a relay or a closed port while its
  // certificates still come from broker_. The id, not the position in the list, is what
  // GetCurrentBrokerIdx reports.
  BrokerConfiguration Broker(int64_t id, int port) const {
    BrokerConfiguration b;
    b.ID = id;
    b.Server = "127.0.0.1";
    b.Port = port;
    b.KeepAliveSec = 60;
    b.CertificateOverTLS = true;
    b.ClientID = "node-1";
    b.Certificate = testutil::ReadFile(broker_.pki().client_cert);
    b.PrivateKey = testutil::ReadFile(broker_.pki().client_key);
    b.CA = testutil::ReadFile(broker_.pki().ca_cert);
    b.TLSVersion = "1.2";
    return b;
  }

  // A handshake may take 400 "seconds" (10 s): TLS with sanitizers on a loaded test
  // machine can take more than a second, and no test waits for a handshake to time out.
  Configuration Config(std::vector<BrokerConfiguration> brokers) const {
    // RetryInterval 4 lasts 4 x 25 ms = 100 ms. RetryTimes 3 counts the retries after the first
    // attempt, so an unreachable broker is tried 1 + 3 = 4 times.
    return Configuration{.NodeID = "node-1", .GroupID = "grp", .UUID = "", .PrimaryAppID = "host",
                         .HandshakeTimeout = 400, .RetryInterval = 4, .RetryTimes = 3,
                         .BrokerList = std::move(brokers)};
  }

  // A connection whose "second" is 25 ms, writing its log into the test's folder, with
  // its status codes recorded and a will that counts its renewals.
  std::unique_ptr<Connection> Make(Configuration cfg, std::chrono::milliseconds ping_wait = 10s) {
    Connection::Options o;
    o.second = 25ms;
    o.ping_wait = ping_wait;
    o.init_retry_pause = 25ms;
    // A publish waits for the broker's answer; the bound only ends a failing test.
    o.publish_wait = 60s;
    o.log = logging::Logger(logging::Level::kDebug, std::make_shared<logging::LogOutput>(dir_ / "sdk.log"));
    auto c = std::make_unique<Connection>(std::move(cfg), reset_, o);
    // The counter goes up before the payload is built, so the first client's will carries bdSeq 1
    // and the one after a reconnect carries 2.
    c->SetRenewNdeathInfoFunc([this] { return RenewNdeathInfo{kDeathTopic, DeathPayload(++renewals_)}; });
    // The test's thread reads codes_ too, hence the lock. In the sequences checked below, 2 opens
    // an attempt, 0 follows a successful connect, and 1 follows a failed attempt or the end of a
    // connection.
    c->SetOnStatusChangeCallback([this](int code) {
      std::lock_guard lock(mu_);
      codes_.push_back(code);
    });
    return c;
  }

  void ClearCodes() {
    std::lock_guard lock(mu_);
    codes_.clear();
  }
  std::vector<int> Codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }
  std::string Log() const { return testutil::ReadFile(dir_ / "sdk.log"); }
  size_t Count(const std::string& needle) const {
    const std::string text = Log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // The limit bounds a failing test only: four attempts, each a client with its TLS set
  // up, take seconds apiece on a loaded machine.
  bool WaitLog(const std::string& needle) {
    return WaitFor([&] { return Log().find(needle) != std::string::npos; }, 60s);
  }

  // dir_ must stay above broker_: members are initialised in this order, and the broker's
  // initialiser takes its folder from dir_.
  ScratchDir dir_;
  MosquittoBroker broker_{{.dir = dir_.path()}};
  std::shared_ptr<ResetRequest> reset_ = std::make_shared<ResetRequest>();
  std::atomic<uint64_t> renewals_{0};
  std::mutex mu_;
  std::vector<int> codes_;
};

// Without a configured Qos the message arrives with QoS 1, with a configured 0 it arrives with 0,
// so an unset value must be kept apart from zero.
TEST_F(ConnectionTest, ConnectsWithTheDeviceCertificateAndPublishesWithTheBrokersQos) {
  for (std::optional<int> qos : {std::optional<int>(), std::optional<int>(0)}) {
    SCOPED_TRACE(qos.value_or(-1));
    auto b = Broker(1, broker_.port());
    b.Qos = qos;
    auto conn = Make(Config({b}));
    EXPECT_EQ(conn->Send(kDataTopic, "x").error().message(), "current broker state is disconnect");
    ASSERT_TRUE(conn->Start());
    ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log() << broker_.Log();
    EXPECT_EQ(conn->GetBrokerInfo(), fmt::format("ssl://127.0.0.1:{}", broker_.port()));
    EXPECT_EQ(conn->GetCurrentBrokerIdx(), 1);
    // The configured client id, MQTT 3.1.1, a clean session, keep-alive 60 s, once the
    // broker has written its line.
    EXPECT_TRUE(WaitFor([&] { return broker_.Log().find("as node-1 (p2, c1, k60") != std::string::npos; }))
        << broker_.Log();

    Peer peer(broker_, kDataTopic);
    // The explicit length 6 keeps the leading zero byte plus five letters; as a plain C string the
    // payload would be empty.
    ASSERT_TRUE(conn->Send(kDataTopic, std::string("\0bytes", 6)));
    ASSERT_TRUE(WaitFor([&] { return peer.Got().size() == 1; }));
    EXPECT_EQ(peer.Got()[0].payload, std::string("\0bytes", 6));
    EXPECT_EQ(peer.Got()[0].qos, qos.value_or(1));
    EXPECT_FALSE(peer.Got()[0].retain);
    conn->Stop();
    // Attempt, connected, stopped. Polling keeps the check from depending on the last code being
    // recorded by the time Stop returns.
    EXPECT_TRUE(WaitFor([&] { return Codes() == std::vector<int>{2, 0, 1}; })) << ::testing::PrintToString(Codes());
    ClearCodes();
  }
  // The handler's thread and the connecting thread log side by side: each in its own order.
  ExpectInOrder(Log(), {"starting", "mqtt connection handler started", "[0/4] stopping"});
  ExpectInOrder(Log(), {"starting", "start broker:1 => 127.0.0.1:", "mqtt clientID: node-1",
                        "[connection callback], state: connected", "[0/4] stopping",
                        "[1/4] client disconnected", "[2/4] connection handler stopped",
                        "sparkplug-1 connection handler stopped", "[4/4] mqtt connection stopped"});
}

TEST_F(ConnectionTest, SubscriptionsDeliverInOrderOnTheDeliveryThread) {
  auto conn = Make(Config({Broker(1, broker_.port())}));
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  std::mutex mu;
  std::vector<std::string> got;
  conn->Subscribe("spBv1.0/grp/NCMD/node-1", [&](const Message& m) {
    std::this_thread::sleep_for(5ms);  // a slow handler holds back the next message, never the client
    std::lock_guard lock(mu);
    got.push_back(m.payload);
  });
  Peer peer(broker_, "unused/topic");
  for (int i = 0; i < 5; ++i) peer.Publish("spBv1.0/grp/NCMD/node-1", std::to_string(i));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 5;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_TRUE(conn->Send(kDataTopic, "still sending"));

  conn->Unsubscribe("spBv1.0/grp/NCMD/node-1");
  peer.Publish("spBv1.0/grp/NCMD/node-1", "late");
  // An absence can't be polled for, so the late message gets 200 ms to arrive before the test
  // looks.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), 5u);
  }
  EXPECT_EQ(Log().find("topic:spBv1.0/grp/NCMD/node-1 failed"), std::string::npos);
  // got and mu are destroyed before conn, which was declared first, so the connection is stopped
  // while the handler's captures still exist.
  conn->Stop();
}

TEST_F(ConnectionTest, WillOnlyWhenTheConnectionDiesAndNotAfterStop) {
  // The connection goes through the relay while the peer talks to the broker directly, so a cut
  // kills one link and leaves the observer in place.
  Relay relay(broker_.port());
  auto conn = Make(Config({Broker(1, relay.port())}));
  Peer peer(broker_, kDeathTopic);
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();

  relay.Cut();  // the broker sees the connection die without DISCONNECT
  ASSERT_TRUE(WaitFor([&] { return peer.Got().size() == 1; })) << broker_.Log();
  Payload death;
  ASSERT_TRUE(death.ParseFromString(peer.Got()[0].payload));
  EXPECT_EQ(death.metrics(0).long_value(), 1u);  // the will of the first client
  EXPECT_EQ(peer.Got()[0].qos, 0);
  EXPECT_FALSE(peer.Got()[0].retain);

  // The loss is seen and the next period's timer connects again, with a renewed will.
  ASSERT_TRUE(WaitFor([&] { return relay.accepted() == 2 && conn->status() == kStatusConnected; })) << Log();
  EXPECT_EQ(renewals_.load(), 2u);
  ExpectInOrder(Log(), {"[connection callback], state: disconnected", "broker id:1 retry count:0"});

  conn->Stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.Got().size(), 1u) << "an orderly stop leaves no will";
  // 2, 0 for the first connect, 1 for the cut, 2, 0 for the reconnect and 1 for the stop.
  EXPECT_EQ(Codes(), (std::vector<int>{2, 0, 1, 2, 0, 1}));
}

TEST_F(ConnectionTest, AHalfOpenLinkIsCutOnceThePingGoesUnanswered) {
  // The relay forwards nothing and closes nothing: only the keep-alive's ping, left
  // without an answer, tells the connection that the link is gone.
  Relay relay(broker_.port());
  auto b = Broker(1, relay.port());
  // With a keep-alive of 5 s and 1 s allowed for the ping's answer, the cut is due well within the
  // 60 s limit below.
  b.KeepAliveSec = 5;
  auto conn = Make(Config({b}), 1s);
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  relay.Stall(true);
  ASSERT_TRUE(WaitFor([&] { return conn->status() != kStatusConnected; }, 60s)) << Log();
  ExpectInOrder(Log(), {"[WARN]", "broker link silent, connection cut: no answer to the keep-alive ping in time",
                        "[connection callback], state: disconnected"});
  relay.Stall(false);
  ASSERT_TRUE(WaitFor([&] { return relay.accepted() >= 2 && conn->status() == kStatusConnected; }, 60s)) << Log();
  conn->Stop();
  const std::vector<int> codes = Codes();
  // The start of the list is fixed: attempt, connected, lost. How many attempts follow depends on
  // when the relay forwards again.
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 3), (std::vector<int>{2, 0, 1}));
}

TEST_F(ConnectionTest, FourAttemptsOnABrokerThenTheNext) {
  auto cfg = Config({Broker(7, ClosedPort()), Broker(9, broker_.port())});
  auto conn = Make(cfg);
  ASSERT_TRUE(conn->Start());
  // Five clients with their TLS set up, each a while on a loaded machine.
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; }, 60s)) << Log();
  EXPECT_EQ(conn->GetCurrentBrokerIdx(), 9);
  EXPECT_EQ(Count("start broker:7 =>"), 4u);
  EXPECT_EQ(Count("mqtt connect failure, error:network Error"), 4u);
  ExpectInOrder(Log(), {"broker id:7 retry count:0", "broker id:7 retry count:1", "broker id:7 retry count:2",
                        "start broker:9 =>", "[connection callback], state: connected"});
  // Four failed attempts on broker 7 give 2, 1 each, then the fifth client, on broker 9, gives 2,
  // 0: ten codes.
  EXPECT_EQ(Codes(), (std::vector<int>{2, 1, 2, 1, 2, 1, 2, 1, 2, 0}));
  EXPECT_FALSE(reset_->Pending());
  auto brokers = conn->Brokers();
  EXPECT_EQ(brokers[0].Status, "connectFailure");
  EXPECT_EQ(brokers[1].Status, "connected");
  EXPECT_FALSE(brokers[1].LastConnectedTime.empty());
}

// With a single unreachable broker the handler runs out of entries after four attempts, posts a
// reset request and ends by itself, without Stop.
TEST_F(ConnectionTest, AUsedUpListPostsOneResetAndEndsTheHandler) {
  auto conn = Make(Config({Broker(1, ClosedPort())}));
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitLog("connection handler stopped")) << Log();
  EXPECT_TRUE(reset_->Pending());
  EXPECT_EQ(Count("start broker:1 =>"), 4u);
  EXPECT_EQ(Count("broker id:1 retry count:"), 3u);
  ExpectInOrder(Log(), {"broker id:1 retry count:0", "broker id:1 retry count:1", "broker id:1 retry count:2",
                        "all broker connection failed, error:at last broker", "sparkplug-1 connection handler stopped"});
  // 0 is no configured id here: no broker is current any more.
  EXPECT_EQ(conn->GetCurrentBrokerIdx(), 0);
  auto [ctx, cancel] = Context::WithTimeout(Context(), 1s);
  EXPECT_TRUE(reset_->Wait(ctx));
  EXPECT_FALSE(reset_->Pending());
  conn->Stop();
}

TEST_F(ConnectionTest, AClientThatCannotBeMadeCountsAsAFailedAttempt) {
  auto bad = Broker(1, broker_.port());
  // An empty key makes the TLS set-up fail on a broker that could otherwise be reached. The
  // failure has to use up the same four attempts before broker 2 is tried.
  bad.PrivateKey = "";
  auto conn = Make(Config({bad, Broker(2, broker_.port())}));
  ASSERT_TRUE(conn->Start());
  // Five clients made, as in FourAttemptsOnABrokerThenTheNext.
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; }, 60s)) << Log();
  EXPECT_EQ(conn->GetCurrentBrokerIdx(), 2);
  EXPECT_EQ(Count("mqtt client init failed, error:get tls config for broker:1 failed, error:tls: failed to find any "
                  "PEM data in key input"),
            4u);
}

TEST_F(ConnectionTest, AServerCertificateThatFailsVerificationIsRefused) {
  struct Case {
    MosquittoBroker::ServerCert cert;
    bool skip_verify;
    bool connects;
  };
  for (const Case& c : {Case{MosquittoBroker::ServerCert::kUntrusted, false, false},
                        Case{MosquittoBroker::ServerCert::kWrongName, false, false},
                        Case{MosquittoBroker::ServerCert::kUntrusted, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.cert) * 10 + c.skip_verify);
    ScratchDir d;
    // The server certificate is chosen when a broker is constructed, so each case runs its own.
    // The client's CA, certificate and key come from the same set, which leaves the server's
    // certificate as the thing under test.
    MosquittoBroker other({.dir = d.path(), .server_cert = c.cert});
    ASSERT_TRUE(other.Start()) << other.Log();
    auto b = Broker(1, other.port());
    b.CA = testutil::ReadFile(other.pki().ca_cert);
    b.Certificate = testutil::ReadFile(other.pki().client_cert);
    b.PrivateKey = testutil::ReadFile(other.pki().client_key);
    b.InsecureSkipVerify = c.skip_verify;
    auto conn = Make(Config({b}));
    // The three rounds share codes_, and the check below reads the second code of this round: 2
    // for the attempt, then 1 for the refusal.
    ClearCodes();
    ASSERT_TRUE(conn->Start());
    if (c.connects) {
      EXPECT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
    } else {
      ASSERT_TRUE(WaitFor([&] { return Codes().size() >= 2; })) << Log();
      EXPECT_EQ(Codes()[1], 1);
      EXPECT_EQ(conn->status(), kStatusConnectFailure);
    }
    conn->Stop();
  }
}

TEST_F(ConnectionTest, EventThreeReconnectsToTheSameBrokerWithoutARetry) {
  // Both entries lead to the same broker under different ids, so a wrong move to the next entry
  // would still connect and show up as id 2.
  auto conn = Make(Config({Broker(1, broker_.port()), Broker(2, broker_.port())}));
  std::atomic<int> deaths{0};
  conn->SetNDeathFunc([&]() -> Status {
    ++deaths;
    return {};
  });
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  for (int i = 0; i < 5; ++i) {  // more than RetryTimes: none of them is counted
    ClearCodes();
    ASSERT_TRUE(conn->Ctrl(3));
    // 1 for the old link going down, then 2, 0 for the new one. Waiting for the full list keeps
    // the next event from being posted halfway through a reconnect.
    ASSERT_TRUE(WaitFor([&] { return Codes() == std::vector<int>{1, 2, 0}; })) << Log();
  }
  EXPECT_EQ(deaths.load(), 5);
  EXPECT_EQ(conn->GetCurrentBrokerIdx(), 1);
  EXPECT_EQ(Count("retry count"), 0u);
  conn->Stop();
}

TEST_F(ConnectionTest, EventTwoMovesOnAtOnceAndPastTheLastBrokerResets) {
  auto cfg = Config({Broker(1, broker_.port())});
  cfg.RetryInterval = 400;  // 10 s: nothing may wait for the timer
  auto conn = Make(cfg);
  Peer peer(broker_, kDeathTopic);
  // Publishes through the connection itself, so it can succeed only if it is called while the link
  // is still up. The peer then expects this message and no will besides it.
  conn->SetNDeathFunc([&]() -> Status { return conn->Send(kDeathTopic, "death"); });
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  ASSERT_TRUE(conn->Ctrl(2));
  // 2 s is far below the 10 s retry interval, so a handler that waited for its timer would fail
  // here.
  ASSERT_TRUE(WaitFor([&] { return reset_->Pending(); }, 2s)) << Log();
  ASSERT_TRUE(WaitLog("sparkplug-1 connection handler stopped"));
  EXPECT_EQ(Count("start broker:1 =>"), 1u);
  ASSERT_TRUE(WaitFor([&] { return peer.Got().size() == 1; }));
  EXPECT_EQ(peer.Got()[0].payload, "death");  // the published death, not the will
  EXPECT_EQ(Codes(), (std::vector<int>{2, 0, 1}));
}

TEST_F(ConnectionTest, EventOneWaitsOneIntervalThenTakesTheNextBroker) {
  auto cfg = Config({Broker(1, broker_.port()), Broker(2, broker_.port())});
  cfg.RetryInterval = 20;  // 500 ms
  auto conn = Make(cfg);
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  // Taken before the event is posted, so the measured time covers the whole interval and can't
  // come out short.
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->Ctrl(1));
  ASSERT_TRUE(WaitFor([&] { return conn->GetCurrentBrokerIdx() == 2; })) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - posted, 500ms);
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  ExpectInOrder(Log(), {"next broker after 20 seconds", "start broker:2 =>"});
}

TEST_F(ConnectionTest, EventsBeyondFiveWaitingAreRefused) {
  auto conn = Make(Config({Broker(1, broker_.port())}));
  // Holds the handler inside the death function until count_down. An opened latch stays open, so
  // events still queued pass straight through.
  std::latch release(1);
  std::atomic<bool> in_death{false};
  conn->SetNDeathFunc([&]() -> Status {
    in_death = true;
    release.wait();
    return {};
  });
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  ASSERT_TRUE(conn->Ctrl(3));
  // Without this wait the first event might still be queued and take one of the five places, and
  // the loop's last Ctrl would be refused.
  ASSERT_TRUE(WaitFor([&] { return in_death.load(); }));  // the handler is busy
  // One event in work plus five waiting are accepted; the seventh is refused.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(conn->Ctrl(3)) << i;
  auto busy = conn->Ctrl(3);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "service busy");
  // Opened before Stop, because the handler can't finish while it waits on the latch.
  release.count_down();
  conn->Stop();
}

TEST_F(ConnectionTest, StopWithoutStartOnlyLogs) {
  auto conn = Make(Config({Broker(1, broker_.port())}));
  conn->Stop();
  EXPECT_NE(Log().find("skip stop because disable or has not been activated"), std::string::npos);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(ConnectionTest, AnEmptyClientIdGivesAFreshIdToEveryClient) {
  auto b = Broker(1, broker_.port());
  b.ClientID = "";
  auto conn = Make(Config({b}));
  ASSERT_TRUE(conn->Start());
  ASSERT_TRUE(WaitFor([&] { return conn->status() == kStatusConnected; })) << Log();
  ASSERT_TRUE(conn->Ctrl(3));
  ASSERT_TRUE(WaitFor([&] { return Count("mqtt clientID: ") == 2 && conn->status() == kStatusConnected; })) << Log();
  const std::string log = Log();
  // 15 is the length of the searched text, so a and z point at the start of the first and the last
  // logged id.
  const size_t a = log.find("mqtt clientID: ") + 15, z = log.rfind("mqtt clientID: ") + 15;
  EXPECT_EQ(log.find_first_of(" \n", a) - a, 36u);
  EXPECT_NE(log.substr(a, 36), log.substr(z, 36));
}

TEST(GetTLSTest, OneProtocolVersionAndKeyPairErrors) {
  ScratchDir d;
  auto pki = platform::testutil::MakeTestPki(d.path());
  ASSERT_TRUE(pki);
  const auto log = logging::Logger(logging::Level::kDebug, std::make_shared<logging::LogOutput>(d / "l.log"));
  TLSSettings s{.server = "localhost",
                .certificate = testutil::ReadFile(pki->client_cert),
                .privateKey = testutil::ReadFile(pki->client_key),
                .ca = testutil::ReadFile(pki->ca_cert),
                .tlsVersion = "",
                .insecureSkipVerify = false};
  // An untouched context gives the security level this system starts from, so the test compares
  // with that and not with a fixed number.
  SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
  const int system_level = SSL_CTX_get_security_level(fresh);
  SSL_CTX_free(fresh);
  // An empty word and 2.0, which is no TLS version, both end up at TLS 1.2. Minimum and maximum
  // must be equal, so a context can't negotiate any other version.
  for (auto [word, version] : std::vector<std::pair<std::string, int>>{
           {"", TLS1_2_VERSION}, {"1.2", TLS1_2_VERSION}, {"2.0", TLS1_2_VERSION}, {"1.0", TLS1_VERSION},
           {"1.1", TLS1_1_VERSION}, {"1.3", TLS1_3_VERSION}}) {
    s.tlsVersion = word;
    auto ctx = GetTLS(s, log);
    ASSERT_TRUE(ctx) << word;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), version) << word;
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), version) << word;
    EXPECT_EQ(SSL_CTX_get_security_level(ctx->get()), system_level) << word;  // never lowered
  }
  struct Bad {
    std::string cert, key, error;
  };
  // Each case spoils one thing: no certificate, no key, a key that belongs to another certificate,
  // and the client's key in its legacy form, which is reported like a missing key.
  for (const Bad& b : {Bad{"", s.privateKey, "tls: failed to find any PEM data in certificate input"},
                       Bad{s.certificate, "", "tls: failed to find any PEM data in key input"},
                       Bad{s.certificate, testutil::ReadFile(pki->server_key), "tls: private key does not match public key"},
                       Bad{s.certificate, testutil::ReadFile(pki->client_key_legacy),
                           "tls: failed to find any PEM data in key input"}}) {
    TLSSettings t = s;
    t.certificate = b.cert;
    t.privateKey = b.key;
    auto ctx = GetTLS(t, log);
    ASSERT_FALSE(ctx) << b.error;
    EXPECT_TRUE(ctx.error().message().starts_with(b.error)) << ctx.error().message();
  }
}

}  // namespace
}  // namespace orvel::sdk::sparkplugb
