// Runs `wifi ap_list` and `wifi rescan` of the built program against the simulated
// connection manager: the padded table and the JSON array, the Wi-Fi type check, and
// the library's failures.
#include "ov-connect-mgmt/wifi/ap_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/golden_test.h"

namespace orvel::ocm::wifi {
namespace {

using nlohmann::json;
using util::Fault;
using util::GoldenCase;
using util::LibCall;
using util::Set;

// Every title is padded to its cell's width, so "BSSID" gets 13 blanks. "Frequency band" has 14
// characters in a 10-character cell and is not cut, which puts the last bar four columns further
// right here than in the rows below.
const char kHeader[] =
    "BSSID              | Signal   | Encrypt         | SSID                 | Frequency band | "
    "RSSI      \n";

// The access points of the unmodified fixture, in the order the library lists them. The test for a
// count of 1 expects only the first of these rows.
const std::string kFixtureTable =
    std::string(kHeader) +
    "a4:2b:b0:11:22:33  | 70       | WPA2-PSK        | plant-floor          | 2.4GHz     | -67       \n"
    "a4:2b:b0:44:55:66  | 42       | WPA3-SAE        | office               | 5GHz       | -81       \n";

// The same two access points with --json. nlohmann::json keeps object members sorted by key, so
// the order here is alphabetical and not the order in which show_ap_list names them.
const char kFixtureJson[] = R"([
  {
    "bssid": "a4:2b:b0:11:22:33",
    "frequencyBand": "2.4GHz",
    "rssi": -67,
    "secureMode": "WPA2-PSK",
    "signal": 70,
    "ssid": "plant-floor"
  },
  {
    "bssid": "a4:2b:b0:44:55:66",
    "frequencyBand": "5GHz",
    "rssi": -81,
    "secureMode": "WPA3-SAE",
    "signal": 42,
    "ssid": "office"
  }
]
)";

// Replaces the access point list of WiFi1 for one case. An empty array leads to a count of 0,
// which is a success: the header alone, or "[]".
util::Fixture AccessPoints(json list) { return Set("WiFi1", "/accessPoints", std::move(list)); }

// ssid and bssid are json, not strings, so that a case can also pass an object such as {"hex",
// "ff00"} for bytes that are no valid UTF-8; that cell is expected to come out blank. The 64-bit
// numbers hold both 4294967295 and -2147483648.
json Ap(json ssid, json bssid, uint64_t signal, int64_t rssi, std::string band = "5GHz") {
  return {{"ssid", ssid}, {"bssid", bssid}, {"secureMode", "Open"}, {"signal", signal}, {"frequencyBand", band},
          {"rssi", rssi}};
}

// The lookup that IsWifi makes before anything else. A refused interface must show this call
// alone, which proves that no Wi-Fi function was reached.
json Property(const std::string& iface) { return LibCall("zrb_network_get_property", {iface, "DeviceType"}); }

// A case gives its name, the arguments, the fixture change (nullptr for none), the expected
// output, and the exit status after an empty text; some add the exact library calls. In the
// long-value case 4294967295 fills ten characters of an 8-character cell and shifts the rest of
// its row, while the seven characters of the non-ASCII SSID get 13 blanks.
const std::vector<GoldenCase>& Cases() {
  static const std::vector<GoldenCase> cases = {
      {"Table", {"wifi", "ap_list", "WiFi1"}, nullptr, kFixtureTable, "", 0,
       util::Calls({Property("WiFi1"), LibCall("zrb_get_wifi_aplist", {"WiFi1"})})},
      {"Json", {"wifi", "ap_list", "WiFi1", "--json"}, nullptr, kFixtureJson, "", 0},
      {"EmptyTable", {"wifi", "ap_list", "WiFi1"}, AccessPoints(json::array()), kHeader, "", 0},
      {"EmptyJson", {"wifi", "ap_list", "WiFi1", "-J"}, AccessPoints(json::array()), "[]\n", "", 0},
      // Cells are padded by characters and never cut: a long value widens its own cell.
      {"LongAndNonAsciiValues", {"wifi", "ap_list", "WiFi1"},
       AccessPoints({Ap("a-very-long-network-name1", "b", 4294967295u, -2147483648ll),
                     Ap("caf\u00e9-\u65e5\u672c", {{"hex", "ff00"}}, 0, 0, "6GHz")}),
       std::string(kHeader) +
           "b                  | 4294967295 | Open            | a-very-long-network-name1 | 5GHz       | -2147483648\n"
           "                   | 0        | Open            | caf\u00e9-\u65e5\u672c              | 6GHz       | "
           "0         \n",
       "", 0},
      {"LongValuesJson", {"wifi", "ap_list", "WiFi1", "-J"},
       AccessPoints({Ap("x", "b", 4294967295u, -2147483648ll)}),
       "[\n  {\n    \"bssid\": \"b\",\n    \"frequencyBand\": \"5GHz\",\n    \"rssi\": -2147483648,\n"
       "    \"secureMode\": \"Open\",\n    \"signal\": 4294967295,\n    \"ssid\": \"x\"\n  }\n]\n",
       "", 0},

      // Only a "WiFi" interface is asked for its access points.
      {"EthernetRefused", {"wifi", "ap_list", "LAN1", "-J"}, nullptr, "Err(Not a WiFi interface)\n", "", 1,
       util::Calls({Property("LAN1")})},
      {"WifiP2pRefused", {"wifi", "ap_list", "WiFi1"}, Set("WiFi1", "/properties/DeviceType", "WiFi-P2P"),
       "Err(Not a WiFi interface)\n", "", 1, util::Calls({Property("WiFi1")})},
      {"UnknownInterfaceRefused", {"wifi", "ap_list", "WiFi9"}, nullptr, "Err(Not a WiFi interface)\n", "", 1},
      {"TypeUnreadableRefused", {"wifi", "rescan", "WiFi1"}, Fault("zrb_network_get_property", {{"code", 1}}),
       "Err(Not a WiFi interface)\n", "", 1, util::Calls({Property("WiFi1")})},
      {"LibraryError", {"wifi", "ap_list", "WiFi1", "-J"}, Fault("zrb_get_wifi_aplist", {{"code", 13}}),
       "Err(Operation already in progress)\n", "", 1},
      {"NegativeCountNotWalked", {"wifi", "ap_list", "WiFi1"},
       Fault("zrb_get_wifi_aplist", {{"code", 0}, {"count", -1}}), "Err(Invalid access point count)\n", "", 1},
      {"FewerThanFilled", {"wifi", "ap_list", "WiFi1"}, Fault("zrb_get_wifi_aplist", {{"code", 0}, {"count", 1}}),
       std::string(kHeader) +
           "a4:2b:b0:11:22:33  | 70       | WPA2-PSK        | plant-floor          | 2.4GHz     | -67       \n",
       "", 0},

      {"Rescan", {"wifi", "rescan", "WiFi1"}, nullptr, "ov-connect-mgmt wifi rescan WiFi1 successfully\n", "", 0,
       util::Calls({Property("WiFi1"), LibCall("zrb_wifi_rescan", {"WiFi1"})})},
      {"RescanEthernetRefused", {"wifi", "rescan", "LAN2"}, nullptr, "Err(Not a WiFi interface)\n", "", 1,
       util::Calls({Property("LAN2")})},
      {"RescanFails", {"wifi", "rescan", "WiFi1"}, Fault("zrb_wifi_rescan", {{"code", 1}}), "Err(Operation failed)\n",
       "", 1},
      {"RescanWithoutInterface", {"wifi", "rescan"}, nullptr,
       "Please type in an interface name\nUSAGE:\n    ov-connect-mgmt wifi rescan [interface]\n", "", 1,
       util::Calls({})},
  };
  return cases;
}

// Every entry of Cases() becomes a test of its own, so one failing case does not hide the others.
class WifiGolden : public testing::TestWithParam<GoldenCase> {};
TEST_P(WifiGolden, Run) { util::RunGoldenCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Wifi, WifiGolden, testing::ValuesIn(Cases()), util::GoldenCaseName);

// Calls the row function directly, without running the program.
TEST(ApTableRowTest, PadsByCharacters) {
  // "\u00e9" is two bytes, one character: the cell still ends at 20 characters.
  std::string row = ap_table_row("", "", "", "\u00e9", "", "");
  // One character and 19 blanks make 20; counting bytes would give only 18 blanks. Empty cells
  // keep their full width, the last one included, so the row ends in blanks.
  EXPECT_EQ(row, std::string(18, ' ') + " | " + std::string(8, ' ') + " | " + std::string(15, ' ') + " | \u00e9" +
                     std::string(19, ' ') + " | " + std::string(10, ' ') + " | " + std::string(10, ' '));
}

}  // namespace
}  // namespace orvel::ocm::wifi
