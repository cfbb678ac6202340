// The cloud stand-in's contract, as later tests rely on it: login, enrolment with the
// token, registration with the enrolment certificate, and each scripted refusal.
#include <signal.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "platform/testing/vrk_cloud.h"
#include "remote-agent-sdk/httpwrap/httpwrap.h"

namespace orvel::platform::testutil {
namespace {

namespace httpwrap = orvel::sdk::httpwrap;
using nlohmann::json;

class VrkCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A fatal failure here makes gtest skip the test body, which would otherwise send requests to
    // port 0.
    ASSERT_TRUE(cloud_.ok()) << cloud_.error();
  }

  // A refusal such as 401 comes back as a normal Answer; only a failed exchange is an error. That
  // error is recorded without ending the test, and the caller goes on with a default Answer.
  httpwrap::Answer Post(const std::string& path, const std::string& body, const httpwrap::TlsOptions& tls,
                        const std::string& token = "") const {
    httpwrap::Request req{.method = "POST", .url = "https://" + cloud_.Target() + path, .payload = body};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto a = httpwrap::Do(req, tls);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : httpwrap::Answer{};
  }
  // With the system roots off, the handshake can succeed only through the CA the service wrote
  // into its own folder.
  httpwrap::TlsOptions Trusting() const { return {.ca_pem = cloud_.CaPem(), .system_roots = false}; }

  // Must stay declared before cloud_: it is constructed first, because cloud_ takes its path, and
  // destroyed last, after the service has been stopped.
  orvel::testutil::ScratchDir dir_;
  VrkCloud cloud_{dir_ / "cloud",
                  {"--email", "a@b.c", "--password", "pw", "--broker-port", "18883", "--node-id", "node-1"}};
};

TEST_F(VrkCloudTest, LoginEnrolRegister) {
  EXPECT_EQ(Post("/api/vrk/login", R"({"email":"a@b.c","password":"no"})", Trusting()).status, 401);
  EXPECT_EQ(Post("/api/vrk/login", "{}", Trusting()).status, 400);
  auto login = Post("/api/vrk/login", R"({"email":"a@b.c","password":"pw"})", Trusting());
  ASSERT_EQ(login.status, 200);
  // The ASSERT above has to come first, since parsing the body of a failed login could throw here.
  const std::string token = json::parse(login.body)["data"]["token"];

  const std::string enrol_body = R"({"modelName":"M","serialNumber":"SN1"})";
  EXPECT_EQ(Post("/api/v1/devices/enrollments", enrol_body, Trusting(), "wrong").status, 401);
  EXPECT_EQ(Post("/api/v1/devices/enrollments", R"({"modelName":"M"})", Trusting(), token).status, 400);
  auto enrol = Post("/api/v1/devices/enrollments", enrol_body, Trusting(), token);
  ASSERT_EQ(enrol.status, 201);
  json data = json::parse(enrol.body)["data"];

  // Without a client certificate the cloud does not know the device.
  auto anonymous = Post("/api/v1/devices/registrations", "", Trusting());
  EXPECT_EQ(anonymous.status, 400);
  EXPECT_EQ(json::parse(anonymous.body)["error"]["message"], "unauthorized");

  // The same trust as before, plus the client pair from the enrolment answer, which is what turns
  // the 400 above into a 200.
  httpwrap::TlsOptions mutual = Trusting();
  mutual.cert_pem = data["enrollmentCert"];
  mutual.key_pem = data["enrollmentPK"];
  auto reg = Post("/api/v1/devices/registrations", "", mutual);
  ASSERT_EQ(reg.status, 200);
  json service = json::parse(reg.body)["data"]["services"][0];
  EXPECT_EQ(service["protocol"], "sparkplugb");
  EXPECT_EQ(service["hostName"], "127.0.0.1");
  EXPECT_EQ(service["port"], 18883);
  EXPECT_EQ(service["authData"]["ca"], cloud_.CaPem());
  EXPECT_THAT(service["authData"]["certificate"].get<std::string>(), ::testing::StartsWith("-----BEGIN CERTIFICATE"));
  // The registration is the latest request in the log, and its client certificate carries the
  // serial number sent in enrol_body.
  EXPECT_EQ(cloud_.Requests().back()["clientCN"], "SN1");
  auto subject = orvel::Process::Start({.argv = {"openssl", "x509", "-noout", "-subject"},
                                        .stdin_data = service["authData"]["certificate"].get<std::string>()});
  ASSERT_TRUE(subject);
  subject->Wait();
  EXPECT_EQ(subject->out(), "subject=CN = node-1\n");  // the Sparkplug node id

  // Each refusal of the contract, in turn.
  cloud_.Script("registrations", R"([{"status":400,"message":"rejected"},{"status":400,"message":"unauthorized"},
      {"status":400,"message":"renew_certificate"},{"status":400,"message":"enrollment_deleted"},
      {"status":400,"message":"enrollment_not_approved"},{"status":400,"message":"invalid_request_payload"},
      {"status":403},{"status":408},{"status":429,"times":2}])");
  // The order must match the script, because each request uses up its next entry.
  for (const char* message : {"rejected", "unauthorized", "renew_certificate", "enrollment_deleted",
                              "enrollment_not_approved", "invalid_request_payload"}) {
    auto a = Post("/api/v1/devices/registrations", "", mutual);
    EXPECT_EQ(a.status, 400);
    json error = json::parse(a.body)["error"];
    EXPECT_EQ(error["message"], message);
    // Both sides are booleans: renew_certificate must bring a new certificate and key, and the
    // other five messages must not bring the pair.
    EXPECT_EQ(error.contains("enrollmentCert") && error.contains("enrollmentPK"),
              std::string(message) == "renew_certificate");
  }
  // 429 stands twice because its entry has "times":2, so the nine script entries answer ten
  // requests.
  for (int status : {403, 408, 429, 429}) EXPECT_EQ(Post("/api/v1/devices/registrations", "", mutual).status, status);
  EXPECT_EQ(Post("/api/v1/devices/registrations", "", mutual).status, 200);  // the script is used up
}

}  // namespace
}  // namespace orvel::platform::testutil
