/*
 * Runs the platform's snapshot commands and turns their JSON or exit status into an Info, an
 * estimate or a task's output. GetInfo reads the tool's record through the OVSMSnapshotInfo reader
 * and converts its time, while EstimateSize leaves the reading to EstimateOf. Restore and Delete
 * share TaskOutcome; Create checks its userdata first and builds its result itself.
 */
#include "orvel-edge/pkg/osi/system/system_manager/snapshot/krt.h"

#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/system/system_manager/krt_cmd.h"
#include "orvel-edge/pkg/osi/system/system_manager/time.h"

namespace orvel::edge::osi::snapshot {

Status ReadJson(const nlohmann::json& v, SnapshotReq& out) {
  return JsonRecord(v, "SnapshotReq").Field("mode", out.Mode).Finish();
}

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"createTime", info.createTime}, {"size", {{"value", info.size.value}, {"unit", info.size.unit}}}};
}

Status ReadJson(const nlohmann::json& v, OVSMSnapshotInfo& out) {
  return JsonRecord(v, "OVSMSnapshotInfo")
      .Field("type", out.type)
      .Field("createTime", out.createTime)
      .Field("size", [&out](const nlohmann::json& m) { return system_manager::ReadSize(m, out.size, "OVSMSnapshotSize"); })
      .Finish();
}

Result<Info> KRTProvider::GetInfo() const {
  // The no-snapshot status goes in together with ErrNoSnapshotFile, so a caller can tell an absent
  // snapshot from a failed query.
  auto tool = system_manager::InfoOf<OVSMSnapshotInfo>(system_manager::SnapshotInfo(), "snapshot",
                                                       system_manager::kNoSnapshotExitStatus, ErrNoSnapshotFile);
  if (!tool) return Fail(tool.error());
  // A createTime that cannot be parsed fails the whole call; the tool's raw text is not passed on.
  auto created = system_manager::GetRFC3339Time(tool->createTime);
  if (!created) return Fail(created.error());
  return Info{.createTime = *created, .size = {.value = tool->size.value, .unit = tool->size.unit}};
}

Result<SnapshotEstimateSize> KRTProvider::EstimateSize() const {
  return system_manager::EstimateOf(system_manager::SnapshotEstimateSize(), "snapshot", "OVSMSnapshotEstimateSize",
                                    "OVSMSnapshotSize");
}

task_manager::TaskOutput KRTProvider::Create(const Context& ctx, const task_manager::UserData& userdata) const {
  // Missing userdata and userdata of another type give different errors: a plain text "hot" gets
  // the second one.
  if (!userdata.has_value()) return {"", Error::New("userdata is nil")};
  const auto* req = userdata.Get<SnapshotReq>();
  if (req == nullptr) return {"", Error::New("userdata is not of type SnapshotReq")};
  // Any other mode, "HOT" and the empty text included, asks for a cold snapshot.
  cmdutils::ExecResult r = system_manager::SnapshotCreate(ctx, req->Mode == "hot");
  if (r.error) return {"", Wrap(*r.error, "failed to create snapshot: {}", *r.error)};
  return {r.output, std::nullopt};
}

task_manager::TaskOutput KRTProvider::Restore(const Context& ctx, const task_manager::UserData&) const {
  return system_manager::TaskOutcome(system_manager::SnapshotRestore(ctx), "failed to restore snapshot");
}

task_manager::TaskOutput KRTProvider::Delete(const Context& ctx, const task_manager::UserData&) const {
  return system_manager::TaskOutcome(system_manager::SnapshotDelete(ctx), "failed to delete snapshot");
}

}  // namespace orvel::edge::osi::snapshot
