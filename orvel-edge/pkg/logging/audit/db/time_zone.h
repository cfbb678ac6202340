// The device's time zone as the audit answers show it: the zone's name as the time
// service reports it, and the offset of that zone at a given instant.
//
//   auto name = DeviceZoneName();                // "Asia/Taipei", or the failure
//   DisplayZone z = DisplayZone::Named(name ? *name : "");
//   models::Timestamp t{instant, z.OffsetAt(instant)};
//
// Reads files anew on every call and keeps no state of its own; the zone database is
// loaded once per process by the date library. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"

namespace date {
class time_zone;
}

namespace orvel::edge::audit::db {

// The device's zone name: the part of the target of the link "/etc/localtime" after
// its last "zoneinfo/", else the content of "/etc/timezone" without surrounding white
// space (both below ORVEL_ROOT). Fails with "could not determine timezone from
// /etc/localtime or /etc/timezone", "could not determine timezone" (empty name) or
// "failed to load timezone location '%s': %w" (a name the zone database lacks).
[[nodiscard]] Result<std::string> DeviceZoneName();

class DisplayZone {
 public:
  // UTC.
  DisplayZone() = default;
  // Empty: UTC; a name the zone database lacks: the process's local zone.
  static DisplayZone Named(std::string_view name);

  std::chrono::seconds OffsetAt(models::SysNanos t) const;

 private:
  const date::time_zone* zone_ = nullptr;  // nullptr: UTC
};

}  // namespace orvel::edge::audit::db
