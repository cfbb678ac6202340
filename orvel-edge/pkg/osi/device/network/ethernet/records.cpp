/*
 * Turns the port records into JSON, reads them from requests and holds their field rules. What the
 * interface kinds share is passed on to core, which leaves the link, the DHCP server and the I/O
 * state to be handled here. ReadJson settles the types of a request's members and Check their
 * values, so a request needs both, in that order.
 */
#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/interface.h"

namespace orvel::edge::osi::network::ethernet {

using core::OrNull;
using nlohmann::ordered_json;

ordered_json ToJson(const Info& v) {
  // The link's members become one object under "ethernet", behind the shared members.
  return core::InfoJson(v, "ethernet",
                        {{"linkSpeed", v.Ethernet.LinkSpeed},
                         {"linkDetected", v.Ethernet.LinkDetected},
                         {"linkAutoneg", v.Ethernet.LinkAutoneg},
                         {"duplex", v.Ethernet.Duplex}});
}

ordered_json ToJson(const Profile& v) { return core::ProfileJson(v); }

ordered_json ToJson(const DHCPServer& v) {
  // OrNull keeps an absent member in the answer as null instead of dropping it.
  return {{"enabled", OrNull(v.Enabled)},
          {"ipLeaseTime", OrNull(v.IPLeaseTime)},
          {"ipLeaseStart", OrNull(v.IPLeaseStart)},
          {"ipLeaseEnd", OrNull(v.IPLeaseEnd)}};
}

ordered_json ToJson(const Settings& v) { return core::SettingsJson(v, {{"dhcpServer", ToJson(v.DHCPServer)}}); }

ordered_json ToJson(const IOState& v) { return {{"state", v.State}, {"supported", v.Supported}}; }

Status ReadJson(const nlohmann::json& v, Profile& out) { return core::ReadProfile(v, out); }

Status ReadJson(const nlohmann::json& v, Settings& out) {
  // The callback adds the DHCP server to the shared settings reader. Its members are filled in
  // place, so those missing from the request stay unset and are not written later.
  return core::ReadSettings(v, out, [&](JsonRecord& r) {
    r.Field("dhcpServer", [&](const nlohmann::json& m) {
      return JsonRecord(m, "Settings.dhcpServer")
          .Field("enabled", out.DHCPServer.Enabled)
          .Field("ipLeaseTime", out.DHCPServer.IPLeaseTime)
          .Field("ipLeaseStart", out.DHCPServer.IPLeaseStart)
          .Field("ipLeaseEnd", out.DHCPServer.IPLeaseEnd)
          .Finish();
    });
  });
}

Status ReadJson(const nlohmann::json& v, IOState& out) {
  return JsonRecord(v, "IOState").Field("state", out.State).Field("supported", out.Supported).Finish();
}

void Check(validation::Validation& v, const Profile& p) { core::CheckProfile(v, p); }

void Check(validation::Validation& v, const Settings& s) {
  // An empty type passes because it stands for one that was not given.
  v.Field("NetworkType", s.NetworkType).OmitEmpty().OneOf({"wan", "lan", "none"});
  // Each profile in the list is held to the same rules as a profile sent alone.
  v.Field("Profiles", s.Profiles).Dive([](validation::Validation& n, const Profile& p) { Check(n, p); });
  v.Field("DHCPServer", s.DHCPServer).Record([](validation::Validation& n, const DHCPServer& d) {
    // Absent and empty values pass; a given lease time must be seconds in decimal.
    n.Field("IPLeaseTime", d.IPLeaseTime).OmitEmpty().Rule("seconds", core::IsSeconds);
    n.Field("IPLeaseStart", d.IPLeaseStart).OmitEmpty().IPv4();
    n.Field("IPLeaseEnd", d.IPLeaseEnd).OmitEmpty().IPv4();
  });
}

void Check(validation::Validation& v, const IOState& s) {
  // Answers may carry "N/A", but a request may not. An empty state passes and leads to no write.
  v.Field("State", s.State).OmitEmpty().OneOf({"enabled", "disabled"});
}

core::Pairs ZRBPairs(const Profile& p) { return core::ProfilePairs(p); }

}  // namespace orvel::edge::osi::network::ethernet
