// The Ethernet ports of the KRT3 platform: through the connection-manager access layer
// (`ov-connect-mgmt`) for everything but the I/O state, which the interface manager
// (`ov-interface-mgmt ethernet ...`) holds. Every call runs the tools anew, 10 seconds
// each. Stateless; safe from any thread. Log lines carry the tag "ethernet".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/network/core/zrb.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/interface.h"

namespace orvel::edge::osi::network::ethernet {

// What `ov-connect-mgmt nwk_info <port> --json -a` prints of a port: what it prints of
// every interface (core::ZRBInterfaceHead), then the link.
struct ZRBInterface : core::ZRBInterfaceHead {
  int64_t linkSpeed = 0;
  bool linkDetected = false;
  bool linkAutoneg = false;
  std::string duplex{};
};

// The keys of a port's configuration that are read.
struct ZRBProfileInterface {
  std::string activated{};
  std::string failoverPriority{};
  std::string dhcpServerEnabled{};
  std::string dhcpServerIPLeaseRange{};
  std::string dhcpServerIPLeaseTime{};
};
struct ZRBProfile {
  std::string name{};
  std::string ipMethod{};
  std::string ipv4Method{};
  std::string ipv4Address{};
  std::string ipv4Netmask{};
  std::string ipv4Gateway{};
  std::string primaryDNS{};
  std::string secondaryDNS{};
  std::string ipv6Method{};
  std::string checkMethod{};
  std::string checkAliveInterval{};
  std::string pingTimeout{};
  std::string pingIPv4TargetHost{};
  std::string pingIPv6TargetHost{};
};
using ZRBConfig = core::ZRBConfigOf<ZRBProfileInterface, ZRBProfile>;

// What `ov-interface-mgmt ethernet <port> --json` prints; "ioState" "N/A": the port has
// no switchable I/O state.
struct QUBTInterface {
  std::string name{};
  std::string deviceName{};
  std::string ioState{};
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBInterface& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBProfile& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);

// The I/O state's word for a port without one.
inline constexpr std::string_view kIOStateNotAvailable = "N/A";

// ---- command wrappers (krt_cmd.cpp) ----

// The Ethernet ports of `ls`, each read with `nwk_info`.
[[nodiscard]] Result<std::vector<ZRBInterface>> fetchZRBInterfaces();
[[nodiscard]] Result<QUBTInterface> fetchQUBTInterfaceByName(std::string_view iface);
// `ov-interface-mgmt ethernet <port> set_io_state <state>`: "failed to set iostate for
// %s: %w, log: %s".
[[nodiscard]] Status setQUBTIOState(std::string_view iface, std::string_view state);

// ---- mappers (krt_mapper.cpp) ----

std::vector<Info> toInfos(const std::vector<ZRBInterface>& ifaces);
Info toInfo(const ZRBInterface& z);
// Profiles of the priority list first, in its order, then the others by name.
std::vector<Profile> toProfiles(const std::vector<ZRBProfile>& profiles, const std::vector<std::string>& priority);
Profile toProfile(const ZRBProfile& z, const std::vector<std::string>& priority);
DHCPServer toDHCPServer(const ZRBProfileInterface& z);

// The profile operations are core::ZRBProvider's.
class KRT3Provider final : public core::ZRBProvider<Provider, ZRBConfig> {
 public:
  [[nodiscard]] Result<IOState> GetIOStateByName(std::string_view iface) const override;
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view iface) const override;
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Settings> GetSettings(std::string_view iface) const override;
  [[nodiscard]] Status SetIOStateByName(std::string_view iface, const IOState& state) const override;
  [[nodiscard]] Status SetSettings(std::string_view iface, const Settings& settings, bool immediate) const override;
};

}  // namespace orvel::edge::osi::network::ethernet
