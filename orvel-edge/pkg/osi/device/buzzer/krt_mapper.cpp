/*
 * Maps a buzzer from the tool's JSON to the REST form and reads requests back.
 */
#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/buzzer/krt.h"

namespace orvel::edge::osi::buzzer {

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface").Field("name", out.Name).Field("state", out.State).Finish();
}

Info buildInfo(const QUBTInterface& item) {
  // The options are fixed here, not taken from the tool, and the state is copied unchecked, so a
  // word other than "on" or "off" still reaches the answer.
  return {.name = item.Name, .state = item.State, .capabilities = {.stateOptions = {"on", "off"}}};
}

nlohmann::ordered_json Info::ToJson() const {
  return {{"name", name}, {"state", state}, {"capabilities", {{"stateOptions", capabilities.stateOptions}}}};
}

Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  if (auto st = JsonRecord(v, "Info").Field("name", info.name).Field("state", info.state).Finish(); !st) {
    return Fail(st.error());
  }
  return info;
}

}  // namespace orvel::edge::osi::buzzer
