// The agent's records decoded from the real daemon's answers: every endpoint the agent
// reads, on the simulated device with its connection manager in the fixture state, and
// a task of upload-and-execute followed to its end.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"
#include "tests/e2e/network_fixture.h"
#include "tests/e2e/process_watch.h"

namespace orvel::e2e {
namespace {

using namespace agent::edge_model;
using namespace std::chrono_literals;

// The check comes first: it runs once the daemon of the base has ended.
class AgentRecordsTest : public procs::NoProcessLeftBehind, public NetworkDaemonTest {
 protected:
  // The record of a successful GET of `path` below /api/v1.
  template <class T>
  T Get(const std::string& path) {
    Answer a = daemon_.Do("GET", "/api/v1" + path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    auto r = DecodeData<T>(a.body);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message()) << "\n" << a.body;
    return r.value_or(T{});
  }
};

TEST_F(AgentRecordsTest, DeviceAnswersDecode) {
  DeviceInfoResp info = Get<DeviceInfoResp>("/device/info/deviceinfo");
  EXPECT_EQ(info.SerialNumber, "TQX3A2410017");
  EXPECT_FALSE(info.ProductSeries.empty());
  EXPECT_FALSE(info.ModelName.empty());

  EXPECT_FALSE(Get<HostnameResp>("/device/info/hostname").Hostname.empty());

  ImageInfoResp image = Get<ImageInfoResp>("/device/info/imageinfo");
  EXPECT_EQ(image.ImageVersion, "KRT3_ME220_LX_1.4.0_Build_24030509");
  EXPECT_EQ(image.BootloaderVersion, "2023.04-krt3-1.2.0");

  CPUResp cpu = Get<CPUResp>("/device/info/cpu");
  EXPECT_GT(cpu.NumbersOfProcessors, 0);
  EXPECT_EQ(cpu.CurrentFrequency, 0);  // null: no cpufreq on the simulated device
  EXPECT_EQ(cpu.Usage.PerPercent.size(), static_cast<size_t>(cpu.NumbersOfProcessors));

  MemoryResp memory = Get<MemoryResp>("/device/info/memory");
  EXPECT_EQ(memory.Unit, "MB");
  EXPECT_GT(memory.Total, 0);
  EXPECT_EQ(memory.Unused, memory.Total - memory.Used);

  Get<GpsInfoResp>("/device/gps");

  DisksInfoResp disks = Get<DisksInfoResp>("/device/disks");
  ASSERT_FALSE(disks.empty());
  EXPECT_FALSE(disks[0].Name.empty());

  PartitionsResp partitions = Get<PartitionsResp>("/device/partitions");
  ASSERT_FALSE(partitions.empty());
  EXPECT_FALSE(partitions[0].Name.empty());
}

TEST_F(AgentRecordsTest, NetworkAnswersDecode) {
  EthernetsInfoResp ethernets = Get<EthernetsInfoResp>("/device/network/ethernets");
  ASSERT_FALSE(ethernets.empty());
  EXPECT_FALSE(ethernets[0].DeviceName.empty());
  EXPECT_TRUE(ConnectionStatusMap.contains(ethernets[0].ConnectionStatus)) << ethernets[0].ConnectionStatus;

  CellularsInfoResp cellulars = Get<CellularsInfoResp>("/device/network/cellulars");
  ASSERT_EQ(cellulars.size(), 1u);
  EXPECT_EQ(cellulars[0].Name, "Cellular1");
  EXPECT_EQ(cellulars[0].NetworkType, "wan");
  EXPECT_FALSE(cellulars[0].Cellular.SignalStrength.empty());
  EXPECT_EQ(cellulars[0].Cellular.CellularInfoLTE.ECI, "");  // the daemon has no source for it

  WifisInfoResp wifis = Get<WifisInfoResp>("/device/network/wifis");
  ASSERT_FALSE(wifis.empty());
  EXPECT_EQ(wifis[0].Name, "WiFi1");

  Get<RouteInfoResp>("/device/network/route");
}

TEST_F(AgentRecordsTest, SecuritySettingsAndTaskDecode) {
  Answer set = daemon_.Do("PATCH", "/api/v1/security/settings", ToJson(SecuritySettingsResp{"none"}).dump());
  ASSERT_EQ(set.status, 200) << set.body;
  auto settings = DecodeData<SecuritySettingsResp>(set.body);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->FileVerificationMode, "none");

  const std::string script = dev_.Path("/install_run_script.sh");
  dev_.WriteFile("/install_run_script.sh", "#!/bin/sh\necho done\n");
  Answer queued = daemon_.Upload("/api/v1/system/upload-and-execute?mode=file", {"file=@" + script});
  ASSERT_EQ(queued.status, 202) << queued.body;
  auto task = DecodeData<TaskResp>(queued.body);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->State, kTaskStatePending);
  EXPECT_EQ(task->Name, "upload-and-execute");
  EXPECT_EQ(task->TriggeredBy, "System");
  EXPECT_EQ(task->ID.size(), std::string("task-").size() + 36) << task->ID;
  EXPECT_GT(task->TaskConfig.TimeoutMinutes, 0);

  TaskResp now;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        now = Get<TaskResp>("/system/tasks/" + task->ID);
        return now.State != kTaskStatePending && now.State != kTaskStateRunning;
      },
      60s));
  EXPECT_EQ(now.State, kTaskStateCompleted);
  EXPECT_EQ(now.Metadata["log"], "done\n");
  EXPECT_FALSE(now.EndTime.empty());

  // The daemon's error envelope carries no "data": the zero record (the REST client
  // refuses such answers before decoding).
  Answer missing = daemon_.Do("GET", "/api/v1/system/tasks/task-unknown");
  EXPECT_EQ(missing.status, 404);
  auto none = DecodeData<TaskResp>(missing.body);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, "");
}

}  // namespace
}  // namespace orvel::e2e
