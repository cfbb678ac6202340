/*
 * Pins down two ways of reading JSON and the exact error texts they give. The first tests pass
 * small records through ParseJson and JsonRecord, which looks members up by name; the later ones
 * use ParseJsonNode and JsonStructReader, which apply members in the order they stand. The table
 * tests parse each text first, so bad syntax is told apart from a wrong type. Messages are
 * compared whole, so a change of wording in the readers has to be made here too.
 */
#include "common/jsonread.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

struct Info {
  std::string serial;
  bool secure = false;
  int64_t size = 0;
  std::vector<std::string> tags;
};

// The record lives only for this one expression and refers to `j` without copying it, which is
// enough because Finish returns the Status by value.
Status Read(const nlohmann::json& j, Info& out) {
  return JsonRecord(j, "Info")
      .Field("serialNumber", out.serial)
      .Field("secureBoot", out.secure)
      .Field("size", out.size)
      .Field("tags", out.tags)
      .Finish();
}

TEST(JsonReadTest, ExactThenCaseInsensitiveUnknownIgnoredNullIsZero) {
  // The exact name stands second and must still beat "SERIALNUMBER", while "SecureBoot" has no
  // exact rival and is found by the case-insensitive match.
  auto doc = ParseJson(R"({"SERIALNUMBER":"x","serialNumber":"exact","SecureBoot":true,"size":null,"extra":1})");
  ASSERT_TRUE(doc);
  Info info;
  // Starts at 7 rather than 0, so that a reader writing zero for null would be caught.
  info.size = 7;
  ASSERT_TRUE(Read(*doc, info));
  EXPECT_EQ(info.serial, "exact");
  EXPECT_TRUE(info.secure);
  EXPECT_EQ(info.size, 7);  // null leaves the value as it was
}

TEST(JsonReadTest, WrongTypeFailsWholeRead) {
  // Where the type alone would not explain the failure, the number itself is quoted: 1.5 has a
  // fraction, and 9223372036854775808 is one above the largest int64_t. A wrong element in a list
  // is reported against the list's member but asks for the element's type, so [1] in "tags" wants
  // a text, not a list of texts.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"serialNumber":5})", "json: cannot read a number into field Info.serialNumber (a text)"},
      {R"({"size":"5"})", "json: cannot read a text into field Info.size (a whole number)"},
      {R"({"size":1.5})", "json: cannot read the number 1.5 into field Info.size (a whole number)"},
      {R"({"size":9223372036854775808})",
       "json: cannot read the number 9223372036854775808 into field Info.size (a whole number)"},
      {R"({"tags":[1]})", "json: cannot read a number into field Info.tags (a text)"},
      {R"({"serialNumber":true})", "json: cannot read true/false into field Info.serialNumber (a text)"},
      {R"({"secureBoot":"yes"})", "json: cannot read a text into field Info.secureBoot (a true/false value)"},
      {R"({"tags":{}})", "json: cannot read an object into field Info.tags (a list of texts)"},
      {R"([1,2])", "json: cannot read an array into an object"},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.text);
    ASSERT_TRUE(doc) << c.text;
    Info info;
    auto st = Read(*doc, info);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// A request keeps "not given" (absent or null) apart from an empty or zero value.
TEST(JsonReadTest, OptionalMembers) {
  struct Req {
    std::optional<std::string> name;
    std::optional<bool> on;
    std::optional<int64_t> count;
    std::optional<std::vector<std::string>> list;
  };
  auto read = [](const char* text, Req& r) {
    auto doc = ParseJson(text);
    // EXPECT, because ASSERT returns without a value and cannot stand in a lambda that returns a
    // Status.
    EXPECT_TRUE(doc) << text;
    return JsonRecord(*doc, "Req")
        .Field("name", r.name)
        .Field("on", r.on)
        .Field("count", r.count)
        .Field("list", r.list)
        .Finish();
  };
  Req absent;
  ASSERT_TRUE(read(R"({"name":null,"list":null})", absent));
  // Two members are null and two are absent, and both ways must end in nullopt. The test is of
  // presence, not of the values held.
  EXPECT_FALSE(absent.name || absent.on || absent.count || absent.list);

  Req empty;
  ASSERT_TRUE(read(R"({"name":"","on":false,"COUNT":0,"list":[]})", empty));
  // An empty optional equals no plain value, so these comparisons also prove that each member was
  // set.
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.on, false);
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.list, std::vector<std::string>{});

  Req bad;
  auto st = read(R"({"count":"1"})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot read a text into field Req.count (a whole number)");
  EXPECT_FALSE(bad.count);
}

TEST(JsonReadTest, ParseErrors) {
  EXPECT_EQ(ParseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("hello").error().message(), "invalid character 'h' looking for beginning of value");
  // The syntax is valid, but a double ends near 1.8e308. The parse itself fails, before any record
  // is involved, so the message names no field.
  EXPECT_EQ(ParseJson(R"({"ratio":1e400})").error().message(),
            "json: cannot read the out-of-range number 1e400 into a number");
  EXPECT_TRUE(ParseJson("null").has_value());
  Info info;
  EXPECT_TRUE(Read(*ParseJson("null"), info));
}

TEST(JsonReadTest, NestingDepth) {
  // The limit is 3 and only deeper texts count, so exactly three levels give false. In the third
  // text an escaped quote precedes the brackets: a scan that took it for the end of the string
  // would count them and give true.
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,{"b":2}]})", false},          // three levels
      {R"([[[[1]]]])", true},                   // four
      {R"({"a":"[[[[[[","b":"\"[[[["})", false},  // brackets in texts do not count
      {R"(]]]][[[)", false},                    // closing first never goes below zero
      {"", false},
  };
  for (const auto& [text, deeper] : cases) EXPECT_EQ(JsonDeeperThan(text, 3), deeper) << text;
}

// ---- In document order ----

TEST(ParseJsonNodeTest, KeepsDuplicatesInDocumentOrder) {
  auto doc = ParseJsonNode(R"({"a":1,"A":{"x":[true,null,"s"]},"a":-2.5e1})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // A map would fold the two "a" members into one; here both stay, with "A" between them as a
  // member of its own. The last number keeps its literal, -2.5e1, and is not turned into -25.
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "a");
  EXPECT_EQ(doc->members[0].second.text, "1");
  EXPECT_EQ(doc->members[1].second.members[0].second.items.size(), 3u);
  EXPECT_EQ(doc->members[2].second.text, "-2.5e1");
}

TEST(ParseJsonNodeTest, ErrorsAndRepairs) {
  EXPECT_EQ(ParseJsonNode("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJsonNode("{\"a\":").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJsonNode("x").error().message(), "invalid character 'x' looking for beginning of value");
  EXPECT_FALSE(ParseJsonNode("{} x").has_value());
  // Bracket 10001 must be refused before the missing closing brackets are noticed, or the message
  // would be about the end of input. Exactly 10000 levels still parse.
  EXPECT_EQ(ParseJsonNode(std::string(10001, '[')).error().message(), "exceeded max depth");
  EXPECT_TRUE(ParseJsonNode(std::string(10000, '[') + std::string(10000, ']')).has_value());

  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  auto bad_utf8 = ParseJsonNode(
      "\"a\xff"
      "b\xc0\x80\"");
  ASSERT_TRUE(bad_utf8.has_value());
  // Each bad byte gets its own U+FFFD: 0xff is never valid, 0xc0 cannot start a character, and
  // 0x80 is then left without a start.
  EXPECT_EQ(bad_utf8->text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonStructReaderTest, LaterWinsNullSkipsFirstTypeErrorReported) {
  std::string name;
  int32_t size = 7;
  bool flag = false;
  JsonStructReader r("Rec");
  r.String("name", name).Int32("size", size).Bool("flag", flag);
  // "NAME" also matches the bound `name` and comes later, so "b" replaces "a"; JsonRecord would
  // have kept the exact match.
  auto doc = ParseJsonNode(R"({"name":"a","NAME":"b","size":null,"flag":true,"unknown":[1]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(r.Read(*doc).has_value());
  EXPECT_EQ(name, "b");
  EXPECT_EQ(size, 7);
  EXPECT_TRUE(flag);

  // 1e3 is whole in value but is refused for its exponent, and 2147483648 is one above the largest
  // int32_t. With two wrong types the document's order decides, so "flag" is reported although
  // "name" was bound first.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"size":"1"})", "json: cannot read a text into field Rec.size (a 32-bit whole number)"},
      {R"({"size":1.5})", "json: cannot read the number 1.5 into field Rec.size (a 32-bit whole number)"},
      {R"({"size":2147483648})", "json: cannot read the number 2147483648 into field Rec.size (a 32-bit whole number)"},
      {R"({"size":1e3})", "json: cannot read the number 1e3 into field Rec.size (a 32-bit whole number)"},
      {R"({"flag":1,"name":2})", "json: cannot read a number into field Rec.flag (a true/false value)"},
      {R"([])", "json: cannot read an array into an object"},
  };
  for (const Case& c : cases) {
    // A reader remembers its first error, so each case gets a new one.
    JsonStructReader r2("Rec");
    r2.String("name", name).Int32("size", size).Bool("flag", flag);
    auto d = ParseJsonNode(c.json);
    ASSERT_TRUE(d.has_value()) << c.json;
    auto st = r2.Read(*d);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.error);
  }
  JsonStructReader r3("Rec");
  r3.Int32("size", size);
  // The lowest 32-bit value must still fit.
  ASSERT_TRUE(r3.Read(*ParseJsonNode(R"({"size":-2147483648})")).has_value());
  EXPECT_EQ(size, -2147483648);
}

}  // namespace
}  // namespace orvel
