/*
 * Keeps the host name and SSH server metrics in step with what the system bus reports. A manager
 * starts and stops named monitors, and each bus monitor has a thread that connects, adds its match
 * rules and passes signals to its handler, connecting again after a wait when the bus is lost.
 * Values read after such a loss are packed as a signal and go through the same handler, so both
 * routes share one set of checks.
 */
#include "orvel-vrk-agent/internal/metrics/system/system_monitor.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/text_forms.h"

#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"

namespace orvel::agent::metrics::system {
namespace {

// The PropertiesChanged match of `path`, accepting only what the owner of `service` sends.
std::string PropertiesRule(std::string_view service, std::string_view path) {
  return fmt::format(
      "type='signal',sender='{}',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='{}'",
      service, path);
}

// The changed properties of a PropertiesChanged signal for `interface`, or nullptr.
const std::map<std::string, PropertyValue>* ChangedOf(const BusSignal& s, std::string_view interface) {
  // The result points into `s` and is good only while that signal lives. The interface test
  // matters because one object can announce changes for several interfaces on the same path.
  if (s.name != kPropertiesChanged || !s.changed || s.interface != interface) return nullptr;
  return &*s.changed;
}

// Waits `d` or until `stop`; false once stopped.
bool WaitOrStop(std::stop_token stop, Duration d) {
  // Nothing notifies this local condition variable and its predicate stays false, so the wait ends
  // only by time-out or stop. wait_for returns false in both cases, and the last test tells them
  // apart: true after a time-out, false after a stop.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

// BusMonitor

BusMonitor::~BusMonitor() = default;

Status BusMonitor::Start(const Context& ctx) {
  // A second call while the thread is held changes nothing. Going on would replace `cancel_`,
  // which the running thread depends on to end.
  if (thread_.joinable()) return {};
  auto [child, cancel] = Context::WithCancel(ctx);
  cancel_ = cancel;
  // The context is copied into the thread, since the local one is gone once Start returns.
  thread_ = std::jthread([this, child = child] { watch(child); });
  log_.Info("{} monitor started", label_);
  return {};
}

void BusMonitor::Stop() {
  StopThread();
  log_.Info("{} monitor stopped", label_);
}

void BusMonitor::StopThread() {
  // Cancel comes before join because watch returns only once stop is requested; the other order
  // would block here.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void BusMonitor::watch(const Context& ctx) {
  const std::stop_token stop = ctx.Token();
  bool afterLoss = false;
  do {
    // True means stop was requested, false that this connection is finished and another should be
    // tried after the wait.
    if (watchConnection(stop, afterLoss)) return;
    afterLoss = true;
    log_.Warn("reconnecting to system bus in {}", DurationText(reconnectWait_));
  } while (WaitOrStop(stop, reconnectWait_));
}

bool BusMonitor::watchConnection(std::stop_token stop, bool afterLoss) {
  auto bus = BusWatch::Connect();
  if (!bus) {
    log_.Error("failed to connect to system bus: {}", bus.error());
    // A failure that coincides with a stop counts as a stop, so watch ends without announcing a
    // reconnect.
    return stop.stop_requested();
  }
  if (auto st = setupSignals(**bus); !st) {
    log_.Error("failed to setup dbus signals: {}", st.error());
    return stop.stop_requested();
  }
  // Read after the match rules are in place, so that no change falls between the two.
  if (afterLoss) readCurrent(**bus);
  while (true) {
    auto next = (*bus)->Next(stop);
    if (!next) {
      // Nothing more can arrive on this connection.
      log_.Error("{}", next.error());
      return stop.stop_requested();
    }
    // An empty optional is a stop, unlike the error above, and ends the thread for good.
    if (!*next) return true;
    handleSignal(**next);
  }
}

// HostnameMonitor

Status HostnameMonitor::setupSignals(BusWatch& bus) {
  // This match is required: its failure fails the set-up, and watch then retries with a new
  // connection.
  if (auto st = bus.AddMatch(PropertiesRule(kHostnameService, kHostnamePath)); !st) {
    log_.Error("failed to add match signal for hostname1: {}", st.error());
    return st;
  }
  // This match is optional: a failure is only logged and the set-up still succeeds.
  if (auto st = bus.AddMatch(PropertiesRule(kResolveService, kResolvePath)); !st) {
    log_.Debug("failed to add match signal for resolve1 (may not be available): {}", st.error());
  }
  return {};
}

void HostnameMonitor::readCurrent(BusWatch& bus) {
  auto values = bus.GetProperties(kHostnameService, kHostnamePath, kHostnameService, {"StaticHostname"});
  if (!values) {
    log_.Error("failed to read hostname: {}", values.error());
    return;
  }
  // The name and interface must be the ones ChangedOf tests for, or the values just read would be
  // dropped.
  handleSignal({.name = kPropertiesChanged, .path = kHostnamePath, .interface = kHostnameService,
                .changed = std::move(*values)});
}

void HostnameMonitor::handleSignal(const BusSignal& signal) {
  const auto* changed = ChangedOf(signal, kHostnameService);
  if (changed == nullptr) return;
  const auto it = changed->find("StaticHostname");
  if (it == changed->end()) return;
  // A value of another type has no text, only its log form; a boolean, for example, is logged as
  // "true" and not reported.
  if (!it->second.text) {
    log_.Warn("Invalid hostname value in signal: {}", it->second.shown);
    return;
  }
  log_.Info("Reported new hostname: {}", *it->second.text);
  helper::SendMetrics(sink_, {{.Name = properties::kHostName, .Type = "string", .Value = *it->second.text}});
}

// SSHMonitor

Status SSHMonitor::setupSignals(BusWatch& bus) {
  if (auto st = bus.AddMatch(PropertiesRule(kSystemdService, kSSHUnitPath)); !st) {
    log_.Error("failed to add match signal for SSH service: {}", st.error());
    return st;
  }
  return {};
}

void SSHMonitor::readCurrent(BusWatch& bus) {
  // Both properties are needed, as the handler decides on the pair; if either read fails, nothing
  // is handled.
  auto values = bus.GetProperties(kSystemdService, kSSHUnitPath, kUnitInterface, {"ActiveState", "SubState"});
  if (!values) {
    log_.Error("failed to read SSH service state: {}", values.error());
    return;
  }
  handleSignal(
      {.name = kPropertiesChanged, .path = kSSHUnitPath, .interface = kUnitInterface, .changed = std::move(*values)});
}

void SSHMonitor::handleSignal(const BusSignal& signal) {
  const auto* changed = ChangedOf(signal, kUnitInterface);
  if (changed == nullptr) return;
  const auto active = changed->find("ActiveState");
  if (active == changed->end() || !active->second.text) return;
  const auto sub = changed->find("SubState");
  // A missing or non-text SubState becomes an empty string, which fits neither pair below, so the
  // signal is ignored.
  const std::string sub_state = sub != changed->end() && sub->second.text ? *sub->second.text : std::string();

  bool want = false;
  // Only the two settled pairs decide. Any other, such as "activating" with "start", returns
  // without touching the metric.
  if (*active->second.text == "active" && sub_state == "running") {
    want = true;
  } else if (*active->second.text == "inactive" && sub_state == "dead") {
    want = false;
  } else {
    return;
  }
  // The sink's present value is compared so that repeated signals cause no new report: with true
  // cached, another "active" and "running" sends nothing, while "inactive" and "dead" sends false.
  auto cached = sink_.GetMetric(properties::kSSHServerEnable);
  if (!cached) {
    log_.Error("failed to get SSH status: {}", cached.error());
    return;
  }
  const bool* enabled = std::get_if<bool>(&cached->Value);
  if (enabled == nullptr) {
    // Only a boolean is ever registered, written or reported under this name.
    log_.Error("failed to get SSH status: value {} is not a boolean", sdk::metric::ValueText(cached->Value));
    return;
  }
  if (*enabled != want) report(want);
}

void SSHMonitor::report(bool enabled) {
  log_.Info("Reported SSH status: enabled={}", enabled);
  helper::SendMetrics(sink_, {{.Name = properties::kSSHServerEnable, .Type = "boolean", .Value = enabled}});
}

// SystemMonitorManager

void SystemMonitorManager::RegisterMonitor(std::unique_ptr<Monitor> monitor) {
  std::unique_lock lock(mu_);
  // Copied first, because `monitor` is empty after the move. A monitor registered under a name
  // already in use replaces and destroys the earlier one.
  const std::string name = monitor->GetName();
  monitors_[name] = std::move(monitor);
  log_.Info("Registered monitor: {}", name);
}

Status SystemMonitorManager::Start(const Context& ctx, const collector::Environment& env) {
  // The exchange lets only the first Start register the built-in monitors. This must precede the
  // shared lock below, since RegisterMonitor takes the same mutex exclusively and would deadlock.
  if (std::exchange(busMonitors_, false)) {
    RegisterMonitor(std::make_unique<HostnameMonitor>(env.sink, log::Entry("hostname_monitor"), reconnectWait_));
    RegisterMonitor(std::make_unique<SSHMonitor>(env.sink, log::Entry("ssh_monitor"), reconnectWait_));
  }
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
  std::shared_lock lock(mu_);
  for (const auto& [name, monitor] : monitors_) {
    log_.Info("Starting monitor: {}", name);
    // The first failure ends the loop; monitors started before it keep running until Stop.
    if (auto st = monitor->Start(ctx_); !st) {
      log_.Error("Failed to start monitor {}: {}", name, st.error());
      return st;
    }
  }
  log_.Info("All system monitors started");
  return {};
}

void SystemMonitorManager::Stop() {
  // Cancelling the common context before the loop lets the monitors wind down together, not one
  // after another as each is joined.
  cancel_();
  // The lock is held while threads are joined, so a monitor's thread must not call
  // RegisterMonitor, or the two would wait for each other.
  std::shared_lock lock(mu_);
  for (const auto& [name, monitor] : monitors_) {
    log_.Info("Stopping monitor: {}", name);
    monitor->Stop();
  }
  log_.Info("All system monitors stopped");
}

Monitor* SystemMonitorManager::GetMonitor(const std::string& name) const {
  std::shared_lock lock(mu_);
  const auto it = monitors_.find(name);
  // The manager keeps ownership: the pointer is good until the monitor is replaced or the manager
  // destroyed, and the lock no longer covers it after the return.
  return it == monitors_.end() ? nullptr : it->second.get();
}

std::unique_ptr<SystemMonitorManager> NewSystemMonitorManager(Duration reconnectWait) {
  return std::make_unique<SystemMonitorManager>(true, reconnectWait);
}

}  // namespace orvel::agent::metrics::system
