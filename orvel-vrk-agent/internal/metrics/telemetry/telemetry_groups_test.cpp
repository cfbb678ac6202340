/*
 * Tests the telemetry groups at two levels: the pure functions that turn samples or a modem record
 * into values are checked against tables, and whole groups run in an environment whose sink
 * records what they send. A group is driven either by Bind and direct collect() calls, which let a
 * test count collections exactly, or by Start, after which the test polls the sink until enough
 * messages have come. Hour-long intervals keep a second timed collection out of a test unless
 * SetInterval asks for it. Final counts are read after Stop, when the group's thread has ended and
 * can add nothing.
 */
#include "orvel-vrk-agent/internal/metrics/telemetry/telemetry_groups.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::metrics::telemetry {
namespace {

using namespace std::chrono_literals;
using sdk::remoteagent::ReportedMetric;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

// "name type value" of each metric.
std::vector<std::string> Texts(const std::vector<ReportedMetric>& msg, std::string_view strip = "") {
  // The type is part of the text, so a metric with the right number but the wrong type fails a
  // comparison too.
  std::vector<std::string> out;
  for (const auto& m : msg) {
    std::string name = m.Name;
    // A name without the prefix stays whole, so a metric sent under an unexpected path shows up in
    // full in the failure message.
    if (!strip.empty() && name.starts_with(strip)) name.erase(0, strip.size());
    out.push_back(name + " " + m.Type + " " + sdk::metric::ValueText(m.Value));
  }
  return out;
}

TEST(AverageSignalLevelTest, MeanWeightToLevel) {
  struct Case {
    std::vector<std::pair<std::string, int>> samples;  // text, count
    float level;
  };
  const Case cases[] = {
      {{{"Good", 20}}, 3.0f},
      {{{"Fair", 10}, {"Poor", 10}}, 1.0f},                          // mean 1.5
      {{{"None/Very Poor", 20}}, 0.0f},                              // unknown texts weigh 3
      {{{"Excellent", 15}, {"Fair", 5}}, 3.0f},                      // mean 0.25
      {{{"Fair", 15}, {"Good", 5}}, 2.0f},                           // mean exactly 0.75
      {{{"Poor", 15}, {"No Signal", 5}}, 0.0f},                      // mean exactly 2.25
      {{{"Poor", 1}, {"Fair", 1}, {"good", 1}, {"Good", 1}}, 1.0f},  // case matters: "good" weighs 3
      {{}, -1.0f},
  };
  for (const Case& c : cases) {
    std::vector<std::string> samples;
    for (const auto& [text, n] : c.samples) samples.insert(samples.end(), n, text);
    // All rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(testing::PrintToString(c.samples));
    EXPECT_EQ(AverageSignalLevel(samples), c.level);
  }
}

// One record with both technologies filled in serves all the cases and only its RAT and strength
// change, so the rows show which half of the record each RAT makes use of. ElementsAre also fixes
// the order of the rows.
TEST(CellularPerformanceRowsTest, RowsByTechnology) {
  edge_model::CellularInfoResp cell;
  cell.Cellular.SignalStrength = "Good";
  auto& lte = cell.Cellular.CellularInfoLTE;
  // The values cover the forms a reading can take: "1300" is read as decimal, "1F" as hexadecimal
  // 31, and "+7" with its sign as 7. An unreadable "N/A" becomes 0 for a measurement (rsrq) but -1
  // for an identifier (enbpci).
  lte.ARFCN = "1300", lte.ECI = "1F", lte.PCI = "N/A", lte.RSRP = "-101", lte.RSRQ = "N/A", lte.SINR = "+7";
  auto& nr = cell.Cellular.CellularInfoNR;
  // The same two defaults hold here: the empty arfcn and the non-hexadecimal nci give -1, the
  // unreadable sinr gives 0.
  nr.ARFCN = "", nr.NCI = "zz", nr.PCI = "12", nr.RSRP = "-90", nr.RSRQ = "-11", nr.SINR = "x";

  cell.Cellular.RAT = "LTE";
  // The nr identifiers are -1 although the record holds a readable nr PCI of "12": under "LTE" the
  // nr half is not consulted, and its rows are sent just to mark it as absent.
  EXPECT_THAT(Texts(CellularPerformanceRows(cell), "telemetryGroup/cellularPerformanceDebug/"),
              ElementsAre("lte/signalLevel int32 3", "lte/rsrp int32 -101", "lte/rsrq int32 0", "lte/sinr int32 7",
                          "lte/eci int32 31", "lte/enbpci int32 -1", "lte/earfcn int32 1300", "nr/signalLevel int32 -1",
                          "nr/nci int32 -1", "nr/gnbpci int32 -1", "nr/nrarfcn int32 -1"));
  cell.Cellular.RAT = "5G";
  // The mirror case: lte/eci is -1 in spite of the readable "1F", while nr/gnbpci now carries 12.
  EXPECT_THAT(Texts(CellularPerformanceRows(cell), "telemetryGroup/cellularPerformanceDebug/"),
              ElementsAre("nr/signalLevel int32 3", "nr/rsrp int32 -90", "nr/rsrq int32 -11", "nr/sinr int32 0",
                          "lte/signalLevel int32 -1", "lte/eci int32 -1", "lte/enbpci int32 -1", "lte/earfcn int32 -1",
                          "nr/nci int32 -1", "nr/gnbpci int32 12", "nr/nrarfcn int32 -1"));
  cell.Cellular.RAT = "5G(NSA)";
  // An unknown strength text gives level 0 for the technology in use, which stays distinct from
  // the -1 of the level that does not apply.
  cell.Cellular.SignalStrength = "Excellent but unknown";
  EXPECT_THAT(Texts(CellularPerformanceRows(cell), "telemetryGroup/cellularPerformanceDebug/"),
              ElementsAre("nr/signalLevel int32 0", "lte/signalLevel int32 -1", "lte/rsrp int32 -101",
                          "lte/rsrq int32 0", "lte/sinr int32 7", "lte/eci int32 31", "lte/enbpci int32 -1",
                          "lte/earfcn int32 1300", "nr/rsrp int32 -90", "nr/rsrq int32 -11", "nr/sinr int32 0",
                          "nr/nci int32 -1", "nr/gnbpci int32 12", "nr/nrarfcn int32 -1"));
  // The RAT is matched exactly, so "lte" and "5g" in lower case yield no rows, just as an
  // unsupported or empty one does.
  for (const char* rat : {"3G", "", "lte", "5g"}) {
    cell.Cellular.RAT = rat;
    EXPECT_THAT(CellularPerformanceRows(cell), IsEmpty()) << rat;
  }
}

// The groups against the fake daemon, fixture kernel files and a stand-in connection
// manager utility below the process's root.
class TelemetryGroupsTest : public testutil::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    // Level "debug" is needed because one test expects the debug line that SetInterval writes.
    log_.emplace(dir_.path() + "/agent.log", "debug");
  }
  void TearDown() override {
    // Released here, while dir_ still exists. Left to the destructor, log_ would go after dir_,
    // since it is declared before it and members are destroyed in reverse order.
    log_.reset();
    FakeDaemonTest::TearDown();
  }
  std::optional<log::LogToFile> log_;

  // The environment of a group logging as `source`, with the configuration `set` makes.
  collector::Environment Env(const char* source, void (*set)(config::Config&) = nullptr) {
    // `set` edits the configuration before the environment is built, because a group copies its
    // section when it binds or starts and would not see a later change. It is a plain function
    // pointer, so the lambdas passed here cannot capture; null keeps the default configuration.
    auto c = std::make_shared<config::Config>();
    if (set) set(*c);
    return {.sink = sink_, .config = c, .network = network_, .interfaces = interfaces_, .log = log::Entry(source)};
  }
  std::string Log() const { return orvel::testutil::ReadFile(dir_.path() + "/agent.log"); }
  // One inner list per message, so the tests also check which metrics travel together.
  std::vector<std::vector<std::string>> Sent() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& msg : sink_.Sent()) out.push_back(Texts(msg));
    return out;
  }
  // Doubled braces are fmt's escape for a single one. The answer lists a second modem with no
  // cellular data, so a group that took its values from any but the first would fail the tests.
  static std::string Cellular(std::string_view status, std::string_view strength) {
    return fmt::format(R"({{"data":[{{"name":"Cellular1","connectionStatus":"{}","cellular":{{"signalStrength":"{}",)"
                       R"("rat":"LTE","lte":{{"rsrp":"N/A","eci":"10"}}}}}},{{"name":"Cellular2"}}]}})",
                       status, strength);
  }

  // In both traffic tests the middle interface is the one that cannot be read, so the rows for
  // WiFi1 prove that a failure does not end the round.
  const std::vector<NetworkInterface> interfaces_ = {{"LAN1", "eth0"}, {"Cellular1", "wwan0"}, {"WiFi1", "wlan0"}};
  orvel::testutil::ScratchDir dir_{"orvel-telemetry"};
  const properties::NetworkData network_;
  helper::RecordingSink sink_;
};

TEST_F(TelemetryGroupsTest, TrafficUsageSendsTheConnectionManagersTotals) {
  // The utility: LAN1 and WiFi1 known, Cellular1 not.
  orvel::testutil::WriteFile(RootPath("/sbin/ov-connect-mgmt"),
                             "#!/bin/sh\n"
                             "case \"$2\" in\n"
                             "  LAN1) printf 'rx: 100 bytes\\ntx: 200 bytes\\n' ;;\n"
                             "  WiFi1) printf 'rx: 5 bytes\\ntx: 18446744073709551615 bytes\\n' ;;\n"
                             "  *) echo 'Err(No such interface)'; exit 1 ;;\n"
                             "esac\n",
                             0755);
  // With an hour between ticks, the started thread can add just its immediate collection within
  // the 20 s wait below.
  const collector::Environment env =
      Env("trafficUsage", [](config::Config& c) { c.DataConsumption.TrafficUsage.Interval = 1h; });
  TelemetryGroupTrafficUsageMonitor group;
  group.Bind(env);
  group.collect();
  // The utility's tx total for WiFi1 is 2^64 - 1, and it is reported as 9223372036854775807, or
  // 2^63 - 1: totals above the signed 64-bit maximum are capped there, not wrapped to a negative
  // or small number.
  EXPECT_THAT(Sent(), ElementsAre(ElementsAre("telemetryGroup/trafficUsage/LAN1/tx uint64 200",
                                              "telemetryGroup/trafficUsage/LAN1/rx uint64 100"),
                                  ElementsAre("telemetryGroup/trafficUsage/WiFi1/tx uint64 9223372036854775807",
                                              "telemetryGroup/trafficUsage/WiFi1/rx uint64 5")));
  EXPECT_THAT(Log(), HasSubstr("[error]<trafficUsage> failed to get interface stats for wwan0: "
                               "failed to read datausage for Cellular1: exit status 1\n"));

  // The thread: a collection at once, then one per interval; Stop ends the long wait.
  ASSERT_TRUE(group.Start(Context(), env));
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return sink_.Sent().size() >= 4; }, 20s));
  group.Stop();
  // Two messages from the direct collect() and two from the thread's first round make 4. The check
  // is exact because Stop has already joined the thread.
  EXPECT_EQ(sink_.Sent().size(), 4u);
  EXPECT_THAT(Log(), HasSubstr("<trafficUsage> trafficUsage monitoring started\n"));
  EXPECT_THAT(Log(), HasSubstr("<trafficUsage> trafficUsage monitoring stopped\n"));
}

TEST_F(TelemetryGroupsTest, TrafficUsageDebugSendsKernelCountersAndFollowsSetInterval) {
  // The values for wlan0 end in a newline and those for eth0 do not; both forms must parse. No
  // files are written for wwan0, which makes it the failing interface.
  for (const auto& [dev, rx, tx] : {std::tuple{"eth0", "1000", "2000"}, std::tuple{"wlan0", "7\n", "8\n"}}) {
    const std::string dir = RootPath(std::string("/sys/class/net/") + dev + "/statistics/");
    orvel::testutil::WriteFile(dir + "rx_bytes", rx);
    orvel::testutil::WriteFile(dir + "tx_bytes", tx);
    // A packet count of 1 differs from all the byte counts used here, so a row filled from the
    // wrong file would not match.
    orvel::testutil::WriteFile(dir + "rx_packets", "1");
    orvel::testutil::WriteFile(dir + "tx_packets", "1");
  }
  TelemetryGroupTrafficUsageDebugMonitor group;
  group.SetInterval(1ms);  // before the thread made its ticker: nothing to re-time
  ASSERT_TRUE(group.Start(
      Context(), Env("trafficUsageDebug", [](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Interval = 1h; })));
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return sink_.Sent().size() >= 2; }, 20s));
  // Exactly two messages are expected, which also shows that the 1 ms given before Start was not
  // kept as the period.
  EXPECT_THAT(Sent(), ElementsAre(ElementsAre("telemetryGroup/trafficUsageDebug/LAN1/tx uint64 2000",
                                              "telemetryGroup/trafficUsageDebug/LAN1/rx uint64 1000"),
                                  ElementsAre("telemetryGroup/trafficUsageDebug/WiFi1/tx uint64 8",
                                              "telemetryGroup/trafficUsageDebug/WiFi1/rx uint64 7")));
  EXPECT_THAT(Log(), HasSubstr("[error]<trafficUsageDebug> failed to get interface stats for wwan0: "
                               "failed to get interface wwan0: "));
  // The hour-long wait is cut short once the ticker exists and is re-timed.
  ASSERT_TRUE(orvel::testutil::WaitFor(
      [&] {
        // Called again on each poll because the first collection runs before the ticker exists,
        // and a call in that gap has no effect. A round sends two messages, so 6 means two more
        // rounds after the first.
        group.SetInterval(1ms);
        return sink_.Sent().size() >= 6;
      },
      20s));
  EXPECT_THAT(Log(), HasSubstr("[debug]<trafficUsageDebug> trafficUsageDebug interval updated to: 1ms\n"));
  group.Stop();
  // Taken after Stop has joined the thread, so the later comparison cannot race with a collection
  // still under way.
  const size_t sent = sink_.Sent().size();
  group.SetInterval(1ms);  // after Stop: no ticker, nothing runs
  group.Stop();
  EXPECT_EQ(sink_.Sent().size(), sent);
  orvel::testutil::ExpectInOrder(Log(),
                                 {"trafficUsageDebug monitoring started", "trafficUsageDebug monitoring stopped"});
}

TEST_F(TelemetryGroupsTest, AvgCellularSignalStrengthReportsEveryTwentySamples) {
  TelemetryGroupAvgCellularSignalStrengthMonitor group;
  // Bound but not started, so that samples are taken by this test alone and can be counted.
  group.Bind(Env("avgCellularSignalStrength"));
  // Samples that do not count: a disabled modem, no strength, no modem, a failed read.
  for (const auto& [status, body] :
       {std::pair{200, Cellular("disabled", "Good")}, std::pair{200, Cellular("connected", "")},
        std::pair{200, std::string(R"({"data":[]})")},
        std::pair{500, std::string(R"({"error":{"code":500,"message":"modem gone"}})")}}) {
    Restart();
    daemon_->Answer(status, body);
    // 25 calls exceed the 20 of a report, so had any of these readings counted as a sample, a
    // message would have been sent.
    for (int i = 0; i < 25; ++i) group.collect();
  }
  EXPECT_THAT(sink_.Sent(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("[error]<avgCellularSignalStrength> failed to get cellular interfaces: "));

  Restart();
  for (int i = 0; i < 15; ++i) daemon_->Answer(200, Cellular("connected", "Excellent"));
  // The last answer serves the requests that follow too, so the first 20 samples are 15
  // "Excellent" and 5 "Fair": mean 5 / 20 = 0.25, level 3.
  daemon_->Answer(200, Cellular("connected", "Fair"));
  // Stopping one short of 20 pins the exact call that reports, and shows that the discarded
  // readings above left the count at zero.
  for (int i = 0; i < 19; ++i) group.collect();
  EXPECT_THAT(sink_.Sent(), IsEmpty());
  group.collect();
  EXPECT_THAT(Sent(), ElementsAre(ElementsAre("telemetryGroup/avgCellularSignalStrength float 3")));
  EXPECT_THAT(Log(), HasSubstr("signal data: [Excellent Excellent"));
  // The next report covers only the samples after the first: twenty "Fair".
  for (int i = 0; i < 20; ++i) group.collect();
  EXPECT_THAT(Sent(), ElementsAre(ElementsAre("telemetryGroup/avgCellularSignalStrength float 3"),
                                  ElementsAre("telemetryGroup/avgCellularSignalStrength float 2")));
}

TEST_F(TelemetryGroupsTest, AvgCellularSignalStrengthSamplesTwentyTimesPerInterval) {
  daemon_->Answer(200, Cellular("connected", "Poor"));
  // An interval of 20 ms: a sample every millisecond.
  TelemetryGroupAvgCellularSignalStrengthMonitor group;
  ASSERT_TRUE(group.Start(Context(), Env("avgCellularSignalStrength", [](config::Config& c) {
                            c.DataTransmission.AvgCellularSignalStrength.Interval = 20ms;
                          })));
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return sink_.Sent().size() >= 2; }, 20s));
  group.Stop();
  // "Poor" weighs 2, and a mean of 2 lies between 1.5 and 2.25, hence level 1.
  EXPECT_THAT(Sent()[0], ElementsAre("telemetryGroup/avgCellularSignalStrength float 1"));
  // Twenty requests per report.
  EXPECT_GE(daemon_->Requests().size(), 40u);
}

TEST_F(TelemetryGroupsTest, CellularPerformanceDebugSendsTheFirstModemAndFollowsSetInterval) {
  daemon_->Answer(200, Cellular("connected", "Fair"));
  TelemetryGroupCellularPerformanceDebugMonitor group;
  ASSERT_TRUE(group.Start(Context(), Env("cellularPerformanceDebug", [](config::Config& c) {
                            c.DataTransmission.CellularPerformanceDebug.Interval = 1h;
                          })));
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return !sink_.Sent().empty(); }, 20s));
  // The expected rows come from the row function, tested on its own above, so this test is about
  // the daemon's answer reaching it intact. The literal row checked afterwards keeps it from
  // merely comparing that function with itself.
  edge_model::CellularInfoResp want;
  want.Cellular.SignalStrength = "Fair";
  want.Cellular.RAT = "LTE";
  want.Cellular.CellularInfoLTE.ECI = "10";
  want.Cellular.CellularInfoLTE.RSRP = "N/A";
  EXPECT_THAT(Sent()[0], ElementsAreArray(Texts(CellularPerformanceRows(want))));
  EXPECT_THAT(Sent()[0], testing::Contains("telemetryGroup/cellularPerformanceDebug/lte/rsrp int32 0"));
  ASSERT_TRUE(orvel::testutil::WaitFor(
      [&] {
        group.SetInterval(1ms);
        // A collection here is a single message, so 3 means the first one and two that followed
        // the new period.
        return sink_.Sent().size() >= 3;
      },
      20s));
  group.Stop();
  // A second Stop must neither block nor cause another request.
  const size_t seen = daemon_->Requests().size();
  group.Stop();
  EXPECT_EQ(daemon_->Requests().size(), seen);
  orvel::testutil::ExpectInOrder(
      Log(), {"cellularPerformanceDebug monitoring started", "cellularPerformanceDebug interval updated to: 1ms",
              "cellularPerformanceDebug monitoring stopped"});
}

TEST_F(TelemetryGroupsTest, StoppedGroupsDoNotStart) {
  TelemetryGroupCellularPerformanceDebugMonitor group;
  group.Stop();  // never started: returns at once
  // Start still reports success after Stop; it just starts no thread. As a running group collects
  // at once, the absence of requests below is the proof.
  ASSERT_TRUE(group.Start(Context(), Env("cellularPerformanceDebug")));
  group.Stop();
  EXPECT_THAT(daemon_->Requests(), IsEmpty());
}

}  // namespace
}  // namespace orvel::agent::metrics::telemetry
