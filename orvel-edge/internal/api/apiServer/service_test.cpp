// The API server's resources on a real socket, with core-db, a fake audit service, and
// the simulated device's real nginx judging every site (the systemctl stand-in only
// records the reloads: nothing listens).
#include "orvel-edge/internal/api/apiServer/service.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/database.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/httpServer/cert.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_nginx.h"

namespace orvel::edge::api::apiserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDevice;
using platform::testutil::SimNginx;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the device; a test sets `fail` after the service has started to make the next
// welcome request fail.
struct FakeDeviceInfo final : osi::deviceinfo::Provider {
  Result<osi::deviceinfo::Info> GetInfo() const override {
    if (fail) return Fail(Error::New("failed to execute command [ov-ver -m -f]: exit status 1"));
    return osi::deviceinfo::Info{.serialNumber = "TQX0001", .productSeries = "KRT3", .modelName = "KRT3-ME220-LX",
                                 .secureBoot = "disabled"};
  }
  bool fail = false;
};

// Reports one of three states: an error, a failback of `size` MB, or, as it starts out, no
// failback file.
struct FakeFailback final : osi::failback::Provider {
  Result<osi::failback::Info> GetInfo() const override {
    if (!error) return osi::failback::Info{.createTime = "2026-05-10T12:00:00Z", .size = {size, "MB"}};
    return Fail(*error);
  }
  // The API server only reads the failback's state.
  task_manager::TaskOutput Disable(const Context&, const task_manager::UserData&) const override { return {}; }
  task_manager::TaskOutput Enable(const Context&, const task_manager::UserData&) const override { return {}; }
  Result<osi::failback::FailbackEstimateSize> EstimateSize() const override {
    // Fails rather than inventing a number, so an unexpected use would be noticed.
    return Fail(Error::New("not used"));
  }
  // The default lets uploads through; a test has to reset it before `size` counts at all.
  std::optional<Error> error = osi::failback::ErrNoSystemFailbackFile;
  int64_t size = 0;
};

struct Part {
  std::string field, filename, content;
};

// Builds the form by hand. The line break after each content belongs to the next delimiter, not to
// the file, so an uploaded certificate can be compared byte for byte with its download. The
// boundary XyZ must match the one in Upload's Content-Type; with no parts, only the closing
// delimiter is left.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" + p.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// Returns the certificate first and its private key second, both as text. Each call makes a new
// key, so halves of two calls don't match.
std::pair<std::string, std::string> Pair() {
  auto key = httpserver::newECDSAPrivateKey();
  httpserver::CertificateOptions o;
  o.common_name = [] { return "uploaded"; };
  return {*httpserver::newECDSAPublicKey({"10.9.9.9"}, *key, o), key->pem};
}

// Starts a whole Service on a simulated device for each test. The fakes are shared with the
// service by pointer, which lets a test change their answers while it runs.
class APIServerResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edgef::CreateFixedDirs();
    ASSERT_TRUE(nginx_.installed()) << nginx_.install_output();
    // Judged by the real nginx, never run: the unit stays a state in units.json.
    std::filesystem::remove(dev_.Path("/platform/systemctl/process/nginx.service.json"));
    // Has to be there before Start, which publishes the settings at once.
    boot_.Add("core-db", &db_);
    Options o;
    // Long enough to see that no reload has happened right after an answer, short enough to wait
    // for.
    o.reload_delay = 300ms;
    // No interfaces and fixed names keep the outcome independent of the machine running the tests.
    o.https.ethernet_interfaces = [] { return std::vector<std::string>{}; };
    o.https.debounce = 50ms;
    o.https.defaults = httpserver::BasicSetting{.IPv6Enable = false, .TLSPort = 443};
    o.https.certificate.common_name = [] { return "TQX0001"; };
    o.device_info = device_;
    o.failback = failback_;
    svc_ = std::make_unique<Service>(boot_, std::move(o));
    // Start succeeds even when the front end fails, so this alone proves little; the reloads
    // awaited next show that nginx was reached. Waiting for both also gives the tests a fixed
    // count of 2 to start from.
    ASSERT_TRUE(svc_->Start());
    // The address monitor's first check issues the pair once more and reloads nginx.
    ASSERT_TRUE(testutil::WaitFor([&] { return Reloads() == 2; }));
    // Created after Start, when the routes are registered.
    server_ = std::make_unique<web::testutil::TestServer>(boot_.router());
  }
  // The server goes first, so no request is being handled while the service stops. The service may
  // be null if SetUp gave up early.
  void TearDown() override {
    server_.reset();
    if (svc_) (void)svc_->Stop();
  }

  Result<HttpResponse> Call(std::string method, std::string path, std::string body = "",
                            std::string content_type = "application/json") {
    HttpRequest req{.method = std::move(method), .url = "http://_" + path, .headers = {}, .body = std::move(body),
                    .timeout = 30s};
    // A request without a body gets no Content-Type.
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", content_type);
    // The user name the audit record is expected to carry as its source.
    req.headers.emplace_back("X-Auth-Username", "alice");
    return server_->client().Do(req);
  }
  std::pair<int, std::string> Do(std::string method, std::string path, std::string body = "",
                                 std::string content_type = "application/json") {
    auto r = Call(std::move(method), std::move(path), std::move(body), std::move(content_type));
    // The message is read only if the call failed; the caller then gets status 0 and an empty
    // body, which match no expected answer.
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  std::pair<int, std::string> Upload(const std::vector<Part>& parts) {
    return Do("POST", "/api/v1/security/httpserver/certificate", Multipart(parts), "multipart/form-data; boundary=XyZ");
  }
  static std::pair<int, std::string> Refusal(int status, const std::string& message) {
    // The text is compared exactly; this json type sorts its keys, which puts "code" before
    // "message".
    return {status, json{{"error", {{"code", status}, {"message", message}}}}.dump()};
  }
  // Gives a null value when nothing was published, so a comparison with real settings fails
  // instead of crashing.
  json Published() const {
    auto e = db_.Get(kCoreDbKey);
    return e ? json(e->value) : json();
  }
  std::string Settings(int port, std::string_view pair) const {
    // The ordered type keeps the members as written here, since answers are compared as text; the
    // plain one would put certFileName first. Settings(8443, "user") names
    // orvel_edge_https_user.crt and orvel_edge_https_user.key.
    return nlohmann::ordered_json{{"ipv6Enable", false},
                {"httpsPort", port},
                {"certFileName", fmt::format("orvel_edge_https_{}.crt", pair)},
                {"keyFileName", fmt::format("orvel_edge_https_{}.key", pair)}}
        .dump();
  }
  int Reloads() const {
    int n = 0;
    // Counts exact matches of the command line; other systemctl calls on the device add nothing.
    for (const std::string& c : dev_.Calls()) n += c == "systemctl reload-or-restart nginx";
    return n;
  }

  // The order matters: nginx_ is built from dev_ and db_ from boot_, so those must come first.
  SimDevice dev_;
  SimNginx nginx_{dev_, 443};
  audit::client::testutil::FakeAudit audit_;
  testutil::TestBootstrap boot_;
  core::database::Database db_{boot_};
  std::shared_ptr<FakeDeviceInfo> device_ = std::make_shared<FakeDeviceInfo>();
  std::shared_ptr<FakeFailback> failback_ = std::make_shared<FakeFailback>();
  std::unique_ptr<Service> svc_;
  std::unique_ptr<web::testutil::TestServer> server_;
};

// Follows one accepted change through answer, reload, core-db, site file and audit, then tries
// bodies at the limits of what is allowed.
TEST_F(APIServerResourcesTest, SettingsReadChangeAndReloadLater) {
  EXPECT_EQ(Do("GET", "/api/v1/security/httpserver"), (std::pair{200, R"({"data":)" + Settings(443, "default") + "}"}));
  EXPECT_EQ(Published(), json::parse(Settings(443, "default")));
  EXPECT_EQ(Reloads(), 2);  // the start's, the monitor's first check's

  EXPECT_EQ(Do("PATCH", "/api/v1/security/httpserver", R"({"httpsPort":8443})"),
            (std::pair{200, R"({"data":)" + Settings(8443, "default") + "}"}));
  // Holds because the reload is 300 ms away when the answer arrives.
  EXPECT_EQ(Reloads(), 2);  // not yet: the answer leaves first
  EXPECT_TRUE(testutil::WaitFor([&] { return Reloads() == 3; }));
  EXPECT_EQ(Published(), json::parse(Settings(8443, "default")));
  EXPECT_THAT(dev_.ReadFile("/var/lib/orvel-edge/nginx/default-stream.conf"), HasSubstr("listen 8443 sndbuf=128k;"));
  ASSERT_EQ(audit_.posts().size(), 1u);
  EXPECT_EQ(audit_.posts()[0]["auditId"], "CU01");
  EXPECT_EQ(audit_.posts()[0]["source"], "alice");
  EXPECT_EQ(audit_.posts()[0]["message"], "HTTPS Server configuration changed.");

  // The cases share one service and run in order, so an accepted one sets the stage for the next:
  // {} answers 65535 because the case before it set that port.
  struct Case {
    std::string body;
    std::pair<int, std::string> want;
  } cases[] = {
      {R"({"httpsPort":80})", Refusal(400, "invalid input, err: illegal port")},
      {R"({"httpsPort":1023})", Refusal(400, "invalid input, err: illegal port")},
      {R"({"httpsPort":65536})", Refusal(400, "invalid input, err: illegal port")},
      {"", Refusal(400, "invalid input, err: unexpected end of JSON input")},
      {R"({"ipv6Enable":1})",
       Refusal(400,
               "invalid input, err: json: cannot read a number into field HTTPServerRequest.ipv6Enable "
               "(a true/false value)")},
      {"[]", Refusal(400, "invalid input, err: json: cannot read an array into an object")},
      {R"({"httpsPort":443})", {200, R"({"data":)" + Settings(443, "default") + "}"}},
      {R"({"httpsPort":65535,"other":1})", {200, R"({"data":)" + Settings(65535, "default") + "}"}},
      {R"({})", {200, R"({"data":)" + Settings(65535, "default") + "}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Do("PATCH", "/api/v1/security/httpserver", c.body), c.want) << c.body;
  // One post from the first change and three from the accepted cases (443, 65535 and {}). An empty
  // change is recorded too; the six refusals are not.
  EXPECT_EQ(audit_.posts().size(), 4u);

  // A site nginx refuses changes nothing.
  std::filesystem::remove(dev_.Path("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key"));
  // The port is legal, so the refusal comes from nginx's test of a site whose key file is gone.
  auto [status, body] = Do("PATCH", "/api/v1/security/httpserver", R"({"httpsPort":9443})");
  EXPECT_EQ(status, 400);
  EXPECT_THAT(body, HasSubstr("invalid input, err: configuration test failed: "));
  EXPECT_EQ(Do("GET", "/api/v1/security/httpserver").second, R"({"data":)" + Settings(65535, "default") + "}");
  EXPECT_EQ(Published(), json::parse(Settings(65535, "default")));
  EXPECT_EQ(audit_.posts().size(), 4u);
}

// Walks the pair through its life: default, refused upload, user pair, deletion. The reload counts
// show that only accepted changes cause one.
TEST_F(APIServerResourcesTest, CertificateUploadDownloadAndDelete) {
  auto download = Call("GET", "/api/v1/security/httpserver/certificate");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->Header("Content-Disposition"), "attachment; filename=orvel_edge_https_default.crt");
  EXPECT_EQ(download->Header("Content-Description"), "File Transfer");
  EXPECT_EQ(download->Header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(download->body,
            dev_.ReadFile("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.crt"));

  // Sent as application/json, so it is turned away before the form is parsed.
  EXPECT_EQ(Do("POST", "/api/v1/security/httpserver/certificate", "{}"),
            Refusal(400, "invalid input, content type should be multipart/form-data"));

  // A key that is not the certificate's: nginx refuses the site, the default pair stays.
  auto [cert, key] = Pair();
  auto [other_cert, other_key] = Pair();
  auto [status, body] = Upload({{"certFile", "mine.crt", cert}, {"keyFile", "mine.key", other_key}});
  EXPECT_EQ(status, 400);
  EXPECT_THAT(body, HasSubstr("invalid input, err: configuration test failed: "));
  EXPECT_FALSE(std::filesystem::exists(dev_.Path("/var/lib/orvel-edge/security/certificate/orvel_edge_https_user.crt")));
  EXPECT_EQ(Do("GET", "/api/v1/security/httpserver").second, R"({"data":)" + Settings(443, "default") + "}");

  // The names sent, mine.crt and mine.key, are not kept: the settings show the fixed user names.
  EXPECT_EQ(Upload({{"certFile", "mine.crt", cert}, {"keyFile", "mine.key", key}}),
            (std::pair{200, R"({"data":)" + Settings(443, "user") + "}"}));
  EXPECT_EQ(Published(), json::parse(Settings(443, "user")));
  auto user = Call("GET", "/api/v1/security/httpserver/certificate");
  EXPECT_EQ(user->Header("Content-Disposition"), "attachment; filename=orvel_edge_https_user.crt");
  EXPECT_EQ(user->body, cert);
  // Waited for before the deletion: if both changes fell within one delay, they would share a
  // reload and the count of 4 below would never be reached.
  EXPECT_TRUE(testutil::WaitFor([&] { return Reloads() == 3; }));

  // Oversized: refused before anything changes.
  std::tie(status, body) = Upload({{"certFile", "big.crt", std::string(kMaxPemFileBytes + 1, 'x')}});
  EXPECT_EQ(std::pair(status, body), Refusal(400, "invalid input, err: cert file too large, max 1MiB"));

  // Deletion: back to the default pair, published and recorded like any change.
  EXPECT_EQ(Do("DELETE", "/api/v1/security/httpserver/certificate"),
            (std::pair{200, std::string(R"({"message":"certificate deleted successfully"})")}));
  EXPECT_EQ(Published(), json::parse(Settings(443, "default")));
  EXPECT_EQ(Call("GET", "/api/v1/security/httpserver/certificate")->Header("Content-Disposition"),
            "attachment; filename=orvel_edge_https_default.crt");
  // The second deletion finds no user pair. Being refused, it adds neither a reload nor an audit
  // post.
  EXPECT_EQ(Do("DELETE", "/api/v1/security/httpserver/certificate"), Refusal(400, "certificate not found"));
  EXPECT_TRUE(testutil::WaitFor([&] { return Reloads() == 4; }));
  // The upload and the first deletion; the refused requests in between left none.
  ASSERT_EQ(audit_.posts().size(), 2u);
  EXPECT_EQ(audit_.posts()[1]["message"], "HTTPS Server configuration changed.");

  // The certificate alone needs the key of an earlier upload.
  std::tie(status, body) = Upload({{"certFile", "only.crt", cert}});
  EXPECT_EQ(status, 400);
  EXPECT_THAT(body, HasSubstr("configuration test failed: "));
}

// Covers the three answers of the failback check: present, unknown and present but empty.
TEST_F(APIServerResourcesTest, UploadsWaitForSystemFailbackToBeOff) {
  failback_->error.reset();
  failback_->size = 512;
  // The form is empty, yet the answer is 409, because the failback is checked before the request's
  // content.
  EXPECT_EQ(Upload({}), Refusal(409, "system failback is enabled, please disable it first"));
  // Differs from the "no file" error, so it is not taken for an absent failback. The prefix
  // appears twice in the answer: once from the handler, once from this message.
  failback_->error = Error::New("failed to get failback info: exit status 1, log: busy");
  EXPECT_EQ(Upload({}), Refusal(500, "failed to get failback info, err: failed to get failback info: exit status 1, "
                                     "log: busy"));
  // A failback file of size 0 is no failback.
  failback_->error.reset();
  // An Info is returned now, unlike in the default state, so the size alone decides here.
  failback_->size = 0;
  auto [cert, key] = Pair();
  EXPECT_EQ(Upload({{"certFile", "a.crt", cert}, {"keyFile", "a.key", key}}).first, 200);
}

TEST_F(APIServerResourcesTest, PingWelcomeAndUnknownRoutes) {
  EXPECT_EQ(Do("GET", "/api/_/ping"), (std::pair{200, std::string(R"({"data":"pong"})")}));
  EXPECT_EQ(Do("GET", "/api/_/welcome"), (std::pair{200, std::string(R"({"data":{"modelName":"KRT3-ME220-LX"}})")}));
  // Takes effect without a restart, as the service asks the same provider object again.
  device_->fail = true;
  EXPECT_EQ(Do("GET", "/api/_/welcome"),
            Refusal(500, "failed to get welcome info, err:failed to execute command [ov-ver -m -f]: exit status 1"));
  // The unknown path gets the same error envelope as a handler's own refusal.
  EXPECT_EQ(Do("GET", "/api/v1/nothing/here"), Refusal(404, "404 page not found"));
}

}  // namespace
}  // namespace orvel::edge::api::apiserver
