// The cellular modems of the KRT3 platform: through the connection-manager access layer
// (`ov-connect-mgmt`), and the interface manager (`ov-interface-mgmt cellular ...`) for
// the number of SIM slots. Every call runs the tools anew, 10 seconds each. Stateless;
// safe from any thread. Log lines carry the tag "cellular".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/network/core/zrb.h"
#include "orvel-edge/pkg/osi/device/network/cellular/interface.h"

namespace orvel::edge::osi::network::cellular {

// What `ov-connect-mgmt nwk_info <modem> --json -a` prints of a modem: what it prints of
// every interface (core::ZRBInterfaceHead), then the modem. The utility prints
// no "lac", "lteArfcn", "lteEci", "lteEnb", "ltePci", "nrArfcn", "nrNci" or "nrPci":
// they read as empty texts.
struct ZRBInterface : core::ZRBInterfaceHead {
  std::string signalStrength{}, modemState{}, modemName{}, modemVersion{}, apn{}, cellId{}, tac{}, lac{}, rat{};
  std::string umtsRssi{}, umtsEcIo{};
  std::string lteArfcn{}, lteEci{}, lteEnb{}, ltePci{}, lteRsrp{}, lteRsrq{}, lteRssi{}, lteSinr{};
  std::string nrArfcn{}, nrNci{}, nrPci{}, nrRsrp{}, nrRsrq{}, nrRssi{}, nrSinr{};
  std::string operatorName{}, iccid{}, imei{}, imsi{};
  int64_t simSlot = 0;
  int64_t unlockRetries = 0;
};

// The keys of a modem's configuration that are read. "PIN" and "Password" are left
// unread: secrets go into the connection manager and never come out of it.
struct ZRBProfileInterface {
  std::string activated{};
  std::string failoverPriority{};
};
struct ZRBProfile {
  std::string name{}, ipMethod{}, APN{}, SIM{}, Username{}, RAT{};
  std::string checkMethod{}, checkAliveInterval{}, pingTimeout{}, pingIPv4TargetHost{}, pingIPv6TargetHost{};
};
using ZRBConfig = core::ZRBConfigOf<ZRBProfileInterface, ZRBProfile>;

// What `ov-interface-mgmt cellular [<modem>] --json` prints of a modem.
struct QUBTInterface {
  std::string name{}, deviceName{}, simSlotNumber{};
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBInterface& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBProfile& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);

// ---- command wrappers (krt_cmd.cpp) ----

// The modems of `ls`, each read with `nwk_info`.
[[nodiscard]] Result<std::vector<ZRBInterface>> fetchZRBInterfaces();
[[nodiscard]] Result<std::vector<QUBTInterface>> fetchQUBTInterfaces();
[[nodiscard]] Result<QUBTInterface> fetchQUBTInterfaceByName(std::string_view iface);

// ---- mappers (krt_mapper.cpp) ----

// One Info per modem, in order, each with the interface manager's record of its name
// (none: 0 SIM slots).
std::vector<Info> toInfos(const std::vector<ZRBInterface>& ifaces, const std::vector<QUBTInterface>& qubts);
Info toInfo(const QUBTInterface& q, const ZRBInterface& z);
std::vector<Profile> toProfiles(const std::vector<ZRBProfile>& profiles, const std::vector<std::string>& priority);
Profile toProfile(const ZRBProfile& z, const std::vector<std::string>& priority);

// The profile operations are core::ZRBProvider's.
class KRT3Provider final : public core::ZRBProvider<Provider, ZRBConfig> {
 public:
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view iface) const override;
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Settings> GetSettings(std::string_view iface) const override;
  [[nodiscard]] Status SetSettings(std::string_view iface, const Settings& settings, bool immediate) const override;
};

}  // namespace orvel::edge::osi::network::cellular
