/*
 * Joins the digital items with the hook scripts into REST records and applies up to four settings
 * per request. A change reads the item first, then checks the request against the options that
 * reading gave. Hook scripts are listed, uploaded and deleted by the shared script helpers with
 * kHooks.
 */
#include "orvel-edge/pkg/osi/device/dio/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/items.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::dio {

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  return peripheral::ReadInfos(fetchQUBTInterfaces, [this] { return GetHooks(); }, buildInfo);
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  return peripheral::ReadInfo(fetchQUBTInterface, name, [this] { return GetHooks(); }, buildInfo);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  const Capability& caps = cur->capabilities;
  // The later settings are checked against the direction the item will have.
  const std::string& direction = info.direction.empty() ? cur->direction : info.direction;
  // For an input asked to become "output" with state "high", the state is looked up under
  // "output", finds "high" and passes. Event "rising" in the same request is refused, because
  // "output" has no events. Direction stays first in the list so that it is switched before the
  // settings that depend on it.
  return peripheral::ApplySettings(
      ErrBadRequest, kTool, info.name,
      {{"direction", "states", "set_direction", info.direction, cur->direction, caps.directionOptions},
       {"state", "states", "set_state", info.state, cur->state, peripheral::OptionsUnder(caps.stateOptions, direction)},
       {"event", "events", "set_event", info.event, cur->event, peripheral::OptionsUnder(caps.eventOptions, direction)},
       {"hook name", "hook names", "set_hook", info.hookName, cur->hookName,
        peripheral::OptionsUnder(caps.hookNameOptions, direction)}});
}

Result<std::vector<Hook>> KRT3Provider::GetHooks() const { return peripheral::ListScripts(kHooks); }

Status KRT3Provider::Upload(int fd, std::string_view name) const { return peripheral::UploadScript(kHooks, fd, name); }

Status KRT3Provider::DeleteHookByName(std::string_view name) const {
  return peripheral::DeleteScript(kHooks, name, []() -> Result<std::vector<std::pair<std::string, std::string>>> {
    // An error here must not turn into an empty list, which would make a hook still bound to an
    // item look unused.
    auto items = fetchQUBTInterfaces();
    if (!items) return Fail(items.error());
    std::vector<std::pair<std::string, std::string>> uses;
    for (QUBTInterface& item : *items) uses.emplace_back(std::move(item.Name), std::move(item.HookName));
    return uses;
  });
}

}  // namespace orvel::edge::osi::dio
