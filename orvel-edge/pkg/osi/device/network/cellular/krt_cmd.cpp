// The commands behind the cellular provider.
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"

namespace orvel::edge::osi::network::cellular {

Status ReadJson(const nlohmann::json& v, ZRBInterface& out) {
  JsonRecord r(v, "ZRBInterface");
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"interfaceName", &out.interfaceName},
           {"deviceName", &out.deviceName},
           {"networkType", &out.networkType},
           {"networkIfname", &out.networkIfname},
           {"macAddress", &out.macAddress},
           {"connectionStatus", &out.connectionStatus},
           {"profile", &out.profile},
           {"ipv4Method", &out.ipv4Method},
           {"ipv4Address", &out.ipv4Address},
           {"ipv4Netmask", &out.ipv4Netmask},
           {"ipv4Gateway", &out.ipv4Gateway},
           {"ipv4PrimaryDNS", &out.ipv4PrimaryDNS},
           {"ipv4SecondaryDNS", &out.ipv4SecondaryDNS},
           {"ipv6Method", &out.ipv6Method},
           {"ipv6Address", &out.ipv6Address},
           {"ipv6Netmask", &out.ipv6Netmask},
           {"ipv6Gateway", &out.ipv6Gateway},
           {"ipv6PrimaryDNS", &out.ipv6PrimaryDNS},
           {"ipv6SecondaryDNS", &out.ipv6SecondaryDNS},
           {"signalStrength", &out.signalStrength},
           {"modemState", &out.modemState},
           {"modemName", &out.modemName},
           {"modemVersion", &out.modemVersion},
           {"apn", &out.apn},
           {"cellId", &out.cellId},
           {"tac", &out.tac},
           {"lac", &out.lac},
           {"ipMethod", &out.ipMethod},
           {"rat", &out.rat},
           {"umtsRssi", &out.umtsRssi},
           {"umtsEcIo", &out.umtsEcIo},
           {"lteArfcn", &out.lteArfcn},
           {"lteEci", &out.lteEci},
           {"lteEnb", &out.lteEnb},
           {"ltePci", &out.ltePci},
           {"lteRsrp", &out.lteRsrp},
           {"lteRsrq", &out.lteRsrq},
           {"lteRssi", &out.lteRssi},
           {"lteSinr", &out.lteSinr},
           {"nrArfcn", &out.nrArfcn},
           {"nrNci", &out.nrNci},
           {"nrPci", &out.nrPci},
           {"nrRsrp", &out.nrRsrp},
           {"nrRsrq", &out.nrRsrq},
           {"nrRssi", &out.nrRssi},
           {"nrSinr", &out.nrSinr},
           {"operatorName", &out.operatorName},
           {"iccid", &out.iccid},
           {"imei", &out.imei},
           {"imsi", &out.imsi},
       }) {
    r.Field(key, *field);
  }
  return r.Field("simSlot", out.simSlot).Field("unlockRetries", out.unlockRetries).Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out) {
  return JsonRecord(v, "ZRBProfileInterface")
      .Field("activated", out.activated)
      .Field("profile.failover-priority", out.failoverPriority)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfile& out) {
  return JsonRecord(v, "ZRBProfile")
      .Field("name", out.name)
      .Field("ip-method", out.ipMethod)
      .Field("APN", out.APN)
      .Field("SIM", out.SIM)
      .Field("Username", out.Username)
      .Field("RAT", out.RAT)
      .Field("connection.check-method", out.checkMethod)
      .Field("connection.check-alive-interval", out.checkAliveInterval)
      .Field("ping.timeout", out.pingTimeout)
      .Field("ping.ipv4-target-host", out.pingIPv4TargetHost)
      .Field("ping.ipv6-target-host", out.pingIPv6TargetHost)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.name)
      .Field("deviceName", out.deviceName)
      .Field("simSlotNumber", out.simSlotNumber)
      .Finish();
}

Result<std::vector<ZRBInterface>> fetchZRBInterfaces() {
  return core::FetchInterfaces<ZRBInterface>([](const core::ZRBBaseInterface& b) { return b.DeviceType == "Modem"; });
}

Result<std::vector<QUBTInterface>> fetchQUBTInterfaces() {
  return cmdutils::FetchJSON<std::vector<QUBTInterface>>({"ov-interface-mgmt", "cellular", "--json"},
                                                         core::kCommandTimeoutSeconds);
}

Result<QUBTInterface> fetchQUBTInterfaceByName(std::string_view iface) {
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<QUBTInterface>({"ov-interface-mgmt", "cellular", std::string(iface), "--json"},
                                            core::kCommandTimeoutSeconds);
}

}  // namespace orvel::edge::osi::network::cellular
