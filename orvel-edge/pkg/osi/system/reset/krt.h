// Reset and decommission on the KRT3 platform: "ov-system-mgmt default ...".
// Stateless; safe from any thread.
#pragma once

#include "orvel-edge/pkg/osi/system/reset/interface.h"

namespace orvel::edge::osi::reset {

class KRTProvider final : public Provider {
 public:
  // "default decommission -y --no-progress"; failure: the output and "failed to
  // decommision the system: %v".
  [[nodiscard]] task_manager::TaskOutput Decommission(const Context& ctx,
                                                      const task_manager::UserData& userdata) const override;
  // "default restore -y --no-progress"; failure: the output and "failed to reset the
  // system: %v".
  [[nodiscard]] task_manager::TaskOutput Reset(const Context& ctx,
                                               const task_manager::UserData& userdata) const override;
};

}  // namespace orvel::edge::osi::reset
