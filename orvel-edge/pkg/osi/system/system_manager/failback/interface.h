// System failback: the saved copy of the system that the platform can fall back to.
// The back-end asks the system-management tool on every call and keeps no state.
//
//   auto info = failback::KRTProvider().GetInfo();
//   if (!info && info.error().Is(failback::ErrNoSystemFailbackFile)) { /* not enabled */ }
//
// Enable and Disable are task callbacks (task_manager::TaskCallback): they run the tool
// under the task's context and give its output as the task's log.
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

namespace orvel::edge::osi::failback {

// The tool knows no failback (its status 22); returned itself, never wrapped.
inline const Error ErrNoSystemFailbackFile = Error::New("no system failback file");

// `FailbackMode`: "cold" or "hot".
using FailbackMode = std::string;

// The body of an enable request.
struct FailbackReq {
  FailbackMode Mode;  // "mode"
};

// Reads a request body; a member of the wrong type fails ("json: cannot read a number
// into field FailbackReq.mode (a text)").
[[nodiscard]] Status ReadJson(const nlohmann::json& v, FailbackReq& out);

struct FailbackSize {
  int64_t value = 0;
  std::string unit;
};

struct Info {
  std::string createTime;  // RFC 3339, local zone
  FailbackSize size;
};

using FailbackEstimateSize = system_manager::EstimateSize;

// {"createTime", "size": {"value", "unit"}}.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  // Userdata ignored.
  [[nodiscard]] virtual task_manager::TaskOutput Disable(const Context& ctx,
                                                         const task_manager::UserData& userdata) const = 0;
  // Userdata: a FailbackReq.
  [[nodiscard]] virtual task_manager::TaskOutput Enable(const Context& ctx,
                                                        const task_manager::UserData& userdata) const = 0;
  [[nodiscard]] virtual Result<FailbackEstimateSize> EstimateSize() const = 0;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
};

}  // namespace orvel::edge::osi::failback
