/*
 * Reads CAN ports and changes their terminator or I/O state through the shared peripheral helpers.
 * The two settings take separate paths, and each change first reads the port's present value.
 */
#include "orvel-edge/pkg/osi/device/can/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/items.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::can {

Result<std::vector<Info>> KRT3Provider::GetInfos() const { return peripheral::ReadInfos(fetchQUBTInterfaces, buildInfo); }

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  return peripheral::ReadInfo(fetchQUBTInterface, name, buildInfo);
}

Result<IOState> KRT3Provider::GetIOStateByName(std::string_view name) const {
  return peripheral::ReadIOState(fetchQUBTInterface, name);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  // Read first: an unknown port fails even when nothing is asked for.
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  // A port without a terminator has no options, so a request for "enabled" on it is refused.
  return peripheral::ApplySettings(ErrBadRequest, kTool, info.name,
                                   {{"terminator", "states", "set_terminator", info.terminator, cur->terminator,
                                     cur->capabilities.terminatorOptions}});
}

Status KRT3Provider::SetIOStateByName(std::string_view name, const IOState& state) const {
  // The reading is passed on as a Result, error included, so SetIOState is the one to deal with a
  // failed read.
  return peripheral::SetIOState(kTool, name, GetIOStateByName(name), state.state);
}

}  // namespace orvel::edge::osi::can
