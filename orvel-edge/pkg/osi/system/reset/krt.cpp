/*
 * Runs the management tool's default commands under the task's context, so the task's end reaches
 * the tool, and lets TaskOutcome join each result with the failure message of its action.
 */
#include "orvel-edge/pkg/osi/system/reset/krt.h"

#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"

namespace orvel::edge::osi::reset {

task_manager::TaskOutput KRTProvider::Decommission(const Context& ctx, const task_manager::UserData&) const {
  // "decommision": the message as clients know it.
  return system_manager::TaskOutcome(system_manager::DefaultDecommission(ctx), "failed to decommision the system");
}

task_manager::TaskOutput KRTProvider::Reset(const Context& ctx, const task_manager::UserData&) const {
  return system_manager::TaskOutcome(system_manager::DefaultRestore(ctx), "failed to reset the system");
}

}  // namespace orvel::edge::osi::reset
