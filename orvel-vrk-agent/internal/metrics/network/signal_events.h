// CellularSignalEvents: the two cellular events computed from periodic readings of the
// daemon's cellular list. "Cellular bad signal detected" when a connected modem's
// rating is "None/Very Poor" or "Poor" in at least 80 % of a window of readings
// (`checkInterval` / `interval` of them), repeated while it lasts, first every
// `reportInterval`, then from `backoff.threshold` bad windows in a row at a gap that
// grows by `backoff.factor` up to `backoff.max`; and "Cellular Signal Drop Detected"
// when the RSRP falls by `cellularSignalDrop.threshold` dB or more between two readings
// (one event per drop, cleared once it is back at `normalThreshold` or above).
//
//   CellularSignalEvents signal(sink, cfg.Events, {});
//   signal.Seed(cellulars);                 // the interfaces known at the monitor's start
//   signal.handleSignalStrength();          // one reading; the monitor's signal thread
//                                           // calls it every `interval`
//
// Not thread-safe: one thread (the network monitor's signal thread) uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-vrk-agent/internal/config/config.h"
#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/metrics/network/timing.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::network {

class CellularSignalEvents {
 public:
  using CellularReader = std::function<Result<edge_model::CellularsInfoResp>()>;
  struct Options {
    const Timing* timing = nullptr;  // the clock; null: the steady clock
    CellularReader read_cellulars;   // empty: the daemon's cellular list
  };

  // `config` is the events section, copied.
  CellularSignalEvents(helper::MetricSink& sink, const config::EventsConfig& config, Options opts);

  // Every cellular interface known at the monitor's start gets an empty window, the gap
  // `reportInterval` and now as its next report time.
  void Seed(const edge_model::CellularsInfoResp& cellulars);

  // One reading of all cellular interfaces. A failed read changes nothing.
  void handleSignalStrength();

  // A decimal integer with an optional sign, within 32 bits; nothing for "", "N/A" or
  // anything else.
  static std::optional<int32_t> parseRSRP(std::string_view s);

 private:
  void checkSignalQuality(const std::string& name, const std::vector<std::string>& ratings);
  void resetSignalStrength(const std::string& name);
  void checkSignalDrop(const std::string& name, const edge_model::CellularInfoResp& cell);
  TimePoint Now() const;

  helper::MetricSink& sink_;
  const config::EventsConfig config_;
  const Options opts_;
  const log::Entry log_{"network"};

  std::map<std::string, std::vector<std::string>> signalStrengthMap_;
  std::map<std::string, int> badSignalCount_;
  std::map<std::string, TimePoint> nextEventTimeBadSignal_;
  std::map<std::string, Duration> backoffIntervalBadSignal_;
  std::map<std::string, std::string> signalDropState_;  // "NORMAL" or "DROPPED"
  std::map<std::string, int32_t> signalDropBaseline_;
  std::map<std::string, std::string> signalDropLastRAT_;
};

}  // namespace orvel::agent::network
