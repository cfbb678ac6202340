// The conversion between the SDK's metric record and a Sparkplug B schema metric, in
// both directions: FormMetric for what the node reports, ReadWrittenValue for what a
// node command writes.
//
//   auto pb = sparkplugb::FormMetric({.Name = "cpu", .Type = "int16", .Value = int32_t{-2}});
//   // datatype 2, int_value 4294967294, timestamp now
//   auto [word, value] = sparkplugb::ReadWrittenValue(pb);   // "int16", int16_t{-2}
//
// Type words and value kinds (metric.h):
//   int8 int16 int32 uint8 uint16 uint32 -> int_value: any integer kind, two's complement
//       cut to 32 bits (signed kinds sign-extended first); floating kinds truncated toward
//       zero. No range check: "int8" 300 sends 300, "int8" -1 sends 4294967295.
//   int64 uint64 -> long_value: integers widened to 64 bits; floating kinds truncated.
//   float -> float_value: float as it is, double rounded; double -> double_value: double only.
//   boolean, string: that kind only. bytearray -> bytes_value: ToBytes of the value.
//   Any other value kind gives the field's zero value; an unknown word (compared exactly:
//   "Int32" is unknown) gives datatype 8 (UInt64) with long_value 0.
// Floating values outside the 64-bit range saturate, NaN gives 0.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"
#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::metric::sparkplugb {

using SchemaMetric = ::orvel::sdk::sparkplugb::Payload_Metric;

// A new schema metric holding `m`'s name, timestamp (now when 0), datatype and value.
// alias, the three flags, metadata and properties stay absent.
SchemaMetric FormMetric(const Metric& m);

// A written metric's value as a write handler receives it.
struct WrittenValue {
  std::string_view type;  // the datatype's type word; empty for numbers without one
  Value value;            // of the word's kind; monostate for the empty word
};

// The type word of `m`'s datatype and the value from that word's field, cut to the
// word's width ("int32" with int_value 4294967295 is int32_t{-1}); the zero value of the
// word's kind when the value is in another field, or absent.
WrittenValue ReadWrittenValue(const SchemaMetric& m);

}  // namespace orvel::sdk::metric::sparkplugb
