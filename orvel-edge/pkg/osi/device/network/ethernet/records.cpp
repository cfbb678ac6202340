#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/interface.h"

namespace orvel::edge::osi::network::ethernet {
namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json OrNull(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

ordered_json ToJson(const Info& v) {
  return {{"name", v.Name},
          {"deviceName", v.DeviceName},
          {"macAddress", v.MACAddress},
          {"connectionStatus", v.ConnectionStatus},
          {"networkType", v.NetworkType},
          {"ipMethod", v.IPMethod},
          {"profile", v.Profile},
          {"ipv4", core::ToJson(v.IPV4)},
          {"ipv6", core::ToJson(v.IPV6)},
          {"ethernet",
           {{"linkSpeed", v.Ethernet.LinkSpeed},
            {"linkDetected", v.Ethernet.LinkDetected},
            {"linkAutoneg", v.Ethernet.LinkAutoneg},
            {"duplex", v.Ethernet.Duplex}}}};
}

ordered_json ToJson(const Profile& v) {
  return {{"name", v.Name},
          {"active", v.Active},
          {"ipMethod", OrNull(v.IPMethod)},
          {"ipv4", core::ToJson(v.IPv4)},
          {"ipv6", core::ToJson(v.IPv6)},
          {"connectivityCheck", core::ToJson(v.ConnectivityCheck)}};
}

ordered_json ToJson(const DHCPServer& v) {
  return {{"enabled", OrNull(v.Enabled)},
          {"ipLeaseTime", OrNull(v.IPLeaseTime)},
          {"ipLeaseStart", OrNull(v.IPLeaseStart)},
          {"ipLeaseEnd", OrNull(v.IPLeaseEnd)}};
}

ordered_json ToJson(const Settings& v) {
  ordered_json profiles = nullptr;
  if (v.Profiles) {
    profiles = ordered_json::array();
    for (const Profile& p : *v.Profiles) profiles.push_back(ToJson(p));
  }
  return {{"networkType", v.NetworkType},
          {"profiles", std::move(profiles)},
          {"profileFailoverPriority", OrNull(v.ProfileFailoverPriority)},
          {"dhcpServer", ToJson(v.DHCPServer)}};
}

ordered_json ToJson(const IOState& v) { return {{"state", v.State}, {"supported", v.Supported}}; }

Status ReadJson(const nlohmann::json& v, Profile& out) {
  return JsonRecord(v, "Profile")
      .Field("name", out.Name)
      .Field("active", out.Active)
      .Field("ipMethod", out.IPMethod)
      .Field("ipv4", [&](const nlohmann::json& m) { return core::ReadJson(m, out.IPv4, "Profile.ipv4"); })
      .Field("ipv6", [&](const nlohmann::json& m) { return core::ReadJson(m, out.IPv6, "Profile.ipv6"); })
      .Field("connectivityCheck",
             [&](const nlohmann::json& m) {
               return core::ReadJson(m, out.ConnectivityCheck, "Profile.connectivityCheck");
             })
      .Finish();
}

Status ReadJson(const nlohmann::json& v, Settings& out) {
  return JsonRecord(v, "Settings")
      .Field("networkType", out.NetworkType)
      .Field("profiles",
             [&](const nlohmann::json& m) -> Status {
               std::vector<Profile> list;
               if (auto st = cmdutils::ReadJson(m, list); !st) return st;
               out.Profiles = std::move(list);
               return {};
             })
      .Field("profileFailoverPriority", out.ProfileFailoverPriority)
      .Field("dhcpServer",
             [&](const nlohmann::json& m) {
               return JsonRecord(m, "Settings.dhcpServer")
                   .Field("enabled", out.DHCPServer.Enabled)
                   .Field("ipLeaseTime", out.DHCPServer.IPLeaseTime)
                   .Field("ipLeaseStart", out.DHCPServer.IPLeaseStart)
                   .Field("ipLeaseEnd", out.DHCPServer.IPLeaseEnd)
                   .Finish();
             })
      .Finish();
}

Status ReadJson(const nlohmann::json& v, IOState& out) {
  return JsonRecord(v, "IOState").Field("state", out.State).Field("supported", out.Supported).Finish();
}

void Check(validation::Validation& v, const Profile& p) {
  v.Field("Name", p.Name).Required();
  core::CheckIPMethod(v, p.IPMethod);
  v.Field("IPv4", p.IPv4).Record([](validation::Validation& n, const ProfileIPv4& ip) { core::Check(n, ip); });
  v.Field("IPv6", p.IPv6).Record([](validation::Validation& n, const ProfileIPv6& ip) { core::Check(n, ip); });
  v.Field("ConnectivityCheck", p.ConnectivityCheck)
      .Record([](validation::Validation& n, const ConnectivityCheck& cc) { core::Check(n, cc); });
}

void Check(validation::Validation& v, const Settings& s) {
  v.Field("NetworkType", s.NetworkType).OmitEmpty().OneOf({"wan", "lan", "none"});
  v.Field("Profiles", s.Profiles).Dive([](validation::Validation& n, const Profile& p) { Check(n, p); });
  v.Field("DHCPServer", s.DHCPServer).Record([](validation::Validation& n, const DHCPServer& d) {
    n.Field("IPLeaseStart", d.IPLeaseStart).OmitEmpty().IPv4();
    n.Field("IPLeaseEnd", d.IPLeaseEnd).OmitEmpty().IPv4();
  });
}

void Check(validation::Validation& v, const IOState& s) {
  v.Field("State", s.State).OmitEmpty().OneOf({"enabled", "disabled"});
}

core::Pairs ZRBPairs(const Profile& p) {
  core::Pairs pairs;
  core::AppendIPMethod(pairs, p.IPMethod);
  core::AppendPairs(pairs, p.IPv4);
  core::AppendPairs(pairs, p.IPv6);
  core::AppendPairs(pairs, p.ConnectivityCheck);
  return pairs;
}

}  // namespace orvel::edge::osi::network::ethernet
