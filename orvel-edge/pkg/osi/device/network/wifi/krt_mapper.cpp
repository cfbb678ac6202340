// From what the utility prints to the REST records.
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace orvel::edge::osi::network::wifi {
namespace {

const edgef::Logger kLog("wifi");

}  // namespace

Info toInfo(const ZRBInterface& z) {
  Info i;
  core::SetInfoHead(i, z);
  // Filled by position, in the order InfoWiFi declares its members. Six of them are strings, so
  // two swapped values would still compile.
  i.WiFi = {z.ssid, z.bssid, z.secureMode, z.operationMode, z.signal, z.frequencyBand, z.channel};
  return i;
}

// Also by position, but WiFiAP starts with the BSSID and InfoWiFi with the SSID, so the two lists
// cannot be copied from each other.
WiFiAP toAP(const ZRBWiFiAP& z) { return {z.bssid, z.ssid, z.secureMode, z.frequencyBand, z.signal, z.rssi}; }

Profile toProfile(const ZRBProfile& z, const std::vector<std::string>& priority) {
  // The priority list is passed along because a profile is active only if its name is on it.
  Profile p = core::ProfileOf<Profile>(z, priority, kLog);
  p.WiFi.SSID = z.SSID;  // the password stays absent
  return p;
}

std::vector<Profile> toProfiles(const std::vector<ZRBProfile>& profiles, const std::vector<std::string>& priority) {
  return core::ToProfiles(profiles, priority, toProfile);
}

}  // namespace orvel::edge::osi::network::wifi
