// Reset and decommission: the two whole-device actions of the system-management tool.
// What either does to the device is the tool's business; the back-end runs it under a
// task's context and gives its output as the task's log.
//
//   task_manager::TaskOutput out = reset::KRTProvider().Reset(ctx, {});
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include "common/context.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::reset {

class Provider {
 public:
  virtual ~Provider() = default;
  // Task callbacks; the userdata is ignored.
  [[nodiscard]] virtual task_manager::TaskOutput Decommission(const Context& ctx,
                                                              const task_manager::UserData& userdata) const = 0;
  [[nodiscard]] virtual task_manager::TaskOutput Reset(const Context& ctx,
                                                       const task_manager::UserData& userdata) const = 0;
};

}  // namespace orvel::edge::osi::reset
