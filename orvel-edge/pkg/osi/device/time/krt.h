// The time back-end of the KRT3 platform. The device's zone is named by the target of
// the link "/etc/localtime" (the part after its last "zoneinfo/"), else by the content
// of "/etc/timezone"; both are read below ORVEL_ROOT. The zone itself is loaded from
// the system's time-zone database. Stateless; safe from any thread.
#pragma once

#include <string>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/time/interface.h"

namespace orvel::edge::osi::time {

inline constexpr std::string_view kLocaltimePath = "/etc/localtime";
inline constexpr std::string_view kTimezonePath = "/etc/timezone";

// The device's zone name, or "could not determine timezone from /etc/localtime or
// /etc/timezone" / "could not determine timezone".
[[nodiscard]] Result<std::string> DeviceTimezone();

class KRTProvider final : public Provider {
 public:
  // Also "failed to load timezone location '%s': %w" for a zone the database lacks.
  [[nodiscard]] Result<Info> GetInfo() const override;
};

}  // namespace orvel::edge::osi::time
