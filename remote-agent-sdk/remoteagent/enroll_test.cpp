// Enrolment against the cloud stand-in over real TLS, below a temporary ORVEL_ROOT.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/testing/testing.h"
#include "common/text_forms.h"
#include "platform/testing/mosquitto_broker.h"
#include "platform/testing/vrk_cloud.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::sdk::remoteagent {
namespace {

using platform::testutil::VrkCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kEnrollPath = "/api/v1/devices/enrollments";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    std::filesystem::create_directories(root_ / "var/log");
    ASSERT_TRUE(cloud_.ok()) << cloud_.error();
  }

  RemoteAgent::Options Recording() {
    return {.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); }};
  }

  EnrollRequest Request() const {
    return {.Target = cloud_.Target(),
            .Path = kEnrollPath,
            .Token = "tok",
            .CACertiticate = cloud_.CaPem(),
            .ModelName = "KRT-310",
            .SerialNumber = "SN-0042",
            .Extra = {{"firmware", "1.2.3"}}};
  }

  std::string Log() const { return testutil::ReadFile(root_ / "var/log/remote-agent-sdk.log"); }
  std::string CertPath() const { return root_ / "etc/remoteagent/certs/enroll.crt"; }
  std::string KeyPath() const { return root_ / "etc/remoteagent/certs/enroll.key"; }

  testutil::ScratchDir root_;
  testutil::ScopedEnv root_env_{"ORVEL_ROOT", root_.path().c_str()};
  testutil::ScopedEnv level_env_{"REMOTE_AGENT_SDK_LOG_LEVEL", "DEBUG"};
  testutil::ScratchDir cloud_dir_;
  VrkCloud cloud_{cloud_dir_ / "cloud", {"--token", "tok"}};
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(EnrollTest, EnrolsAndKeepsCertificateAndKey) {
  RemoteAgent agent(Recording());
  EXPECT_FALSE(agent.IsEnroll());

  auto out = agent.Enroll(Request());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->ID.empty());
  EXPECT_THAT(out->EnrollCert, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(out->EnrollPK, StartsWith("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(out->Extra.at("status"), "approved");
  EXPECT_EQ(agent.enrollOut().EnrollPK, out->EnrollPK);
  EXPECT_TRUE(waits_.empty());

  EXPECT_EQ(testutil::ReadFile(CertPath()), out->EnrollCert);
  EXPECT_EQ(testutil::ReadFile(KeyPath()), out->EnrollPK);
  EXPECT_EQ(ModeOf(CertPath()), 0644);
  EXPECT_EQ(ModeOf(KeyPath()), 0600);
  EXPECT_EQ(ModeOf(root_ / "etc/remoteagent/certs"), 0755);
  EXPECT_FALSE(Exists(CertPath() + ".new"));
  EXPECT_TRUE(agent.IsEnroll());

  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], kEnrollPath);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"], R"({"firmware":"1.2.3","modelName":"KRT-310","serialNumber":"SN-0042"})");

  const std::string log = Log();
  testutil::ExpectInOrder(
      log, {"[INFO] ", "enroll cert not found: stat " + CertPath() + ": no such file or directory  origin=enrollment",
            "[DBUG] ", R"(enroll payload: {"firmware":"1.2.3","modelName":"KRT-310","serialNumber":"SN-0042"})",
            "tasks[1/3] name:setup enroll input, result:success", "enroll response: {\"data\":{",
            "tasks[2/3] name:enroll to vrk, result:success", "enroll output: {ID:" + out->ID + " EnrollCert:-----BEGIN",
            "EnrollPK:<hidden> Extra:map[modelName:KRT-310 status:approved]}",
            "enroll file saved: " + CertPath() + ", " + KeyPath(),
            "tasks[3/3] name:setup enroll output, result:success", "enroll cert found: " + CertPath()});
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));  // the key never reaches the log
  EXPECT_THAT(log, Not(HasSubstr("tok")));          // nor the token
}

TEST_F(EnrollTest, RetriesLaterAnswersWithGrowingWaits) {
  struct Case {
    std::string script;
    std::vector<std::chrono::milliseconds> waits;
    std::string warning;
  };
  const Case cases[] = {
      {R"([{"status":429},{"status":201}])", {10s}, "enroll failed: too many requests"},
      {R"([{"status":408,"times":3}])", {10s, 30s, 60s}, "enroll failed: request timeout"},
      {R"([{"status":429,"times":5}])", {10s, 30s, 60s, 60s, 60s}, "enroll failed: too many requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove_all(root_ / "etc");
    std::filesystem::remove(root_ / "var/log/remote-agent-sdk.log");
    waits_.clear();
    cloud_.Script("enrollments", c.script);
    RemoteAgent agent(Recording());
    auto out = agent.Enroll(Request());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(waits_, c.waits);
    EXPECT_TRUE(Exists(KeyPath()));
    const std::string log = Log();
    size_t warnings = 0;
    for (size_t at = log.find("[WARN] "); at != std::string::npos; at = log.find("[WARN] ", at + 1)) ++warnings;
    EXPECT_EQ(warnings, c.waits.size());
    EXPECT_THAT(log, HasSubstr(c.warning + "  origin=enrollment"));
    EXPECT_THAT(log, HasSubstr("tasks[2/3] name:enroll to vrk, result:failed, error:" +
                               std::string(c.warning.substr(std::string("enroll failed: ").size()))));
  }
}


// A cloud that keeps answering 429 holds Enroll in its real waits; the application's stop
// ends the wait at once, with the stop's error and no files.
TEST_F(EnrollTest, StopEndsTheWaitOfALaterAnswer) {
  cloud_.Script("enrollments", R"([{"status":429,"times":-1}])");
  auto [stop, cancel] = Context::WithCancel(Context());
  RemoteAgent agent({.enroll_waits = {std::chrono::hours(1)}, .stop = stop});
  std::jthread stopper([&] {
    testutil::WaitFor([&] { return Log().find("enroll failed: too many requests") != std::string::npos; }, 60s);
    cancel();
  });
  auto out = agent.Enroll(Request());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrContextCanceled)) << out.error().message();
  EXPECT_FALSE(Exists(CertPath()));
  EXPECT_EQ(cloud_.Requests().size(), 1u);
}
TEST_F(EnrollTest, RefusalsAndHostileAnswersFailWithoutFiles) {
  struct Case {
    std::string script;
    std::string error;  // what the error starts with
  };
  const Case cases[] = {
      {R"([{"status":400,"message":"invalid_request_payload"}])",
       R"(failed to enroll to vrk: code:400, msg:{"error": {"message": "invalid_request_payload"}})"},
      {R"([{"status":401,"body":"no"}])", "failed to enroll to vrk: code:401, msg:no"},
      {R"([{"status":403,"body":""}])", "failed to enroll to vrk: code:403, msg:"},
      {R"([{"status":500,"bodyBytes":4000000}])", "failed to enroll to vrk: code: 500"},
      {R"([{"status":201,"bodyBytes":4000000}])",
       "failed to enroll to vrk: http: response body larger than 1048576 bytes"},
      {R"([{"status":201,"json":{"enrollmentId":"x"}}])", R"(enroll response: member "data" is missing)"},
      {R"([{"status":201,"json":{"data":{"enrollmentId":"x","enrollmentCert":"C"}}}])",
       R"(enroll response: member "enrollmentPK" is missing)"},
      {R"([{"status":200,"json":{"data":{"enrollmentId":"x","enrollmentCert":["C"],"enrollmentPK":"K"}}}])",
       R"(enroll response: member "enrollmentCert" is not a text)"},
      {R"([{"status":201,"json":{"data":"text"}}])", "enroll response: a JSON object is expected, not string"},
      {R"([{"status":201,"body":"{\"data\": {"}])", R"(enroll response: member "data" is missing)"},
      {R"([{"status":201,"body":""}])", R"(enroll response: member "data" is missing)"},
      {R"([{"hangup":true}])", "failed to enroll to vrk: Post "},
      {R"([{"status":201,"body":")" + std::string(100000, '[') + R"("}])",
       R"(enroll response: member "data" is missing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    cloud_.Script("enrollments", c.script);
    RemoteAgent agent(Recording());
    auto out = agent.Enroll(Request());
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), StartsWith(c.error));
    EXPECT_TRUE(waits_.empty());
    EXPECT_FALSE(Exists(CertPath()));
    EXPECT_FALSE(Exists(KeyPath()));
    EXPECT_FALSE(agent.IsEnroll());
    EXPECT_THAT(Log(), HasSubstr("[ERRO] "));
  }
  EXPECT_THAT(Log(), HasSubstr("enroll failed: failed to enroll to vrk: code:401, msg:no  origin=enrollment"));
}

TEST_F(EnrollTest, ServerCertificateMustChainToTheGivenCa) {
  ASSERT_TRUE(VrkCloud::MakeCerts(cloud_dir_ / "other"));
  EnrollRequest req = Request();
  req.CACertiticate = testutil::ReadFile(cloud_dir_ / "other/ca.crt");

  RemoteAgent agent(Recording());
  auto out = agent.Enroll(req);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), StartsWith("failed to enroll to vrk: Post \"https://" + cloud_.Target()));
  EXPECT_THAT(out.error().message(), HasSubstr("tls: failed to verify certificate"));
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_FALSE(Exists(CertPath()));

  req.VerifySkip = true;  // the one way past the check
  out = agent.Enroll(req);
  ASSERT_TRUE(out) << out.error().message();
}

TEST_F(EnrollTest, NoAnswerFailsAtOnce) {
  EnrollRequest req = Request();
  req.Target = "127.0.0.1:" + std::to_string(platform::testutil::FreePort());  // nothing listens there
  RemoteAgent agent(Recording());
  auto out = agent.Enroll(req);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), HasSubstr("connect: connection refused"));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(EnrollTest, SavedFilesGetTheirModesWhateverWasThere) {
  // An earlier, too open key file and a directory of other modes.
  testutil::WriteFile(KeyPath(), "old key", 0666);
  ::chmod((root_ / "etc/remoteagent/certs").c_str(), 0700);
  RemoteAgent agent(Recording());
  agent.enrollOut() = {.ID = "i", .EnrollCert = "CERT", .EnrollPK = "KEY"};
  ASSERT_TRUE(agent.saveEnrollFiles());
  EXPECT_EQ(testutil::ReadFile(KeyPath()), "KEY");
  EXPECT_EQ(ModeOf(KeyPath()), 0600);
  EXPECT_EQ(ModeOf(CertPath()), 0644);
  EXPECT_EQ(ModeOf(root_ / "etc/remoteagent/certs"), 0700);  // an existing directory is left as it is

  // A link in place of the key file is replaced, not written through.
  std::filesystem::remove(KeyPath());
  std::filesystem::create_symlink(root_ / "elsewhere", KeyPath());
  ASSERT_TRUE(agent.saveEnrollFiles());
  EXPECT_FALSE(Exists(root_ / "elsewhere"));
  EXPECT_EQ(testutil::ReadFile(KeyPath()), "KEY");
}

TEST_F(EnrollTest, SaveFailuresAreReported) {
  RemoteAgent agent(Recording());
  agent.enrollOut() = {.ID = "i", .EnrollCert = "CERT", .EnrollPK = "KEY"};

  testutil::WriteFile(root_ / "etc/remoteagent", "a file where the data directory belongs");
  auto st = agent.saveEnrollFiles();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + root_ / "etc/remoteagent: not a directory");
  EXPECT_THAT(Log(), HasSubstr("create " + root_ / "etc/remoteagent/certs error: mkdir "));
}

// Files larger than `bytes` cannot be written while it lives (EFBIG, not SIGXFSZ).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST_F(EnrollTest, AFailedWriteKeepsTheEarlierPairWhole) {
  struct Case {
    const char* name;
    bool earlier_pair;
    std::string cert, key;  // the one longer than the limit fails
    std::string want_log;
  };
  const std::string big(1 << 20, 'x');  // over the limit; the log file stays well below it
  const std::vector<Case> cases = {
      {"first enrolment, key fails", false, "CERT", big, "write " + KeyPath() + " error: write " + KeyPath() + ": "},
      {"renewal, key fails", true, "CERT", big, "write " + KeyPath() + " error: write " + KeyPath() + ": "},
      {"renewal, certificate fails", true, big, "KEY", "write " + CertPath() + " error: write " + CertPath() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "etc/remoteagent");
    if (c.earlier_pair) {
      testutil::WriteFile(CertPath(), "OLD CERT");
      testutil::WriteFile(KeyPath(), "OLD KEY", 0600);
    }
    RemoteAgent agent(Recording());
    agent.enrollOut() = {.ID = "i", .EnrollCert = c.cert, .EnrollPK = c.key};
    {
      ScopedFileSizeLimit limit(512 << 10);
      EXPECT_FALSE(agent.saveEnrollFiles());
    }
    EXPECT_THAT(Log(), HasSubstr(c.want_log));
    if (c.earlier_pair) {
      EXPECT_EQ(testutil::ReadFile(CertPath()), "OLD CERT");
      EXPECT_EQ(testutil::ReadFile(KeyPath()), "OLD KEY");
    } else {
      EXPECT_FALSE(Exists(CertPath()));
      EXPECT_FALSE(agent.IsEnroll());  // enrols again at the next start
    }
    // Nothing half-written is left beside them.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "etc/remoteagent/certs")) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, c.earlier_pair ? 2u : 0u);
  }
}

TEST_F(EnrollTest, LoadKeepsWhatIsMissing) {
  RemoteAgent agent(Recording());
  ASSERT_TRUE(agent.SetCertName("dev"));
  ASSERT_TRUE(agent.loadEnrollFiles());  // nothing there: nothing loaded, no error
  EXPECT_EQ(agent.registerIn().EnrollCert, "");

  agent.enrollOut() = {.ID = "i", .EnrollCert = "CERT 1", .EnrollPK = "KEY 1"};
  ASSERT_TRUE(agent.saveEnrollFiles());
  EXPECT_EQ(agent.EnrollCertPath(), root_ / "etc/remoteagent/certs/dev_enroll.crt");
  ASSERT_TRUE(agent.loadEnrollFiles());
  EXPECT_EQ(agent.registerIn().EnrollCert, "CERT 1");
  EXPECT_EQ(agent.registerIn().EnrollPK, "KEY 1");

  std::filesystem::remove(agent.EnrollKeyPath());
  testutil::WriteFile(agent.EnrollCertPath(), "CERT 2");
  ASSERT_TRUE(agent.loadEnrollFiles());
  EXPECT_EQ(agent.registerIn().EnrollCert, "CERT 2");
  EXPECT_EQ(agent.registerIn().EnrollPK, "KEY 1");
  EXPECT_TRUE(agent.IsEnroll());  // the key is not looked at

  std::filesystem::create_directories(agent.EnrollKeyPath());  // unreadable as a file
  auto st = agent.loadEnrollFiles();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + agent.EnrollKeyPath() + ": is a directory");
  EXPECT_THAT(Log(), HasSubstr("read " + agent.EnrollKeyPath() + " error: read "));
}

}  // namespace
}  // namespace orvel::sdk::remoteagent
