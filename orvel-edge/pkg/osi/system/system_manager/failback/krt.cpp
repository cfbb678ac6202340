#include "orvel-edge/pkg/osi/system/system_manager/failback/krt.h"

#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/system/system_manager/time.h"

namespace orvel::edge::osi::failback {
namespace {

constexpr int kInfoTimeoutSeconds = 10;

}  // namespace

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

Result<Info> KRTProvider::GetInfo() const {
  cmdutils::ExecResult r =
      cmdutils::ExecWithTimeout(kInfoTimeoutSeconds, {"ov-system-mgmt", "system-failback", "info", "--json"});
  if (r.error) {
    if (r.exit_status == kNoFailbackExitStatus) return Fail(ErrNoSystemFailbackFile);
    return Fail(Wrap(*r.error, "failed to get failback info: {}, log: {}", *r.error, r.output));
  }
  auto doc = ParseJson(r.output);
  if (!doc) return Fail(Wrap(doc.error(), "failed to unmarshal failback info: {}", doc.error()));
  OVSMFailbackInfo tool;
  if (!doc->is_null()) {
    if (auto st = ReadJson(*doc, tool); !st) {
      return Fail(Wrap(st.error(), "failed to unmarshal failback info: {}", st.error()));
    }
  }
  auto created = system_manager::GetRFC3339Time(tool.createTime);
  if (!created) return Fail(created.error());
  return Info{.createTime = *created, .size = {.value = tool.size.value, .unit = tool.size.unit}};
}

}  // namespace orvel::edge::osi::failback
