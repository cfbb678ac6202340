// ConnectionEventManager: the throttle between the network monitor, which says that a
// Wi-Fi or cellular interface went up or down, and the cloud's event stream. Single
// events pass while they are rare; once one interface sends `EventThreshold` events of
// one kind (connect or disconnect) within `EventWindow`, that pair goes into an
// exponential back-off: later events are only counted, and at the end of each back-off
// level one summary event tells how many there were. A pair whose last event is older
// than `StableThreshold` is released by ReleaseBackoff (the monitor calls it every
// minute) or at the end of its level.
//
//   ConnectionEventManager wifi(sink, ConnectionEventConfigFrom(cfg.Events.WifiConnection), "WiFi");
//   wifi.HandleDisconnectEvent("WiFi1");   // "WiFi connection lost", value "WiFi1 connection lost"
//   wifi.ReleaseBackoff("WiFi1");
//   wifi.Stop();                           // before the sink goes away
//
// With `Enabled` false nothing is sent at all. Back-off levels are never shorter than
// `InitialBackoff` (a `MaxBackoff` below it caps every level at the initial wait) nor than
// Options::min_backoff, so a zero maximum cannot make timers fire back to back.
//
// Thread safety: every member may be called from any thread; one mutex serialises them
// and the timer callbacks, and events are sent while it is held, so the sends of one
// manager never overlap. After Stop no timer callback runs and no summary is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/network/timing.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::network {

struct ConnectionEventConfig {
  bool Enabled = true;
  int EventThreshold = 5;
  Duration EventWindow = std::chrono::minutes(5);
  Duration InitialBackoff = std::chrono::minutes(5);
  Duration MaxBackoff = std::chrono::hours(8);
  Duration StableThreshold = std::chrono::minutes(30);
  double BackoffFactor = 2.0;
};

// The record filled from `events.wifiConnection` or `events.cellularConnection`.
ConnectionEventConfig ConnectionEventConfigFrom(const config::EventsConfig::ConnectionEvents& c);

class ConnectionEventManager {
 public:
  struct Options {
    Timing* timing = nullptr;  // null: a TimerQueue of the manager's own
    Duration min_backoff = std::chrono::seconds(1);
  };

  // `interfaceType` is "WiFi" or "Cellular": it forms the event tags.
  ConnectionEventManager(helper::MetricSink& sink, ConnectionEventConfig config, std::string interfaceType,
                         Options opts);
  ConnectionEventManager(helper::MetricSink& sink, ConnectionEventConfig config, std::string interfaceType)
      : ConnectionEventManager(sink, config, std::move(interfaceType), Options{}) {}
  ~ConnectionEventManager();
  ConnectionEventManager(const ConnectionEventManager&) = delete;
  ConnectionEventManager& operator=(const ConnectionEventManager&) = delete;

  void HandleConnectEvent(const std::string& interfaceName);
  void HandleDisconnectEvent(const std::string& interfaceName);
  // Ends the back-off of both event types of the interface where the stable period has
  // passed; nothing for an interface without events or a pair that is idle.
  void ReleaseBackoff(const std::string& interfaceName);
  // Cancels every pending back-off timer; the states stay. Called again, does nothing.
  void Stop();

  const std::string& interfaceType() const { return interfaceType_; }

 private:
  struct EventTypeState {
    std::vector<TimePoint> events;  // oldest first
    bool backoffActive = false;
    Duration backoffDuration{};
    int64_t eventCount = 0;
    int64_t lastReportCount = 0;
    Timing::TimerId backoffTimer = 0;  // 0: none
    uint64_t backoffTimerSeq = 0;      // tells the current timer's callback from stale ones
    std::optional<TimePoint> backoffStartTime;
    std::string interfaceName;
    std::string eventType;
  };
  struct EventTypeManager {
    std::map<std::string, EventTypeState, std::less<>> interfaces;
  };

  EventTypeManager& managerFor(std::string_view eventType);
  void handleEvent(const std::string& interfaceName, std::string_view eventType);
  void handleEventType(EventTypeManager& manager, const std::string& interfaceName, std::string_view eventType);
  bool shouldTriggerBackoff(const EventTypeState& state) const;
  void triggerBackoff(EventTypeState& state);
  void cleanOldEvents(EventTypeState& state) const;
  void advanceBackoffLevel(EventTypeState& state);
  void armTimer(EventTypeState& state);
  void onBackoffTimerExpired(const std::string& eventType, const std::string& interfaceName, uint64_t seq);
  void releaseBackoffForState(EventTypeState& state);
  bool checkStableBackoff(const EventTypeState& state) const;
  void sendEvent(const std::string& interfaceName, std::string_view eventType);
  void sendSummaryReport(const std::string& interfaceName, std::string_view eventType, const EventTypeState& state);
  std::string timestampsText(const std::vector<TimePoint>& events) const;

  helper::MetricSink& sink_;
  const log::Entry log_{"connection_event_manager"};
  std::mutex mu_;  // guards everything below
  const ConnectionEventConfig config_;
  const std::string interfaceType_;
  EventTypeManager connectManager_;
  EventTypeManager disconnectManager_;
  bool stopped_ = false;
  uint64_t timerSeq_ = 0;
  const Options opts_;
  std::unique_ptr<TimerQueue> ownTimers_;  // when no Timing was given
  Timing& timing_;
};

}  // namespace orvel::agent::network
