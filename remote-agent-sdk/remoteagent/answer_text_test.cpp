#include "remote-agent-sdk/remoteagent/answer_text.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel::sdk::remoteagent {
namespace {

constexpr std::string_view kSecrets[] = {"privateKey", "enrollmentPK"};

TEST(AnswerTextTest, SecretsStayOut) {
  struct Case {
    std::string body;
    std::string logged;    // LoggableAnswer
    std::string redacted;  // RedactedAnswer
  };
  const std::string long_text(2000, 'x');
  const Case cases[] = {
      {R"({"data": {"a": 1}})", R"({"data":{"a":1}})", R"({"data": {"a": 1}})"},
      {R"({"data": {"services": [{"authData": {"privateKey": "K", "ca": "C"}}]}, "enrollmentPK": "P"})",
       R"({"data":{"services":[{"authData":{"ca":"C"}}]}})", R"({"data":{"services":[{"authData":{"ca":"C"}}]}})"},
      {"plain words", "plain words", "plain words"},
      {long_text, long_text.substr(0, 1024) + "...", long_text},
      {"{\"privateKey\": \"-----BEGIN RSA PRIVATE KEY-----\n", "(48 bytes, not JSON, holding a private key: not shown)",
       "(48 bytes, not JSON, holding a private key: not shown)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const nlohmann::json parsed = ParseAnswer(c.body);
    EXPECT_EQ(LoggableAnswer(c.body, parsed, kSecrets), c.logged) << c.body.substr(0, 80);
    EXPECT_EQ(RedactedAnswer(c.body, parsed, kSecrets), c.redacted) << c.body.substr(0, 80);
  }
}

TEST(AnswerTextTest, DeepNestingReadsAsNoMembers) {
  EXPECT_TRUE(ParseAnswer(std::string(65, '[') + std::string(65, ']')).is_discarded());
  EXPECT_TRUE(ParseAnswer(std::string(64, '[') + std::string(64, ']')).is_array());
  EXPECT_TRUE(ParseAnswer("{").is_discarded());
}

}  // namespace
}  // namespace orvel::sdk::remoteagent
