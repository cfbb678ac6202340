// The collectors this build of the agent has. Each is plugged in with one line, a
// factory that makes it (MakeCollector, MakeTelemetryGroup or MakeNetworkCollector
// adapt its Start and Stop); an empty factory leaves the collector out.
#include "orvel-vrk-agent/internal/metrics/collector.h"
#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"
#include "orvel-vrk-agent/internal/metrics/gps/gps_monitor.h"
#include "orvel-vrk-agent/internal/metrics/livetelemetry/live_telemetry.h"
#include "orvel-vrk-agent/internal/metrics/network/network_monitor.h"
#include "orvel-vrk-agent/internal/metrics/system/system_monitor.h"
#include "orvel-vrk-agent/internal/metrics/telemetry/telemetry_groups.h"

namespace orvel::agent::metrics {
namespace {

// The groups that read their interval once, at start: the manager never re-times them.
template <class T>
class FixedIntervalGroup final : public TelemetryGroup {
 public:
  template <class... Args>
  explicit FixedIntervalGroup(Args&&... args) : impl_(std::forward<Args>(args)...) {}
  Status Start(const Context& ctx) override { return impl_.Start(ctx); }
  void Stop() override { impl_.Stop(); }
  void SetInterval(config::Duration) override {}

 private:
  T impl_;
};

}  // namespace

CollectorFactories DefaultCollectorFactories() {
  CollectorFactories f;
  f.network_monitor = [](Agent& a) {
    return std::make_unique<NetworkCollectorAdapter<network::NetworkMonitorManager>>(
        network::NewNetworkMonitorManager(a));
  };
  f.system_monitor = [](Agent& a) -> std::unique_ptr<Collector> {
    return std::make_unique<CollectorAdapter<system::SystemMonitorManager>>(system::NewSystemMonitorManager(a));
  };
  f.gps_monitor = [](Agent& a, const log::Entry& l) { return MakeCollector<gps::GpsMonitorManager>(a, l); };
  // The event manager logs as "event" itself.
  f.event_manager = [](Agent& a, const log::Entry&) { return MakeCollector<event::EventManager>(a); };
  f.traffic_usage = [](Agent& a, std::vector<NetworkInterface> ifaces, const log::Entry& l) {
    return std::make_unique<FixedIntervalGroup<telemetry::TelemetryGroupTrafficUsageMonitor>>(a, std::move(ifaces), l);
  };
  f.avg_cellular_signal_strength = [](Agent& a, const log::Entry& l) {
    return std::make_unique<FixedIntervalGroup<telemetry::TelemetryGroupAvgCellularSignalStrengthMonitor>>(a, l);
  };
  f.traffic_usage_debug = [](Agent& a, std::vector<NetworkInterface> ifaces, const log::Entry& l) {
    return MakeTelemetryGroup<telemetry::TelemetryGroupTrafficUsageDebugMonitor>(a, std::move(ifaces), l);
  };
  f.cellular_performance_debug = [](Agent& a, const log::Entry& l) {
    return MakeTelemetryGroup<telemetry::TelemetryGroupCellularPerformanceDebugMonitor>(a, l);
  };
  f.telemetry_monitor = [](Agent& a, std::vector<NetworkInterface> ifaces, std::vector<std::string> keys,
                           config::Duration interval) {
    return MakeCollector<livetelemetry::TelemetryMonitorManager>(a, std::move(ifaces), keys, interval);
  };
  return f;
}

}  // namespace orvel::agent::metrics
