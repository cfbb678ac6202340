#include "common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(Utf8Test, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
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
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(ToValidUtf8(c.text), c.repaired);
  }
}

}  // namespace
}  // namespace orvel
