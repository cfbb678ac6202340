/*
 * Turns the tool's text records into the REST record and converts that record to and from JSON. A
 * read goes through ReadJson and then buildInfo, which leaves the usage figures at zero for the
 * provider to fill once it knows the partition is mounted. Requests come in through
 * Info::FromJson, which starts from an empty record.
 */
#include "common/jsonread.h"
#include "common/jsonwrite.h"
#include "orvel-edge/pkg/osi/device/partition/krt.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::partition {

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.Name)
      .Field("device", out.Device)
      .Field("isMounted", out.IsMounted)
      .Field("mountpoint", out.Mountpoint)
      .Field("fsType", out.FsType)
      .Field("ioState", out.IOState)
      .Finish();
}

Info buildInfo(const QUBTInterface& item, const std::optional<std::string>& system_disk) {
  Info info{.name = item.Name,
            .device = item.Device,
            .mounted = peripheral::IsY(item.IsMounted),
            .fileSystemType = item.FsType,
            .mountpoint = item.Mountpoint,
            .usage = {.unit = "B"},
            .capabilities = {}};
  // The kernel name is searched for inside the device path: with "mmcblk0", "/dev/mmcblk0p3"
  // matches and keeps empty options, while "/dev/mmcblk1p1" gets both. An unknown disk counts as a
  // match, so SetInfo then refuses every change.
  const bool on_system_disk = !system_disk || item.Device.find(*system_disk) != std::string::npos;
  if (!on_system_disk) info.capabilities.mountedOptions = {false, true};
  return info;
}

nlohmann::ordered_json Usage::ToJson() const {
  return {{"total", total}, {"free", free}, {"used", used}, {"percent", JsonFloat32(percent)}, {"unit", unit}};
}

nlohmann::ordered_json Info::ToJson() const {
  return {{"name", name},
          {"device", device},
          {"mounted", mounted ? nlohmann::ordered_json(*mounted) : nlohmann::ordered_json()},
          {"fileSystemType", fileSystemType},
          {"mountpoint", mountpoint},
          {"usage", usage.ToJson()},
          {"capabilities", {{"mountedOptions", capabilities.mountedOptions}}}};
}

Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  // Needed because the target is an optional: a null member leaves it unset, so SetInfo can tell
  // "no change" from false.
  auto read_mounted = [&](const nlohmann::json& m) -> Status {
    if (!m.is_boolean()) return Fail(FieldReadError(JsonTypeName(m), "Info.mounted", ValueKind::kBool));
    info.mounted = m.get<bool>();
    return {};
  };
  auto st = JsonRecord(v, "Info")
                .Field("name", info.name)
                .Field("device", info.device)
                .Field("mounted", read_mounted)
                .Field("fileSystemType", info.fileSystemType)
                .Field("mountpoint", info.mountpoint)
                .Finish();
  if (!st) return Fail(st.error());
  return info;
}

}  // namespace orvel::edge::osi::partition
