// Login against the cloud stand-in (platform/vrk-cloud): real HTTPS with its own CA. The
// back-off runs on a fake clock, so a schedule of 3 minutes takes no waiting.
#include "orvel-vrk-agent/internal/credential/login.h"

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/backoff/fake_timing.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"
#include "platform/testing/vrk_cloud.h"

namespace orvel::agent::credential {
namespace {

using platform::testutil::VrkCloud;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::ScratchDir;

constexpr char kEmail[] = "ops@example.com";
// Holds characters that the JSON writer escapes, so the body check below covers the escaping as
// well.
constexpr char kPassword[] = "pa<ss>&\"word";
constexpr char kToken[] = "t0k-9f2c";

class CloudLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.ok()) << cloud_.error();
    log::Setup();
  }
  // Runs after each test, so the token and a fragment of the password are looked for in the log of
  // successes and failures alike.
  void TearDown() override {
    EXPECT_EQ(Log().find(kToken), std::string::npos) << Log();
    EXPECT_EQ(Log().find("ss>&"), std::string::npos) << Log();
  }

  // Replaces nothing but the timing; the policy stays the default of LoginOptions, and the waits
  // expected below therefore pin the real schedule.
  Result<std::string> Run(const std::optional<std::string>& cert, std::string_view password = kPassword) {
    return credential::Login(cloud_.Target(), kEmail, password, cert, {.timing = &fake_.timing});
  }
  std::vector<std::string> Waits() const {
    std::vector<std::string> out;
    for (auto d : fake_.waits) out.push_back(DurationText(d));
    return out;
  }
  std::string Log() const { return ReadFile(dir_ / "agent.log"); }

  ScratchDir dir_{"vrk-login"};
  ScopedEnv level_{"VRK_LOG_LEVEL", "debug"};
  ScopedEnv path_{"VRK_LOG_PATH", (dir_ / "agent.log").c_str()};
  VrkCloud cloud_{dir_ / "cloud", {"--email", kEmail, "--password", kPassword, "--token", kToken}};
  backoff::FakeTiming fake_;
};

TEST_F(CloudLogin, GetsTheTokenTrustingOnlyTheGivenCertificates) {
  auto token = Run(cloud_.CaPem());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, kToken);
  EXPECT_TRUE(fake_.waits.empty());
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/vrk/login");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"], R"({"email":"ops@example.com","password":"pa\u003css\u003e\u0026\"word"})");

  // Without certificate data the server is not verified.
  token = Run(std::nullopt);
  ASSERT_TRUE(token) << token.error().message();

  // A server that chains to another CA is refused (and retried until the schedule ends).
  ASSERT_TRUE(VrkCloud::MakeCerts(dir_ / "other"));
  auto refused = Run(ReadFile(dir_ / "other/ca.crt"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << refused.error().message();
  // Waits add up over the runs of one test. The two successful logins before added none, so all 8
  // belong to this refusal.
  EXPECT_EQ(fake_.waits.size(), 8u);
  // Certificate data without any certificate trusts nothing.
  fake_.waits.clear();
  // The optional holds a value, so verification stays on, with no certificate to chain to.
  EXPECT_FALSE(Run(std::string("not a certificate")));
}

TEST_F(CloudLogin, RefusalsEndAtOnce) {
  for (const char* script : {R"([{"status":401}])", R"([{"status":400,"message":"invalid_request_payload"}])"}) {
    SCOPED_TRACE(script);
    cloud_.Script("login", script);
    auto r = Run(cloud_.CaPem());
    ASSERT_FALSE(r);
    EXPECT_TRUE(vrkerr::SameError(r.error(), vrkerr::ErrLoginFailed)) << r.error().message();
  }
  auto wrong = Run(cloud_.CaPem(), "wrong password");  // the stand-in's own 401
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(vrkerr::SameError(wrong.error(), vrkerr::ErrLoginFailed));
  // Three runs and three requests: none was repeated.
  EXPECT_EQ(cloud_.Requests().size(), 3u);
  EXPECT_TRUE(fake_.waits.empty());
}

TEST_F(CloudLogin, OtherAnswersAreRetriedWithBackoff) {
  // Each answer fails the attempt in a different place: a status, a broken connection, a body that
  // is not JSON, a token of the wrong type, another status. The sixth succeeds.
  cloud_.Script("login",
                R"([{"status":503},{"hangup":true},{"status":200,"body":"not json"},
                    {"status":200,"json":{"data":{"token":5}}},{"status":500,"body":"down"},{"status":200}])");
  auto token = Run(cloud_.CaPem());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, kToken);
  // Six attempts have five waits between them, each 1.5 times the one before: 5, 7.5, 11.25,
  // 16.875, 25.3125. The fake timing shows them without the random variation.
  EXPECT_EQ(Waits(), (std::vector<std::string>{"5s", "7.5s", "11.25s", "16.875s", "25.3125s"}));
  testutil::ExpectInOrder(
      Log(), {"[debug]<app> login failed by status 503, body: {\"error\": {\"message\": \"service unavailable\"}}",
              "[debug]<app> timeout to login to VRK server: login failed by status 503, retrying..., retrying in 5s",
              "[debug]<app> timeout to login to VRK server: Post \"https://" + cloud_.Target() + "/api/vrk/login\"",
              "retrying in 7.5s", "[debug]<app> timeout to login to VRK server: invalid character",
              "retrying in 11.25s",
              "timeout to login to VRK server: json: cannot read a number into field "
              "LoginResponse.data.token (a text), retrying in 16.875s",
              "login failed by status 500, body: down", "retrying in 25.3125s"});

  // An empty token is taken as it is.
  cloud_.Script("login", R"([{"status":200,"json":{"data":{}}}])");
  // The absent field is no decoding error; Token just keeps its initial empty value.
  token = Run(cloud_.CaPem());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "");
}

TEST_F(CloudLogin, GivesUpAfterThreeMinutesWithTheLastError) {
  cloud_.Script("login", R"([{"status":503,"times":-1}])");
  auto r = Run(cloud_.CaPem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "login failed by status 503, retrying...");
  // The next step would be 37.97 s, so the 30 s cap takes over. The eight waits sum to 155.9375 s,
  // and a ninth would reach 185.9375 s, past the 180 s allowed. Eight waits make nine requests.
  EXPECT_EQ(Waits(), (std::vector<std::string>{"5s", "7.5s", "11.25s", "16.875s", "25.3125s", "30s", "30s", "30s"}));
  EXPECT_EQ(cloud_.Requests().size(), 9u);

  // Nobody listening: the connection's own error.
  fake_.waits.clear();
  // This error is retryable as well, so what comes back is the last attempt's error after a full
  // schedule.
  auto unreachable = credential::Login("127.0.0.1:1", kEmail, kPassword, cloud_.CaPem(), {.timing = &fake_.timing});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(),
            "Post \"https://127.0.0.1:1/api/vrk/login\": dial tcp 127.0.0.1:1: connect: connection refused");

  // A stop of the agent ends the waiting.
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  fake_.end_on_sleep = true;
  auto stopped = credential::Login(cloud_.Target(), kEmail, kPassword, cloud_.CaPem(),
                                   {.ctx = ctx, .timing = &fake_.timing});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrContextCanceled));
}

}  // namespace
}  // namespace orvel::agent::credential
