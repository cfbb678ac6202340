/*
 * Applies values written from the cloud to the configuration or the SSH server and sends back a
 * reported metric. Registration reads the starting values and binds a handler to each metric; a
 * handler converts the value strictly, drops it if the kind is wrong, applies the change and then
 * reports. The two telemetry groups share two handler templates, told apart by a member pointer
 * and a table of texts. The handlers return the written value whatever happened, so a failure
 * shows only in the log and in what is reported.
 */
#include "orvel-vrk-agent/internal/app/managed_metrics.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/helper/ssh.h"
#include "orvel-vrk-agent/internal/log/log.h"

namespace orvel::agent::app {
namespace {

using config::Config;
using Value = remoteagent::Value;

const log::Entry& MetricsLog() {
  static const log::Entry entry("app");
  return entry;
}

std::string Text(const Value& v) { return sdk::metric::ValueText(v); }

// The expected kind is taken from the end of the metric's name: "services/sshserver/port" gives
// "32-bit integer", a name ending in neither "/interval" nor "/port" gives "boolean". A new
// integer metric with another ending needs a change here.
void LogWrongKind(std::string_view name, const Value& v) {
  MetricsLog().Error("invalid value for {}: {} is not a {}", name, Text(v),
                     name.ends_with("/interval") || name.ends_with("/port") ? "32-bit integer" : "boolean");
}

// Whole seconds of `d`, the fraction dropped, within 32 bits.
int32_t WholeSeconds(config::Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // The clamp works on the 64-bit count, before the narrowing cast: 3000000000 seconds become
  // 2147483647 instead of wrapping to a negative number.
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}

// Hands the manager one change in two forms, a callback that edits the typed configuration and the
// same values as JSON, and the two must agree. `entry` replaces the whole group, so callers start
// from a copy of the current one.
template <class Entity>
Status UpdateGroup(config::GlobalConfigManager& config, Entity config::DataTransmissionConfig::*member,
                   std::string_view key, const Entity& entry) {
  // The ordered JSON type keeps "enabled" before "interval" as inserted. Both are given even when
  // only one changed.
  nlohmann::ordered_json overrides = {
      {"dataTransmission",
       {{std::string(key), {{"enabled", entry.Enabled}, {"interval", DurationText(entry.Interval)}}}}}};
  // The callback captures `member` and `entry` by reference, so it must not be kept beyond this
  // call.
  return config.UpdateConfig([&](Config& c) { c.DataTransmission.*member = entry; }, overrides);
}

// What differs between the groups. `key` must be the group's name below "dataTransmission";
// `label` is joined with "Enabled" or "Interval" in the log, as in "TrafficUsageDebugEnabled".
struct GroupTexts {
  std::string_view key;
  std::string_view enabled_metric;
  std::string_view interval_metric;
  std::string_view label;
  std::string_view failed;
};

constexpr GroupTexts kCellularTexts{"cellularPerformanceDebug", kCellularPerformanceDebugEnabled,
                                    kCellularPerformanceDebugInterval, "CellularPerformanceDebug",
                                    "failed to update cellular performance debug config"};
constexpr GroupTexts kTrafficTexts{"trafficUsageDebug", kTrafficUsageDebugEnabled, kTrafficUsageDebugInterval,
                                   "TrafficUsageDebug", "failed to update traffic usage debug config"};

// Reports the written switch even when the update was refused, unlike UpdateInterval, which reads
// the configuration again first.
template <class Entity>
Value UpdateEnabled(remoteagent::RemoteAgent& agent, config::GlobalConfigManager& config,
                    Entity config::DataTransmissionConfig::*member, const GroupTexts& t, const Value& v) {
  MetricsLog().Info("{}: {}", t.enabled_metric, Text(v));
  std::optional<bool> on = WrittenBool(v);
  if (!on) {
    LogWrongKind(t.enabled_metric, v);
    return v;
  }
  const Entity current = config.GetConfig()->DataTransmission.*member;
  // An unchanged switch ends here, with no configuration update and no message.
  if (*on == current.Enabled) {
    MetricsLog().Info("{}Enabled {} is the same as the current config", t.label, *on);
    return v;
  }
  Entity entry = current;
  entry.Enabled = *on;
  if (auto st = UpdateGroup(config, member, t.key, entry); !st)
    MetricsLog().Error("{}: {}", t.failed, st.error().message());
  helper::SendMetrics(agent, {{.Name = std::string(t.enabled_metric), .Type = "boolean", .Value = *on}});
  return v;
}

// Works like UpdateEnabled but compares and reports in whole seconds, while the configuration may
// hold fractions.
template <class Entity>
Value UpdateInterval(remoteagent::RemoteAgent& agent, config::GlobalConfigManager& config,
                     Entity config::DataTransmissionConfig::*member, const GroupTexts& t, const Value& v) {
  MetricsLog().Info("{}: {}", t.interval_metric, Text(v));
  std::optional<int32_t> seconds = WrittenInt32(v);
  if (!seconds) {
    LogWrongKind(t.interval_metric, v);
    return v;
  }
  const Entity current = config.GetConfig()->DataTransmission.*member;
  // With 10m0.5s configured, a written 600 counts as unchanged, so the half second is kept.
  if (*seconds == WholeSeconds(current.Interval)) {
    MetricsLog().Info("{}Interval {} is the same as the current config", t.label, *seconds);
    return v;
  }
  Entity entry = current;
  entry.Interval = std::chrono::seconds(int64_t{*seconds});
  // A refusal is only logged; the flow goes on so that the cloud still gets an answer.
  if (auto st = UpdateGroup(config, member, t.key, entry); !st)
    MetricsLog().Error("{}: {}", t.failed, st.error().message());
  // The interval in force: the new one, or the old one after a refusal.
  const Entity now = config.GetConfig()->DataTransmission.*member;
  helper::SendMetrics(agent,
                      {{.Name = std::string(t.interval_metric), .Type = "int32", .Value = WholeSeconds(now.Interval)}});
  return v;
}

// Has no check against the current port, so writing the same port again goes through SetSSHPort
// once more.
Value UpdateSSHPort(remoteagent::RemoteAgent& agent, const Value& v) {
  MetricsLog().Info("{}: {}", kSSHServerPort, Text(v));
  std::optional<int32_t> port = WrittenInt32(v);
  if (!port) {
    LogWrongKind(kSSHServerPort, v);
    return v;
  }
  auto st = helper::SetSSHPort(*port);
  if (!st) MetricsLog().Error("failed to set ssh port: {}", st.error().message());
  int32_t reported = *port;
  // Only an invalid port is replaced in the report: 70000 with the server on 22 reports 22. After
  // another error the written port is reported.
  if (!st && st.error().Is(helper::ErrInvalidSSHPort)) {
    // Nothing changed: report the port the server keeps using.
    auto ssh = helper::GetSSHConfig();
    // With neither a valid written port nor a readable current one, nothing is sent.
    if (!ssh) return v;
    reported = ssh->Port;
  }
  helper::SendMetrics(agent, {{.Name = kSSHServerPort, .Type = "int32", .Value = reported}});
  return v;
}

// Also skips any comparison with the present state, and reports the requested state whether or not
// the service call succeeded.
Value UpdateSSHEnabled(remoteagent::RemoteAgent& agent, const Value& v) {
  MetricsLog().Info("{}: {}", kSSHServerEnable, Text(v));
  std::optional<bool> on = WrittenBool(v);
  if (!on) {
    LogWrongKind(kSSHServerEnable, v);
    return v;
  }
  if (*on) {
    if (auto st = helper::EnableSSHService(); !st)
      MetricsLog().Error("failed to enable ssh service: {}", st.error().message());
  } else {
    if (auto st = helper::DisableSSHService(); !st)
      MetricsLog().Error("failed to disable ssh service: {}", st.error().message());
  }
  helper::SendMetrics(agent, {{.Name = kSSHServerEnable, .Type = "boolean", .Value = *on}});
  return v;
}

}  // namespace

std::optional<bool> WrittenBool(const Value& v) {
  // get_if matches the stored type exactly, so neither the text "true" nor the integer 1 passes as
  // a switch.
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

std::optional<int32_t> WrittenInt32(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<int32_t> {
        using T = std::decay_t<decltype(x)>;
        // bool counts as an integral type in C++, so it is excluded by name; otherwise true would
        // be read as 1.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // in_range compares by mathematical value across signed and unsigned types: an unsigned
          // 4000000000 is rejected, not turned negative.
          if (std::in_range<int32_t>(x)) return static_cast<int32_t>(x);
        }
        return std::nullopt;
      },
      v);
}

void RegisterManagedMetrics(remoteagent::RemoteAgent& agent, config::GlobalConfigManager& config) {
  using config::DataTransmissionConfig;
  const auto cfg = config.GetConfig();
  // `dt` refers into what `cfg` points at, so `cfg` stays in scope until the list below is built.
  const auto& dt = cfg->DataTransmission;
  helper::SSHConfig ssh{};
  if (auto got = helper::GetSSHConfig(); got) {
    ssh = *got;
  } else {
    MetricsLog().Error("failed to get ssh config: {}", got.error().message());
  }
  // The handlers capture with [=], which would copy the objects behind the reference parameters;
  // copying pointers keeps them working on the caller's agent and manager.
  auto* cfgp = &config;
  auto* agentp = &agent;
  constexpr auto kCellular = &DataTransmissionConfig::CellularPerformanceDebug;
  constexpr auto kTraffic = &DataTransmissionConfig::TrafficUsageDebug;
  helper::SetManagedMetrics(
      agent,
      {
          {.Name = kCellularPerformanceDebugEnabled,
           .Type = "boolean",
           .Value = dt.CellularPerformanceDebug.Enabled,
           .Handler = [=](const Value& v) { return UpdateEnabled(*agentp, *cfgp, kCellular, kCellularTexts, v); }},
          {.Name = kCellularPerformanceDebugInterval,
           .Type = "int32",
           .Value = WholeSeconds(dt.CellularPerformanceDebug.Interval),
           .Handler = [=](const Value& v) { return UpdateInterval(*agentp, *cfgp, kCellular, kCellularTexts, v); }},
          {.Name = kTrafficUsageDebugEnabled,
           .Type = "boolean",
           .Value = dt.TrafficUsageDebug.Enabled,
           .Handler = [=](const Value& v) { return UpdateEnabled(*agentp, *cfgp, kTraffic, kTrafficTexts, v); }},
          {.Name = kTrafficUsageDebugInterval,
           .Type = "int32",
           .Value = WholeSeconds(dt.TrafficUsageDebug.Interval),
           .Handler = [=](const Value& v) { return UpdateInterval(*agentp, *cfgp, kTraffic, kTrafficTexts, v); }},
          {.Name = kSSHServerPort,
           .Type = "int32",
           .Value = ssh.Port,
           .Handler = [=](const Value& v) { return UpdateSSHPort(*agentp, v); }},
          {.Name = kSSHServerEnable,
           .Type = "boolean",
           .Value = ssh.Enabled,
           .Handler = [=](const Value& v) { return UpdateSSHEnabled(*agentp, v); }},
      });
}

void RegisterManagedMetrics(remoteagent::RemoteAgent& agent) {
  RegisterManagedMetrics(agent, config::GetGlobalConfigManager());
}

}  // namespace orvel::agent::app
