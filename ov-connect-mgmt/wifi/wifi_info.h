// The Wi-Fi device section of the network information report: SSID, operation mode,
// security, frequency band, channel and signal of the association (and the BSSID with
// -a), as text lines or as members of the report document.
//
//   if (show_wifi_info("WiFi1", /*advance=*/true, /*json=*/true, doc) != 0) return 1;
//
// Single-threaded, like the program.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvel::ocm::wifi {

// Returns 0, or 1 after printing the library error line (nothing added then).
int show_wifi_info(const std::string& interface, bool advance, bool json, nlohmann::json& doc);

}  // namespace orvel::ocm::wifi
