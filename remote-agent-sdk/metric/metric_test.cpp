#include "remote-agent-sdk/metric/metric.h"

#include <gtest/gtest.h>

namespace orvel::sdk::metric {
namespace {

TEST(ToBytes, HexTexts) {
  struct Case {
    Value in;
    Bytes want;
  };
  const Case cases[] = {
      {std::string("0102"), {0x01, 0x02}},
      {std::string("102"), {0x01, 0x02}},  // odd: a leading 0
      {std::string("abc"), {0x0a, 0xbc}},
      {std::string("ABCDEF"), {0xab, 0xcd, 0xef}},
      {std::string("f"), {0x0f}},
      {std::string(""), {}},
      {std::string("xyz"), {}},
      {std::string("01 2"), {}},
      {std::string("0g"), {}},
      {Bytes{0x01, 0x02}, {}},  // a byte string is not a text
      {std::int32_t{12}, {}},
      {std::monostate{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToBytes(c.in), c.want) << c.in.index();
}

TEST(ValueText, DefaultForms) {
  struct Case {
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {std::monostate{}, "<nil>"},
      {std::int8_t{-5}, "-5"},
      {std::uint8_t{200}, "200"},
      {std::int64_t{-9007199254740993}, "-9007199254740993"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {true, "true"},
      {std::string("a b"), "a b"},
      {Bytes{1, 2, 255}, "[1 2 255]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.in), c.want) << c.in.index();
}

TEST(TypeWords, ExactWordsAndDatatypes) {
  const std::pair<std::string_view, std::uint32_t> words[] = {
      {"int8", 1},   {"int16", 2}, {"int32", 3},   {"int64", 4},    {"uint8", 5},   {"uint16", 6},     {"uint32", 7},
      {"uint64", 8}, {"float", 9}, {"double", 10}, {"boolean", 11}, {"string", 12}, {"bytearray", 17},
  };
  for (auto [word, datatype] : words) {
    const TypeWord* t = LookupTypeWord(word);
    ASSERT_NE(t, nullptr) << word;
    EXPECT_EQ(t->datatype, datatype);
    const TypeWord* back = LookupDatatype(datatype);
    ASSERT_NE(back, nullptr) << datatype;
    EXPECT_EQ(back->word, word);
  }
  for (std::string_view unknown : {"Int32", "INT8", "int8 ", "bool", "bytes", ""}) {
    EXPECT_EQ(LookupTypeWord(unknown), nullptr) << unknown;
  }
  for (std::uint32_t unknown : {0u, 13u, 16u, 18u, 4294967295u}) EXPECT_EQ(LookupDatatype(unknown), nullptr);
}

}  // namespace
}  // namespace orvel::sdk::metric
