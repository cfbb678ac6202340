// Login in the real daemon: an OS account made in the account sandbox logs in over the
// daemon's socket, its token passes the gate's subrequest for what its role grants and
// is refused elsewhere, refresh and revoke end the old tokens, and the audit log holds
// every step.
#include <signal.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDevice;
using platform::testutil::WaitForFileText;
using ::testing::HasSubstr;

// One daemon and one account serve all the steps, and each step needs the one before: the login's
// token is used until the refresh replaces it with the fresh one, and the revoke then ends that.
// The audit check comes last because it looks for what the earlier steps left behind.
TEST(DaemonAuthTest, LoginGateRefreshRevokeAndTheirAuditRecords) {
  // useradd fails on a supplementary group that does not exist, so the group is named here, before
  // the account is made.
  ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
  ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "alice"}), 0);  // an administrator
  // chpasswd reads "name:password" lines from its input; the password has to match the one in the
  // login body below.
  ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "alice:Alice-pass-1\n"), 0);

  SimDevice dev;
  testutil::InstallDefaultProfile(dev.root());
  const std::string log = dev.Path("/var/log/orvel-edge/daemon.log");
  auto daemon = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "--log-file", log, "daemon"},
                                .output = Process::Output::kDiscard});
  ASSERT_TRUE(daemon) << daemon.error().message();
  // Start returns while the daemon is still coming up; without this wait the first request could
  // find no socket.
  ASSERT_TRUE(WaitForFileText(log, "TQX is Ready")) << dev.ReadFile("/var/log/orvel-edge/daemon.log");

  UnixHttpClient core(dev.Path("/run/orvel-edge/core.sock"));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The connection goes to the socket, so the "_" in the URL only fills the place of a host name.
  auto call = [&](const std::string& method, const std::string& path, Fields h, std::string body = "") {
    auto r = core.Do({.method = method, .url = "http://_" + path, .headers = std::move(h), .body = std::move(body),
                      .timeout = 30s});
    // ASSERT_TRUE cannot be used in a lambda that returns a value. A failed transfer is recorded
    // here and yields an empty response, so the caller's own checks fail too instead of reading an
    // error as a response.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  };
  // The request sent is the same GET whatever is being asked; the method and the path to be judged
  // travel in the two X- headers.
  auto gate = [&](const std::string& token, const std::string& method, const std::string& uri) {
    return call("GET", "/api/v1/auth",
                {{"Authorization", "Bearer " + token}, {"X-Real-Method", method}, {"X-Original-URI", uri}})
        .status;
  };

  HttpResponse login = call("POST", "/api/v1/auth",
                            {{"Content-Type", "application/json"},
                             {"X-Real-IP", "198.51.100.4"},
                             {"X-Scheme", "https"},
                             {"X-Host", "edge.example"}},
                            R"({"name":"alice","password":"Alice-pass-1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const json answer = json::parse(login.body);
  const std::string token = answer["data"]["token"];
  EXPECT_EQ(answer["data"]["user"]["roles"], json::parse(R"([{"id":1,"name":"admin"}])"));
  // The cookie's name ends in the scheme given by X-Scheme, and the space after "Bearer" is
  // written as "+".
  EXPECT_THAT(login.Header("Set-Cookie"), HasSubstr("authorization-https=Bearer+" + token + "; Path=/"));

  EXPECT_EQ(gate(token, "PATCH", "/api/v1/security/settings"), 200);
  EXPECT_EQ(gate(token, "GET", "/api/v1/device/info/deviceinfo"), 200);
  // 403, not 401: the token is valid, but no grant covers the path.
  EXPECT_EQ(gate(token, "GET", "/nothing/here"), 403);
  // The three ".." take away auth, v1 and api and leave /nothing/here, so the answer must be the
  // one above, although the raw text begins with /api/v1/auth.
  EXPECT_EQ(gate(token, "POST", "/api/v1/auth/../../../nothing/here"), 403);

  HttpResponse wrong = call("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                            R"({"name":"alice","password":"Wrong-pass-1"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":{"code":401,"message":"incorrect username or password"}})");

  HttpResponse refreshed = call("PUT", "/api/v1/auth/refresh", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string fresh = json::parse(refreshed.body)["data"]["token"];
  // The request that gave 200 before the refresh now gives 401: the old token itself no longer
  // counts.
  EXPECT_EQ(gate(token, "GET", "/api/v1/device/info/deviceinfo"), 401);
  EXPECT_EQ(gate(fresh, "GET", "/api/v1/device/info/deviceinfo"), 200);

  HttpResponse revoked = call("PUT", "/api/v1/auth/revoke", {{"Authorization", "Bearer " + fresh}});
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"data":"ok"})");
  EXPECT_EQ(gate(fresh, "GET", "/api/v1/device/info/deviceinfo"), 401);

  const std::string audits = call("GET", "/audits", {}).body;
  for (const char* text : {"Account alice login success.", "Login fail.", "Account alice auth token refresh success.",
                           "Account alice auth token revoked."}) {
    EXPECT_THAT(audits, HasSubstr(text));
  }
  // Only the login sent X-Real-IP, so the address can come from no other request here.
  EXPECT_THAT(audits, HasSubstr("198.51.100.4"));

  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0);
}

}  // namespace
}  // namespace orvel::e2e
