// The connection manager's configuration file as the agent reads it: the WAN failover
// order, section "WAN", key "failover.interface.priority", a comma-separated list of
// interface names.
//
//   Result<std::vector<std::string>> wan = ReadWanPriority(orvel::RootPath(kConfigFile));
//   // "eth1, ,wwan0 , eth0" -> {"eth1", "wwan0", "eth0"}
//
// Pure functions over the file's text; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel::agent::cmbus {

inline constexpr std::string_view kConfigDir = "/etc/orvel/OrvelConnectionManager";
inline constexpr std::string_view kConfigFile = "/etc/orvel/OrvelConnectionManager/OrvelConnectionManager.conf";
inline constexpr std::string_view kWanSection = "WAN";
inline constexpr std::string_view kWanPriorityKey = "failover.interface.priority";

// The names of the priority list in order: white space around a name dropped, empty
// entries skipped; empty when the section, the key or the value is missing. One pair of
// double quotes around the whole value is taken off, as the manager writes a value with
// blanks at its ends. Only the "WAN" sections are read, and the lists of several are
// appended in file order (a key given twice in one section counts with its last value);
// lines elsewhere are never parsed, so a long or malformed one there is no error. An
// error for a "WAN" section that is not INI ("line N: ...", N counted in the whole text).
[[nodiscard]] Result<std::vector<std::string>> ParseWanPriority(std::string_view ini);

// The same, read from the file at `path` (below the root already); an error when the
// file cannot be read ("open <path>: <reason>").
[[nodiscard]] Result<std::vector<std::string>> ReadWanPriority(const std::string& path);

}  // namespace orvel::agent::cmbus
