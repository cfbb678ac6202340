// The time back-end of the KRT3 platform. The device's zone is named by the target of
// the link "/etc/localtime" (the part after its last "zoneinfo/"), else by the content
// of "/etc/timezone"; both, and the zone table "/usr/share/zoneinfo/zone.tab", are read
// below ORVEL_ROOT. Zones themselves are loaded from the system's time-zone database.
// Changes run the system's tools (krt_cmd.h): "date" for the clock, "timedatectl" for
// the zone, "systemctl" on the unit "chrony" for synchronisation, and "chronyc" to ask
// whether the clock is synchronised. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/time/interface.h"

namespace orvel::edge::osi::time {

inline constexpr std::string_view kLocaltimePath = "/etc/localtime";
inline constexpr std::string_view kTimezonePath = "/etc/timezone";
inline constexpr std::string_view kZoneTablePath = "/usr/share/zoneinfo/zone.tab";
inline constexpr std::string_view kAutoTimesyncMethod = "NTP/NTS";

// The device's zone name, or "could not determine timezone from /etc/localtime or
// /etc/timezone" / "could not determine timezone".
[[nodiscard]] Result<std::string> DeviceTimezone();

class KRTProvider final : public Provider {
 public:
  // Also "failed to load timezone location '%s': %w" for a zone the database lacks.
  [[nodiscard]] Result<Info> GetInfo() const override;
  // "failed to read timezone info: %s" when the table cannot be read.
  [[nodiscard]] Result<std::vector<ZoneEntity>> GetTimezones() const override;
  TimesyncInfo GetTimesyncInfo() const override;
  // Errors, in the order of the steps: "failed to load timezone location '%s': %w" for a
  // zone that is not a loadable zone name (checked first: nothing runs then), "failed to
  // set time: %s" (the clock and the zone stay), "failed to set timezone: failed to set
  // timezone: %s" with timedatectl's output (the new time stays).
  [[nodiscard]] Status SetInfo(const Info& info) const override;
  // "failed to enable chrony: %s" (then nothing else runs), "failed to start chrony: %s",
  // "failed to disable chrony: %s", "failed to stop chrony: %s", with systemctl's output.
  [[nodiscard]] Status SetAutoTimesync(bool on) const override;
  // Whether "systemctl is-active chrony" exits with status 0.
  bool IsAutoTimesync() const override;
};

}  // namespace orvel::edge::osi::time
