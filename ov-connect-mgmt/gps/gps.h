// The `GPS` command: turns the GPS receiver of a cellular modem on or off, or reports
// its state or capability (as text, or as {"gpsState": ...} / {"gpsCapability": ...}
// with -J, which the daemon's GPS provider reads). The action is chosen by substring:
// the first of "on", "off", "get_state", "get_capability" that the typed action contains.
// The two queries always end with status 0, whatever the library answers.
//
//   return run_gps(matches.Value("Interface"), matches.Value("on"), json, usage_text);
//
// Single-threaded, like the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::ocm::gps {

enum class Action { kOn, kOff, kGetState, kGetCapability, kNone };

// The action that `typed` selects.
Action match_action(std::string_view typed);

// `usage` is the command's usage text, printed when the arguments do not name an action.
int run_gps(const std::optional<std::string>& interface, const std::optional<std::string>& action, bool json,
            std::string_view usage);

}  // namespace orvel::ocm::gps
