// What the network-interface kinds (Ethernet, Wi-Fi, cellular) share: the record blocks
// their REST records are made of, the members every kind's info, profile and settings
// records begin and end with (their JSON forms, readers, rules, writes and mapping), the
// priority list of their profiles, the order in which profiles are shown, and the writes
// of settings and profiles into an interface's configuration, ending with the
// "immediate" step.
//
//   auto priority = core::PriorityNames(conf.Interface.FailoverPriority);  // {"Profile-2", "Profile-1"}
//   core::SortProfiles(profiles, priority);
//   if (auto st = core::SetProfilePairs("LAN1", "Profile-1", ZRBPairs(p), immediate); !st) ...
//   ordered_json ToJson(const Profile& v) { return core::ProfileJson(v, {{"wifi", ...}}); }
//
// A kind's Profile record P works with the templates below when it has the members
// `Name`, `Active`, `IPMethod` and `ConnectivityCheck` (and, for a kind with an IP
// configuration of its own, `IPv4` and `IPv6`), and its namespace offers `core::Pairs
// ZRBPairs(const P&)` (the keys and values to write, in the kind's order). The kind's
// own blocks come between the shared ones: after `IPv6` (or `IPMethod`), before
// `ConnectivityCheck`. A kind's Settings S has `NetworkType`, `Profiles` and
// `ProfileFailoverPriority`, its own members following them.
//
// Records are plain values; the functions run utility commands on the caller's thread,
// hold no state and may run on any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::osi::network::core {

// Keys and values of one configuration group, written in this order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// An optional member in an answer: its value, or null when absent.
template <class T>
nlohmann::ordered_json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// ---- record blocks ----

// The addresses of one IP family of an interface, as the utility reports them.
struct InfoIP {
  std::string Method{};
  std::string Address{};
  std::string Netmask{};
  std::string Gateway{};
  std::string PrimaryDNS{};
  std::string SecondaryDNS{};
};
// {"method", "address", "netmask", "gateway", "primaryDNS", "secondaryDNS"}
nlohmann::ordered_json ToJson(const InfoIP& ip);

// The members every kind's Info begins with; the kind's own block follows them.
struct InfoHead {
  std::string Name{};              // the connection manager's interface name ("LAN1")
  std::string DeviceName{};        // the kernel's interface name ("eth0")
  std::string MACAddress{};
  std::string ConnectionStatus{};  // lower case
  std::string NetworkType{};       // lower case
  std::string IPMethod{};          // lower case
  std::string Profile{};           // the profile in use
  InfoIP IPV4{};
  InfoIP IPV6{};
};
// {"name", "deviceName", "macAddress", "connectionStatus", "networkType", "ipMethod",
// "profile", "ipv4", "ipv6"}, then `kind_key` with the kind's block.
nlohmann::ordered_json InfoJson(const InfoHead& v, std::string_view kind_key, nlohmann::ordered_json kind_block);
// The head as `nwk_info` prints it: the kernel's name from "networkIfname" (its
// "deviceName" is not used), the status, type and method in lower case.
void SetInfoHead(InfoHead& i, const ZRBInterfaceHead& z);

// A profile's IPv4 settings. In a request an absent member is left as it is; in an
// answer every member is present.
struct ProfileIPv4 {
  std::optional<std::string> Method{};
  std::optional<std::string> Netmask{};
  std::optional<std::string> Address{};
  std::optional<std::string> Gateway{};
  std::optional<std::string> PrimaryDNS{};
  std::optional<std::string> SecondaryDNS{};
};
struct ProfileIPv6 {
  std::optional<std::string> Method{};
};
// How the connection manager checks that a profile's connection works.
struct ConnectivityCheck {
  std::optional<std::string> Method{};
  std::optional<int64_t> Interval{};     // seconds between checks
  std::optional<int64_t> PingTimeout{};  // seconds
  std::optional<std::string> PingIPv4TargetHost{};
  std::optional<std::string> PingIPv6TargetHost{};
};

// Written with null for an absent member, in the order of the records' keys.
nlohmann::ordered_json ToJson(const ProfileIPv4& v);  // method, netmask, address, gateway, primaryDNS, secondaryDNS
nlohmann::ordered_json ToJson(const ProfileIPv6& v);  // method
nlohmann::ordered_json ToJson(const ConnectivityCheck& v);  // method, interval, pingTimeout, ping...Host

// Request readers: `record` names the block in type errors ("Profile.ipv4").
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ProfileIPv4& out, const std::string& record);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ProfileIPv6& out, const std::string& record);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ConnectivityCheck& out, const std::string& record);

// The field rules of the blocks; the validator must know the four address rules
// (validation::RegisterAddressRules).
void Check(validation::Validation& v, const ProfileIPv4& ip);
void Check(validation::Validation& v, const ProfileIPv6& ip);
void Check(validation::Validation& v, const ConnectivityCheck& cc);
// The rule of a profile's "ipMethod" (field `IPMethod`).
void CheckIPMethod(validation::Validation& v, const std::optional<std::string>& ip_method);

// The pairs of the given members: "ipv4-method", "ipv4-address", "ipv4-netmask",
// "ipv4-gateway", "primary-dns", "secondary-dns" / "ipv6-method" /
// "connection.check-method", "connection.check-alive-interval", "ping.timeout",
// "ping.ipv4-target-host", "ping.ipv6-target-host".
void AppendPairs(Pairs& out, const ProfileIPv4& ip);
void AppendPairs(Pairs& out, const ProfileIPv6& ip);
void AppendPairs(Pairs& out, const ConnectivityCheck& cc);
// "ip-method", in capitals.
void AppendIPMethod(Pairs& out, const std::optional<std::string>& ip_method);

// Whether a text holds a control character (a line break, a tab, DEL...). The
// connection manager keeps its configuration as lines of "key=value": a name or APN
// holding one would add lines of its own.
bool HasControlCharacter(std::string_view s);

// The longest span of seconds the connection manager keeps (a lease time, a check's
// interval or time-out): its numbers are 32-bit.
inline constexpr int64_t kMaxSeconds = 2147483647;
// A span of seconds as the connection manager writes it: decimal digits without a sign
// or leading zeros, from 1 to kMaxSeconds.
bool IsSeconds(const std::string& text);

// Upper- and lower-case forms of the connection manager's words.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// A decimal integer with an optional sign, as the connection manager writes numbers;
// errors read `strconv.Atoi: parsing "x": invalid syntax` (or "value out of range").
[[nodiscard]] Result<int64_t> ParseDecimal(std::string_view text);
// The connectivity check's two numbers as a profile is read: a text that is no number
// gives 0 and one error line each, the ping time-out first.
void ReadCheckNumbers(ConnectivityCheck& cc, std::string_view ping_timeout, std::string_view alive_interval,
                      const edgef::Logger& log);

// ---- the members every kind's records share ----

// Profiles of a kind with an IP configuration of its own (Ethernet, Wi-Fi; a modem's
// comes with its connection), and the connection manager's profile records of such a kind.
template <class P>
concept WithIPBlocks = requires(const P& p) {
  p.IPv4;
  p.IPv6;
};
template <class Z>
concept WithIPKeys = requires(const Z& z) { z.ipv4Method; };

// The `own` of a kind that has no block of its own at that place.
struct NoOwnMembers {
  template <class T>
  void operator()(T&) const {}
};

// {"name", "active", "ipMethod", ["ipv4", "ipv6",] the kind's `own` blocks in their
// order, "connectivityCheck"}; absent members as null.
template <class P>
nlohmann::ordered_json ProfileJson(const P& v, const nlohmann::ordered_json& own = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json j = {{"name", v.Name}, {"active", v.Active}, {"ipMethod", OrNull(v.IPMethod)}};
  if constexpr (WithIPBlocks<P>) {
    j["ipv4"] = ToJson(v.IPv4);
    j["ipv6"] = ToJson(v.IPv6);
  }
  for (const auto& block : own.items()) j[block.key()] = block.value();
  j["connectivityCheck"] = ToJson(v.ConnectivityCheck);
  return j;
}

// A request's "Profile" in the order of ProfileJson, `own(JsonRecord&)` reading the
// kind's blocks.
template <class P, class Own = NoOwnMembers>
[[nodiscard]] Status ReadProfile(const nlohmann::json& v, P& out, const Own& own = {}) {
  JsonRecord r(v, "Profile");
  r.Field("name", out.Name).Field("active", out.Active).Field("ipMethod", out.IPMethod);
  if constexpr (WithIPBlocks<P>) {
    r.Field("ipv4", [&](const nlohmann::json& m) { return ReadJson(m, out.IPv4, "Profile.ipv4"); })
        .Field("ipv6", [&](const nlohmann::json& m) { return ReadJson(m, out.IPv6, "Profile.ipv6"); });
  }
  own(r);
  r.Field("connectivityCheck",
          [&](const nlohmann::json& m) { return ReadJson(m, out.ConnectivityCheck, "Profile.connectivityCheck"); });
  return r.Finish();
}

// The rules of a profile in the same order, `own(Validation&)` checking the kind's blocks.
template <class P, class Own = NoOwnMembers>
void CheckProfile(validation::Validation& v, const P& p, const Own& own = {}) {
  v.Field("Name", p.Name).Required();
  CheckIPMethod(v, p.IPMethod);
  if constexpr (WithIPBlocks<P>) {
    v.Field("IPv4", p.IPv4).Record([](validation::Validation& n, const ProfileIPv4& ip) { Check(n, ip); });
    v.Field("IPv6", p.IPv6).Record([](validation::Validation& n, const ProfileIPv6& ip) { Check(n, ip); });
  }
  own(v);
  v.Field("ConnectivityCheck", p.ConnectivityCheck)
      .Record([](validation::Validation& n, const ConnectivityCheck& cc) { Check(n, cc); });
}

// The keys and values of a profile write: "ip-method" (capitals), [the IPv4 keys,
// "ipv6-method",] the kind's (`own(Pairs&)`), then the connectivity check's; only given
// members.
template <class P, class Own = NoOwnMembers>
Pairs ProfilePairs(const P& p, const Own& own = {}) {
  Pairs pairs;
  AppendIPMethod(pairs, p.IPMethod);
  if constexpr (WithIPBlocks<P>) {
    AppendPairs(pairs, p.IPv4);
    AppendPairs(pairs, p.IPv6);
  }
  own(pairs);
  AppendPairs(pairs, p.ConnectivityCheck);
  return pairs;
}

// The connection manager's profile record Z as `dyn_conf list` prints it: "name",
// "ip-method", [the IPv4 keys, "ipv6-method",] the kind's keys (`own(JsonRecord&)`), then
// the connectivity check's. Z has the texts name, ipMethod, checkMethod,
// checkAliveInterval, pingTimeout, pingIPv4TargetHost, pingIPv6TargetHost (and
// ipv4Method, ipv4Address, ipv4Netmask, ipv4Gateway, primaryDNS, secondaryDNS,
// ipv6Method for a kind with its own IP configuration).
template <class Z, class Own = NoOwnMembers>
[[nodiscard]] Status ReadZRBProfile(const nlohmann::json& v, Z& out, const Own& own = {}) {
  JsonRecord r(v, "ZRBProfile");
  r.Field("name", out.name).Field("ip-method", out.ipMethod);
  if constexpr (WithIPKeys<Z>) {
    r.Field("ipv4-method", out.ipv4Method)
        .Field("ipv4-address", out.ipv4Address)
        .Field("ipv4-netmask", out.ipv4Netmask)
        .Field("ipv4-gateway", out.ipv4Gateway)
        .Field("primary-dns", out.primaryDNS)
        .Field("secondary-dns", out.secondaryDNS)
        .Field("ipv6-method", out.ipv6Method);
  }
  own(r);
  r.Field("connection.check-method", out.checkMethod)
      .Field("connection.check-alive-interval", out.checkAliveInterval)
      .Field("ping.timeout", out.pingTimeout)
      .Field("ping.ipv4-target-host", out.pingIPv4TargetHost)
      .Field("ping.ipv6-target-host", out.pingIPv6TargetHost);
  return r.Finish();
}

// {"networkType", "profiles" (null when absent), "profileFailoverPriority"}, then the
// kind's `own` members.
template <class S>
nlohmann::ordered_json SettingsJson(const S& v, const nlohmann::ordered_json& own = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json profiles = nullptr;
  if (v.Profiles) {
    profiles = nlohmann::ordered_json::array();
    for (const auto& p : *v.Profiles) profiles.push_back(ToJson(p));
  }
  nlohmann::ordered_json j = {{"networkType", v.NetworkType},
                              {"profiles", std::move(profiles)},
                              {"profileFailoverPriority", OrNull(v.ProfileFailoverPriority)}};
  for (const auto& member : own.items()) j[member.key()] = member.value();
  return j;
}

// A request's "Settings" in the order of SettingsJson, `own(JsonRecord&)` reading the
// kind's members; an absent or null list of profiles stays absent.
template <class S, class Own = NoOwnMembers>
[[nodiscard]] Status ReadSettings(const nlohmann::json& v, S& out, const Own& own = {}) {
  JsonRecord r(v, "Settings");
  r.Field("networkType", out.NetworkType)
      .Field("profiles",
             [&](const nlohmann::json& m) -> Status {
               typename std::remove_cvref_t<decltype(out.Profiles)>::value_type list;
               if (auto st = cmdutils::ReadJson(m, list); !st) return st;
               out.Profiles = std::move(list);
               return {};
             })
      .Field("profileFailoverPriority", out.ProfileFailoverPriority);
  own(r);
  return r.Finish();
}

// ---- profiles ----

// "Profile-" and each id of a "," separated priority list, in order; empty ids dropped.
std::vector<std::string> PriorityNames(std::string_view ids);
// The priority list as written: one leading "Profile-" taken off each name.
std::vector<std::string> PriorityIDs(const std::vector<std::string>& names);

// Profiles named in `priority` first, in its order (a name listed twice counts at its
// last place), then the others by name in byte order.
template <class P>
void SortProfiles(std::vector<P>& profiles, const std::vector<std::string>& priority) {
  auto rank = [&](const std::string& name) -> std::optional<size_t> {
    std::optional<size_t> at;
    for (size_t i = 0; i < priority.size(); ++i) {
      if (priority[i] == name) at = i;
    }
    return at;
  };
  std::stable_sort(profiles.begin(), profiles.end(), [&](const P& a, const P& b) {
    const auto ra = rank(a.Name), rb = rank(b.Name);
    if (ra && rb) return *ra < *rb;
    if (ra || rb) return ra.has_value();
    return a.Name < b.Name;
  });
}

// True when `name` is one of `priority`.
bool IsActive(std::string_view name, const std::vector<std::string>& priority);

// A profile as read, but for the kind's own blocks, which the caller fills: the two
// numbers first (ReadCheckNumbers, with its log lines), the name, whether `priority`
// holds it, the IP method in lower case, [the IP blocks,] the connectivity check. Every
// shared member is present, empty texts included.
template <class P, class Z>
P ProfileOf(const Z& z, const std::vector<std::string>& priority, const edgef::Logger& log) {
  P p;
  ReadCheckNumbers(p.ConnectivityCheck, z.pingTimeout, z.checkAliveInterval, log);
  p.Name = z.name;
  p.Active = IsActive(z.name, priority);
  p.IPMethod = ToLower(z.ipMethod);
  if constexpr (WithIPBlocks<P>) {
    p.IPv4 = {.Method = z.ipv4Method,
              .Netmask = z.ipv4Netmask,
              .Address = z.ipv4Address,
              .Gateway = z.ipv4Gateway,
              .PrimaryDNS = z.primaryDNS,
              .SecondaryDNS = z.secondaryDNS};
    p.IPv6.Method = z.ipv6Method;
  }
  p.ConnectivityCheck.Method = z.checkMethod;
  p.ConnectivityCheck.PingIPv4TargetHost = z.pingIPv4TargetHost;
  p.ConnectivityCheck.PingIPv6TargetHost = z.pingIPv6TargetHost;
  return p;
}

// Each of a kind's connection-manager profiles mapped with `to_profile(z, priority)`,
// then in the order of SortProfiles.
template <class Z, class ToProfile>
auto ToProfiles(const std::vector<Z>& profiles, const std::vector<std::string>& priority, ToProfile to_profile) {
  std::vector<std::invoke_result_t<ToProfile, const Z&, const std::vector<std::string>&>> out;
  out.reserve(profiles.size());
  for (const Z& z : profiles) out.push_back(to_profile(z, priority));
  SortProfiles(out, priority);
  return out;
}

// ---- writes ----

// With `immediate`, the change takes effect and is stored: ReloadZRBSetting ("reload
// ZRB setting: %w"), then SaveZRBSetting ("save ZRB setting: %w"). Without it nothing
// runs and the change waits for the network apply.
[[nodiscard]] Status ApplyIfImmediate(bool immediate);

// Writes each pair into the profile's group ("configure profile %s for interface %s:
// %w" on the first failure), then the immediate step.
[[nodiscard]] Status SetProfilePairs(std::string_view iface, std::string_view profile, const Pairs& pairs,
                                     bool immediate);

// Each profile under its own name without the immediate step ("set profile %s for
// interface %s: %w"); then the immediate step once.
template <class P>
[[nodiscard]] Status SetProfilesOf(std::string_view iface, const std::vector<P>& profiles, bool immediate) {
  for (const P& p : profiles) {
    if (auto st = SetProfilePairs(iface, p.Name, ZRBPairs(p), false); !st) {
      return Fail(Wrap(st.error(), "set profile {} for interface {}: {}", p.Name, iface, st.error()));
    }
  }
  return ApplyIfImmediate(immediate);
}

// Adds the profile ("add profile %s for interface %s: %w"), then writes it ("set
// profile %s for interface %s: %w"); a failed write leaves the added profile.
template <class P>
[[nodiscard]] Status CreateProfileOf(std::string_view iface, const P& profile, bool immediate) {
  if (auto st = AddZRBProfile(iface, profile.Name); !st) {
    return Fail(Wrap(st.error(), "add profile {} for interface {}: {}", profile.Name, iface, st.error()));
  }
  if (auto st = SetProfilePairs(iface, profile.Name, ZRBPairs(profile), immediate); !st) {
    return Fail(Wrap(st.error(), "set profile {} for interface {}: {}", profile.Name, iface, st.error()));
  }
  return {};
}

// Deletes the profile ("delete profile %s for interface %s: %w"), then the immediate
// step. The priority list is left as it is.
[[nodiscard]] Status DeleteProfileOf(std::string_view iface, std::string_view profile, bool immediate);

// The steps every kind's SetSettings begins with: the network type, changed only when
// `network_type` is given and differs ("get network type for interface %s: %w", "set
// network type for interface %s: %w"); then "profile.failover-priority" when
// `priority` is given (its ids, an empty list as the empty text) followed by `extra`,
// written to the group "Interface" ("configure interface %s failed: %w").
[[nodiscard]] Status SetInterfaceSettings(std::string_view iface, std::string_view network_type,
                                          const std::optional<std::vector<std::string>>& priority,
                                          const Pairs& extra);

// The whole of SetSettings for a kind: SetInterfaceSettings, then each of `profiles`
// under its own name ("set profile %s for interface %s: %w"), then the immediate step.
template <class P>
[[nodiscard]] Status SetSettingsOf(std::string_view iface, std::string_view network_type,
                                   const std::optional<std::vector<std::string>>& priority, const Pairs& extra,
                                   const std::optional<std::vector<P>>& profiles, bool immediate) {
  if (auto st = SetInterfaceSettings(iface, network_type, priority, extra); !st) return st;
  if (profiles) {
    for (const P& p : *profiles) {
      if (auto st = SetProfilePairs(iface, p.Name, ZRBPairs(p), false); !st) {
        return Fail(Wrap(st.error(), "set profile {} for interface {}: {}", p.Name, iface, st.error()));
      }
    }
  }
  return ApplyIfImmediate(immediate);
}

}  // namespace orvel::edge::osi::network::core
