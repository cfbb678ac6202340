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

// One port.
struct Info {
  std::string Name{};        // the connection manager's interface name ("LAN1")
  std::string DeviceName{};  // the kernel's interface name ("eth0")
  std::string MACAddress{};
  std::string ConnectionStatus{};  // lower case
  std::string NetworkType{};       // lower case
  std::string IPMethod{};          // lower case
  std::string Profile{};           // the profile in use
  InfoIP IPV4{};
  InfoIP IPV6{};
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
  std::optional<std::string> IPLeaseTime{};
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

// Request readers ("json: cannot unmarshal ..." on a member of the wrong type).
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

class Provider {
 public:
  virtual ~Provider() = default;

  [[nodiscard]] virtual Status CreateProfile(std::string_view iface, const Profile& profile, bool immediate) const = 0;
  [[nodiscard]] virtual Status DeleteProfile(std::string_view iface, std::string_view profile,
                                             bool immediate) const = 0;
  [[nodiscard]] virtual Result<IOState> GetIOStateByName(std::string_view iface) const = 0;
  [[nodiscard]] virtual Result<Info> GetInfoByName(std::string_view iface) const = 0;
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  [[nodiscard]] virtual Result<Profile> GetProfileByName(std::string_view iface, std::string_view profile) const = 0;
  [[nodiscard]] virtual Result<std::vector<Profile>> GetProfiles(std::string_view iface) const = 0;
  [[nodiscard]] virtual Result<Settings> GetSettings(std::string_view iface) const = 0;
  [[nodiscard]] virtual Status SetIOStateByName(std::string_view iface, const IOState& state) const = 0;
  [[nodiscard]] virtual Status SetProfile(std::string_view iface, std::string_view profile, const Profile& p,
                                          bool immediate) const = 0;
  [[nodiscard]] virtual Status SetProfiles(std::string_view iface, const std::vector<Profile>& profiles,
                                           bool immediate) const = 0;
  [[nodiscard]] virtual Status SetSettings(std::string_view iface, const Settings& settings,
                                           bool immediate) const = 0;
};

}  // namespace orvel::edge::osi::network::ethernet
