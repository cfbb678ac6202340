#include "ov-connect-mgmt/wifi/ap_list.h"

#include <array>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/util/property.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::wifi {
namespace {

constexpr std::array<size_t, 6> kWidths = {18, 8, 15, 20, 10, 10};

// Texts here are valid UTF-8 (or empty), so counting the bytes that do not continue a
// sequence counts the characters.
size_t Characters(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void Cell(std::string& line, std::string_view value, size_t width) {
  line += value;
  for (size_t n = Characters(value); n < width; ++n) line += ' ';
}

// Prints the refusal and returns false unless the interface is a Wi-Fi interface
// ("WiFi-P2P" included among the refused).
bool IsWifi(const std::string& interface) {
  std::optional<std::string> type = util::get_network_property(interface, "DeviceType");
  if (type && *type == "WiFi") return true;
  util::Line("Err(Not a WiFi interface)");
  return false;
}

}  // namespace

std::string ap_table_row(std::string_view bssid, std::string_view signal, std::string_view secure,
                         std::string_view ssid, std::string_view band, std::string_view rssi) {
  const std::array<std::string_view, 6> cells = {bssid, signal, secure, ssid, band, rssi};
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += " | ";
    Cell(line, cells[i], kWidths[i]);
  }
  return line;
}

int show_ap_list(const std::string& interface, bool json) {
  if (!IsWifi(interface)) return 1;
  int32_t count = 0;
  zrb_ap_entry* array = nullptr;
  int rc = zrb_get_wifi_aplist(interface.c_str(), &count, &array);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  if (count < 0 || (count > 0 && array == nullptr)) {
    // Not a list length: never walk it, and leave the array alone.
    util::Line("Err(Invalid access point count)");
    return 1;
  }
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (int32_t i = 0; i < count; ++i) {
      const zrb_ap_entry& e = array[i];
      const uint32_t signal = e.signal;
      const int32_t rssi = e.rssi;
      list.push_back({{"bssid", util::c_str_to_string(e.bssid)},
                      {"frequencyBand", util::c_str_to_string(e.frequencyBand)},
                      {"rssi", rssi},
                      {"secureMode", util::c_str_to_string(e.secureMode)},
                      {"signal", signal},
                      {"ssid", util::c_str_to_string(e.ssid)}});
    }
    util::PrintJson(list);
  } else {
    util::Line(ap_table_row("BSSID", "Signal", "Encrypt", "SSID", "Frequency band", "RSSI"));
    for (int32_t i = 0; i < count; ++i) {
      const zrb_ap_entry& e = array[i];
      const uint32_t signal = e.signal;
      const int32_t rssi = e.rssi;
      util::Line(ap_table_row(util::c_str_to_string(e.bssid), std::to_string(signal),
                              util::c_str_to_string(e.secureMode), util::c_str_to_string(e.ssid),
                              util::c_str_to_string(e.frequencyBand), std::to_string(rssi)));
    }
  }
  // The process ends right after, but the array is the caller's: release it.
  std::free(array);
  return 0;
}

int rescan(const std::string& interface) {
  if (!IsWifi(interface)) return 1;
  int rc = zrb_wifi_rescan(interface.c_str());
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line("ov-connect-mgmt wifi rescan " + interface + " successfully");
  return 0;
}

}  // namespace orvel::ocm::wifi
