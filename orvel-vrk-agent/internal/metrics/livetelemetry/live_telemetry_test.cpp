/*
 * Runs the telemetry monitor with its real thread against a fake daemon and checks three things:
 * the messages in a recording sink, the paths requested and the text of the log file. Answers are
 * queued in the order in which the monitor will read, starting with the disk list that Start
 * needs. Tests that want a single collection use an interval of one hour, while those about
 * ticking use a fallback of one millisecond. Since collections happen on another thread, a test
 * first waits for an effect and then stops the monitor before it compares results.
 */
#include "orvel-vrk-agent/internal/metrics/livetelemetry/live_telemetry.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::livetelemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
namespace remoteagent = orvel::sdk::remoteagent;

// The system disk comes second, so taking the first disk in the list would choose the wrong one.
// Tests whose Start succeeds queue this as their first answer.
constexpr char kDisks[] = R"({"data":[{"name":"mmcblk1","systemDisk":false},)"
                          R"({"name":"mmcblk0","systemDisk":true}]})";

class LiveTelemetryTest : public testutil::FakeDaemonTest {
 protected:
  // The log opens once the base fixture is ready and is closed before that fixture is torn down;
  // Log() reads the file while it is still open.
  void SetUp() override {
    FakeDaemonTest::SetUp();
    log_file_.emplace(dir_ / "agent.log");
  }
  void TearDown() override {
    log_file_.reset();
    FakeDaemonTest::TearDown();
  }
  std::optional<log::LogToFile> log_file_;

  // The messages sent, each as its metrics' texts.
  std::vector<std::vector<std::string>> Sent() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& msg : sink_->Sent()) {
      out.emplace_back();
      for (const auto& m : msg) out.back().push_back(remoteagent::DebugText(m));
    }
    return out;
  }
  // This counts messages, not metrics: one disk message may carry three values. It returns false
  // after 20 seconds, which the callers turn into a test failure.
  bool WaitSent(size_t n) {
    return orvel::testutil::WaitFor([&] { return sink_->Sent().size() >= n; }, 20s);
  }
  std::string Log() const { return orvel::testutil::ReadFile(dir_ / "agent.log"); }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : daemon_->Requests()) out.push_back(r.target);
    return out;
  }

  orvel::testutil::ScratchDir dir_{"orvel-live"};
  // The sink sits behind a pointer so that a table test can give each case an empty one. Replace
  // it only when no monitor is running, since a monitor keeps the address it got at Start.
  std::unique_ptr<helper::RecordingSink> sink_ = std::make_unique<helper::RecordingSink>();
  const metrics::properties::NetworkData network_;

  // The environment of live telemetry for `interfaces`, asked for `keys` every `interval`.
  metrics::collector::Environment Env(std::vector<NetworkInterface> interfaces, std::vector<std::string> keys,
                                      std::chrono::nanoseconds interval) {
    // The reference is taken from the current sink, so an environment has to be built after the
    // sink was replaced, not before.
    return {.sink = *sink_,
            .config = std::make_shared<config::Config>(),
            .network = network_,
            .interfaces = std::move(interfaces),
            .log = log::Entry("telemetry"),
            .request = {.metrics = std::move(keys), .interval = interval}};
  }
};

TEST_F(LiveTelemetryTest, StartNeedsTheSystemDisk) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  // The two rows fail at different points: the first reads the list but finds no marked disk, the
  // second cannot read the list at all.
  const Case cases[] = {
      {"no system disk", 200, R"({"data":[{"name":"mmcblk1","systemDisk":false}]})", "system disk not found"},
      {"disk read fails", 500, R"({"error":{"code":500,"message":"boom"}})", "failed to get disk info: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    daemon_->Answer(c.status, c.body);
    TelemetryMonitorManager live;
    auto st = live.Start(Context(), Env({}, {"cpuUsage"}, 1ms));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_THAT(Log(), HasSubstr("failed to get system disk: " + c.error));
    // Stop must also return when Start failed and no thread exists.
    live.Stop();
    // With an interval of 1 ms and cpuUsage selected, a thread started by mistake would soon ask
    // for the CPU; the disk list must remain the only request.
    EXPECT_THAT(Targets(), ElementsAre("/api/v1/device/disks"));
  }
  EXPECT_THAT(sink_->Sent(), IsEmpty());
}

TEST_F(LiveTelemetryTest, OneCollectionReadsEachSelectedKindInOrder) {
  // The answers follow the order of the steps: disks, CPU, memory, partitions, cellular. Swapping
  // two of them would hand a step the wrong kind of body.
  daemon_->Answer(200, kDisks);
  daemon_->Answer(200, R"({"data":{"usage":{"percent":12.5}}})");
  daemon_->Answer(200, R"({"data":{"usage":{"percent":40.25}}})");
  // The first and last partitions are decoys: one has the right disk but the wrong ending, the
  // other the right ending but the wrong disk.
  daemon_->Answer(200, R"({"data":[)"
                       R"({"name":"mmcblk0p1","usage":{"total":1000,"used":900,"free":100}},)"
                       R"({"name":"mmcblk0p3","usage":{"total":400,"used":100,"free":300}},)"
                       R"({"name":"mmcblk0p4","usage":{"total":600,"used":500,"free":100}},)"
                       R"({"name":"mmcblk1p3","usage":{"total":5000,"used":1,"free":4999}}]})");
  daemon_->Answer(200, R"({"data":[{"name":"Cellular1","cellular":{"signalStrength":"Fair",)"
                       R"("rat":"LTE","lte":{"rsrp":"-101","rsrq":"-11.5","sinr":"N/A"},)"
                       R"("nr":{"rsrp":"-90","rsrq":"-9","sinr":"20"}}},)"
                       R"({"name":"Cellular2","cellular":{"signalStrength":"Good"}}]})");
  // The keys are shuffled to show that the output order comes from the code, and "gpsLocation",
  // which no step handles, must have no effect.
  const std::vector<std::string> keys = {"cellular1Sinr", "systemDiskFree",    "memoryUsage",    "cellular1Rsrp",
                                         "cpuUsage",      "systemDiskPercent", "systemDiskUsed", "cellular1SignalLevel",
                                         "cellular1Rsrq", "gpsLocation"};
  TelemetryMonitorManager live;
  ASSERT_TRUE(live.Start(Context(), Env({}, keys, 1h)));
  // CPU, memory, disk and cellular send one message each, and the hour-long interval keeps a
  // second round away.
  ASSERT_TRUE(WaitSent(4));
  live.Stop();
  EXPECT_THAT(Targets(), ElementsAre("/api/v1/device/disks", "/api/v1/device/info/cpu", "/api/v1/device/info/memory",
                                     "/api/v1/device/partitions", "/api/v1/device/network/cellulars"));
  // Used is 100 + 500 = 600 and free is 300 + 100 = 400, so the percentage is (1000 - 400) / 1000
  // = 60. The modem is on LTE, so the "N/A" SINR becomes 0 although NR offers 20, and the second
  // modem's "Good" appears nowhere.
  EXPECT_THAT(Sent(), ElementsAre(ElementsAre("{Name:telemetry/cpuUsage Type:float Value:12.5}"),
                                  ElementsAre("{Name:telemetry/memoryUsage Type:float Value:40.25}"),
                                  ElementsAre("{Name:telemetry/systemDiskUsed Type:float Value:600}",
                                              "{Name:telemetry/systemDiskFree Type:float Value:400}",
                                              "{Name:telemetry/systemDiskPercent Type:float Value:60}"),
                                  ElementsAre("{Name:telemetry/cellular1SignalLevel Type:float Value:2}",
                                              "{Name:telemetry/cellular1Rsrp Type:float Value:-101}",
                                              "{Name:telemetry/cellular1Rsrq Type:float Value:-11.5}",
                                              "{Name:telemetry/cellular1Sinr Type:float Value:0}")));
  EXPECT_THAT(Log(), HasSubstr("telemetry monitoring started"));
}

TEST_F(LiveTelemetryTest, DiskValuesCountOnlyTheSystemDisksDataPartitions) {
  struct Case {
    const char* name;
    std::string partitions;
    std::string want;
  };
  // In the first row the total is 400 and free is 300, which gives 25. In the second, "sda3" fails
  // on both counts: it has another disk's name and ends in "a3", not "p3".
  const Case cases[] = {
      {"p3 and p4",
       R"([{"name":"mmcblk0p3","usage":{"total":300,"used":75,"free":225}},)"
       R"({"name":"mmcblk0p4","usage":{"total":100,"used":25,"free":75}}])",
       "25"},
      {"other endings only",
       R"([{"name":"mmcblk0p1","usage":{"total":300,"used":75,"free":225}},)"
       R"({"name":"mmcblk0p2","usage":{"total":300,"used":75,"free":225}},)"
       R"({"name":"sda3","usage":{"total":300,"used":75,"free":225}}])",
       "0"},
      {"no partitions", "[]", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    sink_ = std::make_unique<helper::RecordingSink>();
    daemon_->Answer(200, kDisks);
    daemon_->Answer(200, R"({"data":)" + c.partitions + "}");
    TelemetryMonitorManager live;
    ASSERT_TRUE(live.Start(Context(), Env({}, {"systemDiskPercent"}, 1h)));
    // A message arrives even when no partition matches, because a selected percentage is sent as
    // 0; the wait relies on that.
    ASSERT_TRUE(WaitSent(1));
    live.Stop();
    EXPECT_THAT(Sent(), ElementsAre(ElementsAre("{Name:telemetry/systemDiskPercent Type:float "
                                                "Value:" +
                                                c.want + "}")));
    // One request is Start's disk lookup and the other the partition read; keys that were not
    // selected must cost no reads.
    EXPECT_EQ(daemon_->Requests().size(), 2u);
  }
}

TEST_F(LiveTelemetryTest, RadioValuesFollowTheRAT) {
  struct Case {
    const char* rat;
    const char* lte;
    const char* nr;
    std::optional<std::string> want;  // nullopt: not sent
  };
  // The "5G(NSA)" rows cover the fallback: LTE wins when both are known, NR is used when LTE is
  // "N/A", and lower-case "n/a" counts as known and converts to 0. Plain "5G" with NR "N/A" gives
  // 0 and does not borrow the LTE value of -100.
  const Case cases[] = {
      {"5G", "-100", "-95", "-95"},       {"LTE", "N/A", "-95", "0"},       {"5G(NSA)", "N/A", "-95", "-95"},
      {"5G(NSA)", "-110", "-95", "-110"}, {"", "N/A", "N/A", std::nullopt}, {"5G", "-100", "N/A", "0"},
      {"5G(NSA)", "n/a", "-95", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.rat, c.lte, c.nr));
    Restart();
    sink_ = std::make_unique<helper::RecordingSink>();
    daemon_->Answer(200, kDisks);
    // Doubled braces are fmt's escape for literal ones; the single pairs take the case's three
    // texts.
    daemon_->Answer(200, fmt::format(R"({{"data":[{{"cellular":{{"signalStrength":"Excellent",)"
                                     R"("rat":"{}","lte":{{"rsrp":"{}"}},"nr":{{"rsrp":"{}"}}}}}}]}})",
                                     c.rat, c.lte, c.nr));
    TelemetryMonitorManager live;
    // The signal level is selected as well so that a message arrives even in the row where no RSRP
    // is sent; without it that row would wait until the timeout.
    ASSERT_TRUE(live.Start(Context(), Env({}, {"cellular1SignalLevel", "cellular1Rsrp"}, 1h)));
    ASSERT_TRUE(WaitSent(1));
    live.Stop();
    std::vector<std::string> want = {"{Name:telemetry/cellular1SignalLevel Type:float Value:3}"};
    if (c.want) want.push_back("{Name:telemetry/cellular1Rsrp Type:float Value:" + *c.want + "}");
    EXPECT_THAT(Sent(), ElementsAre(want));
  }

  // No modem: nothing at all.
  Restart();
  sink_ = std::make_unique<helper::RecordingSink>();
  daemon_->Answer(200, kDisks);
  daemon_->Answer(200, R"({"data":[]})");
  {
    TelemetryMonitorManager live;
    ASSERT_TRUE(live.Start(Context(), Env({}, {"cellular1Rsrq"}, 1h)));
    // No message can be awaited here, so the test waits for the second request instead. That
    // request may be seen before its reply is handled; leaving the block destroys the monitor,
    // which joins the thread, so the sink is checked only after the collection has ended.
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return daemon_->Requests().size() >= 2; }, 20s));
  }
  EXPECT_THAT(sink_->Sent(), IsEmpty());
}

// Counters read from a script of readings per device, the last repeating.
class ScriptedCounters {
 public:
  using Reading = Result<helper::NetworkUsageStats>;
  explicit ScriptedCounters(std::map<std::string, std::deque<Reading>> script) : script_(std::move(script)) {}
  Reading operator()(const std::string& device) {
    std::lock_guard lock(mu_);
    // A device without a script makes at() throw, so each interface given to the monitor needs an
    // entry with at least one reading.
    auto& q = script_.at(device);
    // The reading is copied before the pop, which would destroy the element.
    Reading r = q.front();
    // The last reading stays in the queue, so extra ticks see unchanged counters and yield deltas
    // of 0 instead of running out of script.
    if (q.size() > 1) q.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Reading>> script_;
};

TEST_F(LiveTelemetryTest, TrafficSendsDeltasFromTheSecondReadingOn) {
  daemon_->Answer(200, kDisks);
  // The first pass stores eth0's baseline while wwan0 fails. The second sends eth0's 1500 - 1000 =
  // 500 and stores wwan0's baseline. The third sends eth0's 120 after the drop, then wwan0's 30 -
  // 10 = 20. That makes three messages in a fixed order.
  auto counters = std::make_shared<ScriptedCounters>(std::map<std::string, std::deque<ScriptedCounters::Reading>>{
      {"eth0",
       {helper::NetworkUsageStats{.TxBytes = 1000, .RxBytes = 50},
        helper::NetworkUsageStats{.TxBytes = 1500, .RxBytes = 70},
        helper::NetworkUsageStats{.TxBytes = 120, .RxBytes = 90}}},
      {"wwan0",
       {Fail(Error::New("gone")), helper::NetworkUsageStats{.TxBytes = 10},
        helper::NetworkUsageStats{.TxBytes = 30, .RxBytes = 5}}},
  });
  // std::function needs a copyable callable, and the mutex makes ScriptedCounters non-copyable.
  // Capturing a shared_ptr solves this and lets the copies of the options advance the same script.
  TelemetryMonitorManager::Options opts{.network_stats = [counters](const std::string& d) { return (*counters)(d); }};
  // Interval 0: the fallback interval, here short.
  opts.fallback_interval = 1ms;
  TelemetryMonitorManager live(opts);
  ASSERT_TRUE(live.Start(Context(), Env({{"LAN1", "eth0"}, {"Cellular1", "wwan0"}}, {"trafficUsage"}, 0s)));
  ASSERT_TRUE(WaitSent(3));
  live.Stop();
  // More passes may have run before Stop, so the list can be longer than three; only the first
  // three messages are compared.
  const auto sent = Sent();
  EXPECT_THAT(sent[0], ElementsAre("{Name:telemetry/trafficUsage/LAN1/tx Type:uint64 Value:500}",
                                   "{Name:telemetry/trafficUsage/LAN1/rx Type:uint64 Value:20}"));
  // The transmit counter went down: it was reset, all of it is new.
  EXPECT_THAT(sent[1], ElementsAre("{Name:telemetry/trafficUsage/LAN1/tx Type:uint64 Value:120}",
                                   "{Name:telemetry/trafficUsage/LAN1/rx Type:uint64 Value:20}"));
  // The first reading of wwan0 failed: its first delta comes a collection
  // later.
  EXPECT_THAT(sent[2], ElementsAre("{Name:telemetry/trafficUsage/Cellular1/tx "
                                   "Type:uint64 Value:20}",
                                   "{Name:telemetry/trafficUsage/Cellular1/rx "
                                   "Type:uint64 Value:5}"));
  EXPECT_THAT(Log(), HasSubstr("failed to get network stats: gone for wwan0"));
}

TEST_F(LiveTelemetryTest, AFailedReadSkipsOnlyItsStep) {
  daemon_->Answer(200, kDisks);
  // CPU is read before memory, so this error goes to the CPU step and the next answer to the
  // memory step.
  daemon_->Answer(500, R"({"error":{"code":500,"message":"no cpu"}})");
  daemon_->Answer(200, R"({"data":{"usage":{"percent":7}}})");
  TelemetryMonitorManager live;
  ASSERT_TRUE(live.Start(Context(), Env({}, {"cpuUsage", "memoryUsage"}, 1h)));
  ASSERT_TRUE(WaitSent(1));
  live.Stop();
  // The failed step sends no placeholder, so memory is the one message of this collection.
  EXPECT_THAT(Sent(), ElementsAre(ElementsAre("{Name:telemetry/memoryUsage Type:float Value:7}")));
  EXPECT_THAT(Log(), HasSubstr("failed to get CPU usage: failed to get CPU "
                               "info: "));
}

TEST_F(LiveTelemetryTest, CancelledParentEndsTheThread) {
  daemon_->Answer(200, kDisks);
  daemon_->Answer(200, R"({"data":{"usage":{"percent":1}}})");
  auto [ctx, cancel] = Context::WithCancel(Context());
  TelemetryMonitorManager::Options opts;
  opts.fallback_interval = 1ms;
  TelemetryMonitorManager live(opts);
  // A negative interval is treated like 0 and gives way to the 1 ms fallback; otherwise the three
  // messages awaited below would not come at this pace.
  ASSERT_TRUE(live.Start(ctx, Env({}, {"cpuUsage"}, -5s)));
  ASSERT_TRUE(WaitSent(3));  // ticks at the fallback interval
  cancel();
  live.Stop();
  // The count is taken after the join, when nothing can send any more; the second Stop must leave
  // it unchanged.
  const size_t n = sink_->Sent().size();
  live.Stop();
  EXPECT_EQ(sink_->Sent().size(), n);
}

}  // namespace
}  // namespace orvel::agent::livetelemetry
