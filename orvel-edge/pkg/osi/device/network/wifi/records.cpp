/*
 * Converts the Wi-Fi records to and from REST JSON, checks the values of requests, and turns a
 * profile into key and value pairs for the connection manager. The members shared with other
 * interface kinds are left to core helpers, which take the Wi-Fi part as extra JSON or as a
 * callback. Optional members carry "not given" throughout: they show as null in JSON and yield no
 * pair. The Wi-Fi pairs are emitted as given, so limits on SSID and password are enforced only by
 * Check.
 */
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/wifi/interface.h"

namespace orvel::edge::osi::network::wifi {

using core::OrNull;
using nlohmann::ordered_json;

ordered_json ToJson(const Info& v) {
  return core::InfoJson(v, "wifi",
                        {{"ssid", v.WiFi.SSID},
                         {"bssid", v.WiFi.BSSID},
                         {"encryption", v.WiFi.Encryption},
                         {"operationMode", v.WiFi.OperationMode},
                         {"signal", v.WiFi.Signal},
                         {"frequencyBand", v.WiFi.FrequencyBand},
                         {"channel", v.WiFi.Channel}});
}

ordered_json ToJson(const WiFiAP& v) {
  return {{"bssid", v.BSSID},         {"ssid", v.SSID},     {"encryption", v.Encryption},
          {"frequencyBand", v.FrequencyBand}, {"signal", v.Signal}, {"rssi", v.RSSI}};
}

ordered_json ToJson(const Profile& v) {
  return core::ProfileJson(v, {{"wifi", {{"ssid", OrNull(v.WiFi.SSID)}, {"password", OrNull(v.WiFi.Password)}}}});
}

ordered_json ToJson(const DHCPServer& v) { return {{"enabled", OrNull(v.Enabled)}}; }

ordered_json ToJson(const Settings& v) { return core::SettingsJson(v, {{"dhcpServer", ToJson(v.DHCPServer)}}); }

// Works on its own copy, so the caller's profile keeps the password; the copy then shows it as
// null, the same as one that was not given.
Profile Redacted(Profile p) {
  p.WiFi.Password.reset();
  return p;
}

Status ReadJson(const nlohmann::json& v, Profile& out) {
  return core::ReadProfile(v, out, [&](JsonRecord& r) {
    // The nested object gets a JsonRecord of its own, and its status is returned to the outer
    // read, so a fault inside "wifi" is not lost.
    r.Field("wifi", [&](const nlohmann::json& m) {
      return JsonRecord(m, "Profile.wifi").Field("ssid", out.WiFi.SSID).Field("password", out.WiFi.Password).Finish();
    });
  });
}

Status ReadJson(const nlohmann::json& v, Settings& out) {
  return core::ReadSettings(v, out, [&](JsonRecord& r) {
    r.Field("dhcpServer", [&](const nlohmann::json& m) {
      return JsonRecord(m, "Settings.dhcpServer").Field("enabled", out.DHCPServer.Enabled).Finish();
    });
  });
}

namespace {

// A WPA passphrase is 8 to 63 printable ASCII characters, or the key itself as 64
// hexadecimal digits (IEEE 802.11, RSNA passphrase to PSK mapping); empty for an open
// network.
bool IsPassphrase(const std::string& password) {
  // A length of 64 can only mean the raw key, as a passphrase ends at 63; 64 characters with one
  // non-hexadecimal among them are refused. The cast is needed because std::isxdigit is undefined
  // for negative char values.
  if (password.size() == 64) {
    return std::all_of(password.begin(), password.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  // Seven characters fail and eight pass. Bytes above 0x7e fail whether char is signed or not: as
  // negative values they are below 0x20, otherwise above the upper bound.
  return password.size() >= 8 && password.size() <= 63 &&
         std::all_of(password.begin(), password.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

void Check(validation::Validation& v, const Profile& p) {
  core::CheckProfile(v, p, [&](validation::Validation& n) {
    n.Field("WiFi", p.WiFi).Record([](validation::Validation& w, const ProfileWiFi& wifi) {
      // At most 32 octets (IEEE 802.11), whatever their characters, and no control
      // characters, which would break the connection manager's configuration lines.
      w.Field("SSID", wifi.SSID).OmitEmpty().Min(1).Max(32).Rule("ssid", [](const std::string& ssid) {
        // size() counts bytes, so 11 characters of three bytes each make 33 and are refused.
        return ssid.size() <= 32 && !core::HasControlCharacter(ssid);
      });
      // IsPassphrase itself returns false for an empty string, so the open-network case depends on
      // OmitEmpty standing before the rule.
      w.Field("Password", wifi.Password).OmitEmpty().Rule("passphrase", IsPassphrase);
    });
  });
}

void Check(validation::Validation& v, const Settings& s) {
  // An empty network type counts as not given, as in a request that changes only the DHCP server.
  v.Field("NetworkType", s.NetworkType).OmitEmpty().OneOf({"wan", "lan", "none"});
  // Runs the profile check above on each element, so a profile inside settings meets the same
  // rules as one sent alone.
  v.Field("Profiles", s.Profiles).Dive([](validation::Validation& n, const Profile& p) { Check(n, p); });
}

core::Pairs ZRBPairs(const Profile& p) {
  return core::ProfilePairs(p, [&](core::Pairs& pairs) {
    // Tests for presence, not content: an SSID given as an empty string still produces a pair.
    if (p.WiFi.SSID) pairs.emplace_back("SSID", *p.WiFi.SSID);
    if (p.WiFi.Password) pairs.emplace_back("Password", *p.WiFi.Password);
  });
}

}  // namespace orvel::edge::osi::network::wifi
