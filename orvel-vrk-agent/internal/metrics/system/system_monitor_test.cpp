#include "orvel-vrk-agent/internal/metrics/system/system_monitor.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"
#include "platform/testing/private_bus.h"

namespace orvel::agent::metrics::system {
namespace {

using namespace std::chrono_literals;
using platform::testutil::PrivateBus;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Changes = std::map<std::string, sdbus::Variant>;

// A stand-in for a bus service as far as these monitors meet it: a connection of the
// test's own that may own a service name and sends PropertiesChanged signals.
class StandIn {
 public:
  StandIn(const std::string& address, const std::string& name)
      : conn_(sdbus::createSessionBusConnectionWithAddress(address)) {
    if (!name.empty()) conn_->requestName(name);
  }
  void Emit(const std::string& path, const std::string& iface, const Changes& changed) {
    auto object = sdbus::createObject(*conn_, path);
    auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << iface << changed << std::vector<std::string>{};
    object->emitSignal(signal);
  }
  // Answers Properties.Get of the host-name service's "StaticHostname" with `value`, on a
  // thread of the connection's own, until StopServing (the connection is not used from
  // two threads: Emit waits until then).
  void ServeStaticHostname(std::string value) {
    served_ = sdbus::createObject(*conn_, kHostnamePath);
    served_->registerProperty("StaticHostname").onInterface(kHostnameService).withGetter([value] { return value; });
    served_->finishRegistration();
    conn_->enterEventLoopAsync();
  }
  void StopServing() { conn_->leaveEventLoop(); }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> served_;
};

class SystemMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.emplace(dir_.path() + "/agent.log", "debug"); }
  void TearDown() override { log_.reset(); }
  std::optional<log::LogToFile> log_;
  // A private bus on which the host-name service and the service manager may be owned,
  // made the system bus of this process.
  void StartBus() {
    bus_ = std::make_unique<PrivateBus>(
        PrivateBus::Options{.dir = dir_.path(), .own_names = {kHostnameService, kSystemdService, kResolveService}});
    auto st = bus_->Start();
    ASSERT_TRUE(st) << st.error().message();
    // The socket's path alone, without the daemon's id: a restarted daemon is the same bus.
    env_ = std::make_unique<orvel::testutil::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", BusPath().c_str());
  }
  std::string BusPath() const { return "unix:path=" + dir_.path() + "/bus.sock"; }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  std::string Log() const { return orvel::testutil::ReadFile(dir_.path() + "/agent.log"); }
  // The values sent under `name`, in order, as texts.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& msg : sink_.Sent()) {
      for (const auto& m : msg) {
        if (m.Name == name) out.push_back(m.Type + " " + sdk::metric::ValueText(m.Value));
      }
    }
    return out;
  }
  // Emits `probe` until the monitors answer it: from then on their match rules are in place.
  void WaitWatching(const std::function<void()>& probe, const std::string& name) {
    ASSERT_TRUE(orvel::testutil::WaitFor(
        [&] {
          probe();
          return !Values(name).empty();
        },
        20s)) << Log();
  }

  orvel::testutil::ScratchDir dir_{"orvel-sysmon"};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<orvel::testutil::ScopedEnv> env_;
  collector::Environment Env() {
    return {.sink = sink_, .config = std::make_shared<config::Config>(), .network = network_};
  }

  const properties::NetworkData network_;
  helper::RecordingSink sink_;
};

TEST_F(SystemMonitorTest, HostNameChangesAreReportedAsReceived) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  StandIn hostnamed(bus_->address(), kHostnameService);
  StandIn intruder(bus_->address(), "");
  auto monitors = NewSystemMonitorManager();
  ASSERT_TRUE(monitors->Start(Context(), Env()));
  ASSERT_NO_FATAL_FAILURE(WaitWatching(
      [&] {
        hostnamed.Emit(kHostnamePath, kHostnameService, {{"StaticHostname", std::string("probe")}});
      },
      properties::kHostName));

  hostnamed.Emit(kHostnamePath, kHostnameService, {{"StaticHostname", sdbus::Variant(int32_t{7})}});
  hostnamed.Emit(kHostnamePath, kHostnameService, {{"Hostname", std::string("not-static")}});
  hostnamed.Emit(kHostnamePath, "org.freedesktop.other", {{"StaticHostname", std::string("other-iface")}});
  intruder.Emit(kHostnamePath, kHostnameService, {{"StaticHostname", std::string("spoofed")}});
  hostnamed.Emit(kHostnamePath, kHostnameService, {{"StaticHostname", std::string("")}});
  hostnamed.Emit(kHostnamePath, kHostnameService, {{"StaticHostname", std::string("edge-2")}});
  hostnamed.Emit(kHostnamePath, kHostnameService, {{"StaticHostname", std::string("edge-2")}});
  ASSERT_TRUE(orvel::testutil::WaitFor(
      [&] { return std::ranges::count(Values(properties::kHostName), std::string("string edge-2")) >= 2; }, 20s));
  monitors->Stop();

  std::vector<std::string> values = Values(properties::kHostName);
  while (!values.empty() && values.front() == "string probe") values.erase(values.begin());
  EXPECT_THAT(values, ElementsAre("string ", "string edge-2", "string edge-2"));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[warning]<hostname_monitor> Invalid hostname value in signal: 7\n"));
  EXPECT_THAT(log, HasSubstr("[info]<hostname_monitor> Reported new hostname: edge-2\n"));
  orvel::testutil::ExpectInOrder(log, {"Registered monitor: hostname", "Registered monitor: ssh",
                                       "All system monitors started", "All system monitors stopped"});
  EXPECT_THAT(log, HasSubstr("<hostname_monitor> Hostname monitor started\n"));
  EXPECT_THAT(log, HasSubstr("<ssh_monitor> SSH monitor stopped\n"));
}

TEST_F(SystemMonitorTest, SSHStateFollowsTheUnitOnChangesOnly) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  StandIn systemd(bus_->address(), kSystemdService);
  StandIn intruder(bus_->address(), "");
  sink_.SetLast({.Name = properties::kSSHServerEnable, .Type = "boolean", .Value = false});
  auto state = [](const char* active, const char* sub) {
    return Changes{{"ActiveState", std::string(active)}, {"SubState", std::string(sub)}};
  };
  auto monitors = NewSystemMonitorManager();
  ASSERT_TRUE(monitors->Start(Context(), Env()));
  ASSERT_NO_FATAL_FAILURE(WaitWatching([&] { systemd.Emit(kSSHUnitPath, kUnitInterface, state("active", "running")); },
                                       properties::kSSHServerEnable));

  systemd.Emit(kSSHUnitPath, kUnitInterface, state("active", "running"));    // already true
  systemd.Emit(kSSHUnitPath, kUnitInterface, state("reloading", "dead"));    // other state
  systemd.Emit(kSSHUnitPath, kUnitInterface, state("inactive", "running"));  // not dead
  systemd.Emit(kSSHUnitPath, kUnitInterface, {{"ActiveState", std::string("inactive")}});
  systemd.Emit(kSSHUnitPath, kUnitInterface,
               {{"ActiveState", sdbus::Variant(false)}, {"SubState", std::string("dead")}});
  systemd.Emit(kSSHUnitPath, "org.freedesktop.systemd1.Service", state("inactive", "dead"));
  systemd.Emit("/org/freedesktop/systemd1/unit/cron_2eservice", kUnitInterface, state("inactive", "dead"));
  intruder.Emit(kSSHUnitPath, kUnitInterface, state("inactive", "dead"));
  systemd.Emit(kSSHUnitPath, kUnitInterface, state("inactive", "dead"));   // reports false
  systemd.Emit(kSSHUnitPath, kUnitInterface, state("inactive", "dead"));   // already false
  systemd.Emit(kSSHUnitPath, kUnitInterface, state("active", "running"));  // reports true
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Values(properties::kSSHServerEnable).size() >= 3; }, 20s));
  monitors->Stop();

  EXPECT_THAT(Values(properties::kSSHServerEnable), ElementsAre("boolean true", "boolean false", "boolean true"));
  EXPECT_THAT(Log(), HasSubstr("[info]<ssh_monitor> Reported SSH status: enabled=false\n"));
}

TEST_F(SystemMonitorTest, SSHNeedsABooleanInTheCache) {
  SSHMonitor ssh(sink_, log::Entry("ssh_monitor"));
  const BusSignal dead{.name = kPropertiesChanged,
                       .path = kSSHUnitPath,
                       .interface = kUnitInterface,
                       .changed = std::map<std::string, PropertyValue>{{"ActiveState", {"inactive", "inactive"}},
                                                                       {"SubState", {"dead", "dead"}}}};
  ssh.handleSignal(dead);  // nothing registered under the name
  EXPECT_THAT(Log(), HasSubstr("[error]<ssh_monitor> failed to get SSH status: "));
  sink_.SetLast({.Name = properties::kSSHServerEnable, .Type = "int32", .Value = int32_t{1}});
  ssh.handleSignal(dead);
  EXPECT_THAT(Log(), HasSubstr("failed to get SSH status: value 1 is not a boolean"));
  EXPECT_THAT(sink_.Sent(), IsEmpty());
  sink_.SetLast({.Name = properties::kSSHServerEnable, .Type = "boolean", .Value = true});
  ssh.handleSignal(dead);
  EXPECT_THAT(Values(properties::kSSHServerEnable), ElementsAre("boolean false"));
}

// A bus that is not there yet, and a bus that goes away, are losses: the watches retry,
// and after reconnecting read the current values, so a change made meanwhile is reported.
TEST_F(SystemMonitorTest, WatchesReconnectAfterABusLoss) {
  // No bus at first: Start still succeeds, and the watches keep trying.
  env_ = std::make_unique<orvel::testutil::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", BusPath().c_str());
  auto monitors = NewSystemMonitorManager(50ms);
  ASSERT_TRUE(monitors->Start(Context(), Env()));
  ASSERT_TRUE(orvel::testutil::WaitFor(
      [&] {
        return Logged("<hostname_monitor> failed to connect to system bus: ") &&
               Logged("<ssh_monitor> failed to connect to system bus: ") &&
               Logged("<ssh_monitor> reconnecting to system bus in 50ms\n");
      },
      20s));
  // The bus daemon listens in a folder of its own; the watches reach it through a link
  // made only once the host name service serves, so they never read before it does.
  const std::string daemon_dir = dir_.path() + "/daemon";
  std::filesystem::create_directories(daemon_dir);
  const auto reachable = [&](bool yes) {
    std::filesystem::remove(dir_.path() + "/bus.sock");
    if (yes) std::filesystem::create_symlink(daemon_dir + "/bus.sock", dir_.path() + "/bus.sock");
  };
  bus_ = std::make_unique<PrivateBus>(
      PrivateBus::Options{.dir = daemon_dir, .own_names = {kHostnameService, kSystemdService, kResolveService}});
  ASSERT_TRUE(bus_->Start());
  {
    // The bus came up late: what the host name is by then is reported.
    StandIn hostnamed(bus_->address(), kHostnameService);
    hostnamed.ServeStaticHostname("late-bus");
    reachable(true);
    ASSERT_TRUE(orvel::testutil::WaitFor(
        [&] { return std::ranges::count(Values(properties::kHostName), std::string("string late-bus")) > 0; }, 20s))
        << Log();
  }

  // The bus daemon restarts; the host name changed while it was down.
  reachable(false);
  bus_->Stop();
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Logged("bus connection ended"); }, 20s));
  ASSERT_TRUE(bus_->Start());
  StandIn hostnamed(bus_->address(), kHostnameService);
  hostnamed.ServeStaticHostname("changed-in-gap");
  reachable(true);
  ASSERT_TRUE(orvel::testutil::WaitFor(
      [&] { return std::ranges::count(Values(properties::kHostName), std::string("string changed-in-gap")) > 0; },
      20s));
  hostnamed.StopServing();
  // And its match rule is back in place.
  hostnamed.Emit(kHostnamePath, kHostnameService, {{"StaticHostname", std::string("after")}});
  ASSERT_TRUE(orvel::testutil::WaitFor(
      [&] { return std::ranges::count(Values(properties::kHostName), std::string("string after")) > 0; }, 20s));
  // The SSH watch found no service manager to read: logged, nothing reported. Its read
  // runs on its own thread, not necessarily before the host name's watch got this far.
  EXPECT_TRUE(orvel::testutil::WaitFor([&] { return Logged("<ssh_monitor> failed to read SSH service state: "); }, 20s))
      << Log();
  monitors->Stop();
  EXPECT_THAT(Values(properties::kSSHServerEnable), IsEmpty());
}

// A monitor that records its calls and may refuse to start.
class FakeMonitor : public Monitor {
 public:
  FakeMonitor(std::string name, std::vector<std::string>& journal, bool fail)
      : name_(std::move(name)), journal_(journal), fail_(fail) {}
  std::string GetName() const override { return name_; }
  Status Start(const Context& ctx) override {
    journal_.push_back(name_ + " start");
    ctx_ = ctx;
    if (fail_) return Fail(Error::New("no bus"));
    return {};
  }
  void Stop() override { journal_.push_back(name_ + (ctx_.Done() ? " stop (cancelled)" : " stop")); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool fail_;
  Context ctx_{};
};

TEST_F(SystemMonitorTest, ManagerStartsAndStopsWhatIsRegistered) {
  std::vector<std::string> journal;
  SystemMonitorManager m;
  m.Stop();  // before Start: nothing to stop
  m.RegisterMonitor(std::make_unique<FakeMonitor>("a", journal, false));
  m.RegisterMonitor(std::make_unique<FakeMonitor>("b", journal, true));
  EXPECT_EQ(m.GetMonitor("b")->GetName(), "b");
  EXPECT_EQ(m.GetMonitor("c"), nullptr);
  auto st = m.Start(Context(), Env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no bus");
  EXPECT_THAT(Log(), HasSubstr("[error]<system_monitor_manager> Failed to start monitor b: no bus\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("All system monitors started")));
  m.RegisterMonitor(std::make_unique<FakeMonitor>("b", journal, false));  // replaces the first "b"
  m.Stop();
  EXPECT_THAT(journal, ElementsAre("a start", "b start", "a stop (cancelled)", "b stop"));
}

}  // namespace
}  // namespace orvel::agent::metrics::system
