// The main memory of the KRT3 platform, from the kernel's memory figures through the
// statistics reader (common/sysstat.h). Stateless; safe from any thread.
#pragma once

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/info/memory/interface.h"

namespace orvel::edge::osi::memory {

class KRTProvider final : public Provider {
 public:
  // Reads the figures twice, the second time for the used percentage; either failure
  // is returned unchanged ("open /proc/meminfo: ...").
  [[nodiscard]] Result<Info> GetInfo() const override;
  [[nodiscard]] Result<Usage> GetUsage() const override;
};

}  // namespace orvel::edge::osi::memory
