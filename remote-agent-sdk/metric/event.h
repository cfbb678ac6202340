// Event: what the node sends as the metric "telemetry/events" (a "string" metric whose
// value is the event's JSON text). Members in this order:
//
//   {"prvdName":"system","srcName":"cpu","tagName":"temperature","dataValue":81.5,
//    "ts":1765703400123000,"dataType":"","eventSeverity":"warning"}
//
// "dataType" is always written (empty), "eventSeverity" and "eventUser" only when they
// are not empty. `Ts` is in microseconds since the epoch.
//
// Plain values: thread safety is that of the standard types they hold.
#pragma once

#include <cstdint>
#include <string>

#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::metric {

struct Event {
  std::string PrvdName{};  // provider
  std::string SrcName{};   // source
  std::string TagName{};
  metric::Value Value{};
  std::int64_t Ts = 0;  // microseconds since the epoch
  std::string Type{};
  std::string EventSeverity{};
  std::string EventUser{};

  // The JSON text above: compact, "<", ">" and "&" escaped, a value in its JSON form
  // (numbers, booleans, texts; bytes as base64 text; no value as null).
  std::string MarshalJSON() const;
};

}  // namespace orvel::sdk::metric
