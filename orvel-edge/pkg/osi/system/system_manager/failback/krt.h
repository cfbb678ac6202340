// The failback back-end of the KRT3 platform over "ov-system-mgmt system-failback".
// Stateless; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/system/system_manager/failback/interface.h"

namespace orvel::edge::osi::failback {

// The tool's records.
struct OVSMFailbackSize {
  int64_t value = 0;
  std::string unit;
};

struct OVSMFailbackInfo {
  std::string type;
  std::string createTime;  // "2024.03.05-09:07:00", UTC
  OVSMFailbackSize size;
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, OVSMFailbackSize& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, OVSMFailbackInfo& out);

// Exit status of "system-failback info" when there is no failback.
inline constexpr int kNoFailbackExitStatus = 22;

class KRTProvider final : public Provider {
 public:
  // "system-failback info --json" (10 seconds): ErrNoSystemFailbackFile on status 22;
  // "failed to get failback info: %w, log: %s" on another failure; "failed to unmarshal
  // failback info: %w" on output that does not read; the time conversion's own error.
  [[nodiscard]] Result<Info> GetInfo() const override;
};

}  // namespace orvel::edge::osi::failback
