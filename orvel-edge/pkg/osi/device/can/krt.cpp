#include "orvel-edge/pkg/osi/device/can/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::can {

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto items = fetchQUBTInterfaces();
  if (!items) return Fail(Wrap(items.error(), "failed to get interfaces: {}", items.error()));
  std::vector<Info> out;
  out.reserve(items->size());
  for (const QUBTInterface& item : *items) out.push_back(buildInfo(item));
  return out;
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  auto item = fetchQUBTInterface(name);
  if (!item) return Fail(Wrap(item.error(), "failed to get interface {}: {}", name, item.error()));
  return buildInfo(*item);
}

Result<IOState> KRT3Provider::GetIOStateByName(std::string_view name) const {
  auto item = fetchQUBTInterface(name);
  if (!item) return Fail(Wrap(item.error(), "failed to get interface {}: {}", name, item.error()));
  return peripheral::IOStateOf(item->IOState);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  // Read first: an unknown port fails even when nothing is asked for.
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  if (info.terminator.empty()) return {};
  const auto& options = cur->capabilities.terminatorOptions;
  if (!peripheral::Contains(options, info.terminator)) {
    return Fail(peripheral::InvalidOption(ErrBadRequest, "terminator", "states", info.terminator, info.name, options));
  }
  if (info.terminator == cur->terminator) return {};
  return peripheral::RunSetters(kTool, info.name, {{"set_terminator", info.terminator}});
}

Status KRT3Provider::SetIOStateByName(std::string_view name, const IOState& state) const {
  return peripheral::SetIOState(kTool, name, GetIOStateByName(name), state.state);
}

}  // namespace orvel::edge::osi::can
