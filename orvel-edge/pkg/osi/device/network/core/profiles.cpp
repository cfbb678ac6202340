/*
 * Translates network-interface records between four forms: C++ structs, JSON, validation rules and
 * the key/value pairs handed to the ZRB commands. On the way in, ReadJson fills a struct, Check
 * adds its rules, AppendPairs flattens the members that are present, and SetProfilePairs writes
 * them one at a time. On the way out, SetInfoHead, ReadCheckNumbers and PriorityNames turn the
 * utility's texts into record members, which ToJson and InfoJson print. Errors travel back as
 * Status values, each layer wrapping the one below. The reload and save step has to come after the
 * writes it is meant to cover.
 */
#include "orvel-edge/pkg/osi/device/network/core/profiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/jsonread.h"
#include "common/text_forms.h"

namespace orvel::edge::osi::network::core {
namespace {

using nlohmann::ordered_json;

// An absent member produces no pair, so the later write does not touch that key. A member present
// with an empty text still produces a pair, which writes an empty value.
void Append(Pairs& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) out.emplace_back(key, *v);
}
// Numbers go out as plain decimal text, so 30 becomes "30". Having both overloads lets AppendPairs
// treat texts and numbers alike.
void Append(Pairs& out, std::string_view key, const std::optional<int64_t>& v) {
  if (v) out.emplace_back(key, std::to_string(*v));
}

}  // namespace

ordered_json ToJson(const InfoIP& ip) {
  return {{"method", ip.Method},         {"address", ip.Address},       {"netmask", ip.Netmask},
          {"gateway", ip.Gateway},       {"primaryDNS", ip.PrimaryDNS}, {"secondaryDNS", ip.SecondaryDNS}};
}

// The ordered JSON type keeps insertion order, so the layout of this list is the key order of the
// answer, and the kind's block stays last.
ordered_json InfoJson(const InfoHead& v, std::string_view kind_key, ordered_json kind_block) {
  return {{"name", v.Name},
          {"deviceName", v.DeviceName},
          {"macAddress", v.MACAddress},
          {"connectionStatus", v.ConnectionStatus},
          {"networkType", v.NetworkType},
          {"ipMethod", v.IPMethod},
          {"profile", v.Profile},
          {"ipv4", ToJson(v.IPV4)},
          {"ipv6", ToJson(v.IPV6)},
          {kind_key, std::move(kind_block)}};
}

void SetInfoHead(InfoHead& i, const ZRBInterfaceHead& z) {
  i.Name = z.interfaceName;
  i.DeviceName = z.networkIfname;
  i.MACAddress = z.macAddress;
  i.ConnectionStatus = ToLower(z.connectionStatus);
  i.NetworkType = ToLower(z.networkType);
  i.IPMethod = ToLower(z.ipMethod);
  i.Profile = z.profile;
  // Filled by position: the order must match the member order of InfoIP. All six are texts, so
  // swapping two would compile and silently mislabel an address. Unlike the three words above, the
  // per-family method keeps the case it arrives in.
  i.IPV4 = {z.ipv4Method, z.ipv4Address, z.ipv4Netmask, z.ipv4Gateway, z.ipv4PrimaryDNS, z.ipv4SecondaryDNS};
  i.IPV6 = {z.ipv6Method, z.ipv6Address, z.ipv6Netmask, z.ipv6Gateway, z.ipv6PrimaryDNS, z.ipv6SecondaryDNS};
}

ordered_json ToJson(const ProfileIPv4& v) {
  return {{"method", OrNull(v.Method)},         {"netmask", OrNull(v.Netmask)},
          {"address", OrNull(v.Address)},       {"gateway", OrNull(v.Gateway)},
          {"primaryDNS", OrNull(v.PrimaryDNS)}, {"secondaryDNS", OrNull(v.SecondaryDNS)}};
}

ordered_json ToJson(const ProfileIPv6& v) { return {{"method", OrNull(v.Method)}}; }

ordered_json ToJson(const ConnectivityCheck& v) {
  return {{"method", OrNull(v.Method)},
          {"interval", OrNull(v.Interval)},
          {"pingTimeout", OrNull(v.PingTimeout)},
          {"pingIPv4TargetHost", OrNull(v.PingIPv4TargetHost)},
          {"pingIPv6TargetHost", OrNull(v.PingIPv6TargetHost)}};
}

// Finish ends the chain and yields the Status, so a new member belongs before it, and also in
// ToJson, Check and AppendPairs to make the full round trip.
Status ReadJson(const nlohmann::json& v, ProfileIPv4& out, const std::string& record) {
  return JsonRecord(v, record)
      .Field("method", out.Method)
      .Field("netmask", out.Netmask)
      .Field("address", out.Address)
      .Field("gateway", out.Gateway)
      .Field("primaryDNS", out.PrimaryDNS)
      .Field("secondaryDNS", out.SecondaryDNS)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ProfileIPv6& out, const std::string& record) {
  return JsonRecord(v, record).Field("method", out.Method).Finish();
}

Status ReadJson(const nlohmann::json& v, ConnectivityCheck& out, const std::string& record) {
  return JsonRecord(v, record)
      .Field("method", out.Method)
      .Field("interval", out.Interval)
      .Field("pingTimeout", out.PingTimeout)
      .Field("pingIPv4TargetHost", out.PingIPv4TargetHost)
      .Field("pingIPv6TargetHost", out.PingIPv6TargetHost)
      .Finish();
}

void Check(validation::Validation& v, const ProfileIPv4& ip) {
  v.Field("Method", ip.Method).OmitEmpty().OneOf({"static", "dhcp", "link-local"});
  v.Field("Netmask", ip.Netmask).OmitEmpty().IPv4();
  v.Field("Address", ip.Address).OmitEmpty().IPv4();
  v.Field("Gateway", ip.Gateway).OmitEmpty().IPv4();
  v.Field("PrimaryDNS", ip.PrimaryDNS).Rule("ipv4_or_empty");
  v.Field("SecondaryDNS", ip.SecondaryDNS).Rule("ipv4_or_empty");
}

void Check(validation::Validation& v, const ProfileIPv6& ip) {
  v.Field("Method", ip.Method).OmitEmpty().OneOf({"auto"});
}

void Check(validation::Validation& v, const ConnectivityCheck& cc) {
  v.Field("Method", cc.Method).OmitEmpty().OneOf({"ping", "check-ip-exist"});
  // Both spans share the bounds that IsSeconds applies to texts: 1 to kMaxSeconds.
  v.Field("Interval", cc.Interval).OmitEmpty().Min(1).Max(kMaxSeconds);
  v.Field("PingTimeout", cc.PingTimeout).OmitEmpty().Min(1).Max(kMaxSeconds);
  v.Field("PingIPv4TargetHost", cc.PingIPv4TargetHost).Rule("ipv4_or_domain");
  v.Field("PingIPv6TargetHost", cc.PingIPv6TargetHost).Rule("ipv6_or_domain");
}

void CheckIPMethod(validation::Validation& v, const std::optional<std::string>& ip_method) {
  v.Field("IPMethod", ip_method).OmitEmpty().OneOf({"ipv4", "ipv6", "ipv4v6"});
}

// Pair order is write order, because SetProfilePairs walks the list from front to back. Address
// precedes netmask here, while the JSON form lists netmask first.
void AppendPairs(Pairs& out, const ProfileIPv4& ip) {
  Append(out, "ipv4-method", ip.Method);
  Append(out, "ipv4-address", ip.Address);
  Append(out, "ipv4-netmask", ip.Netmask);
  Append(out, "ipv4-gateway", ip.Gateway);
  Append(out, "primary-dns", ip.PrimaryDNS);
  Append(out, "secondary-dns", ip.SecondaryDNS);
}

void AppendPairs(Pairs& out, const ProfileIPv6& ip) { Append(out, "ipv6-method", ip.Method); }

void AppendPairs(Pairs& out, const ConnectivityCheck& cc) {
  Append(out, "connection.check-method", cc.Method);
  Append(out, "connection.check-alive-interval", cc.Interval);
  Append(out, "ping.timeout", cc.PingTimeout);
  Append(out, "ping.ipv4-target-host", cc.PingIPv4TargetHost);
  Append(out, "ping.ipv6-target-host", cc.PingIPv6TargetHost);
}

// Does not go through Append because the value changes case on the way: "ipv4v6" is written as
// "IPV4V6". SetInfoHead and ProfileOf lower it again when reading.
void AppendIPMethod(Pairs& out, const std::optional<std::string>& ip_method) {
  if (ip_method) out.emplace_back("ip-method", ToUpper(*ip_method));
}

bool IsSeconds(const std::string& text) {
  // Ten characters is the length of kMaxSeconds, so the sum below stays far inside 64 bits.
  // Refusing a leading zero rejects "007" and also "0" itself, which keeps the minimum at 1.
  if (text.empty() || text.size() > 10 || text.front() == '0') return false;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // Ten digits can still exceed the limit: "2147483648" passes the loop and fails here.
  return n <= kMaxSeconds;
}

bool HasControlCharacter(std::string_view s) {
  // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as negative,
  // hence below 0x20, and report accented letters as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, so the byte is made unsigned first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<int64_t> ParseDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches the empty text as well as a lone "+" or "-", where the sign has been consumed and no
  // digit remains.
  if (i == text.size()) return Fail(Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(text)));
  // Accumulated negatively, so that the most negative value fits.
  int64_t value = 0;
  // Overflow is remembered instead of returned at once, so a bad character further on is still
  // reported as invalid syntax, not as out of range.
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return Fail(Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(text)));
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value at
    // -922337203685477580, digit 8 gives a limit of -922337203685477580 and is accepted, reaching
    // the minimum exactly; digit 9 gives -922337203685477579 and sets the flag.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // The minimum has no positive counterpart, so "9223372036854775808" is refused while the same
  // digits with a minus sign are accepted. This also keeps the negation below from overflowing.
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return Fail(Errorf("strconv.Atoi: parsing {}: value out of range", Quote(text)));
  }
  return negative ? value : -value;
}

// A failed conversion is logged but not returned, so one malformed number does not stop the rest
// of the profile from being read. Both members end up present either way.
void ReadCheckNumbers(ConnectivityCheck& cc, std::string_view ping_timeout, std::string_view alive_interval,
                      const edgef::Logger& log) {
  auto timeout = ParseDecimal(ping_timeout);
  if (!timeout) log.Error("failed to convert ping timeout to int: {}", timeout.error());
  cc.PingTimeout = timeout.value_or(0);
  auto interval = ParseDecimal(alive_interval);
  if (!interval) log.Error("failed to convert connection check alive interval to int: {}", interval.error());
  cc.Interval = interval.value_or(0);
}

std::vector<std::string> PriorityNames(std::string_view ids) {
  std::vector<std::string> names;
  size_t start = 0;
  // The bound includes ids.size() so that the last id, which has no comma after it, gets its turn;
  // setting start past the comma then ends the loop. For "2,,1" the ranges are 0-1, 2-2 and 3-4:
  // the middle one is empty and skipped, giving Profile-2 and Profile-1.
  while (start <= ids.size()) {
    size_t comma = ids.find(',', start);
    if (comma == std::string_view::npos) comma = ids.size();
    if (comma > start) names.push_back(std::string(kProfilePrefix) + std::string(ids.substr(start, comma - start)));
    start = comma + 1;
  }
  return names;
}

std::vector<std::string> PriorityIDs(const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (std::string_view n : names) {
    // Only the view is shortened, so the caller's names stay intact. A name without the prefix
    // passes through unchanged.
    if (n.starts_with(kProfilePrefix)) n.remove_prefix(kProfilePrefix.size());
    ids.emplace_back(n);
  }
  return ids;
}

// Compares whole names exactly, so the list must hold prefixed names as PriorityNames builds them;
// a bare "1" does not match "Profile-1".
bool IsActive(std::string_view name, const std::vector<std::string>& priority) {
  return std::find(priority.begin(), priority.end(), name) != priority.end();
}

// Saving is attempted only after a successful reload, so settings that failed to reload are not
// stored by this step.
Status ApplyIfImmediate(bool immediate) {
  if (!immediate) return {};
  if (auto st = ReloadZRBSetting(); !st) return Fail(Wrap(st.error(), "reload ZRB setting: {}", st.error()));
  if (auto st = SaveZRBSetting(); !st) return Fail(Wrap(st.error(), "save ZRB setting: {}", st.error()));
  return {};
}

// Stops at the first failing pair. Pairs already written are not undone here, and the immediate
// step is skipped.
Status SetProfilePairs(std::string_view iface, std::string_view profile, const Pairs& pairs, bool immediate) {
  for (const auto& [key, value] : pairs) {
    if (auto st = ConfigureZRBProfile(iface, profile, key, value); !st) {
      return Fail(Wrap(st.error(), "configure profile {} for interface {}: {}", profile, iface, st.error()));
    }
  }
  return ApplyIfImmediate(immediate);
}

Status DeleteProfileOf(std::string_view iface, std::string_view profile, bool immediate) {
  if (auto st = DeleteZRBProfile(iface, profile); !st) {
    return Fail(Wrap(st.error(), "delete profile {} for interface {}: {}", profile, iface, st.error()));
  }
  return ApplyIfImmediate(immediate);
}

Status SetInterfaceSettings(std::string_view iface, std::string_view network_type,
                            const std::optional<std::vector<std::string>>& priority, const Pairs& extra) {
  // The current type is read even when no new one is requested, so a failed read ends the call
  // before anything is written.
  auto current = ZRBGetNetworkType(iface);
  if (!current) {
    return Fail(Wrap(current.error(), "get network type for interface {}: {}", iface, current.error()));
  }
  if (!network_type.empty() && network_type != *current) {
    if (auto st = ZRBSetNetworkType(iface, network_type); !st) {
      return Fail(Wrap(st.error(), "set network type for interface {}: {}", iface, st.error()));
    }
  }
  Pairs pairs;
  // An absent list writes nothing, while an empty list joins to an empty text and is written,
  // replacing the stored priority. Names are reduced to ids first: Profile-2, Profile-1 becomes
  // "2,1".
  if (priority) pairs.emplace_back("profile.failover-priority", fmt::format("{}", fmt::join(PriorityIDs(*priority), ",")));
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  for (const auto& [key, value] : pairs) {
    // The interface's own keys use the fixed group "Interface" where SetProfilePairs passes a
    // profile name.
    if (auto st = ConfigureZRBProfile(iface, "Interface", key, value); !st) {
      return Fail(Wrap(st.error(), "configure interface {} failed: {}", iface, st.error()));
    }
  }
  // Ends without reloading or saving; SetSettingsOf writes the profiles next and then runs
  // ApplyIfImmediate once for everything.
  return {};
}

}  // namespace orvel::edge::osi::network::core
