// Registration against the cloud stand-in over real mutual TLS, below a temporary
// ORVEL_ROOT: the device enrols first, then registers with its enrolment pair.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "common/text_forms.h"
#include "platform/testing/vrk_cloud.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::sdk::remoteagent {
namespace {

using platform::testutil::VrkCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSerial = "SN-0042";
constexpr const char* kNodeId = "edge-node-7";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The common name of a PEM certificate, as openssl prints it.
std::string SubjectOf(const std::string& dir, const std::string& pem) {
  testutil::WriteFile(dir + "/subject.pem", pem);
  auto p = Process::Start(
      {.argv = {"openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in", dir + "/subject.pem"},
       .output = Process::Output::kCombined});
  if (!p) return p.error().message();
  p->Wait();
  return p->out();
}

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    std::filesystem::create_directories(root_ / "var/log");
    ASSERT_TRUE(cloud_.ok()) << cloud_.error();
    ASSERT_TRUE(agent_.SetConfig({.Target = cloud_.Target()}));
    ASSERT_TRUE(agent_.SetCACertificate(cloud_.CaPem()));
  }

  // Enrols the device and loads the pair into the registration input.
  void Enrol() {
    auto out = agent_.Enroll({.Target = cloud_.Target(),
                              .Path = "/api/v1/devices/enrollments",
                              .Token = "tok",
                              .CACertiticate = cloud_.CaPem(),
                              .ModelName = "KRT-310",
                              .SerialNumber = kSerial});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(agent_.loadEnrollFiles());
    ClearLog();
  }

  // A scripted answer for the next registration, and the outcome.
  Status RegisterAnswered(const std::string& script) {
    cloud_.Script("registrations", script);
    return agent_.Register();
  }

  std::string Log() const { return testutil::ReadFile(root_ / "var/log/remote-agent-sdk.log"); }
  // Truncated, not removed: the agent's logger keeps the file open.
  void ClearLog() const { testutil::WriteFile(root_ / "var/log/remote-agent-sdk.log", ""); }
  std::string Registrations() const { return "https://" + cloud_.Target() + std::string(kRegisterPath); }

  testutil::ScratchDir root_;
  testutil::ScopedEnv root_env_{"ORVEL_ROOT", root_.path().c_str()};
  testutil::ScopedEnv level_env_{"REMOTE_AGENT_SDK_LOG_LEVEL", "DEBUG"};
  testutil::ScratchDir cloud_dir_;
  VrkCloud cloud_{cloud_dir_ / "cloud", {"--token", "tok", "--node-id", kNodeId, "--broker-port", "18883"}};
  RemoteAgent agent_;
};

TEST_F(RegisterTest, LearnsBrokerCredentialsAndNodeId) {
  Enrol();
  auto st = agent_.Register();
  ASSERT_TRUE(st) << st.error().message();

  const RegisterOut& out = agent_.registerOut();
  EXPECT_EQ(out.Protocol, "sparkplugb");
  EXPECT_EQ(out.HostName, "127.0.0.1");
  EXPECT_EQ(out.Port, 18883);
  EXPECT_EQ(out.AuthType, "certificate");
  EXPECT_EQ(out.AuthData.CA, cloud_.CaPem());
  EXPECT_THAT(out.AuthData.Certificate, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(out.AuthData.PrivateKey, StartsWith("-----BEGIN PRIVATE KEY-----"));
  // The node id is the device certificate's common name, not the enrolment's.
  EXPECT_EQ(out.DeviceID, kNodeId);
  EXPECT_THAT(SubjectOf(cloud_dir_.path(), out.AuthData.Certificate), HasSubstr("CN=" + std::string(kNodeId)));

  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the enrolment, then the registration
  EXPECT_EQ(reqs[1]["path"], std::string(kRegisterPath));
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["clientCN"], kSerial);  // presented the enrolment certificate
  EXPECT_EQ(reqs[1]["body"], "");
  EXPECT_FALSE(reqs[1]["headers"].contains("content-type"));

  const std::string log = Log();
  testutil::ExpectInOrder(
      log, {"tasks[1/6] name:setup register tls config, result:success",
            "tasks[2/6] name:create register request, result:success", "[DBUG] ",
            R"(register response: {"data":{"services":[{"authData":{"ca":"-----BEGIN)",
            "tasks[3/6] name:register to vrk, result:success", "tasks[4/6] name:check services info, result:success",
            "tasks[5/6] name:setup RegisterOut, result:success",
            "tasks[6/6] name:get device ID from CN of cert, result:success  origin=enrollment"});
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(log, Not(HasSubstr("privateKey")));
}

TEST_F(RegisterTest, RefusalsAreTheirErrorValues) {
  Enrol();
  struct Case {
    std::string script;
    const Error* want;
    std::string debug;  // the service response line; "" for none
  };
  const Case cases[] = {
      {R"([{"status":400,"message":"rejected"}])", &ErrRegisterRejected,
       "ziq service response: Enrollment is rejected"},
      {R"([{"status":400,"message":"unauthorized"}])", &ErrRegisterUnauthorized, ""},
      {R"([{"status":400,"message":"enrollment_deleted"}])", &ErrRegisterEnrollmentDeleted, ""},
      {R"([{"status":400,"message":"enrollment_not_approved"}])", &ErrRegisterEnrollmentNotApproved,
       "ziq service response: Enrollment is not approved"},
      {R"([{"status":400,"message":"invalid_request_payload"}])", &ErrRegisterInvalidRequestPayload, ""},
      {R"([{"status":403}])", &ErrRegisterCertificateExpired, "ziq servicxe response: certificate expired"},
      {R"([{"status":403,"message":"rejected"}])", &ErrRegisterCertificateExpired,
       "ziq servicxe response: certificate expired"},
      {R"([{"status":403,"body":"not json at all"}])", &ErrRegisterCertificateExpired,
       "ziq servicxe response: certificate expired"},
      {R"([{"status":429}])", &ErrRegisterTooManyRequests, "ziq service response: too many concurrent request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ClearLog();
    auto st = RegisterAnswered(c.script);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().message();
    EXPECT_EQ(st.error().message(), c.want->message());
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("tasks[3/6] name:register to vrk, result:failed, error:" + c.want->message()));
    EXPECT_THAT(log, Not(HasSubstr("tasks[4/6]")));
    if (c.debug.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("ziq servic")));
    } else {
      EXPECT_THAT(log, HasSubstr("[DBUG] "));
      EXPECT_THAT(log, HasSubstr(c.debug + "  origin=enrollment"));
    }
    EXPECT_EQ(agent_.registerOut().DeviceID, "");
  }
}

TEST_F(RegisterTest, OtherAnswersAreTheGenericFailure) {
  Enrol();
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"status":400,"message":"what"}])",
       R"(failed, http:{code:400, payload:{"error": {"message": "what"}}, err:<nil>})"},
      {R"([{"status":400,"json":{"error":{"message":7}}}])",
       R"(failed, http:{code:400, payload:{"error": {"message": 7}}, err:<nil>})"},
      {R"([{"status":400,"body":"{}"}])", "failed, http:{code:400, payload:{}, err:<nil>}"},
      {R"([{"status":400,"body":""}])", "failed, http:{code:400, payload:, err:<nil>}"},
      {R"([{"status":500,"body":"boom"}])", "failed, http:{code:500, payload:boom, err:<nil>}"},
      {R"([{"status":302,"body":""}])", "failed, http:{code:302, payload:, err:<nil>}"},
      // A key in an answer that is not understood stays out of the error, which is logged.
      {R"([{"status":401,"json":{"error":{"message":"renew_certificate","enrollmentPK":"-----BEGIN PRIVATE KEY-----"}}}])",
       R"(failed, http:{code:401, payload:{"error":{"message":"renew_certificate"}}, err:<nil>})"},
      {R"([{"status":500,"body":"{\"privateKey\":\"-----BEGIN EC PRIVATE KEY-----"}])",
       "failed, http:{code:500, payload:(45 bytes, not JSON, holding a private key: not shown), err:<nil>}"},
  };
  for (const auto& [script, want] : cases) {
    SCOPED_TRACE(script);
    auto st = RegisterAnswered(script);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
  }
  EXPECT_THAT(Log(), Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(RegisterTest, RenewCertificateReplacesTheEnrolmentPair) {
  Enrol();
  const EnrollResponse before = agent_.enrollOut();

  auto st = RegisterAnswered(R"([{"status":400,"message":"renew_certificate"}])");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRegisterRenewCertificate));
  EXPECT_EQ(st.error().message(), "renew certificate");
  const EnrollResponse& renewed = agent_.enrollOut();
  EXPECT_THAT(renewed.EnrollCert, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(renewed.EnrollCert, before.EnrollCert);
  EXPECT_NE(renewed.EnrollPK, before.EnrollPK);
  EXPECT_EQ(renewed.ID, before.ID);
  EXPECT_THAT(Log(), HasSubstr("ziq service response: Renewing Certificate"));
  EXPECT_THAT(Log(), Not(HasSubstr("PRIVATE KEY")));

  // What the registration driver does next: save, load, register again.
  ASSERT_TRUE(agent_.saveEnrollFiles());
  EXPECT_EQ(testutil::ReadFile(agent_.EnrollCertPath()), renewed.EnrollCert);
  EXPECT_EQ(testutil::ReadFile(agent_.EnrollKeyPath()), renewed.EnrollPK);
  EXPECT_EQ(ModeOf(agent_.EnrollCertPath()), 0644);
  EXPECT_EQ(ModeOf(agent_.EnrollKeyPath()), 0600);
  ASSERT_TRUE(agent_.loadEnrollFiles());
  EXPECT_EQ(agent_.registerIn().EnrollPK, renewed.EnrollPK);
  st = agent_.Register();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(agent_.registerOut().DeviceID, kNodeId);
  EXPECT_EQ(cloud_.Requests().back()["clientCN"], kSerial);
}

TEST_F(RegisterTest, RenewAnswerWithoutAUsablePairKeepsTheEnrolment) {
  Enrol();
  const EnrollResponse before = agent_.enrollOut();
  // Another device's certificate, to pair with this device's key.
  auto other = agent_.Enroll({.Target = cloud_.Target(),
                              .Path = "/api/v1/devices/enrollments",
                              .Token = "tok",
                              .CACertiticate = cloud_.CaPem(),
                              .SerialNumber = "SN-other"});
  ASSERT_TRUE(other);
  const std::string other_cert = other->EnrollCert;
  agent_.enrollOut() = before;

  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"message", "renew_certificate"}}, "tls: failed to find any PEM data in certificate input"},
      {{{"message", "renew_certificate"}, {"enrollmentCert", other_cert}, {"enrollmentPK", 5}},
       "tls: failed to find any PEM data in key input"},
      {{{"message", "renew_certificate"}, {"enrollmentCert", other_cert}, {"enrollmentPK", before.EnrollPK}},
       "tls: private key does not match public key"},
  };
  for (const auto& [error, cause] : cases) {
    auto st = RegisterAnswered(nlohmann::json::array({{{"status", 400}, {"json", {{"error", error}}}}}).dump());
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().Is(ErrRegisterRenewCertificate)) << "the driver would save the pair";
    EXPECT_EQ(st.error().message(),
              "renew certificate: the answer's new enrolment certificate and key are unusable: " + cause);
    EXPECT_EQ(agent_.enrollOut().EnrollCert, before.EnrollCert);
    EXPECT_EQ(agent_.enrollOut().EnrollPK, before.EnrollPK);
  }
}

TEST_F(RegisterTest, HostileAnswersFailAtTheirStep) {
  Enrol();
  const std::string junk_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto service = [](const nlohmann::json& entry) {
    const nlohmann::json services = nlohmann::json::array({entry});
    return nlohmann::json::array({nlohmann::json{{"status", 200}, {"json", {{"data", {{"services", services}}}}}}})
        .dump();
  };
  struct Case {
    std::string script;
    std::string step;   // "tasks[i/6] name:..."
    std::string error;  // what the error starts with
  };
  const Case cases[] = {
      {R"([{"status":200,"json":{"data":{}}}])", "tasks[4/6] name:check services info", "failed to get services info"},
      {R"([{"status":200,"json":{"services":[]}}])", "tasks[4/6] name:check services info",
       "failed to get services info"},
      {R"([{"status":200,"json":{"data":[{"services":[]}]}}])", "tasks[4/6] name:check services info",
       "failed to get services info"},
      {R"([{"status":200,"body":"{\"data\": {\"services\": ["}])", "tasks[4/6] name:check services info",
       "failed to get services info"},
      {R"([{"status":201,"body":")" + std::string(100000, '[') + R"("}])", "tasks[4/6] name:check services info",
       "failed to get services info"},
      {R"([{"status":200,"json":{"data":{"services":null}}}])", "tasks[6/6] name:get device ID from CN of cert",
       "failed to decode device certificate"},
      {R"([{"status":200,"json":{"data":{"services":{"protocol":"sparkplugb"}}}}])",
       "tasks[6/6] name:get device ID from CN of cert", "failed to decode device certificate"},
      {service({{"protocol", "mqtt"}, {"authData", {{"certificate", junk_cert}}}}),
       "tasks[6/6] name:get device ID from CN of cert", "failed to decode device certificate"},
      {service({{"protocol", "sparkplugb"}, {"authData", {{"certificate", "not pem"}}}}),
       "tasks[6/6] name:get device ID from CN of cert", "failed to decode device certificate"},
      {service({{"protocol", "sparkplugb"}, {"authData", {{"certificate", 7}}}}),
       "tasks[6/6] name:get device ID from CN of cert", "failed to decode device certificate"},
      {service({{"protocol", "sparkplugb"}, {"authData", {{"certificate", junk_cert}}}}),
       "tasks[6/6] name:get device ID from CN of cert",
       "failed to parse device certificate: x509: malformed certificate"},
      {service({{"protocol", "sparkplugb"},
                {"authData",
                 {{"certificate",
                   "-----BEGIN PRIVATE KEY-----\nAAAA\n"
                   "-----END PRIVATE KEY-----\n"}}}}),
       "tasks[6/6] name:get device ID from CN of cert",
       "failed to parse device certificate: x509: malformed certificate"},
      {R"([{"status":200,"bodyBytes":5000000}])", "tasks[3/6] name:register to vrk",
       "failed to parse register body from vrk: http: response body larger than 1048576 bytes"},
      {R"([{"status":403,"bodyBytes":5000000}])", "tasks[3/6] name:register to vrk",
       "failed to parse register body from vrk: http: response body larger than 1048576 bytes"},
      {R"([{"hangup":true}])", "tasks[3/6] name:register to vrk",
       "failed to perform register to vrk: Post " + Quote(Registrations()) + ": EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 200));
    ClearLog();
    auto st = RegisterAnswered(c.script);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.error));
    EXPECT_THAT(Log(), HasSubstr(c.step + ", result:failed, error:" + c.error));
    EXPECT_EQ(agent_.registerOut().DeviceID, "");
  }
}

TEST_F(RegisterTest, ServicesAreWalkedForTheFirstSparkplugEntryAndKeptOtherwise) {
  Enrol();
  ASSERT_TRUE(agent_.Register());
  const RegisterOut first = agent_.registerOut();
  nlohmann::json auth = {{"ca", first.AuthData.CA},
                         {"certificate", first.AuthData.Certificate},
                         {"privateKey", first.AuthData.PrivateKey}};

  auto answer = [](const nlohmann::json& services) {
    return nlohmann::json::array({{{"status", 200}, {"json", {{"data", {{"services", services}}}}}}}).dump();
  };
  // Another protocol first: the sparkplugb entry after it is the one, and the walk stops there.
  using nlohmann::json;
  auto st =
      RegisterAnswered(answer(json::array({json{{"protocol", "mqtt"}, {"hostName", "wrong"}},
                                           json{{"protocol", "sparkplugb"}, {"hostName", "second"}, {"port", 1883}},
                                           json{{"protocol", "sparkplugb"}, {"hostName", "third"}, {"authData", 5}}})));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(agent_.registerOut().HostName, "second");
  EXPECT_EQ(agent_.registerOut().Port, 1883);
  EXPECT_EQ(agent_.registerOut().AuthData.Certificate, first.AuthData.Certificate);  // kept
  EXPECT_EQ(agent_.registerOut().DeviceID, kNodeId);

  // No sparkplugb entry: everything stays as the last registration left it.
  st = RegisterAnswered(answer(json::array({json{{"protocol", "mqtt"}, {"hostName", "wrong"}}})));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(agent_.registerOut().HostName, "second");
  EXPECT_EQ(agent_.registerOut().DeviceID, kNodeId);

  // A device certificate without a common name: an empty node id, and still registered.
  const std::string dir = cloud_dir_ / "nocn";
  std::filesystem::create_directories(dir);
  auto p = Process::Start(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                "/O=Orvel Test", "-days", "1", "-keyout", dir + "/k.pem", "-out", dir + "/c.pem"},
       .output = Process::Output::kCombined});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait().exit_code, 0);
  auth["certificate"] = testutil::ReadFile(dir + "/c.pem");
  st = RegisterAnswered(answer(json::array({json{{"protocol", "sparkplugb"}, {"authData", auth}}})));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(agent_.registerOut().DeviceID, "");
}

TEST_F(RegisterTest, WithoutAnEnrolmentPairNoClientCertificateIsSent) {
  // No files at all, then a certificate without its key: the service decides.
  for (bool half : {false, true}) {
    if (half) {
      testutil::WriteFile(agent_.EnrollCertPath(), cloud_.CaPem());
      ASSERT_TRUE(agent_.loadEnrollFiles());
      ASSERT_FALSE(agent_.registerIn().EnrollCert.empty());
    }
    ClearLog();
    auto st = agent_.Register();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrRegisterUnauthorized));
    EXPECT_EQ(cloud_.Requests().back()["clientCN"], nullptr);
    EXPECT_THAT(Log(), Not(HasSubstr("ziq service")));
  }
}

TEST_F(RegisterTest, UnusableEnrolmentPairFailsBeforeConnecting) {
  testutil::WriteFile(agent_.EnrollCertPath(), "not a certificate");
  testutil::WriteFile(agent_.EnrollKeyPath(), "not a key", 0600);
  ASSERT_TRUE(agent_.loadEnrollFiles());
  auto st = agent_.Register();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to setup register tls config: tls: failed to find any PEM data in certificate input");
  EXPECT_THAT(Log(), HasSubstr("tasks[1/6] name:setup register tls config, result:failed, error:failed to setup"));
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(RegisterTest, TargetsThatMakeNoRequest) {
  ASSERT_TRUE(agent_.SetConfig({.Target = "127.0.0.1:x"}));
  auto st = agent_.Register();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to register to vrk: parse \"https://127.0.0.1:x/api/v1/"));
  EXPECT_THAT(Log(), HasSubstr("tasks[2/6] name:create register request, result:failed"));

  ASSERT_TRUE(agent_.SetConfig({.Target = ""}));
  st = agent_.Register();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to perform register to vrk: Post \"https:///api/v1/devices/registrations\": http: no Host in "
            "request URL");
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(RegisterTest, ServerCertificateMustChainToTheCloudsCa) {
  Enrol();
  ASSERT_TRUE(VrkCloud::MakeCerts(cloud_dir_ / "other"));
  ASSERT_TRUE(agent_.SetCACertificate(testutil::ReadFile(cloud_dir_ / "other/ca.crt")));
  auto st = agent_.Register();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to perform register to vrk: Post " + Quote(Registrations()) +
                                               ": tls: failed to verify certificate: x509: "));
  EXPECT_EQ(cloud_.Requests().size(), 1u);  // only the enrolment
  EXPECT_EQ(agent_.registerOut().DeviceID, "");

  ASSERT_TRUE(agent_.SetConfig({.Target = cloud_.Target(), .VerifySkip = true}));
  st = agent_.Register();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(agent_.registerOut().DeviceID, kNodeId);
}

TEST_F(RegisterTest, UnreadableSystemStoreIsReportedAndTheCloudsCaStillServes) {
  Enrol();
  testutil::ScopedEnv file("SSL_CERT_FILE", (root_ / "no/bundle.pem").c_str());
  testutil::ScopedEnv dir("SSL_CERT_DIR", (root_ / "no/certs").c_str());
  testutil::CaptureFd captured(STDERR_FILENO);
  auto st = agent_.Register();
  const std::string err = captured.Stop();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} load system cert "
                                           "pool err, msg: open .*/no/bundle.pem: no such file or directory\n"));
}

}  // namespace
}  // namespace orvel::sdk::remoteagent
