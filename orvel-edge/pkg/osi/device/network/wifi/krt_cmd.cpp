// The commands behind the Wi-Fi provider.
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace orvel::edge::osi::network::wifi {

Status ReadJson(const nlohmann::json& v, ZRBInterface& out) {
  JsonRecord r(v, "ZRBInterface");
  // The head shared by all interface kinds is read through the same JsonRecord as the Wi-Fi keys,
  // so one Finish() at the end reports for both.
  core::ReadInterfaceHead(r, out);
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"ssid", &out.ssid},
           {"bssid", &out.bssid},
           {"secureMode", &out.secureMode},
           {"operationMode", &out.operationMode},
           {"signal", &out.signal},
           {"frequencyBand", &out.frequencyBand},
       }) {
    r.Field(key, *field);
  }
  return r.Field("channel", out.channel).Finish();
}

// The signal is a number here, whereas ZRBInterface takes its signal as text.
Status ReadJson(const nlohmann::json& v, ZRBWiFiAP& out) {
  return JsonRecord(v, "ZRBWiFiAP")
      .Field("bssid", out.bssid)
      .Field("ssid", out.ssid)
      .Field("secureMode", out.secureMode)
      .Field("frequencyBand", out.frequencyBand)
      .Field("signal", out.signal)
      .Field("rssi", out.rssi)
      .Finish();
}

// The configuration's own key names differ from the fields: "profile.failover-priority" fills
// failoverPriority and "dhcp-server.enabled" fills dhcpServerEnabled, both kept as text.
Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out) {
  return JsonRecord(v, "ZRBProfileInterface")
      .Field("activated", out.activated)
      .Field("profile.failover-priority", out.failoverPriority)
      .Field("dhcp-server.enabled", out.dhcpServerEnabled)
      .Finish();
}

// core::ReadZRBProfile handles the keys common to the profile kinds, and the callback adds the
// Wi-Fi ones to the same record.
Status ReadJson(const nlohmann::json& v, ZRBProfile& out) {
  return core::ReadZRBProfile(
      v, out, [&](JsonRecord& r) { r.Field("Mode", out.Mode).Field("SSID", out.SSID).Field("APBand", out.APBand); });
}

Result<std::vector<ZRBInterface>> fetchZRBInterfaces() {
  return core::FetchInterfaces<ZRBInterface>([](const core::ZRBBaseInterface& b) { return b.DeviceType == "WiFi"; });
}

Status rescanAPs(std::string_view iface) {
  // The name becomes a command-line argument, so it is checked before the utility is started; a
  // bad name returns here and no process runs.
  if (auto st = validation::ValidateArgName(iface); !st) return st;
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(core::kCommandTimeoutSeconds,
                                                     {std::string(core::kProgram), "wifi", "rescan", std::string(iface)});
  // The utility's output is added because the exit status alone does not tell the cause: for LAN1
  // the text is "failed to rescan APs: exit status 1, log: Err(Not a WiFi interface)".
  if (r.error) return Fail(Wrap(*r.error, "failed to rescan APs: {}, log: {}", *r.error, r.output));
  return {};
}

Result<std::vector<ZRBWiFiAP>> fetchAPs(std::string_view iface) {
  // Checked again although GetAPs has already rescanned with this name, since this function can
  // also be called on its own.
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<std::vector<ZRBWiFiAP>>(
      {std::string(core::kProgram), "wifi", "ap_list", std::string(iface), "--json"}, core::kCommandTimeoutSeconds);
}

}  // namespace orvel::edge::osi::network::wifi
