// The Ethernet ports: their records as the REST resource shows and takes them, and the
// `Provider` that reads and changes them. Port information, network type, DHCP server
// and connection profiles live in the connection manager; a port's I/O state (whether
// it is switched on in hardware) in the interface manager.
//
//   auto provider = std::make_shared<ethernet::KRT3Provider>();    // krt.h
//   auto ports = provider->GetInfos();                            // also the HTTPS front end
//   for (const ethernet::Info& p : *ports) UseKernelName(p.DeviceName);  // "eth0"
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

namespace orvel::edge::osi::network::ethernet {

using core::ConnectivityCheck;
using core::InfoIP;
using core::ProfileIPv4;
using core::ProfileIPv6;

struct EthernetInfo {
  int64_t LinkSpeed = 0;
  bool LinkDetected = false;
  bool LinkAutoneg = false;
  std::string Duplex{};
};

// One port: Name "LAN1", DeviceName "eth0", ... (core::InfoHead), then its link.
struct Info : core::InfoHead {
  EthernetInfo Ethernet{};
};

// One connection profile. Absent members of a request are left as they are.
struct Profile {
  std::string Name{};  // "Profile-<id>"
  bool Active = false;  // answers only: the profile is in the failover priority list
  std::optional<std::string> IPMethod{};
  ProfileIPv4 IPv4{};
  ProfileIPv6 IPv6{};
  core::ConnectivityCheck ConnectivityCheck{};
};

struct DHCPServer {
  std::optional<bool> Enabled{};
  std::optional<std::string> IPLeaseTime{};  // seconds, in decimal (core::IsSeconds)
  std::optional<std::string> IPLeaseStart{};
  std::optional<std::string> IPLeaseEnd{};
};

// The writable settings of a port. In a request an absent list is not written.
struct Settings {
  std::string NetworkType{};
  std::optional<std::vector<Profile>> Profiles{};
  std::optional<std::vector<std::string>> ProfileFailoverPriority{};
  ethernet::DHCPServer DHCPServer{};
};

// Whether a port is switched on in hardware.
struct IOState {
  std::string State{};  // "enabled", "disabled", as the interface manager reports it
  bool Supported = false;
};

// JSON forms, members in the records' order; absent optionals as null.
nlohmann::ordered_json ToJson(const Info& v);
nlohmann::ordered_json ToJson(const Profile& v);
nlohmann::ordered_json ToJson(const DHCPServer& v);
nlohmann::ordered_json ToJson(const Settings& v);
nlohmann::ordered_json ToJson(const IOState& v);

// Request readers ("json: cannot read ..." on a member of the wrong type).
[[nodiscard]] Status ReadJson(const nlohmann::json& v, Profile& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, Settings& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, IOState& out);

// The field rules of the records (the validator must know the address rules).
void Check(validation::Validation& v, const Profile& p);
void Check(validation::Validation& v, const Settings& s);
void Check(validation::Validation& v, const IOState& s);

// The keys and values a profile write sends, in order: "ip-method" (capitals), the
// IPv4 keys, "ipv6-method", the connectivity check's keys; only given members.
core::Pairs ZRBPairs(const Profile& p);

// The operations of every interface kind (core::InterfaceProvider), and the I/O state.
class Provider : public core::InterfaceProvider<Info, Settings, Profile> {
 public:
  [[nodiscard]] virtual Result<IOState> GetIOStateByName(std::string_view iface) const = 0;
  [[nodiscard]] virtual Status SetIOStateByName(std::string_view iface, const IOState& state) const = 0;
};

}  // namespace orvel::edge::osi::network::ethernet
