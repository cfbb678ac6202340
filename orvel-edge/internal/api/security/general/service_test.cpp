// The security settings resources on a real socket below a temporary root.
#include "orvel-edge/internal/api/security/general/service.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/osi/security/general/krt.h"

namespace orvel::edge::api::security::general {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the service behind a test server and sends real requests to it. Members are built in
// declaration order and destroyed in reverse: the root and its environment variable come before
// the parts that look up paths, and the server goes before the service whose handlers it calls.
class SecuritySettingsResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes are registered before the server starts on the router; a failed Start ends the
    // test here.
    ASSERT_TRUE(svc_.Start());
    server_ = std::make_unique<web::testutil::TestServer>(boot_.router());
  }

  std::pair<int, std::string> Do(std::string method, std::string body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req{.method = std::move(method), .url = "http://_/api/v1/security/settings",
                    .headers = std::move(headers), .body = std::move(body), .timeout = 20s};
    auto r = server_->client().Do(req);
    EXPECT_TRUE(r) << r.error().message();
    // A request that got no response yields status 0 and an empty body, which matches no expected
    // answer, so the comparison in the test fails as well.
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  std::pair<int, std::string> Patch(std::string body) {
    return Do("PATCH", std::move(body), {{"Content-Type", "application/json"}});
  }
  static std::pair<int, std::string> Answer(int status, std::string body) { return {status, std::move(body)}; }
  // Builds the error envelope as text, because Do returns the raw body: status 400 gives an
  // "error" object with code 400 and the message.
  static std::pair<int, std::string> Refusal(int status, const std::string& message) {
    return {status, json{{"error", {{"code", status}, {"message", message}}}}.dump()};
  }

  testutil::ScratchDir root_;
  orvel::testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  std::string file_ = root_ / "var/lib/orvel-edge/security/settings.json";
  audit::client::testutil::FakeAudit audit_;
  testutil::TestBootstrap boot_;
  // Uses the real provider, so the tests can compare what lands in the file below the temporary
  // root.
  Service svc_{boot_, std::make_shared<osi::security::general::KRTProvider>()};
  std::unique_ptr<web::testutil::TestServer> server_;
};

TEST_F(SecuritySettingsResourcesTest, ReadAndChangeTheMode) {
  // Never written: the strictest mode.
  EXPECT_EQ(Do("GET"), Answer(200, R"({"data":{"fileVerificationMode":"signature"}})"));

  EXPECT_EQ(Patch(R"({"fileVerificationMode":"none"})"), Answer(200, R"({"data":{"fileVerificationMode":"none"}})"));
  // Compares exact bytes: two spaces of indent and no newline at the end.
  EXPECT_EQ(orvel::testutil::ReadFile(file_), "{\n  \"fileVerificationMode\": \"none\"\n}");
  EXPECT_EQ(Do("GET"), Answer(200, R"({"data":{"fileVerificationMode":"none"}})"));

  // Without a mode: the stored one stays, the answer echoes the request.
  EXPECT_EQ(Patch("{}"), Answer(200, R"({"data":{"fileVerificationMode":null}})"));
  EXPECT_EQ(Do("GET"), Answer(200, R"({"data":{"fileVerificationMode":"none"}})"));

  auto posts = audit_.posts();
  // Two posts for two PATCH requests; the GETs in between leave none, and the PATCH without a mode
  // still counts as one.
  ASSERT_EQ(posts.size(), 2u);
  // The detail arrives as a text that holds JSON, not as a nested object.
  EXPECT_EQ(posts[0], json({{"auditId", "MA47"}, {"source", "System"}, {"sourceIp", ""},
                            {"message", "Security configuration changed"},
                            {"detail", R"({"fileVerificationMode":"none"})"}}));
  EXPECT_EQ(posts[1]["detail"], R"({"fileVerificationMode":null})");
  EXPECT_EQ(posts[1]["source"], "System");
}

TEST_F(SecuritySettingsResourcesTest, RefusedBodiesChangeNothing) {
  // Starts from "checksum" because it differs from the "signature" answered when nothing is
  // stored, so a refused body that reset the file would show.
  ASSERT_EQ(Patch(R"({"fileVerificationMode":"checksum"})").first, 200);
  const std::string stored = orvel::testutil::ReadFile(file_);
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"fileVerificationMode":"md5"})",
       "Key: 'SecuritySetting.FileVerificationMode' Error:Field validation for 'FileVerificationMode' failed on the "
       "'oneof' tag"},
      {R"({"fileVerificationMode":""})",
       "Key: 'SecuritySetting.FileVerificationMode' Error:Field validation for 'FileVerificationMode' failed on the "
       "'oneof' tag"},
      {R"({"fileVerificationMode":true})",
       "json: cannot read true/false into field SecuritySetting.fileVerificationMode (a text)"},
      {R"(["none"])", "json: cannot read an array into an object"},
      {"", "unexpected end of JSON input"},
      {"{\"fileVerificationMode\":", "unexpected end of JSON input"},
  };
  // The rows fail at different steps: the first two at the mode check, the next two at the typed
  // read, the last two at the JSON parser.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Patch(c.body), Refusal(400, c.message));
  }
  EXPECT_EQ(orvel::testutil::ReadFile(file_), stored);
  // The one post belongs to the accepted PATCH at the top.
  EXPECT_EQ(audit_.posts().size(), 1u);
}

TEST_F(SecuritySettingsResourcesTest, UnreadableSettingsAnswer500) {
  // A directory in the file's place makes the read fail whatever rights the test runs with, which
  // permission bits would not do for root.
  std::filesystem::create_directories(file_);
  const std::string message = "read /var/lib/orvel-edge/security/settings.json: is a directory";
  EXPECT_EQ(Do("GET"), Refusal(500, message));
  // The change fails with the same read error, so the stored file is read before the new mode is
  // written; the handler throws before its audit post.
  EXPECT_EQ(Patch(R"({"fileVerificationMode":"none"})"), Refusal(500, message));
  EXPECT_TRUE(audit_.posts().empty());

  // The directory is empty, so a plain remove is enough to make room for a file.
  std::filesystem::remove(file_);
  orvel::testutil::WriteFile(file_, "{\"fileVerificationMode\":", 0600);
  // The parser's text is the one a cut request body gets, but the status is 500 because the stored
  // file is at fault, not the request.
  EXPECT_EQ(Do("GET"), Refusal(500, "unexpected end of JSON input"));
}

TEST_F(SecuritySettingsResourcesTest, AFailedAuditPostDoesNotFailTheChange) {
  // Without its socket the audit post cannot be delivered; Patch discards the post's result, so
  // the answer and the stored mode stay as usual.
  std::filesystem::remove(root_ / "run/orvel-edge/audit.sock");
  EXPECT_EQ(Patch(R"({"fileVerificationMode":"none"})"), Answer(200, R"({"data":{"fileVerificationMode":"none"}})"));
  EXPECT_EQ(Do("GET"), Answer(200, R"({"data":{"fileVerificationMode":"none"}})"));
}

}  // namespace
}  // namespace orvel::edge::api::security::general
