// One property of a connection-manager interface as the library gives it: the device
// type that the report, the access-point list, the listener and the diagnosis choose
// their work by.
//
//   if (std::optional<std::string> type = get_network_property(iface, "DeviceType")) ...
//
// Single-threaded, like the program.
#pragma once

#include <optional>
#include <string>

namespace orvel::ocm::util {

// The property decoded like every library text (empty when not UTF-8), or nothing when
// the library refuses; prints nothing. The library's copy is released here.
std::optional<std::string> get_network_property(const std::string& interface, const std::string& name);

}  // namespace orvel::ocm::util
