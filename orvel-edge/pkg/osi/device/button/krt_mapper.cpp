/*
 * Carries a button from the tool's JSON through its record, joined with the action list, to the
 * REST form, and reads requests back into Info.
 */
#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/button/krt.h"

namespace orvel::edge::osi::button {

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface").Field("name", out.Name).Field("action", out.Action).Finish();
}

Info buildInfo(const QUBTInterface& item, const std::vector<Action>& actions) {
  Info info{.name = item.Name, .action = item.Action, .capabilities = {}};
  info.capabilities.actionOptions.reserve(actions.size());
  // Keeps the order of the action list, so when "disabled" comes last there it is also the last
  // option.
  for (const Action& a : actions) info.capabilities.actionOptions.push_back(a.name);
  return info;
}

nlohmann::ordered_json Info::ToJson() const {
  return {{"name", name}, {"action", action}, {"capabilities", {{"actionOptions", capabilities.actionOptions}}}};
}

Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  if (auto st = JsonRecord(v, "Info").Field("name", info.name).Field("action", info.action).Finish(); !st) {
    return Fail(st.error());
  }
  return info;
}

}  // namespace orvel::edge::osi::button
