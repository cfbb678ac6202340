// The collectors this build of the agent has. Each is plugged in with one line, a
// factory that makes it (MakeCollector, MakeTelemetryGroup or MakeNetworkCollector
// adapt its Start and Stop); an empty factory leaves the collector out.
#include "orvel-vrk-agent/internal/metrics/collector.h"
#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"
#include "orvel-vrk-agent/internal/metrics/livetelemetry/live_telemetry.h"
#include "orvel-vrk-agent/internal/metrics/network/network_monitor.h"

namespace orvel::agent::metrics {

CollectorFactories DefaultCollectorFactories() {
  CollectorFactories f;
  f.network_monitor = [](Agent& a) {
    return std::make_unique<NetworkCollectorAdapter<network::NetworkMonitorManager>>(
        network::NewNetworkMonitorManager(a));
  };
  // f.system_monitor = [](Agent& a) { return MakeCollector<SystemMonitorManager>(a); };
  // f.gps_monitor = [](Agent& a, const log::Entry& l) { return MakeCollector<GpsMonitorManager>(a, l); };
  // The event manager logs as "event" itself.
  f.event_manager = [](Agent& a, const log::Entry&) { return MakeCollector<event::EventManager>(a); };
  // f.traffic_usage = [](Agent& a, auto ifaces, const log::Entry& l) { return MakeTelemetryGroup<...>(a, ifaces, l); };
  // f.avg_cellular_signal_strength, f.traffic_usage_debug, f.cellular_performance_debug: likewise.
  f.telemetry_monitor = [](Agent& a, std::vector<NetworkInterface> ifaces, std::vector<std::string> keys,
                           config::Duration interval) {
    return MakeCollector<livetelemetry::TelemetryMonitorManager>(a, std::move(ifaces), keys, interval);
  };
  return f;
}

}  // namespace orvel::agent::metrics
