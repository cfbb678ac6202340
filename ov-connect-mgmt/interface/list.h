// The `ls` command: every interface that the connection manager knows, as text blocks
// (in reverse library order) or as a JSON array sorted by interface name.
//
//   return list_interfaces(matches.IsPresent("json"));   // the exit status
//
// Single-threaded, like the program.
#pragma once

#include <nlohmann/json.hpp>

namespace orvel::ocm::interface {

// Prints the list; 0 after printing, 1 after a library error.
int list_interfaces(bool json);

// Whether `a`'s "interfaceName" comes before `b`'s: unsigned bytes over the common
// length, then the shorter first. A missing or non-text member counts as empty.
bool interface_name_order(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace orvel::ocm::interface
