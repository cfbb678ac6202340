// System snapshot: a copy of the system made, restored and deleted by the platform's
// system-management tool, which alone keeps it. The back-end asks the tool on every call
// and keeps no state.
//
//   auto info = snapshot::KRTProvider().GetInfo();
//   if (!info && info.error().Is(snapshot::ErrNoSnapshotFile)) { /* none */ }
//
// Create, Restore and Delete are task callbacks (task_manager::TaskCallback): they run
// the tool under the task's context.
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_mapper.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::snapshot {

// The tool knows no snapshot (its status 21).
inline const Error ErrNoSnapshotFile = Error::New("no snapshot file");

// `SnapshotMode`: "cold" or "hot".
using SnapshotMode = std::string;

// The body of a create request.
struct SnapshotReq {
  SnapshotMode Mode;  // "mode"
};

// Reads a request body; a member of the wrong type fails ("json: cannot read a number
// into field SnapshotReq.mode (a text)").
[[nodiscard]] Status ReadJson(const nlohmann::json& v, SnapshotReq& out);

struct SnapshotSize {
  int64_t value = 0;
  std::string unit;
};

struct Info {
  std::string createTime;  // RFC 3339, local zone
  SnapshotSize size;
};

using SnapshotEstimateSize = system_manager::EstimateSize;

// {"createTime", "size": {"value", "unit"}}.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  // Userdata: a SnapshotReq.
  [[nodiscard]] virtual task_manager::TaskOutput Create(const Context& ctx,
                                                        const task_manager::UserData& userdata) const = 0;
  // Userdata ignored.
  [[nodiscard]] virtual task_manager::TaskOutput Delete(const Context& ctx,
                                                        const task_manager::UserData& userdata) const = 0;
  [[nodiscard]] virtual Result<SnapshotEstimateSize> EstimateSize() const = 0;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
  // Userdata ignored.
  [[nodiscard]] virtual task_manager::TaskOutput Restore(const Context& ctx,
                                                         const task_manager::UserData& userdata) const = 0;
};

}  // namespace orvel::edge::osi::snapshot
