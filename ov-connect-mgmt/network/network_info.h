// The `nwk_info` command: what the connection manager knows about one interface, as
// aligned text lines with colour codes or as one JSON object whose members are in byte
// order of their names. The general section (name, device, network type, MAC address, IP
// methods; for Ethernet ports also the link), the device section chosen by the device
// type (Wi-Fi association or the modem; nothing for Ethernet, WiFi-P2P and Lan) and the
// status section (connection status, profile, default route, addresses). The daemon
// reads the JSON form with "--json -a", so its keys, value types and words are a
// contract.
//
//   return show_network_info(iface, {.modem = false, .network = false, .advance = true, .json = true});
//
// Single-threaded, like the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::ocm::network {

struct ReportOptions {
  bool modem = false;    // -m: only the device section
  bool network = false;  // -c: only the status section
  bool advance = false;  // -a: the advanced values of the device section
  bool json = false;     // -J: one JSON object instead of text
};

// Prints the report of `interface`; returns the exit status (1 after a library error
// line or for an unknown device type, with nothing of the JSON document printed).
int show_network_info(const std::string& interface, const ReportOptions& options);

// The word of a connection status code and its colour (empty: none); codes above 9,
// negative ones read as unsigned included, are "Error".
std::string_view connection_status_word(uint32_t code);
std::string_view connection_status_colour(uint32_t code);

}  // namespace orvel::ocm::network
