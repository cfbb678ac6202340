// The network monitor: bus changes handed over directly and through a real dbus-daemon
// with the connection manager's bus stand-in, and the periodic pass over scripted daemon
// lists.
#include "orvel-vrk-agent/internal/metrics/network/network_monitor.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/helper/recording_sink.h"
#include "orvel-vrk-agent/internal/log/log_to_file.h"
#include "orvel-vrk-agent/internal/metrics/network/fake_timing.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::agent::network {
namespace {

using namespace std::chrono_literals;
using edge_model::CellularInfoResp;
using edge_model::EthernetInfoResp;
using edge_model::WifiInfoResp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Metrics = std::vector<sdk::remoteagent::ReportedMetric>;

const std::vector<std::string> kCommon = {"status",  "ipv4/ip",         "ipv4/subnetMask", "ipv4/gateway", "ipv4/dns",
                                          "ipv6/ip", "ipv6/subnetMask", "ipv6/gateway",    "ipv6/dns"};
const std::vector<std::string> kCellular = {"slot",       "rat",        "imei",   "imsi",           "carrier",
                                            "apn",        "lac",        "tac",    "pinRetryRemain", "lte/eci",
                                            "lte/enbpci", "lte/earfcn", "nr/nci", "nr/gnbpci",      "nr/nrarfcn"};
const std::vector<std::string> kWifi = {"ssid", "operationMode", "secureMode", "frequency", "channel"};

EthernetInfoResp Eth(std::string name, std::string status = "connected") {
  EthernetInfoResp e;
  e.Name = std::move(name);
  e.ConnectionStatus = std::move(status);
  e.IPV4.Address = "10.0.10.2";
  e.IPV4.PrimaryDNS = "10.0.10.1";
  return e;
}
CellularInfoResp Cellular(std::string rat = "LTE") {
  CellularInfoResp c;
  c.Name = "Cellular1";
  c.ConnectionStatus = "connected";
  c.Cellular.RAT = std::move(rat);
  c.Cellular.SimSlot = 1;
  auto& lte = c.Cellular.CellularInfoLTE;
  lte.ARFCN = "1300";
  lte.ECI = "1A2B";
  lte.PCI = "17";
  auto& nr = c.Cellular.CellularInfoNR;
  nr.ARFCN = "627264";
  nr.NCI = "FF";
  nr.PCI = "301";
  return c;
}
WifiInfoResp Wifi(std::string status = "connected") {
  WifiInfoResp w;
  w.Name = "WiFi1";
  w.ConnectionStatus = std::move(status);
  w.WiFi.SSID = "plant";
  w.WiFi.Channel = 36;
  return w;
}

// name -> value of every metric sent, in order (a later value wins).
std::map<std::string, std::string> Flatten(const std::vector<Metrics>& sent) {
  std::map<std::string, std::string> out;
  for (const auto& batch : sent) {
    for (const auto& m : batch) out[m.Name] = std::get<std::string>(m.Value);
  }
  return out;
}

std::vector<std::string> EventTags(const helper::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.Events()) out.push_back(e.TagName + ": " + std::get<std::string>(e.Value));
  return out;
}

// A monitor started on the lists below, with no bus (the watch ends at once), no
// configuration file, no signal thread, and daemon lists the test scripts.
class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [iface, suffixes] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"LAN1", {}}, {"Cellular1", kCellular}, {"WiFi1", kWifi}}) {
      for (const auto& s : kCommon) Old(fmt::format("network/interfaces/{}/{}", iface, s));
      for (const auto& s : suffixes) Old(fmt::format("network/interfaces/{}/{}", iface, s));
    }
    Old("network/route");
    Old("network/wanInterface");
  }
  void Old(const std::string& name, std::string value = "old") {
    sink_.SetLast({.Name = name, .Type = "string", .Value = std::move(value)});
  }
  // LAN1 and Cellular1 were last reported connected, WiFi1 disconnected and now connecting.
  void KnownLinks() {
    Old("network/interfaces/LAN1/status", "connected");
    Old("network/interfaces/Cellular1/status", "connected");
    Old("network/interfaces/WiFi1/status", "disconnected");
    std::lock_guard lock(dataMu_);
    wifis_ = {Wifi("connecting")};
  }
  void StartMonitor(bool withBus = false) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Events.CellularBadSignal.Enabled = false;
    NetworkMonitorManager::Options opts{
        .periodicInterval = 1h,
        .timing = &timing_,
        .sources = {.ethernets = [this]() -> Result<edge_model::EthernetsInfoResp> {
                      std::lock_guard lock(dataMu_);
                      return eths_;
                    },
                    .cellulars = [this]() -> Result<edge_model::CellularsInfoResp> {
                      ++cellularReads_;
                      if (failCellular_) return Fail(Error::New("daemon down"));
                      return cells_;
                    },
                    .wifis = [this]() -> Result<edge_model::WifisInfoResp> {
                      std::lock_guard lock(dataMu_);
                      return wifis_;
                    },
                    .route = [this]() -> Result<edge_model::RouteInfoResp> { return route_; }},
        .zrbDir = dir_ / "missing",
        .zrbFile = dir_ / "missing/file.conf",
    };
    opts.busReconnectWait = 50ms;
    if (!withBus) noBus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus")).c_str());
    // The first pass runs at start: let it fail so that the test decides what is sent.
    failCellular_ = true;
    monitor_.emplace(opts);
    const metrics::properties::NetworkData lists{{Eth("LAN1")}, {Cellular()}, {Wifi()}};
    ASSERT_TRUE(monitor_->Start(Context(), {.sink = sink_, .config = cfg, .network = lists}));
    ASSERT_TRUE(testutil::WaitFor([&] { return cellularReads_ > 0; }));
    failCellular_ = false;
  }
  void Change(std::string path, cmbus::PropertyMap changed, PropertyReader read = nullptr) {
    if (!read)
      read = [this](const std::string& iface, const std::string& prop) -> Result<cmbus::Value> {
        auto it = bus_values_.find(iface + "/" + prop);
        if (it == bus_values_.end()) return Fail(Errorf("failed to get property {} for interface {}", prop, iface));
        return it->second;
      };
    monitor_->handleNetworkChange({std::move(path), std::move(changed)}, read);
  }

  testutil::ScratchDir dir_;
  std::optional<testutil::ScopedEnv> noBus_;
  std::mutex dataMu_;  // guards eths_ and wifis_, which a bus test changes while the monitor runs
  helper::RecordingSink sink_;
  FakeTiming timing_;
  edge_model::EthernetsInfoResp eths_{Eth("LAN1")};
  edge_model::CellularsInfoResp cells_{Cellular()};
  edge_model::WifisInfoResp wifis_{Wifi()};
  edge_model::RouteInfoResp route_;
  std::atomic<bool> failCellular_{false};
  std::atomic<int> cellularReads_{0};
  std::map<std::string, cmbus::Value> bus_values_;
  std::optional<NetworkMonitorManager> monitor_;
};

TEST_F(NetworkMonitorTest, BusChangesBecomeTheirMetrics) {
  StartMonitor();
  const std::string cell = cmbus::InterfacePath("Cellular1");
  struct Case {
    std::string path;
    cmbus::PropertyMap changed;
    std::map<std::string, std::string> want;  // empty: nothing sent
  };
  const std::vector<Case> cases = {
      {cell,
       {{"TACLAC", std::string("TAC1LAC2")}},
       {{"network/interfaces/Cellular1/tac", "TAC1"}, {"network/interfaces/Cellular1/lac", "LAC2"}}},
      {cell,
       {{"TACLAC", std::string("ABCD")}},
       {{"network/interfaces/Cellular1/tac", "ABCD"}, {"network/interfaces/Cellular1/lac", ""}}},
      {cell, {{"TACLAC", std::string("ABCDE")}}, {{"network/interfaces/Cellular1/tac", ""}}},  // lac was "" already
      {cell, {{"NrPci", int16_t{-32768}}}, {{"network/interfaces/Cellular1/nr/gnbpci", "N/A"}}},
      {cell, {{"NrPci", int32_t{-32769}}}, {{"network/interfaces/Cellular1/nr/gnbpci", "-32769"}}},
      {cell, {{"NrPci", int32_t{-32768}}}, {{"network/interfaces/Cellular1/nr/gnbpci", "N/A"}}},
      {cell, {{"NrPci", uint32_t{5}}}, {}},  // "N/A" again
      {cell, {{"LteEci", std::string("1A2B")}}, {{"network/interfaces/Cellular1/lte/eci", "6699"}}},
      {cell, {{"LteEci", int32_t{7}}}, {}},  // not a text
      {cell, {{"SimSlot", uint32_t{2}}}, {{"network/interfaces/Cellular1/slot", "2"}}},
      {cell, {{"SimSlot", uint32_t{2}}}, {}},
      {cell, {{"PINRetries", int32_t{3}}}, {{"network/interfaces/Cellular1/pinRetryRemain", "3"}}},
      {cmbus::InterfacePath("WiFi1"),
       {{"SSID", std::string("yard")}, {"Channel", uint32_t{11}}},
       {{"network/interfaces/WiFi1/ssid", "yard"}, {"network/interfaces/WiFi1/channel", "11"}}},
      {cmbus::InterfacePath("LAN1"),
       {{"IPV4Address", std::string("10.0.10.9")}, {"SSID", std::string("x")}},
       {{"network/interfaces/LAN1/ipv4/ip", "10.0.10.9"}}},
      {std::string(cmbus::kManagerPath), {{"CurrentInterface", std::string("")}}, {{"network/route", "[]"}}},
      {std::string(cmbus::kManagerPath),
       {{"CurrentInterface", std::string("LAN1")}},
       {{"network/route", R"(["LAN1"])"}}},
      {cmbus::InterfacePath("LAN2"), {{"IPV4Address", std::string("1.2.3.4")}}, {}},  // not watched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.want));
    const size_t before = sink_.Sent().size();
    Change(c.path, c.changed);
    const auto sent = sink_.Sent();
    ASSERT_GE(sent.size(), before);
    EXPECT_EQ(Flatten({sent.begin() + static_cast<ptrdiff_t>(before), sent.end()}), c.want);
  }
  EXPECT_THAT(sink_.Events(), IsEmpty());
}

TEST_F(NetworkMonitorTest, StatusChangesRaiseConnectionEvents) {
  StartMonitor();
  Old("network/interfaces/WiFi1/status", "disconnected");
  Change(cmbus::InterfacePath("WiFi1"), {{"ConnectionState", int32_t{9}}});
  Change(cmbus::InterfacePath("WiFi1"), {{"ConnectionState", int32_t{9}}});       // unchanged
  Change(cmbus::InterfacePath("Cellular1"), {{"ConnectionState", int32_t{12}}});  // "Error"
  Change(cmbus::InterfacePath("Cellular1"), {{"ConnectionState", int32_t{3}}});
  // "LinkDetected" on an Ethernet port without a network role: sent every time.
  bus_values_["LAN1/Network"] = std::string("None");
  Change(cmbus::InterfacePath("LAN1"), {{"LinkDetected", true}});
  Change(cmbus::InterfacePath("LAN1"), {{"LinkDetected", true}});
  bus_values_["LAN1/Network"] = std::string("WAN");
  Change(cmbus::InterfacePath("LAN1"), {{"LinkDetected", false}});
  EXPECT_THAT(EventTags(sink_), ElementsAre("WiFi connection established: WiFi1 connection established",
                                             "Cellular connection lost: Cellular1 connection lost",
                                             "Ethernet connection established: LAN1 connection established",
                                             "Ethernet connection established: LAN1 connection established"));
  std::vector<std::string> statuses;
  for (const auto& batch : sink_.Sent()) {
    for (const auto& m : batch) statuses.push_back(m.Name + "=" + std::get<std::string>(m.Value));
  }
  EXPECT_THAT(statuses,
              ElementsAre("network/interfaces/WiFi1/status=connected", "network/interfaces/Cellular1/status=Error",
                          "network/interfaces/Cellular1/status=disconnected",
                          "network/interfaces/LAN1/status=connected", "network/interfaces/LAN1/status=connected"));
}

TEST_F(NetworkMonitorTest, DnsPairIsReadFromTheBus) {
  StartMonitor();
  bus_values_["WiFi1/IPV4PrimaryDNS"] = std::string("");
  bus_values_["WiFi1/IPV4SecondaryDNS"] = std::string("");
  Change(cmbus::InterfacePath("WiFi1"), {{"IPV4SecondaryDNS", std::string("")}});
  bus_values_["WiFi1/IPV6PrimaryDNS"] = std::string("fd00::1");  // the secondary cannot be read
  Change(cmbus::InterfacePath("WiFi1"), {{"IPV6PrimaryDNS", std::string("fd00::1")}});
  EXPECT_EQ(Flatten(sink_.Sent()), (std::map<std::string, std::string>{{"network/interfaces/WiFi1/ipv4/dns", "[]"}}));
}

TEST_F(NetworkMonitorTest, PeriodicPassSendsOnlyWhatChanged) {
  StartMonitor();
  ASSERT_TRUE(monitor_->sendPeriodicNetworkMetrics());
  auto first = Flatten(sink_.Sent());
  EXPECT_EQ(first["network/interfaces/LAN1/ipv4/dns"], R"(["10.0.10.1"])");
  EXPECT_EQ(first["network/interfaces/LAN1/ipv6/dns"], "[]");
  EXPECT_EQ(first["network/interfaces/Cellular1/lte/eci"], "6699");
  EXPECT_EQ(first["network/interfaces/Cellular1/nr/nci"], "N/A");
  EXPECT_EQ(first["network/interfaces/WiFi1/channel"], "36");
  EXPECT_EQ(first["network/route"], "[]");
  EXPECT_EQ(first["network/wanInterface"], "[]");
  EXPECT_EQ(sink_.Sent().size(), 5u);  // one batch per interface, the route, the WAN list
  EXPECT_THAT(EventTags(sink_), ElementsAre("Ethernet connection established: LAN1 connection established",
                                             "Cellular connection established: Cellular1 connection established",
                                             "WiFi connection established: WiFi1 connection established"));
  // Nothing changed: no message, no event.
  ASSERT_TRUE(monitor_->sendPeriodicNetworkMetrics());
  EXPECT_EQ(sink_.Sent().size(), 5u);
  EXPECT_EQ(sink_.Events().size(), 3u);

  // A RAT change to 5G: one batch with the new RAT, LTE rows "N/A" and NR rows set.
  cells_ = {Cellular("5G")};
  // A disabled port with link reads "connected"; an unknown word is sent as "".
  eths_ = {Eth("LAN1", "disabled")};
  eths_[0].Ethernet.LinkDetected = true;
  wifis_ = {Wifi("some-new-word")};
  eths_[0].NetworkType = "wan";
  ASSERT_TRUE(monitor_->sendPeriodicNetworkMetrics());
  auto sent = sink_.Sent();
  ASSERT_EQ(sent.size(), 8u);
  std::vector<std::string> cellBatch;
  for (const auto& m : sent[5]) cellBatch.push_back(m.Name.substr(29) + "=" + std::get<std::string>(m.Value));
  EXPECT_THAT(cellBatch, ElementsAre("rat=5G", "lte/eci=N/A", "lte/enbpci=N/A", "lte/earfcn=N/A", "nr/nci=255",
                                     "nr/gnbpci=301", "nr/nrarfcn=627264"));
  auto all = Flatten(sent);
  EXPECT_EQ(all["network/interfaces/WiFi1/status"], "");
  EXPECT_EQ(all["network/wanInterface"], R"(["LAN1"])");
  EXPECT_EQ(sink_.Events().size(), 3u);
}

TEST_F(NetworkMonitorTest, PeriodicPassEndsAtTheFirstFailedRead) {
  StartMonitor();
  failCellular_ = true;
  auto st = monitor_->sendPeriodicNetworkMetrics();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get cellular info: daemon down");
  EXPECT_THAT(sink_.Sent(), IsEmpty());
}

// The whole road on a real bus: the stand-in announces a change, the monitor's bus watch
// turns it into the metric and the event, and reads the DNS pair back over the bus.
class NetworkMonitorBusTest : public NetworkMonitorTest {
 protected:
  void SetUp() override {
    NetworkMonitorTest::SetUp();
    zrb_.State();
    log_.emplace(dir_ / "agent.log", "debug");
    ASSERT_TRUE(bus_.Start());
    // The socket's path alone, without the daemon's id: a restarted daemon is the same bus.
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (busDir_ / "bus.sock")).c_str());
    ASSERT_TRUE(cm_.Start());
  }
  void TearDown() override {
    if (monitor_) monitor_->Stop();
    log_.reset();
  }
  bool Logged(const std::string& text) const {
    return testutil::ReadFile(dir_ / "agent.log").find(text) != std::string::npos;
  }
  // Emits CurrentInterface `name` until the monitor reports it: from then on its match
  // rules are in place.
  bool WaitWatching(const std::string& name) {
    return testutil::WaitFor([&] {
      (void)cm_.Emit(std::string(cmbus::kManagerPath), "com.orvel.ConnectionManager",
                     sdbus::Variant(std::map<std::string, sdbus::Variant>{
                         {"CurrentInterface", sdbus::Variant(name)}}));
      return Flatten(sink_.Sent())["network/route"] == "[\"" + name + "\"]";
    });
  }
  void Announce(const std::string& name, int32_t state) {
    (void)cm_.Emit(cmbus::InterfacePath(name), "com.orvel.ConnectionManager.Interface",
                   sdbus::Variant(std::map<std::string, sdbus::Variant>{{"ConnectionState", sdbus::Variant(state)}}));
  }
  // Waits until `name` was sent with `value`.
  bool WaitSent(const std::string& name, const std::string& value) {
    return testutil::WaitFor([&] {
      auto all = Flatten(sink_.Sent());
      auto it = all.find(name);
      return it != all.end() && it->second == value;
    });
  }

  platform::testutil::SimDevice dev_;
  platform::testutil::SimConnectionManager zrb_{dev_};
  testutil::ScratchDir busDir_;
  platform::testutil::PrivateBus bus_{{.dir = busDir_.path()}};
  std::optional<testutil::ScopedEnv> env_;
  platform::testutil::SimCmBusService cm_{bus_};
  std::optional<log::LogToFile> log_;
};

TEST_F(NetworkMonitorBusTest, FollowsTheConnectionManagerOnTheBus) {
  StartMonitor(/*withBus=*/true);
  const std::string wifi = cmbus::InterfacePath("WiFi1");
  const char* kIface = "com.orvel.ConnectionManager.Interface";
  Old("network/interfaces/WiFi1/status", "disconnected");
  // The watch is up once a change on the manager object comes through.
  ASSERT_TRUE(testutil::WaitFor([&] {
    (void)cm_.Emit(std::string(cmbus::kManagerPath), "com.orvel.ConnectionManager",
                   sdbus::Variant(std::map<std::string, sdbus::Variant>{
                       {"CurrentInterface", sdbus::Variant(std::string("LAN1"))}}));
    return Flatten(sink_.Sent()).contains("network/route");
  }));
  // Announced as such: the fixture's WiFi1 is connected already, so setting the value
  // would announce nothing.
  ASSERT_TRUE(
      cm_.Emit(wifi, kIface,
               sdbus::Variant(std::map<std::string, sdbus::Variant>{{"ConnectionState", sdbus::Variant(int32_t{9})}})));
  ASSERT_TRUE(WaitSent("network/interfaces/WiFi1/status", "connected"));
  ASSERT_TRUE(cm_.SetProperty(wifi, kIface, "IPV4SecondaryDNS", sdbus::Variant(std::string("192.168.50.2"))));
  ASSERT_TRUE(WaitSent("network/interfaces/WiFi1/ipv4/dns", R"(["192.168.50.1","192.168.50.2"])"));
  EXPECT_THAT(EventTags(sink_), ElementsAre("WiFi connection established: WiFi1 connection established"));
}

// The bus daemon restarts under the watch: it connects again with its match rules, and
// one pass over the current values reports what changed while it was away.
TEST_F(NetworkMonitorBusTest, WatchReconnectsAfterTheBusRestarts) {
  KnownLinks();
  StartMonitor(/*withBus=*/true);
  ASSERT_TRUE(WaitWatching("LAN1"));

  cm_.Stop();
  bus_.Stop();
  ASSERT_TRUE(testutil::WaitFor([&] { return Logged("network bus watch ended: "); }));
  {
    std::lock_guard lock(dataMu_);
    eths_ = {Eth("LAN1", "unable to connect")};  // LAN1 drops while the bus is down
  }
  ASSERT_TRUE(bus_.Start());
  ASSERT_TRUE(cm_.Start());
  ASSERT_TRUE(WaitSent("network/interfaces/LAN1/status", "disconnected"));
  ASSERT_TRUE(WaitWatching("WiFi1"));
  // A change announced after the reconnection: its metric and one event.
  ASSERT_TRUE(testutil::WaitFor([&] {
    Announce("WiFi1", 9);
    return Flatten(sink_.Sent())["network/interfaces/WiFi1/status"] == "connected";
  }));
  EXPECT_THAT(EventTags(sink_), ElementsAre("Ethernet connection lost: LAN1 connection lost",
                                            "WiFi connection established: WiFi1 connection established"));
  EXPECT_TRUE(Logged("[warning]<network> reconnecting to system bus in 50ms\n"));
}

// No bus yet when the monitor starts (a late bus at boot): the watch retries until one is
// there.
TEST_F(NetworkMonitorBusTest, FirstConnectionThatFailsIsRetried) {
  KnownLinks();
  cm_.Stop();
  bus_.Stop();
  StartMonitor(/*withBus=*/true);
  ASSERT_TRUE(testutil::WaitFor([&] { return Logged("[error]<network> failed to connect to system bus: "); }));
  ASSERT_TRUE(bus_.Start());
  ASSERT_TRUE(cm_.Start());
  ASSERT_TRUE(WaitWatching("LAN1"));
  ASSERT_TRUE(testutil::WaitFor([&] {
    Announce("WiFi1", 9);
    return Flatten(sink_.Sent())["network/interfaces/WiFi1/status"] == "connected";
  }));
  EXPECT_THAT(EventTags(sink_), ElementsAre("WiFi connection established: WiFi1 connection established"));
}

}  // namespace
}  // namespace orvel::agent::network
