// The Wi-Fi interfaces of the KRT3 platform, through the connection-manager access
// layer (`ov-connect-mgmt`). Every call runs the utility anew, 10 seconds each.
// Stateless; safe from any thread. Log lines carry the tag "wifi".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/network/core/zrb.h"
#include "orvel-edge/pkg/osi/device/network/wifi/interface.h"

namespace orvel::edge::osi::network::wifi {

// What `ov-connect-mgmt nwk_info <interface> --json -a` prints of a Wi-Fi interface: what
// it prints of every interface (core::ZRBInterfaceHead), then the connection.
struct ZRBInterface : core::ZRBInterfaceHead {
  std::string ssid{}, bssid{}, secureMode{}, operationMode{}, signal{}, frequencyBand{};
  int64_t channel = 0;
};

// One element of `ov-connect-mgmt wifi ap_list <interface> --json`.
struct ZRBWiFiAP {
  std::string bssid{}, ssid{}, secureMode{}, frequencyBand{};
  int64_t signal = 0;
  int64_t rssi = 0;
};

// The keys of an interface's configuration that are read. "Password" is left unread:
// secrets go into the connection manager and never come out of it.
struct ZRBProfileInterface {
  std::string activated{}, failoverPriority{}, dhcpServerEnabled{};
};
struct ZRBProfile {
  std::string name{}, ipMethod{}, ipv4Method{}, ipv4Address{}, ipv4Netmask{}, ipv4Gateway{}, primaryDNS{},
      secondaryDNS{}, ipv6Method{}, Mode{}, SSID{}, APBand{};
  std::string checkMethod{}, checkAliveInterval{}, pingTimeout{}, pingIPv4TargetHost{}, pingIPv6TargetHost{};
};
using ZRBConfig = core::ZRBConfigOf<ZRBProfileInterface, ZRBProfile>;

[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBInterface& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBWiFiAP& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBProfile& out);

// ---- command wrappers (krt_cmd.cpp) ----

// The Wi-Fi interfaces of `ls`, each read with `nwk_info`.
[[nodiscard]] Result<std::vector<ZRBInterface>> fetchZRBInterfaces();
// `wifi rescan <interface>`: "failed to rescan APs: %w, log: %s".
[[nodiscard]] Status rescanAPs(std::string_view iface);
// `wifi ap_list <interface> --json`; null reads as no access point.
[[nodiscard]] Result<std::vector<ZRBWiFiAP>> fetchAPs(std::string_view iface);

// ---- mappers (krt_mapper.cpp) ----

Info toInfo(const ZRBInterface& z);
WiFiAP toAP(const ZRBWiFiAP& z);
std::vector<Profile> toProfiles(const std::vector<ZRBProfile>& profiles, const std::vector<std::string>& priority);
Profile toProfile(const ZRBProfile& z, const std::vector<std::string>& priority);

// The profile operations are core::ZRBProvider's.
class KRT3Provider final : public core::ZRBProvider<Provider, ZRBConfig> {
 public:
  [[nodiscard]] Result<std::vector<WiFiAP>> GetAPs(std::string_view iface) const override;
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view iface) const override;
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Settings> GetSettings(std::string_view iface) const override;
  [[nodiscard]] Status SetSettings(std::string_view iface, const Settings& settings, bool immediate) const override;
};

}  // namespace orvel::edge::osi::network::wifi
