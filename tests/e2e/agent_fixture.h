// What the agent's end-to-end tests share: the cloud stand-in set up for a test broker,
// the agent's files on the simulated device pointing at it, the device's system bus with
// the connection manager's and the host-name service's, and `orvel-vrk-agent` run as a
// real process with its log in a file of the test's.
//
//   ASSERT_NO_FATAL_FAILURE(agent_e2e::StartCloud(broker_, cloud_dir, kNode, dev_, cloud_));
//   agent_e2e::DeviceBus bus(scratch / "bus");
//   ASSERT_TRUE(bus.Start());                       // after the device's connection manager
//   agent_e2e::Ran r = agent_e2e::Run(agent_e2e::Options(dev_, {"import", "-f", file}, log_path, waits));
//
// Not thread-safe; each test has its own device, broker and folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/process.h"
#include "common/testing/testing.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/vrk_cloud.h"

extern char** environ;

namespace orvel::e2e::agent_e2e {

inline constexpr char kAgentDir[] = "/etc/orvel/orvel-vrk-agent";

// The cloud stand-in in `dir`/cloud, its CA the broker's (so the node's credentials from
// registration open the broker), with the tests' account and `node`; and the agent's
// settings, trusted certificate and credentials key on `dev`, as its installer leaves them.
inline void StartCloud(const platform::testutil::MosquittoBroker& broker, const std::filesystem::path& dir,
                       const std::string& node, platform::testutil::SimDevice& dev,
                       std::optional<platform::testutil::VrkCloud>& cloud) {
  std::filesystem::create_directories(dir / "cloud");
  std::filesystem::copy_file(broker.pki().ca_cert, dir / "cloud/ca.crt");
  std::filesystem::copy_file(broker.pki().ca_key, dir / "cloud/ca.key");
  cloud.emplace(dir / "cloud", std::vector<std::string>{"--email", "dev@example.com", "--password", "s3cret",
                                                        "--node-id", node, "--broker-host", "127.0.0.1",
                                                        "--broker-port", std::to_string(broker.port())});
  ASSERT_TRUE(cloud->ok()) << cloud->error();

  dev.WriteFile(std::string(kAgentDir) + "/settings.yaml", "vrkServer:\n  host: " + cloud->Target() + "\n");
  dev.WriteFile(std::string(kAgentDir) + "/cert.pem", cloud->CaPem());
  // 32 bytes, Base64.
  dev.WriteFile(std::string(kAgentDir) + "/private/credentials.key", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n");
  std::filesystem::create_directories(dev.Path("/var/log"));
  std::filesystem::create_directories(dev.Path("/tmp"));
}

// The device's system bus: a dbus-daemon of the test's own, made the system bus of the
// test and of every program it starts from Start on (DBUS_SYSTEM_BUS_ADDRESS); on it the
// device's services as the run has them: the connection manager's, showing the simulated
// device (platform/cm-dbus), and the host-name service's, announcing each name that
// `hostnamectl set-hostname` gives the device (platform/hostnamed).
class DeviceBus {
 public:
  explicit DeviceBus(const std::filesystem::path& dir)
      : dir_(dir),
        bus_({.dir = dir, .own_names = {"com.orvel.ConnectionManager", "org.freedesktop.hostname1"}}),
        cm_(bus_),
        hostnamed_(bus_) {}

  // Starts the bus and its services, for the device's state as it is now.
  [[nodiscard]] Status Start() {
    std::filesystem::create_directories(dir_);
    if (auto st = bus_.Start(); !st) return st;
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str());
    if (auto st = cm_.Start(); !st) return st;
    return hostnamed_.Start();
  }
  platform::testutil::SimCmBusService& cm() { return cm_; }

 private:
  std::filesystem::path dir_;
  platform::testutil::PrivateBus bus_;
  std::optional<testutil::ScopedEnv> env_;
  platform::testutil::SimCmBusService cm_;
  platform::testutil::SimHostnameBusService hostnamed_;
};

// The agent with `args` on `dev`: the tests' build of it, whose start-up waits are
// shortened to `waits` (the shipped program has a device's waits only), its log at debug
// level in `log_path`, its temporary files on the device.
inline Process::Options Options(const platform::testutil::SimDevice& dev, std::vector<std::string> args,
                                const std::string& log_path, const std::string& waits) {
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string_view kv = *p;
    if (kv.starts_with("TMPDIR=") || kv.starts_with("VRK_LOG_")) continue;
    env.emplace_back(kv);
  }
  env.push_back("TMPDIR=" + dev.Path("/tmp"));
  env.push_back("VRK_LOG_PATH=" + log_path);
  env.push_back("VRK_LOG_LEVEL=debug");
  env.push_back("ORVEL_VRK_AGENT_TEST_WAITS=" + waits);
  args.insert(args.begin(), platform::testutil::SimDevice::BuildDir() + "/tests/orvel-vrk-agent-shortwaits");
  return {.argv = std::move(args), .output = Process::Output::kSeparate, .env = std::move(env)};
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  bool deadline_passed = false;
};

// A command run to its end (at most two minutes).
inline Ran Run(Process::Options options) {
  using namespace std::chrono_literals;
  auto p = Process::Start(std::move(options));
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return {};
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 120s});
  return {e.exit_code, p->out(), p->err(), e.deadline_passed};
}

}  // namespace orvel::e2e::agent_e2e
