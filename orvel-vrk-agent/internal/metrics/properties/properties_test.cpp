/*
 * Checks the initial metric set against a fake daemon that is given its answers in advance, with a
 * recording agent that keeps the registered rows. The fixture also supplies both counter sources:
 * a shell script in place of the connection manager's tool, and counter files written under
 * RootPath by the test that needs them. Tests that read from the daemon queue their answers in the
 * order in which the code asks, so an added or reordered read in PropertiesManager means changing
 * the queues here. They then check names, types and values, or that a failed read left the agent
 * without rows.
 */
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/helper/recording_agent.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::metrics::properties {
namespace {

using sdk::metric::Value;
using testing::ElementsAre;
using testing::IsEmpty;

// Empty texts are dropped at the front, in the middle and when there is nothing else in the list.
TEST(BuildStringArray, EncodesTextLists) {
  EXPECT_EQ(BuildStringArray({}), "[]");
  EXPECT_EQ(BuildStringArray({"", ""}), "[]");
  EXPECT_EQ(BuildStringArray({"", "8.8.4.4"}), R"(["8.8.4.4"])");
  EXPECT_EQ(BuildStringArray({"LAN1", "", "Cellular1"}), R"(["LAN1","Cellular1"])");
  EXPECT_EQ(BuildStringArray({"a<b>&\"c\\"}), R"(["a\u003cb\u003e\u0026\"c\\"])");
}

// GoogleTest builds a new fixture object for each test, so every test starts with an agent that
// has no rows.
class PropertiesTest : public testutil::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    std::error_code ec;
    // Removes counter files left by an earlier test, so that an interface has kernel counters only
    // if the test calls WriteCounters. The error_code overload keeps a failed removal from
    // throwing.
    std::filesystem::remove_all(RootPath("/sys"), ec);
    // The connection manager's totals: LAN1 and Cellular1 known, every other name fails.
    orvel::testutil::WriteFile(RootPath("/sbin/ov-connect-mgmt"),
                               "#!/bin/sh\n"
                               "case \"$2\" in\n"
                               "  LAN1) printf 'rx: 100 bytes\\ntx: 200 bytes\\n' ;;\n"
                               "  Cellular1) printf 'rx: 300 bytes\\ntx: 400 bytes\\n' ;;\n"
                               "  *) echo 'Err(No such interface)'; exit 1 ;;\n"
                               "esac\n",
                               0755);
  }

  // Answers of the daemon, in the order they are asked for.
  void Answers(const std::vector<std::string>& data) {
    // Adds the "data" envelope and status 200, so callers pass only the inner JSON; error answers
    // are queued on daemon_ directly.
    for (const std::string& d : data) daemon_->Answer(200, R"({"data":)" + d + "}");
  }
  void DeviceAnswers(const std::string& disks, const std::string& partitions) {
    // Seven answers in the read order of SetDeviceProperties: device, host name, image, CPU,
    // memory, disks, partitions. Only the last two vary, because the disk sums depend on them.
    Answers({R"({"serialNumber":"TQX0001","modelName":"KRT-3110"})", R"({"name":"edge-1"})",
             R"({"imageVersion":"3.1.0","bootloaderVersion":"2024.01"})",
             R"({"modelName":"Cortex-A53","usage":{"percent":12.5}})", R"({"usage":{"percent":40.25}})", disks,
             partitions});
  }

  // The parameters take rx before tx: WriteCounters("eth0", 11, 22) means 11 bytes received and 22
  // sent. The packet counts are a fixed 1 and are not checked by the tests.
  static void WriteCounters(const std::string& dev, uint64_t rx, uint64_t tx) {
    const std::string dir = RootPath("/sys/class/net/" + dev + "/statistics/");
    orvel::testutil::WriteFile(dir + "rx_bytes", std::to_string(rx) + "\n");
    orvel::testutil::WriteFile(dir + "rx_packets", "1\n");
    orvel::testutil::WriteFile(dir + "tx_bytes", std::to_string(tx) + "\n");
    orvel::testutil::WriteFile(dir + "tx_packets", "1\n");
  }

  // Keeps the registration order, so ElementsAre on the result checks the order as well as the set
  // of names.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& m : agent_.metrics()) names.push_back(m.Name);
    return names;
  }
  // The registered metric `name`; a test that asks for a missing one fails.
  const sdk::metric::Metric& At(const std::string& name) const {
    for (const auto& m : agent_.metrics()) {
      if (m.Name == name) return m;
    }
    // ADD_FAILURE may be used in a function that returns a value, which the ASSERT macros may not,
    // and it lets the test go on. The static empty metric gives the returned reference an object
    // that outlives the call.
    ADD_FAILURE() << "no metric " << name;
    static sdk::metric::Metric none;
    return none;
  }
  size_t CountWithPrefix(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& m : agent_.metrics()) n += m.Name.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Checks the type label together with the value. The name in the message tells which row failed
  // when the call sits in a loop.
  void ExpectText(const std::string& name, const std::string& value) const {
    EXPECT_EQ(At(name).Type, "string") << name;
    EXPECT_EQ(At(name).Value, Value(value)) << name;
  }

  // Declared before pm_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  helper::RecordingAgent agent_;
  PropertiesManager pm_{agent_, std::make_shared<config::Config>()};
};

// Two disks are flagged and the first, mmcblk0, is used: used is 250 + 750 = 1000, free is 750 +
// 2250 = 3000 and the total is 4000, which gives 25 percent. The partition on mmcblk1 is full, so
// counting it too would give 6000 of 9000, about 67 percent.
TEST_F(PropertiesTest, DeviceRowsSumTheSystemDisk) {
  DeviceAnswers(R"([{"name":"sda"},{"name":"mmcblk0","systemDisk":true},{"name":"mmcblk1","systemDisk":true}])",
                R"([{"name":"mmcblk0p1","usage":{"total":1000,"used":250,"free":750}},
                    {"name":"mmcblk0p3","usage":{"total":3000,"used":750,"free":2250}},
                    {"name":"mmcblk1p1","usage":{"total":5000,"used":5000,"free":0}},
                    {"name":"sda1","usage":{"total":9000,"used":1,"free":1}}])");
  ASSERT_TRUE(pm_.SetDeviceProperties());
  EXPECT_THAT(Names(),
              ElementsAre(kModelName, kSerialNumber, kHostName, kFirmwareVersion, kBiosVersion, kCPU, kVRKAgentVersion,
                          kCPUUsage, kMemoryUsage, kSystemDiskUsed, kSystemDiskFree, kSystemDiskPercent));
  ExpectText(kModelName, "KRT-3110");
  ExpectText(kSerialNumber, "TQX0001");
  ExpectText(kHostName, "edge-1");
  ExpectText(kFirmwareVersion, "3.1.0");
  ExpectText(kBiosVersion, "2024.01");
  ExpectText(kCPU, "Cortex-A53");
  ExpectText(kVRKAgentVersion, "1.1.0");
  EXPECT_EQ(At(kCPUUsage).Value, Value(12.5f));
  EXPECT_EQ(At(kMemoryUsage).Value, Value(40.25f));
  // Only mmcblk0's partitions; 64-bit floats.
  EXPECT_EQ(At(kSystemDiskUsed).Value, Value(1000.0));
  EXPECT_EQ(At(kSystemDiskFree).Value, Value(3000.0));
  EXPECT_EQ(At(kSystemDiskPercent).Value, Value(25.0));
  EXPECT_EQ(At(kSystemDiskPercent).Type, "float");
}

// No disk is flagged, so the prefix is empty. The used size of 5 against a total of 0 reaches the
// guard against dividing by zero, which gives 0 percent.
TEST_F(PropertiesTest, DeviceRowsWithoutSystemDiskOrSizes) {
  DeviceAnswers(R"([{"name":"mmcblk0"}])", R"([{"name":"a","usage":{"total":0,"used":0,"free":0}},
                                               {"name":"b","usage":{"total":0,"used":5,"free":0}}])");
  ASSERT_TRUE(pm_.SetDeviceProperties());
  EXPECT_EQ(At(kSystemDiskUsed).Value, Value(5.0));  // every partition counts
  EXPECT_EQ(At(kSystemDiskPercent).Value, Value(0.0));
}

// Four reads succeed and the fifth, memory, fails. Five requests show that disks and partitions
// are not asked for after the error, and the empty name list shows that the four good answers were
// not registered.
TEST_F(PropertiesTest, FailedDeviceReadRegistersNothing) {
  Answers({R"({"serialNumber":"TQX0001"})", R"({"name":"edge-1"})", R"({})", R"({})"});
  daemon_->Answer(500, R"({"error":{"code":500,"message":"meminfo"}})");
  auto st = pm_.SetDeviceProperties();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), testing::StartsWith("failed to get memory info: "));
  EXPECT_THAT(Names(), IsEmpty());
  EXPECT_EQ(daemon_->Requests().size(), 5u);
}

// Both ports are "disabled" and differ in their link: LAN1 has one and is turned into "connected",
// LAN2 has none and keeps its status. The empty primary DNS of LAN1 and its empty ipv6 record
// cover the dropping of empty servers.
constexpr char kEthernets[] = R"([
  {"name":"LAN1","deviceName":"eth0","macAddress":"00:11:22:33:44:55","connectionStatus":"disabled",
   "networkType":"wan","ipv4":{"address":"10.0.0.2","netmask":"255.255.255.0","gateway":"10.0.0.1",
   "primaryDNS":"","secondaryDNS":"8.8.4.4"},"ipv6":{},"ethernet":{"linkDetected":true}},
  {"name":"LAN2","deviceName":"eth1","connectionStatus":"disabled","networkType":"WAN",
   "ipv4":{"primaryDNS":"1.1.1.1","secondaryDNS":"9.9.9.9"},"ethernet":{"linkDetected":false}}])";
// Cellular1 is plain LTE with "N/A" in its NR fields. Cellular2 is "5G" but still carries an LTE
// ECI, which must not show up in its rows. Their order matters, as the first one feeds the
// first-cellular rows.
constexpr char kCellulars[] = R"([
  {"name":"Cellular1","deviceName":"wwan0","connectionStatus":"connected","networkType":"wan",
   "cellular":{"signalStrength":"Good","rat":"LTE","simSlot":1,"unlockRetries":3,"imei":"3569","imsi":"4660",
   "operatorName":"Tel","apn":"internet","lac":"","tac":"2A",
   "lte":{"eci":"1F","pci":"101","arfcn":"1850","rsrp":"-95","rsrq":"-11","sinr":"N/A"},
   "nr":{"nci":"N/A","pci":"N/A","arfcn":"N/A","rsrp":"N/A","rsrq":"N/A","sinr":"N/A"}}},
  {"name":"Cellular2","deviceName":"wwan1","connectionStatus":"connecting","networkType":"lan",
   "cellular":{"signalStrength":"Excellent","rat":"5G","lte":{"eci":"1F"},
   "nr":{"nci":"ABC","pci":"7","arfcn":"627264","rsrp":"-80","rsrq":"-9","sinr":"20"}}}])";
constexpr char kWifis[] = R"([
  {"name":"WiFi1","deviceName":"wlan0","connectionStatus":"connected","networkType":"wan",
   "wifi":{"ssid":"plant","operationMode":"client","encryption":"WPA2","frequencyBand":"5GHz","channel":36}}])";

TEST_F(PropertiesTest, NetworkRowsPerInterface) {
  // Only eth0 and wwan0 get counter files, so the other three interfaces run through the fallback
  // to zero kernel counters.
  WriteCounters("eth0", 11, 22);
  WriteCounters("wwan0", 33, 44);
  // Seven answers are needed: the three lists and the route, then the three lists once more for
  // the WAN look-up, which asks the daemon itself.
  Answers({kEthernets, kCellulars, kWifis, R"({"defaultRoute":{"name":"LAN1","deviceType":"Ethernet"}})", kEthernets,
           kCellulars, kWifis});
  auto data = pm_.SetNetworkProperties();
  ASSERT_TRUE(data) << data.error().message();

  // The records come back with the Ethernet adjustment applied.
  ASSERT_EQ(data->Ethernets.size(), 2u);
  EXPECT_EQ(data->Ethernets[0].ConnectionStatus, "connected");
  EXPECT_EQ(data->Ethernets[1].ConnectionStatus, "disabled");
  EXPECT_EQ(data->Cellulars.size(), 2u);
  EXPECT_EQ(data->Wifis.size(), 1u);

  // The trailing slash keeps a longer name with the same start out of the count. LAN1 has 4
  // leading rows, 8 address rows and its type, 13 in all; Cellular1 has 3 + 8 + 10 + 6 = 27 and
  // WiFi1 has 3 + 8 + 6 = 17. Traffic rows have other prefixes and are not counted here.
  EXPECT_EQ(CountWithPrefix("network/interfaces/LAN1/"), 13u);
  EXPECT_EQ(CountWithPrefix("network/interfaces/Cellular1/"), 27u);
  EXPECT_EQ(CountWithPrefix("network/interfaces/WiFi1/"), 17u);
  // With six traffic rows added, each Ethernet port has 19, each cellular interface 33 and Wi-Fi
  // 23. The 19 first-cellular rows and the 2 network-wide rows bring the sum to 148.
  EXPECT_EQ(agent_.metrics().size(), 2 * 19 + 2 * 33 + 19 + 23 + 2u);

  // Ethernet.
  ExpectText(InterfaceKey("LAN1", "status"), "connected");
  ExpectText(InterfaceKey("LAN2", "status"), "disconnected");
  EXPECT_EQ(At(InterfaceKey("LAN1", "enabled")).Value, Value(true));
  ExpectText(InterfaceKey("LAN1", "mac"), "00:11:22:33:44:55");
  ExpectText(InterfaceKey("LAN1", "interfaceName"), "eth0");
  ExpectText(InterfaceKey("LAN1", "ipv4/ip"), "10.0.0.2");
  ExpectText(InterfaceKey("LAN1", "ipv4/dns"), R"(["8.8.4.4"])");
  ExpectText(InterfaceKey("LAN1", "ipv6/dns"), "[]");
  ExpectText(InterfaceKey("LAN2", "ipv4/dns"), R"(["1.1.1.1","9.9.9.9"])");
  ExpectText(InterfaceKey("LAN1", "type"), "ethernet");
  EXPECT_EQ(At(TrafficUsageKey("LAN1", "tx")).Type, "uint64");
  // The kernel figures 11 and 22 and the totals 100 and 200 all differ, so swapping the direction
  // or the source would fail one of these four checks.
  EXPECT_EQ(At(TrafficUsageDebugKey("LAN1", "tx")).Value, Value(uint64_t{22}));
  EXPECT_EQ(At(TrafficUsageDebugKey("LAN1", "rx")).Value, Value(uint64_t{11}));
  EXPECT_EQ(At(TrafficUsageGroupKey("LAN1", "tx")).Value, Value(uint64_t{200}));
  EXPECT_EQ(At(TrafficUsageGroupKey("LAN1", "rx")).Value, Value(uint64_t{100}));
  // LAN2 has neither kernel counters nor totals: zero, the rest built.
  EXPECT_EQ(At(TrafficUsageDebugKey("LAN2", "rx")).Value, Value(uint64_t{0}));
  EXPECT_EQ(At(TrafficUsageGroupKey("LAN2", "rx")).Value, Value(uint64_t{0}));

  // Cellular.
  ExpectText(InterfaceKey("Cellular1", "interfaceName"), "Cellular1");
  ExpectText(InterfaceKey("Cellular1", "slot"), "1");
  ExpectText(InterfaceKey("Cellular1", "pinRetryRemain"), "3");
  ExpectText(InterfaceKey("Cellular1", "carrier"), "Tel");
  ExpectText(InterfaceKey("Cellular1", "type"), "cellular");
  // Hexadecimal 1F is 1 * 16 + 15 = 31.
  ExpectText(InterfaceKey("Cellular1", "lte/eci"), "31");
  ExpectText(InterfaceKey("Cellular1", "lte/enbpci"), "101");
  ExpectText(InterfaceKey("Cellular1", "lte/earfcn"), "1850");
  ExpectText(InterfaceKey("Cellular1", "nr/nci"), "N/A");
  // The daemon's "connecting" is reported as "disconnected".
  ExpectText(InterfaceKey("Cellular2", "status"), "disconnected");
  ExpectText(InterfaceKey("Cellular2", "lte/eci"), "N/A");
  // Hexadecimal ABC is 10 * 256 + 11 * 16 + 12 = 2748.
  ExpectText(InterfaceKey("Cellular2", "nr/nci"), "2748");
  ExpectText(InterfaceKey("Cellular2", "nr/gnbpci"), "7");
  EXPECT_EQ(At(TrafficUsageGroupKey("Cellular1", "tx")).Value, Value(uint64_t{400}));
  EXPECT_EQ(At(TrafficUsageDebugKey("Cellular1", "tx")).Value, Value(uint64_t{44}));

  // The first cellular interface alone feeds these (LTE).
  EXPECT_EQ(At(kCellular1SignalLevel).Value, Value(3.0f));
  EXPECT_EQ(At(kCellular1Rsrp).Value, Value(-95.0f));
  // The SINR is "N/A" under a known RAT, which gives 0 in this row but -1 in the lte/sinr debug
  // row further down. The two conversions differ, and both results are fixed by this test.
  EXPECT_EQ(At(kCellular1Sinr).Value, Value(0.0f));
  EXPECT_EQ(At(CellularPerformanceDebugKey("lte/signalLevel")).Value, Value(int32_t{3}));
  EXPECT_EQ(At(CellularPerformanceDebugKey("lte/eci")).Value, Value(int32_t{31}));
  EXPECT_EQ(At(CellularPerformanceDebugKey("lte/earfcn")).Value, Value(int32_t{1850}));
  EXPECT_EQ(At(CellularPerformanceDebugKey("nr/signalLevel")).Value, Value(int32_t{-1}));
  EXPECT_EQ(At(CellularPerformanceDebugKey("nr/nci")).Value, Value(int32_t{-1}));
  EXPECT_EQ(At(CellularPerformanceDebugKey("lte/rsrq")).Value, Value(int32_t{-11}));
  EXPECT_EQ(At(CellularPerformanceDebugKey("lte/sinr")).Value, Value(int32_t{-1}));
  EXPECT_EQ(At(kAvgCellularSignalStrength).Value, Value(-1.0));
  EXPECT_EQ(CountWithPrefix("telemetry/cellular1"), 4u);

  // Wi-Fi.
  ExpectText(InterfaceKey("WiFi1", "interfaceName"), "WiFi1");
  ExpectText(InterfaceKey("WiFi1", "ssid"), "plant");
  ExpectText(InterfaceKey("WiFi1", "secureMode"), "WPA2");
  ExpectText(InterfaceKey("WiFi1", "frequency"), "5GHz");
  ExpectText(InterfaceKey("WiFi1", "channel"), "36");
  ExpectText(InterfaceKey("WiFi1", "type"), "wifi");

  // Network-wide, last.
  EXPECT_EQ(agent_.metrics()[agent_.metrics().size() - 2].Name, kWanInterface);
  // Three of the five interfaces are listed, in the order Ethernet, cellular, Wi-Fi. Cellular2 has
  // the network type "lan" and is not among them.
  ExpectText(kWanInterface, R"(["LAN1","Cellular1","WiFi1"])");
  ExpectText(kRoute, R"(["LAN1"])");
}

// The RAT is "lte" in lower case, which matches no known technology although the record holds LTE
// readings. Rows that depend on the RAT therefore give "N/A" or -1.
TEST_F(PropertiesTest, RatOutsideTheTableAndNoCellular) {
  const std::string cell = R"([{"name":"Cellular1","cellular":{"signalStrength":"Unknown","rat":"lte",
      "lte":{"eci":"1F","pci":"5","rsrp":"-95"},"nr":{"rsrq":"-3"}}}])";
  Answers({"[]", cell, "[]"});
  // The error answers the route request, which falls between the two rounds of list reads. The
  // call still has to succeed, and the second round must still be read.
  daemon_->Answer(500, R"({"error":{"code":500,"message":"no route"}})");
  Answers({"[]", cell, "[]"});
  ASSERT_TRUE(pm_.SetNetworkProperties());
  for (const char* leaf : {"lte/eci", "lte/enbpci", "lte/earfcn", "nr/nci", "nr/gnbpci", "nr/nrarfcn"}) {
    ExpectText(InterfaceKey("Cellular1", leaf), "N/A");
  }
  EXPECT_EQ(At(kCellular1SignalLevel).Value, Value(0.0f));
  // The record has an RSRP of "-95", but without a known RAT the main row keeps its starting value
  // of -1.
  EXPECT_EQ(At(kCellular1Rsrp).Value, Value(-1.0f));
  for (const char* leaf : {"lte/signalLevel", "lte/eci", "lte/enbpci", "lte/earfcn", "nr/signalLevel", "nr/nci",
                           "nr/gnbpci", "nr/nrarfcn"}) {
    EXPECT_EQ(At(CellularPerformanceDebugKey(leaf)).Value, Value(int32_t{-1})) << leaf;
  }
  // These debug rows ignore the RAT, so the readings from both the LTE and the NR record come
  // through.
  EXPECT_EQ(At(CellularPerformanceDebugKey("lte/rsrp")).Value, Value(int32_t{-95}));
  EXPECT_EQ(At(CellularPerformanceDebugKey("nr/rsrq")).Value, Value(int32_t{-3}));
  ExpectText(kRoute, "[]");  // the route read failed
  // No interface in the second round is marked as "wan".
  ExpectText(kWanInterface, "[]");

  // Without a cellular interface there are no first-cellular rows at all.
  helper::RecordingAgent other;
  // The null configuration works because no operation of the manager reads it.
  PropertiesManager pm(other, nullptr);
  Restart();
  // A null default route is not an error. With three empty lists the two network-wide rows are the
  // only ones left, which the count of 2 confirms.
  Answers({"[]", "[]", "[]", R"({"defaultRoute":null})", "[]", "[]", "[]"});
  ASSERT_TRUE(pm.SetNetworkProperties());
  ASSERT_EQ(other.metrics().size(), 2u);
  EXPECT_EQ(other.metrics()[0].Name, kWanInterface);
  EXPECT_EQ(other.metrics()[1].Name, kRoute);
}

// The Ethernet and cellular lists arrive before the Wi-Fi read fails. The empty name list shows
// that no interface is registered until all three lists are in.
TEST_F(PropertiesTest, FailedListRegistersNoNetworkRow) {
  Answers({kEthernets, kCellulars});
  daemon_->Answer(500, R"({"error":{"code":500,"message":"wifi"}})");
  auto data = pm_.SetNetworkProperties();
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().message(), testing::StartsWith("failed to get wifi info: "));
  EXPECT_THAT(Names(), IsEmpty());
}

// No answer is queued, since neither operation asks the daemon for anything. The expected order of
// the names follows the order of the two calls.
TEST_F(PropertiesTest, LocationAndEventRows) {
  ASSERT_TRUE(pm_.SetGpsProperties());
  ASSERT_TRUE(pm_.SetEvent());
  EXPECT_THAT(Names(), ElementsAre(kLocationSource, kLocationLat, kLocationLng, kEvents));
  ExpectText(kLocationSource, "gps");
  EXPECT_EQ(At(kLocationLat).Value, Value(999.999));
  EXPECT_EQ(At(kLocationLng).Type, "float");
  ExpectText(kEvents, "");
}

}  // namespace
}  // namespace orvel::agent::metrics::properties
