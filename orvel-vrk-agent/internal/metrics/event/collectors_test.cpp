// The storage, SIM and modem, and CPU temperature checks, one check at a time, against
// the fake daemon and fixture files below the process's root.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/root.h"
#include "common/testing/testing.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::event {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = EventManager::Clock;

class Collectors : public testutil::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    root_ = RootDir();
    for (const char* dir : {"/var/lib/orvel-vrk-agent", "/sys", "/log"}) std::filesystem::remove_all(root_ + dir);
    std::filesystem::create_directories(root_ + "/var/lib/orvel-vrk-agent");
    std::filesystem::create_directories(root_ + "/log");
    ::setenv("VRK_LOG_PATH", (root_ + "/log/agent.log").c_str(), 1);
    log::Setup();
  }

  std::unique_ptr<EventManager> Manager() { return Manager(EventManager::Options{}); }
  std::unique_ptr<EventManager> Manager(EventManager::Options opts) {
    opts.wall_now = [this] { return wall_; };
    auto m = std::make_unique<EventManager>(std::move(opts));
    m->Bind({.sink = sink_, .config = config_, .network = network_, .log = log::Entry("event")});
    return m;
  }
  // The events sent since the last Forget.
  std::vector<sdk::remoteagent::Event> Events() const {
    auto all = sink_.Events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
  }
  void Forget() { mark_ = sink_.Events().size(); }
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(std::get<std::string>(e.Value));
    return out;
  }
  std::vector<std::string> Tags() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.TagName);
    return out;
  }
  std::string Log() const { return orvel::testutil::ReadFile(root_ + "/log/agent.log"); }
  std::string Path(std::string_view device_path) const { return root_ + std::string(device_path); }

  std::string root_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  const metrics::properties::NetworkData network_;
  helper::RecordingSink sink_;
  size_t mark_ = 0;
  std::chrono::system_clock::time_point wall_ = std::chrono::sys_days{std::chrono::March / 5 / 2024} + 9h + 7min;
};

std::string Disk(std::string_view name, bool system, bool supported, std::string_view status) {
  return fmt::format(
      R"({{"name":"{}","systemDisk":{},"health":{{"supported":{},"status":"{}","lifetimeUsed":"10%"}}}})", name, system,
      supported, status);
}
std::string Data(const std::vector<std::string>& items) {
  return fmt::format(R"({{"data":[{}]}})", fmt::join(items, ","));
}
std::string Partition(std::string_view name, int64_t used, int64_t free) {
  return fmt::format(R"({{"name":"{}","usage":{{"total":{},"used":{},"free":{}}}}})", name, used + free, used, free);
}

// Storage health.

TEST_F(Collectors, StorageHealthReportsAWornSystemDiskAtEveryCheck) {
  daemon_->Answer(200, Data({Disk("sda", false, true, "Critical"), Disk("mmcblk1", true, false, "Critical"),
                             Disk("mmcblk0", true, true, "Urgent"), Disk("mmcblk2", true, true, "Critical"),
                             Disk("mmcblk3", true, true, "urgent")}));
  auto m = Manager();
  m->collectStorageHealth();
  m->collectStorageHealth();
  EXPECT_THAT(Values(), ElementsAre("The system storage (mmcblk0) is nearing its lifespan (90-100% used)",
                                    "The system storage (mmcblk2) has reached its maximum lifespan (100%+ used)",
                                    "The system storage (mmcblk0) is nearing its lifespan (90-100% used)",
                                    "The system storage (mmcblk2) has reached its maximum lifespan (100%+ used)"));
  auto events = Events();
  EXPECT_EQ(events[0].TagName, "Storage near end-of-life (90-100% used)");
  EXPECT_EQ(events[0].Severity, "Warning");
  EXPECT_EQ(events[1].TagName, "Storage end-of-life reached (100%+ lifetime used)");
  EXPECT_EQ(events[1].Severity, "Alert");
  EXPECT_EQ(events[1].SrcName, "System health");
  EXPECT_EQ(daemon_->Requests().at(0).target, "/api/v1/device/disks");

  Restart();
  daemon_->Answer(500, R"({"error":{"code":500,"message":"boom"}})");
  m->collectStorageHealth();
  EXPECT_EQ(Events().size(), 4u);
  EXPECT_THAT(Log(), HasSubstr("[error]<event> Failed to get disks info: failed to get disk info: "));
}

// Storage usage: which partitions count and which band a reading falls in.

TEST_F(Collectors, StorageUsageOfTheSystemDisksDataPartitions) {
  struct Case {
    const char* name;
    std::vector<std::string> partitions;
    std::string tag;  // "" when no event
  };
  const std::vector<Case> cases = {
      {"exactly 95", {Partition("mmcblk0p3", 50, 0), Partition("mmcblk0p4", 45, 5)}, "Storage usage alarm (95% used)"},
      {"exactly 85", {Partition("mmcblk0p3", 85, 15)}, "Storage usage alarm (85% used)"},
      {"below 85", {Partition("mmcblk0p4", 849, 151)}, ""},
      {"partition 13 and other disks do not count",
       {Partition("mmcblk0p3", 10, 90), Partition("mmcblk0p13", 1000, 0), Partition("mmcblk1p3", 1000, 0),
        Partition("mmcblk0p1", 1000, 0)},
       ""},
      {"a total of 0 skips the check", {Partition("mmcblk0p3", 0, 0), Partition("mmcblk0p1", 100, 0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Forget();
    daemon_->Answer(200, Data({Disk("sda", false, true, "Good"), Disk("mmcblk0", true, true, "Good")}));
    daemon_->Answer(200, Data(c.partitions));
    auto m = Manager();
    m->collectStorageUsage(Clock::now());
    if (c.tag.empty()) {
      EXPECT_TRUE(Events().empty());
      continue;
    }
    EXPECT_THAT(Tags(), ElementsAre(c.tag));
    EXPECT_THAT(Values()[0], HasSubstr("The system storage (mmcblk0) usage has reached"));
    ASSERT_EQ(daemon_->Requests().size(), 2u);
    EXPECT_EQ(daemon_->Requests()[1].target, "/api/v1/device/partitions");
  }

  // A system disk without health support is not checked at all.
  Restart();
  daemon_->Answer(200, Data({Disk("mmcblk0", true, false, "Good")}));
  Manager()->collectStorageUsage(Clock::now());
  EXPECT_EQ(daemon_->Requests().size(), 1u);

  Restart();
  daemon_->Answer(200, Data({Disk("mmcblk0", true, true, "Good")}));
  daemon_->Answer(503, "");
  Manager()->collectStorageUsage(Clock::now());
  EXPECT_THAT(Log(), HasSubstr("Failed to get partitions info: failed to get partitions: "));
}

// The usage checks against a daemon whose partition usage the test sets between checks.
class StorageUsageBackoff : public Collectors {
 protected:
  std::unique_ptr<EventManager> UsageManager() {
    EventManager::Options opts;
    opts.daemon.GetDisksInfo = [] { return edge_model::DisksInfoResp{{"mmcblk0", true, {true, "Good", ""}}}; };
    opts.daemon.GetPartitions = [this] { return edge_model::PartitionsResp{{"mmcblk0p3", {100, used_, 100 - used_}}}; };
    return Manager(std::move(opts));
  }
  int64_t used_ = 0;
  const Clock::time_point t0_ = Clock::now();
};

// With the defaults and the usage above 95 %: alarms at hours 0 to 4, back-off from the
// fifth reading with delays of 1, 2, 4, 8, 16 hours and then the 24-hour cap. A reading
// below releases the band only an interval after the last reading above.
TEST_F(StorageUsageBackoff, WorkedExampleAndRelease) {
  auto m = UsageManager();
  used_ = 96;
  std::vector<int> sent_at;
  for (int h = 0; h <= 84; ++h) {
    size_t before = Events().size();
    m->collectStorageUsage(t0_ + std::chrono::hours(h));
    if (Events().size() > before) sent_at.push_back(h);
  }
  EXPECT_THAT(sent_at, ElementsAre(0, 1, 2, 3, 4, 5, 7, 11, 19, 35, 59, 83));
  EXPECT_THAT(Tags(), ::testing::Each(std::string("Storage usage alarm (95% used)")));

  // Below 95 %: not yet an interval after the last reading above, then released.
  used_ = 50;
  m->collectStorageUsage(t0_ + 84h + 59min);
  used_ = 96;
  m->collectStorageUsage(t0_ + 85h);  // still in back-off: next report at hour 107
  EXPECT_EQ(Events().size(), sent_at.size());
  used_ = 50;
  m->collectStorageUsage(t0_ + 86h);
  used_ = 96;
  m->collectStorageUsage(t0_ + 86h + 10min);  // released: a fresh band sends at once
  EXPECT_EQ(Events().size(), sent_at.size() + 1);
}

// With a threshold of 1 the first reading enters back-off and is still sent; a check
// exactly at the next report time sends. At 95 % the 85 band counts as left.
TEST_F(StorageUsageBackoff, ThresholdOneAndTheBandsApart) {
  config_->Events.StorageUsage.Backoff.Threshold = 1;
  config_->Events.StorageUsage.Interval = 10min;
  auto m = UsageManager();
  used_ = 90;
  m->collectStorageUsage(t0_);
  m->collectStorageUsage(t0_ + 9min);
  m->collectStorageUsage(t0_ + 10min);  // next report: 10 minutes × 2^0
  m->collectStorageUsage(t0_ + 29min);  // next report: 10 minutes × 2^1 after the last
  m->collectStorageUsage(t0_ + 30min);
  EXPECT_EQ(Events().size(), 3u);
  used_ = 95;
  m->collectStorageUsage(t0_ + 40min);  // the 85 band is left and, an interval after its last reading, released
  used_ = 85;
  m->collectStorageUsage(t0_ + 41min);
  EXPECT_THAT(Tags(), ElementsAre("Storage usage alarm (85% used)", "Storage usage alarm (85% used)",
                                  "Storage usage alarm (85% used)", "Storage usage alarm (95% used)",
                                  "Storage usage alarm (85% used)"));
}

// A factor of 0 makes the delay 0 after the first report in back-off; a huge factor stays
// at the cap rather than wrapping around into the past.
TEST_F(StorageUsageBackoff, ExtremeFactors) {
  config_->Events.StorageUsage.Backoff.Threshold = 1;
  config_->Events.StorageUsage.Backoff.Factor = 0;
  auto m = UsageManager();
  used_ = 99;
  m->collectStorageUsage(t0_);  // enters back-off, next after 1 hour
  m->collectStorageUsage(t0_ + 30min);
  m->collectStorageUsage(t0_ + 1h);  // delay 0 from here on
  m->collectStorageUsage(t0_ + 1h + 1s);
  EXPECT_EQ(Events().size(), 3u);

  Forget();
  config_->Events.StorageUsage.Backoff.Factor = 1e300;
  m = UsageManager();
  for (int h = 0; h < 200; h += 1) m->collectStorageUsage(t0_ + std::chrono::hours(h));
  EXPECT_EQ(Events().size(), 1u + 1u + 199u / 24u);  // hour 0, hour 1, then every 24 hours
}

// SIM and modem changes.

std::string Cellular(std::string_view name, int slot, std::string_view imsi, std::string_view imei) {
  return fmt::format(R"({{"name":"{}","cellular":{{"simSlot":{},"imsi":"{}","imei":"{}"}}}})", name, slot, imsi, imei);
}

TEST_F(Collectors, FirstCheckRecordsWithoutEvents) {
  daemon_->Answer(200, Data({Cellular("wwan1", 1, "", "8600"), Cellular("wwan0", 1, "46692", "3521"),
                             Cellular("wwan2", 1, "", "")}));
  Manager()->collectImsiImeiChange();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(daemon_->Requests().at(0).target, "/api/v1/device/network/cellulars");
  const std::string file = Path("/var/lib/orvel-vrk-agent/cellular.json");
  const std::string seen = TimeRFC3339Local(std::chrono::floor<std::chrono::seconds>(wall_));
  EXPECT_EQ(orvel::testutil::ReadFile(file), fmt::format(R"({{
  "interfaces": {{
    "wwan0": {{
      "sims": [
        {{
          "slot": 1,
          "imsi": "46692",
          "lastSeen": "{0}"
        }}
      ],
      "modem": {{
        "imei": "3521",
        "lastSeen": "{0}"
      }}
    }},
    "wwan1": {{
      "sims": [],
      "modem": {{
        "imei": "8600",
        "lastSeen": "{0}"
      }}
    }}
  }}
}})",
                                                         seen));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(Collectors, ChangesAreReportedOncePerSlotAndModem) {
  auto m = Manager();
  auto check = [&](std::vector<std::string> cells) {
    Restart();
    daemon_->Answer(200, Data(cells));
    m->collectImsiImeiChange();
  };
  check({Cellular("wwan0", 1, "111", "AAA"), Cellular("wwan1", 1, "900", "ZZZ")});
  check({Cellular("wwan0", 1, "222", "BBB")});  // both changed; wwan1 gone from the device
  check({Cellular("wwan0", 2, "222", "BBB")});  // the SIM moved to a new slot: recorded only
  check({Cellular("wwan0", 1, "", "BBB")});     // no SIM: the slot records stay
  check({Cellular("wwan0", 1, "333", "")});     // a new SIM in slot 1, compared with 222
  check({Cellular("wwan0", 1, "333", "BBB"), Cellular("wwan1", 1, "", "")});
  EXPECT_THAT(Tags(), ElementsAre("SIM card change", "Cellular modem change", "SIM card change"));
  EXPECT_THAT(
      Values(),
      ElementsAre("SIM card Change Detected. Interface: wwan0, SIM Slot: 1, Previous IMSI ID: 111, New IMSI ID: 222",
                  "Cellular Modem Change Detected. Interface: wwan0, Previous Modem ID: AAA, New Modem ID: BBB",
                  "SIM card Change Detected. Interface: wwan0, SIM Slot: 1, Previous IMSI ID: 222, New IMSI ID: 333"));
  EXPECT_EQ(Events()[0].SrcName, "Security");
  EXPECT_EQ(Events()[0].Severity, "Alert");

  auto state = DecodeCellularState(orvel::testutil::ReadFile(Path("/var/lib/orvel-vrk-agent/cellular.json")));
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_EQ(state->Interfaces.size(), 2u);
  const auto& wwan0 = state->Interfaces.at("wwan0");
  ASSERT_EQ(wwan0.SIMs.size(), 2u);
  EXPECT_EQ(wwan0.SIMs[0].Slot, 1);
  EXPECT_EQ(wwan0.SIMs[0].IMSI, "333");
  EXPECT_EQ(wwan0.SIMs[1].Slot, 2);
  EXPECT_EQ(wwan0.SIMs[1].IMSI, "222");
  EXPECT_EQ(state->Interfaces.at("wwan1").Modem.IMEI, "ZZZ");  // kept while gone
}

// A file that cannot be read as the records is a fresh start: nothing is reported and
// the file is written anew; a failed daemon request leaves the file untouched.
TEST_F(Collectors, UnreadableStateStartsAfresh) {
  const std::string file = Path("/var/lib/orvel-vrk-agent/cellular.json");
  for (std::string_view bad : {"{\"interfaces\": {\"wwan0\": {\"sims\": [{\"slot\": \"1\"}]}}}", "{\"interf", "[]"}) {
    SCOPED_TRACE(bad);
    Restart();
    Forget();
    orvel::testutil::WriteFile(file, bad);
    daemon_->Answer(200, Data({Cellular("wwan0", 1, "999", "CCC")}));
    Manager()->collectImsiImeiChange();
    EXPECT_TRUE(Events().empty());
    auto state = DecodeCellularState(orvel::testutil::ReadFile(file));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->Interfaces.at("wwan0").SIMs.at(0).IMSI, "999");
  }
  EXPECT_THAT(Log(), HasSubstr("[error]<event> Failed to unmarshal cellular state: json: cannot read a text into "
                               "field SIMRecord.slot (a 32-bit whole number)"));
  EXPECT_THAT(Log(), HasSubstr("[error]<event> Failed to unmarshal cellular state: json: cannot read an array into "
                               "an object"));

  Restart();
  daemon_->Answer(500, R"({"error":{"code":500,"message":"boom"}})");
  const std::string before = orvel::testutil::ReadFile(file);
  Manager()->collectImsiImeiChange();
  EXPECT_EQ(orvel::testutil::ReadFile(file), before);
  EXPECT_THAT(Log(), HasSubstr("Failed to get cellulars info: failed to get cellular info: "));

  // The records cannot be written: logged, the check carries on.
  std::filesystem::remove_all(Path("/var/lib/orvel-vrk-agent"));
  Restart();
  daemon_->Answer(200, Data({Cellular("wwan0", 1, "999", "CCC")}));
  Manager()->collectImsiImeiChange();
  EXPECT_THAT(Log(), HasSubstr("[error]<event> Failed to write cellular state file: open "));
}

// CPU temperature.

class CpuTemperature : public Collectors {
 protected:
  void SetUp() override {
    Collectors::SetUp();
    table_ = config::ThermalConfigMap();
    table_["KX-UNSUPPORTED"] = {false, "thermal_zone0", "trip_point_0_temp"};
  }
  std::unique_ptr<EventManager> ThermalManager(std::string_view series) {
    Restart();
    daemon_->Answer(200, fmt::format(R"({{"data":{{"serialNumber":"TQX1","productSeries":"{}"}}}})", series));
    EventManager::Options opts;
    opts.thermal_table = &table_;
    auto m = Manager(std::move(opts));
    m->initThermalZonePaths();
    m->setCPUTempThreshold(m->determineCPUTempThreshold());
    return m;
  }
  void SetTemp(std::string_view milli, std::string_view zone = "thermal_zone0") {
    orvel::testutil::WriteFile(Path("/sys/class/thermal/") + std::string(zone) + "/temp", milli);
  }
  std::map<std::string, config::ThermalConfig> table_;
};

TEST_F(CpuTemperature, ZoneAndThresholdByProductSeries) {
  SetTemp("45000\n");
  orvel::testutil::WriteFile(Path("/sys/class/thermal/thermal_zone0/trip_point_0_temp"), "105000\n");
  orvel::testutil::WriteFile(Path("/sys/class/thermal/thermal_zone0/trip_point_1_temp"), "  +98999 C\n");
  const std::string zone0 = Path("/sys/class/thermal/thermal_zone0");
  struct Case {
    const char* series;
    int config_threshold;
    std::string temp_path;
    std::string shutdown_path;
    int threshold;
  };
  const std::vector<Case> cases = {
      {"KX-10A-KX-20A", 0, zone0 + "/temp", zone0 + "/trip_point_0_temp", 95},
      {"KX-30A", 0, zone0 + "/temp", zone0 + "/trip_point_1_temp", 88},
      {"KX-10A-KX-20A", 70, zone0 + "/temp", zone0 + "/trip_point_0_temp", 70},
      {"KX-80A", 0, "", "", 80},  // no thermal_zone1: no paths, the fallback
      {"KX-UNSUPPORTED", 0, "", "", 80},
      {"KX-99", 0, "", "", 80},
      {"", 0, "", "", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    config_->Events.CpuTemperature.Threshold = c.config_threshold;
    auto m = ThermalManager(c.series);
    EXPECT_EQ(m->thermalZoneTempPath(), c.temp_path);
    EXPECT_EQ(m->thermalZoneShutdownPath(), c.shutdown_path);
    EXPECT_EQ(m->cpuTempThreshold(), c.threshold);
  }
  EXPECT_EQ(daemon_->Requests().at(0).target, "/api/v1/device/info/deviceinfo");
  orvel::testutil::ExpectInOrder(Log(), {"Using CPU temp threshold from shutdown temp: 95°C (shutdown: 105°C)",
                                         "Using CPU temp threshold from config: 70°C",
                                         "Product series 'KX-UNSUPPORTED' does not support thermal monitoring",
                                         "Product series 'KX-99' not in thermal config map",
                                         "Product series is empty, thermal monitoring may not work"});

  // A missing or unreadable trip point leaves the temperature check working, with the
  // fallback threshold.
  std::filesystem::remove(Path("/sys/class/thermal/thermal_zone0/trip_point_0_temp"));
  config_->Events.CpuTemperature.Threshold = 0;
  auto m = ThermalManager("KX-10A-KX-20A");
  EXPECT_EQ(m->thermalZoneTempPath(), zone0 + "/temp");
  EXPECT_EQ(m->thermalZoneShutdownPath(), "");
  EXPECT_EQ(m->cpuTempThreshold(), 80);
  orvel::testutil::WriteFile(Path("/sys/class/thermal/thermal_zone0/trip_point_1_temp"), "hot\n");
  EXPECT_EQ(ThermalManager("KX-30A")->cpuTempThreshold(), 80);
  EXPECT_THAT(Log(), HasSubstr("[warning]<event> Failed to parse shutdown temp: expected integer"));
}

// An episode: the first alert at the reading that opens it, repeats at 5, 10, 20 ...
// minutes announcing the next, kept open between threshold minus hysteresis and the
// threshold, closed below that.
TEST_F(CpuTemperature, AlertEpisode) {
  SetTemp("20000\n");
  config_->Events.CpuTemperature.Threshold = 80;
  auto m = ThermalManager("KX-80A");  // no thermal_zone1
  EXPECT_EQ(m->thermalZoneTempPath(), "");
  m->collectCPUTemperature(Clock::now());
  EXPECT_THAT(Log(), HasSubstr("Failed to get CPU temperature: thermal zone not initialized"));

  m = ThermalManager("KX-10A-KX-20A");
  const Clock::time_point t0 = Clock::now();
  auto at = [&](std::chrono::seconds since, std::string_view milli) {
    SetTemp(milli);
    m->collectCPUTemperature(t0 + since);
  };
  at(0s, "79999");
  at(10s, "80000");          // opens the episode
  at(5min, "95000");         // 4m50s after the first alert: nothing
  at(5min + 10s, "95000");   // repeat, next in 10 minutes
  at(6min, "76000");         // between: open, nothing
  at(15min, "75000");        // at threshold minus hysteresis: still open
  at(15min + 10s, "81500");  // 10 minutes since the last alert
  at(16min, "74999");        // closes
  at(17min, "80000");        // a new episode
  SetTemp("garbage");
  m->collectCPUTemperature(t0 + 18min);
  EXPECT_THAT(Values(), ElementsAre("CPU temperature is 80°C, exceeding threshold 80°C",
                                    "CPU temperature is 95°C, exceeding threshold 80°C. Next alert in 10m0s",
                                    "CPU temperature is 81°C, exceeding threshold 80°C. Next alert in 20m0s",
                                    "CPU temperature is 80°C, exceeding threshold 80°C"));
  EXPECT_EQ(Events()[0].TagName, "CPU Temperature Too High");
  EXPECT_EQ(Events()[0].SrcName, "System health");
  orvel::testutil::ExpectInOrder(Log(), {"[warning]<event> CPU temperature alert: 80°C (threshold: 80°C)",
                                         "[info]<event> CPU temperature back to normal: 74°C (threshold: 80°C)",
                                         "[error]<event> Failed to get CPU temperature: failed to parse temperature: "
                                         "expected integer"});

  // Hysteresis 0 closes at the first reading below the threshold.
  Forget();
  config_->Events.CpuTemperature.Hysteresis = 0;
  at(20min, "80000");        // the episode of minute 17 goes on
  at(20min + 10s, "79000");  // closes
  at(20min + 20s, "80000");  // a new episode
  EXPECT_EQ(Values().size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("CPU temperature back to normal: 79°C (threshold: 80°C)"));
}

// A long episode with a large factor stays at the cap: every repeat announces the
// maximum and comes once per maximum.
TEST_F(CpuTemperature, RepeatsStayAtTheCap) {
  SetTemp("90000");
  config_->Events.CpuTemperature.Threshold = 80;
  config_->Events.CpuTemperature.Backoff.Factor = 10;
  config_->Events.CpuTemperature.Backoff.Initial = 1h;
  config_->Events.CpuTemperature.Backoff.Max = 2h + 29s;
  auto m = ThermalManager("KX-10A-KX-20A");
  const Clock::time_point t0 = Clock::now();
  for (int step = 0; step <= 60; ++step) m->collectCPUTemperature(t0 + step * (2h + 29s));
  ASSERT_EQ(Values().size(), 61u);
  EXPECT_EQ(Values()[1], "CPU temperature is 90°C, exceeding threshold 80°C. Next alert in 2h0m0s");
  EXPECT_EQ(Values()[60], Values()[1]);
  m->collectCPUTemperature(t0 + 60 * (2h + 29s) + 2h);
  EXPECT_EQ(Values().size(), 61u);
}

}  // namespace
}  // namespace orvel::agent::event
