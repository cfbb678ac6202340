/*
 * Throttles the up and down events of network interfaces: rare ones are sent singly, while a burst
 * opens a back-off in which events are counted and reported in summaries. The public handlers lock
 * `mu_`, find the state of the interface and event type, record the time and decide between
 * sending and counting. A timer callback ends a level: it reports new counts, then either releases
 * the pair or arms a longer level. ReleaseBackoff can end an episode earlier, and Stop cancels
 * pending timers. Private methods that touch the states rely on their caller holding `mu_`.
 */
#include "orvel-vrk-agent/internal/metrics/network/connection_event_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"

namespace orvel::agent::network {
namespace {

// These two strings select the state map, the tag and the value text. They are compared by
// content, so the std::string copy kept in a state or a timer callback works as well as the
// constant.
constexpr std::string_view kConnect = "connect";
constexpr std::string_view kDisconnect = "disconnect";

// The connection event of an interface kind ("WiFi", "Cellular"): established (info) or
// lost (warning), carrying `value`.
sdk::remoteagent::Event ConnectionEvent(std::string_view eventType, std::string_view interfaceType, std::string value) {
  // Whatever is not "connect" counts as a loss here, as it does in managerFor and the send
  // methods.
  const bool up = eventType == kConnect;
  const std::string tag = up ? fmt::format(event::kConnectionEstablishedTag, interfaceType)
                             : fmt::format(event::kConnectionLostTag, interfaceType);
  return event::MakeEvent(
      {tag, event::kProviderDevice, event::kSourceConnectivity, up ? event::kSeverityInfo : event::kSeverityWarning},
      std::move(value));
}

// `d` scaled by `factor`, truncated to whole nanoseconds and cut to `max`; the product is
// compared as a float first, so a huge factor cannot overflow the conversion.
Duration Scaled(Duration d, double factor, Duration max) {
  const double scaled = static_cast<double>(d.count()) * factor;
  // Written as a negated less-than so that a NaN product also ends at `max`. With the default cap,
  // 5h20m times 2 is 10h40m and comes back as 8h.
  if (!(scaled < static_cast<double>(max.count()))) return max;
  return Duration(static_cast<Duration::rep>(scaled));
}

// Rounded to the nearest whole second, halves away from zero.
Duration RoundToSecond(Duration d) {
  using std::chrono::seconds;
  const Duration half = std::chrono::milliseconds(500);
  // duration_cast cuts toward zero, so adding half a second first gives rounding: 2.5 s becomes 3
  // s and 299.6 s becomes 300 s. Negative spans are mirrored first, so -2.5 s becomes -3 s.
  return d >= Duration::zero() ? std::chrono::duration_cast<seconds>(d + half)
                               : -std::chrono::duration_cast<seconds>(-d + half);
}

}  // namespace

// Copies the settings without checking them. The designated initialisers must stay in the order in
// which ConnectionEventConfig declares its fields.
ConnectionEventConfig ConnectionEventConfigFrom(const config::EventsConfig::ConnectionEvents& c) {
  return {
      .Enabled = c.Enabled,
      .EventThreshold = c.Detection.Threshold,
      .EventWindow = c.Detection.Window,
      .InitialBackoff = c.Backoff.Initial,
      .MaxBackoff = c.Backoff.Max,
      .StableThreshold = c.Recovery.StableTime,
      .BackoffFactor = c.Backoff.Factor,
  };
}

// `sink` and a given `opts.timing` are held by reference and must outlive the manager.
// `ownTimers_` is declared before `timing_` in the class and so is initialised first; swapping the
// two declarations would bind `timing_` through a pointer not yet set.
ConnectionEventManager::ConnectionEventManager(helper::MetricSink& sink, ConnectionEventConfig config,
                                               std::string interfaceType, Options opts)
    : sink_(sink),
      config_(config),
      interfaceType_(std::move(interfaceType)),
      opts_(opts),
      ownTimers_(opts.timing ? nullptr : std::make_unique<TimerQueue>()),
      timing_(opts.timing ? *opts.timing : *ownTimers_) {}

// Timer callbacks capture `this`, which is why Stop runs here, ahead of the destruction of the
// maps and the mutex.
ConnectionEventManager::~ConnectionEventManager() { Stop(); }

void ConnectionEventManager::HandleConnectEvent(const std::string& interfaceName) {
  handleEvent(interfaceName, kConnect);
}

void ConnectionEventManager::HandleDisconnectEvent(const std::string& interfaceName) {
  handleEvent(interfaceName, kDisconnect);
}

ConnectionEventManager::EventTypeManager& ConnectionEventManager::managerFor(std::string_view eventType) {
  return eventType == kConnect ? connectManager_ : disconnectManager_;
}

void ConnectionEventManager::handleEvent(const std::string& interfaceName, std::string_view eventType) {
  std::lock_guard lock(mu_);
  // Checked before the state lookup, so a disabled manager creates no state and arms no timer.
  if (!config_.Enabled) {
    log_.Debug("Interface {} ({}) {} event ignored: connection events are disabled", interfaceName, interfaceType_,
               eventType);
    return;
  }
  handleEventType(managerFor(eventType), interfaceName, eventType);
}

void ConnectionEventManager::handleEventType(EventTypeManager& manager, const std::string& interfaceName,
                                             std::string_view eventType) {
  // A state is created by the first event of its pair and stays in the map afterwards; a release
  // only resets it.
  auto it = manager.interfaces.find(interfaceName);
  if (it == manager.interfaces.end()) {
    EventTypeState fresh;
    fresh.backoffDuration = config_.InitialBackoff;
    fresh.interfaceName = interfaceName;
    fresh.eventType = std::string(eventType);
    it = manager.interfaces.emplace(interfaceName, std::move(fresh)).first;
  }
  EventTypeState& state = it->second;
  // Recorded before the threshold test so that the event counts itself: with a threshold of 1 the
  // first event already starts a back-off.
  state.events.push_back(timing_.Now());
  cleanOldEvents(state);
  if (log::Enabled(log::Level::kTrace)) {
    log_.Trace("Interface {} ({}) {} event added, events: {}", interfaceName, interfaceType_, eventType,
               timestampsText(state.events));
  }

  // Kept in a variable because `backoffActive` is true afterwards both for the event that starts
  // the episode and for later ones, and the two are treated differently.
  const bool triggered = shouldTriggerBackoff(state);
  if (triggered) triggerBackoff(state);
  if (!state.backoffActive) {
    log_.Debug("Interface {} ({}) {} event not during backoff", interfaceName, interfaceType_, eventType);
  } else if (triggered) {
    log_.Info("Interface {} ({}) {} event triggered backoff, total events: {}", interfaceName, interfaceType_,
              eventType, config_.EventThreshold);
  } else {
    // Must precede the send test below: a counted event then has an `eventCount` of at least 1 and
    // is held back. With a threshold of 5, the sixth event makes it 1 and the logged total 6.
    state.eventCount++;
    log_.Info("Interface {} ({}) {} event during backoff, total events: {}", interfaceName, interfaceType_, eventType,
              config_.EventThreshold + state.eventCount);
  }
  // Every event below the threshold and the one that starts the back-off go out singly.
  if (!state.backoffActive || state.eventCount == 0) sendEvent(interfaceName, eventType);
}

bool ConnectionEventManager::shouldTriggerBackoff(const EventTypeState& state) const {
  // An episode under way must not be triggered again, as that would zero its count and restart its
  // level.
  if (state.backoffActive) return false;
  const TimePoint since = timing_.Now() - config_.EventWindow;
  // With the defaults, drops at 0, 10, 20, 30 and 40 s give a count of 5 at the last one, which
  // starts the back-off. An event exactly `EventWindow` old no longer counts.
  const auto recent = std::count_if(state.events.begin(), state.events.end(), [&](TimePoint t) { return t > since; });
  return recent >= config_.EventThreshold;
}

void ConnectionEventManager::triggerBackoff(EventTypeState& state) {
  state.backoffActive = true;
  state.backoffDuration = std::max(config_.InitialBackoff, opts_.min_backoff);
  state.eventCount = 0;
  state.backoffStartTime = timing_.Now();
  // armTimer reads `backoffDuration`, so the wait has to be set before this call.
  armTimer(state);
  log_.Warn("{} backoff triggered, duration: {}", state.eventType, DurationText(state.backoffDuration));
}

void ConnectionEventManager::cleanOldEvents(EventTypeState& state) const {
  const Duration keep =
      state.backoffActive ? std::max(config_.EventWindow, config_.StableThreshold) : config_.EventWindow;
  const TimePoint since = timing_.Now() - keep;
  // Removal keeps the remaining times in order, so the front stays the oldest, which
  // sendSummaryReport relies on when it has no start time.
  std::erase_if(state.events, [&](TimePoint t) { return !(t > since); });
}

void ConnectionEventManager::armTimer(EventTypeState& state) {
  // The callback finds its state by key and checks that it is still the state's timer:
  // a release or Stop may have replaced it after it fell due but before it got the lock.
  state.backoffTimerSeq = ++timerSeq_;
  // The callback copies its strings because it outlives this call. It must not run inside
  // AfterFunc: `mu_` is held here and is not recursive. A callback on another thread waits for the
  // lock and so finds `backoffTimer` already stored.
  state.backoffTimer = timing_.AfterFunc(
      state.backoffDuration, [this, type = state.eventType, name = state.interfaceName, seq = state.backoffTimerSeq] {
        onBackoffTimerExpired(type, name, seq);
      });
}

void ConnectionEventManager::onBackoffTimerExpired(const std::string& eventType, const std::string& interfaceName,
                                                   uint64_t seq) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  EventTypeManager& manager = managerFor(eventType);
  auto it = manager.interfaces.find(interfaceName);
  // A timer that a release or a new level replaced while it was about to run is stale.
  if (it == manager.interfaces.end() || it->second.backoffTimer == 0 || it->second.backoffTimerSeq != seq) return;
  EventTypeState& state = it->second;
  // This timer has fired, so a release further down has nothing to stop.
  state.backoffTimer = 0;

  // The summary goes out before the release or the next level, since both change the count or
  // start time it uses. With 3 counted events reported and none added in the next level, 3 > 3 is
  // false and that level ends silently.
  if (state.eventCount > state.lastReportCount) {
    sendSummaryReport(interfaceName, eventType, state);
    const int64_t fresh = state.eventCount - state.lastReportCount;
    state.lastReportCount = state.eventCount;
    log_.Info("Interface {} {} backoff timer expired, summary sent ({} new events)", interfaceName, eventType, fresh);
  }
  if (checkStableBackoff(state)) {
    releaseBackoffForState(state);
    log_.Info("{} backoff released due to stable period after timer expiration", eventType);
  } else {
    advanceBackoffLevel(state);
  }
}

void ConnectionEventManager::advanceBackoffLevel(EventTypeState& state) {
  const Duration old = state.backoffDuration;
  // A maximum below the initial wait caps every level at the initial wait: levels never
  // shrink below where the episode began, however the two settings were chosen.
  const Duration floor = std::max(config_.InitialBackoff, opts_.min_backoff);
  // The inner maximum keeps the cap from falling below the floor, and the outer one stops a factor
  // under 1 from shrinking the wait. With an initial wait of 5 min and a maximum of 0, doubling
  // gives 10 min, cut back to 5 min.
  state.backoffDuration = std::max(Scaled(old, config_.BackoffFactor, std::max(config_.MaxBackoff, floor)), floor);
  state.lastReportCount = state.eventCount;
  // The next summary's span starts here, while `eventCount` runs on through the episode: its total
  // covers the episode, its span just the level.
  state.backoffStartTime = timing_.Now();
  armTimer(state);
  log_.Info("{} backoff advanced to next level: {} -> {}", state.eventType, DurationText(old),
            DurationText(state.backoffDuration));
}

bool ConnectionEventManager::checkStableBackoff(const EventTypeState& state) const {
  if (!state.backoffActive) return false;
  const TimePoint since = timing_.Now() - config_.StableThreshold;
  // An event exactly `StableThreshold` old no longer blocks the release: with 30 minutes, a last
  // drop at 70 s allows it from 1870 s on.
  return std::none_of(state.events.begin(), state.events.end(), [&](TimePoint t) { return t > since; });
}

void ConnectionEventManager::releaseBackoffForState(EventTypeState& state) {
  if (state.backoffTimer != 0) timing_.StopTimer(state.backoffTimer);
  // Zero also makes a callback that is already waiting for the lock return without effect.
  state.backoffTimer = 0;
  state.backoffActive = false;
  state.backoffDuration = config_.InitialBackoff;
  state.eventCount = 0;
  state.lastReportCount = 0;
  // Without this, events from the ended episode could count toward the threshold of a new one.
  // Counted events not yet summarised are dropped with the rest.
  state.events.clear();
  state.backoffStartTime.reset();
}

void ConnectionEventManager::ReleaseBackoff(const std::string& interfaceName) {
  std::lock_guard lock(mu_);
  for (EventTypeManager* manager : {&connectManager_, &disconnectManager_}) {
    auto it = manager->interfaces.find(interfaceName);
    // The two event types are judged apart, so one may be released while the other stays in
    // back-off.
    if (it == manager->interfaces.end() || !checkStableBackoff(it->second)) continue;
    releaseBackoffForState(it->second);
    log_.Info("Interface {} {} backoff released due to stable period", interfaceName, it->second.eventType);
  }
}

void ConnectionEventManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      // Set under the lock, so a callback still waiting for it sees the flag and returns before
      // sending. The cancelling runs once, but Shutdown below is reached on repeated calls too,
      // including the destructor's.
      stopped_ = true;
      for (EventTypeManager* manager : {&connectManager_, &disconnectManager_}) {
        for (auto& [name, state] : manager->interfaces) {
          if (state.backoffTimer != 0) timing_.StopTimer(state.backoffTimer);
          state.backoffTimer = 0;
        }
      }
    }
  }
  // Outside the lock: a callback that already runs may be waiting for it.
  if (ownTimers_) ownTimers_->Shutdown();
}

void ConnectionEventManager::sendEvent(const std::string& interfaceName, std::string_view eventType) {
  std::string value = eventType == kConnect ? fmt::format(event::kConnectionEstablishedValue, interfaceName)
                                            : fmt::format(event::kConnectionLostValue, interfaceName);
  // Sent with `mu_` held, so the sink must not call back into this manager on the same thread.
  helper::SendEvent(sink_, ConnectionEvent(eventType, interfaceType_, std::move(value)));
}

void ConnectionEventManager::sendSummaryReport(const std::string& interfaceName, std::string_view eventType,
                                               const EventTypeState& state) {
  const TimePoint now = timing_.Now();
  Duration span = Duration::zero();
  if (state.backoffStartTime) {
    span = now - *state.backoffStartTime;
  } else if (!state.events.empty()) {
    span = now - state.events.front();
  }
  // Rounding hides small timer delays: a level that ends after 300.2 s is reported as 5m0s.
  const std::string spanText = DurationText(RoundToSecond(span));
  // `eventCount` excludes the events that led to the back-off, so the threshold is added back: 5
  // plus 3 counted gives 8.
  const int64_t total = config_.EventThreshold + state.eventCount;
  std::string value = eventType == kConnect
                          ? fmt::format(event::kConnectionEstablishedSummaryValue, interfaceName, total, spanText)
                          : fmt::format(event::kConnectionLostSummaryValue, interfaceName, total, spanText);
  helper::SendEvent(sink_, ConnectionEvent(eventType, interfaceType_, std::move(value)));
  log_.Info("Summary report sent for {} {}: {} events ({} threshold + {} new) in {}", interfaceName, eventType, total,
            config_.EventThreshold, state.eventCount, spanText);
}

std::string ConnectionEventManager::timestampsText(const std::vector<TimePoint>& events) const {
  // One clock reading serves the whole list, so the times are converted against the same
  // reference.
  const TimePoint now = timing_.Now();
  std::vector<std::string> texts;
  texts.reserve(events.size());
  for (TimePoint t : events) texts.push_back(WallText(t, now));
  return ListText(texts);
}

}  // namespace orvel::agent::network
