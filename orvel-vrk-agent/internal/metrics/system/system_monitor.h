// System monitors: two properties of the device that change outside the agent's control,
// reported as soon as they change, both learnt from PropertiesChanged signals on the
// system message bus:
//   - HostnameMonitor ("hostname"): the host-name service's "StaticHostname", reported
//     as "properties/hostName" every time a signal carries it;
//   - SSHMonitor ("ssh"): the SSH server unit's "ActiveState"/"SubState", reported as
//     "services/sshserver/enable" when "active"/"running" or "inactive"/"dead" differs
//     from the node's last value of that metric.
// Only signals sent by the owner of the service's bus name ("org.freedesktop.hostname1",
// "org.freedesktop.systemd1") are accepted, so another client of the bus cannot fake a
// change.
//
//   auto monitors = system::NewSystemMonitorManager();
//   (void)monitors->Start(ctx, env);   // both monitors registered, each starts its watch thread
//   ...
//   monitors->Stop();                                        // returns when every watch ended
//
// A watch connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) on its own thread.
// A failed connection, a refused match rule or the end of the bus stream (dbus restarted,
// a bus that comes up late at boot) is a loss, never a failure of Start: the watch logs
// it, waits (30 s; a test gives less), connects again with its match rules and reads the
// current values once, so a change made while it was away is reported.
// Thread safety: the manager's operations may be called from any thread (the monitor map
// is locked); a monitor's Start and Stop come from one thread; its change handler runs on
// its watch thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/collector/collector.h"
#include "orvel-vrk-agent/internal/metrics/system/bus_watch.h"

namespace orvel::agent::metrics::system {

inline constexpr char kPropertiesChanged[] = "org.freedesktop.DBus.Properties.PropertiesChanged";
inline constexpr char kHostnameService[] = "org.freedesktop.hostname1";
inline constexpr char kHostnamePath[] = "/org/freedesktop/hostname1";
inline constexpr char kResolveService[] = "org.freedesktop.resolve1";
inline constexpr char kResolvePath[] = "/org/freedesktop/resolve1";
inline constexpr char kSystemdService[] = "org.freedesktop.systemd1";
inline constexpr char kSSHUnitPath[] = "/org/freedesktop/systemd1/unit/ssh_2eservice";
inline constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual std::string GetName() const = 0;
  // Starts the monitor's work under a context derived from `ctx`.
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  // Cancels that context and waits for the work to end.
  virtual void Stop() = 0;
};

using Duration = std::chrono::nanoseconds;

// The wait between a lost bus connection and the next attempt.
inline constexpr Duration kBusReconnectWait = std::chrono::seconds(30);

// What both monitors share: one watch thread that connects, sets up its match rules and
// hands each signal to the monitor's handler until its context ends, connecting again
// after each loss.
class BusMonitor : public Monitor {
 public:
  ~BusMonitor() override;
  // Starts the watch thread; always succeeds. A second Start while running does nothing.
  [[nodiscard]] Status Start(const Context& ctx) override;
  void Stop() override;

  // The handler, as the watch thread calls it for each signal (tests call it directly).
  virtual void handleSignal(const BusSignal& signal) = 0;

 protected:
  // Ends the watch thread without a log line; each monitor's destructor calls it while
  // the handler can still run.
  void StopThread();
  // `sink` is shared, not owned, and must outlive the monitor.
  BusMonitor(helper::MetricSink& sink, log::Entry log, std::string label, Duration reconnectWait)
      : sink_(sink), log_(std::move(log)), reconnectWait_(reconnectWait), label_(std::move(label)) {}
  virtual Status setupSignals(BusWatch& bus) = 0;
  // Reads the watched properties' current values after a reconnection and hands them to
  // handleSignal as one change.
  virtual void readCurrent(BusWatch& bus) = 0;

  helper::MetricSink& sink_;
  const log::Entry log_;
  const Duration reconnectWait_;

 private:
  void watch(const Context& ctx);
  // One connection's life: true when it ended because `stop` was requested, false for a
  // loss (no connection, no match rules, or the end of its stream).
  bool watchConnection(std::stop_token stop, bool afterLoss);

  const std::string label_;  // "Hostname", "SSH": the start and stop lines
  Context::CancelFunc cancel_{};
  std::jthread thread_{};
};

class HostnameMonitor : public BusMonitor {
 public:
  HostnameMonitor(helper::MetricSink& sink, log::Entry log, Duration reconnectWait = kBusReconnectWait)
      : BusMonitor(sink, std::move(log), "Hostname", reconnectWait) {}
  ~HostnameMonitor() override { StopThread(); }
  std::string GetName() const override { return "hostname"; }
  void handleSignal(const BusSignal& signal) override;

 private:
  Status setupSignals(BusWatch& bus) override;
  void readCurrent(BusWatch& bus) override;
};

class SSHMonitor : public BusMonitor {
 public:
  SSHMonitor(helper::MetricSink& sink, log::Entry log, Duration reconnectWait = kBusReconnectWait)
      : BusMonitor(sink, std::move(log), "SSH", reconnectWait) {}
  ~SSHMonitor() override { StopThread(); }
  std::string GetName() const override { return "ssh"; }
  void handleSignal(const BusSignal& signal) override;

 private:
  Status setupSignals(BusWatch& bus) override;
  void readCurrent(BusWatch& bus) override;
  void report(bool enabled);
};

class SystemMonitorManager final : public collector::Collector {
 public:
  // An empty manager; with `bus_monitors` (NewSystemMonitorManager) Start first
  // registers the two monitors, reporting to the environment's sink and waiting
  // `reconnectWait` after a lost bus connection.
  explicit SystemMonitorManager(bool bus_monitors = false, Duration reconnectWait = kBusReconnectWait)
      : busMonitors_(bus_monitors), reconnectWait_(reconnectWait) {}
  // The monitors' own destructors stop them.
  ~SystemMonitorManager() override = default;
  SystemMonitorManager(const SystemMonitorManager&) = delete;
  SystemMonitorManager& operator=(const SystemMonitorManager&) = delete;

  // Stores `monitor` under its name, replacing one of the same name.
  void RegisterMonitor(std::unique_ptr<Monitor> monitor);
  // Starts every monitor under a context derived from `ctx`; the first error is logged
  // and returned (monitors started before it keep running, the rest do not start).
  [[nodiscard]] Status Start(const Context& ctx, const collector::Environment& env) override;
  // Cancels the context and stops every monitor; returns when all have ended.
  void Stop() override;
  // The monitor named `name`, or nullptr.
  Monitor* GetMonitor(const std::string& name) const;

 private:
  bool busMonitors_;
  const Duration reconnectWait_;
  Context ctx_{};
  Context::CancelFunc cancel_{};
  mutable std::shared_mutex mu_;  // guards monitors_
  const log::Entry log_{"system_monitor_manager"};
  std::map<std::string, std::unique_ptr<Monitor>> monitors_;
};

// The manager that registers a HostnameMonitor and an SSHMonitor at its start.
std::unique_ptr<SystemMonitorManager> NewSystemMonitorManager(Duration reconnectWait = kBusReconnectWait);

}  // namespace orvel::agent::metrics::system
