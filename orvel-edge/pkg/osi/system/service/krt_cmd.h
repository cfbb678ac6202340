// The systemctl command lines of the allow-list back-end. Each runs "systemctl" through
// the search path, with the unit name as its last argument (never through a shell), once
// it has its place among the platform tools as the calling thread's client
// (cmdutils::TakeToolPlace): in a request a refusal throws cmdutils::ToolsBusy (answered
// 503), elsewhere the run fails with cmdutils::ErrToolsBusy. A run is killed at the
// system tools' limit (cmdutils::SystemToolLimit, 30 s), so that a hung systemctl gives
// its place back; it then fails as a failing run does ("signal: killed"). Stateless;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::edge::osi::service {

// Whether systemd knows the unit: `systemctl is-enabled U` wrote nothing to standard
// error, or nothing that says "Failed to get unit file". Its exit status and standard
// output play no part.
bool UnitExists(const std::string& unit);

// `systemctl is-active U`: whether standard output and error together, trimmed, read
// "active". The exit status is not an error here (an inactive unit exits 3); a run that
// fails is logged at debug level and reads false unless it printed "active".
bool UnitActive(const std::string& unit);

// `systemctl is-enabled U`: likewise with "enabled".
bool UnitEnabled(const std::string& unit);

// `systemctl show -p Description --value U`: standard output, trimmed. A status other
// than 0 is an error ("exit status 1").
[[nodiscard]] Result<std::string> UnitDescription(const std::string& unit);

// `systemctl <action> U` for "enable", "disable", "start" or "stop"; the runner's error
// ("exit status 5") when it fails.
[[nodiscard]] Status ChangeUnit(std::string_view action, const std::string& unit);

}  // namespace orvel::edge::osi::service
