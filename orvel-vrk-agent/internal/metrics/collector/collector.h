// Collector: the one shape of the agent's metric, property and event collectors, which
// the MetricsManager makes from its registration table and drives. Start hands a
// collector its Environment: where it sends (a MetricSink), the configuration as it
// stands at this start, the daemon's interface lists of the initial set, and its log.
//
//   class Monitor final : public collector::Collector {
//    public:
//     Status Start(const Context& ctx, const collector::Environment& env) override;  // threads, then return
//     void Stop() override;                                                          // cancel, wait
//   };
//   collector::Environment env{.sink = sink, .config = cfg, .network = lists, .log = log::Entry("gps")};
//   (void)monitor.Start(ctx, env);
//
// Start starts the collector's own threads under a context derived from `ctx` and
// returns at once; the collector copies what it keeps of `env` (the sink is shared and
// outlives it). Stop cancels that context and returns when its threads have ended; it is
// also valid without Start. SetInterval re-times a periodic collector while it runs; the
// others ignore it.
// Thread safety: a collector guards its own state; Start, Stop and SetInterval are called
// one at a time (the manager's lock).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"

namespace orvel::agent::metrics::collector {

using properties::NetworkData;
using properties::NetworkInterface;

// What the cloud asked for when it switched a collector on (live telemetry): the metric
// keys and the interval. Empty for the collectors the configuration switches.
struct Request {
  std::vector<std::string> metrics;
  config::Duration interval{};
};

struct Environment {
  helper::MetricSink& sink;
  // The configuration current at this start; never null.
  std::shared_ptr<const config::Config> config;
  // The daemon's Ethernet, cellular and Wi-Fi records of the initial set.
  const NetworkData& network;
  // Their names: all Ethernet, then all cellular, then all Wi-Fi interfaces.
  std::vector<NetworkInterface> interfaces{};
  log::Entry log{};
  Request request{};
};

class Collector {
 public:
  virtual ~Collector() = default;
  [[nodiscard]] virtual Status Start(const Context& ctx, const Environment& env) = 0;
  virtual void Stop() = 0;
  virtual void SetInterval(config::Duration) {}
};

// Makes a collector of one kind, not yet started.
using NewFunc = std::function<std::unique_ptr<Collector>()>;

}  // namespace orvel::agent::metrics::collector
