// Runs `nwk_info` of the built program against the simulated connection manager: golden
// text and JSON for each device type and section switch, the JSON members and their
// types that the daemon reads, the status words, and the failure paths.
#include "ov-connect-mgmt/network/network_info.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/golden_test.h"

namespace orvel::ocm::network {
namespace {

using nlohmann::json;
using util::Fault;
using util::GoldenCase;
using util::LibCall;
using util::Set;
using util::TestDevice;

// A macro, not a constant, so that it joins with the string literals around it at compile time; a
// std::string here would need a + at each place it stands.
#define SEP "------------------------------------------------\n"
// Takes a string literal, because the word is pasted between two others. The first escape turns on
// bold green and the second resets it, so the line end after the word lies outside the colour.
#define GREEN(w) "\x1b[;32;1m" w "\x1b[0m"
// Expected around the words of status codes 2 to 5, 7 and 8.
#define YELLOW(w) "\x1b[;33;1m" w "\x1b[0m"

// Stops at the MAC address line, since an Ethernet report puts the link lines between it and the
// IP methods. The Wi-Fi and modem counterparts have nothing in between and already end with
// kDhcpIp.
const std::string kLan1General =
    SEP
    "Interface Name          : LAN1\n"
    "Enabled/Managed         : true\n"
    "WAN Priority            : 1\n"
    "Device Name             : eth0\n"
    "Device Type             : Ethernet\n"
    "Network Ifname          : eth0\n"
    "Network Type            : WAN\n"
    "Mac Address             : 00:60:e9:2a:10:01\n";
// Goes between kLan1General and kDhcpIp, and drops out when the device type property is "Lan".
// These labels are padded with tabs and the general ones with spaces; the golden comparison
// depends on that difference.
const std::string kLan1Link =
    "Link Detected\t\t: true\n"
    "Link Speed\t\t: 1000\n"
    "Link AutoNeg\t\t: true\n"
    "Duplex\t\t\t: Full\n"
    "DHCP Server\t\t: false\n";
// Kept apart so that it can follow either the MAC address line or the link lines. It and kNoIpv6
// must stay above the strings that append them: namespace-scope objects of one source file are
// constructed in the order of their definitions, and an earlier user would read a string not yet
// built.
const std::string kDhcpIp =
    "IP Method               : IPV4\n"
    "IPv4 Method             : DHCP\n"
    "IPv6 Method             : Disabled\n";
// A missing address leaves the value empty but keeps its line, so an interface without IPv6 still
// prints the separator and all five labels.
const std::string kNoIpv6 =
    SEP
    "IPv6 | Address          : \n"
    "     | Netmask          : \n"
    "     | Gateway          : \n"
    "     | Primary DNS      : \n"
    "     | Secondary DNS    : \n";
// The adjacent literals, macros included, are joined first, and just the last step is a
// std::string addition. The block ends a full report and is the complete output with -c.
const std::string kLan1Status =
    SEP
    "Connection Status\t: " GREEN("Connected") "\n"
    "Profile                 : Profile-1\n"
    "Default Route           : true\n"
    SEP
    "IPv4 | Address          : 10.0.10.25\n"
    "     | Netmask          : 255.255.255.0\n"
    "     | Gateway          : 10.0.10.1\n"
    "     | Primary DNS      : 10.0.10.1\n"
    "     | Secondary DNS    : \n" +
    kNoIpv6;

// Holds the IP methods as well, because the Wi-Fi section starts only after them. It is also all
// the text that comes before the error line when the type property is the lower-case "wifi".
const std::string kWifi1General =
    SEP
    "Interface Name          : WiFi1\n"
    "Enabled/Managed         : true\n"
    "WAN Priority            : 2\n"
    "Device Name             : wlan0\n"
    "Device Type             : WiFi\n"
    "Network Ifname          : wlan0\n"
    "Network Type            : WAN\n"
    "Mac Address             : 00:60:e9:2a:20:01\n" +
    kDhcpIp;
// The text puts a percent sign after the signal, while the JSON member holds the bare text "70"; a
// change to one form must leave the other as it is.
const std::string kWifi1Section =
    SEP
    "SSID\t\t\t: plant-floor\n"
    "Operation mode\t\t: Client\n"
    "Secure mode\t\t: WPA2-PSK\n"
    "Frequency band\t\t: 2.4GHz\n"
    "Channel\t\t\t: 6\n"
    "Signal\t\t\t: 70%\n";
// Printed with -a only, directly after the signal line, hence a string of its own.
const std::string kWifi1Bssid = "BSSID\t\t\t: a4:2b:b0:11:22:33\n";
// Also closes kP2pText, because an interface made by AddLike from WiFi1 takes over its status
// values.
const std::string kWifi1Status =
    SEP
    "Connection Status\t: " GREEN("Connected") "\n"
    "Profile                 : Profile-1\n"
    "Default Route           : false\n"
    SEP
    "IPv4 | Address          : 192.168.50.14\n"
    "     | Netmask          : 255.255.255.0\n"
    "     | Gateway          : 192.168.50.1\n"
    "     | Primary DNS      : 192.168.50.1\n"
    "     | Secondary DNS    : \n" +
    kNoIpv6;

// The fixture gives the modem no MAC address: the label stays and the value is empty, as
// "macAddress" is "" in the JSON form.
const std::string kCellular1General =
    SEP
    "Interface Name          : Cellular1\n"
    "Enabled/Managed         : true\n"
    "WAN Priority            : 3\n"
    "Device Name             : wwan0\n"
    "Device Type             : Modem\n"
    "Network Ifname          : wwan0\n"
    "Network Type            : WAN\n"
    "Mac Address             : \n" +
    kDhcpIp;
// The text names the lock together with its count, "SIM PIN(3)", where the JSON member is the
// plain number 3. The state has its own block between two separators, and the lines that -a adds
// follow the APN line without a further separator.
const std::string kCellular1Modem =
    SEP
    "Modem State\t\t: " GREEN("Connected") "\n"
    SEP
    "Radio Access Tech\t: LTE\n"
    "Signal Strength\t\t: " GREEN("Good") "\n"
    "Operator Name\t\t: Example Mobile\n"
    "Unlock Retries\t\t: SIM PIN(3)\n"
    "SIM Slot\t\t: 1\n"
    "IMSI\t\t\t: 234150999999999\n"
    "APN\t\t\t: internet\n";
// The fixture's modem knows its LTE values only: no UMTS or NR lines.
const std::string kCellular1ModemAdvance =
    "ICCID\t\t\t: 8944500102198304826\n"
    "Cell ID/TAC\t\t: 0A1B2C3/1A2B\n"
    "LTE RSRP\t\t: -95 dBm\n"
    "LTE SINR\t\t: 12 db\n"
    "LTE RSSI\t\t: -65 dBm\n"
    "LTE RSRQ\t\t: -10 db\n"
    "Modem Version\t\t: 02.14.03.00\n"
    "Modem Name\t\t: EM9191\n"
    "IMEI\t\t\t: 356938035643809\n";
// Follows the advanced lines when -a is given and the APN line otherwise; the block itself is the
// same in both cases.
const std::string kCellular1Status =
    SEP
    "Connection Status\t: " GREEN("Connected") "\n"
    "Profile                 : Profile-1\n"
    "Default Route           : false\n"
    SEP
    "IPv4 | Address          : 100.64.12.7\n"
    "     | Netmask          : 255.255.255.252\n"
    "     | Gateway          : 100.64.12.8\n"
    "     | Primary DNS      : 100.64.12.8\n"
    "     | Secondary DNS    : \n" +
    kNoIpv6;

// Byte order puts capitals before small letters, so "ipMethod" comes before "ipv4Address" ('M' is
// 0x4d, 'v' is 0x76). The raw literal opens right before the brace and closes after a line end, so
// the output has to end with one newline. The same document is expected with and without -a.
const char kLan1Json[] = R"({
  "connectionStatus": "Connected",
  "defaultRoute": true,
  "deviceName": "eth0",
  "deviceType": "Ethernet",
  "dhcpServer": false,
  "duplex": "Full",
  "enabledManaged": true,
  "interfaceName": "LAN1",
  "ipMethod": "IPV4",
  "ipv4Address": "10.0.10.25",
  "ipv4Gateway": "10.0.10.1",
  "ipv4Method": "DHCP",
  "ipv4Netmask": "255.255.255.0",
  "ipv4PrimaryDNS": "10.0.10.1",
  "ipv4SecondaryDNS": "",
  "ipv6Address": "",
  "ipv6Gateway": "",
  "ipv6Method": "Disabled",
  "ipv6Netmask": "",
  "ipv6PrimaryDNS": "",
  "ipv6SecondaryDNS": "",
  "linkAutoneg": true,
  "linkDetected": true,
  "linkSpeed": 1000,
  "macAddress": "00:60:e9:2a:10:01",
  "networkIfname": "eth0",
  "networkType": "WAN",
  "profile": "Profile-1",
  "wanPriority": 1
}
)";

// The 13 status members and nothing that tells the device type. The same document is expected when
// the type property cannot be read, since -c prints the status section for any type.
const char kLan1StatusJson[] = R"({
  "connectionStatus": "Connected",
  "defaultRoute": true,
  "ipv4Address": "10.0.10.25",
  "ipv4Gateway": "10.0.10.1",
  "ipv4Netmask": "255.255.255.0",
  "ipv4PrimaryDNS": "10.0.10.1",
  "ipv4SecondaryDNS": "",
  "ipv6Address": "",
  "ipv6Gateway": "",
  "ipv6Netmask": "",
  "ipv6PrimaryDNS": "",
  "ipv6SecondaryDNS": "",
  "profile": "Profile-1"
}
)";

// The -a form, which is why "bssid" is there. "channel" is a number but "signal" is a text without
// its percent sign.
const char kWifi1Json[] = R"({
  "bssid": "a4:2b:b0:11:22:33",
  "channel": 6,
  "connectionStatus": "Connected",
  "defaultRoute": false,
  "deviceName": "wlan0",
  "deviceType": "WiFi",
  "enabledManaged": true,
  "frequencyBand": "2.4GHz",
  "interfaceName": "WiFi1",
  "ipMethod": "IPV4",
  "ipv4Address": "192.168.50.14",
  "ipv4Gateway": "192.168.50.1",
  "ipv4Method": "DHCP",
  "ipv4Netmask": "255.255.255.0",
  "ipv4PrimaryDNS": "192.168.50.1",
  "ipv4SecondaryDNS": "",
  "ipv6Address": "",
  "ipv6Gateway": "",
  "ipv6Method": "Disabled",
  "ipv6Netmask": "",
  "ipv6PrimaryDNS": "",
  "ipv6SecondaryDNS": "",
  "macAddress": "00:60:e9:2a:20:01",
  "networkIfname": "wlan0",
  "networkType": "WAN",
  "operationMode": "Client",
  "profile": "Profile-1",
  "secureMode": "WPA2-PSK",
  "signal": "70",
  "ssid": "plant-floor",
  "wanPriority": 2
}
)";

// Without -a, so "bssid" is missing rather than empty; an empty "bssid" means that the value was
// asked for but was not valid UTF-8.
const char kWifi1SectionJson[] = R"({
  "channel": 6,
  "frequencyBand": "2.4GHz",
  "operationMode": "Client",
  "secureMode": "WPA2-PSK",
  "signal": "70",
  "ssid": "plant-floor"
}
)";

// A reading the modem does not have is "NA" here, while the text form drops its line, so a reader
// finds the same members for each radio technology. Readings are texts without their unit: "-95
// dBm" in the text form is "-95" here. The text line "0A1B2C3/1A2B" is split into "cellId" and
// "tac".
const char kCellular1Json[] = R"({
  "apn": "internet",
  "cellId": "0A1B2C3",
  "connectionStatus": "Connected",
  "defaultRoute": false,
  "deviceName": "wwan0",
  "deviceType": "Modem",
  "enabledManaged": true,
  "iccid": "8944500102198304826",
  "imei": "356938035643809",
  "imsi": "234150999999999",
  "interfaceName": "Cellular1",
  "ipMethod": "IPV4",
  "ipv4Address": "100.64.12.7",
  "ipv4Gateway": "100.64.12.8",
  "ipv4Method": "DHCP",
  "ipv4Netmask": "255.255.255.252",
  "ipv4PrimaryDNS": "100.64.12.8",
  "ipv4SecondaryDNS": "",
  "ipv6Address": "",
  "ipv6Gateway": "",
  "ipv6Method": "Disabled",
  "ipv6Netmask": "",
  "ipv6PrimaryDNS": "",
  "ipv6SecondaryDNS": "",
  "lteRsrp": "-95",
  "lteRsrq": "-10",
  "lteRssi": "-65",
  "lteSignalStrengthForNsa": "NA",
  "lteSinr": "12",
  "macAddress": "",
  "modemName": "EM9191",
  "modemState": "Connected",
  "modemVersion": "02.14.03.00",
  "networkIfname": "wwan0",
  "networkType": "WAN",
  "nrRsrp": "NA",
  "nrRsrq": "NA",
  "nrRssi": "NA",
  "nrSignalStrengthForNsa": "NA",
  "nrSinr": "NA",
  "operatorName": "Example Mobile",
  "profile": "Profile-1",
  "rat": "LTE",
  "signalStrength": "Good",
  "simSlot": 1,
  "tac": "1A2B",
  "umtsEcIo": "NA",
  "umtsRssi": "NA",
  "unlockRetries": 3,
  "wanPriority": 3
}
)";

// A copy of a fixture interface under another name and device type, in no network list.
util::Fixture AddLike(const std::string& model, const std::string& name, const std::string& type) {
  // Captures by value because the function runs later, when the device is edited, and the three
  // parameters no longer exist by then.
  return [=](json& st) {
    // Works on an object of its own, so the renaming below leaves the model interface in the
    // fixture unchanged.
    json copy = util::InterfaceOf(st, model);
    copy["interfaceName"] = name;
    // Changes the type for both readers: kP2pText expects "WiFi-P2P" on the Device Type line, and
    // its call list has no Wi-Fi read. DeviceType() below, in contrast, changes the property
    // alone.
    copy["deviceType"] = type;
    // Nothing but the interface list grows, and so the copy of WiFi1 is expected with network type
    // "None" and WAN priority 0 where the model has "WAN" and 2.
    st["interfaces"].push_back(copy);
  };
}

// Overwrites the property that chooses the sections and leaves the record that gives the printed
// values: LAN1 with the property "Lan" still shows "Device Type : Ethernet". The parameter is json
// rather than a string so that a case can pass {"hex": ...} for bytes that are not UTF-8.
util::Fixture DeviceType(const std::string& iface, json text) {
  return Set(iface, "/properties/DeviceType", std::move(text));
}

// Entries for the expected library calls. A full run is Property, Info, the read for the device
// type and Status; -c needs just Property and Status, and -m on an Ethernet port stops after
// Property.
json Info(const std::string& iface) { return LibCall("zrb_get_network_info", {iface}); }
json Status(const std::string& iface) { return LibCall("zrb_get_network_status", {iface}); }
// First in each call list of the cases, with -c too, although the status section comes out whether
// or not this read succeeds.
json Property(const std::string& iface) { return LibCall("zrb_network_get_property", {iface, "DeviceType"}); }

// What is left of WiFi1 under the type "WiFi-P2P": the general section followed directly by the
// status, with no SSID block even though the case passes -a.
const std::string kP2pText =
    SEP
    "Interface Name          : P2P1\n"
    "Enabled/Managed         : true\n"
    "WAN Priority            : 0\n"
    "Device Name             : wlan0\n"
    "Device Type             : WiFi-P2P\n"
    "Network Ifname          : wlan0\n"
    "Network Type            : None\n"
    "Mac Address             : 00:60:e9:2a:20:01\n" +
    kDhcpIp + kWifi1Status;

// The table of golden runs. A row holds, among other things, the case name, the arguments, a
// change to the fixture or nullptr, the expected output and the exit status; some rows add the
// library calls. As a function-local static it is built at the first call, and the reference stays
// valid until the program ends.
const std::vector<GoldenCase>& Cases() {
  // Three rules show up when rows are compared. With both -m and -c the former wins, so an
  // Ethernet port prints nothing, or "{}" as JSON. Text goes out section by section, so a late
  // failure leaves the earlier sections in front of the error line, while JSON prints the error
  // line alone. An unreadable type property counts as an unknown type: no link lines, then the IP
  // methods, then exit status 1.
  static const std::vector<GoldenCase> cases = {
      // Ethernet: the link belongs to the general section; -a adds nothing.
      {"EthernetText", {"nwk_info", "LAN1"}, nullptr, kLan1General + kLan1Link + kDhcpIp + kLan1Status, "", 0,
       util::Calls({Property("LAN1"), Info("LAN1"), LibCall("zrb_get_ethernet_info", {"LAN1"}), Status("LAN1")})},
      {"EthernetTextAdvance", {"nwk_info", "LAN1", "-a"}, nullptr, kLan1General + kLan1Link + kDhcpIp + kLan1Status,
       "", 0},
      {"EthernetJson", {"nwk_info", "LAN1", "--json"}, nullptr, kLan1Json, "", 0},
      {"EthernetJsonAdvance", {"nwk_info", "LAN1", "-J", "-a"}, nullptr, kLan1Json, "", 0},
      {"EthernetModemOnlyText", {"nwk_info", "LAN1", "-m"}, nullptr, "", "", 0, util::Calls({Property("LAN1")})},
      {"EthernetModemOnlyJson", {"nwk_info", "LAN1", "-m", "-J", "-a"}, nullptr, "{}\n", "", 0},
      {"EthernetNetworkOnlyText", {"nwk_info", "LAN1", "-c"}, nullptr, kLan1Status, "", 0,
       util::Calls({Property("LAN1"), Status("LAN1")})},
      {"EthernetNetworkOnlyJson", {"nwk_info", "LAN1", "--network", "-J"}, nullptr, kLan1StatusJson, "", 0},
      {"BothSwitchesText", {"nwk_info", "LAN1", "-m", "-c"}, nullptr, "", "", 0, util::Calls({Property("LAN1")})},
      {"BothSwitchesJson", {"nwk_info", "LAN1", "--modem", "--network", "-J"}, nullptr, "{}\n", "", 0},

      // Wi-Fi: its own section between the general and the status sections.
      {"WifiText", {"nwk_info", "WiFi1"}, nullptr, kWifi1General + kWifi1Section + kWifi1Status, "", 0,
       util::Calls({Property("WiFi1"), Info("WiFi1"), LibCall("zrb_get_wifi_info", {"WiFi1"}), Status("WiFi1")})},
      {"WifiTextAdvance", {"nwk_info", "WiFi1", "--adv"}, nullptr,
       kWifi1General + kWifi1Section + kWifi1Bssid + kWifi1Status, "", 0},
      {"WifiJsonAdvance", {"nwk_info", "WiFi1", "-J", "-a"}, nullptr, kWifi1Json, "", 0},
      {"WifiModemOnlyText", {"nwk_info", "WiFi1", "-m", "-a"}, nullptr, kWifi1Section + kWifi1Bssid, "", 0},
      {"WifiModemOnlyJson", {"nwk_info", "WiFi1", "-m", "-J"}, nullptr, kWifi1SectionJson, "", 0},
      {"WifiNetworkOnlyText", {"nwk_info", "WiFi1", "-c", "-a"}, nullptr, kWifi1Status, "", 0},

      // Modem.
      {"ModemText", {"nwk_info", "Cellular1"}, nullptr, kCellular1General + kCellular1Modem + kCellular1Status, "", 0,
       util::Calls({Property("Cellular1"), Info("Cellular1"), LibCall("zrb_get_modem_info", {"Cellular1"}),
                    Status("Cellular1")})},
      {"ModemTextAdvance", {"nwk_info", "Cellular1", "-a"}, nullptr,
       kCellular1General + kCellular1Modem + kCellular1ModemAdvance + kCellular1Status, "", 0},
      {"ModemJsonAdvance", {"nwk_info", "Cellular1", "--json", "--adv"}, nullptr, kCellular1Json, "", 0},
      {"ModemModemOnlyText", {"nwk_info", "Cellular1", "-m"}, nullptr, kCellular1Modem, "", 0},
      {"ModemNetworkOnlyText", {"nwk_info", "Cellular1", "-c"}, nullptr, kCellular1Status, "", 0},

      // WiFi-P2P and Lan: general and status sections only, never Wi-Fi or link values.
      {"WifiP2pText", {"nwk_info", "P2P1", "-a"}, AddLike("WiFi1", "P2P1", "WiFi-P2P"), kP2pText, "", 0,
       util::Calls({Property("P2P1"), Info("P2P1"), Status("P2P1")})},
      {"WifiP2pModemOnly", {"nwk_info", "P2P1", "-m"}, AddLike("WiFi1", "P2P1", "WiFi-P2P"), "", "", 0},
      {"LanHasNoLinkLines", {"nwk_info", "LAN1"}, DeviceType("LAN1", "Lan"),
       kLan1General + kDhcpIp + kLan1Status, "", 0},
      {"LanModemOnlyJson", {"nwk_info", "LAN1", "-m", "-J"}, DeviceType("LAN1", "Lan"), "{}\n", "", 0},

      // Device types outside the five words, or none at all.
      {"LowerCaseTypeAfterGeneralSection", {"nwk_info", "WiFi1"}, DeviceType("WiFi1", "wifi"),
       kWifi1General + "Unknown Device Type\n", "", 1},
      {"UnknownTypeJsonPrintsNoDocument", {"nwk_info", "WiFi1", "-J"}, DeviceType("WiFi1", ""),
       "Unknown Device Type\n", "", 1},
      {"UnknownTypeModemOnly", {"nwk_info", "WiFi1", "-m"}, DeviceType("WiFi1", "Wifi"), "Unknown Device Type\n", "",
       1},
      {"UnknownTypeNetworkOnlySucceeds", {"nwk_info", "WiFi1", "-c"}, DeviceType("WiFi1", "wifi"), kWifi1Status, "",
       0},
      {"TypeNotUtf8", {"nwk_info", "WiFi1", "-m"}, DeviceType("WiFi1", {{"hex", "57ff6946"}}),
       "Unknown Device Type\n", "", 1},
      {"TypeUnreadableNetworkOnly", {"nwk_info", "LAN1", "-c", "-J"}, Fault("zrb_network_get_property", {{"code", 9}}),
       kLan1StatusJson, "", 0},
      {"TypeUnreadableTakesTheNonEthernetPath", {"nwk_info", "LAN1"},
       Fault("zrb_network_get_property", {{"code", 9}}), kLan1General + kDhcpIp + "Unknown Device Type\n", "", 1},

      // Library failures end the run at once; JSON prints only the error line.
      {"UnknownInterface", {"nwk_info", "LAN9", "-J", "-a"}, nullptr, "Err(No such interface)\n", "", 1,
       util::Calls({Property("LAN9"), Info("LAN9")})},
      {"InfoFailsText", {"nwk_info", "LAN1"}, Fault("zrb_get_network_info", {{"code", 1}}), "Err(Operation failed)\n",
       "", 1},
      {"EthernetFailsAfterMacLine", {"nwk_info", "LAN1"}, Fault("zrb_get_ethernet_info", {{"code", 13}}),
       kLan1General + "Err(Operation already in progress)\n", "", 1},
      {"EthernetFailsJson", {"nwk_info", "LAN1", "-J"}, Fault("zrb_get_ethernet_info", {{"code", 13}}),
       "Err(Operation already in progress)\n", "", 1},
      {"WifiFails", {"nwk_info", "WiFi1", "-J"}, Fault("zrb_get_wifi_info", {{"code", 1}}), "Err(Operation failed)\n",
       "", 1},
      {"ModemFailsAfterGeneralSection", {"nwk_info", "Cellular1"}, Fault("zrb_get_modem_info", {{"code", 19}}),
       kCellular1General + "Err(No SIM card)\n", "", 1},
      {"StatusFailsText", {"nwk_info", "WiFi1", "-a"}, Fault("zrb_get_network_status", {{"code", 1}}),
       kWifi1General + kWifi1Section + kWifi1Bssid + "Err(Operation failed)\n", "", 1},
      {"StatusFailsJson", {"nwk_info", "Cellular1", "-J", "-a"}, Fault("zrb_get_network_status", {{"code", 1}}),
       "Err(Operation failed)\n", "", 1},

      // Record values: all 32 bits set are unsigned; a boolean byte of 2 is true; texts
      // that are not UTF-8 are empty; JSON escapes only what it must.
      {"FullUnsignedValuesText", {"nwk_info", "LAN1"},
       Set({{"LAN1", "/info/wanPriority", 4294967295u},
            {"LAN1", "/ethernet/linkSpeed", 4294967295u},
            {"LAN1", "/info/enabledManaged", 2},
            {"LAN1", "/info/macAddress", {{"hex", "c0af"}}}}),
       SEP
       "Interface Name          : LAN1\n"
       "Enabled/Managed         : true\n"
       "WAN Priority            : 4294967295\n"
       "Device Name             : eth0\n"
       "Device Type             : Ethernet\n"
       "Network Ifname          : eth0\n"
       "Network Type            : WAN\n"
       "Mac Address             : \n"
       "Link Detected\t\t: true\n"
       "Link Speed\t\t: 4294967295\n"
       "Link AutoNeg\t\t: true\n"
       "Duplex\t\t\t: Full\n"
       "DHCP Server\t\t: false\n" +
           kDhcpIp + kLan1Status,
       "", 0},
      {"WifiValuesJson", {"nwk_info", "WiFi1", "-m", "-J", "-a"},
       Set({{"WiFi1", "/wifi/channel", 4294967295u},
            {"WiFi1", "/wifi/ssid", "caf\u00e9 \"A\\B\"\t\x01\x7f"},
            {"WiFi1", "/wifi/bssid", {{"hex", "ff"}}}}),
       "{\n"
       "  \"bssid\": \"\",\n"
       "  \"channel\": 4294967295,\n"
       "  \"frequencyBand\": \"2.4GHz\",\n"
       "  \"operationMode\": \"Client\",\n"
       "  \"secureMode\": \"WPA2-PSK\",\n"
       "  \"signal\": \"70\",\n"
       "  \"ssid\": \"caf\u00e9 \\\"A\\\\B\\\"\\t\\u0001\x7f\"\n"
       "}\n",
       "", 0},
  };
  return cases;
}

// Needs no members, since a GoldenCase carries all that its run depends on and the cases stay
// independent of each other.
class NwkInfoGolden : public testing::TestWithParam<GoldenCase> {};
TEST_P(NwkInfoGolden, Run) { util::RunGoldenCase(GetParam()); }
// gtest demands unique test names made of letters, digits and underscores, which limits what
// GoldenCaseName may return for a row.
INSTANTIATE_TEST_SUITE_P(NwkInfo, NwkInfoGolden, testing::ValuesIn(Cases()), util::GoldenCaseName);

// Members and value types the daemon reads from "nwk_info <name> --json -a": integers,
// booleans, and texts for everything else.
const std::set<std::string> kIntegers = {"wanPriority", "linkSpeed", "channel", "simSlot", "unlockRetries"};
// A member found in neither this set nor kIntegers has to be a text, so a new number or boolean
// must be entered in one of them or PrintedKeys fails on it.
const std::set<std::string> kBooleans = {"enabledManaged", "defaultRoute", "linkDetected", "linkAutoneg",
                                         "dhcpServer"};

// Eleven members, printed for each known device type unless -m or -c is given. Together with the
// 13 of kStatus they make the 24 of a WiFi-P2P or Lan report.
const std::vector<std::string> kGeneral = {"deviceName",  "deviceType",    "enabledManaged", "interfaceName",
                                           "ipMethod",    "ipv4Method",    "ipv6Method",     "macAddress",
                                           "networkIfname", "networkType", "wanPriority"};
// The same 13 members for each device type; with -c they are the whole object.
const std::vector<std::string> kStatus = {
    "connectionStatus", "defaultRoute", "ipv4Address", "ipv4Gateway",      "ipv4Netmask", "ipv4PrimaryDNS",
    "ipv4SecondaryDNS", "ipv6Address",  "ipv6Gateway", "ipv6Netmask",      "ipv6PrimaryDNS",
    "ipv6SecondaryDNS", "profile"};
// Present when the type property says "Ethernet". They belong to the general section, so -m does
// not print them.
const std::vector<std::string> kEthernet = {"dhcpServer", "duplex", "linkAutoneg", "linkDetected", "linkSpeed"};
// "bssid" is left out because it needs -a; the test that passes -a adds it itself.
const std::vector<std::string> kWifi = {"channel", "frequencyBand", "operationMode", "secureMode", "signal", "ssid"};
// The ten members printed without -a. The two "ForNsa" ones have no line in the expected text of
// the fixture's modem, where their value is "NA".
const std::vector<std::string> kModem = {"apn",    "imsi",          "lteSignalStrengthForNsa", "modemState",
                                         "nrSignalStrengthForNsa", "operatorName", "rat", "signalStrength",
                                         "simSlot", "unlockRetries"};
// The sixteen further members of -a, which bring the device section of a modem from 10 to 26.
const std::vector<std::string> kModemAdvance = {"cellId",  "iccid",        "imei",      "lteRsrp",  "lteRsrq",
                                                "lteRssi", "lteSinr",      "modemName", "modemVersion",
                                                "nrRsrp",  "nrRsrq",       "nrRssi",    "nrSinr",   "tac",
                                                "umtsEcIo", "umtsRssi"};

// Takes pointers so that the lists are not copied into the initializer list. A name that stood in
// two lists would be merged by the set, and the size checks of the tests would then come out too
// small.
std::set<std::string> Union(std::initializer_list<const std::vector<std::string>*> parts) {
  std::set<std::string> out;
  for (const auto* p : parts) out.insert(p->begin(), p->end());
  return out;
}

// The member names of a printed object in the order printed, checking each value's type.
std::vector<std::string> PrintedKeys(const std::string& out) {
  std::vector<std::string> keys;
  // ordered_json keeps the members as they were printed. The plain json type sorts them by name
  // while parsing, which would make any output look correctly ordered.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(out);
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(doc.is_object());
  for (const auto& [key, value] : doc.items()) {
    keys.push_back(key);
    if (kIntegers.count(key)) {
      // True for unsigned numbers as well, so a value with all 32 bits set still counts as an
      // integer.
      EXPECT_TRUE(value.is_number_integer()) << key;
      // The retry count is allowed to be negative, the other integers are not. Reading into 64
      // bits keeps an unsigned 4294967295 from turning into -1 and failing this check.
      EXPECT_GE(value.get<int64_t>(), key == "unlockRetries" ? INT32_MIN : 0) << key;
    } else if (kBooleans.count(key)) {
      EXPECT_TRUE(value.is_boolean()) << key;
    } else {
      // Covers the members that look like numbers but are texts, such as "signal" with "70" or
      // "lteRsrp" with "-95".
      EXPECT_TRUE(value.is_string()) << key;
    }
  }
  return keys;
}

// A set iterates in ascending byte order, so comparing this vector with the printed keys checks
// the members and their order at once.
std::vector<std::string> Sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// Asks the program itself for the interfaces and then runs the daemon's command on each one,
// taking the expected members from the listed device type.
TEST(NwkInfoJsonTest, EveryFixtureInterfaceHasExactlyItsMembersInByteOrder) {
  TestDevice dev;
  // Holds just the three types in the fixture. A listed type without an entry makes at() throw
  // below, so it fails the test instead of being skipped.
  const std::map<std::string, std::set<std::string>> want = {
      {"Ethernet", Union({&kGeneral, &kEthernet, &kStatus})},
      {"WiFi", Union({&kGeneral, &kWifi, &kStatus})},
      {"Modem", Union({&kGeneral, &kModem, &kModemAdvance, &kStatus})},
  };
  // Checks the lists themselves before they are used: 11 general, 5 Ethernet and 13 status members
  // make 29, and for the modem 11 + 10 + 16 + 13 make 50.
  EXPECT_EQ(want.at("Ethernet").size(), 29u);
  EXPECT_EQ(want.at("WiFi").size() + 1, 31u);  // and "bssid"
  EXPECT_EQ(want.at("Modem").size(), 50u);
  TestDevice::Result ls = dev.Run({"ls", "--json"});
  ASSERT_EQ(ls.status, 0);
  json list = json::parse(ls.out);
  // Guards against a listing that comes out short or empty, where the loop would pass without
  // testing much.
  ASSERT_EQ(list.size(), 4u);
  for (const json& entry : list) {
    std::string name = entry["interfaceName"];
    std::string type = entry["deviceType"];
    SCOPED_TRACE(name);
    TestDevice::Result r = dev.Run({"nwk_info", name, "--json", "-a"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::set<std::string> expected = want.at(type);
    if (type == "WiFi") expected.insert("bssid");
    EXPECT_EQ(PrintedKeys(r.out), Sorted(expected));
  }
}

// Adds the two types the fixture lacks, then compares the member set for each combination of
// switches.
TEST(NwkInfoJsonTest, SwitchesChooseTheMembers) {
  TestDevice dev;
  dev.Edit(AddLike("WiFi1", "P2P1", "WiFi-P2P"));
  // LAN2 serves as the model for an interface whose type is "Lan", so the Ethernet link members
  // must be absent although the model has them.
  dev.Edit(AddLike("LAN2", "LAN3", "Lan"));
  struct Want {
    std::vector<std::string> args;
    std::set<std::string> keys;
  };
  const std::vector<Want> cases = {
      {{"nwk_info", "WiFi1", "-J"}, Union({&kGeneral, &kWifi, &kStatus})},  // 30: no bssid
      {{"nwk_info", "Cellular1", "-J"}, Union({&kGeneral, &kModem, &kStatus})},
      {{"nwk_info", "Cellular1", "-J", "-m"}, Union({&kModem})},
      {{"nwk_info", "Cellular1", "-J", "-m", "-a"}, Union({&kModem, &kModemAdvance})},
      {{"nwk_info", "Cellular1", "-J", "-c", "-a"}, Union({&kStatus})},
      {{"nwk_info", "P2P1", "-J", "-a"}, Union({&kGeneral, &kStatus})},
      {{"nwk_info", "LAN3", "-J", "-a"}, Union({&kGeneral, &kStatus})},
  };
  // Matches the cases by index, so a new case needs its count at the same place; otherwise
  // counts[i] would read past the end. Examples are 34 = 11 + 10 + 13 for the modem without -a, 26
  // = 10 + 16 for its section with -a, and 24 = 11 + 13.
  const std::vector<size_t> counts = {30, 34, 10, 26, 13, 24, 24};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args[1] + " " + cases[i].args.back());
    TestDevice::Result r = dev.Run(cases[i].args);
    // Has to stop the test here: after a failure the output is an error line, and parsing that as
    // JSON would throw and hide the real cause.
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> keys = PrintedKeys(r.out);
    EXPECT_EQ(keys, Sorted(cases[i].keys));
    EXPECT_EQ(keys.size(), counts[i]);
  }
}

TEST(NwkInfoStatusTest, WordsAndColoursOfEveryCode) {
  struct Want {
    // 64 bits wide because the table holds both -1 and 2147483648, which no single 32-bit type can
    // represent.
    int64_t code;
    std::string text;  // after "Connection Status\t: "
    std::string word;  // JSON
  };
  // Codes 0 and above 9 are expected without any escape sequence. 10 is the first value past the
  // known words, and 2147483648 has just the top bit set, which would be negative if the code were
  // read as signed.
  const std::vector<Want> cases = {
      {0, "Initializing", "Initializing"},
      {1, "\x1b[;31;1mDevice Unavailable\x1b[0m", "Device Unavailable"},
      {2, YELLOW("Device Ready"), "Device Ready"},
      {3, YELLOW("Disabling"), "Disabling"},
      {4, YELLOW("Disabled"), "Disabled"},
      {5, YELLOW("Connecting"), "Connecting"},
      {6, "\x1b[;31;1mConfiguration Error\x1b[0m", "Configuration Error"},
      {7, YELLOW("Unable to connect"), "Unable to connect"},
      {8, YELLOW("Reconnecting"), "Reconnecting"},
      {9, GREEN("Connected"), "Connected"},
      {10, "Error", "Error"},
      {-1, "Error", "Error"},  // all 32 bits set: read as unsigned, so above 9
      {2147483648, "Error", "Error"},
  };
  TestDevice dev;
  for (const Want& w : cases) {
    SCOPED_TRACE(w.code);
    // Overwrites the same field on each pass, so one device serves the whole table and no code
    // depends on the one before it.
    dev.Edit(Set("LAN2", "/status/connectionStatus", w.code));
    TestDevice::Result text = dev.Run({"nwk_info", "LAN2", "-c"});
    ASSERT_EQ(text.status, 0);
    // Compares on into the next label, so anything printed between the status word and the line
    // end, such as a stray colour reset, is noticed.
    EXPECT_THAT(text.out, testing::StartsWith(SEP "Connection Status\t: " + w.text + "\nProfile "));
    TestDevice::Result js = dev.Run({"nwk_info", "LAN2", "-c", "-J"});
    ASSERT_EQ(js.status, 0);
    // The JSON form must hold the bare word, without the escape sequences expected in the text
    // above.
    EXPECT_EQ(json::parse(js.out)["connectionStatus"], w.word);
  }
}

// Sets the two sources of the device type against each other: the property becomes "Lan" while the
// record keeps "Ethernet".
TEST(NwkInfoTest, PropertyChoosesTheSectionsAndTheRecordGivesTheValues) {
  TestDevice dev;
  dev.Edit(DeviceType("LAN2", "Lan"));
  TestDevice::Result r = dev.Run({"nwk_info", "LAN2", "-J"});
  ASSERT_EQ(r.status, 0);
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["deviceType"], "Ethernet");  // the record's text
  EXPECT_FALSE(doc.contains("linkSpeed"));    // no Ethernet members for a "Lan" property
}

}  // namespace
}  // namespace orvel::ocm::network
