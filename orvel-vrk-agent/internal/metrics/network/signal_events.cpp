/*
 * Turns repeated readings of the cellular interfaces into two kinds of events: a signal that stays
 * poor, and a sudden fall in RSRP. One pass of handleSignalStrength feeds both checks. Ratings
 * collect in a window per interface that is judged once it is full, while RSRP is compared at
 * every reading. State lives in maps keyed by interface name, and a lost connection resets that
 * interface's entries. Seed registers the interfaces beforehand; one it did not name loses its
 * first reading to registration.
 */
#include "orvel-vrk-agent/internal/metrics/network/signal_events.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"

namespace orvel::agent::network {
namespace {

// The states kept per interface in signalDropState_. A missing entry is a third state: no baseline
// yet.
constexpr std::string_view kNormal = "NORMAL";
constexpr std::string_view kDropped = "DROPPED";
// Room for a window of readings (80 minutes at one reading a minute).
constexpr size_t kWindowRoom = 80;

bool IsBadRating(std::string_view r) { return r == "None/Very Poor" || r == "Poor"; }

// `d` times `factor`, truncated to whole nanoseconds and cut to `max`, compared as a
// float first so that the conversion cannot overflow.
Duration Grown(Duration d, double factor, Duration max) {
  // For example, 10 minutes times 1.5 gives 15 minutes, or `max` if that is smaller. The negated
  // comparison also sends a NaN product to `max`.
  const double scaled = static_cast<double>(d.count()) * factor;
  if (!(scaled < static_cast<double>(max.count()))) return max;
  return Duration(static_cast<Duration::rep>(scaled));
}

}  // namespace

CellularSignalEvents::CellularSignalEvents(helper::MetricSink& sink, const config::EventsConfig& config,
                                           Options opts)
    : sink_(sink), config_(config), opts_(std::move(opts)) {}

TimePoint CellularSignalEvents::Now() const {
  return opts_.timing ? opts_.timing->Now() : std::chrono::steady_clock::now();
}

// The next event time is set to now, so the first full bad window is reported without waiting for
// a report interval.
void CellularSignalEvents::Seed(const edge_model::CellularsInfoResp& cellulars) {
  const TimePoint now = Now();
  for (const auto& cell : cellulars) {
    std::vector<std::string> window;
    window.reserve(kWindowRoom);
    signalStrengthMap_[cell.Name] = std::move(window);
    backoffIntervalBadSignal_[cell.Name] = config_.CellularBadSignal.ReportInterval;
    nextEventTimeBadSignal_[cell.Name] = now;
  }
}

void CellularSignalEvents::handleSignalStrength() {
  Result<edge_model::CellularsInfoResp> cells =
      opts_.read_cellulars ? opts_.read_cellulars() : api::GetCellularInfoResp();
  if (!cells) {
    log_.Error("failed to get cellular info: {}", cells.error());
    return;
  }
  const auto& bad = config_.CellularBadSignal;
  // Whole readings per window, rounded down: a 10 minute check at a 3 minute interval gives 3. A
  // zero interval avoids the division and makes every single reading a full window.
  const size_t perWindow =
      bad.Interval > Duration::zero() ? static_cast<size_t>(bad.CheckInterval / bad.Interval) : size_t{0};
  std::set<std::string> seen;
  for (const auto& cell : *cells) {
    auto it = signalStrengthMap_.find(cell.Name);
    if (it == signalStrengthMap_.end()) {
      log_.Warn("cellular {} not found in signal strength map, skipping", cell.Name);
      // Creates the map entry, so the interface is counted from the next pass on.
      resetSignalStrength(cell.Name);
      continue;
    }
    if (cell.ConnectionStatus != "connected") {
      resetSignalStrength(cell.Name);
      continue;
    }
    seen.insert(cell.Name);
    it->second.push_back(cell.Cellular.SignalStrength);
    if (it->second.size() >= perWindow) {
      // Windows do not overlap: the full one is moved out and the next starts empty. The clear()
      // is needed because a moved-from vector has unspecified contents.
      std::vector<std::string> window = std::move(it->second);
      it->second.clear();
      it->second.reserve(kWindowRoom);
      checkSignalQuality(cell.Name, window);
    }
    checkSignalDrop(cell.Name, cell);
  }
  // Disconnected and vanished interfaces start over.
  std::vector<std::string> stale;
  // The entry itself stays in the map after the reset, so an interface that comes back is counted
  // from its first connected reading.
  for (const auto& [name, ratings] : signalStrengthMap_) {
    if (!seen.contains(name)) stale.push_back(name);
  }
  for (const auto& name : stale) resetSignalStrength(name);
}

void CellularSignalEvents::resetSignalStrength(const std::string& name) {
  std::vector<std::string> window;
  window.reserve(kWindowRoom);
  signalStrengthMap_[name] = std::move(window);
  badSignalCount_[name] = 0;
  nextEventTimeBadSignal_[name] = Now();
  backoffIntervalBadSignal_[name] = config_.CellularBadSignal.ReportInterval;
  signalDropState_.erase(name);
  signalDropBaseline_.erase(name);
  signalDropLastRAT_.erase(name);
}

void CellularSignalEvents::checkSignalQuality(const std::string& name, const std::vector<std::string>& ratings) {
  const auto& cfg = config_.CellularBadSignal;
  const auto badCount = std::count_if(ratings.begin(), ratings.end(), [](const auto& r) { return IsBadRating(r); });
  const TimePoint now = Now();
  TimePoint& next = nextEventTimeBadSignal_[name];
  int& windows = badSignalCount_[name];
  // A window is bad from 80 percent of poor ratings: 8 of 10 is bad, 7 of 10 ends the run and
  // restores the initial report interval. Testing for empty first avoids dividing by zero.
  if (ratings.empty() || static_cast<double>(badCount) / static_cast<double>(ratings.size()) * 100 < 80) {
    if (windows > 0) log_.Info("Cellular signal improved for {}, resetting backoff mechanism", name);
    windows = 0;
    backoffIntervalBadSignal_[name] = cfg.ReportInterval;
    next = now;
    return;
  }

  ++windows;
  // One second of slack, so that a window ending slightly before the planned time is not held back
  // until the next one.
  const bool due = now > next - std::chrono::seconds(1);
  // The reported duration covers the whole run of bad windows, including those that raised no
  // event: the third window of 10 minutes reports 30 minutes.
  auto send = [&] {
    helper::SendEvent(
        sink_, event::MakeEvent(event::kCellularBadSignal,
                                fmt::format(event::kCellularBadSignalValue, name,
                                            DurationText(cfg.CheckInterval * windows), DurationText(cfg.Interval))));
  };
  // Below the threshold, reports keep the plain interval. With a threshold of 3, the first two bad
  // windows come here and the third starts the backoff.
  if (windows < cfg.Backoff.Threshold) {
    if (!due) return;
    send();
    next = now + cfg.ReportInterval;
    log_.Debug("Cellular bad signal reported for {}, next report in {}", name, DurationText(cfg.ReportInterval));
    return;
  }
  if (!due) {
    log_.Debug("Cellular bad signal alarm for {} suppressed due to backoff, next report at {}", name,
               WallText(next, now));
    return;
  }
  send();
  auto gap = backoffIntervalBadSignal_.try_emplace(name, cfg.ReportInterval).first;
  // The gap grows before it is used, and only when an event is sent. With a 1 hour interval and
  // factor 2, the waits are 2 hours, then 4, up to the maximum.
  gap->second = Grown(gap->second, cfg.Backoff.Factor, cfg.Backoff.Max);
  next = now + gap->second;
  log_.Info("Cellular bad signal backoff activated for {}, next report in {}", name, DurationText(gap->second));
}

std::optional<int32_t> CellularSignalEvents::parseRSRP(std::string_view s) {
  if (s.empty() || s == "N/A") return std::nullopt;
  Result<int64_t> v = Atoi(s);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

void CellularSignalEvents::checkSignalDrop(const std::string& name, const edge_model::CellularInfoResp& cell) {
  const auto& cfg = config_.CellularSignalDrop;
  if (!cfg.Enabled) return;
  const std::string& rat = cell.Cellular.RAT;
  // Values of different RATs are not compared: after a change, the current reading becomes a fresh
  // baseline.
  if (auto it = signalDropLastRAT_.find(name); it != signalDropLastRAT_.end() && it->second != rat) {
    log_.Info("RAT changed for {}: {} → {}, resetting signal drop state machine", name, it->second, rat);
    signalDropState_.erase(name);
    signalDropBaseline_.erase(name);
  }
  signalDropLastRAT_[name] = rat;

  const auto& lte = cell.Cellular.CellularInfoLTE.RSRP;
  const auto& nr = cell.Cellular.CellularInfoNR.RSRP;
  std::optional<std::string_view> text;
  if (rat == "5G") {
    text = nr;
  } else if (rat == "5G(NSA)" || rat == "LTE") {
    text = lte;
  } else if (lte != "N/A") {
    text = lte;
  } else if (nr != "N/A") {
    text = nr;
  }
  const std::optional<int32_t> value = text ? parseRSRP(*text) : std::nullopt;
  auto state = signalDropState_.find(name);
  // A gap in the values also ends a DROPPED state, and the next usable value only sets a baseline.
  if (!value) {
    if (state != signalDropState_.end()) {
      log_.Debug("RSRP N/A for {}, resetting signal drop state machine", name);
      signalDropState_.erase(state);
      signalDropBaseline_.erase(name);
    }
    return;
  }
  if (state == signalDropState_.end()) {
    signalDropState_[name] = std::string(kNormal);
    signalDropBaseline_[name] = *value;
    return;
  }
  int32_t& baseline = signalDropBaseline_[name];
  if (state->second == kNormal) {
    // Both are 32-bit: the difference fits 64 bits.
    const int64_t delta = int64_t{baseline} - *value;
    // The baseline follows each reading, so only a fall between successive readings counts. With a
    // threshold of 20, -80 to -105 raises an event, but -80, -90, -100 does not.
    if (delta < cfg.Threshold) {
      baseline = *value;
      return;
    }
    state->second = std::string(kDropped);
    const std::string message = fmt::format(event::kCellularSignalDropValue, name, baseline, *value, delta);
    helper::SendEvent(sink_, event::MakeEvent(event::kCellularSignalDrop, message));
    log_.Info("Signal drop detected for {}: {}", name, message);
    return;
  }
  // Recovery depends on the absolute level, not on the baseline. Until it is reached, further
  // falls raise no event; afterwards, the current value is the new baseline.
  if (*value >= cfg.NormalThreshold) {
    state->second = std::string(kNormal);
    baseline = *value;
    log_.Info("Signal drop cleared for {}: RSRP recovered to {} dBm (threshold {} dBm)", name, *value,
              cfg.NormalThreshold);
  }
}

}  // namespace orvel::agent::network
