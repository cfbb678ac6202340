// The `wifi` commands: `ap_list` (the access points a Wi-Fi interface sees, as a padded
// table or a JSON array) and `rescan` (asks the interface to scan again). Both refuse
// any interface whose device type is not exactly "WiFi". The daemon reads the JSON array
// (texts, and the integers "signal" and "rssi").
//
//   return show_ap_list("WiFi1", /*json=*/false);   // the exit status
//
// Single-threaded, like the program.
#pragma once

#include <string>
#include <string_view>

namespace orvel::ocm::wifi {

int show_ap_list(const std::string& interface, bool json);
int rescan(const std::string& interface);

// One table line: six cells padded with blanks to 18, 8, 15, 20, 10 and 10 characters
// (code points, so a non-ASCII SSID lines up like an ASCII one), never cut, joined by
// " | ".
std::string ap_table_row(std::string_view bssid, std::string_view signal, std::string_view secure,
                         std::string_view ssid, std::string_view band, std::string_view rssi);

}  // namespace orvel::ocm::wifi
