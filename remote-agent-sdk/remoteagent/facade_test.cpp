// The SDK as the agent uses it: enrolment and registration against the cloud
// stand-in, the edge node on a real mosquitto broker with TLS, below a
// temporary ORVEL_ROOT. The cloud signs device certificates with the broker's
// test CA, so the node's credentials from registration open the broker.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/vrk_cloud.h"
#include "remote-agent-sdk/internal/agent/testing_host.h"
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

std::vector<std::string> Names(const sparkplugb::Payload& p) {
  std::vector<std::string> out;
  for (const auto& m : p.metrics()) out.push_back(m.name());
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
    host_ = std::make_unique<agent::testhost::HostApplication>(broker_, "VRK_0.1");
  }

  RemoteAgent::Options Fast() {
    RemoteAgent::Options o;
    o.register_waits = {10ms, 30ms, 60ms};
    o.on_register_wait = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d.count());
    };
    o.reset_pause = 10ms;
    o.service.connection.second = 20ms;
    o.service.connection.init_retry_pause = 20ms;
    o.service.handshake_timeout = 500;
    o.service.retry_interval = 25;
    o.service.app_state_wait = 10s;
    o.service.blocking_retry = 50ms;
    return o;
  }

  // An agent configured as the application configures it, and enrolled.
  std::unique_ptr<RemoteAgent> Enrolled() {
    auto agent = std::make_unique<RemoteAgent>(Fast());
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

  testutil::ScratchDir root_;
  testutil::ScopedEnv root_env_{"ORVEL_ROOT", root_.path().c_str()};
  testutil::ScratchDir broker_dir_;
  MosquittoBroker broker_{{.dir = broker_dir_.path()}};
  testutil::ScratchDir cloud_dir_;
  std::unique_ptr<VrkCloud> cloud_;
  std::unique_ptr<agent::testhost::HostApplication> host_;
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

}  // namespace
}  // namespace orvel::sdk::remoteagent
