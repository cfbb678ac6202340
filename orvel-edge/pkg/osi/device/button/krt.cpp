#include "orvel-edge/pkg/osi/device/button/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::button {

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto items = fetchQUBTInterfaces();
  if (!items) return Fail(Wrap(items.error(), "failed to get interfaces: {}", items.error()));
  std::vector<Info> out;
  if (items->empty()) return out;
  auto actions = GetActions();
  if (!actions) return Fail(actions.error());
  out.reserve(items->size());
  for (const QUBTInterface& item : *items) out.push_back(buildInfo(item, *actions));
  return out;
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  auto item = fetchQUBTInterface(name);
  if (!item) return Fail(Wrap(item.error(), "failed to get interface {}: {}", name, item.error()));
  auto actions = GetActions();
  if (!actions) return Fail(actions.error());
  return buildInfo(*item, *actions);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  if (info.action.empty()) return {};
  const auto& options = cur->capabilities.actionOptions;
  if (!peripheral::Contains(options, info.action)) {
    return Fail(peripheral::InvalidOption(ErrBadRequest, "action", "action", info.action, info.name, options));
  }
  // Set even when it is the current action: this setter does not compare.
  return peripheral::RunSetters(kTool, info.name, {{"set_action", info.action}});
}

Result<std::vector<Action>> KRT3Provider::GetActions() const { return peripheral::ListScripts(kActions); }

Status KRT3Provider::Upload(int fd, std::string_view name) const {
  return peripheral::UploadScript(kActions, fd, name);
}

Status KRT3Provider::DeleteActionByName(std::string_view name) const {
  return peripheral::DeleteScript(kActions, name, []() -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto items = fetchQUBTInterfaces();
    if (!items) return Fail(items.error());
    std::vector<std::pair<std::string, std::string>> uses;
    for (QUBTInterface& item : *items) uses.emplace_back(std::move(item.Name), std::move(item.Action));
    return uses;
  });
}

}  // namespace orvel::edge::osi::button
