/*
 * Table-driven checks of the UTF-8 functions, one table per test. The first runs the validator and
 * the repair on the same rows, so their views of well-formedness cannot drift apart unnoticed. The
 * others cover decoding of the first character and cutting at a byte limit.
 */
#include "common/utf8.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(Utf8Test, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  // Literals are split after \xFF because the hex escape would otherwise take the b as another
  // digit.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                                      // U+10FFFF
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, three bytes
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"x\xE2\x82", false, "x\xEF\xBF\xBD\xEF\xBF\xBD"},                // cut short at the end
  };
  for (const Case& c : cases) {
    // Names the row in a failure, as all rows share the same expectations.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(ToValidUtf8(c.text), c.repaired);
  }
}

TEST(Utf8Test, FirstRuneDecodesOnlyAWellFormedSequence) {
  // The x after C2 A0 shows that bytes past the first sequence are ignored: 0x02 << 6 | 0x20 gives
  // 0xA0.
  const std::pair<std::string, char32_t> cases[] = {
      {"a", U'a'},          {"\xC2\xA0x", 0xA0},  {"\xE3\x80\x80", 0x3000}, {"\xF0\x9F\x98\x80", 0x1F600},
      {"", 0xFFFD},         {"\x80", 0xFFFD},      {"\xC0\xA0", 0xFFFD},  // an overlong space is no space
      {"\xE2\x80", 0xFFFD},  // cut short
  };
  for (const auto& [text, rune] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(Utf8FirstRune(text), rune);
  }
}

TEST(Utf8Test, PrefixLengthLeavesACutCharacterOutWhole) {
  struct Case {
    std::string text;
    size_t max;
    size_t length;
  };
  // With F0 9F 98 80 and max 3, the scan starts at index 3 and takes all three permitted steps
  // back to 0. With max 4 it meets z and stops at once.
  const Case cases[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {"a\xC3\xA9", 2, 1},                 // é would be cut after its lead byte
      {"a\xC3\xA9", 3, 3},
      {"\xF0\x9F\x98\x80z", 3, 0},        // a four-byte character cut at each point
      {"\xF0\x9F\x98\x80z", 1, 0},
      {"\xF0\x9F\x98\x80z", 4, 4},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
    EXPECT_EQ(Utf8PrefixLength(c.text, c.max), c.length);
  }
}

}  // namespace
}  // namespace orvel
