// The agent's "start" as a real process on the simulated device: the real daemon on its
// socket, the cloud stand-in over HTTPS and a real mosquitto broker with TLS, whose test
// CA the cloud uses, so that the node's credentials from registration open the broker.
// A fresh device pings the daemon, logs in, enrols, registers and comes on line (its birth
// reaches the primary host application), mirrors "connected" into the state file and
// ends in order on SIGTERM; the start's failures end with their exit statuses.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/process_watch.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"
#include "platform/testing/vrk_cloud.h"
#include "platform/vrk-host/testing_host.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testutil::MosquittoBroker;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using platform::testutil::VrkCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScratchDir;
using testutil::WaitFor;

constexpr char kNode[] = "edge-node-e2e";
constexpr char kSerial[] = "TQX3A2410017";  // the simulated device's serial number
using agent_e2e::kAgentDir;
using agent_e2e::Ran;
// Every wait of the start-up in milliseconds; the daemon's ping gives up after 1 s.
constexpr char kWaits[] =
    "boot=10ms,ping-first=20ms,ping-cap=50ms,ping-limit=1s,check-first=20ms,check-cap=50ms,"
    "login-first=20ms,login-cap=50ms,login-limit=2s,connected-first=20ms,connected-cap=100ms,"
    "connected-limit=30s,register=20ms,enroll=20ms,reset=20ms";

class AgentStartTest : public procs::NoProcessLeftBehind, public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_NO_FATAL_FAILURE(agent_e2e::StartCloud(broker_, cloud_dir_.path(), kNode, dev_, cloud_));
  }

  // Provisions the account as the device's installer does: "import" of a plaintext file.
  void Import() {
    const std::string plain = scratch_ / "credentials.yaml";
    testutil::WriteFile(plain, "email: dev@example.com\npassword: s3cret\n");
    Ran r = Run({"import", "-f", plain});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  void StartDaemon() {
    zrb_.State();
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }

  Process::Options Options(std::vector<std::string> args, std::string waits = kWaits) const {
    return agent_e2e::Options(dev_, std::move(args), LogPath(), waits);
  }
  // A command run to its end.
  Ran Run(std::vector<std::string> args) {
    Ran r = agent_e2e::Run(Options(std::move(args)));
    EXPECT_FALSE(r.deadline_passed) << Log();
    return r;
  }

  std::string LogPath() const { return scratch_ / "agent.log"; }
  std::string Log() const { return testutil::ReadFile(LogPath()); }
  std::string SdkLog() const { return dev_.ReadFile("/var/log/remote-agent-sdk.log"); }
  bool Exists(const std::string& device_path) const { return std::filesystem::exists(dev_.Path(device_path)); }
  std::vector<std::string> CloudPaths() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_->Requests()) out.push_back(r["path"]);
    return out;
  }

  SimDevice dev_;
  SimConnectionManager zrb_{dev_};
  std::optional<SimDaemon> daemon_;
  ScratchDir scratch_{"agent-start"};
  ScratchDir broker_dir_{"agent-start-broker"};
  MosquittoBroker broker_{{.dir = broker_dir_.path()}};
  ScratchDir cloud_dir_{"agent-start-cloud"};
  std::optional<VrkCloud> cloud_;
};

TEST_F(AgentStartTest, FreshDeviceEnrolsComesOnlineAndStopsOnSigterm) {
  Import();
  StartDaemon();
  platform::vrkhost::HostApplication host(broker_, "VRK_0.1");
  host.State(R"({"online":true})");

  auto agent = Process::Start(Options({"start"}));
  ASSERT_TRUE(agent) << agent.error().message();
  const std::string birth = std::string("spBv1.0/VRK_0.1/NBIRTH/") + kNode;
  ASSERT_TRUE(host.WaitCount(birth, 1, 120s)) << Log() << SdkLog();
  ASSERT_TRUE(WaitFor([&] { return Run({"status"}).out == "connected\n"; }, 60s)) << Log();
  ASSERT_TRUE(WaitFor([&] { return Log().find("Daemon started") != std::string::npos; }, 60s)) << Log();
  testutil::ExpectInOrder(
      Log(), {"Starting daemon...", "Preflight 1/3: check local Orvel Edge service is ready",
              "Preflight 2/3: check connection to VRK server", "Preflight 3/3: register agent",
              "The agent is not enrolled, enrolling...", "enroll to VRK server...", "state monitor started",
              "Metrics manager created successfully", "Initial metrics set successfully",
              "Metrics manager started successfully", "Daemon started"});
  EXPECT_EQ(dev_.ReadFile("/run/orvel-vrk-agent/ov-vrk-agent.pid"), std::to_string(agent->pid()));

  // The cloud saw the login, the enrolment and the registration (the stand-in does not
  // log the preflight's GET).
  EXPECT_THAT(CloudPaths(),
              ::testing::ElementsAre("/api/vrk/login", "/api/v1/devices/enrollments", "/api/v1/devices/registrations"));
  auto enrol = nlohmann::json::parse(cloud_->Requests().at(1)["body"].get<std::string>());
  EXPECT_EQ(enrol["serialNumber"], kSerial);
  EXPECT_FALSE(enrol["modelName"].get<std::string>().empty());
  for (const char* key : {"mac", "ip", "imsi", "imei", "carrier"}) EXPECT_TRUE(enrol.contains(key)) << enrol;
  // The daemon's file verification is off.
  EXPECT_EQ(daemon_->Do("GET", "/api/v1/security/settings").Json()["data"]["fileVerificationMode"], "none");
  // The birth announces the writable metrics and the application's commands.
  std::vector<std::string> names;
  const auto births = host.On(birth);
  for (const auto& m : births.at(0).metrics()) names.push_back(m.name());
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"Node Control/Reboot", "Node Control/Delete", "services/sshserver/port"}));

  ASSERT_TRUE(agent->Signal(SIGTERM));
  Process::Exit e = agent->Wait({.deadline = Process::Clock::now() + 60s});
  EXPECT_EQ(e.exit_code, 0) << Log() << agent->err();
  EXPECT_EQ(agent->err(), "");
  testutil::ExpectInOrder(Log(), {"Received system signal", "Daemon stopped", "Stopping agent...", "Agent stopped",
                                  "Stopping metrics manager...", "Metrics manager stopped", "state monitor stopped"});
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/ov-vrk-agent.pid"));
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/state"));
  EXPECT_TRUE(host.WaitCount(std::string("spBv1.0/VRK_0.1/NDEATH/") + kNode, 1, 30s)) << SdkLog();
  EXPECT_EQ(Run({"status"}).out, "The daemon is not running\n");

  // Started again, the enrolled device finds its serial number in its enrolment
  // certificate: it registers without enrolling again.
  auto again = Process::Start(Options({"start"}));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(host.WaitCount(birth, 2, 120s)) << Log() << SdkLog();
  const std::vector<std::string> paths = CloudPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string("/api/v1/devices/enrollments")), 1) << Log();
  ASSERT_TRUE(again->Signal(SIGTERM));
  EXPECT_EQ(again->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0) << Log();
}

// The node registers and connects to the broker, but the host never reads online: the
// start gives up after its "not ready" limit and cleans up with the agent stopped first,
// while the host sends commands the node must neither run nor answer.
TEST_F(AgentStartTest, ANodeThatNeverComesOnlineEndsNotReadyAndCleansUp) {
  Import();
  StartDaemon();
  platform::vrkhost::HostApplication host(broker_, "VRK_0.1");
  host.State(R"({"online":false})");
  std::string waits = kWaits;
  waits.replace(waits.find("connected-limit=30s"), std::string_view("connected-limit=30s").size(),
                "connected-limit=3s");

  auto agent = Process::Start(Options({"start"}, waits));
  ASSERT_TRUE(agent) << agent.error().message();
  // Enrolment, registration and the connection come first: a minute or more on a loaded machine.
  ASSERT_TRUE(WaitFor([&] { return Log().find("The VRK server is not ready") != std::string::npos; }, 150s)) << Log();
  const std::string ncmd = std::string("spBv1.0/VRK_0.1/NCMD/") + kNode;
  sdk::sparkplugb::Payload reboot;
  auto* m = reboot.add_metrics();
  m->set_name("Node Control/Reboot");
  m->set_boolean_value(true);
  Process::Exit e;
  {
    std::jthread commands([&](std::stop_token st) {
      while (!st.stop_requested()) {
        host.Publish(ncmd, reboot.SerializeAsString());
        std::this_thread::sleep_for(50ms);
      }
    });
    e = agent->Wait({.deadline = Process::Clock::now() + 120s});
  }
  EXPECT_EQ(e.exit_code, 11) << Log() << agent->err();
  EXPECT_THAT(Log(), HasSubstr("the VRK server is not ready"));
  testutil::ExpectInOrder(Log(), {"Stopping agent...", "Agent stopped", "Stopping metrics manager...",
                                  "Metrics manager stopped", "state monitor stopped"});
  EXPECT_THAT(agent->err(), Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(host.Topics(), Not(::testing::Contains(std::string("spBv1.0/VRK_0.1/NDATA/") + kNode)));
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/ov-vrk-agent.pid"));
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/state"));
}

TEST_F(AgentStartTest, DaemonNotAnsweringEndsWithGeneralError) {
  Import();  // no daemon on the socket
  Ran r = Run({"start"});
  EXPECT_EQ(r.code, 11);
  EXPECT_EQ(r.err, "Error(11): General error\n");
  EXPECT_THAT(Log(), HasSubstr("failed to ping: "));
  EXPECT_THAT(Log(), HasSubstr("timeout to ping local Orvel Edge service: "));
  EXPECT_THAT(Log(), Not(HasSubstr("Preflight 2/3")));
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/ov-vrk-agent.pid"));
}

TEST_F(AgentStartTest, RefusedStartsEndWithTheirStatus) {
  StartDaemon();
  struct Case {
    const char* name;
    bool import;
    const char* login_script;
    int code;
    const char* line;
  };
  for (const Case& c : {
           Case{"no credential store", false, "[]", 22, "Error(22): Credentials error\n"},
           Case{"login refused", true, R"([{"status":401}])", 21, "Error(21): Login to VRK server failed\n"},
           Case{"login never answered well", true, R"([{"status":503,"times":-1}])", 11, "Error(11): General error\n"},
       }) {
    SCOPED_TRACE(c.name);
    if (c.import) Import();
    cloud_->Script("login", c.login_script);
    Ran r = Run({"start"});
    EXPECT_EQ(r.code, c.code) << Log();
    EXPECT_EQ(r.err, c.line);
    EXPECT_THAT(Log(), HasSubstr("failed to register agent: "));
    EXPECT_FALSE(Exists("/etc/remoteagent/certs/enroll.crt"));
    EXPECT_FALSE(Exists("/run/orvel-vrk-agent/ov-vrk-agent.pid"));
  }
  for (const std::string& p : CloudPaths()) EXPECT_NE(p, "/api/v1/devices/enrollments");
}

TEST_F(AgentStartTest, EnrolmentDeletedEmptiesTheDataAndEndsWithSuccess) {
  Import();
  StartDaemon();
  dev_.WriteFile(std::string(kAgentDir) + "/user.yaml", "dataTransmission: {}\n");
  cloud_->Script("registrations", R"([{"status":400,"message":"enrollment_deleted","times":-1}])");

  Ran r = Run({"start"});
  EXPECT_EQ(r.code, 0) << Log();
  EXPECT_EQ(r.err, "");
  testutil::ExpectInOrder(Log(),
                          {"enroll to VRK server...",
                           "enrollment deleted, deleting the user configuration, certificate, and credentials...",
                           "failed to start agent: enrollment deleted"});
  // The SDK's data directory is empty but for its certificate folder, itself empty; the
  // overrides, the cloud certificate and the credential store are gone.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dev_.Path("/etc/remoteagent"))) {
    left.push_back(e.path().lexically_relative(dev_.Path("/etc/remoteagent")));
  }
  EXPECT_THAT(left, ::testing::ElementsAre("certs"));
  EXPECT_FALSE(Exists(std::string(kAgentDir) + "/user.yaml"));
  EXPECT_FALSE(Exists(std::string(kAgentDir) + "/cert.pem"));
  EXPECT_FALSE(Exists(std::string(kAgentDir) + "/private/credentials.enc"));
  EXPECT_TRUE(Exists(std::string(kAgentDir) + "/settings.yaml"));
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/ov-vrk-agent.pid"));
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/state"));
}

// A cloud that keeps answering the enrolment 429 holds the start in the SDK's waits
// (here ten minutes each): SIGTERM ends the run at once and in order.
TEST_F(AgentStartTest, SigtermWhileTheCloudAnswersTooManyRequestsEndsTheRunInOrder) {
  Import();
  StartDaemon();
  cloud_->Script("enrollments", R"([{"status":429,"times":-1}])");
  std::string waits = kWaits;
  waits.replace(waits.find("enroll=20ms"), std::string_view("enroll=20ms").size(), "enroll=10m");

  auto agent = Process::Start(Options({"start"}, waits));
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE(WaitFor([&] { return SdkLog().find("enroll failed: too many requests") != std::string::npos; }, 60s))
      << Log() << SdkLog();
  ASSERT_TRUE(agent->Signal(SIGTERM));
  Process::Exit e = agent->Wait({.deadline = Process::Clock::now() + 60s});
  ASSERT_FALSE(e.deadline_passed) << Log();
  EXPECT_EQ(e.exit_code, 0) << Log() << agent->err();
  EXPECT_EQ(agent->err(), "");
  testutil::ExpectInOrder(Log(), {"enroll to VRK server...", "Received system signal", "Daemon stopped"});
  const std::vector<std::string> paths = CloudPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string("/api/v1/devices/enrollments")), 1);
  EXPECT_FALSE(Exists("/etc/remoteagent/certs/enroll.crt"));
  EXPECT_FALSE(Exists("/run/orvel-vrk-agent/ov-vrk-agent.pid"));
  EXPECT_TRUE(Exists(std::string(kAgentDir) + "/private/credentials.enc"));
}

// The node runs out of brokers ("Next Server" with the one broker) and the cloud refuses
// its new registration for good: the run ends as the same refusal ends the start. An
// enrolment deleted ends it with success and the provisioning gone; an expired
// certificate runs the body once more, which enrols afresh and comes on line.
TEST_F(AgentStartTest, ARegistrationRefusedForGoodAfterAResetEndsTheRunAsTheStartDoes) {
  StartDaemon();
  platform::vrkhost::HostApplication host(broker_, "VRK_0.1");
  host.State(R"({"online":true})");
  const std::string birth = std::string("spBv1.0/VRK_0.1/NBIRTH/") + kNode;
  struct Case {
    const char* name;
    const char* refusal;
    bool comes_back;
  };
  const Case cases[] = {
      {"enrollment deleted", R"([{"status":400,"message":"enrollment_deleted","times":-1}])", false},
      {"certificate expired", R"([{"status":403}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Import();
    dev_.WriteFile(std::string(kAgentDir) + "/cert.pem", cloud_->CaPem());
    dev_.WriteFile(std::string(kAgentDir) + "/user.yaml", "dataTransmission: {}\n");
    cloud_->Script("registrations", "[]");
    const size_t from = Log().size();
    const size_t births = host.On(birth).size();
    auto enrolments = [&] {
      const std::vector<std::string> paths = CloudPaths();
      return std::count(paths.begin(), paths.end(), std::string("/api/v1/devices/enrollments"));
    };
    const auto enrolled_before = enrolments();

    auto agent = Process::Start(Options({"start"}));
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(host.WaitCount(birth, births + 1, 120s)) << Log() << SdkLog();
    ASSERT_TRUE(WaitFor([&] { return Log().find("Daemon started", from) != std::string::npos; }, 60s)) << Log();
    cloud_->Script("registrations", c.refusal);
    ASSERT_TRUE(host.Command(kNode, "Node Control/Next Server", {.value = true}, 1s));

    if (c.comes_back) {
      ASSERT_TRUE(host.WaitCount(birth, births + 2, 120s)) << Log() << SdkLog();
      EXPECT_EQ(enrolments(), enrolled_before + 2);
      ASSERT_TRUE(agent->Signal(SIGTERM));
    }
    Process::Exit e = agent->Wait({.deadline = Process::Clock::now() + 60s});
    ASSERT_FALSE(e.deadline_passed) << Log();
    EXPECT_EQ(e.exit_code, 0) << Log();
    EXPECT_EQ(agent->err(), "");
    const std::string log = Log().substr(from);
    testutil::ExpectInOrder(log, {"Daemon started", std::string("failed to start agent: ") +
                                                        (c.comes_back ? "client certificate has expired"
                                                                      : "enrollment deleted"),
                                  "Stopping agent...", "Agent stopped", "state monitor stopped"});
    EXPECT_EQ(log.find("enrollment deleted, deleting the user configuration") == std::string::npos, c.comes_back);
    EXPECT_EQ(Exists(std::string(kAgentDir) + "/user.yaml"), c.comes_back);
    EXPECT_EQ(Exists(std::string(kAgentDir) + "/cert.pem"), c.comes_back);
    EXPECT_EQ(Exists(std::string(kAgentDir) + "/private/credentials.enc"), c.comes_back);
    EXPECT_EQ(Exists("/etc/remoteagent/certs/enroll.crt"), c.comes_back);
    EXPECT_TRUE(Exists(std::string(kAgentDir) + "/settings.yaml"));
    EXPECT_FALSE(Exists("/run/orvel-vrk-agent/ov-vrk-agent.pid"));
    EXPECT_FALSE(Exists("/run/orvel-vrk-agent/state"));
  }
}

}  // namespace
}  // namespace orvel::e2e
