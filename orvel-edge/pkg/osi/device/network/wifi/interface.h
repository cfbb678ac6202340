// The Wi-Fi interfaces: their records as the REST resource shows and takes them, the
// access points in range, and the `Provider` that reads and changes them, all kept by
// the connection manager.
//
//   wifi::KRT3Provider provider;                       // krt.h
//   auto aps = provider.GetAPs("WiFi1");              // a rescan, then the list
//
// The profile password is write-only: a request may carry it and it is written to the
// connection manager, but no record read from it holds it.
//
// Records are plain values. Providers hold no state; any number of them may be used from
// any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/osi/device/network/core/profiles.h"
#include "orvel-edge/pkg/osi/device/network/core/provider.h"

namespace orvel::edge::osi::network::wifi {

using core::ConnectivityCheck;
using core::InfoIP;
using core::ProfileIPv4;
using core::ProfileIPv6;

struct InfoWiFi {
  std::string SSID{};
  std::string BSSID{};
  std::string Encryption{};  // the utility's "secureMode"
  std::string OperationMode{};
  std::string Signal{};
  std::string FrequencyBand{};
  int64_t Channel = 0;
};

// One Wi-Fi interface: Name "WiFi1", DeviceName "wlan0", ... (core::InfoHead), then its
// connection.
struct Info : core::InfoHead {
  InfoWiFi WiFi{};
};

// One access point in range.
struct WiFiAP {
  std::string BSSID{};
  std::string SSID{};
  std::string Encryption{};
  std::string FrequencyBand{};
  int64_t Signal = 0;
  int64_t RSSI = 0;
};

// The Wi-Fi part of a profile. Password is never read back.
struct ProfileWiFi {
  std::optional<std::string> SSID{};
  std::optional<std::string> Password{};
};

// One connection profile. Absent members of a request are left as they are.
struct Profile {
  std::string Name{};  // "Profile-<id>"
  bool Active = false;
  std::optional<std::string> IPMethod{};
  ProfileIPv4 IPv4{};
  ProfileIPv6 IPv6{};
  ProfileWiFi WiFi{};
  core::ConnectivityCheck ConnectivityCheck{};
};

struct DHCPServer {
  std::optional<bool> Enabled{};
};

struct Settings {
  std::string NetworkType{};
  std::optional<std::vector<Profile>> Profiles{};
  std::optional<std::vector<std::string>> ProfileFailoverPriority{};
  wifi::DHCPServer DHCPServer{};
};

nlohmann::ordered_json ToJson(const Info& v);
nlohmann::ordered_json ToJson(const WiFiAP& v);
nlohmann::ordered_json ToJson(const Profile& v);
nlohmann::ordered_json ToJson(const DHCPServer& v);
nlohmann::ordered_json ToJson(const Settings& v);
// The profile with its password taken out, as audit details show it.
Profile Redacted(Profile p);

[[nodiscard]] Status ReadJson(const nlohmann::json& v, Profile& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, Settings& out);

void Check(validation::Validation& v, const Profile& p);
void Check(validation::Validation& v, const Settings& s);

// "ip-method" (capitals), the IPv4 keys, "ipv6-method", "SSID", "Password", then the
// connectivity check's keys; only given members.
core::Pairs ZRBPairs(const Profile& p);

// The operations of every interface kind (core::InterfaceProvider), and the access points.
class Provider : public core::InterfaceProvider<Info, Settings, Profile> {
 public:
  [[nodiscard]] virtual Result<std::vector<WiFiAP>> GetAPs(std::string_view iface) const = 0;
};

}  // namespace orvel::edge::osi::network::wifi
