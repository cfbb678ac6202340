/*
 * Runs a set of collectors taken from a registration table and keeps them in step with the
 * configuration. The constructor makes three of them and registers as a configuration listener;
 * InitialMetrics() has the first properties set and keeps the interface lists; Start() derives the
 * shared context and starts what the configuration enables. StartLocked() builds each collector's
 * environment from the kept lists, so InitialMetrics() has to come before Start() for the
 * collectors to see interfaces. One mutex covers these steps, and ctx_ with stopped_ decides which
 * operations still act: after Stop() nothing is started again.
 */
#include "orvel-vrk-agent/internal/metrics/metrics_manager.h"

#include <algorithm>
#include <utility>

#include "common/text_forms.h"

namespace orvel::agent::metrics {
namespace {

// What the manager calls each kind of collector: the log source of its environment and
// the name its start failures are logged under.
struct KindNames {
  Kind kind;
  std::string_view source;
  std::string_view name;
};
constexpr KindNames kKindNames[] = {
    {Kind::kNetworkMonitor, "network", "network monitor"},
    {Kind::kSystemMonitor, "system_monitor_manager", "system monitor"},
    {Kind::kGpsMonitor, "gps", "gps monitor"},
    {Kind::kEventManager, "event", "event manager"},
    {Kind::kTrafficUsage, "trafficUsage", "telemetryGroup.trafficUsage monitor"},
    {Kind::kAvgCellularSignalStrength, "avgCellularSignalStrength", "telemetryGroup.avgCellularSignalStrength monitor"},
    {Kind::kTrafficUsageDebug, "trafficUsageDebug", "telemetryGroup.trafficUsageDebug monitor"},
    {Kind::kCellularPerformanceDebug, "cellularPerformanceDebug", "telemetryGroup.cellularPerformanceDebug monitor"},
    {Kind::kTelemetryMonitor, "telemetry", "telemetry monitor"},
};

// The find result is dereferenced unchecked, so a new Kind needs a row in kKindNames before
// StartLocked() can be called with it.
const KindNames& NamesOf(Kind kind) {
  return *std::ranges::find(kKindNames, kind, &KindNames::kind);
}

}  // namespace

MetricsManager::MetricsManager(Agent& agent, config::GlobalConfigManager& config, Registry collectors)
    : sink_(agent),
      collectors_(std::move(collectors)),
      config_manager_(config),
      propertiesManager_(agent, config_manager_.GetConfig()) {
  // These three are made here but not started; the others are made only once they are to run. A
  // kind without a row leaves its pointer null, which the later steps test.
  networkMonitor_ = Make(Kind::kNetworkMonitor);
  systemMonitor_ = Make(Kind::kSystemMonitor);
  eventManager_ = Make(Kind::kEventManager);
  config_manager_.AddListener(this);
  listening_ = true;
}

MetricsManager::~MetricsManager() { Stop(); }

Status MetricsManager::InitialMetrics() {
  std::lock_guard lock(mu_);
  if (auto st = propertiesManager_.SetDeviceProperties(); !st) return st;
  // An error in this step or the one before ends the call with networkData_ untouched. On a first
  // call the interface lists then stay empty, and collectors started later get none.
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
  // Set before the first collector starts, because StartLocked() dereferences ctx_. From here on
  // Started() is true, and it stays so after Stop(), which is why the methods that start
  // collectors test stopped_ as well.
  ctx_ = child;
  cancel_ = cancel;
  // One snapshot serves the whole sequence, so the collectors started here agree on the
  // configuration even if it is changed meanwhile.
  const std::shared_ptr<const config::Config> cfg = config_manager_.GetConfig();

  // The status is dropped because StartLocked() has already logged a failure; the collector stays
  // in its slot and is stopped with the rest.
  if (networkMonitor_) (void)StartLocked(*networkMonitor_, Kind::kNetworkMonitor, cfg);
  if (systemMonitor_) (void)StartLocked(*systemMonitor_, Kind::kSystemMonitor, cfg);
  if (!cfg->Gps.Enabled) {
    log_.Info("gps monitor is disabled, skip starting");
  } else {
    MakeAndStartLocked(gpsMonitor_, Kind::kGpsMonitor, cfg);
  }
  // A new event manager in place of the one made with the manager.
  MakeAndStartLocked(eventManager_, Kind::kEventManager, cfg);
  if (cfg->DataConsumption.TrafficUsage.Enabled) {
    MakeAndStartLocked(telemetryGroupTrafficUsageMonitor_, Kind::kTrafficUsage, cfg);
  }
  if (cfg->DataTransmission.AvgCellularSignalStrength.Enabled) {
    MakeAndStartLocked(telemetryGroupAvgCellularSignalStrengthMonitor_, Kind::kAvgCellularSignalStrength, cfg);
  }
  if (cfg->DataTransmission.TrafficUsageDebug.Enabled) {
    MakeAndStartLocked(telemetryGroupTrafficUsageDebugMonitor_, Kind::kTrafficUsageDebug, cfg);
  }
  if (cfg->DataTransmission.CellularPerformanceDebug.Enabled) {
    MakeAndStartLocked(telemetryGroupCellularPerformanceDebugMonitor_, Kind::kCellularPerformanceDebug, cfg);
  }
  return {};
}

void MetricsManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      // Cancelled first, so that collectors find the context ended when their Stop() runs. Without
      // a start cancel_ was never set, hence the test.
      if (Started()) cancel_();
      if (gpsMonitor_) gpsMonitor_->Stop();
      if (networkMonitor_) networkMonitor_->Stop();
      if (systemMonitor_) systemMonitor_->Stop();
      if (telemetryMonitor_) telemetryMonitor_->Stop();
      StopAndClear(telemetryGroupTrafficUsageMonitor_);
      StopAndClear(telemetryGroupAvgCellularSignalStrengthMonitor_);
      StopAndClear(telemetryGroupTrafficUsageDebugMonitor_);
      StopAndClear(telemetryGroupCellularPerformanceDebugMonitor_);
      StopAndClear(eventManager_);
    }
  }
  // Outside the lock: a change being told to the listeners may be waiting for it.
  if (listening_.exchange(false)) config_manager_.RemoveListener(this);
}

void MetricsManager::OnConfigChanged(const std::shared_ptr<const config::Config>& old_config,
                                     const std::shared_ptr<const config::Config>& new_config) {
  if (!old_config || !new_config) return;
  std::lock_guard lock(mu_);
  if (!Started() || stopped_) return;

  const auto& old_tud = old_config->DataTransmission.TrafficUsageDebug;
  const auto& new_tud = new_config->DataTransmission.TrafficUsageDebug;
  // A change of the switch outweighs a change of the interval: from off/10m to on/20m the group is
  // restarted and SetInterval() is not called. From on/10m to on/20m only SetInterval(20m) runs,
  // and with the group off before and after neither branch does anything.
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
  // The old monitor is stopped before the new one is made, so the two never overlap.
  StopAndClear(telemetryMonitor_);
  telemetryMonitor_ = Make(Kind::kTelemetryMonitor);
  if (!telemetryMonitor_) return {};
  // When the start fails the monitor remains in its slot; the next start, StopTelemetryMonitor()
  // or Stop() then stops it.
  return StartLocked(*telemetryMonitor_, Kind::kTelemetryMonitor, config_manager_.GetConfig(), "start",
                     {.metrics = metrics, .interval = interval});
}

void MetricsManager::StopTelemetryMonitor() {
  std::lock_guard lock(mu_);
  if (!Started()) return;
  StopAndClear(telemetryMonitor_);
}

void MetricsManager::RestartTelemetryGroupTrafficUsageDebugMonitor() {
  std::lock_guard lock(mu_);
  RestartTrafficUsageDebugLocked();
}

void MetricsManager::RestartTelemetryGroupCellularPerformanceDebugMonitor() {
  std::lock_guard lock(mu_);
  RestartCellularPerformanceDebugLocked();
}

// The Enabled flag is not looked at here: OnConfigChanged() calls this only once the flag has
// turned on, while the public restart method acts whatever the flag says.
void MetricsManager::RestartTrafficUsageDebugLocked() {
  StopAndClear(telemetryGroupTrafficUsageDebugMonitor_);
  if (!Started() || stopped_) return;
  MakeAndStartLocked(telemetryGroupTrafficUsageDebugMonitor_, Kind::kTrafficUsageDebug, config_manager_.GetConfig(),
                     "restart");
}

void MetricsManager::RestartCellularPerformanceDebugLocked() {
  StopAndClear(telemetryGroupCellularPerformanceDebugMonitor_);
  if (!Started() || stopped_) return;
  MakeAndStartLocked(telemetryGroupCellularPerformanceDebugMonitor_, Kind::kCellularPerformanceDebug,
                     config_manager_.GetConfig(), "restart");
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

MetricsManager::CollectorPtr MetricsManager::Make(Kind kind) const {
  // The first row of a kind counts. A missing row and a row with an empty function both give
  // nullptr, so callers need only one test.
  const auto row = std::ranges::find(collectors_, kind, &Registration::kind);
  if (row == collectors_.end() || !row->new_func) return nullptr;
  return row->new_func();
}

Status MetricsManager::StartLocked(collector::Collector& c, Kind kind, std::shared_ptr<const config::Config> cfg,
                                   std::string_view verb, collector::Request request) {
  // Static, so that a reference to these empty lists stays valid after the call.
  static const NetworkData kNoLists;
  const KindNames& names = NamesOf(kind);
  const collector::Environment env{.sink = sink_,
                                   .config = std::move(cfg),
                                   .network = networkData_ ? *networkData_ : kNoLists,
                                   .interfaces = InterfacesLocked(),
                                   .log = log::Entry(std::string(names.source)),
                                   .request = std::move(request)};
  auto st = c.Start(*ctx_, env);
  if (!st) log_.Error("failed to {} {}: {}", verb, names.name, st.error());
  return st;
}

void MetricsManager::MakeAndStartLocked(CollectorPtr& slot, Kind kind, const std::shared_ptr<const config::Config>& cfg,
                                        std::string_view verb) {
  // Assigning destroys whatever the slot held without calling its Stop(). The callers here allow
  // for that: their slot is empty or, for the event manager, holds one that was never started.
  slot = Make(kind);
  if (slot) (void)StartLocked(*slot, kind, cfg, verb);
}

void MetricsManager::StopAndClear(CollectorPtr& c) {
  if (!c) return;
  c->Stop();
  c.reset();
}

std::unique_ptr<MetricsManager> NewMetricsManager(Agent& agent) {
  return std::make_unique<MetricsManager>(agent, config::GetGlobalConfigManager(), DefaultCollectors());
}

}  // namespace orvel::agent::metrics
