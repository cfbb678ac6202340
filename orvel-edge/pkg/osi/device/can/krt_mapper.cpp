/*
 * Maps a CAN port from the tool's JSON to the REST form and reads requests back. The maximum bit
 * rate changes type on the way: an integer in the tool's record, text in Info.
 */
#include <string>

#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/can/krt.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::can {

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.Name)
      .Field("deviceName", out.DeviceName)
      .Field("bitrate", out.Bitrate)
      .Field("maximumSupportedBitrate", out.MaximumSupportedBitrate)
      .Field("ioState", out.IOState)
      .Field("terminator", out.Terminator)
      .Finish();
}

Info buildInfo(const QUBTInterface& item) {
  // The tool's integer 1000000 becomes the text "1000000". The I/O state is left out, as it has
  // its own call and type.
  Info info{.name = item.Name,
            .deviceName = item.DeviceName,
            .bitrate = item.Bitrate,
            .terminator = item.Terminator,
            .maximumSupportedBitrate = std::to_string(item.MaximumSupportedBitrate),
            .capabilities = {}};
  // The kNotAvailable word still goes out as the terminator value, while the empty option list
  // shows that nothing can be set.
  if (item.Terminator != peripheral::kNotAvailable) info.capabilities.terminatorOptions = {"enabled", "disabled"};
  return info;
}

nlohmann::ordered_json Info::ToJson() const {
  return {{"name", name},
          {"deviceName", deviceName},
          {"bitrate", bitrate},
          {"terminator", terminator},
          {"maximumSupportedBitrate", maximumSupportedBitrate},
          {"capabilities", {{"terminatorOptions", capabilities.terminatorOptions}}}};
}

Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  // The maximum bit rate is read as text, the form ToJson writes, so an answer can be sent back as
  // a request; a JSON number there fails.
  auto st = JsonRecord(v, "Info")
                .Field("name", info.name)
                .Field("deviceName", info.deviceName)
                .Field("bitrate", info.bitrate)
                .Field("terminator", info.terminator)
                .Field("maximumSupportedBitrate", info.maximumSupportedBitrate)
                .Finish();
  if (!st) return Fail(st.error());
  return info;
}

}  // namespace orvel::edge::osi::can
