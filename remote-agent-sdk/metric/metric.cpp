#include "remote-agent-sdk/metric/metric.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvel::sdk::metric {
namespace {

constexpr std::array<TypeWord, 13> kTypeWords = {{
    {"int8", kDatatypeInt8, ValueField::kInt, 8, true},
    {"int16", kDatatypeInt16, ValueField::kInt, 16, true},
    {"int32", kDatatypeInt32, ValueField::kInt, 32, true},
    {"int64", kDatatypeInt64, ValueField::kLong, 64, true},
    {"uint8", kDatatypeUInt8, ValueField::kInt, 8, false},
    {"uint16", kDatatypeUInt16, ValueField::kInt, 16, false},
    {"uint32", kDatatypeUInt32, ValueField::kInt, 32, false},
    {"uint64", kDatatypeUInt64, ValueField::kLong, 64, false},
    {"float", kDatatypeFloat, ValueField::kFloat, 0, false},
    {"double", kDatatypeDouble, ValueField::kDouble, 0, false},
    {"boolean", kDatatypeBoolean, ValueField::kBoolean, 0, false},
    {"string", kDatatypeString, ValueField::kString, 0, false},
    {"bytearray", kDatatypeBytes, ValueField::kBytes, 0, false},
}};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const TypeWord* LookupTypeWord(std::string_view word) {
  for (const TypeWord& t : kTypeWords) {
    if (t.word == word) return &t;
  }
  return nullptr;
}

const TypeWord* LookupDatatype(std::uint32_t datatype) {
  for (const TypeWord& t : kTypeWords) {
    if (t.datatype == datatype) return &t;
  }
  return nullptr;
}

Bytes ToBytes(const Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return {};
  // An odd count reads as if a "0" led it: "abc" is 0a bc.
  const bool odd = text->size() % 2 != 0;
  Bytes out;
  out.reserve((text->size() + 1) / 2);
  int high = odd ? 0 : -1;
  for (char c : *text) {
    int d = HexDigit(c);
    if (d < 0) return {};
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return out;
}

std::string ValueText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return fmt::format("[{}]", fmt::join(v, " "));
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          return fmt::format("{}", static_cast<int>(v));
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace orvel::sdk::metric
