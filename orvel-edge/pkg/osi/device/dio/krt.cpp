#include "orvel-edge/pkg/osi/device/dio/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::dio {
namespace {

// The options of a direction; a direction without an entry offers nothing.
const std::vector<std::string>& Under(const DirectionOptions& options, const std::string& direction) {
  static const std::vector<std::string> kNone;
  auto it = options.find(direction);
  return it == options.end() ? kNone : it->second;
}

}  // namespace

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto items = fetchQUBTInterfaces();
  if (!items) return Fail(Wrap(items.error(), "failed to get interfaces: {}", items.error()));
  std::vector<Info> out;
  if (items->empty()) return out;
  auto hooks = GetHooks();
  if (!hooks) return Fail(hooks.error());
  out.reserve(items->size());
  for (const QUBTInterface& item : *items) out.push_back(buildInfo(item, *hooks));
  return out;
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  auto item = fetchQUBTInterface(name);
  if (!item) return Fail(Wrap(item.error(), "failed to get interface {}: {}", name, item.error()));
  auto hooks = GetHooks();
  if (!hooks) return Fail(hooks.error());
  return buildInfo(*item, *hooks);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  const Capability& caps = cur->capabilities;
  std::vector<peripheral::SetterCall> calls;
  if (!info.direction.empty()) {
    if (!peripheral::Contains(caps.directionOptions, info.direction)) {
      return Fail(peripheral::InvalidOption(ErrBadRequest, "direction", "states", info.direction, info.name,
                                            caps.directionOptions));
    }
    if (info.direction != cur->direction) calls.push_back({"set_direction", info.direction});
  }
  // The later settings are checked against the direction the item will have.
  const std::string& direction = info.direction.empty() ? cur->direction : info.direction;
  struct Setting {
    std::string_view what, plural, setter;
    const std::string& requested;
    const std::string& current;
    const DirectionOptions& options;
  } settings[] = {
      {"state", "states", "set_state", info.state, cur->state, caps.stateOptions},
      {"event", "events", "set_event", info.event, cur->event, caps.eventOptions},
      {"hook name", "hook names", "set_hook", info.hookName, cur->hookName, caps.hookNameOptions},
  };
  for (const Setting& s : settings) {
    if (s.requested.empty()) continue;
    const std::vector<std::string>& options = Under(s.options, direction);
    if (!peripheral::Contains(options, s.requested)) {
      return Fail(peripheral::InvalidOption(ErrBadRequest, s.what, s.plural, s.requested, info.name, options));
    }
    if (s.requested != s.current) calls.push_back({std::string(s.setter), s.requested});
  }
  return peripheral::RunSetters(kTool, info.name, calls);
}

Result<std::vector<Hook>> KRT3Provider::GetHooks() const { return peripheral::ListScripts(kHooks); }

Status KRT3Provider::Upload(int fd, std::string_view name) const { return peripheral::UploadScript(kHooks, fd, name); }

Status KRT3Provider::DeleteHookByName(std::string_view name) const {
  return peripheral::DeleteScript(kHooks, name, []() -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto items = fetchQUBTInterfaces();
    if (!items) return Fail(items.error());
    std::vector<std::pair<std::string, std::string>> uses;
    for (QUBTInterface& item : *items) uses.emplace_back(std::move(item.Name), std::move(item.HookName));
    return uses;
  });
}

}  // namespace orvel::edge::osi::dio
