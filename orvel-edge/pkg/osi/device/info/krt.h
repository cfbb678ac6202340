// The information summary of the KRT3 platform: asks, in this order, the processor,
// device identity, host name, image and memory back-ends (their KRT providers; the
// identity and the image kept once read, the processor's through the daemon's busy
// meter), then the statistics reader for the boot time. After the first call only the
// host name's unit query runs, shared with the calls at the same time. Safe from any
// thread.
#pragma once

#include "orvel-edge/pkg/osi/device/info/interface.h"

namespace orvel::edge::osi::info {

class KRTProvider final : public Provider {
 public:
  [[nodiscard]] Result<Info> GetInfo() const override;
  std::string GetLastBootTime() const override;
};

}  // namespace orvel::edge::osi::info
