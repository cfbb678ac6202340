/*
 * Reads buzzers through the shared helpers and switches one after a fresh reading of its state.
 */
#include "orvel-edge/pkg/osi/device/buzzer/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/items.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::buzzer {

Result<std::vector<Info>> KRT3Provider::GetInfos() const { return peripheral::ReadInfos(fetchQUBTInterfaces, buildInfo); }

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  return peripheral::ReadInfo(fetchQUBTInterface, name, buildInfo);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  // Supplies both the state to compare with and the options to check against; a failed reading
  // ends the call even when no state is requested.
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  return peripheral::ApplySettings(
      ErrBadRequest, kTool, info.name,
      {{"state", "states", "set_state", info.state, cur->state, cur->capabilities.stateOptions}});
}

}  // namespace orvel::edge::osi::buzzer
