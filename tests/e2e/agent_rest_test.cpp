// The agent's daemon operations against the real daemon on the simulated device: every
// operation over the daemon's socket (kept connections included), the daemon's error
// answers as the agent's callers see them, a script run followed to its end, and a
// reboot refused while that task runs and accepted after it.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "tests/e2e/network_fixture.h"
#include "tests/e2e/process_watch.h"

namespace orvel::e2e {
namespace {

using namespace agent::edge_model;
using namespace std::chrono_literals;
namespace api = agent::api;

// The check comes first: it runs once the daemon of the base has ended.
class AgentRestTest : public procs::NoProcessLeftBehind, public NetworkDaemonTest {};

// The record of an operation that must succeed.
template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(T{});
}

TEST_F(AgentRestTest, DeviceAndNetworkOperations) {
  ASSERT_TRUE(api::Ping());

  EXPECT_EQ(Must(api::GetDeviceInfo()).SerialNumber, "TQX3A2410017");
  EXPECT_FALSE(Must(api::GetHostname()).Hostname.empty());
  EXPECT_EQ(Must(api::GetImageInfo()).BootloaderVersion, "2023.04-krt3-1.2.0");
  CPUResp cpu = Must(api::GetCPUInfo());
  EXPECT_GT(cpu.NumbersOfProcessors, 0);
  EXPECT_EQ(cpu.Usage.PerPercent.size(), static_cast<size_t>(cpu.NumbersOfProcessors));
  EXPECT_EQ(Must(api::GetMemoryInfo()).Unit, "MB");
  Must(api::GetGpsInfoResp());
  DisksInfoResp disks = Must(api::GetDisksInfo());
  ASSERT_FALSE(disks.empty());
  EXPECT_FALSE(disks[0].Name.empty());
  EXPECT_FALSE(Must(api::GetPartitions()).empty());

  EthernetsInfoResp ethernets = Must(api::GetEthernetInfoResp());
  ASSERT_FALSE(ethernets.empty());
  EXPECT_TRUE(ConnectionStatusMap.contains(ethernets[0].ConnectionStatus)) << ethernets[0].ConnectionStatus;
  CellularsInfoResp cellulars = Must(api::GetCellularInfoResp());
  ASSERT_EQ(cellulars.size(), 1u);
  EXPECT_EQ(cellulars[0].Name, "Cellular1");
  WifisInfoResp wifis = Must(api::GetWifiInfoResp());
  ASSERT_FALSE(wifis.empty());
  EXPECT_EQ(wifis[0].Name, "WiFi1");
  Must(api::GetRouteInfoResp());

  // Many calls in a row, on the client's kept connections.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(api::Ping()) << i;
}

TEST_F(AgentRestTest, ScriptRunAndRebootAroundIt) {
  EXPECT_EQ(Must(api::UpdateSecuritySettings({"none"})).FileVerificationMode, "none");

  TaskResp queued = Must(api::RunScript("#!/bin/sh\nsleep 2\necho done\n", "install_run_script.sh", "file"));
  EXPECT_EQ(queued.Name, "upload-and-execute");
  EXPECT_EQ(queued.TriggeredBy, "System");
  ASSERT_FALSE(queued.ID.empty());

  // The reboot is refused while the task is pending or running: the daemon's error
  // answer, with its status.
  ASSERT_EQ(platform::testutil::SimDevice::Which("reboot"), platform::testutil::SimDevice::PlatformBin() + "/reboot");
  Status refused = api::Reboot();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to reboot device: response validation failed: missing required 'data' field in response, raw data: "
            "map[error:map[code:409 message:task is currently in pending or running state, please try again later]], "
            "status code: 409");

  TaskResp now;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        now = Must(api::GetTaskStatus(queued.ID));
        return now.State != kTaskStatePending && now.State != kTaskStateRunning;
      },
      60s));
  EXPECT_EQ(now.State, kTaskStateCompleted);
  EXPECT_EQ(now.Metadata["log"], "done\n");

  ASSERT_TRUE(api::Reboot());
  EXPECT_THAT(dev_.Calls(), ::testing::Contains("reboot"));

  auto unknown = api::GetTaskStatus("task-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "failed to get task status: response validation failed: missing required 'data' field in response, "
            "raw data: map[error:map[code:404 message:task not found]], status code: 404");
}

}  // namespace
}  // namespace orvel::e2e
