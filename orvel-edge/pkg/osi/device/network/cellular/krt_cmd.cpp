// The commands behind the cellular provider.
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"

namespace orvel::edge::osi::network::cellular {

// The shared head and the modem's own fields are read through one JsonRecord, so a single Finish
// reports on both.
Status ReadJson(const nlohmann::json& v, ZRBInterface& out) {
  JsonRecord r(v, "ZRBInterface");
  core::ReadInterfaceHead(r, out);
  // Pairs each JSON key with the address of its member in out. A new text member needs a pair
  // here, or it stays empty without any error.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"signalStrength", &out.signalStrength},
           {"modemState", &out.modemState},
           {"modemName", &out.modemName},
           {"modemVersion", &out.modemVersion},
           {"apn", &out.apn},
           {"cellId", &out.cellId},
           {"tac", &out.tac},
           {"lac", &out.lac},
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
    // Field gives no status here; a value of the wrong kind shows only in what Finish returns, so
    // that result must reach the caller.
    r.Field(key, *field);
  }
  return r.Field("simSlot", out.simSlot).Field("unlockRetries", out.unlockRetries).Finish();
}

// The second key is spelled differently from its member, so the two must not be brought into line
// by renaming the key.
Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out) {
  return JsonRecord(v, "ZRBProfileInterface")
      .Field("activated", out.activated)
      .Field("profile.failover-priority", out.failoverPriority)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfile& out) {
  // The core reader is handed the modem's own keys as a callback that fills out. A key added here
  // becomes visible to readers of the profile, which PIN and Password must never be.
  return core::ReadZRBProfile(v, out, [&](JsonRecord& r) {
    r.Field("APN", out.APN).Field("SIM", out.SIM).Field("Username", out.Username).Field("RAT", out.RAT);
  });
}

// simSlotNumber is read as a text, unlike the numeric simSlot above; a bare JSON number would fail
// the read. It becomes a number only in Info's SimSlotCount.
Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.name)
      .Field("deviceName", out.deviceName)
      .Field("simSlotNumber", out.simSlotNumber)
      .Finish();
}

Result<std::vector<ZRBInterface>> fetchZRBInterfaces() {
  // The comparison is exact, so a type in other capitals would be passed over.
  return core::FetchInterfaces<ZRBInterface>([](const core::ZRBBaseInterface& b) { return b.DeviceType == "Modem"; });
}

Result<std::vector<QUBTInterface>> fetchQUBTInterfaces() {
  // Without a name the tool's answer is read as an array; with one, below, as a single object.
  return cmdutils::FetchJSON<std::vector<QUBTInterface>>({"ov-interface-mgmt", "cellular", "--json"},
                                                         core::kCommandTimeoutSeconds);
}

Result<QUBTInterface> fetchQUBTInterfaceByName(std::string_view iface) {
  // The name becomes an argument of a command, so it is checked first; a refused name returns its
  // error before any tool starts.
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<QUBTInterface>({"ov-interface-mgmt", "cellular", std::string(iface), "--json"},
                                            core::kCommandTimeoutSeconds);
}

}  // namespace orvel::edge::osi::network::cellular
