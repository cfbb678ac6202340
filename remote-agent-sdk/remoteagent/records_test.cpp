/*
 * Tests the JSON and text forms of the SDK records, mostly through tables of named cases. Encoding
 * is compared as whole strings. Decoding is checked for both of its failure rules: an enrolment
 * answer that fails leaves the record untouched, and a registration answer changes just the fields
 * it has usable members for.
 */
#include "remote-agent-sdk/remoteagent/records.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel::sdk::remoteagent {
namespace {

using nlohmann::json;

// Comparing the whole string pins member order and the absence of whitespace. The first case also
// fills Target, Path, Token and the TLS settings, which shows that they stay out of the body.
TEST(EnrollRequestTest, JsonBody) {
  struct Case {
    std::string name;
    EnrollRequest req;
    std::string want;
  };
  // Byte order puts capitals before small letters, so "Alpha" comes ahead of "modelName". In the
  // last case the lone byte FF comes out as EF BF BD, the UTF-8 form of U+FFFD.
  const Case cases[] = {
      {"only the two named fields",
       {.Target = "h",
        .Path = "/p",
        .Token = "secret",
        .VerifySkip = true,
        .CACertiticate = "ca",
        .ModelName = "M-1",
        .SerialNumber = "SN1"},
       R"({"modelName":"M-1","serialNumber":"SN1"})"},
      {"empty fields are sent", {}, R"({"modelName":"","serialNumber":""})"},
      {"extra replaces serialNumber",
       {.ModelName = "M", .SerialNumber = "field", .Extra = {{"serialNumber", "extra"}}},
       R"({"modelName":"M","serialNumber":"extra"})"},
      {"extra replaces modelName with any value",
       {.ModelName = "M", .SerialNumber = "S", .Extra = {{"modelName", 7}}},
       R"({"modelName":7,"serialNumber":"S"})"},
      {"members sorted by byte order around the fields",
       {.ModelName = "M",
        .SerialNumber = "S",
        .Extra =
            {{"zeta", true}, {"Alpha", nullptr}, {"nested", json{{"b", 1}, {"a", json::array({1, "x"})}}}, {"n", 1.5}}},
       R"({"Alpha":null,"modelName":"M","n":1.5,"nested":{"a":[1,"x"],"b":1},"serialNumber":"S","zeta":true})"},
      {"text escapes and invalid UTF-8",
       {.ModelName = "a\"b\\c\n<&>", .SerialNumber = std::string("x\xff", 2)},
       "{\"modelName\":\"a\\\"b\\\\c\\n<&>\",\"serialNumber\":\"x\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.req.MarshalJSON(), c.want) << c.name;
}

// The good answer is decoded first because the record it fills is the starting point for every
// failing text below.
TEST(EnrollResponseTest, Decoding) {
  EnrollResponse r;
  ASSERT_TRUE(r.UnmarshalJSON(
      R"({"enrollmentId":"id-1","enrollmentCert":"CERT","enrollmentPK":"KEY","status":"approved","n":2})"));
  EXPECT_EQ(r.ID, "id-1");
  EXPECT_EQ(r.EnrollCert, "CERT");
  EXPECT_EQ(r.EnrollPK, "KEY");
  // The three named members must not show up here, and the number 2 stays a number rather than
  // becoming text.
  EXPECT_EQ(r.Extra, (JsonMap{{"status", "approved"}, {"n", 2}}));
  EXPECT_EQ(DebugText(r), "{ID:id-1 EnrollCert:CERT EnrollPK:<hidden> Extra:map[n:2 status:approved]}");

  // The last text is well-formed JSON, so nothing but its depth can refuse it: the outer object
  // plus 65 arrays make 66 levels, above the limit of 64.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"enrollmentCert":"C","enrollmentPK":"K"})", R"(enroll response: member "enrollmentId" is missing)"},
      {R"({"enrollmentId":"i","enrollmentCert":"C"})", R"(enroll response: member "enrollmentPK" is missing)"},
      {R"({"enrollmentId":"i","enrollmentCert":5,"enrollmentPK":"K"})",
       R"(enroll response: member "enrollmentCert" is not a text)"},
      {R"({"enrollmentId":null,"enrollmentCert":"C","enrollmentPK":"K"})",
       R"(enroll response: member "enrollmentId" is not a text)"},
      {"null", "enroll response: a JSON object is expected, not null"},
      {R"(["a"])", "enroll response: a JSON object is expected, not array"},
      {"{", "enroll response: not valid JSON"},
      {"", "enroll response: not valid JSON"},
      {R"({"enrollmentId":"i","enrollmentCert":"C","enrollmentPK":"K","x":)" + std::string(65, '[') +
           std::string(65, ']') + "}",
       "enroll response: nested deeper than 64 levels"},
  };
  for (const auto& [text, want] : bad) {
    // Each text gets its own copy, so one failure cannot affect the next.
    EnrollResponse kept = r;
    auto st = kept.UnmarshalJSON(text);
    // Stops the test before error() is read from a status that holds none.
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), want) << text;
    // Where a bad text has a private key at all it is "K", so "KEY" can only be the value from
    // before the call.
    EXPECT_EQ(kept.EnrollPK, "KEY") << "a failed decoding leaves the record: " << text;
  }
}

TEST(RegisterOutTest, MergeTakesWhatFitsAndKeepsTheRest) {
  // Every field starts non-empty, so a field wrongly cleared is told apart from one that was kept.
  const RegisterOut before{.Protocol = "sparkplugb",
                           .HostName = "old-host",
                           .Port = 8883,
                           .AuthType = "certificate",
                           .AuthData = {.PSK = "p", .CA = "CA", .Certificate = "CERT", .PrivateKey = "KEY"},
                           .DeviceID = "node-1"};
  struct Case {
    std::string name;
    std::string json;
    RegisterOut want;
  };
  // Builds an expected record from a copy of before, so a case spells out just the fields it
  // expects to change.
  auto with = [&](auto change) {
    RegisterOut r = before;
    change(r);
    return r;
  };
  // DeviceID stays "node-1" even in the first case, whose JSON has a member of that name, because
  // MergeJSON never looks it up. The two oversized ports differ in sign to reach both the unsigned
  // and the signed range check.
  const Case cases[] = {
      {"every member",
       R"({"protocol":"sparkplugb","hostName":"h","port":1883,"authType":"t","authData":
        {"psk":"s","ca":"C2","certificate":"E2","privateKey":"K2"},"DeviceID":"ignored"})",
       {.Protocol = "sparkplugb",
        .HostName = "h",
        .Port = 1883,
        .AuthType = "t",
        .AuthData = {.PSK = "s", .CA = "C2", .Certificate = "E2", .PrivateKey = "K2"},
        .DeviceID = "node-1"}},
      {"absent and null members keep their fields", R"({"hostName":null,"authData":{"ca":null,"certificate":"E2"}})",
       with([](RegisterOut& r) { r.AuthData.Certificate = "E2"; })},
      {"names match without regard to case, the exact one first",
       R"({"HOSTNAME":"caseless","Port":1,"port":2,"authdata":{"PrivateKey":"K3"}})", with([](RegisterOut& r) {
         // HOSTNAME has no exact rival and is taken, whereas "port" is present exactly and its 2
         // beats the 1 under "Port". The nested members follow the same rule.
         r.HostName = "caseless";
         r.Port = 2;
         r.AuthData.PrivateKey = "K3";
       })},
      {"a member of another type is passed over, the others taken",
       R"({"hostName":7,"port":"1883","authType":"t","authData":"x"})", with([](RegisterOut& r) { r.AuthType = "t"; })},
      {"a port that is not a whole number in range", R"({"port":8883.5,"hostName":"h"})",
       with([](RegisterOut& r) { r.HostName = "h"; })},
      {"a port beyond an int", R"({"port":99999999999})", before},
      {"a negative port beyond an int", R"({"port":-99999999999})", before},
      {"not an object", R"(["hostName","h"])", before},
      {"empty texts are values", R"({"hostName":"","authData":{"certificate":""}})", with([](RegisterOut& r) {
         // Unlike null, an empty string is a value and replaces "old-host" and "CERT".
         r.HostName = "";
         r.AuthData.Certificate = "";
       })},
  };
  for (const Case& c : cases) {
    RegisterOut r = before;
    r.MergeJSON(json::parse(c.json));
    // Compared field by field with EXPECT, so one run reports every field that differs along with
    // the case's name.
    EXPECT_EQ(r.Protocol, c.want.Protocol) << c.name;
    EXPECT_EQ(r.HostName, c.want.HostName) << c.name;
    EXPECT_EQ(r.Port, c.want.Port) << c.name;
    EXPECT_EQ(r.AuthType, c.want.AuthType) << c.name;
    EXPECT_EQ(r.AuthData.PSK, c.want.AuthData.PSK) << c.name;
    EXPECT_EQ(r.AuthData.CA, c.want.AuthData.CA) << c.name;
    EXPECT_EQ(r.AuthData.Certificate, c.want.AuthData.Certificate) << c.name;
    EXPECT_EQ(r.AuthData.PrivateKey, c.want.AuthData.PrivateKey) << c.name;
    EXPECT_EQ(r.DeviceID, c.want.DeviceID) << c.name;
  }
}

// One value covers nesting, text, numbers, a boolean and null. "b" is written first but printed
// after "a", which shows the sorting.
TEST(ValueTextTest, DefaultForms) {
  EXPECT_EQ(ValueText(json::parse(R"({"b":[1,"x",true,null],"a":{"c":1.5},"s":"t"})")),
            "map[a:map[c:1.5] b:[1 x true <nil>] s:t]");
}

}  // namespace
}  // namespace orvel::sdk::remoteagent
