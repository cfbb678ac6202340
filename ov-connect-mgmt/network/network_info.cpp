/*
 * Reports on one network interface, as text lines or as a single JSON object. show_network_info
 * reads the device type once and runs the general, device and status sections in that order; each
 * returns 0 on success, and the first failure ends the run with 1. The modem option leaves only
 * the device section, the network option only the status section. Text is printed as each section
 * runs, so a later failure follows lines already shown, while JSON members gather in one shared
 * document that is printed at the end.
 */
#include "ov-connect-mgmt/network/network_info.h"

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ov-connect-mgmt/ethernet/ethernet_info.h"
#include "ov-connect-mgmt/modem/modem_info.h"
#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/util/property.h"
#include "ov-connect-mgmt/util/report_text.h"
#include "ov-connect-mgmt/wifi/wifi_info.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::network {
namespace {

using nlohmann::json;
using util::BoolText;
using util::c_str_to_string;
using util::Coloured;
using util::get_network_property;
using util::kGreen;
using util::kRed;
using util::kSeparator;
using util::kYellow;

// An empty colour, as for "Initializing", stands for a word shown plain.
struct StatusWord {
  std::string_view word;
  std::string_view colour;
};

// The position of an entry is its status code, so the order must not change: code 0 is
// "Initializing", 9 is "Connected", and 10 is already outside the table.
constexpr std::array<StatusWord, 10> kStatusWords = {{
    {"Initializing", ""},
    {"Device Unavailable", kRed},
    {"Device Ready", kYellow},
    {"Disabling", kYellow},
    {"Disabled", kYellow},
    {"Connecting", kYellow},
    {"Configuration Error", kRed},
    {"Unable to connect", kYellow},
    {"Reconnecting", kYellow},
    {"Connected", kGreen},
}};

void Labelled(std::string_view label, std::string_view value) {
  std::string line(label);
  line += value;
  util::Line(line);
}

// Makes a string of its own for the document, which outlives the local record the text came from.
std::string Text(std::string_view v) { return std::string(v); }

// General section. Returns the exit status so far (1 after an error line).
int GeneralSection(const std::string& iface, const std::optional<std::string>& type, bool as_json, json& doc) {
  // The empty braces zero the record, so fields the library does not fill read as empty or 0.
  zrb_network_info info{};
  int rc = zrb_get_network_info(iface.c_str(), &info);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  // The test of type comes first, so an empty optional is not dereferenced and simply counts as
  // not Ethernet.
  const bool ethernet = type && *type == "Ethernet";
  const uint32_t wan_priority = info.wanPriority;
  if (as_json) {
    doc["enabledManaged"] = info.enabledManaged != 0;
    doc["wanPriority"] = wan_priority;
    doc["interfaceName"] = Text(c_str_to_string(info.interfaceName));
    doc["deviceType"] = Text(c_str_to_string(info.deviceType));
    doc["deviceName"] = Text(c_str_to_string(info.deviceName));
    doc["networkIfname"] = Text(c_str_to_string(info.networkIfname));
    doc["networkType"] = Text(c_str_to_string(info.networkType));
    doc["ipMethod"] = Text(c_str_to_string(info.ipMethod));
    doc["ipv4Method"] = Text(c_str_to_string(info.ipv4Method));
    doc["ipv6Method"] = Text(c_str_to_string(info.ipv6Method));
    doc["macAddress"] = Text(c_str_to_string(info.macAddress));
    // Being the last step in JSON form, the Ethernet result can be returned as it is; the caller
    // only compares it with 0.
    if (ethernet) return ethernet::show_ethernet_info(iface, true, doc);
    return 0;
  }
  util::Line(kSeparator);
  Labelled("Interface Name          : ", c_str_to_string(info.interfaceName));
  Labelled("Enabled/Managed         : ", BoolText(info.enabledManaged));
  Labelled("WAN Priority            : ", std::to_string(wan_priority));
  Labelled("Device Name             : ", c_str_to_string(info.deviceName));
  Labelled("Device Type             : ", c_str_to_string(info.deviceType));
  Labelled("Network Ifname          : ", c_str_to_string(info.networkIfname));
  Labelled("Network Type            : ", c_str_to_string(info.networkType));
  Labelled("Mac Address             : ", c_str_to_string(info.macAddress));
  // Called here and not at the end so that the Ethernet lines fall between the MAC address and the
  // IP methods. A failure leaves the method lines unprinted.
  if (ethernet && ethernet::show_ethernet_info(iface, false, doc) != 0) return 1;
  Labelled("IP Method               : ", c_str_to_string(info.ipMethod));
  Labelled("IPv4 Method             : ", c_str_to_string(info.ipv4Method));
  Labelled("IPv6 Method             : ", c_str_to_string(info.ipv6Method));
  return 0;
}

// Picks the section by exact, case-sensitive type name. An empty type matches none of the names
// and ends in the same error as an unknown one.
int DeviceSection(const std::string& iface, const std::optional<std::string>& type, const ReportOptions& o,
                  json& doc) {
  // These types have no section here but are valid, so they must return before the unknown-type
  // line; Ethernet has had its part in the general section.
  if (type && (*type == "Ethernet" || *type == "WiFi-P2P" || *type == "Lan")) return 0;
  if (type && *type == "WiFi") return wifi::show_wifi_info(iface, o.advance, o.json, doc);
  if (type && *type == "Modem") {
    // Needs no initialiser, as preset_modem_record writes the whole record.
    zrb_modem_info rec;
    // Must come before the library call: values the library leaves alone keep their marker and are
    // reported as unknown, where a plain zero would pass for a measurement.
    modem::preset_modem_record(rec);
    int rc = zrb_get_modem_info(iface.c_str(), &rec);
    if (rc != 0) {
      util::PrintLibraryError(rc);
      return 1;
    }
    modem::print_modem_info(rec, o.advance, o.json, doc);
    return 0;
  }
  // Plain text in JSON form too: the run fails and no document follows.
  util::Line("Unknown Device Type");
  return 1;
}

int StatusSection(const std::string& iface, bool as_json, json& doc) {
  zrb_network_status st{};
  int rc = zrb_get_network_status(iface.c_str(), &st);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  // One copy of the code feeds both the word and the colour lookup, so the two always belong to
  // the same entry.
  const uint32_t code = st.connectionStatus;
  if (as_json) {
    // The comparison makes this a JSON true or false; the bare field would be stored as a number.
    doc["defaultRoute"] = st.defaultRoute != 0;
    doc["ipv4Address"] = Text(c_str_to_string(st.ipv4Address));
    doc["ipv4Netmask"] = Text(c_str_to_string(st.ipv4Netmask));
    doc["ipv4Gateway"] = Text(c_str_to_string(st.ipv4Gateway));
    doc["ipv4PrimaryDNS"] = Text(c_str_to_string(st.ipv4PrimaryDNS));
    doc["ipv4SecondaryDNS"] = Text(c_str_to_string(st.ipv4SecondaryDNS));
    doc["ipv6Address"] = Text(c_str_to_string(st.ipv6Address));
    doc["ipv6Netmask"] = Text(c_str_to_string(st.ipv6Netmask));
    doc["ipv6Gateway"] = Text(c_str_to_string(st.ipv6Gateway));
    doc["ipv6PrimaryDNS"] = Text(c_str_to_string(st.ipv6PrimaryDNS));
    doc["ipv6SecondaryDNS"] = Text(c_str_to_string(st.ipv6SecondaryDNS));
    doc["profile"] = Text(c_str_to_string(st.profile));
    // JSON gets the bare word; the colour belongs to the text form alone.
    doc["connectionStatus"] = Text(connection_status_word(code));
    return 0;
  }
  util::Line(kSeparator);
  // A code of 10 or more gives "Error" with an empty colour, so unlike the other failure words it
  // is not red.
  Labelled("Connection Status\t: ", Coloured(connection_status_colour(code), connection_status_word(code)));
  Labelled("Profile                 : ", c_str_to_string(st.profile));
  Labelled("Default Route           : ", BoolText(st.defaultRoute));
  util::Line(kSeparator);
  Labelled("IPv4 | Address          : ", c_str_to_string(st.ipv4Address));
  Labelled("     | Netmask          : ", c_str_to_string(st.ipv4Netmask));
  Labelled("     | Gateway          : ", c_str_to_string(st.ipv4Gateway));
  Labelled("     | Primary DNS      : ", c_str_to_string(st.ipv4PrimaryDNS));
  Labelled("     | Secondary DNS    : ", c_str_to_string(st.ipv4SecondaryDNS));
  util::Line(kSeparator);
  Labelled("IPv6 | Address          : ", c_str_to_string(st.ipv6Address));
  Labelled("     | Netmask          : ", c_str_to_string(st.ipv6Netmask));
  Labelled("     | Gateway          : ", c_str_to_string(st.ipv6Gateway));
  Labelled("     | Primary DNS      : ", c_str_to_string(st.ipv6PrimaryDNS));
  Labelled("     | Secondary DNS    : ", c_str_to_string(st.ipv6SecondaryDNS));
  return 0;
}

}  // namespace

// The code is unsigned, so one comparison covers every value outside the table, including a -1
// converted on the way in.
std::string_view connection_status_word(uint32_t code) {
  return code < kStatusWords.size() ? kStatusWords[code].word : std::string_view("Error");
}

std::string_view connection_status_colour(uint32_t code) {
  return code < kStatusWords.size() ? kStatusWords[code].colour : std::string_view();
}

// Returns 0 when all selected sections succeed and 1 otherwise. With both modem and network set,
// no section runs: text form prints nothing and JSON form an empty object.
int show_network_info(const std::string& interface, const ReportOptions& options) {
  // A type that cannot be read is no error of its own: the device section reports it.
  const std::optional<std::string> type = get_network_property(interface, "DeviceType");
  // Starts as an object and not as null, because print_modem_info aborts on anything else.
  json doc = json::object();
  // The && chain calls a section only when it is selected, and a section that is left out cannot
  // fail the run.
  if (!options.modem && !options.network && GeneralSection(interface, type, options.json, doc) != 0) return 1;
  if (!options.network && DeviceSection(interface, type, options, doc) != 0) return 1;
  if (!options.modem && StatusSection(interface, options.json, doc) != 0) return 1;
  // Reached only after the selected sections have succeeded, so a partly filled document is not
  // printed.
  if (options.json) util::PrintJson(doc);
  return 0;
}

}  // namespace orvel::ocm::network
