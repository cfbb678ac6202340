// MetricsManager: the one owner of the agent's metric, property and event collectors and
// the application's only entry into them. It builds the initial reported-metric set
// before the SDK starts, starts the collectors once the SDK is connected, follows the
// cloud's changes of the two debug telemetry groups, switches live telemetry on and off
// on the cloud's command, and stops everything at shutdown.
//
//   auto mgr = metrics::NewMetricsManager(agent);          // listens to configuration changes
//   if (auto st = mgr->InitialMetrics(); !st) ...          // before agent.Start()
//   ... the SDK reports "connected" ...
//   (void)mgr->Start(Context{});                           // never fails; failures are logged
//   ...
//   mgr->Stop();                                           // after the SDK stopped
//
// Life: created → initial set built → started → stopped. The interface lists of the
// initial set seed every per-interface collector for the life of the process.
// Thread safety: every operation may be called from any thread; they run one at a time
// (cloud commands and configuration changes may arrive while Start still runs).
// Collectors never call back into the manager.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/collector.h"
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"

namespace orvel::agent::metrics {

using properties::NetworkData;

inline const Error ErrNotStarted = Error::New("metrics manager not started");

class MetricsManager : public config::ConfigChangeListener {
 public:
  struct Options {
    CollectorFactories collectors = DefaultCollectorFactories();
    // The configuration read at start and followed after; nullptr: the process's.
    config::GlobalConfigManager* config_manager = nullptr;
  };

  // Makes the network monitor, the system monitor, the properties builder and an event
  // manager, and registers the manager as configuration listener.
  MetricsManager(Agent& agent, Options opts);
  ~MetricsManager() override;
  MetricsManager(const MetricsManager&) = delete;
  MetricsManager& operator=(const MetricsManager&) = delete;

  // Builds the initial set: device rows, network rows (keeping the interface lists),
  // location and event rows; the first error is returned.
  [[nodiscard]] Status InitialMetrics();

  // Starts the collectors under a context derived from `ctx`, as the configuration
  // stands now. A collector that fails to start is logged and left out. Returns nothing
  // but success; a second call does nothing.
  [[nodiscard]] Status Start(const Context& ctx);

  // Cancels the context, stops every collector (returning when none runs) and stops
  // listening to configuration changes. Also valid without Start; a second call does
  // nothing.
  void Stop();

  // Follows the two debug groups' "enabled" (restart or stop) and "interval" (re-time);
  // ignored before Start and after Stop.
  void OnConfigChanged(const std::shared_ptr<const config::Config>& old_config,
                       const std::shared_ptr<const config::Config>& new_config) override;

  // Live telemetry with the cloud's metric keys and interval, replacing a running one.
  // Before Start: ErrNotStarted; a start failure is logged and returned.
  [[nodiscard]] Status StartTelemetryMonitor(const std::vector<std::string>& metrics, config::Duration interval);
  // Stops live telemetry, when it runs.
  void StopTelemetryMonitor();

  // Stop the running debug group, if any, and (when started) make and start a new one.
  void RestartTelemetryGroupTrafficUsageDebugMonitor();
  void RestartTelemetryGroupCellularPerformanceDebugMonitor();

  // Ethernet, then cellular, then Wi-Fi interfaces of the initial set.
  std::vector<NetworkInterface> Interfaces() const;

 private:
  bool Started() const { return ctx_.has_value(); }
  std::vector<NetworkInterface> InterfacesLocked() const;
  void RestartTrafficUsageDebugLocked();
  void RestartCellularPerformanceDebugLocked();
  static void StopAndClear(std::unique_ptr<TelemetryGroup>& group);

  Agent& agent_;
  CollectorFactories factories_;
  config::GlobalConfigManager* config_manager_;

  mutable std::mutex mu_;  // guards everything below; held across collector starts and stops
  std::unique_ptr<Collector> telemetryMonitor_;
  std::unique_ptr<TelemetryGroup> telemetryGroupTrafficUsageMonitor_;
  std::unique_ptr<TelemetryGroup> telemetryGroupAvgCellularSignalStrengthMonitor_;
  std::unique_ptr<TelemetryGroup> telemetryGroupTrafficUsageDebugMonitor_;
  std::unique_ptr<TelemetryGroup> telemetryGroupCellularPerformanceDebugMonitor_;
  std::unique_ptr<Collector> gpsMonitor_;
  std::unique_ptr<NetworkCollector> networkMonitor_;
  std::unique_ptr<Collector> systemMonitor_;
  properties::PropertiesManager propertiesManager_;
  std::unique_ptr<Collector> eventManager_;
  std::optional<NetworkData> networkData_;
  std::optional<Context> ctx_;  // present once started
  Context::CancelFunc cancel_;
  bool stopped_ = false;
  std::atomic<bool> listening_{false};
  log::Entry log_{"manager"};
};

// The application's manager over the process's configuration and this build's
// collectors.
std::unique_ptr<MetricsManager> NewMetricsManager(Agent& agent);

}  // namespace orvel::agent::metrics
