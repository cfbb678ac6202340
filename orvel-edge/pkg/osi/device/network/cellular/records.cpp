#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/cellular/interface.h"

namespace orvel::edge::osi::network::cellular {
namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json OrNull(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

ordered_json ToJson(const Info& v) {
  const InfoCellular& c = v.Cellular;
  return {{"name", v.Name},
          {"deviceName", v.DeviceName},
          {"macAddress", v.MACAddress},
          {"connectionStatus", v.ConnectionStatus},
          {"networkType", v.NetworkType},
          {"ipMethod", v.IPMethod},
          {"profile", v.Profile},
          {"ipv4", core::ToJson(v.IPV4)},
          {"ipv6", core::ToJson(v.IPV6)},
          {"cellular",
           {{"signalStrength", c.SignalStrength},
            {"modemState", c.ModemState},
            {"rat", c.RAT},
            {"modemName", c.ModemName},
            {"modemVersion", c.ModemVersion},
            {"umts", {{"rssi", c.UMTS.RSSI}, {"ecio", c.UMTS.ECIO}}},
            {"lte",
             {{"arfcn", c.LTE.ARFCN},
              {"eci", c.LTE.ECI},
              {"enb", c.LTE.ENB},
              {"pci", c.LTE.PCI},
              {"rsrp", c.LTE.RSRP},
              {"rsrq", c.LTE.RSRQ},
              {"rssi", c.LTE.RSSI},
              {"sinr", c.LTE.SINR}}},
            {"nr",
             {{"arfcn", c.NR.ARFCN},
              {"nci", c.NR.NCI},
              {"pci", c.NR.PCI},
              {"rsrp", c.NR.RSRP},
              {"rsrq", c.NR.RSRQ},
              {"rssi", c.NR.RSSI},
              {"sinr", c.NR.SINR}}},
            {"apn", c.APN},
            {"cellId", c.CellID},
            {"tac", c.TAC},
            {"lac", c.LAC},
            {"simSlot", c.SimSlot},
            {"simSlotCount", c.SimSlotCount},
            {"operatorName", c.OperatorName},
            {"iccid", c.ICCID},
            {"imei", c.IMEI},
            {"imsi", c.IMSI},
            {"unlockRetries", c.UnlockRetries}}}};
}

ordered_json ToJson(const Profile& v) {
  const ProfileCellular& c = v.Cellular;
  return {{"name", v.Name},
          {"active", v.Active},
          {"ipMethod", OrNull(v.IPMethod)},
          {"cellular",
           {{"apn", OrNull(c.APN)},
            {"sim", OrNull(c.SIM)},
            {"pin", OrNull(c.PIN)},
            {"username", OrNull(c.Username)},
            {"password", OrNull(c.Password)},
            {"rat", OrNull(c.RAT)}}},
          {"connectivityCheck", core::ToJson(v.ConnectivityCheck)}};
}

ordered_json ToJson(const Settings& v) {
  ordered_json profiles = nullptr;
  if (v.Profiles) {
    profiles = ordered_json::array();
    for (const Profile& p : *v.Profiles) profiles.push_back(ToJson(p));
  }
  return {{"networkType", v.NetworkType},
          {"profiles", std::move(profiles)},
          {"profileFailoverPriority", OrNull(v.ProfileFailoverPriority)}};
}

Profile Redacted(Profile p) {
  p.Cellular.PIN.reset();
  p.Cellular.Password.reset();
  return p;
}

Status ReadJson(const nlohmann::json& v, Profile& out) {
  return JsonRecord(v, "Profile")
      .Field("name", out.Name)
      .Field("active", out.Active)
      .Field("ipMethod", out.IPMethod)
      .Field("cellular",
             [&](const nlohmann::json& m) {
               return JsonRecord(m, "Profile.cellular")
                   .Field("apn", out.Cellular.APN)
                   .Field("sim", out.Cellular.SIM)
                   .Field("pin", out.Cellular.PIN)
                   .Field("username", out.Cellular.Username)
                   .Field("password", out.Cellular.Password)
                   .Field("rat", out.Cellular.RAT)
                   .Finish();
             })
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
      .Finish();
}

void Check(validation::Validation& v, const Profile& p) {
  v.Field("Name", p.Name).Required();
  core::CheckIPMethod(v, p.IPMethod);
  v.Field("Cellular", p.Cellular).Record([](validation::Validation& n, const ProfileCellular& c) {
    n.Field("RAT", c.RAT).OmitEmpty().OneOf({"AUTO", "2G", "3G", "4G", "5G"});
  });
  v.Field("ConnectivityCheck", p.ConnectivityCheck)
      .Record([](validation::Validation& n, const ConnectivityCheck& cc) { core::Check(n, cc); });
}

void Check(validation::Validation& v, const Settings& s) {
  v.Field("NetworkType", s.NetworkType).OmitEmpty().OneOf({"wan", "none"});
  v.Field("Profiles", s.Profiles).Dive([](validation::Validation& n, const Profile& p) { Check(n, p); });
}

core::Pairs ZRBPairs(const Profile& p) {
  core::Pairs pairs;
  core::AppendIPMethod(pairs, p.IPMethod);
  const ProfileCellular& c = p.Cellular;
  for (const auto& [key, value] : {std::pair{"APN", &c.APN}, std::pair{"SIM", &c.SIM}, std::pair{"PIN", &c.PIN},
                                   std::pair{"Username", &c.Username}, std::pair{"Password", &c.Password},
                                   std::pair{"RAT", &c.RAT}}) {
    if (*value) pairs.emplace_back(key, **value);
  }
  core::AppendPairs(pairs, p.ConnectivityCheck);
  return pairs;
}

}  // namespace orvel::edge::osi::network::cellular
