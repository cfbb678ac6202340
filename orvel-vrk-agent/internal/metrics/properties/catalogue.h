// The names of the agent's reported metrics: the one catalogue that the initial set and
// every collector send under, and BuildStringArray, the one encoding of list values.
//
//   std::string key = properties::InterfaceKey("LAN1", "ipv4/dns");   // "network/interfaces/LAN1/ipv4/dns"
//   std::string dns = properties::BuildStringArray({"8.8.8.8", ""});   // R"(["8.8.8.8"])"
//
// Per-interface names are plain concatenations of a prefix, the daemon's interface name
// ("name" of its record) and a leaf. Constants and pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::agent::metrics::properties {

// Device properties and system telemetry.
inline constexpr char kModelName[] = "properties/modelName";
inline constexpr char kSerialNumber[] = "properties/serialNumber";
inline constexpr char kHostName[] = "properties/hostName";
inline constexpr char kFirmwareVersion[] = "properties/firmwareVersion";
inline constexpr char kBiosVersion[] = "properties/biosVersion";
inline constexpr char kCPU[] = "properties/cpu";
inline constexpr char kVRKAgentVersion[] = "properties/vrkAgentVersion";
inline constexpr char kCPUUsage[] = "telemetry/cpuUsage";
inline constexpr char kMemoryUsage[] = "telemetry/memoryUsage";
inline constexpr char kSystemDiskUsed[] = "telemetry/systemDiskUsed";
inline constexpr char kSystemDiskFree[] = "telemetry/systemDiskFree";
inline constexpr char kSystemDiskPercent[] = "telemetry/systemDiskPercent";

// The first cellular interface.
inline constexpr char kCellular1SignalLevel[] = "telemetry/cellular1SignalLevel";
inline constexpr char kCellular1Rsrp[] = "telemetry/cellular1Rsrp";
inline constexpr char kCellular1Rsrq[] = "telemetry/cellular1Rsrq";
inline constexpr char kCellular1Sinr[] = "telemetry/cellular1Sinr";
// Followed by "lte/signalLevel", "nr/rsrp", ...
inline constexpr std::string_view kCellularPerformanceDebugPrefix = "telemetryGroup/cellularPerformanceDebug/";
inline constexpr char kAvgCellularSignalStrength[] = "telemetryGroup/avgCellularSignalStrength";

// Network-wide.
inline constexpr char kWanInterface[] = "network/wanInterface";
inline constexpr char kRoute[] = "network/route";

// Location; 999.999 in both coordinates is "no position fix".
inline constexpr char kLocationSource[] = "location/source";
inline constexpr char kLocationLat[] = "location/lat";
inline constexpr char kLocationLng[] = "location/lng";
inline constexpr double kNoFix = 999.999;

// Every event goes out under this name.
inline constexpr char kEvents[] = "telemetry/events";

// Cloud-writable (registered with the writable settings, listed here for completeness).
inline constexpr char kCellularPerformanceDebugEnabled[] = "telemetryGroup/cellularPerformanceDebug/enabled";
inline constexpr char kCellularPerformanceDebugInterval[] = "telemetryGroup/cellularPerformanceDebug/interval";
inline constexpr char kTrafficUsageDebugEnabled[] = "telemetryGroup/trafficUsageDebug/enabled";
inline constexpr char kTrafficUsageDebugInterval[] = "telemetryGroup/trafficUsageDebug/interval";
inline constexpr char kSSHServerPort[] = "services/sshserver/port";
inline constexpr char kSSHServerEnable[] = "services/sshserver/enable";

// "network/interfaces/<name>/<leaf>" ("status", "ipv4/ip", "lte/eci", ...).
inline std::string InterfaceKey(std::string_view name, std::string_view leaf) {
  return std::string("network/interfaces/").append(name).append("/").append(leaf);
}
// "telemetry/trafficUsage/<name>/<direction>" ("tx" or "rx").
inline std::string TrafficUsageKey(std::string_view name, std::string_view direction) {
  return std::string("telemetry/trafficUsage/").append(name).append("/").append(direction);
}
// "telemetryGroup/trafficUsageDebug/<name>/<direction>": kernel byte counters.
inline std::string TrafficUsageDebugKey(std::string_view name, std::string_view direction) {
  return std::string("telemetryGroup/trafficUsageDebug/").append(name).append("/").append(direction);
}
// "telemetryGroup/trafficUsage/<name>/<direction>": the connection manager's totals.
inline std::string TrafficUsageGroupKey(std::string_view name, std::string_view direction) {
  return std::string("telemetryGroup/trafficUsage/").append(name).append("/").append(direction);
}
// "telemetryGroup/cellularPerformanceDebug/<leaf>".
inline std::string CellularPerformanceDebugKey(std::string_view leaf) {
  return std::string(kCellularPerformanceDebugPrefix).append(leaf);
}

// The list value: empty texts dropped; "[]" when none is left; otherwise the compact
// JSON array of the rest, in order, with "<", ">" and "&" written as \u003c, \u003e and
// \u0026.
std::string BuildStringArray(const std::vector<std::string>& items);

}  // namespace orvel::agent::metrics::properties
