// From what the tools print to the REST records.
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"

namespace orvel::edge::osi::network::ethernet {
namespace {

const edgef::Logger kLog("ethernet");

}  // namespace

std::vector<Info> toInfos(const std::vector<ZRBInterface>& ifaces) {
  std::vector<Info> out;
  out.reserve(ifaces.size());
  for (const ZRBInterface& z : ifaces) out.push_back(toInfo(z));
  return out;
}

Info toInfo(const ZRBInterface& z) {
  Info i;
  core::SetInfoHead(i, z);
  i.Ethernet = {z.linkSpeed, z.linkDetected, z.linkAutoneg, z.duplex};
  return i;
}

Profile toProfile(const ZRBProfile& z, const std::vector<std::string>& priority) {
  // The priority list decides Active. A number that does not read becomes 0 and is logged through
  // kLog instead of failing the whole answer.
  return core::ProfileOf<Profile>(z, priority, kLog);
}

std::vector<Profile> toProfiles(const std::vector<ZRBProfile>& profiles, const std::vector<std::string>& priority) {
  return core::ToProfiles(profiles, priority, toProfile);
}

DHCPServer toDHCPServer(const ZRBProfileInterface& z) {
  DHCPServer d;
  // Just the exact text "true" counts as on; "TRUE" and an empty text give false. All four members
  // are set here, so an answer shows none of them as null.
  d.Enabled = z.dhcpServerEnabled == "true";
  d.IPLeaseTime = z.dhcpServerIPLeaseTime;
  d.IPLeaseStart = "";
  d.IPLeaseEnd = "";
  const std::string& range = z.dhcpServerIPLeaseRange;
  const size_t comma = range.find(',');
  // Exactly one comma is needed: "a,b" gives "a" and "b", while "a" and "a,b,c" leave both ends
  // empty. A lone "," splits into two empty ends.
  if (comma != std::string::npos && range.find(',', comma + 1) == std::string::npos) {
    d.IPLeaseStart = range.substr(0, comma);
    d.IPLeaseEnd = range.substr(comma + 1);
  }
  return d;
}

}  // namespace orvel::edge::osi::network::ethernet
