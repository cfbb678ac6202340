// The seam between the MetricsManager and the collectors it owns: the three shapes of
// collector it drives (a plain one, the network monitor, which is started with the
// interface lists, and a telemetry group, which can be re-timed), the factories it makes
// them with, and adapters that fit any class with the matching Start and Stop into these
// shapes without deriving from them.
//
//   CollectorFactories f = DefaultCollectorFactories();
//   f.gps_monitor = [](RemoteAgent& agent, const log::Entry& log) {
//     return MakeCollector<gps::GpsMonitorManager>(agent, log);   // Start(const Context&), Stop()
//   };
//
// A collector's Start starts its own threads under a context derived from the one given
// and returns at once; its Stop cancels that context and returns when its threads have
// ended. An empty factory is a collector this build does not have: the manager skips it.
// Thread safety: a collector guards its own state; the manager calls one operation at a
// time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/properties/properties.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::agent::metrics {

using properties::NetworkInterface;

class Collector {
 public:
  virtual ~Collector() = default;
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

// A periodic telemetry group; SetInterval re-times it while it runs, without a restart.
class TelemetryGroup : public Collector {
 public:
  virtual void SetInterval(config::Duration interval) = 0;
};

// The network monitor, seeded with the daemon's interface lists of the initial set.
class NetworkCollector {
 public:
  virtual ~NetworkCollector() = default;
  [[nodiscard]] virtual Status Start(const Context& ctx, const edge_model::EthernetsInfoResp& ethernets,
                                     const edge_model::CellularsInfoResp& cellulars,
                                     const edge_model::WifisInfoResp& wifis) = 0;
  virtual void Stop() = 0;
};

using Agent = sdk::remoteagent::RemoteAgent;

struct CollectorFactories {
  std::function<std::unique_ptr<NetworkCollector>(Agent&)> network_monitor;
  std::function<std::unique_ptr<Collector>(Agent&)> system_monitor;
  std::function<std::unique_ptr<Collector>(Agent&, const log::Entry&)> gps_monitor;
  std::function<std::unique_ptr<Collector>(Agent&, const log::Entry&)> event_manager;
  std::function<std::unique_ptr<TelemetryGroup>(Agent&, std::vector<NetworkInterface>, const log::Entry&)>
      traffic_usage;
  // The group keeps its own samples (room for 20).
  std::function<std::unique_ptr<TelemetryGroup>(Agent&, const log::Entry&)> avg_cellular_signal_strength;
  std::function<std::unique_ptr<TelemetryGroup>(Agent&, std::vector<NetworkInterface>, const log::Entry&)>
      traffic_usage_debug;
  std::function<std::unique_ptr<TelemetryGroup>(Agent&, const log::Entry&)> cellular_performance_debug;
  // Live telemetry: the interfaces, the cloud's metric keys and its interval.
  std::function<std::unique_ptr<Collector>(Agent&, std::vector<NetworkInterface>, std::vector<std::string>,
                                           config::Duration)>
      telemetry_monitor;
};

// The collectors of this build (collectors.cpp).
CollectorFactories DefaultCollectorFactories();

// Adapters: a class with `Status Start(const Context&)` and `void Stop()` (and
// `SetInterval(config::Duration)` for a group; `Start(ctx, ethernets, cellulars, wifis)`
// for the network monitor) in the seam's shape.
template <class T>
class CollectorAdapter final : public Collector {
 public:
  explicit CollectorAdapter(std::unique_ptr<T> impl) : impl_(std::move(impl)) {}
  Status Start(const Context& ctx) override { return impl_->Start(ctx); }
  void Stop() override { impl_->Stop(); }

 private:
  std::unique_ptr<T> impl_;
};

template <class T>
class TelemetryGroupAdapter final : public TelemetryGroup {
 public:
  explicit TelemetryGroupAdapter(std::unique_ptr<T> impl) : impl_(std::move(impl)) {}
  Status Start(const Context& ctx) override { return impl_->Start(ctx); }
  void Stop() override { impl_->Stop(); }
  void SetInterval(config::Duration interval) override { impl_->SetInterval(interval); }

 private:
  std::unique_ptr<T> impl_;
};

template <class T>
class NetworkCollectorAdapter final : public NetworkCollector {
 public:
  explicit NetworkCollectorAdapter(std::unique_ptr<T> impl) : impl_(std::move(impl)) {}
  Status Start(const Context& ctx, const edge_model::EthernetsInfoResp& ethernets,
               const edge_model::CellularsInfoResp& cellulars, const edge_model::WifisInfoResp& wifis) override {
    return impl_->Start(ctx, ethernets, cellulars, wifis);
  }
  void Stop() override { impl_->Stop(); }

 private:
  std::unique_ptr<T> impl_;
};

template <class T, class... Args>
std::unique_ptr<Collector> MakeCollector(Args&&... args) {
  if constexpr (std::is_base_of_v<Collector, T>) {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } else {
    return std::make_unique<CollectorAdapter<T>>(std::make_unique<T>(std::forward<Args>(args)...));
  }
}
template <class T, class... Args>
std::unique_ptr<TelemetryGroup> MakeTelemetryGroup(Args&&... args) {
  if constexpr (std::is_base_of_v<TelemetryGroup, T>) {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } else {
    return std::make_unique<TelemetryGroupAdapter<T>>(std::make_unique<T>(std::forward<Args>(args)...));
  }
}
template <class T, class... Args>
std::unique_ptr<NetworkCollector> MakeNetworkCollector(Args&&... args) {
  if constexpr (std::is_base_of_v<NetworkCollector, T>) {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } else {
    return std::make_unique<NetworkCollectorAdapter<T>>(std::make_unique<T>(std::forward<Args>(args)...));
  }
}

}  // namespace orvel::agent::metrics
