/*
 * Maps a digital item from the tool's JSON to the REST form and reads requests back. The tool's
 * words for active and direction configurable stay texts in the record; buildInfo turns the first
 * into a flag and the second into an option list.
 */
#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/dio/krt.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::dio {

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.Name)
      .Field("state", out.State)
      .Field("event", out.Event)
      .Field("active", out.Active)
      .Field("direction", out.Direction)
      .Field("directionConfigurable", out.DirectionConfigurable)
      .Field("hookName", out.HookName)
      .Finish();
}

Info buildInfo(const QUBTInterface& item, const std::vector<Hook>& hooks) {
  std::vector<std::string> hook_names;
  hook_names.reserve(hooks.size());
  for (const Hook& h : hooks) hook_names.push_back(h.name);
  // Both directions get their option lists whatever the item's present one, because SetInfo looks
  // options up under the direction a request asks for. Hooks are offered under "input" alone, and
  // the names can be moved since this is their last use.
  Info info{.name = item.Name,
            .state = item.State,
            .event = item.Event,
            .active = peripheral::IsYes(item.Active),
            .direction = item.Direction,
            .hookName = item.HookName,
            .capabilities = {
                .stateOptions = {{"input", {}}, {"output", {"high", "low"}}},
                .eventOptions = {{"input", {"none", "rising", "falling", "change"}}, {"output", {}}},
                .directionOptions = {"input", "output"},
                .hookNameOptions = {{"input", std::move(hook_names)}, {"output", {}}},
            }};
  // Only the exact word "no" fixes the direction; with another word both directions stay on offer.
  // The lists under "input" and "output" are kept either way, so the other settings can still be
  // checked.
  if (item.DirectionConfigurable == "no") info.capabilities.directionOptions.clear();
  return info;
}

nlohmann::ordered_json Info::ToJson() const {
  return {{"name", name},
          {"state", state},
          {"event", event},
          {"active", active},
          {"direction", direction},
          {"hookName", hookName},
          {"capabilities",
           {{"stateOptions", peripheral::ModeOptionsJson(capabilities.stateOptions)},
            {"eventOptions", peripheral::ModeOptionsJson(capabilities.eventOptions)},
            {"directionOptions", capabilities.directionOptions},
            {"hookNameOptions", peripheral::ModeOptionsJson(capabilities.hookNameOptions)}}}};
}

Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  // The active flag is read although SetInfo does not use it, so an answer can be sent back as a
  // request; a value of the wrong type there still fails the whole request.
  auto st = JsonRecord(v, "Info")
                .Field("name", info.name)
                .Field("state", info.state)
                .Field("event", info.event)
                .Field("active", info.active)
                .Field("direction", info.direction)
                .Field("hookName", info.hookName)
                .Finish();
  if (!st) return Fail(st.error());
  return info;
}

}  // namespace orvel::edge::osi::dio
