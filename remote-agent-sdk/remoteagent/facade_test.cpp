// The SDK as the agent uses it: enrolment and registration against the cloud
// stand-in, the edge node on a real mosquitto broker with TLS, below a
// temporary ORVEL_ROOT. The cloud signs device certificates with the broker's
// test CA, so the node's credentials from registration open the broker.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/vrk_cloud.h"
#include "platform/vrk-host/testing_host.h"
#include "remote-agent-sdk/internal/agent/service.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::sdk::remoteagent {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using platform::testutil::VrkCloud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::WaitFor;

constexpr const char* kNode = "edge-node-7";
const std::string kBirth = "spBv1.0/VRK_0.1/NBIRTH/edge-node-7";
const std::string kDeath = "spBv1.0/VRK_0.1/NDEATH/edge-node-7";
const std::string kData = "spBv1.0/VRK_0.1/NDATA/edge-node-7";
const std::string kCommand = "spBv1.0/VRK_0.1/NCMD/edge-node-7";

std::vector<std::string> Names(const sparkplugb::Payload& p) {
  std::vector<std::string> out;
  for (const auto& m : p.metrics()) out.push_back(m.name());
  return out;
}

// One request of a node-command message: a Boolean command metric with its properties.
sparkplugb::Payload_Metric Request(const std::string& name, bool value,
                                   const std::vector<std::pair<std::string, std::string>>& props = {}) {
  sparkplugb::Payload_Metric m;
  m.set_name(name);
  m.set_datatype(11);
  m.set_boolean_value(value);
  for (const auto& [k, v] : props) {
    m.mutable_properties()->add_keys(k);
    auto* pv = m.mutable_properties()->add_values();
    pv->set_type(12);
    pv->set_string_value(v);
  }
  return m;
}

std::string Message(const std::vector<sparkplugb::Payload_Metric>& requests) {
  sparkplugb::Payload p;
  p.set_timestamp(1);
  for (const auto& m : requests) *p.add_metrics() = m;
  return p.SerializeAsString();
}

// A command answer as "name value code status taskId data".
std::string AnswerText(const sparkplugb::Payload_Metric& m) {
  std::string out = m.name() + (m.boolean_value() ? " true" : " false");
  const auto& props = m.properties();
  for (int i = 0; i < props.values_size(); ++i) {
    const auto& v = props.values(i);
    out += " " + (v.type() == 3 ? std::to_string(static_cast<int32_t>(v.int_value())) : v.string_value());
  }
  return out;
}

// Every state the agent goes through, in order.
class StateLog {
 public:
  explicit StateLog(statemachine::StateMachine& sm) : sub_(sm.Subscribe()) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (auto s = sub_->Receive(st)) {
        std::lock_guard lock(mu_);
        seen_.emplace_back(statemachine::StateName(*s));
      }
    });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool WaitFor(const std::string& state) {
    return testutil::WaitFor([&] {
      auto s = Seen();
      return std::find(s.begin(), s.end(), state) != s.end();
    });
  }

 private:
  statemachine::Subscriber sub_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::jthread thread_;
};

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    std::filesystem::create_directories(root_ / "var/log");
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    // The cloud's CA is the broker's: the device certificates it issues are
    // trusted by the broker, and its CA answer verifies the broker.
    std::filesystem::create_directories(cloud_dir_ / "cloud");
    std::filesystem::copy_file(broker_.pki().ca_cert, cloud_dir_ / "cloud/ca.crt");
    std::filesystem::copy_file(broker_.pki().ca_key, cloud_dir_ / "cloud/ca.key");
    cloud_ = std::make_unique<VrkCloud>(
        cloud_dir_ / "cloud", std::vector<std::string>{"--token", "tok", "--node-id", kNode, "--broker-host",
                                                       "127.0.0.1", "--broker-port", std::to_string(broker_.port())});
    ASSERT_TRUE(cloud_->ok()) << cloud_->error();
    host_ = std::make_unique<platform::vrkhost::HostApplication>(broker_, "VRK_0.1");
  }

  RemoteAgent::Options Fast() {
    RemoteAgent::Options o;
    o.register_waits = {10ms, 30ms, 60ms};
    o.on_register_wait = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d.count());
    };
    o.reset_pause = 10ms;
    o.service = [](agent::Service::Options& s) {
      s.connection.second = 20ms;
      s.connection.init_retry_pause = 20ms;
      s.handshake_timeout = 500;
      s.retry_interval = 25;
      s.app_state_wait = 10s;
      s.blocking_retry = 50ms;
    };
    return o;
  }

  // An agent configured as the application configures it, and enrolled.
  std::unique_ptr<RemoteAgent> Enrolled() { return Enrolled(Fast()); }
  std::unique_ptr<RemoteAgent> Enrolled(RemoteAgent::Options opts) {
    auto agent = std::make_unique<RemoteAgent>(std::move(opts));
    EXPECT_TRUE(agent->SetConfig({.Target = cloud_->Target()}));
    EXPECT_TRUE(agent->SetCACertificate(cloud_->CaPem()));
    EXPECT_TRUE(agent->RegisterBasicCommand({.Name = "Node Control/Reboot", .Handler = [](const BasicCommandIn& in) {
                                               return BasicCommandOut{
                                                   .TaskID = in.TaskID, .Code = 200, .Status = "rebooting"};
                                             }}));
    EXPECT_TRUE(agent->SetReportedMetric({.Name = "system/cpu", .Type = "float", .Value = 1.5f}));
    EXPECT_TRUE(agent->SetManagedMetric(
        {.Name = "services/sshserver/port", .Type = "int32", .Value = int32_t{22}, .Handler = [](const Value& v) {
           return v;
         }}));
    EXPECT_TRUE(agent->Enable(true));
    auto out = agent->Enroll({.Target = cloud_->Target(),
                              .Path = "/api/v1/devices/enrollments",
                              .Token = "tok",
                              .CACertiticate = cloud_->CaPem(),
                              .ModelName = "KRT-310",
                              .SerialNumber = "SN-0042"});
    EXPECT_TRUE(out) << out.error().message();
    return agent;
  }

  size_t Registrations() const {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) n += r["path"] == std::string(kRegisterPath) ? 1 : 0;
    return n;
  }
  std::vector<long> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::string Log() const { return testutil::ReadFile(root_ / "var/log/remote-agent-sdk.log"); }
  // The node data messages with one metric named `name`, in order of arrival.
  std::vector<sparkplugb::Payload_Metric> DataNamed(const std::string& name) {
    std::vector<sparkplugb::Payload_Metric> out;
    for (const auto& p : host_->On(kData)) {
      for (const auto& m : p.metrics()) {
        if (m.name() == name) out.push_back(m);
      }
    }
    return out;
  }
  // The command answers on the data topic (metrics with a "code" property), as AnswerText.
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const auto& p : host_->On(kData)) {
      for (const auto& m : p.metrics()) {
        if (m.properties().keys_size() == 4 && m.properties().keys(0) == "code") out.push_back(AnswerText(m));
      }
    }
    return out;
  }

  testutil::ScratchDir root_;
  testutil::ScopedEnv root_env_{"ORVEL_ROOT", root_.path().c_str()};
  testutil::ScratchDir broker_dir_;
  MosquittoBroker broker_{{.dir = broker_dir_.path()}};
  testutil::ScratchDir cloud_dir_;
  std::unique_ptr<VrkCloud> cloud_;
  std::unique_ptr<platform::vrkhost::HostApplication> host_;
  std::mutex mu_;
  std::vector<long> waits_;
};

TEST_F(FacadeTest, EnrolStartNodeOnlineMetricArrivesStop) {
  host_->State(R"({"online":true})");
  auto agent = Enrolled();
  StateLog states(agent->GetState());
  EXPECT_EQ(agent->GetMetric("system/cpu").error().message(), "service not initialized");

  ASSERT_TRUE(agent->Start()) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();
  ASSERT_TRUE(states.WaitFor("connected")) << Log();
  EXPECT_THAT(Names(host_->On(kBirth)[0]),
              ElementsAre("bdSeq", "Node Control/Reboot", "Node Control/Next Server", "Node Control/Rebirth",
                          "Node Control/Remote Connect", "services/sshserver/port", "system/cpu"));
  // The node's credentials from registration.
  const std::string certs = root_ / "etc/remoteagent/certs/";
  EXPECT_EQ(testutil::ReadFile(certs + "device.crt"), agent->registerOut().AuthData.Certificate);
  EXPECT_EQ(testutil::ReadFile(certs + "device_ca.crt"), testutil::ReadFile(broker_.pki().ca_cert));

  ASSERT_TRUE(agent->SendMetrics({{.Name = "system/cpu", .Type = "float", .Value = 12.5f}}));
  ASSERT_TRUE(host_->WaitCount(kData, 1)) << Log();
  const auto data = host_->On(kData)[0];
  EXPECT_EQ(data.seq(), 1u);
  ASSERT_EQ(data.metrics_size(), 1);
  EXPECT_EQ(data.metrics(0).name(), "system/cpu");
  EXPECT_EQ(data.metrics(0).float_value(), 12.5f);
  auto cpu = agent->GetMetric("system/cpu");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Type, "float");
  EXPECT_EQ(std::get<float>(cpu->Value), 12.5f);

  // An event's time: microseconds in whole milliseconds.
  ASSERT_TRUE(agent->SendEvent(
      {.PrvdName = "system", .SrcName = "login", .TagName = "ssh", .Value = std::string("root"), .Severity = "info"}));
  ASSERT_TRUE(host_->WaitCount(kData, 2)) << Log();
  const auto ev = host_->On(kData)[1].metrics(0);
  const auto json = nlohmann::json::parse(ev.string_value());
  EXPECT_EQ(json["ts"].get<int64_t>() % 1000, 0);
  EXPECT_EQ(static_cast<uint64_t>(json["ts"].get<int64_t>() / 1000), ev.timestamp());
  EXPECT_EQ(json["eventSeverity"], "info");
  EXPECT_FALSE(json.contains("eventUser"));

  ASSERT_TRUE(agent->SendCommandStatus({.Name = "Node Control/Reboot",
                                        .TaskID = "t9",
                                        .Code = 200,
                                        .Value = true,
                                        .Status = "not sent",
                                        .data = "done"}));
  ASSERT_TRUE(host_->WaitCount(kData, 3)) << Log();
  const auto answer = host_->On(kData)[2].metrics(0);
  EXPECT_EQ(answer.properties().values(2).string_value(), "t9");
  EXPECT_EQ(answer.properties().values(3).string_value(), "done");

  ASSERT_TRUE(agent->Stop());
  ASSERT_TRUE(host_->WaitCount(kDeath, 1)) << Log();
  ASSERT_TRUE(states.WaitFor("disconnected"));
  auto seen = states.Seen();
  seen.resize(5);
  EXPECT_THAT(seen, ElementsAre("init", "connecting", "provisioning", "connecting", "connected"));
}

TEST_F(FacadeTest, RefusedRegistrationsWaitLongerEachTimeAndRenewAtOnce) {
  cloud_->Script("registrations", R"([
      {"status":400,"message":"renew_certificate"},
      {"status":400,"message":"unauthorized","times":2},
      {"status":400,"message":"enrollment_not_approved"},
      {"status":400,"message":"rejected"},
      {"status":429}])");
  host_->State(R"({"online":true})");
  auto agent = Enrolled();
  StateLog states(agent->GetState());
  const std::string first = testutil::ReadFile(agent->EnrollCertPath());

  ASSERT_TRUE(agent->Start()) << Log();
  EXPECT_THAT(Waits(), ElementsAre(10, 30, 60, 60, 60));  // none for the renewal
  EXPECT_EQ(Registrations(), 7u);
  EXPECT_NE(testutil::ReadFile(agent->EnrollCertPath()), first);
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();
  ASSERT_TRUE(states.WaitFor("connected"));
  const auto seen = states.Seen();
  EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + 5),
              ElementsAre("init", "connecting", "pending approval", "rejected", "provisioning"));
  ASSERT_TRUE(agent->Stop());
}

TEST_F(FacadeTest, OnlyTheFirstRenewalInARowRegistersAtOnce) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<int> waits;
    size_t registrations;
  };
  const std::vector<Case> cases = {
      {"renew, renew, accepted", R"([{"status":400,"message":"renew_certificate","times":2}])", {10}, 3},
      {"renew four times: each after the first waits the next wait",
       R"([{"status":400,"message":"renew_certificate","times":4}])",
       {10, 30, 60},
       5},
      {"another answer ends the streak",
       R"([{"status":400,"message":"renew_certificate"},{"status":400,"message":"unauthorized"},
           {"status":400,"message":"renew_certificate"}])",
       {10},
       4},
  };
  host_->State(R"({"online":true})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Script("registrations", c.script);
    {
      std::lock_guard lock(mu_);
      waits_.clear();
    }
    auto agent = Enrolled();
    const size_t before = Registrations();
    ASSERT_TRUE(agent->Start()) << Log();
    std::vector<int> waits;
    for (auto w : Waits()) waits.push_back(static_cast<int>(w));
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(Registrations() - before, c.registrations);
    ASSERT_TRUE(agent->Stop());
  }
}

TEST_F(FacadeTest, FinalRefusalsDeleteTheDataAndEndStart) {
  struct Case {
    std::string script;
    Error want;
    std::string state;
  };
  const Case cases[] = {
      {R"([{"status":400,"message":"enrollment_deleted"}])", ErrRegisterEnrollmentDeleted, "enrollment not accepted"},
      {R"([{"status":403}])", ErrRegisterCertificateExpired, "certificate expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    cloud_->Script("registrations", c.script);
    auto agent = Enrolled();
    StateLog states(agent->GetState());
    testutil::WriteFile(root_ / "etc/remoteagent/remote/s.json", "{}");
    auto st = agent->Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().message();
    ASSERT_TRUE(states.WaitFor(c.state));
    auto seen = states.Seen();
    EXPECT_THAT(std::vector<std::string>(seen.end() - 2, seen.end()), ElementsAre("device deleted", c.state));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "etc/remoteagent"))
      left.push_back(e.path().string());
    EXPECT_THAT(left, ElementsAre(root_ / "etc/remoteagent/certs"));
    EXPECT_TRUE(Waits().empty());
    ASSERT_TRUE(agent->Stop());
  }
}

TEST_F(FacadeTest, StopEndsARegistrationWaitAndADisabledAgentNeverRegisters) {
  auto disabled = Enrolled();
  ASSERT_TRUE(disabled->Enable(false));
  EXPECT_TRUE(disabled->Start());
  EXPECT_EQ(Registrations(), 0u);
  EXPECT_EQ(disabled->SendMetrics({}).error().message(), "service not initialized");

  cloud_->Script("registrations", R"([{"status":400,"message":"unauthorized","times":-1}])");
  RemoteAgent::Options o = Fast();
  o.register_waits = {std::chrono::hours(1)};
  auto agent = std::make_unique<RemoteAgent>(o);
  ASSERT_TRUE(agent->SetConfig({.Target = cloud_->Target()}));
  ASSERT_TRUE(agent->SetCACertificate(cloud_->CaPem()));
  ASSERT_TRUE(agent->Enable(true));
  std::atomic<bool> done{false};
  Status result = Fail(Error::New("not returned"));
  std::jthread start([&] {
    result = agent->Start();
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return !Waits().empty(); }));
  ASSERT_TRUE(agent->Stop());
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  start.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(agent->GetState().GetStatus(), "connecting");
}

TEST_F(FacadeTest, ANodeOutOfBrokersRegistersAgainAndBirthsAnew) {
  host_->State(R"({"online":true})");
  auto agent = Enrolled();
  ASSERT_TRUE(agent->Start()) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();

  // An offline host sends the node to the next broker; there is none. (Not
  // retained: the next node finds the host online.)
  host_->Publish("spBv1.0/STATE/VRKHostApplication", R"({"online":false})");
  ASSERT_TRUE(host_->WaitCount(kDeath, 1)) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 2)) << Log();
  EXPECT_EQ(Registrations(), 2u);
  // A new node: its birth-death sequence starts over.
  const auto births = host_->On(kBirth);
  EXPECT_EQ(births[1].metrics(0).long_value(), 1u);
  ASSERT_TRUE(WaitFor([&] { return agent->GetState().GetStatus() == "connected"; }));
  ASSERT_TRUE(agent->SendMetrics({{.Name = "system/cpu", .Type = "float", .Value = 7.5f}}));
  ASSERT_TRUE(host_->WaitCount(kData, 1)) << Log();
  EXPECT_EQ(host_->On(kData)[0].seq(), 1u);
  ASSERT_TRUE(agent->Stop());
  EXPECT_EQ(Registrations(), 2u);
}

// Registering again after a reset, refused for good: the data goes, the application is
// told once, and nothing registers any more.
TEST_F(FacadeTest, AResetRefusedForGoodIsToldAndRegistersNoMore) {
  host_->State(R"({"online":true})");
  std::vector<std::string> told;
  RemoteAgent::Options o = Fast();
  o.on_refused = [&](const Error& e) {
    std::lock_guard lock(mu_);
    told.push_back(e.Is(ErrRegisterEnrollmentDeleted) ? "enrollment deleted" : e.message());
  };
  auto agent = Enrolled(std::move(o));
  ASSERT_TRUE(agent->Start()) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();
  cloud_->Script("registrations", R"([{"status":400,"message":"enrollment_deleted","times":-1}])");
  host_->Publish("spBv1.0/STATE/VRKHostApplication", R"({"online":false})");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu_);
    return !told.empty();
  })) << Log();
  EXPECT_EQ(agent->GetState().GetStatus(), "enrollment not accepted");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "etc/remoteagent"))
    left.push_back(e.path().string());
  EXPECT_THAT(left, ElementsAre(root_ / "etc/remoteagent/certs"));
  ASSERT_TRUE(agent->Stop());
  std::lock_guard lock(mu_);
  EXPECT_THAT(told, ElementsAre("enrollment deleted"));
  EXPECT_EQ(Registrations(), 2u);
}

// A reset during a long command registers again at once; the old node's late answer is
// dropped, and Stop is not held back by it.
TEST_F(FacadeTest, AResetDuringALongCommandRegistersAgainWithoutWaitingForIt) {
  host_->State(R"({"online":true})");
  auto agent = Enrolled();
  std::atomic<bool> running{false}, release{false};
  ASSERT_TRUE(agent->RegisterAdvancedCommand({.Name = "App/Slow", .Handler = [&](const AdvancedCommandIn&) {
                                                running = true;
                                                while (!release) std::this_thread::sleep_for(10ms);
                                                return AdvancedCommandOut{.Code = 200, .Status = "late"};
                                              }}));
  ASSERT_TRUE(agent->Start()) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();
  host_->Publish(kCommand, Message({Request("App/Slow", true, {{"taskId", "s1"}})}));
  ASSERT_TRUE(WaitFor([&] { return running.load(); })) << Log();

  host_->Publish("spBv1.0/STATE/VRKHostApplication", R"({"online":false})");
  ASSERT_TRUE(host_->WaitCount(kDeath, 1)) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 2, 30s)) << Log();  // the command still runs
  EXPECT_EQ(Registrations(), 2u);
  release = true;
  ASSERT_TRUE(agent->Stop());
  EXPECT_THAT(Answers(), ::testing::IsEmpty());
}

TEST_F(FacadeTest, NodeCommandsRunTheApplicationsCommandsAndWritesInOrder) {
  host_->State(R"({"online":true})");
  auto agent = Enrolled();
  std::mutex mu;
  std::vector<std::string> echoed;
  std::vector<Value> written;
  ASSERT_TRUE(agent->RegisterAdvancedCommand({.Name = "App/Echo", .Handler = [&](const AdvancedCommandIn& in) {
                                                std::lock_guard lock(mu);
                                                echoed.push_back(in.TaskID + " " + in.Data);
                                                return AdvancedCommandOut{.Code = 500, .Status = "echo " + in.Data};
                                              }}));
  ASSERT_TRUE(agent->SetManagedMetric(
      {.Name = "settings/level", .Type = "int32", .Value = int32_t{1}, .Handler = [&](const Value& v) {
         std::lock_guard lock(mu);
         written.push_back(v);
         return v;
       }}));
  ASSERT_TRUE(agent->Start()) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();
  EXPECT_THAT(
      Names(host_->On(kBirth)[0]),
      ElementsAre("bdSeq", "Node Control/Reboot", "App/Echo", "Node Control/Next Server", "Node Control/Rebirth",
                  "Node Control/Remote Connect", "services/sshserver/port", "settings/level", "system/cpu"));

  // Commands run and are answered in order; an unknown name is answered 404; a write
  // reaches the metric's handler (datatype Int32: the low 32 bits, signed), is not
  // answered and ends the message.
  sparkplugb::Payload_Metric write;
  write.set_name("settings/level");
  write.set_datatype(3);
  write.set_int_value(4294967295u);
  host_->Publish(kCommand, Message({Request("Node Control/Reboot", true, {{"taskId", "t1"}}),
                                    Request("App/Echo", false, {{"taskId", "t2"}, {"data", R"({"x":1})"}}),
                                    Request("No/Such", true, {{"taskId", "t3"}}), write,
                                    Request("App/Echo", true, {{"taskId", "t4"}})}));
  ASSERT_TRUE(WaitFor([&] { return Answers().size() >= 3; })) << Log();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !written.empty();
  })) << Log();
  ASSERT_TRUE(agent->Stop());
  EXPECT_THAT(
      Answers(),
      ElementsAre("Node Control/Reboot true 200 success t1 rebooting", R"(App/Echo false 500 success t2 echo {"x":1})",
                  R"(No/Such true 404 success t3 {"error":{"message":"ncmd:No/Such is not found"}})"));
  std::lock_guard lock(mu);
  EXPECT_THAT(echoed, ElementsAre(R"(t2 {"x":1})"));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::get<int32_t>(written[0]), -1);
}

TEST_F(FacadeTest, RebirthReconnectsAndNextServerRegistersAgain) {
  host_->State(R"({"online":true})");
  auto agent = Enrolled();
  ASSERT_TRUE(agent->Start()) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();

  // Rebirth: the same node reconnects to the same broker and births anew (its next
  // will's bdSeq); no new registration.
  host_->Publish(kCommand, Message({Request("Node Control/Rebirth", true, {{"taskId", "r1"}})}));
  ASSERT_TRUE(host_->WaitCount(kBirth, 2)) << Log();
  ASSERT_TRUE(host_->WaitCount(kDeath, 1)) << Log();
  EXPECT_EQ(host_->On(kBirth)[1].metrics(0).long_value(), 2u);
  EXPECT_EQ(Registrations(), 1u);

  // Next Server: the one broker is used up, so the agent registers again and a new node
  // births with its sequence started over.
  host_->Publish(kCommand, Message({Request("Node Control/Next Server", true, {{"taskId", "n1"}})}));
  ASSERT_TRUE(host_->WaitCount(kBirth, 3)) << Log();
  EXPECT_EQ(host_->On(kBirth)[2].metrics(0).long_value(), 1u);
  EXPECT_EQ(Registrations(), 2u);
  ASSERT_TRUE(agent->Stop());

  // Each answer is out before the disconnect it asks for.
  EXPECT_THAT(Answers(), ElementsAre("Node Control/Rebirth true 200 success r1 {}",
                                     "Node Control/Next Server true 200 success n1 {}"));
}

TEST_F(FacadeTest, RemoteConnectOpensAndClosesARealTunnel) {
  const char* build = std::getenv("ORVEL_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  // The tunnel program where the device has it.
  std::filesystem::create_directories(root_ / "usr/bin");
  std::filesystem::create_symlink(std::string(build) + "/bin/tunvex", root_ / "usr/bin/tunvex");
  const std::string state = "vxtV1.0/VRK_0.1/NTUNNEL/edge-node-7/tok-1/NSTATE";
  platform::vrkhost::HostApplication tunnels(broker_, "VRK_0.1", {state});

  host_->State(R"({"online":true})");
  auto agent = Enrolled();
  ASSERT_TRUE(agent->SetManagedMetric(
      {.Name = "services/sshserver/enable", .Type = "boolean", .Value = true, .Handler = [](const Value& v) {
         return v;
       }}));
  ASSERT_TRUE(agent->Start()) << Log();
  ASSERT_TRUE(host_->WaitCount(kBirth, 1)) << Log();

  // A service other than ssh is refused; ssh opens a session whose tunnel announces the
  // device on the broker.
  host_->Publish(
      kCommand,
      Message({Request("Node Control/Remote Connect", true, {{"data", R"({"token":"tok-2","service":"http"})"}}),
               Request("Node Control/Remote Connect", true,
                       {{"taskId", "c1"}, {"data", R"({"token":"tok-1","service":"ssh"})"}})}));
  ASSERT_TRUE(WaitFor([&] { return Answers().size() >= 2; })) << Log();
  EXPECT_THAT(Answers(),
              ElementsAre("Node Control/Remote Connect true 400 success  http is disable",
                          "Node Control/Remote Connect true 200 success c1 connection has been established"));
  ASSERT_TRUE(WaitFor([&] { return tunnels.LastMember(state, "status") == "connected"; }, 30s)) << Log();
  const std::string conf = root_ / "etc/remoteagent/remote/tok-1_ssh.json";
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto c = nlohmann::json::parse(testutil::ReadFile(conf));
  EXPECT_EQ(c["forwardAddr"], "127.0.0.1:22");
  EXPECT_EQ(c["device"], kNode);
  EXPECT_EQ(c["certificate"]["caCertFile"], root_ / "etc/remoteagent/certs/device.crt");
  const auto lists = DataNamed("remoteConnect/sessions");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back().string_value(),
            R"([{"enable":true,"type":"MQTT","service":"ssh","token":"tok-1","maxConnectionTime":3600}])");

  // Closing kills the tunnel (the broker gives its will), removes the file and lists none.
  host_->Publish(
      kCommand,
      Message({Request("Node Control/Remote Connect", false, {{"taskId", "c2"}, {"data", R"({"token":"tok-1"})"}})}));
  ASSERT_TRUE(WaitFor([&] { return Answers().size() >= 3; })) << Log();
  EXPECT_EQ(Answers()[2], "Node Control/Remote Connect false 200 success c2 connection has been closed");
  EXPECT_TRUE(WaitFor([&] { return tunnels.LastMember(state, "status") == "disconnect"; }, 30s)) << Log();
  EXPECT_FALSE(std::filesystem::exists(conf));
  ASSERT_TRUE(WaitFor([&] { return DataNamed("remoteConnect/sessions").back().string_value() == "[]"; })) << Log();
  std::vector<std::string> events;
  ASSERT_TRUE(WaitFor([&] {
    events.clear();
    for (const auto& m : DataNamed("telemetry/events")) {
      events.push_back(nlohmann::json::parse(m.string_value())["tagName"].get<std::string>());
    }
    return events.size() >= 2;
  })) << Log();
  EXPECT_THAT(events, ElementsAre("remote access connect", "remote access disconnected"));
  ASSERT_TRUE(agent->Stop());
}

}  // namespace
}  // namespace orvel::sdk::remoteagent
