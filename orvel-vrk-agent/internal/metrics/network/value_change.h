// The change test of the network collectors: a metric is sent only when its new value
// differs from the last value the SDK holds for it. A name the SDK does not know (not in
// the registered set, or the node not running) is logged and counts as unchanged, so it
// is never sent this way.
//
//   if (isValueChanged(sink, log, "network/route", std::string("[\"LAN1\"]"))) send(...);
//
// Safe from any thread (the SDK guards its metric cache).
#pragma once

#include <string>

#include "orvel-vrk-agent/internal/helper/metric_sink.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::network {

// Both absent: equal; one absent: not. Two texts, 32-bit signed integers, unsigned 64-bit
// integers, 64-bit floats (IEEE comparison) or booleans compare as such; anything else
// by the two values' default text forms.
bool valuesEqual(const sdk::remoteagent::Value& a, const sdk::remoteagent::Value& b);

// False, after logging "failed to get metric %s: %v" at error level, when the SDK has no
// value for `name`.
bool isValueChanged(const helper::MetricSink& sink, const log::Entry& log, const std::string& name,
                    const sdk::remoteagent::Value& value);

}  // namespace orvel::agent::network
