// The edge node against a real mosquitto broker with TLS, below a temporary ORVEL_ROOT.
// A second client plays the primary host application: it publishes the host's state and
// records everything the node publishes.
#include "remote-agent-sdk/internal/agent/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/tcp_relay.h"
#include "platform/vrk-host/testing_host.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"
#include "remote-agent-sdk/internal/agent/proto/topic.h"

namespace orvel::sdk::agent {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using platform::vrkhost::HostApplication;
using statemachine::State;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScratchDir;
using testutil::WaitFor;

constexpr const char* kNode = "node-1";
const std::string kStateTopic = "spBv1.0/STATE/VRKHostApplication";
const std::string kBirthTopic = "spBv1.0/VRK_0.1/NBIRTH/node-1";
const std::string kDeathTopic = "spBv1.0/VRK_0.1/NDEATH/node-1";
const std::string kDataTopic = "spBv1.0/VRK_0.1/NDATA/node-1";
const std::string kCommandTopic = "spBv1.0/VRK_0.1/NCMD/node-1";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const sparkplugb::Payload& p) {
  std::vector<std::string> out;
  for (const auto& m : p.metrics()) out.push_back(m.name());
  return out;
}

const sparkplugb::Payload_Metric* Find(const sparkplugb::Payload& p, const std::string& name) {
  for (const auto& m : p.metrics()) {
    if (m.name() == name) return &m;
  }
  return nullptr;
}

// The four properties of a command answer metric, as "key=value" texts.
std::vector<std::string> Properties(const sparkplugb::Payload_Metric& m) {
  std::vector<std::string> out;
  const auto& props = m.properties();
  for (int i = 0; i < props.keys_size() && i < props.values_size(); ++i) {
    const auto& v = props.values(i);
    out.push_back(props.keys(i) + "=" +
                  (v.type() == 3 ? std::to_string(static_cast<int32_t>(v.int_value())) : v.string_value()));
  }
  return out;
}

uint64_t BdSeq(const sparkplugb::Payload& p) {
  const auto* m = Find(p, "bdSeq");
  return m == nullptr ? 0 : m->long_value();
}

// The command "App/Slow": each run lasts until `release` is set.
struct HeldCommand {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};

  command::Command Handler() {
    return command::AppCommand("App/Slow", [this](const command::AppRequest&) {
      ++runs;
      while (!release) std::this_thread::sleep_for(10ms);
      returned = true;
      return command::AppResult{.Code = 200, .Status = "done"};
    });
  }

  // Declared after the service that runs the command: a test that ends early (a failed
  // assertion) lets the command return before the service goes, which waits for it,
  // so the failure is reported instead of hanging the test.
  struct Releaser {
    HeldCommand& held;
    ~Releaser() { held.release = true; }
  };
};

// A command message from the host naming one metric.
std::string CommandNaming(const std::string& metric) {
  sparkplugb::Payload ncmd = proto::Payload(std::nullopt, 0);
  ncmd.add_metrics()->set_name(metric);
  return ncmd.SerializeAsString();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(root_ / "var/log");
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    host_ = std::make_unique<HostApplication>(broker_, "VRK_0.1");
  }

  In Input(int port = 0) const {
    return {.DeviceID = kNode,
            .Host = "127.0.0.1",
            .Port = port != 0 ? port : broker_.port(),
            .Cert = testutil::ReadFile(broker_.pki().client_cert),
            .PrivKey = testutil::ReadFile(broker_.pki().client_key),
            .CA = testutil::ReadFile(broker_.pki().ca_cert),
            .VerifySkip = false};
  }

  // Every wait short; the retry interval is half a second, the handshake up to 10 s.
  static Service::Options Fast() {
    Service::Options o;
    o.connection.second = 20ms;
    o.connection.init_retry_pause = 20ms;
    o.handshake_timeout = 500;
    o.retry_interval = 25;
    o.app_state_wait = 10s;
    o.blocking_retry = 50ms;
    return o;
  }

  std::unique_ptr<Service> Make(Service::Options o = Fast(), std::vector<command::Command> commands = {},
                                std::vector<metric::Metric> metrics = {}, int port = 0) {
    return std::make_unique<Service>(Context(), Input(port), std::move(commands), std::move(metrics), state_,
                                     "/etc/remoteagent", "dev_", reset_, std::move(o));
  }

  bool WaitState(std::string_view name) {
    return WaitFor([&] { return state_.GetStatus() == name; });
  }
  std::string Log() const { return testutil::ReadFile(root_ / "var/log/remote-agent-sdk.log"); }
  size_t Count(const std::string& needle) const {
    const std::string text = Log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // The limit bounds a failing test only: a connection attempt, a client with its TLS
  // set up, takes seconds on a loaded machine.
  bool WaitLog(const std::string& needle, size_t n = 1) {
    return WaitFor([&] { return Count(needle) >= n; }, 60s);
  }

  ScratchDir root_;
  testutil::ScopedEnv root_env_{"ORVEL_ROOT", root_.path().c_str()};
  testutil::ScopedEnv level_env_{"REMOTE_AGENT_SDK_LOG_LEVEL", "DEBUG"};
  ScratchDir broker_dir_;
  MosquittoBroker broker_{{.dir = broker_dir_.path()}};
  std::unique_ptr<HostApplication> host_;
  statemachine::StateMachine state_;
  std::shared_ptr<sparkplugb::ResetRequest> reset_ = std::make_shared<sparkplugb::ResetRequest>();
};

TEST_F(ServiceTest, BirthDataEventsAnswersAndDeathOfOneSession) {
  host_->State(R"({"online":true})");
  std::atomic<int> written{0};
  std::vector<metric::Metric> metrics = {
      {.Name = "system/cpu", .Type = "float", .Value = 1.5f},
      {.Name = "settings/port",
       .Type = "int32",
       .Value = int32_t{22},
       .Func =
           [&](const metric::Value& v) {
             ++written;
             return v;
           }},
  };
  std::mutex mu;
  std::vector<command::AppRequest> requests;  // filled on the command thread
  std::vector<command::Command> commands = {
      command::AppCommand("Node Control/Reboot",
                          [&](const command::AppRequest& r) {
                            std::lock_guard lock(mu);
                            requests.push_back(r);
                            return command::AppResult{.Code = 200, .Status = "rebooting"};
                          }),
      command::AppCommand("App/Two", [](const command::AppRequest&) { return command::AppResult{}; })};
  auto svc = Make(Fast(), commands, metrics);
  // The values at the birth come from the handler; names the cache lacks are ignored.
  svc->SetMetricsHandler([] {
    return std::vector<metric::Metric>{{.Name = "system/cpu", .Type = "float", .Value = 2.5f},
                                       {.Name = "unknown", .Type = "string", .Value = std::string("x")}};
  });
  ASSERT_TRUE(svc->Start());

  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 1)) << Log();
  ASSERT_TRUE(WaitState("connected")) << Log();
  const sparkplugb::Payload birth = host_->On(kBirthTopic)[0];
  EXPECT_EQ(birth.seq(), 0u);
  EXPECT_EQ(birth.uuid(), "");
  EXPECT_THAT(Names(birth),
              ElementsAre("bdSeq", "Node Control/Reboot", "App/Two", "Node Control/Next Server", "Node Control/Rebirth",
                          "Node Control/Remote Connect", "settings/port", "system/cpu"));
  EXPECT_EQ(birth.metrics(0).datatype(), 8u);
  EXPECT_EQ(birth.metrics(0).long_value(), 1u);  // the will of this connection said 1 as well
  for (int i = 1; i <= 5; ++i) {
    const auto& m = birth.metrics(i);
    EXPECT_EQ(m.datatype(), 11u);
    EXPECT_TRUE(m.has_boolean_value());
    EXPECT_FALSE(m.boolean_value());
    EXPECT_TRUE(m.has_is_historical() && m.has_is_transient() && m.has_is_null());
    EXPECT_THAT(Properties(m), ElementsAre("code=0", "status=success", "taskId=", "data="));
  }
  EXPECT_EQ(Find(birth, "system/cpu")->float_value(), 2.5f);
  EXPECT_EQ(Find(birth, "settings/port")->int_value(), 22u);

  // The device files, each name led by the prefix.
  const std::string certs = root_ / "etc/remoteagent/certs/";
  EXPECT_EQ(testutil::ReadFile(certs + "dev_device.crt"), Input().Cert);
  EXPECT_EQ(testutil::ReadFile(certs + "dev_device.key"), Input().PrivKey);
  EXPECT_EQ(testutil::ReadFile(certs + "dev_device_ca.crt"), Input().CA);
  EXPECT_EQ(ModeOf(certs + "dev_device.key") & 0077, 0u);
  EXPECT_EQ(svc->RemoteSessionsDir(), root_ / "etc/remoteagent/remote");

  // Metrics: the cache takes the new value; a name never registered is sent all the same.
  ASSERT_TRUE(svc->SendMetrics({{.Name = "system/cpu", .Type = "float", .Value = 3.5f, .Timestamp = 1234},
                                {.Name = "remoteConnect/sessions", .Type = "string", .Value = std::string("[]")}}));
  ASSERT_TRUE(host_->WaitCount(kDataTopic, 1)) << Log();
  const sparkplugb::Payload data = host_->On(kDataTopic)[0];
  EXPECT_EQ(data.seq(), 1u);
  EXPECT_THAT(Names(data), ElementsAre("system/cpu", "remoteConnect/sessions"));
  EXPECT_EQ(data.metrics(0).timestamp(), 1234u);
  auto cpu = svc->GetMetric("system/cpu");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(std::get<float>(cpu->Value), 3.5f);
  EXPECT_EQ(cpu->Timestamp, 1234u);
  EXPECT_EQ(svc->GetMetric("nope").error().message(), "metric nope not found");
  EXPECT_THAT(Log(), HasSubstr("metric remoteConnect/sessions is not in the metricsMap, drop the metrics"));

  // An event: one string metric holding its JSON, stamped with its time in milliseconds.
  ASSERT_TRUE(svc->SendEvent({.PrvdName = "system",
                              .SrcName = "cpu",
                              .TagName = "temperature",
                              .Value = std::string("high"),
                              .Ts = 1765703400123000}));
  ASSERT_TRUE(host_->WaitCount(kDataTopic, 2)) << Log();
  const sparkplugb::Payload event = host_->On(kDataTopic)[1];
  EXPECT_EQ(event.seq(), 2u);
  ASSERT_EQ(event.metrics_size(), 1);
  EXPECT_EQ(event.metrics(0).name(), "telemetry/events");
  EXPECT_EQ(event.metrics(0).datatype(), 12u);
  EXPECT_EQ(event.metrics(0).timestamp(), 1765703400123u);
  EXPECT_EQ(event.metrics(0).string_value(),
            R"({"prvdName":"system","srcName":"cpu","tagName":"temperature","dataValue":"high",)"
            R"("ts":1765703400123000,"dataType":""})");

  // A late command answer; a value that is not a boolean goes out as false.
  ASSERT_TRUE(svc->SendCommandStatus(
      {.Name = "Node Control/Reboot", .TaskID = "t1", .Code = 200, .Value = true, .Data = "rebooting"}));
  ASSERT_TRUE(svc->SendCommandStatus({.Name = "App/Two", .TaskID = "t2", .Code = 500, .Value = int32_t{1}}));
  ASSERT_TRUE(host_->WaitCount(kDataTopic, 4)) << Log();
  const auto answers = host_->On(kDataTopic);
  EXPECT_EQ(answers[2].seq(), 3u);
  EXPECT_TRUE(answers[2].metrics(0).boolean_value());
  EXPECT_THAT(Properties(answers[2].metrics(0)),
              ElementsAre("code=200", "status=success", "taskId=t1", "data=rebooting"));
  EXPECT_FALSE(answers[3].metrics(0).boolean_value());
  EXPECT_THAT(Properties(answers[3].metrics(0)), ElementsAre("code=500", "status=success", "taskId=t2", "data="));

  // Node commands: a command is run and answered on the data topic; a write reaches the
  // metric's handler, is not answered and ends the message.
  sparkplugb::Payload ncmd = proto::Payload(std::nullopt, 0);
  auto* reboot = ncmd.add_metrics();
  reboot->set_name("Node Control/Reboot");
  reboot->set_boolean_value(true);
  reboot->mutable_properties()->add_keys("taskId");
  reboot->mutable_properties()->add_values()->set_string_value("t7");
  auto* write = ncmd.add_metrics();
  write->set_name("settings/port");
  write->set_datatype(3);
  write->set_int_value(2222);
  ncmd.add_metrics()->set_name("App/Two");
  host_->Publish(kCommandTopic, ncmd.SerializeAsString());
  ASSERT_TRUE(host_->WaitCount(kDataTopic, 5)) << Log();
  ASSERT_TRUE(WaitFor([&] { return written.load() == 1; })) << Log();
  const auto answer = host_->On(kDataTopic)[4];
  ASSERT_EQ(answer.metrics_size(), 1);
  EXPECT_EQ(answer.metrics(0).name(), "Node Control/Reboot");
  EXPECT_TRUE(answer.metrics(0).boolean_value());
  EXPECT_THAT(Properties(answer.metrics(0)), ElementsAre("code=200", "status=success", "taskId=t7", "data=rebooting"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].TaskID, "t7");
    EXPECT_EQ(requests[0].Data, "{}");
    EXPECT_EQ(std::get<bool>(requests[0].Value), true);
  }
  EXPECT_TRUE(WaitLog("[node command callback], process command:settings/port success")) << Log();

  ASSERT_TRUE(svc->Stop(Context()));
  ASSERT_TRUE(host_->WaitCount(kDeathTopic, 1)) << Log();
  EXPECT_EQ(BdSeq(host_->On(kDeathTopic)[0]), 1u);
  EXPECT_FALSE(host_->On(kDeathTopic)[0].has_seq());
  EXPECT_EQ(state_.GetStatus(), "disconnected");
  testutil::ExpectInOrder(
      Log(),
      {"tasks[1/3] name:start connection service, result:success",
       "tasks[3/3] name:start output handle non-blocking, result:success",
       "[primary app callback], State = {\"online\":true}", "[event] Send NBIRTH to MQTT Broker:ssl://127.0.0.1:",
       "[event] Sparkplug MQTT Broker:ssl://127.0.0.1:", " connected.",
       "tasks[1/2] name:publish ndeath, result:success", "tasks[2/2] name:stop connection service, result:success"});

  // Stopped: sends are dropped without a word.
  ASSERT_TRUE(svc->SendMetrics({{.Name = "system/cpu", .Type = "float", .Value = 9.5f}}));
  EXPECT_EQ(host_->On(kDataTopic).size(), 5u);  // nor was the command after the write answered
}

TEST_F(ServiceTest, EveryOnlineStateGivesABirthAndAnOfflineHostSendsTheNodeAway) {
  for (const std::string offline : {R"({"online":false})", "offline"}) {
    SCOPED_TRACE(offline);
    const size_t births = host_->On(kBirthTopic).size(), deaths = host_->On(kDeathTopic).size();
    const size_t data = host_->On(kDataTopic).size();
    host_->State(R"({"online":true})");
    auto svc = Make();
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(host_->WaitCount(kBirthTopic, births + 1)) << Log();

    // Online again: a new birth with the same bdSeq; the sequence starts over.
    host_->State(R"({"online":"TRUE"})");
    ASSERT_TRUE(host_->WaitCount(kBirthTopic, births + 2)) << Log();
    ASSERT_TRUE(svc->SendMetrics({{.Name = "m", .Type = "boolean", .Value = true}}));
    ASSERT_TRUE(host_->WaitCount(kDataTopic, data + 1)) << Log();
    const auto got = host_->On(kBirthTopic);
    EXPECT_EQ(BdSeq(got[births]), 1u);
    EXPECT_EQ(BdSeq(got[births + 1]), 1u);
    EXPECT_EQ(got[births + 1].seq(), 0u);
    EXPECT_EQ(host_->On(kDataTopic)[data].seq(), 1u);

    // Offline: the death, a disconnect, and with the one broker used up a reset request.
    host_->State(offline);
    ASSERT_TRUE(host_->WaitCount(kDeathTopic, deaths + 1)) << Log();
    EXPECT_EQ(BdSeq(host_->On(kDeathTopic)[deaths]), 1u);
    EXPECT_TRUE(WaitState("disconnected"));
    ASSERT_TRUE(WaitFor([&] { return reset_->Pending(); })) << Log();
    EXPECT_TRUE(WaitLog("all broker connection failed, error:at last broker")) << Log();
    ASSERT_TRUE(svc->Stop(Context()));
    EXPECT_TRUE(reset_->Wait(Context()));
  }
}

TEST_F(ServiceTest, AHostThatNeverAnswersLeavesTheNodeDisconnectedWithoutBirthOrDeath) {
  Service::Options o = Fast();
  o.app_state_wait = 100ms;
  auto svc = Make(o);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(WaitFor([&] { return reset_->Pending(); })) << Log();
  EXPECT_EQ(state_.GetStatus(), "disconnected");
  testutil::ExpectInOrder(Log(), {"waiting app host state timeout", "skip NDEATH publish, connection disconnect",
                                  "next broker after 25 seconds"});
  EXPECT_THAT(Log(), HasSubstr("connect failure: host app state is not exist"));
  ASSERT_TRUE(svc->Stop(Context()));
  EXPECT_THAT(host_->Topics(), Not(::testing::Contains(kBirthTopic)));
  EXPECT_THAT(host_->Topics(), Not(::testing::Contains(kDeathTopic)));
}

TEST_F(ServiceTest, ForcedBirthsCountTheBirthDeathSequenceAndListEachCommandOnce) {
  host_->State(R"({"online":1})");
  const auto none = [](const command::AppRequest&) { return command::AppResult{}; };
  auto svc = Make(Fast(), {command::AppCommand("A", none), command::AppCommand("B", none)});
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 1)) << Log();
  for (size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(WaitState("connected"));
    svc->ForceBirth("sparkplugb:node", "");
    ASSERT_TRUE(host_->WaitCount(kBirthTopic, n)) << Log();
  }
  const auto births = host_->On(kBirthTopic);
  const auto deaths = host_->On(kDeathTopic);
  ASSERT_EQ(deaths.size(), 2u);
  for (size_t i = 0; i < births.size(); ++i) {
    EXPECT_EQ(BdSeq(births[i]), i + 1);
    EXPECT_THAT(Names(births[i]), ElementsAre("bdSeq", "A", "B", "Node Control/Next Server", "Node Control/Rebirth",
                                              "Node Control/Remote Connect"));
  }
  EXPECT_EQ(BdSeq(deaths[0]), 1u);
  EXPECT_EQ(BdSeq(deaths[1]), 2u);
  EXPECT_THAT(svc->CommandNames(),
              ElementsAre("A", "B", "Node Control/Next Server", "Node Control/Rebirth", "Node Control/Remote Connect"));
  EXPECT_FALSE(reset_->Pending());  // a rebirth counts no retry
}

TEST_F(ServiceTest, EventsWaitForTheConnectionInOrderWhileDataIsLost) {
  auto svc = Make();  // the host has not announced itself: the node is not connected
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(svc->SendMetrics({{.Name = "lost", .Type = "int32", .Value = int32_t{1}}}));
  ASSERT_TRUE(WaitLog("because connection is disconnected")) << Log();

  // 501 events in a queue of 500: the first is dropped.
  for (int i = 1; i <= 501; ++i) {
    ASSERT_TRUE(svc->SendEvent({.PrvdName = "p", .TagName = std::to_string(i), .Ts = int64_t{i} * 1000}));
  }
  // Two more failed tries: the one after them looks at the queue as it is now.
  const size_t tries = Count("because connection is disconnected");
  ASSERT_TRUE(WaitLog("because connection is disconnected", tries + 2)) << Log();

  host_->State(R"({"online":true})");
  ASSERT_TRUE(host_->WaitCount(kDataTopic, 500, 60s)) << Log();
  // The retry loop leaves the birth its turn: at most the try under way when the host
  // came online fails before the birth.
  {
    const std::string text = Log();
    const size_t online = text.find("[primary app callback]");
    const size_t birth = text.find("[event] Send NBIRTH", online);
    ASSERT_NE(birth, std::string::npos) << text;
    size_t tries = 0;
    for (size_t at = text.find("because connection is disconnected", online); at < birth;
         at = text.find("because connection is disconnected", at + 1)) {
      ++tries;
    }
    EXPECT_LE(tries, 1u) << "failed tries between the host's online state and the birth";
    std::printf("failed tries before the birth: %zu\n", tries);
  }
  const auto got = host_->On(kDataTopic);
  ASSERT_EQ(got.size(), 500u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].metrics(0).name(), "telemetry/events");
    EXPECT_EQ(got[i].metrics(0).timestamp(), i + 2) << i;  // event 1 was dropped
    EXPECT_EQ(got[i].seq(), (i + 1) % 256) << i;           // the birth had 0
  }
  ASSERT_TRUE(svc->Stop(Context()));
}

TEST_F(ServiceTest, AnEventRetryingWhileTheHostIsSilentNeverHoldsTheBirthBack) {
  // The pause is taken without the birth lock: with a pause longer than the test, a birth
  // held back by it would never come, one that is not comes once the host is online,
  // however busy the machine (Stop ends the pause). The last run's pause is short: the
  // event follows the birth at its end.
  for (int run = 0; run <= 10; ++run) {
    SCOPED_TRACE(run);
    Service::Options o = Fast();
    o.blocking_retry = run < 10 ? std::chrono::milliseconds(1h) : 200ms;
    host_->State("");  // no retained state: the node waits for the host
    const size_t births = host_->On(kBirthTopic).size(), data = host_->On(kDataTopic).size();
    const size_t tries = Count("because connection is disconnected");
    auto svc = Make(o);
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(svc->SendEvent({.PrvdName = "p", .TagName = std::to_string(run), .Ts = 1000}));
    ASSERT_TRUE(WaitLog("because connection is disconnected", tries + 1)) << Log();  // now in its pause

    host_->State(R"({"online":true})");
    ASSERT_TRUE(host_->WaitCount(kBirthTopic, births + 1, 60s)) << Log();
    if (run == 10) {
      ASSERT_TRUE(host_->WaitCount(kDataTopic, data + 1, 60s)) << Log();  // the event follows the birth
    }
    ASSERT_TRUE(svc->Stop(Context()));
  }
}

TEST_F(ServiceTest, TheWillAndTheDeathCarryTheTimeTheyWereMade) {
  testrelay::Relay relay(broker_.port());
  host_->State(R"({"online":true})");
  auto svc = Make(Fast(), {}, {}, relay.port());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 1)) << Log();
  const auto near_now = [](const sparkplugb::Payload& p) {
    const auto now = static_cast<int64_t>(proto::CurrentTimestamp());
    return std::llabs(static_cast<int64_t>(p.timestamp()) - now) <= 2000 &&
           std::llabs(static_cast<int64_t>(p.metrics(0).timestamp()) - now) <= 2000;
  };

  relay.Cut();  // the broker sends the will
  ASSERT_TRUE(host_->WaitCount(kDeathTopic, 1)) << broker_.Log();
  EXPECT_TRUE(near_now(host_->On(kDeathTopic)[0])) << host_->On(kDeathTopic)[0].DebugString();

  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 2, 30s)) << Log();  // back on a new connection
  ASSERT_TRUE(WaitState("connected"));
  ASSERT_TRUE(svc->Stop(Context()));  // the death of an orderly stop
  ASSERT_TRUE(host_->WaitCount(kDeathTopic, 2)) << Log();
  EXPECT_TRUE(near_now(host_->On(kDeathTopic)[1])) << host_->On(kDeathTopic)[1].DebugString();
}

// A long command runs on the command worker: the host's state is still heard (an offline
// host gives the death at once), the commands queued behind it never run once Stop is
// asked, and Stop ends when the running command returns.
TEST_F(ServiceTest, ALongCommandHoldsBackOnlyLaterCommandsAndStopDropsThem) {
  host_->State(R"({"online":true})");
  HeldCommand slow;
  auto& [runs, release, returned] = slow;
  auto svc = Make(Fast(), {slow.Handler()});
  const HeldCommand::Releaser unblock{slow};
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 1)) << Log();
  ASSERT_TRUE(WaitState("connected"));

  for (int i = 0; i < 3; ++i) host_->Publish(kCommandTopic, CommandNaming("App/Slow"));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; })) << Log();
  ASSERT_TRUE(WaitLog("node command queued", 3)) << Log();

  host_->State(R"({"online":false})");
  ASSERT_TRUE(host_->WaitCount(kDeathTopic, 1)) << Log();
  EXPECT_TRUE(WaitState("disconnected"));

  std::jthread stop([&] { (void)svc->Stop(Context()); });
  ASSERT_TRUE(WaitLog("tasks[2/2] name:stop connection service")) << Log();
  release = true;
  stop.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(Count("service stopped, 2 queued node command message(s) dropped"), 1u) << Log();
}

// A command that outlasts three keep-alives while the link goes down and comes back: the
// host's state is still heard on the new connection, so the node is born again at once,
// keeps its connection while the command goes on, and the answer reaches the host.
TEST_F(ServiceTest, ALinkRestoredDuringALongCommandGivesANewBirthAtOnce) {
  testrelay::Relay relay(broker_.port());
  host_->State(R"({"online":true})");
  HeldCommand slow;
  auto& [runs, release, returned] = slow;
  Service::Options o = Fast();
  o.keep_alive_sec = 5;    // the least the connection takes
  o.retry_times = 1000;    // the outage uses up no broker
  auto svc = Make(o, {slow.Handler()}, {}, relay.port());
  const HeldCommand::Releaser unblock{slow};
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 1)) << Log();
  ASSERT_TRUE(WaitState("connected"));

  host_->Publish(kCommandTopic, CommandNaming("App/Slow"));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; })) << Log();
  const auto command_start = std::chrono::steady_clock::now();

  const size_t failures = Count("mqtt connect failure");
  relay.Refuse(true);
  relay.Cut();
  ASSERT_TRUE(host_->WaitCount(kDeathTopic, 1)) << broker_.Log();  // the will
  const size_t refused = relay.accepted();
  ASSERT_TRUE(WaitLog("mqtt connect failure", failures + 2)) << Log();  // tries meet the dead link
  EXPECT_EQ(relay.accepted(), refused);

  const auto restored = std::chrono::steady_clock::now();
  relay.Refuse(false);
  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 2, 30s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - restored, 5s);
  EXPECT_EQ(runs.load(), 1);

  // The command goes on for three keep-alives: the connection stays up meanwhile.
  std::this_thread::sleep_until(command_start + 3 * std::chrono::seconds(o.keep_alive_sec));
  EXPECT_EQ(host_->On(kDeathTopic).size(), 1u) << Log();
  EXPECT_EQ(host_->On(kBirthTopic).size(), 2u) << Log();
  EXPECT_EQ(state_.GetStatus(), "connected");

  release = true;
  ASSERT_TRUE(host_->WaitCount(kDataTopic, 1)) << Log();
  const auto data = host_->On(kDataTopic);
  const auto& answer = data[0];
  ASSERT_EQ(answer.metrics_size(), 1) << answer.DebugString();
  EXPECT_EQ(answer.metrics(0).name(), "App/Slow");
  EXPECT_THAT(Properties(answer.metrics(0)), ::testing::Contains("code=200"));
  ASSERT_TRUE(svc->Stop(Context()));
}

// A reset stops the node without waiting for its running command: the command keeps the
// old service alive, and its answer, come too late, is dropped.
TEST_F(ServiceTest, AStopThatMayNotWaitLeavesARunningCommandToFinish) {
  host_->State(R"({"online":true})");
  HeldCommand slow;
  auto& [runs, release, returned] = slow;
  std::shared_ptr<Service> svc = Make(Fast(), {slow.Handler()});
  const HeldCommand::Releaser unblock{slow};
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(host_->WaitCount(kBirthTopic, 1)) << Log();
  ASSERT_TRUE(WaitState("connected"));
  host_->Publish(kCommandTopic, CommandNaming("App/Slow"));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; })) << Log();

  auto [now, end] = Context::WithCancel(Context());
  end();
  ASSERT_TRUE(svc->Stop(now));  // returns with the command still running
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(WaitLog("a running node command is left to finish")) << Log();
  std::weak_ptr<Service> old = svc;
  svc.reset();
  EXPECT_FALSE(old.expired());  // the command keeps it
  release = true;
  ASSERT_TRUE(WaitFor([&] { return old.expired(); })) << Log();
  EXPECT_TRUE(host_->On(kDataTopic).empty());
}

TEST_F(ServiceTest, AnEmptyDataMessageIsRefusedOnlyNearTheBirth) {
  host_->State(R"({"online":true})");
  for (auto near : {60000ms, 0ms}) {
    SCOPED_TRACE(near.count());
    const size_t births = host_->On(kBirthTopic).size(), data = host_->On(kDataTopic).size();
    Service::Options o = Fast();
    o.near_birth = near;
    auto svc = Make(o);
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(host_->WaitCount(kBirthTopic, births + 1)) << Log();
    const uint64_t born = host_->On(kBirthTopic)[births].timestamp();
    ASSERT_TRUE(WaitFor([&] { return proto::CurrentTimestamp() > born; }));  // the clock has moved on
    ASSERT_TRUE(svc->SendMetrics({}));
    ASSERT_TRUE(svc->SendMetrics({{.Name = "after", .Type = "string", .Value = std::string("x")}}));
    ASSERT_TRUE(host_->WaitCount(kDataTopic, data + 1)) << Log();
    const auto got = host_->On(kDataTopic);
    if (near > 0ms) {
      // Refused before taking a sequence number.
      EXPECT_THAT(Log(), HasSubstr("skip send to topic:" + kDataTopic + " because metrics is null"));
      ASSERT_EQ(got.size(), data + 1);
      EXPECT_EQ(got[data].seq(), 1u);
    } else {
      ASSERT_TRUE(host_->WaitCount(kDataTopic, data + 2)) << Log();
      EXPECT_EQ(host_->On(kDataTopic)[data].metrics_size(), 0);
      EXPECT_EQ(host_->On(kDataTopic)[data].seq(), 1u);
      EXPECT_EQ(host_->On(kDataTopic)[data + 1].seq(), 2u);
    }
    ASSERT_TRUE(svc->Stop(Context()));
  }
}

TEST_F(ServiceTest, DeleteThingLeavesAnEmptyCertificateDirectory) {
  auto svc = Make();
  testutil::WriteFile(root_ / "etc/remoteagent/certs/enroll.crt", "x");
  testutil::WriteFile(root_ / "etc/remoteagent/remote/s.json", "{}");
  for (bool remove : {false, true}) {
    ASSERT_TRUE(svc->DeleteThing(remove));
    EXPECT_EQ(std::filesystem::exists(root_ / "etc/remoteagent/certs/enroll.crt"), !remove);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "etc/remoteagent")) {
    left.push_back(e.path().string());
  }
  EXPECT_THAT(left, ElementsAre(root_ / "etc/remoteagent/certs"));
  EXPECT_EQ(ModeOf(root_ / "etc/remoteagent/certs"), 0755u);
  EXPECT_EQ(Count("thing deleted"), 2u);
}

}  // namespace
}  // namespace orvel::sdk::agent
