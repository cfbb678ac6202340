// The device information resources in the real daemon, over its own socket: the
// summary of the simulated device, and a rename of the host by a daemon that runs in a
// UTS namespace of its own (this machine's name never changes).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using platform::testutil::SimDevice;
using platform::testutil::SimDaemon;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kHosts = "127.0.0.1\tlocalhost\n127.0.1.1\tdevice\n::1\tlocalhost ip6-localhost\n";

std::string MachineName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// {status, parsed body} of one request to `daemon`.
std::pair<int, json> Call(const SimDaemon& daemon, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  SimDaemon::Answer a = daemon.Do(method, path, body);
  return {a.status, a.Json()};
}

TEST(DaemonInfoTest, SummaryShowsTheSimulatedDevice) {
  SimDevice dev;
  dev.WriteFile("/etc/hosts", kHosts);
  SimDaemon daemon(dev);
  ASSERT_TRUE(daemon.ready());

  auto [status, body] = Call(daemon, "GET", "/api/v1/device/info");
  ASSERT_EQ(status, 200) << body;
  const json& data = body["data"];
  EXPECT_EQ(data["deviceInfo"]["serialNumber"], "TQX3A2410017");
  EXPECT_EQ(data["imageInfo"]["imageVersion"], "KRT3_ME220_LX_1.4.0_Build_24030509");
  EXPECT_EQ(data["imageInfo"]["bootloaderVersion"], "2023.04-krt3-1.2.0");
  EXPECT_EQ(data["hostname"]["name"], MachineName());
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t total_kb = 0;
  meminfo >> key >> total_kb;
  EXPECT_EQ(data["memory"]["total"], total_kb / 1024);
  EXPECT_EQ(data["cpu"]["numbersOfProcessors"], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_TRUE(data["cpu"]["currentFrequency"].is_null());  // no cpufreq on the simulated device

  // Each information route answers.
  for (const char* route : {"cpu", "cpu/usage", "memory", "memory/usage", "hostname", "deviceinfo", "imageinfo"}) {
    EXPECT_EQ(Call(daemon, "GET", std::string("/api/v1/device/info/") + route).first, 200) << route;
  }

  // A line break never reaches /etc/hosts.
  auto [refused, error] = Call(daemon, "PATCH", "/api/v1/device/info/hostname", R"({"name":"bad\nname"})");
  EXPECT_EQ(refused, 400);
  EXPECT_EQ(error["error"]["message"],
            "Key: 'Info.Name' Error:Field validation for 'Name' failed on the 'hostname' tag");
  EXPECT_EQ(dev.ReadFile("/etc/hosts"), kHosts);
}

TEST(DaemonInfoTest, HostnameIsSetInsideItsOwnUtsNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  const std::string machine = MachineName();
  SimDevice dev;
  dev.WriteFile("/etc/hosts", kHosts);
  dev.WriteFile("/platform/systemctl/units.json",
                R"({"orvel-hostname.service": {"enabled": "disabled", "active": "inactive"}})");
  // In the test's own namespace, the machine's, the stand-in refuses.
  auto refused = Process::Start({.argv = {"hostnamectl", "set-hostname", "--", "orvel-renamed"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Wait().exit_code, 1) << refused->out();
  EXPECT_EQ(MachineName(), machine);
  {
    SimDaemon daemon(dev, {"unshare", "--uts"});
    ASSERT_TRUE(daemon.ready());
    // Automatic naming is off already; switching it off again is harmless.
    auto [status, body] =
        Call(daemon, "PATCH", "/api/v1/device/info/hostname", R"({"name":"orvel-renamed","autoSync":false})");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, json({{"data", {{"name", "orvel-renamed"}, {"autoSync", false}}}}));
    EXPECT_EQ(Call(daemon, "GET", "/api/v1/device/info/hostname").second["data"]["name"], "orvel-renamed");
    EXPECT_EQ(Call(daemon, "GET", "/api/v1/device/info").second["data"]["hostname"]["name"], "orvel-renamed");
    EXPECT_EQ(dev.ReadFile("/etc/hosts"),
              "127.0.0.1\tlocalhost\n127.0.1.1 orvel-renamed\n::1 orvel-renamed\n");

    // The longest name the kernel allows, 64 characters, reads back.
    const std::string longest = std::string(31, 'a') + "." + std::string(32, 'b');
    std::tie(status, body) = Call(daemon, "PATCH", "/api/v1/device/info/hostname", json({{"name", longest}}).dump());
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["data"]["name"], longest);
    EXPECT_EQ(Call(daemon, "GET", "/api/v1/device/info/hostname").second["data"]["name"], longest);
  }
  EXPECT_EQ(MachineName(), machine);
  EXPECT_THAT(dev.Calls(), ::testing::Contains("hostnamectl set-hostname -- orvel-renamed"));
}

}  // namespace
}  // namespace orvel::e2e
