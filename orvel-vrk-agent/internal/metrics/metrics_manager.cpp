#include "orvel-vrk-agent/internal/metrics/metrics_manager.h"

#include <utility>

#include "common/text_forms.h"

namespace orvel::agent::metrics {
namespace {

config::GlobalConfigManager* OrProcessManager(config::GlobalConfigManager* m) {
  return m != nullptr ? m : &config::GetGlobalConfigManager();
}

const log::Entry kEventLog("event");

}  // namespace

MetricsManager::MetricsManager(Agent& agent, Options opts)
    : agent_(agent),
      factories_(std::move(opts.collectors)),
      config_manager_(OrProcessManager(opts.config_manager)),
      propertiesManager_(agent, config_manager_->GetConfig()) {
  if (factories_.network_monitor) networkMonitor_ = factories_.network_monitor(agent_);
  if (factories_.system_monitor) systemMonitor_ = factories_.system_monitor(agent_);
  if (factories_.event_manager) eventManager_ = factories_.event_manager(agent_, kEventLog);
  config_manager_->AddListener(this);
  listening_ = true;
}

MetricsManager::~MetricsManager() { Stop(); }

Status MetricsManager::InitialMetrics() {
  std::lock_guard lock(mu_);
  if (auto st = propertiesManager_.SetDeviceProperties(); !st) return st;
  auto data = propertiesManager_.SetNetworkProperties();
  if (!data) return Fail(data.error());
  networkData_ = std::move(*data);
  (void)propertiesManager_.SetGpsProperties();
  (void)propertiesManager_.SetEvent();
  return {};
}

Status MetricsManager::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (Started() || stopped_) return {};
  auto [child, cancel] = Context::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  const std::shared_ptr<const config::Config> cfg = config_manager_->GetConfig();
  const NetworkData none;
  const NetworkData& lists = networkData_ ? *networkData_ : none;

  if (networkMonitor_) {
    if (auto st = networkMonitor_->Start(*ctx_, lists.Ethernets, lists.Cellulars, lists.Wifis); !st) {
      log_.Error("failed to start network monitor: {}", st.error());
    }
  }
  if (systemMonitor_) {
    if (auto st = systemMonitor_->Start(*ctx_); !st) log_.Error("failed to start system monitor: {}", st.error());
  }
  if (!cfg->Gps.Enabled) {
    log_.Info("gps monitor is disabled, skip starting");
  } else if (factories_.gps_monitor) {
    gpsMonitor_ = factories_.gps_monitor(agent_, log::Entry("gps"));
    if (auto st = gpsMonitor_->Start(*ctx_); !st) log_.Error("failed to start gps monitor: {}", st.error());
  }
  if (factories_.event_manager) {
    eventManager_ = factories_.event_manager(agent_, kEventLog);
    if (auto st = eventManager_->Start(*ctx_); !st) log_.Error("failed to start event manager: {}", st.error());
  }
  if (cfg->DataConsumption.TrafficUsage.Enabled && factories_.traffic_usage) {
    telemetryGroupTrafficUsageMonitor_ =
        factories_.traffic_usage(agent_, InterfacesLocked(), log::Entry("trafficUsage"));
    if (auto st = telemetryGroupTrafficUsageMonitor_->Start(*ctx_); !st) {
      log_.Error("failed to start telemetryGroup.trafficUsage monitor: {}", st.error());
    }
  }
  if (cfg->DataTransmission.AvgCellularSignalStrength.Enabled && factories_.avg_cellular_signal_strength) {
    telemetryGroupAvgCellularSignalStrengthMonitor_ =
        factories_.avg_cellular_signal_strength(agent_, log::Entry("avgCellularSignalStrength"));
    if (auto st = telemetryGroupAvgCellularSignalStrengthMonitor_->Start(*ctx_); !st) {
      log_.Error("failed to start telemetryGroup.avgCellularSignalStrength monitor: {}", st.error());
    }
  }
  if (cfg->DataTransmission.TrafficUsageDebug.Enabled && factories_.traffic_usage_debug) {
    telemetryGroupTrafficUsageDebugMonitor_ =
        factories_.traffic_usage_debug(agent_, InterfacesLocked(), log::Entry("trafficUsageDebug"));
    if (auto st = telemetryGroupTrafficUsageDebugMonitor_->Start(*ctx_); !st) {
      log_.Error("failed to start telemetryGroup.trafficUsageDebug monitor: {}", st.error());
    }
  }
  if (cfg->DataTransmission.CellularPerformanceDebug.Enabled && factories_.cellular_performance_debug) {
    telemetryGroupCellularPerformanceDebugMonitor_ =
        factories_.cellular_performance_debug(agent_, log::Entry("cellularPerformanceDebug"));
    if (auto st = telemetryGroupCellularPerformanceDebugMonitor_->Start(*ctx_); !st) {
      log_.Error("failed to start telemetryGroup.cellularPerformanceDebug monitor: {}", st.error());
    }
  }
  return {};
}

void MetricsManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (Started()) cancel_();
      if (gpsMonitor_) gpsMonitor_->Stop();
      if (networkMonitor_) networkMonitor_->Stop();
      if (systemMonitor_) systemMonitor_->Stop();
      if (telemetryMonitor_) telemetryMonitor_->Stop();
      StopAndClear(telemetryGroupTrafficUsageMonitor_);
      StopAndClear(telemetryGroupAvgCellularSignalStrengthMonitor_);
      StopAndClear(telemetryGroupTrafficUsageDebugMonitor_);
      StopAndClear(telemetryGroupCellularPerformanceDebugMonitor_);
      if (eventManager_) {
        eventManager_->Stop();
        eventManager_.reset();
      }
    }
  }
  // Outside the lock: a change being told to the listeners may be waiting for it.
  if (listening_.exchange(false)) config_manager_->RemoveListener(this);
}

void MetricsManager::OnConfigChanged(const std::shared_ptr<const config::Config>& old_config,
                                     const std::shared_ptr<const config::Config>& new_config) {
  if (!old_config || !new_config) return;
  std::lock_guard lock(mu_);
  if (!Started() || stopped_) return;

  const auto& old_tud = old_config->DataTransmission.TrafficUsageDebug;
  const auto& new_tud = new_config->DataTransmission.TrafficUsageDebug;
  if (old_tud.Enabled != new_tud.Enabled) {
    log_.Debug("DataTransmission.TrafficUsageDebug.Enabled: {} -> {}", old_tud.Enabled, new_tud.Enabled);
    if (new_tud.Enabled) {
      RestartTrafficUsageDebugLocked();
    } else {
      StopAndClear(telemetryGroupTrafficUsageDebugMonitor_);
    }
  } else if (new_tud.Enabled && old_tud.Interval != new_tud.Interval) {
    log_.Debug("DataTransmission.TrafficUsageDebug.Interval: {} -> {}", DurationText(old_tud.Interval),
               DurationText(new_tud.Interval));
    if (telemetryGroupTrafficUsageDebugMonitor_) telemetryGroupTrafficUsageDebugMonitor_->SetInterval(new_tud.Interval);
  }

  const auto& old_cpd = old_config->DataTransmission.CellularPerformanceDebug;
  const auto& new_cpd = new_config->DataTransmission.CellularPerformanceDebug;
  if (old_cpd.Enabled != new_cpd.Enabled) {
    log_.Debug("DataTransmission.CellularPerformanceDebug.Enabled: {} -> {}", old_cpd.Enabled, new_cpd.Enabled);
    if (new_cpd.Enabled) {
      RestartCellularPerformanceDebugLocked();
    } else {
      StopAndClear(telemetryGroupCellularPerformanceDebugMonitor_);
    }
  } else if (new_cpd.Enabled && old_cpd.Interval != new_cpd.Interval) {
    log_.Debug("DataTransmission.CellularPerformanceDebug.Interval: {} -> {}", DurationText(old_cpd.Interval),
               DurationText(new_cpd.Interval));
    if (telemetryGroupCellularPerformanceDebugMonitor_) {
      telemetryGroupCellularPerformanceDebugMonitor_->SetInterval(new_cpd.Interval);
    }
  }
}

Status MetricsManager::StartTelemetryMonitor(const std::vector<std::string>& metrics, config::Duration interval) {
  std::lock_guard lock(mu_);
  if (!Started() || stopped_) return Fail(ErrNotStarted);
  if (telemetryMonitor_) {
    telemetryMonitor_->Stop();
    telemetryMonitor_.reset();
  }
  if (!factories_.telemetry_monitor) return {};
  telemetryMonitor_ = factories_.telemetry_monitor(agent_, InterfacesLocked(), metrics, interval);
  if (auto st = telemetryMonitor_->Start(*ctx_); !st) {
    log_.Error("failed to start telemetry monitor: {}", st.error());
    return st;
  }
  return {};
}

void MetricsManager::StopTelemetryMonitor() {
  std::lock_guard lock(mu_);
  if (!Started() || !telemetryMonitor_) return;
  telemetryMonitor_->Stop();
  telemetryMonitor_.reset();
}

void MetricsManager::RestartTelemetryGroupTrafficUsageDebugMonitor() {
  std::lock_guard lock(mu_);
  RestartTrafficUsageDebugLocked();
}

void MetricsManager::RestartTelemetryGroupCellularPerformanceDebugMonitor() {
  std::lock_guard lock(mu_);
  RestartCellularPerformanceDebugLocked();
}

void MetricsManager::RestartTrafficUsageDebugLocked() {
  StopAndClear(telemetryGroupTrafficUsageDebugMonitor_);
  if (!Started() || stopped_ || !factories_.traffic_usage_debug) return;
  telemetryGroupTrafficUsageDebugMonitor_ =
      factories_.traffic_usage_debug(agent_, InterfacesLocked(), log::Entry("trafficUsageDebug"));
  if (auto st = telemetryGroupTrafficUsageDebugMonitor_->Start(*ctx_); !st) {
    log_.Error("failed to restart telemetryGroup.trafficUsageDebug monitor: {}", st.error());
  }
}

void MetricsManager::RestartCellularPerformanceDebugLocked() {
  StopAndClear(telemetryGroupCellularPerformanceDebugMonitor_);
  if (!Started() || stopped_ || !factories_.cellular_performance_debug) return;
  telemetryGroupCellularPerformanceDebugMonitor_ =
      factories_.cellular_performance_debug(agent_, log::Entry("cellularPerformanceDebug"));
  if (auto st = telemetryGroupCellularPerformanceDebugMonitor_->Start(*ctx_); !st) {
    log_.Error("failed to restart telemetryGroup.cellularPerformanceDebug monitor: {}", st.error());
  }
}

std::vector<NetworkInterface> MetricsManager::Interfaces() const {
  std::lock_guard lock(mu_);
  return InterfacesLocked();
}

std::vector<NetworkInterface> MetricsManager::InterfacesLocked() const {
  std::vector<NetworkInterface> out;
  if (!networkData_) return out;
  for (const auto& e : networkData_->Ethernets) out.push_back({e.Name, e.DeviceName});
  for (const auto& c : networkData_->Cellulars) out.push_back({c.Name, c.DeviceName});
  for (const auto& w : networkData_->Wifis) out.push_back({w.Name, w.DeviceName});
  return out;
}

void MetricsManager::StopAndClear(std::unique_ptr<TelemetryGroup>& group) {
  if (!group) return;
  group->Stop();
  group.reset();
}

std::unique_ptr<MetricsManager> NewMetricsManager(Agent& agent) {
  return std::make_unique<MetricsManager>(agent, MetricsManager::Options{});
}

}  // namespace orvel::agent::metrics
