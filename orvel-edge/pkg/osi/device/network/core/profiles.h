// What the network-interface kinds (Ethernet, Wi-Fi, cellular) share: the record blocks
// their REST records are made of, the priority list of their profiles, the order in
// which profiles are shown, and the writes of settings and profiles into an interface's
// configuration, ending with the "immediate" step.
//
//   auto priority = core::PriorityNames(conf.Interface.FailoverPriority);  // {"Profile-2", "Profile-1"}
//   core::SortProfiles(profiles, priority);
//   if (auto st = core::SetProfileWithPairs("LAN1", "Profile-1", ZRBPairs(p), immediate); !st) ...
//
// A kind's Profile record P works with the templates below when its namespace offers
// `core::Pairs ZRBPairs(const P&)` (the keys and values to write, in the kind's order)
// and P has the text member `Name`.
//
// Records are plain values; the functions run utility commands on the caller's thread,
// hold no state and may run on any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::osi::network::core {

// Keys and values of one configuration group, written in this order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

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
