/*
 * Carries disk data between its three forms: the tool's JSON becomes a QUBTInterface, buildInfo
 * turns that into an Info, and Info converts to and from the JSON seen by callers.
 */
#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/disk/krt.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::disk {

// Field types are checked: a partition count given as the text "1" fails the record, and with it
// the whole list.
Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.Name)
      .Field("device", out.Device)
      .Field("systemDisk", out.SystemDisk)
      .Field("numberOfPartitions", out.NumberOfPartitions)
      .Field("automountSetting", out.AutomountSetting)
      .Field("ioState", out.IOState)
      .Finish();
}

Info buildInfo(const QUBTInterface& item) {
  Info info{.name = item.Name,
            .device = item.Device,
            .systemDisk = peripheral::IsY(item.SystemDisk),
            .numberOfPartitions = item.NumberOfPartitions,
            .automountSetting = item.AutomountSetting,
            .health = getHealth(item.Name, item.Device),
            .capabilities = {}};
  // The system disk and a disabled disk keep an empty list, which makes SetInfo refuse a new
  // automount value for them.
  if (!info.systemDisk && item.IOState != "disabled") info.capabilities.automountSettings = {"true", "false"};
  return info;
}

nlohmann::ordered_json HealthType::ToJson() const {
  return {{"supported", supported}, {"status", status}, {"lifetimeUsed", lifetimeUsed}};
}

nlohmann::ordered_json Info::ToJson() const {
  // The doubled braces around "automountSettings" make an object; a single pair would give a
  // two-element array.
  return {{"name", name},
          {"device", device},
          {"systemDisk", systemDisk},
          {"numberOfPartitions", numberOfPartitions},
          {"automountSetting", automountSetting},
          {"health", health.ToJson()},
          {"capabilities", {{"automountSettings", capabilities.automountSettings}}}};
}

// Health and capabilities are not taken from the input and keep their defaults.
Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  auto st = JsonRecord(v, "Info")
                .Field("name", info.name)
                .Field("device", info.device)
                .Field("systemDisk", info.systemDisk)
                .Field("numberOfPartitions", info.numberOfPartitions)
                .Field("automountSetting", info.automountSetting)
                .Finish();
  if (!st) return Fail(st.error());
  return info;
}

}  // namespace orvel::edge::osi::disk
