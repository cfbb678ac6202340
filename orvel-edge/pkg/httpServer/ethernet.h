// The names of the device's Ethernet interfaces, which the default certificate follows:
// the operating system's name of every port that the Ethernet back-end reports, or, when
// it fails, every "deviceName" that the interface manager prints for its Ethernet ports.
// Asked once, when the HTTPS front end starts.
//
//   std::vector<std::string> names = EthernetInterfaceNames();   // {"eth0", "eth1"}
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel::edge::httpserver {

// How long the interface manager may take to list its ports.
inline constexpr int kInterfaceManagerTimeoutSeconds = 10;

// The "deviceName" of every port the Ethernet back-end's GetInfos reports. Its errors:
// "fetch interfaces: %w".
[[nodiscard]] Result<std::vector<std::string>> EthernetDeviceNames();

// "deviceName" of every element of the array the interface manager prints for
// "ethernet --json" (of every member value, should it print an object); an element
// without one gives "". Text that does not read as JSON gives nothing.
std::vector<std::string> ParseInterfaceManagerEthernet(std::string_view output);

// EthernetDeviceNames, else the interface manager's list (within
// kInterfaceManagerTimeoutSeconds; its failure gives no name).
std::vector<std::string> EthernetInterfaceNames();

}  // namespace orvel::edge::httpserver
