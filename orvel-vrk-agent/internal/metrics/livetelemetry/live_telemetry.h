// Live telemetry: the short-lived collector that the cloud switches on with
// "Node Control/Publish System Metric". It sends the selected system values
// (CPU, memory, system disk, first modem's radio values, traffic per
// interface) at a fixed interval until it is stopped. The metrics manager makes
// one per switch-on and stops it on switch-off or at shutdown.
//
//   livetelemetry::TelemetryMonitorManager live;
//   env.request = {.metrics = {"cpuUsage", "trafficUsage"}, .interval = 10s};
//   if (auto st = live.Start(ctx, env); !st) return Fail(st.error()); // "system
//                                                       // disk not found"
//   ...
//   live.Stop();                                   // waits for its thread
//
// One collection runs at Start and one per interval after it (10 seconds when
// the interval is not above 0); each reads the daemon once per kind of value
// selected and hands the values to the environment's sink through
// helper::SendMetrics. A failed read is logged and skips only its step. The
// keys and the interval (the environment's request), the interfaces and the
// system disk are fixed at Start. Start and Stop belong to one thread (the command thread
// or the shutdown); the collections run on the object's own thread; the
// destructor stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/helper/network_stats.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/collector/collector.h"
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"

namespace orvel::agent::livetelemetry {

// One interface of the device: its connection-manager name (the metric names'
// part) and its operating-system name (whose counters are read).
using NetworkInterface = metrics::properties::NetworkInterface;

class TelemetryMonitorManager final : public metrics::collector::Collector {
 public:
  struct Options {
    // The interval used when the requested one is not above 0.
    std::chrono::nanoseconds fallback_interval = std::chrono::seconds(10);
    // Reads an interface's kernel counters; empty: helper::GetNetworkStats.
    std::function<Result<helper::NetworkUsageStats>(const std::string& device)> network_stats{};
  };

  TelemetryMonitorManager() : TelemetryMonitorManager(Options{}) {}
  explicit TelemetryMonitorManager(Options opts);
  ~TelemetryMonitorManager() override;
  TelemetryMonitorManager(const TelemetryMonitorManager&) = delete;
  TelemetryMonitorManager& operator=(const TelemetryMonitorManager&) = delete;

  // Finds the system disk (the first disk the daemon marks as such), then
  // takes `env` and starts the thread under a context derived from `parent`.
  // Errors: the disk read's, or "system disk not found"; both logged as "failed
  // to get system disk: ..." and nothing starts. A second Start while it runs is
  // refused.
  [[nodiscard]] Status Start(const Context& parent, const metrics::collector::Environment& env) override;
  // Cancels the thread's context and waits for the collection under way.
  void Stop() override;

 private:
  void monitorSystemUsage(Context ctx);
  void collect();
  void collectCPU();
  void collectMemory();
  void collectDisk();
  void collectCellular();
  void collectTraffic();
  bool Selected(const char* key) const { return metricsMap_.contains(key); }

  helper::MetricSink* sink_ = nullptr;  // set by Start
  std::vector<NetworkInterface> networkInterfaces_;
  std::set<std::string, std::less<>> metricsMap_;
  std::chrono::nanoseconds interval_{};
  const Options opts_;
  Context::CancelFunc cancel_{};
  std::jthread thread_{};
  std::mutex mu_;  // held for a whole collection; guards prevNetworkStats_
  log::Entry log_{"telemetry"};
  std::string systemDisk_{};
  std::map<std::string, helper::NetworkUsageStats> prevNetworkStats_{};
};

}  // namespace orvel::agent::livetelemetry
