// The failback back-end of the KRT3 platform over "ov-system-mgmt system-failback".
// Stateless; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/system/system_manager/failback/interface.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_mapper.h"

namespace orvel::edge::osi::failback {

// The tool's records.
using OVSMFailbackSize = system_manager::OVSMSize;

struct OVSMFailbackInfo {
  std::string type;
  std::string createTime;  // "2024.03.05-09:07:00", UTC
  OVSMFailbackSize size;
};

using OVSMFailbackEstimateSize = system_manager::OVSMEstimateSize;

[[nodiscard]] Status ReadJson(const nlohmann::json& v, OVSMFailbackSize& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, OVSMFailbackInfo& out);

// Exit status of "system-failback info" when there is no failback.
inline constexpr int kNoFailbackExitStatus = system_manager::kNoFailbackExitStatus;

class KRTProvider final : public Provider {
 public:
  // "system-failback disable -y"; failure: the output and "failed to disable failback: %w".
  [[nodiscard]] task_manager::TaskOutput Disable(const Context& ctx,
                                                 const task_manager::UserData& userdata) const override;
  // "system-failback enable -y --no-progress --hot|--cold" ("--hot" only for exactly
  // "hot"); "userdata is nil", "userdata is not of type FailbackReq"; failure: the
  // output and "failed to enable failback: %w".
  [[nodiscard]] task_manager::TaskOutput Enable(const Context& ctx,
                                                const task_manager::UserData& userdata) const override;
  [[nodiscard]] Result<FailbackEstimateSize> EstimateSize() const override { return estimateSize(); }
  [[nodiscard]] Result<Info> GetInfo() const override { return getInfo(); }

  // "system-failback info --json" (10 seconds): ErrNoSystemFailbackFile on status 22;
  // "failed to get failback info: %w, log: %s" on another failure; "failed to unmarshal
  // failback info: %w" on output that does not read; the time conversion's own error.
  // The certificate upload relies on exactly this: the known error means no failback,
  // any other error is a failure, and a size value above 0 means a failback is present.
  [[nodiscard]] Result<Info> getInfo() const;
  // "system-failback enable --size --json" (30 seconds, statuses 0 and 20): "failed to
  // estimate failback size: %w" (the runner's error alone); "failed to unmarshal
  // failback size: %v".
  [[nodiscard]] Result<FailbackEstimateSize> estimateSize() const;
};

}  // namespace orvel::edge::osi::failback
