// The Ethernet part of the network information report's general section: link state,
// speed, auto-negotiation, duplex and DHCP server of one port, as five text lines or as
// five members of the report document.
//
//   nlohmann::json doc = nlohmann::json::object();
//   if (show_ethernet_info("LAN1", /*json=*/true, doc) != 0) return 1;  // error line printed
//
// Single-threaded, like the program.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvel::ocm::ethernet {

// Fetches the port's Ethernet record; with `json` adds "linkDetected", "linkSpeed",
// "linkAutoneg", "duplex" and "dhcpServer" to `doc` (left alone when it is not an
// object), else prints the five lines. Returns 0, or 1 after printing the library error
// line.
int show_ethernet_info(const std::string& interface, bool json, nlohmann::json& doc);

}  // namespace orvel::ocm::ethernet
