// MetricsManager: the one owner of the agent's metric, property and event collectors and
// the application's only entry into them. It builds the initial reported-metric set
// before the SDK starts, starts the collectors once the SDK is connected, follows the
// cloud's changes of the two debug telemetry groups, switches live telemetry on and off
// on the cloud's command, and stops everything at shutdown.
//
//   auto mgr = metrics::NewMetricsManager(agent);          // this build's collectors, the process's
//                                                          // configuration, whose changes it follows
//   if (auto st = mgr->InitialMetrics(); !st) ...          // before agent.Start()
//   ... the SDK reports "connected" ...
//   (void)mgr->Start(Context{});                           // never fails; failures are logged
//   ...
//   mgr->Stop();                                           // after the SDK stopped
//
// Life: created → initial set built → started → stopped. The interface lists of the
// initial set seed every per-interface collector for the life of the process. The
// collectors come from a registration table (collectors.cpp has this build's); each is
// started with an Environment holding the agent's sends, the configuration as it then
// stands, the interface lists and a log named after the collector.
// Thread safety: every operation may be called from any thread; they run one at a time
// (cloud commands and configuration changes may arrive while Start still runs).
// Collectors never call back into the manager.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/collector/collector.h"
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::metrics {

using properties::NetworkData;
using properties::NetworkInterface;
using Agent = sdk::remoteagent::RemoteAgent;

inline const Error ErrNotStarted = Error::New("metrics manager not started");

// The collectors the manager drives, by their place in the start sequence.
enum class Kind {
  kNetworkMonitor,
  kSystemMonitor,
  kGpsMonitor,
  kEventManager,
  kTrafficUsage,
  kAvgCellularSignalStrength,
  kTrafficUsageDebug,
  kCellularPerformanceDebug,
  kTelemetryMonitor,  // live telemetry
};

// One row of the registration table: a kind of collector and how it is made. A kind
// without a row is a collector the build does not have: the manager leaves it out.
struct Registration {
  Kind kind;
  collector::NewFunc new_func;
};
using Registry = std::vector<Registration>;

// This build's table (collectors.cpp).
Registry DefaultCollectors();

class MetricsManager : public config::ConfigChangeListener {
 public:
  // Makes the network monitor, the system monitor, the properties builder and an event
  // manager from `collectors`, and registers the manager as listener of `config`, which
  // it reads at start and follows after. `agent` and `config` must outlive the manager.
  MetricsManager(Agent& agent, config::GlobalConfigManager& config, Registry collectors);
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
  using CollectorPtr = std::unique_ptr<collector::Collector>;

  bool Started() const { return ctx_.has_value(); }
  std::vector<NetworkInterface> InterfacesLocked() const;
  void RestartTrafficUsageDebugLocked();
  void RestartCellularPerformanceDebugLocked();
  // A new collector of `kind`, or nullptr when the table has none.
  CollectorPtr Make(Kind kind) const;
  // Starts `c` under the manager's context with the environment of `kind`; a failure is
  // logged as "failed to <verb> <the kind's name>: <error>" and returned.
  Status StartLocked(collector::Collector& c, Kind kind, std::shared_ptr<const config::Config> cfg,
                     std::string_view verb = "start", collector::Request request = {});
  // Makes, stores and starts the collector of `kind` in `slot` (nothing without a row).
  void MakeAndStartLocked(CollectorPtr& slot, Kind kind, const std::shared_ptr<const config::Config>& cfg,
                          std::string_view verb = "start");
  static void StopAndClear(CollectorPtr& c);

  helper::AgentSink sink_;
  Registry collectors_;
  config::GlobalConfigManager& config_manager_;

  mutable std::mutex mu_;  // guards everything below; held across collector starts and stops
  CollectorPtr telemetryMonitor_;
  CollectorPtr telemetryGroupTrafficUsageMonitor_;
  CollectorPtr telemetryGroupAvgCellularSignalStrengthMonitor_;
  CollectorPtr telemetryGroupTrafficUsageDebugMonitor_;
  CollectorPtr telemetryGroupCellularPerformanceDebugMonitor_;
  CollectorPtr gpsMonitor_;
  CollectorPtr networkMonitor_;
  CollectorPtr systemMonitor_;
  properties::PropertiesManager propertiesManager_;
  CollectorPtr eventManager_;
  std::optional<NetworkData> networkData_;
  std::optional<Context> ctx_;  // present once started
  Context::CancelFunc cancel_;
  bool stopped_ = false;
  std::atomic<bool> listening_{false};
  log::Entry log_{"manager"};
};

// The application's manager: this build's collectors over the process's configuration.
std::unique_ptr<MetricsManager> NewMetricsManager(Agent& agent);

}  // namespace orvel::agent::metrics
