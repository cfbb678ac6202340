// The cellular modems: their records as the REST resource shows and takes them, and the
// `Provider` that reads and changes them. A modem's state, settings and profiles live in
// the connection manager; the number of its SIM slots in the interface manager.
//
//   auto modems = cellular::KRT3Provider().GetInfos();      // krt.h; GPS takes the first
//   if (modems && !modems->empty()) UseModem((*modems)[0].Name);
//
// The SIM PIN and the profile password are write-only: a request may carry them and
// they are written to the connection manager, but no record read from it holds them.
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
#include "orvel-edge/pkg/osi/device/network/core/provider.h"

namespace orvel::edge::osi::network::cellular {

using core::ConnectivityCheck;
using core::InfoIP;

// Radio measurements, as texts; "NA" from the utility reads "N/A".
struct InfoCellularUMTS {
  std::string RSSI{};
  std::string ECIO{};
};
struct InfoCellularLTE {
  std::string ARFCN{};
  std::string ECI{};
  std::string ENB{};
  std::string PCI{};
  std::string RSRP{};
  std::string RSRQ{};
  std::string RSSI{};
  std::string SINR{};
};
struct InfoCellularNR {
  std::string ARFCN{};
  std::string NCI{};
  std::string PCI{};
  std::string RSRP{};
  std::string RSRQ{};
  std::string RSSI{};
  std::string SINR{};
};

struct InfoCellular {
  std::string SignalStrength{};
  std::string ModemState{};
  std::string RAT{};
  std::string ModemName{};
  std::string ModemVersion{};
  InfoCellularUMTS UMTS{};
  InfoCellularLTE LTE{};
  InfoCellularNR NR{};
  std::string APN{};
  std::string CellID{};
  std::string TAC{};
  std::string LAC{};
  int64_t SimSlot = 0;
  int64_t SimSlotCount = 0;  // the interface manager's "simSlotNumber"
  std::string OperatorName{};
  std::string ICCID{};
  std::string IMEI{};
  std::string IMSI{};
  int64_t UnlockRetries = 0;
};

// One cellular interface: Name "Cellular1", DeviceName "wwan0", ... (core::InfoHead),
// then the modem.
struct Info : core::InfoHead {
  InfoCellular Cellular{};
};

// The modem's part of a profile. PIN and Password are never read back.
struct ProfileCellular {
  std::optional<std::string> APN{};
  std::optional<std::string> SIM{};
  std::optional<std::string> PIN{};
  std::optional<std::string> Username{};
  std::optional<std::string> Password{};
  std::optional<std::string> RAT{};  // "AUTO", "2G", "3G", "4G", "5G", in any case
};

// One connection profile. Absent members of a request are left as they are.
struct Profile {
  std::string Name{};  // "Profile-<id>"
  bool Active = false;
  std::optional<std::string> IPMethod{};
  ProfileCellular Cellular{};
  core::ConnectivityCheck ConnectivityCheck{};
};

struct Settings {
  std::string NetworkType{};
  std::optional<std::vector<Profile>> Profiles{};
  std::optional<std::vector<std::string>> ProfileFailoverPriority{};
};

nlohmann::ordered_json ToJson(const Info& v);
nlohmann::ordered_json ToJson(const Profile& v);
nlohmann::ordered_json ToJson(const Settings& v);
// The profile with its PIN and password taken out, as audit details show it.
Profile Redacted(Profile p);

[[nodiscard]] Status ReadJson(const nlohmann::json& v, Profile& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, Settings& out);

void Check(validation::Validation& v, const Profile& p);
void Check(validation::Validation& v, const Settings& s);
// The SIM slot of a profile (rule "sim", when given and not empty): a slot number,
// from 1, and at most `slots` when that is above 0 (the modem's count of slots).
// Check applies it with the count unknown.
void CheckSimSlot(validation::Validation& v, const Profile& p, int64_t slots);

// "ip-method" (capitals), "APN", "SIM", "PIN", "Username", "Password", "RAT", then the
// connectivity check's keys; only given members.
core::Pairs ZRBPairs(const Profile& p);

// The operations of every interface kind, and no others.
using Provider = core::InterfaceProvider<Info, Settings, Profile>;

}  // namespace orvel::edge::osi::network::cellular
