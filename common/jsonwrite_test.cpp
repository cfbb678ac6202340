/*
 * Checks that JSON written in pieces or cut short agrees with the text written whole, and that
 * 32-bit floats print in their shortest form. Many of the texts sit around escapes and multi-byte
 * characters, where a piece or a cut may end halfway through a sequence.
 */
#include "common/jsonwrite.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(JsonWriteTest, PiecesMakeTheSameTextAsAWhole) {
  // Escapes that straddle the 64 KiB pieces, and text that is not UTF-8.
  std::string big;
  // The mix has whole U+2028 characters, characters that need escaping, and sequences that break
  // off after two bytes.
  for (int i = 0; big.size() < 300'000; ++i) big += i % 7 == 0 ? "\xe2\x80\xa8" : i % 5 == 0 ? "<&>" : "ab\xe2\x80";
  const nlohmann::json values[] = {
      nlohmann::json::parse(R"({"b":[1,2.5,"x<y"],"a":{"n":null,"t":true}})"),
      nlohmann::json(big),
      nlohmann::json{{"k", std::string("bad \xff byte\xe2\x80\xa9")}},
      nlohmann::json::array(),
  };
  for (const auto& v : values) {
    std::string pieced;
    size_t pieces = 0;
    EXPECT_TRUE(JsonMarshalTo(v, [&](std::string_view p) {
      pieced.append(p);
      ++pieces;
      return true;
    }));
    EXPECT_EQ(pieced, JsonMarshal(v));
    // Only `big` is sure to outgrow one 64 KiB piece.
    if (v.is_string() && v.get<std::string>().size() > 100000) {
      EXPECT_GT(pieces, 1u);
    }
  }
  // A sink that refuses ends the writing.
  size_t calls = 0;
  // The first call returns true and the second false; a count of 2 shows that nothing more is
  // handed over after the refusal.
  EXPECT_FALSE(JsonMarshalTo(nlohmann::json(big), [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

TEST(JsonWriteTest, PrefixIsBoundedAndEndsOnACharacter) {
  EXPECT_EQ(JsonMarshalPrefix(nlohmann::json{{"a", 1}}, 7), R"({"a":1})");
  // The whole text is 8 bytes, one over the limit, so 7 are kept.
  EXPECT_EQ(JsonMarshalPrefix(nlohmann::json{{"a", 12}}, 7), R"({"a":12...)");
  EXPECT_EQ(JsonMarshalPrefix(nlohmann::json(std::string(1'000'000, 'x')), 10), "\"xxxxxxxxx...");
  // "é" is two bytes: a cut between them drops it whole.
  EXPECT_EQ(JsonMarshalPrefix(nlohmann::json("\xc3\xa9\xc3\xa9"), 4), "\"\xc3\xa9...");
  // The limit counts escaped bytes, so a cut may fall inside an escape.
  EXPECT_EQ(JsonMarshalPrefix(nlohmann::json("<"), 3), "\"\\u...");
}

TEST(JsonFloat32Test, WritesTheShortestFormOfTheFloat) {
  struct Case {
    float f;
    const char* text;
  } cases[] = {
      {12.3f, "12.3"},         // not the double 12.300000190734863
      {2599.998f, "2599.998"},
      {50.0f, "50"},           // whole numbers carry no fraction
      {0.0f, "0"},
      {1199.0f, "1199"},
      {33.333332f, "33.333332"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonMarshal(nlohmann::ordered_json(JsonFloat32(c.f))), c.text) << c.f;
  }
}

}  // namespace
}  // namespace orvel
