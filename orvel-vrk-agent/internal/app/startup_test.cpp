// The start-up steps on the app tests' simulated device: the serial number of an
// enrolment certificate, an enrolled device's check against the daemon's serial number,
// the state file, the daemon's ping with back-off and the cloud server check over TLS.
#include "orvel-vrk-agent/internal/app/startup.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "common/testing/self_signed.h"
#include "orvel-vrk-agent/internal/app/app_fixture.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"
#include "platform/testing/vrk_cloud.h"

namespace orvel::agent::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A self-signed certificate whose subject holds these entries after its common name.
std::string MakeCert(const std::vector<orvel::testutil::NameEntry>& entries) {
  return orvel::testutil::SelfSignedPem("device", entries);
}

// Has to equal kPersonalSignatureOID in startup.cpp, which sits in an unnamed namespace there and
// cannot be used from here.
constexpr char kSignature[] = "0.9.2342.19200300.100.1.53";

// For "SN-1" the attribute reads `{"model":"M-1","serial_number":"SN-1"}`. The serial is inserted
// without escaping, so a quote inside it would end the number early.
std::string SignedCert(const std::string& serial) {
  return MakeCert({{kSignature, V_ASN1_UTF8STRING, R"({"model":"M-1","serial_number":")" + serial + R"("})"}});
}

// Fast schedules, ending after about `limit`.
StartupOptions Fast(std::chrono::milliseconds limit = 2s) {
  // Only the ping and the connection check are shortened; the login and the wait for "connected"
  // keep their device schedules. `limit` applies to the ping alone, so a connection check that
  // cannot succeed needs a context to end it.
  StartupOptions o;
  o.ping = {.initial = 5ms, .max = 20ms, .max_elapsed = limit};
  o.check_connection = {.initial = 5ms, .max = 20ms};
  return o;
}

TEST(EnrollCertSerialNumberTest, ReadsThePersonalSignature) {
  const std::string cn = "2.5.4.3";
  struct Case {
    const char* name;
    std::string pem;
    std::string want;  // the number, or the error text
  };
  // The row with two attributes pins that the first one wins and that the text around the key need
  // not be JSON. The empty number is a success: the closing quote directly follows the key. The
  // last row is well-formed PEM, so it passes the decoding and fails in the certificate parse.
  for (const Case& c : {
           Case{"utf8", SignedCert("SN-0042"), "SN-0042"},
           Case{"printable, first of two",
                MakeCert({{kSignature, V_ASN1_PRINTABLESTRING, "x \"serial_number\":\"A1\" y"},
                          {kSignature, V_ASN1_UTF8STRING, R"({"serial_number":"B2"})"}}),
                "A1"},
           Case{"empty number", SignedCert(""), ""},
           Case{"no attribute", MakeCert({}),
                "failed to extract serial number from personalSignature: personalSignature not found in certificate "
                "subject"},
           Case{"no key", MakeCert({{kSignature, V_ASN1_UTF8STRING, R"({"serial":"SN"})"}}),
                "failed to extract serial number from personalSignature: serial_number not found in personalSignature"},
           Case{"no closing quote", MakeCert({{kSignature, V_ASN1_UTF8STRING, R"({"serial_number":"SN)"}}),
                "failed to extract serial number from personalSignature: serial_number not found in personalSignature"},
           Case{"no PEM", "just text", "failed to decode PEM block from enroll cert"},
           Case{"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                "failed to parse enroll cert: x509: malformed certificate"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = EnrollCertSerialNumber(c.pem);
    // One comparison covers both outcomes: an unexpected error shows up as its message in place of
    // the number, and an unexpected success as a number in place of the message.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// Starts each test without SDK certificates and without a state directory, so a test that wants an
// enrolled device has to write the certificate itself.
class StartupTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::filesystem::remove_all(Dev().Path("/etc/remoteagent"));
    std::filesystem::remove_all(Dev().Path("/run/orvel-vrk-agent"));
  }
  std::string CertDir() const { return Dev().Path("/etc/remoteagent/certs"); }
  config::Config Cfg() const {
    config::Config cfg;
    // The tests that use this configuration end before the login or skip it, so no cloud server
    // has to listen here. Skipping verification goes with the empty certificate they pass to
    // NewAgent.
    cfg.VRKServer.Host = "127.0.0.1:9";
    cfg.Security.SkipTLSVerify = true;
    return cfg;
  }
};

TEST_F(StartupTest, EnrolledDeviceWithAnotherSerialNumberEnrolsAgain) {
  Dev().WriteFile("/etc/remoteagent/certs/enroll.crt", SignedCert("SN-OLD"));
  // A second file beside the certificate lets the check for an empty directory show that
  // everything in it was cleared, not just the certificate.
  Dev().WriteFile("/etc/remoteagent/certs/enroll.key", "key");
  daemon_->Answer(200, R"({"data":{"serialNumber":"SN-NEW","modelName":"M-1"}})");

  auto agent = NewAgent(Cfg(), "");
  ASSERT_FALSE(agent);
  EXPECT_TRUE(vrkerr::SameError(agent.error(), vrkerr::ErrEnrollAgain));
  EXPECT_THAT(Log(), HasSubstr("serial number is not same: SN-OLD, SN-NEW"));
  EXPECT_THAT(Log(), HasSubstr("enrolling again..."));
  ASSERT_TRUE(std::filesystem::is_directory(CertDir()));
  EXPECT_TRUE(std::filesystem::is_empty(CertDir()));
  struct stat st {};
  ASSERT_EQ(::stat(CertDir().c_str(), &st), 0);
  // The usual umask 022 does not change this mode: 0710 has no write bit for group or others to
  // lose.
  EXPECT_EQ(st.st_mode & 0777, 0710u);
  // Only the device information was read: no login, no security settings change.
  ASSERT_EQ(daemon_->Requests().size(), 1u);
  EXPECT_EQ(daemon_->Requests()[0].method, "GET");
}

TEST_F(StartupTest, EnrolledDeviceWithItsSerialNumberOnlyTurnsFileVerificationOff) {
  Dev().WriteFile("/etc/remoteagent/certs/enroll.crt", SignedCert("SN-1"));
  // The answers are queued in the order NewAgent asks: the device information first, then the
  // settings change.
  daemon_->Answer(200, R"({"data":{"serialNumber":"SN-1","modelName":"M-1"}})");
  daemon_->Answer(200, R"({"data":{"fileVerificationMode":"none"}})");

  auto agent = NewAgent(Cfg(), "");
  ASSERT_TRUE(agent) << agent.error().message();
  auto reqs = daemon_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body), nlohmann::json({{"fileVerificationMode", "none"}}));
  EXPECT_THAT(Log(), Not(HasSubstr("not enrolled")));
  EXPECT_THAT(Log(), HasSubstr("[warning]<app> file verification mode set to \"none\": uploaded files are no longer "
                               "verified, for every user of the device"));
  EXPECT_TRUE(std::filesystem::exists(CertDir() + "/enroll.crt"));

  // The daemon refusing the change ends the step.
  Restart();
  // The certificate has to outlast Restart for this part to work: without it NewAgent would take
  // the enrolment branch and never reach the refused settings change.
  daemon_->Answer(200, R"({"data":{"serialNumber":"SN-1","modelName":"M-1"}})");
  daemon_->Answer(500, R"({"error":{"code":500,"message":"boom"}})");
  agent = NewAgent(Cfg(), "");
  ASSERT_FALSE(agent);
  EXPECT_THAT(agent.error().message(), HasSubstr("status code: 500"));
  EXPECT_THAT(Log(), HasSubstr("failed to update security settings: "));
}

TEST_F(StartupTest, DeviceInformationOrCredentialsMissing) {
  // The device information is requested before the enrolment is looked at, so this failure ends
  // NewAgent whether or not the device is enrolled.
  daemon_->Answer(500, R"({"error":{"code":500,"message":"boom"}})");
  auto agent = NewAgent(Cfg(), "");
  ASSERT_FALSE(agent);
  EXPECT_THAT(agent.error().message(), HasSubstr("failed to get device info"));

  // Not enrolled and no credential store: the credentials error itself, the cause unlogged.
  Restart();
  daemon_->Answer(200, R"({"data":{"serialNumber":"SN-1","modelName":"M-1"}})");
  // With no certificate directory NewAgent takes the enrolment branch and stops at loading the
  // account, before any login.
  agent = NewAgent(Cfg(), "");
  ASSERT_FALSE(agent);
  EXPECT_TRUE(vrkerr::SameError(agent.error(), vrkerr::ErrCredentialsError));
  EXPECT_THAT(Log(), HasSubstr("The agent is not enrolled, enrolling..."));
  EXPECT_THAT(Log(), Not(HasSubstr("credentials config file")));
}

TEST_F(StartupTest, StateSubscriberMirrorsEveryStateUntilStopped) {
  ::umask(0);
  sdk::remoteagent::RemoteAgent agent;
  const std::string file = Dev().Path("/run/orvel-vrk-agent/state");
  // SetUp removed this directory, so it is made again before the subscriber writes into it.
  std::filesystem::create_directories(Dev().Path("/run/orvel-vrk-agent"));
  {
    StateSubscriber sub(agent);
    sub.Start();
    // Needs no waiting: Start writes the current state on the calling thread before it launches
    // its own.
    EXPECT_EQ(orvel::testutil::ReadFile(file), "init");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (auto s : {sdk::statemachine::State::kConnecting, sdk::statemachine::State::kConnected}) {
      agent.GetState().SetStatus(s);
      const std::string want(sdk::statemachine::StateName(s));
      // These writes come from the subscriber's thread, hence the wait. Each state is awaited
      // before the next is set, because a later write replaces the file and the earlier name could
      // go unseen.
      EXPECT_TRUE(orvel::testutil::WaitFor([&] { return orvel::testutil::ReadFile(file) == want; })) << want;
    }
    sub.Stop();
    EXPECT_FALSE(std::filesystem::exists(file));
    // Later changes are no longer mirrored.
    agent.GetState().SetStatus(sdk::statemachine::State::kDisconnected);
  }
  // By now the destructor has called Stop a second time, which must do nothing, and the change to
  // disconnected must not have brought the file back.
  EXPECT_FALSE(std::filesystem::exists(file));
  ::umask(022);
  EXPECT_THAT(Log(), HasSubstr("state monitor started"));
  EXPECT_THAT(Log(), HasSubstr("state: connected"));
  EXPECT_THAT(Log(), HasSubstr("state monitor stopped"));
}

TEST_F(StartupTest, PingRetriesUntilTheDaemonAnswersOrTheLimit) {
  // Two failures and then a success make exactly three requests, which shows that the retry stops
  // at the first good answer.
  daemon_->Answer(500, R"({"error":{"code":500,"message":"starting"}})");
  daemon_->Answer(500, R"({"error":{"code":500,"message":"starting"}})");
  daemon_->Answer(200, R"({"data":"pong"})");
  ::setenv("VRK_LOG_LEVEL", "debug", 1);
  // The retry message is logged at debug level, so the level is set in the environment before the
  // log is set up again.
  log::Setup();
  ASSERT_TRUE(Ping(Fast()));
  EXPECT_EQ(daemon_->Requests().size(), 3u);
  EXPECT_EQ(daemon_->Requests()[0].target, "/api/_/ping");
  EXPECT_THAT(Log(), HasSubstr("timeout to ping local Orvel Edge service: "));

  // Never answering well: the last error once the limit is reached.
  Restart();
  daemon_->Answer(503, R"({"error":{"code":503,"message":"down"}})");
  // Waits start at 5 ms and are capped at 20 ms, so several rounds fit into 100 ms. Their exact
  // number depends on timing, which is why only a minimum of two requests is checked.
  Status st = Ping(Fast(100ms));
  ::unsetenv("VRK_LOG_LEVEL");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("status code: 503"));
  EXPECT_GE(daemon_->Requests().size(), 2u);
}

TEST_F(StartupTest, CheckConnectionTakesAnyAnswerOfATrustedServer) {
  orvel::testutil::ScratchDir dir("startup-cloud");
  platform::testutil::VrkCloud cloud(dir / "cloud");
  ASSERT_TRUE(cloud.ok()) << cloud.error();

  // The server's root answers 404: reachable all the same.
  ASSERT_TRUE(CheckConnection(cloud.Target(), cloud.CaPem(), Fast()));
  ASSERT_TRUE(CheckConnection(cloud.Target(), std::nullopt, Fast()));  // not verified

  // A server of another CA is never reached: it retries until the stop.
  ASSERT_TRUE(platform::testutil::VrkCloud::MakeCerts(dir / "other"));
  StartupOptions opts = Fast();
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 200ms);
  // The check's fast schedule has no limit of its own, so the 200 ms deadline is the only thing
  // that ends it. The result is therefore the context's error, not the last TLS failure.
  opts.ctx = ctx;
  Status st = CheckConnection(cloud.Target(), orvel::testutil::ReadFile(dir / "other/ca.crt"), opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace orvel::agent::app
