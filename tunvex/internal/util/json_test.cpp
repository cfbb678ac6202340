/*
 * Pins the observable behaviour of the JSON parser and of the reader that fills variables from its
 * tree. Parser cases inspect the node tree or the exact error text. Reader cases bind variables,
 * parse an object and pass the tree to Read, then check either the variables or the wording of the
 * error.
 */
#include "tunvex/internal/util/json.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel::tunvex::util {
namespace {

TEST(ParseJsonNodeTest, KeepsDuplicatesInDocumentOrder) {
  auto doc = ParseJsonNode(R"({"a":1,"A":{"x":[true,null,"s"]},"a":-2.5e1})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "a");
  EXPECT_EQ(doc->members[0].second.text, "1");
  // "A" stays a member of its own beside "a": the parser does not fold case, matching names is
  // left to StructReader.
  EXPECT_EQ(doc->members[1].second.members[0].second.items.size(), 3u);
  EXPECT_EQ(doc->members[2].second.text, "-2.5e1");
}

TEST(ParseJsonNodeTest, ErrorsAndRepairs) {
  EXPECT_EQ(ParseJsonNode("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJsonNode("{\"a\":").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJsonNode("x").error().message(), "invalid character 'x' looking for beginning of value");
  EXPECT_FALSE(ParseJsonNode("{} x").has_value());
  EXPECT_EQ(ParseJsonNode(std::string(10001, '[')).error().message(), "exceeded max depth");
  // The limit is inclusive: 10000 nested arrays parse. The 10001 brackets above are also unclosed,
  // yet the depth error is the one reported.
  EXPECT_TRUE(ParseJsonNode(std::string(10000, '[') + std::string(10000, ']')).has_value());

  // The literal is split because a hex escape takes every hex digit after it, and b is one. C0 80
  // is an overlong form, so each of its two bytes becomes its own U+FFFD.
  auto bad_utf8 = ParseJsonNode("\"a\xff" "b\xc0\x80\"");
  ASSERT_TRUE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8->text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StructReaderTest, LaterWinsNullSkipsFirstTypeErrorReported) {
  std::string name;
  int32_t size = 7;
  bool flag = false;
  StructReader r("Rec", "pkg.Rec");
  r.String("name", name).Int32("size", size).Bool("flag", flag);
  auto doc = ParseJsonNode(R"({"name":"a","NAME":"b","size":null,"flag":true,"unknown":[1]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(r.Read(*doc).has_value());
  EXPECT_EQ(name, "b");
  EXPECT_EQ(size, 7);
  EXPECT_TRUE(flag);

  // 2147483648 is one above the int32 maximum, and 1e3 is refused although its value is whole.
  // With two wrong members the document's order decides: flag is reported, though name was bound
  // first.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"size":"1"})", "json: cannot unmarshal string into Go struct field Rec.size of type int32"},
      {R"({"size":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Rec.size of type int32"},
      {R"({"size":2147483648})", "json: cannot unmarshal number 2147483648 into Go struct field Rec.size of type int32"},
      {R"({"size":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Rec.size of type int32"},
      {R"({"flag":1,"name":2})", "json: cannot unmarshal number into Go struct field Rec.flag of type bool"},
      {R"([])", "json: cannot unmarshal array into Go value of type pkg.Rec"},
  };
  for (const Case& c : cases) {
    StructReader r2("Rec", "pkg.Rec");
    r2.String("name", name).Int32("size", size).Bool("flag", flag);
    auto d = ParseJsonNode(c.json);
    ASSERT_TRUE(d.has_value()) << c.json;
    auto st = r2.Read(*d);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.error);
  }
  StructReader r3("Rec", "pkg.Rec");
  r3.Int32("size", size);
  // The lowest int32 is still accepted, the counterpart of the refused 2147483648.
  ASSERT_TRUE(r3.Read(*ParseJsonNode(R"({"size":-2147483648})")).has_value());
  EXPECT_EQ(size, -2147483648);
}

}  // namespace
}  // namespace orvel::tunvex::util
