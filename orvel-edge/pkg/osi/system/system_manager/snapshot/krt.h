// The snapshot back-end of the KRT3 platform over "ov-system-mgmt snapshot".
// Stateless; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_mapper.h"
#include "orvel-edge/pkg/osi/system/system_manager/snapshot/interface.h"

namespace orvel::edge::osi::snapshot {

// The tool's records.
using OVSMSnapshotSize = system_manager::OVSMSize;
using OVSMSnapshotEstimateSize = system_manager::OVSMEstimateSize;

struct OVSMSnapshotInfo {
  std::string type;
  std::string createTime;  // "2024.03.05-09:07:00", UTC
  OVSMSnapshotSize size;
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, OVSMSnapshotInfo& out);

class KRTProvider final : public Provider {
 public:
  // "snapshot create -y --no-progress --hot|--cold" ("--hot" only for exactly "hot");
  // "userdata is nil", "userdata is not of type SnapshotReq"; failure: "failed to
  // create snapshot: %v" with an empty log (the tool's output is dropped).
  [[nodiscard]] task_manager::TaskOutput Create(const Context& ctx,
                                                const task_manager::UserData& userdata) const override;
  // "snapshot delete -y"; failure: the output and "failed to delete snapshot: %v".
  [[nodiscard]] task_manager::TaskOutput Delete(const Context& ctx,
                                                const task_manager::UserData& userdata) const override;
  // "snapshot create --size --json" (30 seconds, statuses 0 and 20): "failed to
  // estimate snapshot size: %v"; "failed to unmarshal snapshot size: %v".
  [[nodiscard]] Result<SnapshotEstimateSize> EstimateSize() const override;
  // "snapshot info --json" (10 seconds): ErrNoSnapshotFile on status 21; "failed to get
  // snapshot info: %w, log: %s"; "failed to unmarshal snapshot info: %v"; the time
  // conversion's own error.
  [[nodiscard]] Result<Info> GetInfo() const override;
  // "snapshot restore -y --no-progress"; failure: the output and "failed to restore
  // snapshot: %v".
  [[nodiscard]] task_manager::TaskOutput Restore(const Context& ctx,
                                                 const task_manager::UserData& userdata) const override;
};

}  // namespace orvel::edge::osi::snapshot
