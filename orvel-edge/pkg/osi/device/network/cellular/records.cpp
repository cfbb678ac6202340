/*
 * Converts the cellular records to and from JSON, checks their values and lists the configuration
 * keys a profile writes. The parts common to other interface kinds are left to the core helpers,
 * and the code here hands them the cellular part as a JSON value or a callback. An unset optional
 * field keeps its meaning on the way through: null in JSON, and no key written. Reading applies
 * none of the value rules below, so a caller runs Check on the record it has read before using it
 * for writes.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/cellular/interface.h"

namespace orvel::edge::osi::network::cellular {

using core::OrNull;
using nlohmann::ordered_json;

// The umts, lte and nr groups are always written whole, so a value the modem did not give shows as
// "N/A" or empty text and not as a lacking key. The object keeps insertion order, so moving an
// entry changes the output text.
ordered_json ToJson(const Info& v) {
  const InfoCellular& c = v.Cellular;
  return core::InfoJson(v, "cellular",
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
                         {"unlockRetries", c.UnlockRetries}});
}

// Every cellular key is present, with null for an unset field, which keeps "not given" apart from
// an empty text. A PIN or password that is set is written out in full, so a record that must not
// show them goes through Redacted first.
ordered_json ToJson(const Profile& v) {
  const ProfileCellular& c = v.Cellular;
  return core::ProfileJson(v, {{"cellular",
                                {{"apn", OrNull(c.APN)},
                                 {"sim", OrNull(c.SIM)},
                                 {"pin", OrNull(c.PIN)},
                                 {"username", OrNull(c.Username)},
                                 {"password", OrNull(c.Password)},
                                 {"rat", OrNull(c.RAT)}}}});
}

ordered_json ToJson(const Settings& v) { return core::SettingsJson(v); }

// Works on its own copy, so the caller's record keeps its secrets. The fields become unset rather
// than masked; writing a redacted profile back therefore leaves the stored PIN and password
// untouched, because ZRBPairs skips unset fields.
Profile Redacted(Profile p) {
  p.Cellular.PIN.reset();
  p.Cellular.Password.reset();
  return p;
}

// The callback adds the "cellular" key to the record that core::ReadProfile is already reading.
// The nested record ends in Finish(), whose status is returned to the outer one, so an error
// inside "cellular" is passed on.
Status ReadJson(const nlohmann::json& v, Profile& out) {
  return core::ReadProfile(v, out, [&](JsonRecord& r) {
    r.Field("cellular", [&](const nlohmann::json& m) {
      return JsonRecord(m, "Profile.cellular")
          .Field("apn", out.Cellular.APN)
          .Field("sim", out.Cellular.SIM)
          .Field("pin", out.Cellular.PIN)
          .Field("username", out.Cellular.Username)
          .Field("password", out.Cellular.Password)
          .Field("rat", out.Cellular.RAT)
          .Finish();
    });
  });
}

Status ReadJson(const nlohmann::json& v, Settings& out) { return core::ReadSettings(v, out); }

namespace {

// An APN is at most 100 characters of printable text (3GPP TS 23.003); the connection
// manager keeps it in a line-based configuration, where a line break would add keys.
constexpr size_t kMaxApnLength = 100;

// Measured with CharacterCount and not in bytes, unlike the credentials below.
bool IsApn(const std::string& apn) {
  return validation::CharacterCount(apn) <= kMaxApnLength && !core::HasControlCharacter(apn);
}

// A SIM PIN is 4 to 8 decimal digits (ETSI TS 102 221).
bool IsPin(const std::string& pin) {
  // Leading zeros count, so "0000" passes, while "123" and "123456789" fail on length. Comparing
  // with '0' and '9' keeps the test independent of the locale.
  return pin.size() >= 4 && pin.size() <= 8 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The user name and password of the data connection go to the network in PAP or CHAP,
// whose length fields are one octet (RFC 1334): at most 255 octets, and like the APN
// without control characters.
constexpr size_t kMaxCredentialLength = 255;

// size() counts bytes, which is what the octet limit needs: 128 two-byte characters make 256 bytes
// and are refused.
bool IsCredential(const std::string& text) { return text.size() <= kMaxCredentialLength && !core::HasControlCharacter(text); }

// A SIM slot as the connection manager numbers them: 1, 2, ... in decimal digits, without
// a sign or leading zeros, at most the largest slot number its records hold (32 bits).
std::optional<int64_t> SimSlotNumber(const std::string& sim) {
  // Ten digits are enough for 4294967295, and even 9999999999 fits int64_t, so the loop cannot
  // overflow. Refusing a leading zero rules out "0" as well as "01", so a result is at least 1.
  if (sim.empty() || sim.size() > 10 || sim.front() == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : sim) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // 4294967295 passes and 4294967296 does not.
  if (n > 0xffffffffLL) return std::nullopt;
  return n;
}

// The words of the radio access technology, in whatever case: a profile reads back the
// connection manager's own spelling ("auto"), and writing that back must pass.
bool IsRat(const std::string& rat) {
  constexpr std::array<std::string_view, 5> kRATs = {"AUTO", "2G", "3G", "4G", "5G"};
  return std::any_of(kRATs.begin(), kRATs.end(), [&](std::string_view word) { return EqualFold(rat, word); });
}

}  // namespace

// Checks the slot against the number of slots the modem has. With 2 slots "2" passes and "3"
// fails; a count of 0, which toInfo gives when the number is not known, leaves only the form to be
// checked.
void CheckSimSlot(validation::Validation& v, const Profile& p, int64_t slots) {
  v.Field("Cellular", p.Cellular).Record([&](validation::Validation& m, const ProfileCellular& c) {
    m.Field("SIM", c.SIM).OmitEmpty().Rule("sim", [&](const std::string& sim) {
      const std::optional<int64_t> slot = SimSlotNumber(sim);
      return slot && (slots <= 0 || *slot <= slots);
    });
  });
}

// OmitEmpty stands before each rule, so a profile that sets only some fields can be checked. The
// slot is judged by its form alone, since no slot count is at hand here; CheckSimSlot does the
// rest.
void Check(validation::Validation& v, const Profile& p) {
  core::CheckProfile(v, p, [&](validation::Validation& n) {
    n.Field("Cellular", p.Cellular).Record([](validation::Validation& m, const ProfileCellular& c) {
      m.Field("APN", c.APN).OmitEmpty().Rule("apn", IsApn);
      m.Field("SIM", c.SIM).OmitEmpty().Rule("sim", [](const std::string& sim) {
        return SimSlotNumber(sim).has_value();
      });
      m.Field("PIN", c.PIN).OmitEmpty().Rule("pin", IsPin);
      m.Field("Username", c.Username).OmitEmpty().Rule("credential", IsCredential);
      m.Field("Password", c.Password).OmitEmpty().Rule("credential", IsCredential);
      // Uses IsRat rather than a fixed OneOf list because case is ignored: "auto" passes like
      // "AUTO".
      m.Field("RAT", c.RAT).OmitEmpty().Rule("oneof", IsRat);
    });
  });
}

void Check(validation::Validation& v, const Settings& s) {
  // A modem takes only these two of the network types; "lan" or "manual" is refused.
  v.Field("NetworkType", s.NetworkType).OmitEmpty().OneOf({"wan", "none"});
  v.Field("Profiles", s.Profiles).Dive([](validation::Validation& n, const Profile& p) { Check(n, p); });
}

// The order of the entries below is the order in which the keys are written. The pointers avoid
// copying the fields, and they must all have one type for the loop's list to compile.
core::Pairs ZRBPairs(const Profile& p) {
  return core::ProfilePairs(p, [&](core::Pairs& pairs) {
    const ProfileCellular& c = p.Cellular;
    for (const auto& [key, value] : {std::pair{"APN", &c.APN}, std::pair{"SIM", &c.SIM}, std::pair{"PIN", &c.PIN},
                                     std::pair{"Username", &c.Username}, std::pair{"Password", &c.Password},
                                     std::pair{"RAT", &c.RAT}}) {
      // The first star reaches the optional and the second its value. A field set to empty text
      // still gives a pair, so a stored value can be overwritten with nothing.
      if (*value) pairs.emplace_back(key, **value);
    }
  });
}

}  // namespace orvel::edge::osi::network::cellular
