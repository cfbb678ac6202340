// Telemetry groups: the periodic reports that the configuration switches on, each a small
// collector with its own thread and interval:
//   - trafficUsage: the connection manager's accumulated data usage of each interface
//     ("telemetryGroup/trafficUsage/<Name>/tx|rx"), every dataConsumption.trafficUsage.interval;
//   - trafficUsageDebug: the kernel's byte counters of each interface
//     ("telemetryGroup/trafficUsageDebug/<Name>/tx|rx"), re-timed by SetInterval;
//   - avgCellularSignalStrength: the first modem's signal strength sampled 20 times per
//     interval and reported once per 20 samples as one level 0..3
//     ("telemetryGroup/avgCellularSignalStrength");
//   - cellularPerformanceDebug: the first modem's radio values by technology
//     ("telemetryGroup/cellularPerformanceDebug/lte/..." and ".../nr/..."), re-timed by
//     SetInterval.
//
//   telemetry::TelemetryGroupTrafficUsageDebugMonitor g;
//   (void)g.Start(ctx, env);      // one collection at once, then one per interval
//   g.SetInterval(30s);           // next collection 30 s from now
//   g.Stop();                     // returns once the thread has ended
//
// Each group reads its section of the environment's configuration when it starts, sends
// through helper::SendMetrics to the environment's sink, logs a failed read at error
// level and goes on at the next tick. A stopped group is not started again. Tests may
// Bind an environment and call collect() on a group whose thread is not running.
//
// Thread safety: Start and Stop from one thread; SetInterval from any; collect() is for
// the group's thread or a test, never both at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/collector/collector.h"
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"
#include "orvel-vrk-agent/internal/metrics/telemetry/ticker.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::metrics::telemetry {

// One interface of the initial set: its connection-manager name (the metric names' part)
// and its operating-system name (whose kernel counters are read).
using NetworkInterface = properties::NetworkInterface;

// The samples' mean weight ("Excellent", "Good" 0, "Fair" 1, "Poor" 2, anything else 3)
// as the level sent: 3.0 below 0.75, 2.0 below 1.5, 1.0 below 2.25, 0.0 up to 3, -1.0 for
// no samples.
float AverageSignalLevel(const std::vector<std::string>& samples);

// The cellularPerformanceDebug rows of a modem record, by its RAT ("LTE", "5G",
// "5G(NSA)"); none for any other RAT.
std::vector<sdk::remoteagent::ReportedMetric> CellularPerformanceRows(const edge_model::CellularInfoResp& cell);

// What every group shares: its thread under its own context, its sink and log, and the
// configuration section ({Enabled, Interval}) copied at start.
class RetimableTicker;

class Group : public collector::Collector {
 public:
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

 protected:
  Group() = default;
  ~Group() override = default;

  // Takes the environment's sink and log.
  void BindGroup(const collector::Environment& env);
  // Starts `body` on the group's thread under a context derived from `ctx`; false when
  // the group started or stopped before.
  bool StartThread(const Context& ctx, std::function<void(const Context&)> body);
  // Starts the group's thread collecting once at once, then once every `period`.
  bool StartEvery(const Context& ctx, config::Duration period, std::function<void()> collect);
  // Marks the group stopped and cancels its context; false when it was stopped before.
  bool Cancel();
  void Join();
  // Every group's Stop: cancels, stops `ticker` (a debug group's), joins the thread and
  // logs "<name> monitoring stopped"; nothing when stopped before.
  void StopGroup(std::string_view name, RetimableTicker* ticker = nullptr);
  // A tick period usable by a ticker; a non-positive one is logged and `fallback` used.
  config::Duration Period(config::Duration d, config::Duration fallback) const;

  helper::MetricSink* sink_ = nullptr;  // set by Bind
  log::Entry log_{};
  Context::CancelFunc cancel_{};
  std::jthread thread_{};
  bool started_ = false;
  bool stopped_ = false;
};

// The ticker of a debug group, whose period the cloud may change while the group runs.
class RetimableTicker {
 public:
  // Runs `collect` at once, then at every tick, until `ctx` ends or Stop is called.
  void Run(const Context& ctx, config::Duration period, const std::function<void()>& collect);
  void Stop();
  // Gives the running ticker a new period; a non-positive one is refused, logged under `group`.
  void Retime(const log::Entry& log, std::string_view group, config::Duration interval);

 private:
  std::shared_mutex mu_;
  std::shared_ptr<Ticker> ticker_;  // guarded by mu_; absent before the first tick and after Stop
};

class TelemetryGroupTrafficUsageMonitor final : public Group {
 public:
  TelemetryGroupTrafficUsageMonitor() = default;
  ~TelemetryGroupTrafficUsageMonitor() override { Stop(); }
  [[nodiscard]] Status Start(const Context& ctx, const collector::Environment& env) override;
  void Stop() override;
  // Takes the sink, the log, the interfaces and the group's section of the configuration.
  void Bind(const collector::Environment& env);
  void collect();

 private:
  std::vector<NetworkInterface> networkInterfaces_;
  config::TrafficUsageEntity config_{};
};

class TelemetryGroupTrafficUsageDebugMonitor final : public Group {
 public:
  TelemetryGroupTrafficUsageDebugMonitor() = default;
  ~TelemetryGroupTrafficUsageDebugMonitor() override { Stop(); }
  [[nodiscard]] Status Start(const Context& ctx, const collector::Environment& env) override;
  void Stop() override;
  void SetInterval(config::Duration interval) override;
  void Bind(const collector::Environment& env);
  void collect();

 private:
  std::vector<NetworkInterface> networkInterfaces_;
  config::TrafficUsageDebugEntity config_{};
  RetimableTicker ticker_;
};

class TelemetryGroupAvgCellularSignalStrengthMonitor final : public Group {
 public:
  // Samples taken per interval, and so per report.
  static constexpr int kSamplesPerReport = 20;

  TelemetryGroupAvgCellularSignalStrengthMonitor();
  ~TelemetryGroupAvgCellularSignalStrengthMonitor() override { Stop(); }
  [[nodiscard]] Status Start(const Context& ctx, const collector::Environment& env) override;
  void Stop() override;
  void Bind(const collector::Environment& env);
  // One sample; the 20th since the last report reports.
  void collect();

 private:
  config::AvgCellularSignalStrengthEntity config_{};
  std::shared_mutex mu_;  // guards signalData_ and collectCount_
  std::vector<std::string> signalData_;
  int collectCount_ = 0;
};

class TelemetryGroupCellularPerformanceDebugMonitor final : public Group {
 public:
  TelemetryGroupCellularPerformanceDebugMonitor() = default;
  ~TelemetryGroupCellularPerformanceDebugMonitor() override { Stop(); }
  [[nodiscard]] Status Start(const Context& ctx, const collector::Environment& env) override;
  void Stop() override;
  void SetInterval(config::Duration interval) override;
  void Bind(const collector::Environment& env);
  void collect();

 private:
  config::CellularPerformanceDebugEntity config_{};
  RetimableTicker ticker_;
};

}  // namespace orvel::agent::metrics::telemetry
