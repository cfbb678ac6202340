#include "orvel-edge/pkg/osi/device/buzzer/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::buzzer {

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

Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  std::vector<peripheral::SetterCall> calls;
  if (!info.state.empty()) {
    const auto& options = cur->capabilities.stateOptions;
    if (!peripheral::Contains(options, info.state)) {
      return Fail(peripheral::InvalidOption(ErrBadRequest, "state", "states", info.state, info.name, options));
    }
    if (info.state != cur->state) calls.push_back({"set_state", info.state});
  }
  return peripheral::RunSetters(kTool, info.name, calls);
}

}  // namespace orvel::edge::osi::buzzer
