// From what the tools print to the REST records.
#include <map>

#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"

namespace orvel::edge::osi::network::cellular {
namespace {

const edgef::Logger kLog("cellular");

// A radio measurement the modem cannot give: "NA" from the utility, "N/A" in answers.
std::string Measurement(const std::string& v) { return v == "NA" ? "N/A" : v; }

}  // namespace

Info toInfo(const QUBTInterface& q, const ZRBInterface& z) {
  Info i;
  core::SetInfoHead(i, z);
  InfoCellular& c = i.Cellular;
  c.SignalStrength = z.signalStrength;
  c.ModemState = z.modemState;
  c.RAT = z.rat;
  c.ModemName = z.modemName;
  c.ModemVersion = z.modemVersion;
  c.UMTS = {Measurement(z.umtsRssi), Measurement(z.umtsEcIo)};
  c.LTE = {Measurement(z.lteArfcn), Measurement(z.lteEci),  Measurement(z.lteEnb),  Measurement(z.ltePci),
           Measurement(z.lteRsrp),  Measurement(z.lteRsrq), Measurement(z.lteRssi), Measurement(z.lteSinr)};
  c.NR = {Measurement(z.nrArfcn), Measurement(z.nrNci),  Measurement(z.nrPci),  Measurement(z.nrRsrp),
          Measurement(z.nrRsrq),  Measurement(z.nrRssi), Measurement(z.nrSinr)};
  c.APN = z.apn;
  c.CellID = z.cellId;
  c.TAC = z.tac;
  c.LAC = z.lac;
  c.SimSlot = z.simSlot;
  // Not a number (empty included): no slot count, and nothing worth a log line.
  c.SimSlotCount = core::ParseDecimal(q.simSlotNumber).value_or(0);
  c.OperatorName = z.operatorName;
  c.ICCID = z.iccid;
  c.IMEI = z.imei;
  c.IMSI = z.imsi;
  c.UnlockRetries = z.unlockRetries;
  return i;
}

std::vector<Info> toInfos(const std::vector<ZRBInterface>& ifaces, const std::vector<QUBTInterface>& qubts) {
  std::map<std::string, const QUBTInterface*, std::less<>> by_name;
  for (const QUBTInterface& q : qubts) by_name[q.name] = &q;
  const QUBTInterface none;
  std::vector<Info> out;
  out.reserve(ifaces.size());
  for (const ZRBInterface& z : ifaces) {
    auto it = by_name.find(z.interfaceName);
    out.push_back(toInfo(it == by_name.end() ? none : *it->second, z));
  }
  return out;
}

Profile toProfile(const ZRBProfile& z, const std::vector<std::string>& priority) {
  Profile p = core::ProfileOf<Profile>(z, priority, kLog);
  p.Cellular.APN = z.APN;
  p.Cellular.SIM = z.SIM;
  p.Cellular.Username = z.Username;
  p.Cellular.RAT = z.RAT;
  // PIN and Password stay absent: they never leave the connection manager.
  return p;
}

std::vector<Profile> toProfiles(const std::vector<ZRBProfile>& profiles, const std::vector<std::string>& priority) {
  return core::ToProfiles(profiles, priority, toProfile);
}

}  // namespace orvel::edge::osi::network::cellular
