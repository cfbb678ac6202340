// Metric: the record in which the SDK keeps every metric that it reports or that the
// cloud may write; its dynamically typed value; the thirteen type words with their
// Sparkplug B datatype numbers; and ToBytes, which reads a hexadecimal text as bytes.
//
//   metric::Metric m{.Name = "system/cpuUsage", .Type = "float", .Value = 12.5f};
//   auto pb = metric::sparkplugb::FormMetric(m);   // datatype 9, float_value 12.5
//   metric::ToBytes(std::string("abc"));           // {0x0a, 0xbc}
//
// A value's kind is the alternative the variant holds. Integers of the native widths are
// the fixed-width kind of their size (`int` is int32_t, `long` int64_t here); pass
// fixed-width integers where the size matters. monostate is "no value"; Bytes is a byte
// string, which only "bytearray" could use and even it reads a text instead.
//
// Plain values: thread safety is that of the standard types they hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::sdk::metric {

using Bytes = std::vector<std::uint8_t>;

using Value = std::variant<std::monostate, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                           std::uint16_t, std::uint32_t, std::uint64_t, float, double, bool, std::string, Bytes>;

// Takes the value the cloud wrote and returns the value to report.
using WriteHandler = std::function<Value(const Value&)>;

struct Metric {
  std::string Name{};           // also the key of the node's metric table
  std::string Type{};           // a type word below
  metric::Value Value{};        // current value
  std::uint64_t Timestamp = 0;  // milliseconds since the epoch; 0: the time of conversion
  WriteHandler Func{};          // empty for metrics the cloud cannot write
};

// Sparkplug B datatype numbers of the type words.
inline constexpr std::uint32_t kDatatypeInt8 = 1;
inline constexpr std::uint32_t kDatatypeInt16 = 2;
inline constexpr std::uint32_t kDatatypeInt32 = 3;
inline constexpr std::uint32_t kDatatypeInt64 = 4;
inline constexpr std::uint32_t kDatatypeUInt8 = 5;
inline constexpr std::uint32_t kDatatypeUInt16 = 6;
inline constexpr std::uint32_t kDatatypeUInt32 = 7;
inline constexpr std::uint32_t kDatatypeUInt64 = 8;
inline constexpr std::uint32_t kDatatypeFloat = 9;
inline constexpr std::uint32_t kDatatypeDouble = 10;
inline constexpr std::uint32_t kDatatypeBoolean = 11;
inline constexpr std::uint32_t kDatatypeString = 12;
inline constexpr std::uint32_t kDatatypeBytes = 17;

// The value field of a schema metric that a type word fills.
enum class ValueField { kInt, kLong, kFloat, kDouble, kBoolean, kString, kBytes };

struct TypeWord {
  std::string_view word;  // "int8", ..., "bytearray"
  std::uint32_t datatype;
  ValueField field;
  // For the integer words: the width in bits the value has, and whether it is signed.
  int bits;
  bool is_signed;
};

// The entry of `word`, compared exactly (case and length); nullptr for any other word.
const TypeWord* LookupTypeWord(std::string_view word);
// The entry whose datatype is `datatype`; nullptr for numbers no type word has.
const TypeWord* LookupDatatype(std::uint32_t datatype);

// The value in its default text form, for log lines: numbers in their shortest exact
// form, booleans "true"/"false", texts bare, bytes "[1 2 3]", no value "<nil>".
std::string ValueText(const Value& value);

// A text of hexadecimal digits (either case; an odd count gets a leading "0") as bytes.
// Anything but a text, and a text with any other character, gives no bytes.
Bytes ToBytes(const Value& value);

}  // namespace orvel::sdk::metric
