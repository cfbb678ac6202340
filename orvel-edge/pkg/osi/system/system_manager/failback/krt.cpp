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
  return JsonRecord(v, "OVSMFailbackSize").Field("value", out.value).Field("unit", out.unit).Finish();
}

Status ReadJson(const nlohmann::json& v, OVSMFailbackInfo& out) {
  return JsonRecord(v, "OVSMFailbackInfo")
      .Field("type", out.type)
      .Field("createTime", out.createTime)
      .Field("size", [&out](const nlohmann::json& size) { return ReadJson(size, out.size); })
      .Finish();
}

Result<Info> KRTProvider::getInfo() const {
  cmdutils::ExecResult r = system_manager::FailbackInfo();
  if (r.error) {
    if (r.exit_status == kNoFailbackExitStatus) return Fail(ErrNoSystemFailbackFile);
    return Fail(Wrap(*r.error, "failed to get failback info: {}, log: {}", *r.error, r.output));
  }
  auto doc = ParseJson(r.output);
  if (!doc) return Fail(Wrap(doc.error(), "failed to unmarshal failback info: {}", doc.error()));
  OVSMFailbackInfo tool;
  if (auto st = ReadJson(*doc, tool); !st) {
    return Fail(Wrap(st.error(), "failed to unmarshal failback info: {}", st.error()));
  }
  auto created = system_manager::GetRFC3339Time(tool.createTime);
  if (!created) return Fail(created.error());
  return Info{.createTime = *created, .size = {.value = tool.size.value, .unit = tool.size.unit}};
}

Result<FailbackEstimateSize> KRTProvider::estimateSize() const {
  cmdutils::ExecResult r = system_manager::FailbackEstimateSize();
  if (!system_manager::EstimateSucceeded(r)) {
    return Fail(Wrap(*r.error, "failed to estimate failback size: {}", *r.error));
  }
  auto est = system_manager::ParseEstimate(r.output, "OVSMFailbackEstimateSize", "OVSMFailbackSize");
  if (!est) return Fail(Wrap(est.error(), "failed to unmarshal failback size: {}", est.error()));
  return system_manager::ToEstimateSize(*est);
}

task_manager::TaskOutput KRTProvider::Enable(const Context& ctx, const task_manager::UserData& userdata) const {
  if (!userdata.has_value()) return {"", Error::New("userdata is nil")};
  const auto* req = userdata.Get<FailbackReq>();
  if (req == nullptr) return {"", Error::New("userdata is not of type FailbackReq")};
  cmdutils::ExecResult r = system_manager::FailbackEnable(ctx, req->Mode == "hot");
  if (r.error) return {r.output, Wrap(*r.error, "failed to enable failback: {}", *r.error)};
  return {r.output, std::nullopt};
}

task_manager::TaskOutput KRTProvider::Disable(const Context& ctx, const task_manager::UserData&) const {
  cmdutils::ExecResult r = system_manager::FailbackDisable(ctx);
  if (r.error) return {r.output, Wrap(*r.error, "failed to disable failback: {}", *r.error)};
  return {r.output, std::nullopt};
}

}  // namespace orvel::edge::osi::failback
