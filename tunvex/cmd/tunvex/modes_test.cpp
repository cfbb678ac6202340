// Client and check mode in this process, with their waits shortened, against a real
// mosquitto broker (plain TCP: the TLS road is the end-to-end tests'): the paths that
// end before any session is served, and the helpers both modes share.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/tcp_server.h"
#include "common/testing/testing.h"
#include "common/text_forms.h"
#include "platform/testing/mosquitto_broker.h"
#include "tunvex/cmd/tunvex/modes.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace orvel::tunvex::cmd {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using testutil::ExpectInOrder;

// Each test builds a fresh fixture, so a state retained on one test's broker cannot reach the next
// test. The modes run in this process and report through their exit status and through log_, which
// the tests read back.
class ModesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  // The waits are short where a test sits them out in full: state_wait passes completely when no
  // device state is retained, connect_wait when the broker is gone. connect_limit stays long, so
  // that a slow machine does not turn a state test into a connection failure.
  ModeOptions Options() {
    ModeOptions o;
    o.log = Logger();
    o.connect.mqtt.log = Logger().WithField("origin", "mqtt");
    o.connect.mqtt.connect_wait = 500ms;
    o.connect.ready_poll = 10ms;
    o.connect_limit = 20s;
    o.state_wait = 300ms;
    return o;
  }
  // The sink can be called from a thread other than the test's, so it appends under mu_. The
  // logger captures this fixture and must not be used after it.
  util::Logger Logger() {
    return util::LogNew(true, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    });
  }
  // Returns a copy taken under the lock, so a line logged meanwhile cannot change what a test is
  // comparing.
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Every call writes the same conf.json, so the returned arguments stand for the latest
  // configuration only; use them before calling Args again.
  ModeArgs Args(const nlohmann::json& conf) {
    const std::string path = dir_ / "conf.json";
    testutil::WriteFile(path, conf.dump(), 0600);
    return {.conf = path};
  }
  // Port 0 lets the system pick a free port, so no fixed port can clash on the test machine.
  nlohmann::json Conf(const std::string& server) {
    return {{"server", server}, {"group", "grp"}, {"device", "dev"}, {"token", "tok"}, {"localAddr", "127.0.0.1:0"}};
  }
  // A device state retained on the broker, as device mode leaves it.
  void RetainDeviceState(const std::string& status) {
    // Publishes over a connection of its own, with a logger that drops its lines, so that log_
    // holds only what the mode under test wrote.
    mqtt::Configuration c;
    c.server = broker_.address();
    mqtt::Connection::Options o;
    o.log = util::LogNew(false, [](std::string_view) {});
    model::CommonProfile p{.group = "grp", .device = "dev", .token = "tok", .maxPacketSize = 0};
    auto conn = mqtt::Connection::New(p, c, {}, "", "", o);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Start(nullptr, nullptr));
    (*conn)->ForcePublish({.Topic = model::NStateTopic(p),
                           .QOS = 1,
                           .Retain = true,
                           .Content = R"({"group":"grp","device":"dev","status":")" + status + R"("})"});
    // The publisher is gone before the mode starts. The state still reaches it because Retain
    // makes the broker keep the message for later subscribers.
    ASSERT_TRUE((*conn)->Stop());
  }

  // Declared before broker_, whose initializer reads dir_.path(), and therefore destroyed after
  // it.
  testutil::ScratchDir dir_{"tunvex-modes"};
  MosquittoBroker broker_{{.dir = dir_.path(), .tls = false, .require_client_cert = false}};
  std::mutex mu_;
  std::string log_;
};

// The order of the cases matters: they share one broker and nothing removes a retained state, so
// the case without one must run first. Each later state replaces the one before. "Connected"
// counts as offline because the comparison respects case.
TEST_F(ModesTest, CheckAnswersWithTheDeviceState) {
  struct Case {
    std::string retained;  // empty: none
    int status;
    std::string last_line;
  } cases[] = {
      {"", kExitDeviceNotFound, "[WARN]"},
      {"disconnect", kExitDeviceOffline, "[origin:main] - group: grp, device: dev is offline\n"},
      {"Connected", kExitDeviceOffline, "[origin:main] - group: grp, device: dev is offline\n"},
      {"connected", kExitOK, "[origin:main] - all processes are completed\n"},
  };
  for (const Case& c : cases) {
    if (!c.retained.empty()) RetainDeviceState(c.retained);
    // Cleared each round, so that the lines of an earlier case cannot satisfy this one's
    // expectations.
    log_.clear();
    EXPECT_EQ(CheckFunc(Args(Conf(broker_.address())), Options()), c.status) << c.retained << "\n" << Log();
    ExpectInOrder(
        Log(), {"[origin:main] - MQTT configuration ok", "[origin:main] - MQTT start ok",
                "[origin:main] - MQTT connection ready", "[origin:main] - wait davice state . . . . .", c.last_line});
  }
  // The log now holds the last round alone, the one with "connected".
  EXPECT_NE(Log().find("group: grp, device: dev is online"), std::string::npos);
}

// ProxyFunc returns as soon as AwaitDeviceState reports 21. The token line follows the online
// announcement and the server line follows the listen, so the absence of both shows that neither
// step was reached.
TEST_F(ModesTest, ClientWithoutADeviceStateEndsWith21BeforeListening) {
  EXPECT_EQ(ProxyFunc(Args(Conf(broker_.address())), Options()), kExitDeviceNotFound) << Log();
  ExpectInOrder(Log(), {"wait davice state . . . . .", "[WARN]", "group: grp, device: dev is not found\n"});
  EXPECT_EQ(Log().find("client token:"), std::string::npos);
  EXPECT_EQ(Log().find("Proxy server start"), std::string::npos);
}

TEST_F(ModesTest, UnreachableBrokerEndsBothModesWithStatus1) {
  // Declared outside the block, because the address must survive the server whose end frees the
  // port.
  std::string gone;
  {
    testutil::TcpEchoServer server;  // a port nobody listens on any more
    gone = server.address();
  }
  EXPECT_EQ(CheckFunc(Args(Conf(gone)), Options()), kExitMqttConnection);
  ExpectInOrder(Log(),
                {"[origin:main] - MQTT configuration ok", "[origin:mqtt] - failed to connect, err: connection timeout",
                 "[origin:main] - connection timeout", "[origin:main] - failed to init mqtt connection\n"});
  log_.clear();
  EXPECT_EQ(ProxyFunc(Args(Conf(gone)), Options()), kExitMqttConnection);
  EXPECT_TRUE(Log().ends_with("[origin:main] - failed to init mqtt connection\n")) << Log();
}

TEST_F(ModesTest, CheckGivesUpWhenTheConnectionIsNotReadyInTime) {
  ModeOptions o = Options();
  // The context has ended by the time Connect waits on it, yet Start still succeeds; that is why
  // "MQTT start ok" is expected before the failure.
  o.connect_limit = 0ms;  // ended before the subscriptions can be acknowledged
  EXPECT_EQ(CheckFunc(Args(Conf(broker_.address())), o), kExitMqttConnection);
  ExpectInOrder(Log(), {"[origin:main] - MQTT start ok", "[origin:main] - failed to init mqtt connection\n"});
  EXPECT_EQ(Log().find("wait davice state"), std::string::npos);
}

TEST_F(ModesTest, MissingKeysAreAnInvalidConfigurationNamingTheKey) {
  struct Case {
    std::string drop;
    bool check;  // whether check mode needs it too
  } cases[] = {{"server", true}, {"group", true}, {"device", true}, {"localAddr", false}};
  for (const Case& c : cases) {
    // ProxyFunc checks its keys before it calls Connect, so this address is not dialled and the
    // test needs nothing listening there.
    nlohmann::json conf = Conf("127.0.0.1:1");
    conf.erase(c.drop);
    const std::string line = "invalid configuration, err: the key \"" + c.drop + "\" is missing or empty\n";
    log_.clear();
    EXPECT_EQ(ProxyFunc(Args(conf), Options()), kExitInvalidConfiguration) << c.drop;
    EXPECT_TRUE(Log().ends_with(line)) << Log();
    log_.clear();
    // Check mode opens no port, so a missing localAddr is tried with client mode only.
    if (c.check) {
      EXPECT_EQ(CheckFunc(Args(conf), Options()), kExitInvalidConfiguration) << c.drop;
      EXPECT_TRUE(Log().ends_with(line)) << Log();
    }
  }
}

// An unreadable or empty payload counts as offline, not as an error; the error is kept for a
// context that ends first.
TEST(GetDeviceStateTest, OnlineOnlyForConnected) {
  model::MessageQueue q(10);
  for (const auto& [payload, online] : std::vector<std::pair<std::string, bool>>{
           {R"({"status":"connected"})", true},
           {R"({"status":"disconnect"})", false},
           {R"({"status":"Connected"})", false},
           {"not json", false},
           {"", false},
       }) {
    ASSERT_TRUE(q.Pushv2({.Topic = "t", .QOS = 0, .Retain = true, .Content = payload}));
    auto r = GetDeviceState(Context(), q);
    ASSERT_TRUE(r) << payload;
    EXPECT_EQ(*r, online) << payload;
  }
  // Each payload was popped in its own round, so the queue is empty here and the call can end only
  // by the deadline.
  auto [ctx, cancel] = Context::WithTimeout(Context(), 10ms);
  auto none = GetDeviceState(ctx, q);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace orvel::tunvex::cmd
