// NetworkMonitorManager: keeps the cloud's copy of the device's network metrics current.
// Five threads: the watch on the connection manager's bus service, whose property
// changes become the metrics that mirror them (sent only when they differ from the SDK's
// last value, a status change raising a connection event), and which treats a failed
// connection or the end of the bus stream as a loss: it waits, connects again with its
// match rules and runs one periodic pass, so a change made while it was away is
// reported; the periodic re-read of every
// network metric from the daemon (every 300 s); the watch on the connection manager's
// configuration file (WanConfigWatch); the cellular signal checks (CellularSignalEvents);
// and the minutely release of connection-event back-offs. Ethernet connection events go
// straight out; Wi-Fi and cellular ones through their ConnectionEventManager.
//
//   auto monitor = NewNetworkMonitorManager();
//   (void)monitor->Start(ctx, env);       // the events section and the initial set's lists
//   ...
//   monitor->Stop();                      // cancels, joins, stops the managers
//
// Only the interfaces of the environment's lists are watched on the bus. Every wait and
// period comes from Options, so tests run them in milliseconds (or on a FakeTiming).
//
// Thread safety: Start and Stop are called once each, from one thread. One lock (`mu`)
// is held for the handling of one bus change and for the compare-and-send part of a
// periodic pass, so the two never interleave and one status change raises one event.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/cmbus/cmbus.h"
#include "orvel-vrk-agent/internal/metrics/collector/collector.h"
#include "orvel-vrk-agent/internal/metrics/network/connection_event_manager.h"
#include "orvel-vrk-agent/internal/metrics/network/signal_events.h"
#include "orvel-vrk-agent/internal/metrics/network/timing.h"
#include "orvel-vrk-agent/internal/metrics/network/wan_watch.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::network {

// The daemon reads the monitor makes; an empty member reads the daemon itself.
struct NetworkSources {
  std::function<Result<edge_model::EthernetsInfoResp>()> ethernets;
  std::function<Result<edge_model::CellularsInfoResp>()> cellulars;
  std::function<Result<edge_model::WifisInfoResp>()> wifis;
  std::function<Result<edge_model::RouteInfoResp>()> route;
};

// Reads one property of an interface object ("Network", the DNS servers).
using PropertyReader = std::function<Result<cmbus::Value>(const std::string& iface, const std::string& property)>;

class NetworkMonitorManager final : public metrics::collector::Collector {
 public:
  struct Options {
    Duration periodicInterval = std::chrono::seconds(300);
    Duration releaseInterval = std::chrono::seconds(60);
    // Clock and one-shot timers of the event managers, the WAN watch and the signal
    // checks; null: a TimerQueue of the monitor's own.
    Timing* timing = nullptr;
    NetworkSources sources;
    // The WAN watch's directory, file and quiet time (empty: the connection manager's).
    std::string zrbDir;
    std::string zrbFile;
    Duration zrbQuiet = std::chrono::seconds(5);
    // The wait between a lost bus connection and the next attempt.
    Duration busReconnectWait = std::chrono::seconds(30);
  };

  NetworkMonitorManager() : NetworkMonitorManager(Options{}) {}
  explicit NetworkMonitorManager(Options opts);
  ~NetworkMonitorManager() override;
  NetworkMonitorManager(const NetworkMonitorManager&) = delete;
  NetworkMonitorManager& operator=(const NetworkMonitorManager&) = delete;

  // Copies the events section of the environment's configuration (later changes do not
  // reach the monitor) and its interface lists, derives its context from `ctx` and starts
  // the five threads. Always succeeds; a second call does nothing.
  [[nodiscard]] Status Start(const Context& ctx, const metrics::collector::Environment& env) override;
  // Cancels the threads, waits for them, then stops both connection event managers.
  void Stop() override;

  // One bus change, as the bus watch hands it over; `read` reads further properties.
  void handleNetworkChange(const cmbus::PropertiesChange& change, const PropertyReader& read);
  // One periodic pass over the daemon's lists.
  [[nodiscard]] Status sendPeriodicNetworkMetrics();

  // The WAN watch; after Start.
  WanConfigWatch& wanWatch() { return *wan_; }

 private:
  enum class Kind { kEthernet, kCellular, kWifi };
  using Metrics = std::vector<sdk::remoteagent::ReportedMetric>;

  // Thread bodies.
  void monitorNetworkInterfaces(std::stop_token stop, const std::vector<std::string>& names);
  // One bus connection's life: true when it ended because `stop` was requested, false for
  // a loss (no connection, or the end of its stream).
  bool watchBus(std::stop_token stop, const std::vector<std::string>& names, bool afterLoss);
  void periodicNetworkUpdate(std::stop_token stop);
  void monitorSignalStrength(std::stop_token stop);
  void monitorConnectionStability(std::stop_token stop);

  // Bus handling, with `mu` held.
  void setupDbusSignals(cmbus::CmBus& bus, const std::vector<std::string>& names);
  void processRootChanges(const cmbus::PropertyMap& changed);
  void processInterfaceChanges(const std::string& name, const cmbus::PropertyMap& changed, const PropertyReader& read);
  void reportRootMetric(const std::string& property, const cmbus::Value& value);
  void reportInterfaceMetric(Kind kind, const std::string& name, const std::string& property, const cmbus::Value& value,
                             const PropertyReader& read);
  // The shared rows of all three kinds; false when `property` is not one of them.
  bool commonRow(const std::string& name, const std::string& property, const cmbus::Value& value,
                 const PropertyReader& read, Metrics& out, std::optional<std::string>& status);
  bool cellularRow(const std::string& name, const std::string& property, const cmbus::Value& value, Metrics& out);
  bool wifiRow(const std::string& name, const std::string& property, const cmbus::Value& value, Metrics& out);
  // Adds the metric to `out` when it passes the change test.
  void addIfChanged(Metrics& out, const std::string& metric, const std::string& value);
  // The connection event of a status word ("connected" or "disconnected"; others none).
  void raiseConnectionEvent(Kind kind, const std::string& name, std::string_view status);

  // Periodic pass rows, with `mu` held.
  void periodicInterface(Kind kind, const std::string& name, std::string status, const edge_model::EthernetIP& v4,
                         const edge_model::EthernetIP& v6, const std::function<void(Metrics&)>& rest);

  helper::MetricSink* sink_ = nullptr;  // set by Start
  config::EventsConfig config_;
  const Options opts_;
  const log::Entry log_{"network"};
  std::unique_ptr<TimerQueue> ownTimers_;
  Timing& timing_;

  std::mutex mu_;  // one bus change, or the sends of one periodic pass
  Context ctx_;
  Context::CancelFunc cancel_;
  bool started_ = false;

  edge_model::EthernetsInfoResp ethernets_;
  edge_model::CellularsInfoResp cellulars_;
  edge_model::WifisInfoResp wifis_;
  // Written by Start before the threads run, read-only afterwards.
  std::map<std::string, edge_model::EthernetInfoResp, std::less<>> ethMap_;
  std::map<std::string, edge_model::CellularInfoResp, std::less<>> cellMap_;
  std::map<std::string, edge_model::WifiInfoResp, std::less<>> wifiMap_;

  // Made by Start, with the sink and the events section.
  std::optional<ConnectionEventManager> wifiEventManager_;
  std::optional<ConnectionEventManager> cellularEventManager_;
  std::optional<CellularSignalEvents> signal_;
  std::optional<WanConfigWatch> wan_;
  std::vector<std::jthread> threads_;  // last: joined first
};

std::unique_ptr<NetworkMonitorManager> NewNetworkMonitorManager(NetworkMonitorManager::Options opts = {});

}  // namespace orvel::agent::network
