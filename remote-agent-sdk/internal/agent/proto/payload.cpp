/*
 * Builds the protobuf payloads and metrics a node sends. NewMetric and Payload replace a timestamp
 * of 0 with the current time; birth and death set their payload timestamp themselves, so there a 0
 * stays. Both certificates get their first metric from the same helper, which goes through
 * NewMetric.
 */
#include "remote-agent-sdk/internal/agent/proto/payload.h"

#include <chrono>
#include <string>

#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::proto {

std::uint64_t CurrentTimestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

sparkplugb::Payload_Metric NewMetric(std::string_view name, std::uint32_t dataType, bool isHistorical,
                                     bool isTransient, bool isNull, std::uint64_t ts) {
  sparkplugb::Payload_Metric m;
  m.set_name(std::string(name));
  m.set_timestamp(ts != 0 ? ts : CurrentTimestamp());
  m.set_datatype(dataType);
  m.set_is_historical(isHistorical);
  m.set_is_transient(isTransient);
  m.set_is_null(isNull);
  return m;
}

sparkplugb::Payload Payload(std::optional<std::uint64_t> seq, std::uint64_t ts) {
  sparkplugb::Payload p;
  p.set_timestamp(ts != 0 ? ts : CurrentTimestamp());
  // A seq of 0 is a real number on the wire, so absence is told by the optional and not by the
  // value.
  if (seq) p.set_seq(*seq);
  return p;
}

namespace {

sparkplugb::Payload_Metric BdSeqMetric(std::uint64_t ts, std::uint64_t bdSeq) {
  sparkplugb::Payload_Metric m = NewMetric(kBdSeqMetric, metric::kDatatypeUInt64, false, false, false, ts);
  m.set_long_value(bdSeq);
  return m;
}

}  // namespace

sparkplugb::Payload NBirthPayload(std::string_view uuid, std::uint64_t ts, std::uint64_t bdSeq,
                                  std::optional<std::uint64_t> seq) {
  sparkplugb::Payload p;
  p.set_uuid(std::string(uuid));
  *p.add_metrics() = BdSeqMetric(ts, bdSeq);
  // With ts 0 the payload is stamped 0 while its bdSeq metric above carries the current time.
  p.set_timestamp(ts);
  if (seq) p.set_seq(*seq);
  return p;
}

sparkplugb::Payload NDeathPayload(std::uint64_t ts, std::uint64_t bdSeq) {
  sparkplugb::Payload p;
  *p.add_metrics() = BdSeqMetric(ts, bdSeq);
  p.set_timestamp(ts);
  p.set_uuid("myuuid");
  return p;
}

}  // namespace orvel::sdk::proto
