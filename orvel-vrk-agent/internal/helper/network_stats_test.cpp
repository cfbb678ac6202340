/*
 * Checks the traffic-counter readers and the WAN interface list against scripts, counter files and
 * daemon answers that each test sets up itself. The usage tests hand readZRBDatausage a shell
 * script made by StandIn, or a link to the built utility, and compare totals or error texts. The
 * kernel tests lay down counter files with WriteCounters and read them back through
 * GetNetworkStats or readProcNetDevStats. The WAN tests must queue the daemon's answers in the
 * order the lists are read, then inspect the recorded requests. parseSysfsStats takes plain texts,
 * so its test does without the fixture.
 */
#include "orvel-vrk-agent/internal/helper/network_stats.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::helper {
namespace {

using testing::HasSubstr;

// Every test runs below the one root of the process (the fake daemon's), so kernel files
// and the utility sit where the device has them.
class NetworkStatsTest : public testutil::FakeDaemonTest {
 protected:
  // A stand-in for the utility that prints `out` and exits with `status`.
  DatausageOptions StandIn(std::string_view out, int status = 0) {
    std::string path = RootPath("/test/ov-connect-mgmt-" + std::to_string(next_++));
    orvel::testutil::WriteFile(path + ".out", out);
    // Printing from a file rather than from text inside the script keeps the output exact,
    // including a missing final line feed, with no shell quoting. The arguments go to .args for
    // the test to check, and mode 0755 lets the script be executed.
    orvel::testutil::WriteFile(
        path, fmt::format("#!/bin/sh\necho \"$@\" > '{0}.args'\ncat '{0}.out'\nexit {1}\n", path, status), 0755);
    return {.program = path};
  }

  // Values are matched to kNames by position, which is also the reading order. Fewer than four
  // leave the later files missing, as the eth2 case needs; more than four would index past the
  // array.
  static void WriteCounters(const std::string& iface, const std::vector<std::string>& values) {
    static const char* kNames[] = {"rx_bytes", "rx_packets", "tx_bytes", "tx_packets"};
    for (size_t i = 0; i < values.size(); ++i) {
      orvel::testutil::WriteFile(RootPath("/sys/class/net/" + iface + "/statistics/" + kNames[i]), values[i]);
    }
  }

  int next_ = 0;
};

// Rows are filled by position with rx before tx, while NetworkUsageAccStats declares TxBytes
// first.
struct DatausageCase {
  std::string name;
  std::string out;
  uint64_t rx;
  uint64_t tx;
};

TEST_F(NetworkStatsTest, DatausageReadsTheLastRxAndTxLines) {
  // Fields are split at every single blank, so in "rx:  10" the second field is the empty text
  // between the two blanks and gives 0. A line without a blank has no second field and leaves the
  // earlier total, here 5, in place.
  const DatausageCase cases[] = {
      {"TwoLines", "rx: 10 bytes\ntx: 20 bytes\n", 10, 20},
      {"TwoBlanksGiveAnEmptyField", "rx:  10 bytes\ntx: 20 bytes\n", 0, 20},
      {"LineWithoutBlankSkipped", "rx: 5 bytes\nrx\n", 5, 0},
      {"EmptyOutput", "", 0, 0},
      {"LaterLineOverrides", "rx: 1 bytes\ntx: 2 bytes\nrx: 3 bytes\n", 3, 2},
      {"LineWithBothSetsBoth", "rx/tx: 7 bytes\n", 7, 7},
      {"NotANumber", "rx: many bytes\ntx: 12b bytes\n", 0, 0},
      {"Signs", "rx: +4 bytes\ntx: -4 bytes\n", 4, 0},
      {"BeyondSigned64Bits", "rx: 18446744073709551615 bytes\ntx: 9223372036854775807 bytes\n", 9223372036854775807u,
       9223372036854775807u},
      {"NoFinalLineFeed", "rx: 1 bytes\ntx: 2 bytes", 1, 2},
  };
  for (const DatausageCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readZRBDatausage("Cellular1", StandIn(c.out));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Name, "Cellular1");
    EXPECT_EQ(r->RxBytes, c.rx);
    EXPECT_EQ(r->TxBytes, c.tx);
  }
}

TEST_F(NetworkStatsTest, DatausageFailures) {
  auto opts = StandIn("Err(No such interface)\n", 1);
  auto r = readZRBDatausage("LAN9", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read datausage for LAN9: exit status 1");
  // The name is one argument, never shell text.
  EXPECT_EQ(orvel::testutil::ReadFile(opts.program + ".args"), "datausage LAN9\n");

  // A path where no file exists makes the start itself fail. Only the prefix is compared, as the
  // rest is the system's reason.
  r = readZRBDatausage("LAN1", {.program = RootPath("/test/missing")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to read datausage for LAN1: "));

  // A utility that hangs is ended at the time limit.
  orvel::testutil::WriteFile(RootPath("/test/hang"), "#!/bin/sh\nexec sleep 600\n", 0755);
  // Because the script uses exec, sleep takes over the shell's process, so the kill ends the sleep
  // itself and leaves no child behind holding the output open.
  r = readZRBDatausage("LAN1", {.program = RootPath("/test/hang"), .time_limit = std::chrono::milliseconds(50)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read datausage for LAN1: signal: killed");
}

// The utility of this repository at the device's path, over the simulated connection
// manager's fixture counters.
TEST_F(NetworkStatsTest, DatausageOfTheBuiltUtility) {
  const char* build = std::getenv("ORVEL_BUILD_DIR");
  // Stops here when the variable is unset, since building a std::string from a null pointer below
  // would be undefined.
  ASSERT_NE(build, nullptr);
  std::filesystem::create_directories(RootPath("/sbin"));
  // create_symlink throws if the path already exists; remove merely returns false when there is
  // nothing to delete.
  std::filesystem::remove(RootPath(kConnectMgmtProgram));
  std::filesystem::create_symlink(std::string(build) + "/bin/ov-connect-mgmt", RootPath(kConnectMgmtProgram));

  // With default options the program is empty, so the path linked above is the one that runs.
  auto r = readZRBDatausage("Cellular1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RxBytes, 89000u);
  EXPECT_EQ(r->TxBytes, 5700u);

  r = readZRBDatausage("LAN9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read datausage for LAN9: exit status 1");
}

TEST_F(NetworkStatsTest, KernelCountersOfAnInterface) {
  WriteCounters("eth0", {"12345\n", " 7 ", "54321\n", "9\n"});
  // Taken before the call to give the time stamp a lower bound; equality is allowed because the
  // clock may not advance in between.
  auto before = std::chrono::system_clock::now();
  auto r = GetNetworkStats("eth0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InterfaceName, "eth0");
  EXPECT_EQ(r->RxBytes, 12345u);
  EXPECT_EQ(r->RxPackets, 7u);
  EXPECT_EQ(r->TxBytes, 54321u);
  EXPECT_EQ(r->TxPackets, 9u);
  EXPECT_GE(r->Timestamp, before);
}

TEST_F(NetworkStatsTest, KernelCounterFailures) {
  auto r = GetNetworkStats("eth9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to get interface eth9: no such network interface");
  // Names that would leave the interface directory are no interfaces.
  for (const char* name : {"", ".", "..", "../net/eth0", "eth0/statistics"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(GetNetworkStats(name));
  }

  // The bad text is third in the list, so the error must name tx_bytes, after both received
  // counters have parsed.
  WriteCounters("eth1", {"1\n", "2\n", "12a\n", "4\n"});
  r = GetNetworkStats("eth1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read stats for interface eth1: failed to parse tx_bytes: strconv.ParseUint: parsing \"12a\": "
            "invalid syntax");

  // The first missing file stops the reading.
  std::filesystem::create_directories(RootPath("/sys/class/net/eth2/statistics"));
  WriteCounters("eth2", {"1\n"});
  NetworkUsageStats stats;
  auto st = readProcNetDevStats("eth2", stats);
  ASSERT_FALSE(st);
  // The file's path stands between the two checked parts and depends on the test root, so the
  // message is matched in pieces.
  EXPECT_THAT(st.error().message(), testing::StartsWith("failed to read rx_packets for eth2: open "));
  EXPECT_THAT(st.error().message(), HasSubstr("rx_packets: no such file or directory"));
}

TEST(ParseSysfsStats, AllOrNothing) {
  // The starting values differ from the parsed ones, so a partial update would show: the first
  // three texts are valid, yet RxBytes must stay 2 and not become 10.
  NetworkUsageStats stats{.TxBytes = 1, .RxBytes = 2, .TxPackets = 3, .RxPackets = 4};
  auto st = parseSysfsStats("10", "20", "30", "12a", stats);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to parse tx_packets: strconv.ParseUint: parsing \"12a\": invalid syntax");
  EXPECT_EQ(stats.RxBytes, 2u);
  EXPECT_EQ(stats.TxPackets, 3u);

  // This is 2^64, one above the largest unsigned 64-bit value; the largest itself is accepted
  // further down.
  st = parseSysfsStats("18446744073709551616", "", "", "", stats);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to parse rx_bytes: strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(parseSysfsStats("1", "", "", "", stats).error().message(),
            "failed to parse rx_packets: strconv.ParseUint: parsing \"\": invalid syntax");
  EXPECT_FALSE(parseSysfsStats("-1", "0", "0", "0", stats));

  ASSERT_TRUE(parseSysfsStats("18446744073709551615\n", "\t20", "30", "40", stats));
  EXPECT_EQ(stats.RxBytes, 18446744073709551615u);
  EXPECT_EQ(stats.RxPackets, 20u);
  EXPECT_EQ(stats.TxBytes, 30u);
  EXPECT_EQ(stats.TxPackets, 40u);
}

// Wraps the items in the daemon's list form. The count is fixed at 1 whatever is passed, even for
// the three LAN entries below.
std::string List(const std::string& items) { return R"({"data":[)" + items + R"(],"count":1})"; }

TEST_F(NetworkStatsTest, WanInterfacesInListOrder) {
  // Of these three only LAN1 is kept: the match is case-sensitive, so "WAN" is dropped just as
  // "lan" is.
  daemon_->Answer(200, List(R"({"name":"LAN1","deviceName":"eth0","networkType":"wan"},
                              {"name":"LAN2","deviceName":"eth1","networkType":"WAN"},
                              {"name":"LAN3","deviceName":"eth2","networkType":"lan"})"));
  daemon_->Answer(200, List(R"({"name":"Cellular1","deviceName":"wwan0","networkType":"wan"})"));
  daemon_->Answer(200, List(R"({"name":"WiFi1","deviceName":"wlan0","networkType":"wan"})"));
  auto r = GetWANInterfaces();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Name, "LAN1");
  EXPECT_EQ((*r)[0].DeviceName, "eth0");
  EXPECT_EQ((*r)[0].NetworkType, "wan");
  EXPECT_EQ((*r)[1].Name, "Cellular1");
  EXPECT_EQ((*r)[2].Name, "WiFi1");
  auto requests = daemon_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v1/device/network/ethernets");
  EXPECT_EQ(requests[1].target, "/api/v1/device/network/cellulars");
  EXPECT_EQ(requests[2].target, "/api/v1/device/network/wifis");
}

TEST_F(NetworkStatsTest, WanInterfacesNoneAndFirstErrorStops) {
  // One queued answer serves all three list reads here, and an empty result counts as success.
  daemon_->Answer(200, R"({"data":[],"count":0})");
  auto r = GetWANInterfaces();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // Clears the requests recorded so far; otherwise the three reads above would be included in the
  // final count of 2.
  Restart();
  daemon_->Answer(200, R"({"data":[],"count":0})");
  daemon_->Answer(500, R"({"error":{"code":500,"message":"boom"}})");
  r = GetWANInterfaces();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("failed to get cellular info: "));
  EXPECT_EQ(daemon_->Requests().size(), 2u);  // the Wi-Fi list is not asked for
}

}  // namespace
}  // namespace orvel::agent::helper
