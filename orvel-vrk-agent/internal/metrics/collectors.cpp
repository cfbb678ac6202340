// The collectors this build of the agent has. Each is plugged in with one line, a
// factory that makes it (MakeCollector, MakeTelemetryGroup or MakeNetworkCollector
// adapt its Start and Stop); an empty factory leaves the collector out.
#include "orvel-vrk-agent/internal/metrics/collector.h"

namespace orvel::agent::metrics {

CollectorFactories DefaultCollectorFactories() {
  CollectorFactories f;
  // f.network_monitor = [](Agent& a) { return MakeNetworkCollector<NetworkMonitorManager>(a); };
  // f.system_monitor = [](Agent& a) { return MakeCollector<SystemMonitorManager>(a); };
  // f.gps_monitor = [](Agent& a, const log::Entry& l) { return MakeCollector<GpsMonitorManager>(a, l); };
  // f.event_manager = [](Agent& a, const log::Entry& l) { return MakeCollector<EventManager>(a, l); };
  // f.traffic_usage = [](Agent& a, auto ifaces, const log::Entry& l) { return MakeTelemetryGroup<...>(a, ifaces, l); };
  // f.avg_cellular_signal_strength, f.traffic_usage_debug, f.cellular_performance_debug: likewise.
  // f.telemetry_monitor = [](Agent& a, auto ifaces, auto keys, auto interval) { return MakeCollector<...>(...); };
  return f;
}

}  // namespace orvel::agent::metrics
