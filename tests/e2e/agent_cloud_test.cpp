// The cloud path end to end through the agent (its tests' build, whose start-up waits are
// short): `orvel-vrk-agent start` on the simulated device with the real daemon, the cloud
// stand-in, a real mosquitto broker as the cloud runs it (TLS 1.2 only, client
// certificates, each node confined to its own topics by an ACL) and the primary host
// stand-in, which drives the node as the cloud does: its commands (Rebirth, unknown names,
// Run Script, OTA, Reboot, Publish System Metric, Delete), its writable metrics, a remote
// SSH session through the real tunnel, the broker's restart and the agent's sudden death,
// and the rows of its birth; and what the device's system bus, its connection manager's
// file and its journal tell the agent reaching the host, a rename through the daemon's
// API included.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "common/process.h"
#include "common/testing/testing.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/process_watch.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_sshd.h"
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
using platform::testutil::SimSshd;
using platform::testutil::VrkCloud;
using platform::vrkhost::Answer;
using platform::vrkhost::CommandArgs;
using platform::vrkhost::HostApplication;
using platform::vrkhost::Payload;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScratchDir;
using testutil::WaitFor;

constexpr char kNode[] = "edge-node-cloud";
constexpr char kGroup[] = "VRK_0.1";
using agent_e2e::kAgentDir;
using agent_e2e::Ran;
constexpr char kWaits[] =
    "boot=10ms,ping-first=20ms,ping-cap=50ms,ping-limit=5s,check-first=20ms,check-cap=50ms,"
    "login-first=20ms,login-cap=50ms,login-limit=5s,connected-first=20ms,connected-cap=100ms,"
    "connected-limit=60s,register=20ms,enroll=20ms,reset=20ms";

// The value of the metric `name` in `p`, decoded by its datatype; nullopt without it.
const sdk::sparkplugb::Payload_Metric* Find(const Payload& p, const std::string& name) {
  for (const auto& m : p.metrics()) {
    if (m.name() == name) return &m;
  }
  return nullptr;
}

// A file server for the agent's downloads: python3's http.server over TLS on a free
// port, with a certificate that only the agent's "cert.pem" (the cloud's CA) trusts.
class FileServer {
 public:
  FileServer(std::string dir, const std::string& cert, const std::string& key) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    static constexpr char kServe[] =
        "import http.server, ssl, sys\n"
        "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "print('Serving HTTPS on 127.0.0.1 port %d' % s.server_address[1], file=sys.stderr, flush=True)\n"
        "s.serve_forever()\n";
    auto p = Process::Start(
        {.argv = {"sh", "-c", "exec python3 -u -c \"$1\" \"$2\" \"$3\" >\"$0/../http.log\" 2>&1", dir_, kServe, cert,
                  key},
         .output = Process::Output::kDiscard,
         .dir = dir_});
    if (!p) return;
    proc_.emplace(std::move(*p));
    // "Serving HTTPS on 127.0.0.1 port 41234"
    WaitFor([&] { return Port() > 0; }, 30s);
  }
  ~FileServer() {
    if (proc_) {
      (void)proc_->Signal(SIGTERM);
      proc_->Wait({.deadline = Process::Clock::now() + 10s});
    }
  }
  std::string Url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(Port()) + "/" + name;
  }
  const std::string& dir() const { return dir_; }

 private:
  int Port() const {
    const std::string log = testutil::ReadFile(dir_ + "/../http.log");
    const size_t at = log.find(" port ");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 6);
  }
  std::string dir_;
  std::optional<Process> proc_;
};

class AgentCloudTest : public procs::NoProcessLeftBehind, public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_NO_FATAL_FAILURE(agent_e2e::StartCloud(broker_, scratch_.path(), kNode, dev_, cloud_));
    // The programs the agent runs by absolute path.
    std::filesystem::create_directories(dev_.Path("/usr/bin"));
    std::filesystem::create_symlink(SimDevice::BinDir() + "/tunvex", dev_.Path("/usr/bin/tunvex"));
    std::filesystem::create_directories(dev_.Path("/sbin"));
    std::filesystem::create_symlink(SimDevice::BinDir() + "/ov-connect-mgmt", dev_.Path("/sbin/ov-connect-mgmt"));
    Executable("/bin/systemctl", "#!/bin/sh\nexec '" + SimDevice::PlatformBin() + "/systemctl' \"$@\"\n");
    dev_.WriteFile("/platform/systemctl/units.json",
                   R"({"ssh.service": {"enabled": "enabled", "active": "inactive"},
                       "orvel-vrk-agent.service": {"enabled": "enabled", "active": "active"},
                       "orvel-hostname.service": {"enabled": "disabled", "active": "inactive"}})");
    // The loopback lines that a rename rewrites.
    dev_.WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\tdevice\n");

    Ran imported = Run({"import", "-f", WriteCredentials()});
    ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
    zrb_.State();
    ASSERT_TRUE(bus_.Start());
    // In a UTS namespace of its own, as the run starts it, so that renaming the device
    // renames that namespace alone.
    daemon_.emplace(dev_, SimDaemon::Options{.prefix = {"unshare", "--uts"},
                                             .env = {"ORVEL_MACHINE_UTS=" +
                                                     std::filesystem::read_symlink("/proc/self/ns/uts").string()}});
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    host_.emplace(broker_, kGroup, std::vector<std::string>{"vxtV1.0/#"});
    host_->State(R"({"online":true})");
    StartAgent();
  }

  void TearDown() override {
    if (agent_) {
      (void)agent_->Signal(SIGTERM);
      agent_->Wait({.deadline = Process::Clock::now() + 60s});
    }
  }

  void Executable(const std::string& device_path, const std::string& text) {
    dev_.WriteFile(device_path, text);
    std::filesystem::permissions(dev_.Path(device_path), std::filesystem::perms(0755));
  }
  std::string WriteCredentials() {
    testutil::WriteFile(scratch_ / "credentials.yaml", "email: dev@example.com\npassword: s3cret\n");
    return scratch_ / "credentials.yaml";
  }

  Process::Options Options(std::vector<std::string> args) const {
    return agent_e2e::Options(dev_, std::move(args), LogPath(), kWaits);
  }
  Ran Run(std::vector<std::string> args) { return agent_e2e::Run(Options(std::move(args))); }
  // Starts the agent and waits for its next birth.
  void StartAgent() {
    const size_t births = host_->On(Topic("NBIRTH")).size();
    auto p = Process::Start(Options({"start"}));
    ASSERT_TRUE(p) << p.error().message();
    agent_.emplace(std::move(*p));
    ASSERT_TRUE(host_->WaitCount(Topic("NBIRTH"), births + 1, 120s)) << Log() << SdkLog();
    // The start is over: its wait for the connection no longer holds a stop back.
    ASSERT_TRUE(WaitFor([&] { return Log().find("Daemon started") != std::string::npos; }, 120s)) << Log();
  }

  std::string Topic(const std::string& kind) const { return host_->NodeTopic(kind, kNode); }
  std::string LogPath() const { return scratch_ / "agent.log"; }
  std::string Log() const { return testutil::ReadFile(LogPath()); }
  std::string SdkLog() const { return dev_.ReadFile("/var/log/remote-agent-sdk.log"); }
  bool Exists(const std::string& device_path) const { return std::filesystem::exists(dev_.Path(device_path)); }

  // A command as the cloud sends it, and the node's answer (a failed expectation when
  // none came).
  Answer Command(const std::string& name, CommandArgs args, std::chrono::seconds limit = 60s) {
    auto a = host_->Command(kNode, name, args, limit);
    EXPECT_TRUE(a) << a.error().message();
    if (!a || !*a) {
      ADD_FAILURE() << "no answer to " << name << "\n" << SdkLog();
      return {.code = -1};
    }
    return **a;
  }
  std::optional<Payload> Write(const std::string& metric, const std::string& type, const std::string& value,
                               std::chrono::seconds limit = 30s) {
    auto data = host_->Write(kNode, metric, type, value, limit);
    EXPECT_TRUE(data) << data.error().message();
    return data ? *data : std::nullopt;
  }
  Payload LastBirth() const { return host_->On(Topic("NBIRTH")).back(); }

  // The remote user's end of the session `token`, with the cloud's certificate, in
  // "client.json".
  void WriteClientConf(const std::string& token) {
    const nlohmann::json conf = {
        {"server", broker_.address()},
        {"certificateOverTLS", true},
        {"insecureSkipVerify", false},
        {"certificate",
         {{"rootCaCertFile", broker_.pki().ca_cert},
          {"caCertFile", broker_.pki().client_cert},
          {"caPkFile", broker_.pki().client_key}}},
        {"retryInterval", 1},
        {"group", kGroup},
        {"device", kNode},
        {"token", token},
        {"localAddr", "127.0.0.1:0"},
    };
    testutil::WriteFile(scratch_ / "client.json", conf.dump(), 0600);
  }
  // The retained "status" of `topic` as a client that subscribes now reads it (as a
  // remote user's `tunvex check` does); "" when none arrives.
  std::string RetainedStatus(const std::string& topic) {
    platform::vrkhost::SimHost late({.port = broker_.port(),
                                     .ca = broker_.pki().ca_cert,
                                     .cert = broker_.pki().client_cert,
                                     .key = broker_.pki().client_key,
                                     .group = kGroup,
                                     .more_filters = {topic}});
    EXPECT_TRUE(late.Connect()) << broker_.Log();
    std::string status;
    (void)WaitFor([&] { return !(status = late.LastMember(topic, "status")).empty(); }, 30s);
    return status;
  }

  ScratchDir scratch_{"agent-cloud"};
  SimDevice dev_;
  SimConnectionManager zrb_{dev_};
  agent_e2e::DeviceBus bus_{scratch_ / "bus"};
  std::optional<SimDaemon> daemon_;
  MosquittoBroker broker_{{.dir = scratch_.path(), .tls_version = "tlsv1.2", .node_acl = true}};
  SimSshd sshd_{dev_, scratch_ / "ssh"};
  std::optional<VrkCloud> cloud_;
  std::optional<HostApplication> host_;
  std::optional<Process> agent_;
};

TEST_F(AgentCloudTest, RebirthUnknownCommandAndWriteWithoutHandler) {
  const uint64_t bdseq = Find(LastBirth(), "bdSeq")->long_value();
  // The answer is out before the reconnection it asks for.
  Answer rebirth = Command("Node Control/Rebirth", {.value = true, .task_id = "t-1"});
  EXPECT_EQ(rebirth.code, 200);
  EXPECT_EQ(rebirth.data, "{}");
  EXPECT_EQ(rebirth.task_id, "t-1");
  ASSERT_TRUE(host_->WaitCount(Topic("NBIRTH"), 2, 60s)) << SdkLog();
  EXPECT_EQ(Find(LastBirth(), "bdSeq")->long_value(), bdseq + 1);
  EXPECT_EQ(LastBirth().seq(), 0u);

  Answer a = Command("Node Control/Launch", {.value = true, .task_id = "t-9"});
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.status, "success");
  EXPECT_EQ(a.task_id, "t-9");
  EXPECT_EQ(nlohmann::json::parse(a.data),
            nlohmann::json::parse(R"({"error":{"message":"ncmd:Node Control/Launch is not found"}})"));

  // A reported metric has no write handler: the write is not answered and the value stays.
  const std::string serial = Find(LastBirth(), "properties/serialNumber")->string_value();
  EXPECT_EQ(Write("properties/serialNumber", "String", "FORGED", 5s), std::nullopt);
  ASSERT_TRUE(host_->Command(kNode, "Node Control/Rebirth", {.value = true}, 1s));
  ASSERT_TRUE(host_->WaitCount(Topic("NBIRTH"), 3, 60s)) << SdkLog();
  EXPECT_EQ(Find(LastBirth(), "properties/serialNumber")->string_value(), serial);
}

TEST_F(AgentCloudTest, RunScriptAnswersWithTheTaskLog) {
  FileServer files(scratch_ / "files/www", broker_.pki().server_cert, broker_.pki().server_key);
  auto archive = [&](const std::string& name, const std::string& run) {
    const std::string dir = scratch_ / ("files/" + name + ".d");
    testutil::WriteFile(dir + "/run", run);
    std::filesystem::permissions(dir + "/run", std::filesystem::perms(0755));
    auto p = Process::Start({.argv = {"tar", "-czf", files.dir() + "/" + name, "-C", dir, "run"}});
    ASSERT_TRUE(p && p->Wait().exit_code == 0);
  };
  archive("ok.tar.gz", "#!/bin/sh\necho hello from run\n");
  archive("fail.tar.gz", "#!/bin/sh\necho boom\nexit 3\n");
  auto data = [&](const std::string& url) { return nlohmann::json{{"url", url}, {"executionTimeout", 60}}.dump(); };
  auto work_dirs = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dev_.Path("/tmp"))) {
      if (e.path().filename().string().starts_with("run-script-")) out.push_back(e.path());
    }
    return out;
  };

  Answer a = Command("Node Control/Run Script", {.task_id = "rs-1", .data = data(files.Url("ok.tar.gz"))}, 120s);
  EXPECT_EQ(a.code, 200) << Log();
  EXPECT_EQ(a.task_id, "rs-1");
  EXPECT_EQ(a.data, "Starting script execution...\nhello from run\n");

  a = Command("Node Control/Run Script", {.task_id = "rs-2", .data = data(files.Url("fail.tar.gz"))}, 120s);
  EXPECT_EQ(a.code, 500) << Log();
  EXPECT_EQ(a.data, "Starting script execution...\nboom\n");

  a = Command("Node Control/Run Script", {.task_id = "rs-3", .data = "url: not json"});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.data, "failed to unmarshal data");

  a = Command("Node Control/Run Script", {.task_id = "rs-4", .data = data(files.Url("missing.tar.gz"))});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.data, "failed to download script");
  // Plain http is refused unless the settings allow it: anyone on the path could swap the script.
  std::string plain = files.Url("ok.tar.gz");
  plain.replace(0, 5, "http");
  a = Command("Node Control/Run Script", {.task_id = "rs-5", .data = data(plain)});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.data, "failed to download script");
  EXPECT_THAT(Log(), HasSubstr("unsupported URL scheme: http"));
  EXPECT_THAT(work_dirs(), ::testing::IsEmpty());
}

// The package reaches the device's own installer, the one its PATH names (the simulated
// device's dpkg, never the machine's), as one argument whatever its name holds.
TEST_F(AgentCloudTest, OtaInstallsThePackageWithTheDevicesInstaller) {
  ASSERT_EQ(SimDevice::Which("dpkg"), SimDevice::PlatformBin() + "/dpkg");
  FileServer files(scratch_ / "files/www", broker_.pki().server_cert, broker_.pki().server_key);
  // Run by a shell, the name would create "<root>.pwned" beside the device's root.
  const std::string name = "$(touch$IFS$ORVEL_ROOT.pwned).deb";
  testutil::WriteFile(files.dir() + "/" + name, "Package: ota-e2e\nVersion: 2.0-1\nArchitecture: arm64\n");
  testutil::WriteFile(files.dir() + "/broken.deb", "not a package");
  auto ota = [&](const std::string& file) {
    return Command("Node Control/OTA",
                   {.task_id = "ota-" + file, .data = nlohmann::json{{"url", files.Url(file)}, {"type", "deb"}}.dump()},
                   120s);
  };

  Answer a = ota(name);
  EXPECT_EQ(a.code, 200) << a.data << Log();
  EXPECT_THAT(a.data, HasSubstr("Setting up ota-e2e (2.0-1) ..."));
  EXPECT_THAT(a.data, HasSubstr("Package installation completed successfully"));
  const std::vector<std::string> calls = dev_.Calls("dpkg");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ::testing::StartsWith("dpkg -i /"));
  EXPECT_THAT(calls[0], ::testing::EndsWith("/" + name));
  const auto packages = nlohmann::json::parse(dev_.ReadFile("/platform/apt/packages.json"));
  EXPECT_EQ(packages["installed"]["ota-e2e"]["version"], "2.0-1") << packages;
  EXPECT_FALSE(std::filesystem::exists(dev_.root() + ".pwned"));

  a = ota("broken.deb");
  EXPECT_EQ(a.code, 500) << a.data;
  EXPECT_THAT(a.data, HasSubstr("Errors were encountered while processing"));
  EXPECT_THAT(a.data, Not(HasSubstr("Package installation completed successfully")));
}

TEST_F(AgentCloudTest, RebootIsAnsweredBeforeTheDeviceReboots) {
  auto reboots = [&] {
    size_t n = 0;
    for (const std::string& call : dev_.Calls()) n += call == "reboot" || call.starts_with("reboot ") ? 1 : 0;
    return n;
  };
  Answer a = Command("Node Control/Reboot", {.value = true, .task_id = "rb-1"});
  EXPECT_EQ(reboots(), 0u);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.data, "rebooting");
  EXPECT_EQ(a.task_id, "rb-1");
  EXPECT_TRUE(a.value);
  EXPECT_TRUE(WaitFor([&] { return reboots() == 1; }, 60s)) << Log();
}

TEST_F(AgentCloudTest, PublishSystemMetricSendsLiveMetricsUntilSwitchedOff) {
  // The number of data messages carrying each live metric, as a Float; the fewer counts.
  auto live = [&] {
    size_t cpu = 0, memory = 0;
    for (const Payload& p : host_->On(Topic("NDATA"))) {
      const auto* c = Find(p, "telemetry/cpuUsage");
      const auto* m = Find(p, "telemetry/memoryUsage");
      cpu += c != nullptr && c->datatype() == 9 ? 1 : 0;
      memory += m != nullptr && m->datatype() == 9 ? 1 : 0;
    }
    return std::min(cpu, memory);
  };
  Answer a = Command("Node Control/Publish System Metric",
                     {.data = R"({"metrics":["cpuUsage","memoryUsage"],"pollingInterval":1,)"
                              R"("sendOutThreshold":{"mode":"time","time":1}})"});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.data, "Telemetry config updated and monitor started successfully");
  EXPECT_TRUE(WaitFor([&] { return live() >= 3; }, 60s)) << Log();

  a = Command("Node Control/Publish System Metric", {.value = false});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.data, "Telemetry monitor stopped successfully");
  const size_t stopped = live();
  std::this_thread::sleep_for(4s);  // four intervals of the stopped monitor
  EXPECT_EQ(live(), stopped);
}

TEST_F(AgentCloudTest, DeleteRemovesTheCloudDataDisablesTheServiceAndEnds) {
  const std::string dir = kAgentDir;
  dev_.WriteFile(dir + "/user.yaml", "dataTransmission: {}\n");
  ASSERT_TRUE(Exists("/etc/remoteagent/certs/device.crt"));
  ASSERT_TRUE(Exists(dir + "/private/credentials.enc"));
  Answer a = Command("Node Control/Delete", {.value = true, .task_id = "del-1"});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.data, "completed");
  EXPECT_TRUE(a.value);

  Process::Exit e = agent_->Wait({.deadline = Process::Clock::now() + 60s});
  agent_.reset();
  EXPECT_EQ(e.exit_code, 0) << Log();
  for (const std::string& gone :
       {dir + "/user.yaml", dir + "/cert.pem", dir + "/private/credentials.enc", std::string("/etc/remoteagent/certs"),
        std::string("/run/orvel-vrk-agent/ov-vrk-agent.pid"), std::string("/run/orvel-vrk-agent/state")}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_TRUE(Exists(dir + "/settings.yaml"));
  EXPECT_TRUE(Exists(dir + "/private/credentials.key"));
  const auto units = nlohmann::json::parse(dev_.ReadFile("/platform/systemctl/units.json"));
  EXPECT_EQ(units["orvel-vrk-agent.service"]["enabled"], "disabled") << units;
  EXPECT_THAT(dev_.Calls("systemctl"), ::testing::Contains("systemctl disable orvel-vrk-agent"));
}

TEST_F(AgentCloudTest, IntervalWriteReportsTheIntervalInForce) {
  const std::string name = "telemetryGroup/trafficUsageDebug/interval";
  const Payload birth = LastBirth();
  const auto* born = Find(birth, name);
  ASSERT_NE(born, nullptr);
  EXPECT_EQ(born->datatype(), 3u);
  const int32_t next = static_cast<int32_t>(born->int_value()) == 600 ? 900 : 600;

  auto d = Write(name, "Int32", std::to_string(next));
  ASSERT_TRUE(d) << Log();
  EXPECT_EQ(static_cast<int32_t>(Find(*d, name)->int_value()), next);
  EXPECT_THAT(dev_.ReadFile(std::string(kAgentDir) + "/user.yaml"), HasSubstr(next == 600 ? "10m0s" : "15m0s"));
  // The same value again changes nothing and sends nothing.
  EXPECT_EQ(Write(name, "Int32", std::to_string(next), 5s), std::nullopt);
  // Below the shortest interval: refused, and the interval in force is reported.
  d = Write(name, "Int32", "5");
  ASSERT_TRUE(d) << Log();
  EXPECT_EQ(static_cast<int32_t>(Find(*d, name)->int_value()), next);
}

TEST_F(AgentCloudTest, SshPortWriteReachesTheServerConfiguration) {
  auto d = Write("services/sshserver/port", "Int32", "2222");
  ASSERT_TRUE(d) << Log();
  EXPECT_EQ(static_cast<int32_t>(Find(*d, "services/sshserver/port")->int_value()), 2222);
  EXPECT_EQ(dev_.ReadFile("/etc/ssh/sshd_config.d/orvel-vrk-agent.conf"), "Port 2222");
  // The real server reads it: its first port is the drop-in's.
  auto p = Process::Start({.argv = {dev_.Path("/sbin/sshd"), "-T"}, .output = Process::Output::kSeparate});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0) << p->err();
  const std::string out = "\n" + p->out();
  const size_t at = out.find("\nport ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(at + 1, out.find('\n', at + 1) - at - 1), "port 2222");
}

TEST_F(AgentCloudTest, BrokerRestartGivesANewBirth) {
  const uint64_t bdseq = Find(LastBirth(), "bdSeq")->long_value();
  broker_.Stop();
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  // The node retries on its own schedule (a minute between attempts).
  ASSERT_TRUE(host_->WaitCount(Topic("NBIRTH"), 2, 200s)) << SdkLog();
  EXPECT_GT(Find(LastBirth(), "bdSeq")->long_value(), bdseq);
}

TEST_F(AgentCloudTest, SigkillLeavesTheWillWithTheLastBirthsSequence) {
  ASSERT_TRUE(host_->Command(kNode, "Node Control/Rebirth", {.value = true}, 1s));
  ASSERT_TRUE(host_->WaitCount(Topic("NBIRTH"), 2, 60s)) << SdkLog();
  const uint64_t bdseq = Find(LastBirth(), "bdSeq")->long_value();
  const size_t deaths = host_->On(Topic("NDEATH")).size();
  ASSERT_TRUE(agent_->Signal(SIGKILL));
  agent_->Wait({.deadline = Process::Clock::now() + 30s});
  agent_.reset();
  ASSERT_TRUE(host_->WaitCount(Topic("NDEATH"), deaths + 1, 60s));
  const Payload will = host_->On(Topic("NDEATH")).back();
  EXPECT_EQ(Find(will, "bdSeq")->long_value(), bdseq);
}

// The agent that ends by SIGKILL, where no service manager ends its group, takes its
// children with it: its journal follower (the journalctl stand-in, its tail and its grep)
// and the tunnel of an open remote session end at once, not at the agent's next start or
// the session's time limit. The shipped program, on the device that the tests' build
// brought on line.
TEST_F(AgentCloudTest, SigkillLeavesNoChildBehind) {
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  ASSERT_EQ(agent_->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0) << Log();
  const size_t births = host_->On(Topic("NBIRTH")).size();
  Process::Options shipped = Options({"start"});
  shipped.argv[0] = SimDevice::BinDir() + "/orvel-vrk-agent";
  auto started = Process::Start(shipped);
  ASSERT_TRUE(started) << started.error().message();
  agent_.emplace(std::move(*started));
  ASSERT_TRUE(host_->WaitCount(Topic("NBIRTH"), births + 1, 120s)) << Log() << SdkLog();
  const std::string token = "tok-kill";
  Answer a =
      Command("Node Control/Remote Connect", {.data = nlohmann::json{{"token", token}, {"service", "ssh"}}.dump()});
  ASSERT_EQ(a.code, 200) << a.data;

  // The agent's children: the follower "journalctl", leading a group of its own with the
  // two programs of its pipeline, and the tunnel.
  std::vector<procs::Proc> children;
  ASSERT_TRUE(WaitFor(
      [&] {
        children.clear();
        const std::vector<procs::Proc> all = procs::Processes();
        bool tunnel = false;
        size_t follower = 0;
        for (const procs::Proc& p : all) {
          if (p.ppid != agent_->pid()) continue;
          if (p.cmdline.find("tunvex device") != std::string::npos) {
            tunnel = true;
            children.push_back(p);
          }
          if (p.cmdline.find("journalctl") == std::string::npos) continue;
          for (const procs::Proc& q : all) {
            if (q.pgrp != p.pid) continue;
            ++follower;
            children.push_back(q);
          }
        }
        return tunnel && follower >= 3;
      },
      120s))
      << Log();

  ASSERT_TRUE(agent_->Signal(SIGKILL));
  EXPECT_EQ(agent_->Wait({.deadline = Process::Clock::now() + 30s}).signal, SIGKILL);
  agent_.reset();
  for (const procs::Proc& p : children) {
    EXPECT_TRUE(WaitFor([&] { return !procs::Alive(p); }, 30s)) << p.pid << ": " << p.cmdline;
  }
}

TEST_F(AgentCloudTest, BirthCarriesTheDevicesCatalogueRows) {
  const Payload birth = LastBirth();
  std::map<std::string, uint32_t> rows;
  for (const auto& m : birth.metrics()) rows[m.name()] = m.datatype();
  constexpr uint32_t kFloat = 9, kBoolean = 11, kString = 12, kUInt64 = 8, kInt32 = 3;
  std::map<std::string, uint32_t> want = {
      {"properties/modelName", kString},
      {"properties/serialNumber", kString},
      {"properties/hostName", kString},
      {"properties/firmwareVersion", kString},
      {"properties/biosVersion", kString},
      {"properties/cpu", kString},
      {"properties/vrkAgentVersion", kString},
      {"telemetry/cpuUsage", kFloat},
      {"telemetry/memoryUsage", kFloat},
      {"telemetry/systemDiskUsed", kFloat},
      {"telemetry/systemDiskFree", kFloat},
      {"telemetry/systemDiskPercent", kFloat},
      {"network/wanInterface", kString},
      {"network/route", kString},
      {"location/source", kString},
      {"location/lat", kFloat},
      {"location/lng", kFloat},
      {"telemetry/events", kString},
      {"services/sshserver/port", kInt32},
      {"services/sshserver/enable", kBoolean},
  };
  // Every interface the daemon lists, with the rows of its kind.
  const std::map<std::string, std::vector<std::string>> kinds = {
      {"ethernets", {"mac", "ipv4/ip", "ipv6/dns"}},
      {"cellulars", {"slot", "rat", "imei", "lte/eci", "nr/nci"}},
      {"wifis", {"ssid", "channel", "frequency"}}};
  size_t interfaces = 0;
  for (const auto& [kind, leaves] : kinds) {
    const auto list = daemon_->Do("GET", "/api/v1/device/network/" + kind).Json()["data"];
    for (const auto& i : list) {
      const std::string name = i["name"];
      ++interfaces;
      for (const char* leaf : {"status", "interfaceName", "type"}) {
        want["network/interfaces/" + name + "/" + leaf] = kString;
      }
      want["network/interfaces/" + name + "/enabled"] = kBoolean;
      for (const std::string& leaf : leaves) want["network/interfaces/" + name + "/" + leaf] = kString;
      for (const char* dir : {"tx", "rx"}) {
        want["telemetry/trafficUsage/" + name + "/" + dir] = kUInt64;
        want["telemetryGroup/trafficUsageDebug/" + name + "/" + dir] = kUInt64;
        want["telemetryGroup/trafficUsage/" + name + "/" + dir] = kUInt64;
      }
    }
    if (kind == "cellulars" && !list.empty()) {
      want["telemetry/cellular1SignalLevel"] = kFloat;
      want["telemetryGroup/cellularPerformanceDebug/lte/signalLevel"] = kInt32;
      want["telemetryGroup/avgCellularSignalStrength"] = kFloat;
    }
  }
  EXPECT_GE(interfaces, 3u) << "the simulated device has an interface of every kind";
  for (const auto& [name, datatype] : want) {
    auto it = rows.find(name);
    if (it == rows.end()) {
      ADD_FAILURE() << "missing from the birth: " << name;
    } else {
      EXPECT_EQ(it->second, datatype) << name;
    }
  }
}

TEST_F(AgentCloudTest, RemoteSshSessionThroughTheTunnelMovesAFileBothWays) {
  ASSERT_TRUE(sshd_.Start()) << sshd_.Log();
  const std::string token = "tok-e2e";
  const std::string state = "vxtV1.0/" + std::string(kGroup) + "/NTUNNEL/" + kNode + "/" + token + "/NSTATE";
  Answer a =
      Command("Node Control/Remote Connect", {.data = nlohmann::json{{"token", token}, {"service", "ssh"}}.dump()});
  EXPECT_EQ(a.code, 200) << a.data;
  EXPECT_EQ(a.data, "connection has been established");
  ASSERT_TRUE(WaitFor([&] { return host_->LastMember(state, "status") == "connected"; }, 60s)) << SdkLog();

  WriteClientConf(token);
  auto client =
      Process::Start({.argv = {"sh", "-c", "exec \"$0\" client --conf \"$1\" >\"$2\" 2>&1",
                               SimDevice::BinDir() + "/tunvex", scratch_ / "client.json", scratch_ / "client.log"},
                      .output = Process::Output::kDiscard});
  ASSERT_TRUE(client);
  constexpr std::string_view kListening = "Proxy server start and listening on: ";
  ASSERT_TRUE(
      WaitFor([&] { return testutil::ReadFile(scratch_ / "client.log").find(kListening) != std::string::npos; }, 60s))
      << testutil::ReadFile(scratch_ / "client.log");
  const std::string log = testutil::ReadFile(scratch_ / "client.log");
  const size_t at = log.find(kListening) + kListening.size();
  const std::string local = log.substr(at, log.find('\n', at) - at);
  const std::string port = local.substr(local.rfind(':') + 1);

  // 100 MB up to the device's server and back down, each through the tunnel.
  const std::string sent = scratch_ / "sent.bin", up = scratch_ / "up.bin", down = scratch_ / "down.bin";
  auto sh = [&](const std::string& script) {
    std::vector<std::string> argv = {"sh", "-c", script, "ssh", "-p", port};
    for (const std::string& arg : sshd_.ClientArgs()) argv.push_back(arg);
    auto p = Process::Start({.argv = argv});
    EXPECT_TRUE(p);
    if (!p) return std::string("not started");
    Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 240s});
    return e.exit_code == 0 ? std::string() : "exit " + std::to_string(e.exit_code) + ": " + p->out();
  };
  ASSERT_EQ(sh("head -c 104857600 /dev/urandom >" + sent), "");
  ASSERT_EQ(sh("exec \"$0\" \"$@\" root@127.0.0.1 'cat >" + up + "' <" + sent), "") << sshd_.Log();
  ASSERT_EQ(sh("exec \"$0\" \"$@\" root@127.0.0.1 'cat " + up + "' >" + down), "") << sshd_.Log();
  auto digest = [](const std::string& path) {
    auto p = Process::Start({.argv = {"sha256sum", path}, .output = Process::Output::kSeparate});
    if (!p || p->Wait().exit_code != 0) return std::string("?");
    return p->out().substr(0, 64);
  };
  EXPECT_EQ(std::filesystem::file_size(down), 104857600u);
  EXPECT_EQ(digest(up), digest(sent));
  EXPECT_EQ(digest(down), digest(sent));

  a = Command("Node Control/Remote Connect", {.value = false, .data = nlohmann::json{{"token", token}}.dump()});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.data, "connection has been closed");
  (void)client->Signal(SIGTERM);
  client->Wait({.deadline = Process::Clock::now() + 30s});
  // The tunnel, asked to end, tells its subscribers that it is gone.
  EXPECT_TRUE(WaitFor([&] { return host_->LastMember(state, "status") == "disconnect"; }, 30s))
      << host_->LastMember(state, "status");
  auto sessions = [&] {
    std::string last = "(none)";
    for (const Payload& p : host_->On(Topic("NDATA"))) {
      if (const auto* m = Find(p, "remoteConnect/sessions")) last = m->string_value();
    }
    return last;
  };
  EXPECT_TRUE(WaitFor([&] { return sessions() == "[]"; }, 30s)) << sessions();
  EXPECT_FALSE(Exists("/etc/remoteagent/remote/" + token + "_ssh.json"));
}

TEST_F(AgentCloudTest, AClosedRemoteSessionLeavesTheDevicesEndRetainedAsDisconnected) {
  ASSERT_TRUE(sshd_.Start()) << sshd_.Log();
  const std::string token = "tok-close";
  const std::string state = "vxtV1.0/" + std::string(kGroup) + "/NTUNNEL/" + kNode + "/" + token + "/NSTATE";
  const std::string data = nlohmann::json{{"token", token}, {"service", "ssh"}}.dump();
  ASSERT_EQ(Command("Node Control/Remote Connect", {.data = data}).code, 200);
  ASSERT_TRUE(WaitFor([&] { return host_->LastMember(state, "status") == "connected"; }, 60s)) << SdkLog();
  EXPECT_EQ(RetainedStatus(state), "connected");

  Answer a = Command("Node Control/Remote Connect", {.value = false, .data = data});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.data, "connection has been closed");
  // A subscriber that comes afterwards (a remote user's check, a new client) learns that
  // the device's end has gone, rather than find it on line and hang.
  EXPECT_EQ(RetainedStatus(state), "disconnect") << broker_.Log();
  EXPECT_FALSE(Exists("/etc/remoteagent/remote/" + token + "_ssh.json"));
}

TEST_F(AgentCloudTest, BrokerConfinesTheNodeToItsOwnTopics) {
  // A client with the node's own certificate, as registration stored it.
  platform::vrkhost::SimHost node({.port = broker_.port(),
                                   .ca = broker_.pki().ca_cert,
                                   .cert = dev_.Path("/etc/remoteagent/certs/device.crt"),
                                   .key = dev_.Path("/etc/remoteagent/certs/device.key"),
                                   .group = kGroup});
  ASSERT_TRUE(node.Connect()) << broker_.Log();
  const std::string other = host_->NodeTopic("NDATA", "other-node");
  const std::string state = "spBv1.0/STATE/VRKHostApplication";
  ASSERT_TRUE(node.Publish(other, "forged"));
  ASSERT_TRUE(node.Publish(state, R"({"online":false})", true));
  ASSERT_TRUE(node.Publish(Topic("NCMD"), "forged"));
  ASSERT_TRUE(node.Publish(Topic("NDATA"), "mine"));
  // Publications of one client arrive in order: the last one allowed came, the others never.
  ASSERT_TRUE(
      WaitFor([&] { return !host_->Raw(Topic("NDATA")).empty() && host_->Raw(Topic("NDATA")).back() == "mine"; }, 30s));
  EXPECT_THAT(host_->Raw(other), ::testing::IsEmpty());
  EXPECT_THAT(host_->Raw(Topic("NCMD")), ::testing::IsEmpty());
  HostApplication later(broker_, kGroup, {state});
  EXPECT_TRUE(WaitFor([&] { return !later.Raw(state).empty(); }, 30s));
  EXPECT_THAT(later.Raw(state), ::testing::Each(HasSubstr(R"("online":true)")));
}

// The last value of `name` that reached the host in a data message; "" when none did.
std::string LastValue(const HostApplication& host, const std::string& topic, const std::string& name) {
  std::string last;
  for (const Payload& p : host.On(topic)) {
    if (const auto* m = Find(p, name)) last = m->string_value();
  }
  return last;
}

// What the device's bus and the connection manager's file announce reaches the host as
// the node's data: a connection property the connection manager changes, a new WAN
// priority list in the connection manager's file (read 5 s after its last write); a new
// host name has a test of its own below. Each is announced again until it arrives: the
// agent's watches are set up on threads of their own once it is on line.
TEST_F(AgentCloudTest, BusAndFileChangesReachTheHost) {
  const auto wifis = daemon_->Do("GET", "/api/v1/device/network/wifis").Json()["data"];
  ASSERT_FALSE(wifis.empty());
  const std::string wifi = wifis[0]["name"];
  const std::string ssid_metric = "network/interfaces/" + wifi + "/ssid";
  int n = 0;
  std::string ssid;
  ASSERT_TRUE(WaitFor(
      [&] {
        ssid = "e2e-ssid-" + std::to_string(++n);
        EXPECT_TRUE(bus_.cm().SetProperty("/com/orvel/ConnectionManager/Interface/" + wifi,
                                          "com.orvel.ConnectionManager.Interface", "SSID", sdbus::Variant(ssid)));
        return WaitFor([&] { return LastValue(*host_, Topic("NDATA"), ssid_metric).starts_with("e2e-ssid-"); }, 2s);
      },
      120s))
      << Log();
  // Every announcement comes through once the watch is up: the last one is the last value.
  EXPECT_TRUE(WaitFor([&] { return LastValue(*host_, Topic("NDATA"), ssid_metric) == ssid; }, 30s))
      << LastValue(*host_, Topic("NDATA"), ssid_metric);

  const std::string conf = "/etc/orvel/OrvelConnectionManager/OrvelConnectionManager.conf";
  const std::string before = dev_.ReadFile(conf);
  ASSERT_NE(before.find("[WAN]"), std::string::npos) << before;
  std::string changed = before;
  const size_t key = changed.find("failover.interface.priority");
  ASSERT_NE(key, std::string::npos) << before;
  changed.replace(key, changed.find('\n', key) - key, "failover.interface.priority = e2e1, ,e2e0");
  ASSERT_TRUE(WaitFor(
      [&] {
        {
          std::ofstream out(dev_.Path(conf), std::ios::trunc);  // written in place, as the tools write it
          out << changed;
        }
        return WaitFor(
            [&] { return LastValue(*host_, Topic("NDATA"), "network/wanInterface") == R"(["e2e1","e2e0"])"; }, 15s);
      },
      120s))
      << Log();
}

// A rename through the daemon's API reaches the host: `hostnamectl` writes the device's
// static name, the host-name service announces it on the device's bus as it does on a
// device, the agent reports it as the node's data, and the next birth carries it. The
// device is renamed again until the data arrives: the agent's watch is set up on a thread
// of its own once it is on line.
TEST_F(AgentCloudTest, ARenameThroughTheApiReachesTheHost) {
  const std::string before = Find(LastBirth(), "properties/hostName")->string_value();
  auto reported = [&] { return LastValue(*host_, Topic("NDATA"), "properties/hostName"); };
  int n = 0;
  std::string name;
  ASSERT_TRUE(WaitFor(
      [&] {
        name = "e2e-renamed-" + std::to_string(++n);
        SimDaemon::Answer a = daemon_->Do("PATCH", "/api/v1/device/info/hostname",
                                          nlohmann::json{{"autoSync", false}, {"name", name}}.dump());
        EXPECT_EQ(a.status, 200) << a.body;
        return a.status != 200 || WaitFor([&] { return reported().starts_with("e2e-renamed-"); }, 2s);
      },
      120s))
      << Log();
  // Every rename comes through once the watch is up: the last one is the last value.
  EXPECT_TRUE(WaitFor([&] { return reported() == name; }, 30s)) << reported() << "\n" << Log();
  EXPECT_NE(before, name);
  EXPECT_EQ(daemon_->Do("GET", "/api/v1/device/info/hostname").Json()["data"]["name"], name);

  const size_t births = host_->On(Topic("NBIRTH")).size();
  EXPECT_EQ(Command("Node Control/Rebirth", {.value = true}).code, 200);
  ASSERT_TRUE(host_->WaitCount(Topic("NBIRTH"), births + 1, 60s)) << SdkLog();
  EXPECT_EQ(Find(LastBirth(), "properties/hostName")->string_value(), name);
}

// A login that the device's journal records reaches the host as the node's event. The
// agent follows the journal from its start on: the line is written again until it comes.
TEST_F(AgentCloudTest, ALoginReachesTheHostAsAnEvent) {
  auto event = [&] {
    for (const Payload& p : host_->On(Topic("NDATA"))) {
      if (const auto* m = Find(p, "telemetry/events")) {
        if (m->string_value().find("Device login success") != std::string::npos) return m->string_value();
      }
    }
    return std::string();
  };
  const std::string journal = dev_.Path("/platform/journalctl/journal");
  std::filesystem::create_directories(std::filesystem::path(journal).parent_path());
  ASSERT_TRUE(WaitFor(
      [&] {
        std::ofstream(journal, std::ios::app)
            << "Mar 05 09:07:00 krt3 sshd[881]: Accepted password for admin from 10.0.0.9 port 52144 ssh2\n";
        return WaitFor([&] { return !event().empty(); }, 2s);
      },
      120s))
      << Log();
  const auto e = nlohmann::json::parse(event());
  EXPECT_EQ(e["prvdName"], "Device");
  EXPECT_EQ(e["srcName"], "Security");
  EXPECT_EQ(e["tagName"], "Device login success");
  EXPECT_EQ(e["dataValue"], "User admin logged in successfully from 10.0.0.9 via SSH");
}

}  // namespace
}  // namespace orvel::e2e
