#include "ov-connect-mgmt/util/output.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace orvel::ocm::util {
namespace {

TEST(Utf8Test, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"eth0", true},
      {"modem\xE2\x80\x99s", true},         // U+2019
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
      {"\xFF", false},                      // never a UTF-8 byte
      {"\xC0\xAF", false},                  // overlong "/"
      {"\xE0\x80\xAF", false},              // overlong
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // past U+10FFFF
      {"\xE2\x80", false},                  // cut short
      {"a\x80", false},                     // lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(CStrToStringTest, StopsAtTheFieldsWidth) {
  // A heap block of exactly the field's size, so reading past it is caught by ASan.
  auto field = std::make_unique<char[]>(8);
  std::memcpy(field.get(), "abcdefgh", 8);
  EXPECT_EQ(c_str_to_string(field.get(), 8), "abcdefgh");
  field[3] = '\0';
  EXPECT_EQ(c_str_to_string(field.get(), 8), "abc");
  field[0] = '\xFF';
  EXPECT_EQ(c_str_to_string(field.get(), 8), "");
  // An array, even a full one, takes the bounded form.
  struct {
    char name[4] = {'w', 'x', 'y', 'z'};
    char next[4] = {'n', 'e', 'x', 't'};
  } record;
  EXPECT_EQ(c_str_to_string(record.name), "wxyz");
}

TEST(CStrToStringTest, LibraryTexts) {
  EXPECT_EQ(c_str_to_string(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(c_str_to_string("No such interface"), "No such interface");
  EXPECT_EQ(c_str_to_string("bad\xC3("), "");
}

}  // namespace
}  // namespace orvel::ocm::util
