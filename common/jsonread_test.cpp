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

Status Read(const nlohmann::json& j, Info& out) {
  return JsonRecord(j, "Info")
      .Field("serialNumber", out.serial)
      .Field("secureBoot", out.secure)
      .Field("size", out.size)
      .Field("tags", out.tags)
      .Finish();
}

TEST(JsonReadTest, ExactThenCaseInsensitiveUnknownIgnoredNullIsZero) {
  auto doc = ParseJson(R"({"SERIALNUMBER":"x","serialNumber":"exact","SecureBoot":true,"size":null,"extra":1})");
  ASSERT_TRUE(doc);
  Info info;
  info.size = 7;
  ASSERT_TRUE(Read(*doc, info));
  EXPECT_EQ(info.serial, "exact");
  EXPECT_TRUE(info.secure);
  EXPECT_EQ(info.size, 7);  // null leaves the value as it was
}

TEST(JsonReadTest, WrongTypeFailsWholeRead) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"serialNumber":5})", "json: cannot unmarshal number into Go struct field Info.serialNumber of type string"},
      {R"({"size":"5"})", "json: cannot unmarshal string into Go struct field Info.size of type int64"},
      {R"({"size":1.5})", "json: cannot unmarshal number into Go struct field Info.size of type int64"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Info.tags of type string"},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type Info"},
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
  EXPECT_FALSE(absent.name || absent.on || absent.count || absent.list);

  Req empty;
  ASSERT_TRUE(read(R"({"name":"","on":false,"COUNT":0,"list":[]})", empty));
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.on, false);
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.list, std::vector<std::string>{});

  Req bad;
  auto st = read(R"({"count":"1"})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field Req.count of type int64");
  EXPECT_FALSE(bad.count);
}

TEST(JsonReadTest, ParseErrors) {
  EXPECT_EQ(ParseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("hello").error().message(), "invalid character 'h' looking for beginning of value");
  EXPECT_EQ(ParseJson(R"({"ratio":1e400})").error().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_TRUE(ParseJson("null").has_value());
  Info info;
  EXPECT_TRUE(Read(*ParseJson("null"), info));
}

TEST(JsonReadTest, NestingDepth) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,{"b":2}]})", false},          // three levels
      {R"([[[[1]]]])", true},                   // four
      {R"({"a":"[[[[[[","b":"\"[[[["})", false},  // brackets in texts do not count
      {R"(]]]][[[)", false},                    // closing first never goes below zero
      {"", false},
  };
  for (const auto& [text, deeper] : cases) EXPECT_EQ(JsonDeeperThan(text, 3), deeper) << text;
}

}  // namespace
}  // namespace orvel
