// Builders of Sparkplug B payloads and schema metrics, and the SDK's millisecond clock.
// A payload's fields are optional on the wire: what a builder does not set is absent
// from the encoded message, and what it sets to false or zero is present with that value.
//
//   auto birth = proto::NBirthPayload("", ts, bdseq, std::nullopt);  // "bdSeq" first
//   *birth.add_metrics() = metric::sparkplugb::FormMetric(m);         // then the node's
//   auto death = proto::NDeathPayload(0, bdseq);                       // "now", uuid "myuuid"
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"

namespace orvel::sdk::proto {

// The birth and death certificates' metric name.
inline constexpr std::string_view kBdSeqMetric = "bdSeq";

// Now in milliseconds since the Unix epoch (truncated).
std::uint64_t CurrentTimestamp();

// A schema metric with name, datatype, the three flags (present even when false) and
// `ts` as timestamp (now when 0). No value: the caller sets one.
sparkplugb::Payload_Metric NewMetric(std::string_view name, std::uint32_t dataType, bool isHistorical,
                                     bool isTransient, bool isNull, std::uint64_t ts);

// A payload without metrics: timestamp `ts` (now when 0), `seq` only when given.
sparkplugb::Payload Payload(std::optional<std::uint64_t> seq, std::uint64_t ts);

// The node birth: `uuid`, one UInt64 metric "bdSeq" holding `bdSeq` (timestamp `ts`, or
// now when 0), the payload timestamp `ts` exactly as given, and `seq` when given. The
// caller appends the node's other metrics.
sparkplugb::Payload NBirthPayload(std::string_view uuid, std::uint64_t ts, std::uint64_t bdSeq,
                                  std::optional<std::uint64_t> seq);

// The node death: the same "bdSeq" metric, timestamp `ts` as given, uuid "myuuid" and no
// `seq` (a death is never numbered).
sparkplugb::Payload NDeathPayload(std::uint64_t ts, std::uint64_t bdSeq);

}  // namespace orvel::sdk::proto
