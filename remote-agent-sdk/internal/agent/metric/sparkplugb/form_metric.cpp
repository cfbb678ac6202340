/*
 * Converts an SDK metric into a Sparkplug B protobuf metric and reads a typed value back out of
 * one. Both directions start from a type table entry, found by word going out and by datatype
 * number coming in; its field member picks the protobuf value field to set or read. Outgoing
 * numbers for the integer fields are first brought to one 64-bit pattern and then cut to the
 * field. Incoming patterns are cut once more to the word's own width, so an oversized value wraps
 * instead of failing.
 */
#include "remote-agent-sdk/internal/agent/metric/sparkplugb/form_metric.h"

#include <cfloat>
#include <cmath>
#include <concepts>
#include <limits>
#include <string>
#include <type_traits>

#include "remote-agent-sdk/internal/agent/proto/payload.h"

namespace orvel::sdk::metric::sparkplugb {
namespace {

// Truncates toward zero into 64 bits: negative values as two's complement of their
// signed form, others as unsigned, each saturating at its range's end; NaN is 0.
std::uint64_t TruncateTo64(double d) {
  if (std::isnan(d)) return 0;
  double t = std::trunc(d);
  // A value such as -0.5 truncates to negative zero, which is not below 0, so it takes the
  // unsigned path and gives 0.
  if (t < 0) {
    // -2^63 is exactly representable; anything at or below it saturates.
    if (t <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
      return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    }
    // The step through int64_t is needed because converting a negative double straight to an
    // unsigned type is undefined. For -3.9, t is -3 and the result is 18446744073709551613.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
  }
  // 2^64 is exactly representable; anything at or above it saturates.
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

// std::integral also accepts bool, so it is excluded here; otherwise Widen would turn true into 1
// instead of 0.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// The 64-bit two's-complement form of any integer or floating value; 0 for other kinds.
std::uint64_t Widen(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (Integer<T> && std::is_signed_v<T>) {
          return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
        } else if constexpr (Integer<T>) {
          return static_cast<std::uint64_t>(x);
        } else if constexpr (std::floating_point<T>) {
          return TruncateTo64(static_cast<double>(x));
        } else {
          return 0;
        }
      },
      v);
}

float ToFloat(const Value& v) {
  if (const auto* f = std::get_if<float>(&v)) return *f;
  if (const auto* d = std::get_if<double>(&v)) {
    // Beyond float's range the conversion is undefined in C++; IEEE rounding gives
    // infinity there, and so do we.
    if (std::isfinite(*d) && std::fabs(*d) > FLT_MAX) return *d > 0 ? HUGE_VALF : -HUGE_VALF;
    // Infinities and NaN arrive here too, since isfinite is false for them, and they have float
    // counterparts.
    return static_cast<float>(*d);
  }
  return 0;
}

// Matches the exact kind only, without conversion: Get<double> on a float holding 1.5 gives 0.0.
template <class T>
T Get(const Value& v) {
  const T* x = std::get_if<T>(&v);
  return x != nullptr ? *x : T{};
}

// The low `bits` of `raw` as the integer kind of that width and signedness.
Value IntegerOfWidth(std::uint64_t raw, int bits, bool is_signed) {
  // Each signed case cuts to the unsigned type of the same width first and then reinterprets the
  // sign bit. A raw 300 is 0x12C, whose low byte 0x2C gives 44; a raw 4294967295 at 32 bits gives
  // -1.
  switch (bits) {
    case 8:
      if (is_signed) return static_cast<std::int8_t>(static_cast<std::uint8_t>(raw));
      return static_cast<std::uint8_t>(raw);
    case 16:
      if (is_signed) return static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
      return static_cast<std::uint16_t>(raw);
    case 32:
      if (is_signed) return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
      return static_cast<std::uint32_t>(raw);
    default:
      if (is_signed) return static_cast<std::int64_t>(raw);
      return raw;
  }
}

}  // namespace

SchemaMetric FormMetric(const Metric& m) {
  SchemaMetric pb;
  pb.set_name(m.Name);
  pb.set_timestamp(m.Timestamp != 0 ? m.Timestamp : proto::CurrentTimestamp());
  const TypeWord* type = LookupTypeWord(m.Type);
  if (type == nullptr) {
    pb.set_datatype(kDatatypeUInt64);
    pb.set_long_value(0);
    return pb;
  }
  pb.set_datatype(type->datatype);
  switch (type->field) {
    // Keeps the low 32 bits of the widened value: int16 with -2 widens to 18446744073709551614 and
    // is sent as 4294967294.
    case ValueField::kInt: pb.set_int_value(static_cast<std::uint32_t>(Widen(m.Value))); break;
    case ValueField::kLong: pb.set_long_value(Widen(m.Value)); break;
    case ValueField::kFloat: pb.set_float_value(ToFloat(m.Value)); break;
    case ValueField::kDouble: pb.set_double_value(Get<double>(m.Value)); break;
    case ValueField::kBoolean: pb.set_boolean_value(Get<bool>(m.Value)); break;
    case ValueField::kString: pb.set_string_value(Get<std::string>(m.Value)); break;
    case ValueField::kBytes: {
      Bytes b = ToBytes(m.Value);
      pb.set_bytes_value(std::string(b.begin(), b.end()));
      break;
    }
  }
  return pb;
}

WrittenValue ReadWrittenValue(const SchemaMetric& m) {
  const TypeWord* type = m.has_datatype() ? LookupDatatype(m.datatype()) : nullptr;
  if (type == nullptr) return {"", std::monostate{}};
  using Case = SchemaMetric::ValueCase;
  const Case in = m.value_case();
  switch (type->field) {
    case ValueField::kInt:
      // A value held in another field counts as 0 but still passes through IntegerOfWidth, so the
      // handler gets the word's own integer kind.
      return {type->word, IntegerOfWidth(in == Case::kIntValue ? m.int_value() : 0, type->bits, type->is_signed)};
    case ValueField::kLong:
      return {type->word, IntegerOfWidth(in == Case::kLongValue ? m.long_value() : 0, 64, type->is_signed)};
    case ValueField::kFloat: return {type->word, in == Case::kFloatValue ? m.float_value() : 0.0f};
    case ValueField::kDouble: return {type->word, in == Case::kDoubleValue ? m.double_value() : 0.0};
    case ValueField::kBoolean: return {type->word, in == Case::kBooleanValue && m.boolean_value()};
    case ValueField::kString:
      return {type->word, in == Case::kStringValue ? m.string_value() : std::string()};
    case ValueField::kBytes: {
      if (in != Case::kBytesValue) return {type->word, Bytes{}};
      const std::string& b = m.bytes_value();
      return {type->word, Bytes(b.begin(), b.end())};
    }
  }
  // Each case above returns, so control gets here only if the field holds a value outside those
  // cases.
  return {"", std::monostate{}};
}

}  // namespace orvel::sdk::metric::sparkplugb
