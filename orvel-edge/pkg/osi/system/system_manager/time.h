// Times printed by the system-management tool ("2024.03.05-09:07:00", UTC) turned into
// RFC 3339 text in the device's local zone. Pure functions, safe from any thread.
//
//   auto t = system_manager::GetRFC3339Time("2024.03.05-09:07:00");
//   // "2024-03-05T10:07:00+01:00" on a device set to Europe/Berlin
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::edge::osi::system_manager {

// The tool's time form, as a time layout.
inline constexpr std::string_view kTimeLayout = "2006.01.02-15:04:05";

// `value` read in kTimeLayout as UTC, returned as RFC 3339 text in the local zone.
// Text of another form fails with the time parser's message, for instance
// `parsing time "2024-03-05" as "2006.01.02-15:04:05": cannot parse "-03-05" as "."`.
[[nodiscard]] Result<std::string> GetRFC3339Time(std::string_view value);

}  // namespace orvel::edge::osi::system_manager
