// The security setting of the KRT3 platform: "settings.json" in
// "/var/lib/orvel-edge/security" (below ORVEL_ROOT), written with two-blank indentation
// and mode 0600. Stateless; safe from any thread.
#pragma once

#include "orvel-edge/pkg/osi/security/general/interface.h"

namespace orvel::edge::osi::security::general {

class KRTProvider final : public Provider {
 public:
  [[nodiscard]] Result<SecuritySetting> GetSecuritySetting() const override;
  [[nodiscard]] Status SetSecuritySetting(const SecuritySetting& setting) const override;
};

}  // namespace orvel::edge::osi::security::general
