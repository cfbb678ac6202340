/*
 * Runs the MQTT client against Mosquitto brokers started by the tests, over plain TCP and TLS, and
 * checks what the broker logs, what a subscriber receives and how a connection ends. A test starts
 * its broker, builds options with Opts, adjusts them and moves them into MustNew. Connect returns
 * before the outcome is known, so the tests poll the client's state with WaitFor before they
 * publish, subscribe or judge an error. Callbacks write into locals that are declared before the
 * client and so outlive it.
 */
#include "common/mqtt/client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/testing/testing.h"
#include "common/tls/client_context.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/tcp_relay.h"

namespace orvel::mqtt {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using platform::testutil::TestPki;
using testutil::ScratchDir;
using testutil::WaitFor;

// The test's certificates as a client context: the test CA (or none) as root, the
// client certificate, one protocol version, the broker checked for `host` unless
// `verify` is off.
tls::SslCtxPtr TestContext(const TestPki& pki, const std::string& host, bool verify = true) {
  std::string roots_error;
  auto ctx = tls::NewClientContext(roots_error);
  EXPECT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx->get(), pki.ca_cert.c_str(), nullptr), 1);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx->get(), pki.client_cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx->get(), pki.client_key.c_str(), SSL_FILETYPE_PEM), 1);
  tls::UseOneVersion(ctx->get(), "1.2");
  if (verify) {
    tls::VerifyPeer(ctx->get(), host);
  } else {
    // The handshake then goes on even if the broker's chain does not lead to the test CA; the last
    // row of the certificate test needs this.
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  }
  return std::move(*ctx);
}

// What a client received, readable while it runs.
class Inbox {
 public:
  // The function keeps a pointer to this Inbox, so the Inbox must outlive the client that holds
  // it. The lock lets a delivery on another thread overlap with Got.
  std::function<void(Message)> Sink() {
    return [this](Message m) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(m));
    };
  }
  // Returns a copy, so the caller can index it without the lock; a later call may hold more
  // messages.
  std::vector<Message> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Message> got_;
};

class ClientTest : public ::testing::Test {
 protected:
  // The TLS context checks the broker for the same name as o.host; a test that changes the host
  // must replace the context too.
  Client::Options Opts(const MosquittoBroker& b, const std::string& id, bool tls = true) {
    Client::Options o;
    o.host = "127.0.0.1";
    o.port = b.port();
    o.client_id = id;
    if (tls) o.tls = TestContext(b.pki(), "127.0.0.1");
    return o;
  }
  // A failed New is recorded without ending the test and gives a null pointer.
  std::unique_ptr<Client> MustNew(Client::Options o) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // True on failure as well as success, so a wait on it ends early when the handshake fails; the
  // caller then checks which of the two it was.
  static bool Handshaken(const Client& c) { return c.HandshakeState() != Handshake::kPending; }

  ScratchDir dir_{"mqtt-client"};
};

TEST_F(ClientTest, ProtocolIdKeepAliveAndPublicationsReachTheBroker) {
  struct Case {
    Protocol protocol;
    bool tls;
    int keep_alive;
    std::string seen;  // in the broker's log: protocol level, clean session, keep-alive
  };
  // The first case runs without TLS and must be logged with p1 and k30, the second runs over TLS
  // and must be logged with p2 and k60.
  for (const Case& c : {Case{Protocol::kV31, false, 30, "(p1, c1, k30"}, Case{Protocol::kV311, true, 60, "(p2, c1, k60"}}) {
    SCOPED_TRACE(c.seen);
    ScratchDir d;
    MosquittoBroker broker({.dir = d.path(), .tls = c.tls});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Client::Options o = Opts(broker, "pub-1", c.tls);
    o.protocol = c.protocol;
    o.keep_alive_sec = c.keep_alive;
    auto pub = MustNew(std::move(o));
    ASSERT_TRUE(pub);
    // Before Connect a publish has to be refused with its own error, not queued for later.
    auto early = pub->Publish("t/x", "x", 1, false, 1s);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(ErrNotConnected));

    pub->Connect();
    ASSERT_TRUE(WaitFor([&] { return Handshaken(*pub); })) << broker.Log();
    ASSERT_EQ(pub->HandshakeState(), Handshake::kDone) << pub->HandshakeError().message();
    EXPECT_NE(broker.Log().find(" as pub-1 " + c.seen), std::string::npos) << broker.Log();

    // Completion of each QoS; a retained message comes to a later subscriber flagged.
    const std::string bytes("\0\x01retained", 10);
    // The payload starts with a zero byte, hence its explicit length of 2 + 8 = 10. A broker keeps
    // one retained message per topic, so the second publish replaces the first and the subscriber
    // below gets one message, not two.
    ASSERT_TRUE(pub->Publish("t/state", bytes, 1, true, 10s));
    ASSERT_TRUE(pub->Publish("t/state", bytes, 0, true, 10s));
    Inbox inbox;
    Client::Options so = Opts(broker, "sub-1", c.tls);
    so.on_message = inbox.Sink();
    auto sub = MustNew(std::move(so));
    sub->Connect();
    ASSERT_TRUE(WaitFor([&] { return sub->IsConnected(); }));
    ASSERT_TRUE(sub->Subscribe("t/+", 1, 10s));
    ASSERT_TRUE(WaitFor([&] { return inbox.Got().size() == 1; }));
    EXPECT_EQ(inbox.Got()[0].topic, "t/state");
    EXPECT_EQ(inbox.Got()[0].payload, bytes);
    EXPECT_TRUE(inbox.Got()[0].retained);
    ASSERT_TRUE(pub->Publish("t/live", "live", 1, false, 10s));
    ASSERT_TRUE(WaitFor([&] { return inbox.Got().size() == 2; }));
    EXPECT_EQ(inbox.Got()[1].payload, "live");
    // A broker delivers at the lower of the publish and subscription QoS, here 1 and 1.
    EXPECT_EQ(inbox.Got()[1].qos, 1);
    // The subscription already existed when this message was published, so it arrives as a live
    // one without the flag.
    EXPECT_FALSE(inbox.Got()[1].retained);
    EXPECT_TRUE(TopicMatches("t/+", "t/live"));
    EXPECT_FALSE(TopicMatches("t/+", "u/live"));

    ASSERT_TRUE(sub->Unsubscribe("t/+", 10s));
    pub->Disconnect(1s);
    EXPECT_FALSE(pub->IsConnected());
    EXPECT_FALSE(pub->TakeLost()) << "an orderly end is no loss";
  }
}

// A link that goes silent without closing (the relay forwards nothing, closes nothing):
// the wait that runs out first cuts the connection, and its owner learns of the loss.
TEST_F(ClientTest, AStalledLinkIsCutByTheWaitThatRunsOut) {
  struct Case {
    const char* name;
    int keep_alive;
    std::chrono::milliseconds ping_wait, write_wait;
    size_t publish_mib;  // written after the stall
    Error want;
  };
  // Each row sets one of the two waits. With a keep-alive of 5 s the first client soon pings into
  // the stall and gives up 1 s later. The second has 32 MiB to write against a wait of 1 s, while
  // its 60 s keep-alive keeps pings out of the way.
  const Case cases[] = {
      {"unanswered ping", 5, 1s, 0s, 0, ErrPingTimeout},
      {"written data the link does not take", 60, 0s, 1s, 32, ErrWriteTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    MosquittoBroker broker({.dir = d.path(), .tls = false});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    sdk::testrelay::Relay relay(broker.port());
    Client::Options o = Opts(broker, "stalled", false);
    // The client dials the relay, which stands between it and the broker.
    o.port = relay.port();
    o.keep_alive_sec = c.keep_alive;
    o.ping_wait = c.ping_wait;
    o.write_wait = c.write_wait;
    auto client = MustNew(std::move(o));
    ASSERT_TRUE(client);
    client->Connect();
    ASSERT_TRUE(WaitFor([&] { return client->IsConnected(); })) << broker.Log();
    // Stalling only after the connection is up makes this the loss of a live link, not a failed
    // handshake.
    relay.Stall(true);
    const std::string mib(1 << 20, 'x');
    // The results are ignored because a publish may fail once the link is stuck; what matters is
    // that more data is pending than the link takes.
    for (size_t i = 0; i < c.publish_mib; ++i) (void)client->Publish("t/bulk", mib, 0, false, 0ms);
    ASSERT_TRUE(WaitFor([&] { return client->Ended(); }, 60s));
    EXPECT_TRUE(client->EndError().Is(c.want)) << client->EndError().message();
    EXPECT_TRUE(client->TakeLost());
    EXPECT_FALSE(client->IsConnected());
  }
}

// libmosquitto's TLS set-up takes a refused connect for a handshake in progress and
// would wait for it until the keep-alive ends; the client sees the refusal at once.
TEST_F(ClientTest, ARefusedDialFailsTheAttemptAtOnceAndTheClientConnectsAgain) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls);
    ScratchDir d;
    MosquittoBroker broker({.dir = d.path(), .tls = tls});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    broker.Stop();  // the port is known, nothing listens
    std::atomic<int> wakes{0};
    Client::Options o = Opts(broker, "node-1", tls);
    // Far longer than the 20 s wait below, so a client that noticed the refusal only at the
    // keep-alive would fail the test.
    o.keep_alive_sec = 120;
    o.wake = [&] { ++wakes; };
    auto c = MustNew(std::move(o));
    c->Connect();
    ASSERT_TRUE(WaitFor([&] { return c->Ended(); }, 20s));
    EXPECT_EQ(c->HandshakeState(), Handshake::kFailed);
    EXPECT_TRUE(c->HandshakeError().message().starts_with("network Error : ")) << c->HandshakeError().message();
    EXPECT_GE(wakes.load(), 1);

    // The client still holds the port of the first start, so the broker has to listen on that port
    // again.
    ASSERT_TRUE(broker.Start()) << broker.Log();
    c->Connect();
    ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); })) << c->HandshakeError().message();
    broker.Stop();
    ASSERT_TRUE(WaitFor([&] { return c->Ended(); }, 20s));
    EXPECT_TRUE(c->TakeLost());
    EXPECT_FALSE(c->TakeLost()) << "reported once";
  }
}

// Both clients leave a will on the watched topic with their own name as payload, so the payload
// tells whose will the broker published.
TEST_F(ClientTest, WillOnlyWhenTheConnectionDiesAndNotAfterDisconnect) {
  MosquittoBroker broker({.dir = dir_.path()});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Inbox inbox;
  Client::Options wo = Opts(broker, "watcher");
  wo.on_message = inbox.Sink();
  auto watcher = MustNew(std::move(wo));
  watcher->Connect();
  ASSERT_TRUE(WaitFor([&] { return watcher->IsConnected(); }));
  // The will is not retained, so the watcher must be subscribed before either client goes away.
  ASSERT_TRUE(watcher->Subscribe("node/death", 1, 10s));

  for (const std::string name : {"orderly", "dying"}) {
    Client::Options o = Opts(broker, name);
    o.will = Will{.topic = "node/death", .payload = name};
    auto c = MustNew(std::move(o));
    c->Connect();
    ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); }));
    // On a DISCONNECT the broker discards the will.
    if (name == "orderly") c->Disconnect(1s);
  }  // "dying" is dropped without DISCONNECT, as when the process is killed
  ASSERT_TRUE(WaitFor([&] { return !inbox.Got().empty(); })) << broker.Log();
  // Gives a wrongly sent second will time to arrive; without the pause the count of one could pass
  // too early.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(inbox.Got().size(), 1u);
  EXPECT_EQ(inbox.Got()[0].payload, "dying");
  EXPECT_EQ(inbox.Got()[0].qos, 0);
  EXPECT_FALSE(inbox.Got()[0].retained);
}

TEST_F(ClientTest, TheBrokersChainAndNameAreVerified) {
  struct Case {
    MosquittoBroker::ServerCert cert;
    std::string host;  // the name the client checks
    bool verify;
    bool connects;
  };
  // A wrong name fails for both hosts although the CA is trusted, and an untrusted chain fails
  // unless verification is off.
  for (const Case& c : {Case{MosquittoBroker::ServerCert::kTrusted, "127.0.0.1", true, true},
                        Case{MosquittoBroker::ServerCert::kTrusted, "localhost", true, true},
                        Case{MosquittoBroker::ServerCert::kWrongName, "127.0.0.1", true, false},
                        Case{MosquittoBroker::ServerCert::kWrongName, "localhost", true, false},
                        Case{MosquittoBroker::ServerCert::kUntrusted, "127.0.0.1", true, false},
                        Case{MosquittoBroker::ServerCert::kUntrusted, "127.0.0.1", false, true}}) {
    SCOPED_TRACE(static_cast<int>(c.cert) * 100 + c.verify * 10 + (c.host == "localhost"));
    ScratchDir d;
    MosquittoBroker broker({.dir = d.path(), .server_cert = c.cert});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Client::Options o = Opts(broker, "node-1");
    o.host = c.host;
    o.tls = TestContext(broker.pki(), c.host, c.verify);
    std::mutex mu;
    std::string lines;
    o.on_log = [&](LibraryLog, const char* text) {
      std::lock_guard lock(mu);
      lines += text;
      lines += '\n';
    };
    auto client = MustNew(std::move(o));
    client->Connect();
    // Waits for either outcome, since some rows are meant to fail.
    ASSERT_TRUE(WaitFor([&] { return Handshaken(*client); }, 20s));
    EXPECT_EQ(client->HandshakeState() == Handshake::kDone, c.connects) << client->HandshakeError().message();
    if (!c.connects) {
      std::lock_guard lock(mu);
      // Tells a rejected certificate from other failures, such as a refused connection.
      EXPECT_NE(lines.find("certificate verify failed"), std::string::npos) << lines;
    }
  }
}

}  // namespace
}  // namespace orvel::mqtt
