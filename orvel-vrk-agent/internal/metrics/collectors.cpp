// The registration table of this build's collectors: one row per kind, in the order of
// the manager's start sequence. A collector this build leaves out has no row.
#include <memory>

#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"
#include "orvel-vrk-agent/internal/metrics/gps/gps_monitor.h"
#include "orvel-vrk-agent/internal/metrics/livetelemetry/live_telemetry.h"
#include "orvel-vrk-agent/internal/metrics/metrics_manager.h"
#include "orvel-vrk-agent/internal/metrics/network/network_monitor.h"
#include "orvel-vrk-agent/internal/metrics/system/system_monitor.h"
#include "orvel-vrk-agent/internal/metrics/telemetry/telemetry_groups.h"

namespace orvel::agent::metrics {
namespace {

template <class T>
collector::NewFunc New() {
  return [] { return std::make_unique<T>(); };
}

}  // namespace

Registry DefaultCollectors() {
  return {
      {Kind::kNetworkMonitor, [] { return network::NewNetworkMonitorManager(); }},
      {Kind::kSystemMonitor, [] { return system::NewSystemMonitorManager(); }},
      {Kind::kGpsMonitor, New<gps::GpsMonitorManager>()},
      {Kind::kEventManager, New<event::EventManager>()},
      {Kind::kTrafficUsage, New<telemetry::TelemetryGroupTrafficUsageMonitor>()},
      {Kind::kAvgCellularSignalStrength, New<telemetry::TelemetryGroupAvgCellularSignalStrengthMonitor>()},
      {Kind::kTrafficUsageDebug, New<telemetry::TelemetryGroupTrafficUsageDebugMonitor>()},
      {Kind::kCellularPerformanceDebug, New<telemetry::TelemetryGroupCellularPerformanceDebugMonitor>()},
      {Kind::kTelemetryMonitor, New<livetelemetry::TelemetryMonitorManager>()},
  };
}

}  // namespace orvel::agent::metrics
