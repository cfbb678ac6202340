/*
 * Carries out the failback reads and changes by running the system-failback commands and turning
 * what they return into records or task results. A read passes the command's result through InfoOf
 * or EstimateOf, which separate a failed run from output that cannot be read. The info read then
 * converts the tool's time before it builds the REST-side record. Enable and Disable hand the
 * task's context to the command and shape the outcome with TaskOutcome.
 */
#include "orvel-edge/pkg/osi/system/system_manager/failback/krt.h"

#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/system/system_manager/time.h"

namespace orvel::edge::osi::failback {

Status ReadJson(const nlohmann::json& v, FailbackReq& out) {
  return JsonRecord(v, "FailbackReq").Field("mode", out.Mode).Finish();
}

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"createTime", info.createTime}, {"size", {{"value", info.size.value}, {"unit", info.size.unit}}}};
}

Status ReadJson(const nlohmann::json& v, OVSMFailbackSize& out) {
  return system_manager::ReadSize(v, out, "OVSMFailbackSize");
}

Status ReadJson(const nlohmann::json& v, OVSMFailbackInfo& out) {
  // The size goes through its own reader, so a wrong value inside it is reported under
  // OVSMFailbackSize and not under this record.
  return JsonRecord(v, "OVSMFailbackInfo")
      .Field("type", out.type)
      .Field("createTime", out.createTime)
      .Field("size", [&out](const nlohmann::json& size) { return ReadJson(size, out.size); })
      .Finish();
}

Result<Info> KRTProvider::getInfo() const {
  auto tool = system_manager::InfoOf<OVSMFailbackInfo>(system_manager::FailbackInfo(), "failback",
                                                       kNoFailbackExitStatus, ErrNoSystemFailbackFile);
  if (!tool) return Fail(tool.error());
  // The tool prints UTC without a zone. With the local zone set to Europe/Berlin,
  // "2024.03.05-09:07:00" becomes "2024-03-05T10:07:00+01:00".
  auto created = system_manager::GetRFC3339Time(tool->createTime);
  if (!created) return Fail(created.error());
  return Info{.createTime = *created, .size = {.value = tool->size.value, .unit = tool->size.unit}};
}

Result<FailbackEstimateSize> KRTProvider::estimateSize() const {
  return system_manager::EstimateOf(system_manager::FailbackEstimateSize(), "failback", "OVSMFailbackEstimateSize",
                                    "OVSMFailbackSize");
}

task_manager::TaskOutput KRTProvider::Enable(const Context& ctx, const task_manager::UserData& userdata) const {
  if (!userdata.has_value()) return {"", Error::New("userdata is nil")};
  const auto* req = userdata.Get<FailbackReq>();
  if (req == nullptr) return {"", Error::New("userdata is not of type FailbackReq")};
  // The comparison is exact, so "cold", "Hot" and an empty mode all run with --cold.
  return system_manager::TaskOutcome(system_manager::FailbackEnable(ctx, req->Mode == "hot"),
                                     "failed to enable failback");
}

task_manager::TaskOutput KRTProvider::Disable(const Context& ctx, const task_manager::UserData&) const {
  return system_manager::TaskOutcome(system_manager::FailbackDisable(ctx), "failed to disable failback");
}

}  // namespace orvel::edge::osi::failback
