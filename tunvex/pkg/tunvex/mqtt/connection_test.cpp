/*
 * Runs real connections against a local broker and checks what comes back through the queues, the
 * log and the broker's own log. The fixture supplies a profile, TLS settings with short retries
 * and a log capture; each test starts a broker, builds a connection with MustNew and calls Start.
 * Start returns at the first connection, while the subscriptions are made later on another thread,
 * so tests that expect messages back wait for IsReady before publishing. Waits are polled with a
 * limit, since the work happens on the connection's threads.
 */
#include "tunvex/pkg/tunvex/mqtt/connection.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/tcp_relay.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::mqtt {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;

size_t CountOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  // Steps on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The lines a connection writes, readable while it runs.
class LogCapture {
 public:
  // The sink runs on whichever thread logs, hence the lock. It holds a pointer to this object, so
  // the capture must outlive every connection that was given the logger.
  util::Logger Logger() {
    return util::LogNew(true, [this](std::string_view l) {
             std::lock_guard lock(mu_);
             text_ += l;
           }).WithField("origin", "mqtt");
  }
  // Hands out a copy, so a caller searches a fixed text while the connection goes on writing.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t Count(std::string_view needle) { return CountOf(Text(), needle); }

 private:
  std::mutex mu_;
  std::string text_;
};

// The members outlive the locals of a test body, so brokers and connections are gone before the
// directory and the log they use.
class ConnectionTest : public ::testing::Test {
 protected:
  model::CommonProfile profile_{.group = "grp", .device = "dev", .token = "tok", .maxPacketSize = 0};

  Configuration TlsConf(const MosquittoBroker& b) {
    Configuration c;
    c.server = b.address();
    c.protocolVersion = "3.1.1";
    c.certificateOverTLS = true;
    // Set in all the TLS tests, including the two with a bad server certificate, which still
    // expect a refusal: the flag must not switch the certificate check off.
    c.insecureSkipVerify = true;
    // Left at 0 it would become 60 seconds, longer than the tests wait for a retry. It also caps
    // the pauses between reconnects at one second.
    c.retryInterval = 1;
    c.certificate.rootCaCertFile = b.pki().ca_cert;
    c.certificate.caCertFile = b.pki().client_cert;
    c.certificate.caPkFile = b.pki().client_key_legacy;
    c.certificate.pkPassword = b.pki().client_key_password;
    return c;
  }
  // Shortens only Start's wait and redirects the log; the other waits keep the program's values.
  Connection::Options FastOptions() {
    Connection::Options t;
    t.connect_wait = 10s;
    t.log = log_.Logger();
    return t;
  }
  // Options passed in replace FastOptions entirely, so a test that changes one starts from
  // FastOptions, or its lines would miss the capture. With the empty default topic and payload no
  // will is registered.
  std::unique_ptr<Connection> MustNew(const Configuration& conf, std::vector<std::string> subs,
                                      std::string will_topic = "", std::string will_payload = "",
                                      std::optional<Connection::Options> opts = std::nullopt) {
    auto c = Connection::New(profile_, conf, std::move(subs), std::move(will_topic), std::move(will_payload),
                             opts ? *opts : FastOptions());
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value. The
    // caller gets null on failure and must check it before use.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  testutil::ScratchDir dir_{"tunvex-mqtt"};
  LogCapture log_;
};

TEST_F(ConnectionTest, TlsWithEncryptedClientKeyPublishesAndQueuesByTopic) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();

  const std::string c2d_all = model::C2DTopic(profile_, "+");
  auto conn = MustNew(TlsConf(broker), {model::CStateTopic(profile_), c2d_all});
  ASSERT_TRUE(conn);
  // Before Start there is no connection, so the message is discarded with a warning and is not
  // kept for later.
  conn->ForcePublish({.Topic = "before/start", .QOS = 0, .Retain = false, .Content = "x"});
  EXPECT_NE(log_.Text().find("mqtt client is not connected"), std::string::npos);

  // The on-connect callback publishes before any subscription is made: its retained
  // state comes back once the state topic is subscribed.
  std::atomic<int> connects{0};
  // Runs on the set-up thread. Publishing already works here because the connection is marked
  // connected before the event that leads to this call is queued.
  auto on_connect = [&](model::Connection& c) {
    ++connects;
    c.ForcePublish({.Topic = model::NStateTopic(profile_), .QOS = 1, .Retain = true, .Content = "online"});
  };
  ASSERT_TRUE(conn->Start(on_connect, nullptr).has_value()) << log_.Text() << broker.Log();
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->IsReady(); })) << log_.Text();
  EXPECT_TRUE(conn->IsConnected());
  EXPECT_EQ(connects.load(), 1);

  auto [ctx, cancel] = Context::WithTimeout(Context(), 10s);
  // The device-state topic is subscribed last and is not among the topics passed in, so its
  // message goes to the state queue alone.
  auto state = conn->GetDevicesStategQueue().Pop(ctx);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Topic, model::NStateTopic(profile_));
  EXPECT_EQ(state->Content, "online");
  // The broker sets this flag when it delivers a stored message to a new subscription, which shows
  // that the state was published before the topic was subscribed.
  EXPECT_TRUE(state->Retain);

  const auto before = conn->LastMessageTime();
  const std::string data(70000, '\x01');  // binary, larger than one read of the library
  conn->ForcePublish({.Topic = model::C2DTopic(profile_, "42"), .QOS = 0, .Retain = false, .Content = data});
  auto in = conn->GetClientInComingQueue().Pop(ctx);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->Topic, model::C2DTopic(profile_, "42"));
  EXPECT_EQ(in->Content, data);
  // Both publishing and receiving move the time forward; equality is allowed because two clock
  // readings may coincide.
  EXPECT_GE(conn->LastMessageTime(), before);
  EXPECT_EQ(conn->GetDevicesStategQueue().Count(), 0u);  // data never reaches the state queue
  // This line would appear if a publication had not completed within its wait or the connection
  // had ended under it.
  EXPECT_EQ(log_.Count("token wait failure"), 0u);

  ASSERT_TRUE(conn->Stop().has_value());
  EXPECT_FALSE(conn->IsConnected());
  testutil::ExpectInOrder(log_.Text(), {"client ID: ", "[connection callback], state: connected", "stopping", "stopped"});
}

TEST_F(ConnectionTest, Mqtt31OverPlainTcpWithRandomClientId) {
  MosquittoBroker broker({.dir = dir_.path(), .tls = false});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The protocol version stays empty, which selects MQTT 3.1, and so does the client ID, which
  // makes the connection generate a UUID.
  Configuration conf;
  conf.server = broker.address();
  conf.retryInterval = 1;
  auto conn = MustNew(conf, {model::D2CTopic(profile_, "+")});
  ASSERT_TRUE(conn);
  // The text form of a UUID: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(conn->client_id().size(), 36u);
  ASSERT_TRUE(conn->Start(nullptr, nullptr).has_value()) << log_.Text() << broker.Log();
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->IsReady(); }));
  // p1: MQTT 3.1 (3.1.1 is p2), clean session, keep-alive 30 s.
  EXPECT_NE(broker.Log().find(" as " + conn->client_id() + " (p1, c1, k30)"), std::string::npos) << broker.Log();
}

TEST_F(ConnectionTest, BrokerWithUntrustedCertificateIsRefusedAndRetried) {
  MosquittoBroker broker({.dir = dir_.path(), .server_cert = MosquittoBroker::ServerCert::kUntrusted});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Connection::Options t = FastOptions();
  // Before the first success the pause is always the full retry interval, so attempts start at
  // about 0, 1 and 2 seconds and at least two refusals fit in.
  t.connect_wait = 2500ms;
  Configuration conf = TlsConf(broker);
  // The library's lines reach the log only with this on; without it the count of refusals below
  // would be 0.
  conf.mqttDebugEnable = true;
  auto conn = MustNew(conf, {}, "", "", t);
  ASSERT_TRUE(conn);
  auto st = conn->Start(nullptr, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrConnectionTimeout));
  EXPECT_EQ(st.error().message(), "connection timeout");
  EXPECT_NE(log_.Text().find("failed to connect, err: connection timeout"), std::string::npos);
  EXPECT_FALSE(conn->IsConnected());
  // Attempts repeat every retryInterval; the library's own lines show each refusal.
  EXPECT_GE(log_.Count("certificate verify failed"), 2u) << log_.Text();
}

TEST_F(ConnectionTest, BrokerCertificateMustNameTheServerHost) {
  MosquittoBroker broker({.dir = dir_.path(), .server_cert = MosquittoBroker::ServerCert::kWrongName});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Connection::Options t = FastOptions();
  t.connect_wait = 1500ms;
  Configuration conf = TlsConf(broker);
  conf.mqttDebugEnable = true;
  // Each round's connection is destroyed at the end of the round, which ends its attempts before
  // the next name is tried.
  for (const std::string& server : {broker.address(), "localhost:" + std::to_string(broker.port())}) {
    conf.server = server;
    auto conn = MustNew(conf, {}, "", "", t);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->Start(nullptr, nullptr).has_value()) << server;
  }
  // Both connections write to the same log, so this counts the refusals under the two names
  // together.
  EXPECT_GE(log_.Count("certificate verify failed"), 2u) << log_.Text();

  // A certificate naming "localhost" is accepted under that name as under its address.
  testutil::ScratchDir good_dir("tunvex-mqtt-good");
  // Has a directory of its own because the first broker is still running with its files in the
  // fixture's.
  MosquittoBroker good({.dir = good_dir.path()});
  ASSERT_TRUE(good.Start()) << good.Log();
  Configuration by_name = TlsConf(good);
  by_name.server = "localhost:" + std::to_string(good.port());
  auto conn = MustNew(by_name, {});
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Start(nullptr, nullptr).has_value()) << log_.Text();
}

TEST_F(ConnectionTest, ConcurrentPublishersAllGetThrough) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Configuration conf = TlsConf(broker);
  conf.tlsVersion = "1.3";
  auto conn = MustNew(conf, {model::D2CTopic(profile_, "+")});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Start(nullptr, nullptr).has_value()) << log_.Text();
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->IsReady(); }));
  {
    // The inner block joins the four threads at its end, so all 200 publications have returned
    // before the count is checked.
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < 50; ++i) {
          // Threads 0 and 2 send with QoS 0, threads 1 and 3 with QoS 1, so both kinds compete for
          // the one publishing lock.
          conn->ForcePublish({.Topic = model::D2CTopic(profile_, std::to_string(s)), .QOS = s % 2, .Retain = false,
                              .Content = std::string(100, static_cast<char>('a' + s))});
        }
      });
    }
  }
  // 4 threads times 50 messages, well below the queue's bound of 1000, so none may be dropped.
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->GetClientInComingQueue().Count() == 200; }))
      << conn->GetClientInComingQueue().Count();
  EXPECT_EQ(log_.Count("token wait failure"), 0u);
}

// Follows the queue from full to overfull. The payloads are a few bytes each, so the bound on
// messages is reached and not the one on bytes, and each payload is its own number, so the order
// can be checked afterwards.
TEST_F(ConnectionTest, FullIncomingQueueDropsWithAWarning) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto conn = MustNew(TlsConf(broker), {model::C2DTopic(profile_, "+"), model::CExitTopic(profile_, "+")});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Start(nullptr, nullptr).has_value()) << log_.Text();
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->IsReady(); }));

  // Nobody drains the queue: 1000 fit, the rest are dropped one by one.
  const std::string topic = model::C2DTopic(profile_, "1");
  for (int i = 0; i < 1003; ++i) {
    conn->ForcePublish({.Topic = topic, .QOS = 0, .Retain = false, .Content = std::to_string(i)});
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return log_.Count("failed, err:full") == 3; })) << log_.Count("failed, err:full");
  // One marker of the loss stands for the three dropped messages of session 1.
  EXPECT_EQ(conn->GetClientInComingQueue().Count(), 1001u);
  EXPECT_NE(log_.Text().find("push msg:" + topic + " failed, err:full"), std::string::npos);

  // The session's end still finds room; a later session of the same identifier that
  // loses data is marked again. A message larger than any read is never queued.
  conn->ForcePublish({.Topic = model::CExitTopic(profile_, "1"), .QOS = 0, .Retain = false, .Content = {}});
  conn->ForcePublish({.Topic = topic, .QOS = 0, .Retain = false, .Content = "again"});
  const std::string topic2 = model::C2DTopic(profile_, "2");
  // One byte over 1 MiB. It is turned away for its size before the queue is tried, so the warning
  // names the size instead of "full".
  conn->ForcePublish({.Topic = topic2, .QOS = 0, .Retain = false, .Content = std::string((1 << 20) + 1, 'x')});
  // From 1001: the session end takes reserved room (1002) and clears the note that session 1 was
  // marked, so "again" is dropped but leaves a second marker (1003), and the oversized message
  // leaves one for session 2 (1004).
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->GetClientInComingQueue().Count() == 1004; }))
      << conn->GetClientInComingQueue().Count();
  EXPECT_EQ(log_.Count("push msg:" + topic2 + " failed, err:message of 1048577 bytes exceeds the largest read"), 1u);

  auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
  model::MessageQueue& q = conn->GetClientInComingQueue();
  EXPECT_EQ(q.Pop(ctx)->Content, "0");  // oldest first
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(q.Pop(ctx)->Content, std::to_string(i));
  struct Want {
    std::string topic;
    bool lost;
  };
  // The order in which the reserved room was filled. A marker carries the topic of the dropped
  // message, from which a consumer can tell the session, and no content.
  for (const Want& w : {Want{topic, true}, Want{model::CExitTopic(profile_, "1"), false}, Want{topic, true},
                        Want{topic2, true}}) {
    auto m = q.Pop(ctx);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Topic, w.topic);
    EXPECT_EQ(m->Lost, w.lost);
    EXPECT_EQ(m->Content, "");
  }
}

TEST_F(ConnectionTest, ReconnectsAfterBrokerRestartAndSubscribesAgain) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto conn = MustNew(TlsConf(broker), {model::C2DTopic(profile_, "+")});
  ASSERT_TRUE(conn);
  std::atomic<int> connects{0}, losses{0};
  ASSERT_TRUE(conn->Start([&](model::Connection&) { ++connects; }, [&](model::Connection&) { ++losses; }).has_value());
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->IsReady(); }));

  broker.Stop();
  // The loss is reported once: failed attempts while the broker is down raise no further event,
  // since only an established connection can be lost.
  ASSERT_TRUE(testutil::WaitFor([&] { return losses.load() == 1; })) << log_.Text();
  EXPECT_FALSE(conn->IsConnected());
  conn->ForcePublish({.Topic = "t", .QOS = 0, .Retain = false, .Content = "x"});  // dropped, not queued
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // With a retry interval of one second the pauses between attempts do not grow beyond that, so 20
  // seconds leave room for many.
  ASSERT_TRUE(testutil::WaitFor([&] { return connects.load() == 2 && conn->IsConnected(); }, 20s)) << log_.Text();

  // The subscription was made again on the clean session.
  const std::string topic = model::C2DTopic(profile_, "9");
  // IsReady stays true from the first connection and cannot tell when the new subscription stands.
  // Publishing is repeated until a message comes back; the ones sent too early are simply lost.
  ASSERT_TRUE(testutil::WaitFor([&] {
    conn->ForcePublish({.Topic = topic, .QOS = 0, .Retain = false, .Content = "again"});
    return conn->GetClientInComingQueue().Count() > 0;
  }));
  auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
  EXPECT_EQ(conn->GetClientInComingQueue().Pop(ctx)->Content, "again");
  testutil::ExpectInOrder(log_.Text(), {"[connection callback], state: connected", "[connection callback], state: disconnected",
                                        "mqtt client is not connected", "[reconnect callback], reconnecting...",
                                        "[connection callback], state: connected"});
}

// The watcher needs no topics of its own, as every connection subscribes the device-state topic.
TEST_F(ConnectionTest, WillOnlyWhenTheConnectionDiesAndNotAfterStop) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string nstate = model::NStateTopic(profile_);
  // A watcher of the device's state (its own state queue takes NSTATE).
  auto watcher = MustNew(TlsConf(broker), {});
  ASSERT_TRUE(watcher && watcher->Start(nullptr, nullptr).has_value());
  ASSERT_TRUE(testutil::WaitFor([&] { return watcher->IsReady(); }));
  auto [ctx, cancel] = Context::WithTimeout(Context(), 10s);

  {
    // The settings hold no client ID, so each connection gets a random one. With a shared ID the
    // broker would close the watcher's connection when this one arrives.
    auto orderly = MustNew(TlsConf(broker), {}, nstate, "disconnect");
    ASSERT_TRUE(orderly && orderly->Start(nullptr, nullptr).has_value());
    // Stop sends DISCONNECT, on which the broker discards the will.
    ASSERT_TRUE(orderly->Stop().has_value());
  }
  {
    auto dying = MustNew(TlsConf(broker), {}, nstate, "gone");
    ASSERT_TRUE(dying && dying->Start(nullptr, nullptr).has_value());
  }  // dropped without DISCONNECT, as when the process is killed
  // The orderly connection ended first, so a will of its own would be popped here as "disconnect"
  // ahead of "gone".
  auto will = watcher->GetDevicesStategQueue().Pop(ctx);
  ASSERT_TRUE(will.has_value());
  EXPECT_EQ(will->Content, "gone") << log_.Text() << broker.Log();  // the orderly one left no will
  EXPECT_FALSE(will->Retain);
}

TEST_F(ConnectionTest, BrokerDownAtStartTimesOutThenConnectsLater) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // Starting the broker once first gives the settings an address that it takes up again later.
  broker.Stop();  // the port is known, nothing listens
  Connection::Options t = FastOptions();
  t.connect_wait = 1500ms;
  Configuration conf = TlsConf(broker);
  conf.mqttDebugEnable = true;
  auto conn = MustNew(conf, {}, "", "", t);
  ASSERT_TRUE(conn);
  auto st = conn->Start(nullptr, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrConnectionTimeout));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // Start has given up waiting, but the attempts thread goes on every second, so the same object
  // connects without a second Start.
  EXPECT_TRUE(testutil::WaitFor([&] { return conn->IsReady(); }, 20s)) << log_.Text();
}

TEST_F(ConnectionTest, AHalfOpenLinkIsCutOnceTheKeepAliveGoesUnansweredAndConnectsAgain) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The program's waits, as its log states them: the client's own keep-alive check cuts
  // an unanswered ping after one keep-alive period, shorter than the configured minute.
  ASSERT_TRUE(MustNew(TlsConf(broker), {}));
  // The options are logged when the client is built, so no Start is needed to read them.
  EXPECT_NE(log_.Text().find("KeepAlive:30 PingTimeout:30s ConnectTimeout:1m0s WriteTimeout:1m0s "), std::string::npos)
      << log_.Text();

  // A link that goes silent without closing: only the unanswered keep-alive tells.
  sdk::testrelay::Relay relay(broker.port());
  Configuration conf = TlsConf(broker);
  // Only this connection goes through the relay, which can fall silent while the broker itself
  // keeps running.
  conf.server = "127.0.0.1:" + std::to_string(relay.port());
  Connection::Options o = FastOptions();
  // A ping goes out after about 5 quiet seconds and its answer may take 1 second, so the cut comes
  // long before the 60 seconds allowed below.
  o.keep_alive_sec = 5;
  o.ping_wait = 1s;
  auto conn = MustNew(conf, {model::C2DTopic(profile_, "+")}, "", "", o);
  ASSERT_TRUE(conn);
  std::atomic<int> losses{0};
  ASSERT_TRUE(conn->Start(nullptr, [&](model::Connection&) { ++losses; }).has_value());
  ASSERT_TRUE(testutil::WaitFor([&] { return conn->IsReady(); })) << log_.Text();
  relay.Stall(true);
  ASSERT_TRUE(testutil::WaitFor([&] { return losses.load() == 1; }, 60s)) << log_.Text();
  EXPECT_FALSE(conn->IsConnected());
  EXPECT_NE(log_.Text().find("[WARN]"), std::string::npos);
  // The order is fixed: the cause is logged on the attempts thread before the loss is queued for
  // the set-up thread, which writes the second line.
  testutil::ExpectInOrder(log_.Text(), {"broker link silent, connection cut: no answer to the keep-alive ping in time",
                                        "[connection callback], state: disconnected"});
  // New attempts pass through the same relay, so it must carry data again before one can succeed.
  relay.Stall(false);
  // Counts the log lines because IsReady is still true from the first connection.
  ASSERT_TRUE(testutil::WaitFor([&] { return log_.Count("[connection callback], state: connected") == 2; }, 60s))
      << log_.Text();
}

}  // namespace
}  // namespace orvel::tunvex::mqtt
