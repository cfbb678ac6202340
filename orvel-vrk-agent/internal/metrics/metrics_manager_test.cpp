/*
 * Drives a MetricsManager with fake collectors that write what happens to them into a journal, and
 * compares the journal with the expected order. The fixture loads a real configuration manager
 * from a scratch directory, so Update() reaches the manager under test through its listener, and
 * keeps a log file whose text the tests search. A test usually sets the configuration, calls
 * Make() with a table from Fakes(), starts the manager and then takes the journal after each step.
 * The tests of the initial set and of the built-in live telemetry also feed answers to a fake
 * daemon.
 */
#include "orvel-vrk-agent/internal/metrics/metrics_manager.h"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/testing.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/recording_agent.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::metrics {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// What the fake collectors did, in order: "<name> start", "<name> stop",
// "<name> interval 20m0s"; a stop notes whether the manager's context had already ended.
class Journal {
 public:
  // Locked because collectors can be started from a thread of the test's own, as
  // CommandDuringStartWaitsForIt does.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Empties the journal as it reads it, so an expectation sees only what happened since the
  // previous Take(). Tests also call it with the result unused, to drop lines they do not care
  // about.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Gives the lists a form that is easy to compare: two interfaces become "[LAN1=eth0 LAN2=eth1]",
// none become "[]".
std::string Names(const std::vector<NetworkInterface>& ifaces) {
  std::vector<std::string> names;
  for (const auto& i : ifaces) names.push_back(i.Name + "=" + i.DeviceName);
  return ListText(names);
}

// A collector that writes to the journal under `name`; `source` is the log source its
// environment must carry; with `given` its start first notes the interfaces (and for
// live telemetry the cloud's request) it was given.
class FakeCollector final : public collector::Collector {
 public:
  enum class Given { kNothing, kInterfaces, kRequest };
  FakeCollector(Journal& j, std::string name, std::string source, Given given, std::optional<Error> fail)
      : j_(j), name_(std::move(name)), source_(std::move(source)), given_(given), fail_(std::move(fail)) {}
  Status Start(const Context& ctx, const collector::Environment& env) override {
    // Checks the source column of the manager's name table: a kind given another kind's log source
    // fails here under the fake's name.
    EXPECT_EQ(env.log.source(), source_) << name_;
    if (given_ == Given::kInterfaces) j_.Add(name_ + " given " + Names(env.interfaces));
    if (given_ == Given::kRequest) {
      j_.Add(fmt::format("{} given {} {} {}", name_, Names(env.interfaces), ListText(env.request.metrics),
                         DurationText(env.request.interval)));
    }
    // Written before the failure is returned, so a collector whose start fails still shows a
    // "start" line in the journal.
    j_.Add(name_ + " start");
    // Kept even when the start fails, because the manager holds on to such a collector and stops
    // it later; Stop() then still tells whether the context had ended.
    ctx_ = ctx;
    if (fail_) return Fail(*fail_);
    return {};
  }
  // A fake that was never started holds a default Context, which is not done, so its line reads
  // "stop (context live)" as well.
  void Stop() override { j_.Add(name_ + (ctx_.Done() ? " stop" : " stop (context live)")); }
  void SetInterval(config::Duration d) override { j_.Add(name_ + " interval " + DurationText(d)); }

 private:
  Journal& j_;
  std::string name_;
  std::string source_;
  Given given_;
  std::optional<Error> fail_;
  Context ctx_;
};

// Stands for the network monitor and reports the sizes of the lists it was given, as
// Ethernet/cellular/Wi-Fi: "network start 2/1/1" means two, one and one.
class FakeNetwork final : public collector::Collector {
 public:
  FakeNetwork(Journal& j, std::function<void()> on_start) : j_(j), on_start_(std::move(on_start)) {}
  Status Start(const Context& ctx, const collector::Environment& env) override {
    // Called while the manager holds its lock, since collectors are started under it. A hook that
    // blocks here therefore holds up the manager's other locked operations too.
    if (on_start_) on_start_();
    j_.Add(fmt::format("network start {}/{}/{}", env.network.Ethernets.size(), env.network.Cellulars.size(),
                       env.network.Wifis.size()));
    ctx_ = ctx;
    return {};
  }
  void Stop() override { j_.Add(ctx_.Done() ? "network stop" : "network stop (context live)"); }

 private:
  Journal& j_;
  std::function<void()> on_start_;
  Context ctx_;
};

class MetricsManagerTest : public testutil::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    orvel::testutil::WriteFile(config_dir_ / "settings.yaml", "vrkServer:\n  host: vrk.example.com\n");
    config_ = std::move(config::GlobalConfigManager::Load(config_dir_.path()).value());
    log_path_ = (config_dir_ / "agent.log");
    // At level "debug", because some tests look for the manager's debug lines about changed keys.
    log_file_.emplace(log_path_, "debug");
  }
  // The manager goes first: its destructor stops the fakes and removes it from config_, and both
  // the journal and the configuration must still exist then.
  void TearDown() override {
    manager_.reset();
    log_file_.reset();
    FakeDaemonTest::TearDown();
  }
  std::optional<log::LogToFile> log_file_;

  // Every collector a fake that writes to the journal; `fail` names the ones whose start
  // fails.
  Registry Fakes(std::vector<std::string> fail = {}) {
    using Given = FakeCollector::Given;
    // The captures are copies, as the returned function is called by the manager long after
    // Fakes() has returned. The name serves three ends: the journal lines, the lookup in `fail`
    // and the error text, so "live" fails with "live failed".
    auto fake = [this, fail](std::string name, std::string source, Given given = Given::kNothing) {
      return [this, fail, name, source, given] {
        std::optional<Error> err;
        if (std::find(fail.begin(), fail.end(), name) != fail.end()) err = Error::New(name + " failed");
        return std::make_unique<FakeCollector>(journal_, name, source, given, err);
      };
    };
    return {
        {Kind::kNetworkMonitor, [this] { return std::make_unique<FakeNetwork>(journal_, network_start_); }},
        {Kind::kSystemMonitor, fake("system", "system_monitor_manager")},
        {Kind::kGpsMonitor, fake("gps<gps>", "gps")},
        {Kind::kEventManager, fake("event<event>", "event")},
        {Kind::kTrafficUsage, fake("trafficUsage", "trafficUsage", Given::kInterfaces)},
        {Kind::kAvgCellularSignalStrength, fake("avgCellularSignalStrength", "avgCellularSignalStrength")},
        {Kind::kTrafficUsageDebug, fake("trafficUsageDebug", "trafficUsageDebug", Given::kInterfaces)},
        {Kind::kCellularPerformanceDebug, fake("cellularPerformanceDebug", "cellularPerformanceDebug")},
        {Kind::kTelemetryMonitor, fake("live", "telemetry", Given::kRequest)},
    };
  }

  void Make(Registry collectors) {
    manager_ = std::make_unique<MetricsManager>(agent_, *config_, std::move(collectors));
  }

  // The tests read the journal straight after this call, so they count on the listeners having
  // been told by the time UpdateConfig() returns.
  void Update(const std::function<void(config::Config&)>& change) {
    ASSERT_TRUE(config_->UpdateConfig(change, nlohmann::ordered_json::object()));
  }

  // Returns the whole log so far. Unlike the journal it is not emptied, so a line from an earlier
  // step still matches.
  std::string Log() const { return orvel::testutil::ReadFile(log_path_); }

  orvel::testutil::ScratchDir config_dir_;
  std::string log_path_;
  std::unique_ptr<config::GlobalConfigManager> config_;
  helper::RecordingAgent agent_;
  Journal journal_;
  // Copied into the fake when the manager's constructor makes it, so a test has to set this before
  // Make().
  std::function<void()> network_start_;  // run first in the network monitor's start
  std::unique_ptr<MetricsManager> manager_;
};

TEST_F(MetricsManagerTest, StartsAndStopsInOrder) {
  // This group is off in the configuration the fixture loads; it is switched on so that the full
  // sequence can be seen.
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = true; });
  Make(Fakes());
  EXPECT_THAT(journal_.Take(), IsEmpty());  // made, nothing started

  ASSERT_TRUE(manager_->Start(Context{}));
  // The counts are 0/0/0 and the lists "[]" because InitialMetrics() was not called. Live
  // telemetry is missing, as it starts only on command.
  EXPECT_THAT(journal_.Take(), ElementsAre("network start 0/0/0", "system start", "gps<gps> start",
                                           "event<event> start", "trafficUsage given []", "trafficUsage start",
                                           "avgCellularSignalStrength start", "trafficUsageDebug given []",
                                           "trafficUsageDebug start", "cellularPerformanceDebug start"));

  // Started so that the stop sequence below includes the live monitor; its own start lines are
  // dropped.
  ASSERT_TRUE(manager_->StartTelemetryMonitor({"all"}, 10s));
  journal_.Take();
  manager_->Stop();
  // The context ends first; the event manager goes last.
  EXPECT_THAT(journal_.Take(),
              ElementsAre("gps<gps> stop", "network stop", "system stop", "live stop", "trafficUsage stop",
                          "avgCellularSignalStrength stop", "trafficUsageDebug stop", "cellularPerformanceDebug stop",
                          "event<event> stop"));

  // Stopped: no second stop, no live telemetry, no more configuration changes.
  manager_->Stop();
  // Refused because stopped_ is set, although the manager still counts as started.
  EXPECT_FALSE(manager_->StartTelemetryMonitor({"all"}, 10s));
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = false; });
  EXPECT_THAT(journal_.Take(), IsEmpty());
}

TEST_F(MetricsManagerTest, DisabledCollectorsAreNotStarted) {
  Update([](config::Config& c) {
    c.Gps.Enabled = false;
    c.DataConsumption.TrafficUsage.Enabled = false;
    c.DataTransmission.AvgCellularSignalStrength.Enabled = false;
    c.DataTransmission.TrafficUsageDebug.Enabled = false;
    c.DataTransmission.CellularPerformanceDebug.Enabled = false;
  });
  Make(Fakes());
  ASSERT_TRUE(manager_->Start(Context{}));
  // The network monitor, the system monitor and the event manager have no switch in Start(), so
  // they are what remains with the rest turned off.
  EXPECT_THAT(journal_.Take(), ElementsAre("network start 0/0/0", "system start", "event<event> start"));
  EXPECT_THAT(Log(), HasSubstr("[info]<manager> gps monitor is disabled, skip starting\n"));

  // Changes of keys the manager does not follow take effect at the next start only.
  Update([](config::Config& c) {
    c.Gps.Enabled = true;
    c.DataTransmission.AvgCellularSignalStrength.Enabled = true;
    c.DataConsumption.TrafficUsage.Enabled = true;
  });
  // Nothing starts because OnConfigChanged() compares only the two debug groups, and neither of
  // them was touched.
  EXPECT_THAT(journal_.Take(), IsEmpty());
}

TEST_F(MetricsManagerTest, FailedStartsAreLoggedAndTheRestStarts) {
  // The failing ones are spread over the sequence, with others after each of them, so that a start
  // that gave up at the first failure would show as missing lines.
  Make(Fakes({"system", "gps<gps>", "avgCellularSignalStrength"}));
  ASSERT_TRUE(manager_->Start(Context{}));
  EXPECT_THAT(journal_.Take(), ElementsAre("network start 0/0/0", "system start", "gps<gps> start",
                                           "event<event> start", "trafficUsage given []", "trafficUsage start",
                                           "avgCellularSignalStrength start", "cellularPerformanceDebug start"));
  std::string log = Log();
  // The part before the colon comes from the manager's name table, the part after it from the
  // fake's error, so the two may name the same collector differently.
  EXPECT_THAT(log, HasSubstr("[error]<manager> failed to start system monitor: system failed\n"));
  EXPECT_THAT(log, HasSubstr("[error]<manager> failed to start gps monitor: gps<gps> failed\n"));
  EXPECT_THAT(log, HasSubstr("failed to start telemetryGroup.avgCellularSignalStrength monitor: "
                             "avgCellularSignalStrength failed\n"));
}

TEST_F(MetricsManagerTest, DebugGroupsFollowTheConfiguration) {
  Make(Fakes());
  // Before Start a change is ignored.
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = true; });
  // Back to off, so that the group is not running after Start() and the switch below is a real
  // change.
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = false; });
  ASSERT_TRUE(manager_->Start(Context{}));
  journal_.Take();

  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = true; });
  // No stop line comes first, since no group was running when the restart cleared its slot.
  EXPECT_THAT(journal_.Take(), ElementsAre("trafficUsageDebug given []", "trafficUsageDebug start"));
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = true; });  // no change
  EXPECT_THAT(journal_.Take(), IsEmpty());
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Interval = 20min; });
  // The flag was on before and after the change, so only the interval branch runs: from 10m to 20m
  // with no stop and no start.
  EXPECT_THAT(journal_.Take(), ElementsAre("trafficUsageDebug interval 20m0s"));
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = false; });
  // The context is live because only this group ends; the manager and its other collectors go on.
  EXPECT_THAT(journal_.Take(), ElementsAre("trafficUsageDebug stop (context live)"));

  // The interval alone re-times the running group without a restart; while the group is
  // off it does nothing until the group is switched on.
  Update([](config::Config& c) { c.DataTransmission.CellularPerformanceDebug.Interval = 30s; });
  EXPECT_THAT(journal_.Take(), ElementsAre("cellularPerformanceDebug interval 30s"));
  Update([](config::Config& c) { c.DataTransmission.CellularPerformanceDebug.Enabled = false; });
  Update([](config::Config& c) { c.DataTransmission.CellularPerformanceDebug.Interval = 40s; });
  // One line for two updates: the change to 40s finds the group off before and after, so it calls
  // nothing.
  EXPECT_THAT(journal_.Take(), ElementsAre("cellularPerformanceDebug stop (context live)"));
  Update([](config::Config& c) { c.DataTransmission.CellularPerformanceDebug.Enabled = true; });
  // No interval line follows the start. A group that is switched on is made anew and receives the
  // current configuration in its environment.
  EXPECT_THAT(journal_.Take(), ElementsAre("cellularPerformanceDebug start"));

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[debug]<manager> DataTransmission.TrafficUsageDebug.Enabled: false -> true\n"));
  EXPECT_THAT(log, HasSubstr("[debug]<manager> DataTransmission.TrafficUsageDebug.Interval: 10m0s -> 20m0s\n"));
  EXPECT_THAT(log, HasSubstr("DataTransmission.CellularPerformanceDebug.Interval: 10m0s -> 30s\n"));
}

TEST_F(MetricsManagerTest, LiveTelemetryIsReplacedAndStopped) {
  // The live monitor fails at every start in this test, which shows that a failed one is still
  // replaced and stopped like a running one.
  Make(Fakes({"live"}));
  auto st = manager_->StartTelemetryMonitor({"cpuUsage"}, 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotStarted));
  EXPECT_EQ(st.error().message(), "metrics manager not started");

  ASSERT_TRUE(manager_->Start(Context{}));
  journal_.Take();
  manager_->StopTelemetryMonitor();  // none runs
  EXPECT_THAT(journal_.Take(), IsEmpty());

  // A failing start is returned and logged; the monitor stays and is stopped later.
  st = manager_->StartTelemetryMonitor({"cpuUsage"}, 10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "live failed");
  EXPECT_THAT(Log(), HasSubstr("[error]<manager> failed to start telemetry monitor: live failed\n"));
  (void)manager_->StartTelemetryMonitor({"memoryUsage", "cpuUsage"}, 1min);
  // Two attempts in a row: the first notes its request and starts, the second stops that failed
  // monitor and then does the same with its own request. The interval of 1min is printed as
  // "1m0s".
  EXPECT_THAT(journal_.Take(), ElementsAre("live given [] [cpuUsage] 10s", "live start", "live stop (context live)",
                                           "live given [] [memoryUsage cpuUsage] 1m0s", "live start"));
  manager_->StopTelemetryMonitor();
  EXPECT_THAT(journal_.Take(), ElementsAre("live stop (context live)"));
}

// The SDK is connected while the collectors start: a cloud command that arrives then
// waits for the start sequence to finish instead of racing it.
TEST_F(MetricsManagerTest, CommandDuringStartWaitsForIt) {
  // The first promise tells the test that Start() has reached the network monitor, the second lets
  // it go on.
  std::promise<void> entered, release;
  network_start_ = [&] {
    entered.set_value();
    release.get_future().wait();
  };
  Make(Fakes());
  std::thread starter([&] { (void)manager_->Start(Context{}); });
  // After this Start() is known to hold the manager's lock, so the command started next cannot get
  // in before it.
  entered.get_future().wait();
  std::thread command([&] { EXPECT_TRUE(manager_->StartTelemetryMonitor({"all"}, 10s)); });
  // No need to wait until the command thread is blocked: Start() keeps the lock until it returns,
  // so the order is the same whenever the command arrives.
  release.set_value();
  starter.join();
  command.join();
  auto lines = journal_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "live start");
  // The live monitor writes two lines, "live given ..." and "live start", so the third from the
  // end is the last one of the start sequence.
  EXPECT_EQ(lines.at(lines.size() - 3), "cellularPerformanceDebug start");
}

TEST_F(MetricsManagerTest, StopWithoutStart) {
  Make(Fakes());
  manager_->Stop();
  // These three are made in the constructor and are therefore stopped even without a start. The
  // context was never derived, so there is none to cancel, and collectors made only in Start() do
  // not appear.
  EXPECT_THAT(journal_.Take(), ElementsAre("network stop (context live)", "system stop (context live)",
                                           "event<event> stop (context live)"));
  ASSERT_TRUE(manager_->Start(Context{}));  // nothing starts after a stop
  EXPECT_THAT(journal_.Take(), IsEmpty());
}

TEST_F(MetricsManagerTest, KindsWithoutARowAreLeftOut) {
  Make(Registry{});
  ASSERT_TRUE(manager_->Start(Context{}));
  // Success although nothing runs: with an empty table no monitor is made, and the manager returns
  // before any start.
  EXPECT_TRUE(manager_->StartTelemetryMonitor({"all"}, 10s));
  manager_->Stop();
}

TEST_F(MetricsManagerTest, InitialSetSeedsTheInterfaceLists) {
  orvel::testutil::WriteFile(RootPath("/sbin/ov-connect-mgmt"), "#!/bin/sh\nexit 1\n", 0755);
  // Wraps the text as the "data" member of a 200 answer. The answers are given ahead of the calls,
  // so a change in the requests behind InitialMetrics() has to be matched in the lists below.
  auto answer = [&](const std::string& data) { daemon_->Answer(200, R"({"data":)" + data + "}"); };
  for (const char* d : {R"({})", R"({})", R"({})", R"({})", R"({})", "[]", "[]"}) answer(d);
  const std::string ethernets =
      R"([{"name":"LAN1","deviceName":"eth0","connectionStatus":"disabled","ethernet":{"linkDetected":true}},
          {"name":"LAN2","deviceName":"eth1"}])";
  const std::string cellulars = R"([{"name":"Cellular1","deviceName":"wwan0"}])";
  const std::string wifis = R"([{"name":"WiFi1","deviceName":"wlan0"}])";
  for (const std::string& d :
       {ethernets, cellulars, wifis, std::string(R"({"defaultRoute":null})"), ethernets, cellulars, wifis}) {
    answer(d);
  }
  Update([](config::Config& c) { c.DataTransmission.TrafficUsageDebug.Enabled = true; });
  Make(Fakes());
  ASSERT_TRUE(manager_->InitialMetrics());
  EXPECT_FALSE(agent_.metrics().empty());
  // Grouped by type in a fixed order: both Ethernet entries, then cellular, then Wi-Fi, each as
  // name=device.
  EXPECT_EQ(Names(manager_->Interfaces()), "[LAN1=eth0 LAN2=eth1 Cellular1=wwan0 WiFi1=wlan0]");

  ASSERT_TRUE(manager_->Start(Context{}));
  auto lines = journal_.Take();
  // The same four interfaces as counts: two Ethernet, one cellular, one Wi-Fi. They arrive because
  // InitialMetrics() ran before Start().
  EXPECT_EQ(lines.at(0), "network start 2/1/1");
  EXPECT_THAT(lines, testing::Contains("trafficUsage given [LAN1=eth0 LAN2=eth1 Cellular1=wwan0 WiFi1=wlan0]"));
  EXPECT_THAT(lines,
              testing::Contains("trafficUsageDebug given [LAN1=eth0 LAN2=eth1 Cellular1=wwan0 WiFi1=wlan0]"));
}

TEST_F(MetricsManagerTest, InitialSetErrorLeavesNoLists) {
  daemon_->Answer(500, R"({"error":{"code":500,"message":"down"}})");
  Make(Fakes());
  auto st = manager_->InitialMetrics();
  ASSERT_FALSE(st);
  // The prefix shows that the device step failed. It comes first, so the network step was not
  // reached and no lists were kept.
  EXPECT_THAT(st.error().message(), testing::StartsWith("failed to get device info: "));
  EXPECT_THAT(manager_->Interfaces(), IsEmpty());
}

TEST_F(MetricsManagerTest, ThisBuildsLiveTelemetryReportsThroughTheManager) {
  const Registry built = DefaultCollectors();
  auto row = [&](Kind kind) { return std::ranges::find(built, kind, &Registration::kind); };
  EXPECT_NE(row(Kind::kNetworkMonitor), built.end());
  EXPECT_NE(row(Kind::kEventManager), built.end());
  ASSERT_NE(row(Kind::kTelemetryMonitor), built.end());
  // Only the live telemetry row is handed over, so no other collector can use up the daemon's
  // answers or add to what the agent sends.
  Make({*row(Kind::kTelemetryMonitor)});
  ASSERT_TRUE(manager_->Start(Context{}));

  // Its start failure goes back to the caller (the cloud's command).
  daemon_->Answer(200, R"({"data":[{"name":"mmcblk1","systemDisk":false}]})");
  // The first answer has no system disk and makes the first start fail; this one has it and lets
  // the second start succeed. The usage answer that follows supplies the 42 expected at the end.
  daemon_->Answer(200, R"({"data":[{"name":"mmcblk0","systemDisk":true}]})");
  daemon_->Answer(200, R"({"data":{"usage":{"percent":42}}})");
  auto refused = manager_->StartTelemetryMonitor({"cpuUsage"}, 1h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "system disk not found");
  EXPECT_THAT(Log(), HasSubstr("failed to start telemetry monitor: system disk not found"));

  auto started = manager_->StartTelemetryMonitor({"cpuUsage"}, 1h);
  ASSERT_TRUE(started) << started.error().message();
  // The report is waited for, as it need not have been sent when the start returns. With an
  // interval of an hour, the one seen within 20s is the first, and a second is not due during the
  // test.
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return !agent_.Sent().empty(); }, 20s));
  // Stopped before the sends are read, so that the count compared below is final.
  manager_->StopTelemetryMonitor();
  const auto sent = agent_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  EXPECT_EQ(sent[0][0].Name, "telemetry/cpuUsage");
  EXPECT_EQ(sent[0][0].Value, sdk::remoteagent::Value(42.0f));
}

}  // namespace
}  // namespace orvel::agent::metrics
