#include "orvel-edge/pkg/osi/system/reset/krt.h"

#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"

namespace orvel::edge::osi::reset {

task_manager::TaskOutput KRTProvider::Decommission(const Context& ctx, const task_manager::UserData&) const {
  cmdutils::ExecResult r = system_manager::DefaultDecommission(ctx);
  // "decommision": the message as clients know it.
  if (r.error) return {r.output, Wrap(*r.error, "failed to decommision the system: {}", *r.error)};
  return {r.output, std::nullopt};
}

task_manager::TaskOutput KRTProvider::Reset(const Context& ctx, const task_manager::UserData&) const {
  cmdutils::ExecResult r = system_manager::DefaultRestore(ctx);
  if (r.error) return {r.output, Wrap(*r.error, "failed to reset the system: {}", *r.error)};
  return {r.output, std::nullopt};
}

}  // namespace orvel::edge::osi::reset
