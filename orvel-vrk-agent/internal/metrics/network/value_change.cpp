/*
 * Decides whether a metric's new value differs from the last one the sink returns, comparing
 * same-typed values directly and others by their text.
 */
#include "orvel-vrk-agent/internal/metrics/network/value_change.h"

#include <variant>

namespace orvel::agent::network {

bool valuesEqual(const sdk::remoteagent::Value& a, const sdk::remoteagent::Value& b) {
  const bool noA = std::holds_alternative<std::monostate>(a);
  const bool noB = std::holds_alternative<std::monostate>(b);
  if (noA || noB) return noA && noB;
  const bool typed = std::holds_alternative<std::string>(a) || std::holds_alternative<int32_t>(a) ||
                     std::holds_alternative<uint64_t>(a) || std::holds_alternative<double>(a) ||
                     std::holds_alternative<bool>(a);
  // Doubles follow ==, so NaN differs even from itself and counts as changed each time. A signed
  // 32-bit and an unsigned 64-bit integer differ in index and go on to the text comparison.
  if (typed && a.index() == b.index()) return a == b;
  return sdk::metric::ValueText(a) == sdk::metric::ValueText(b);
}

bool isValueChanged(const helper::MetricSink& sink, const log::Entry& log, const std::string& name,
                    const sdk::remoteagent::Value& value) {
  Result<sdk::remoteagent::ReportedMetric> last = sink.GetMetric(name);
  if (!last) {
    log.Error("failed to get metric {}: {}", name, last.error());
    return false;
  }
  return !valuesEqual(last->Value, value);
}

}  // namespace orvel::agent::network
