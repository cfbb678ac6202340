// The identity resources in the real daemon, reached as nginx reaches them: each request
// first passes the gate's subrequest with the client's token, then goes to the daemon
// with the acting user the gate named. An administrator creates an account, which logs
// in, changes its password (logged out everywhere), and is deleted, the OS account
// following each step; sessions are listed and ended, an API token is created, used and
// deleted; the audit log records every step.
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
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Passwd(const std::string& name) {
  std::string out;
  return testutil::RunCommand({"getent", "passwd", name}, &out) == 0 ? out : "";
}
std::string ShadowHash(const std::string& name) {
  std::string out;
  (void)testutil::RunCommand({"getent", "shadow", name}, &out);
  return out.substr(0, out.find(':', name.size() + 1));
}

// The daemon on a simulated device, inside the account sandbox, with the OS
// administrator "root1".
class DaemonIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root1:Root-pass-1\n"), 0);
    testutil::InstallDefaultProfile(dev_.root());
    const std::string log = dev_.Path("/var/log/orvel-edge/daemon.log");
    auto daemon = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "--log-file", log, "daemon"},
                                  .output = Process::Output::kDiscard});
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    ASSERT_TRUE(WaitForFileText(log, "TQX is Ready")) << dev_.ReadFile("/var/log/orvel-edge/daemon.log");
    core_ = std::make_unique<UnixHttpClient>(dev_.Path("/run/orvel-edge/core.sock"));
  }
  void TearDown() override {
    if (!daemon_) return;
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    EXPECT_EQ(daemon_->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0);
  }

  HttpResponse Call(const std::string& method, const std::string& path, Fields headers, std::string body = "") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = core_->Do({.method = method,
                        .url = "http://_" + path,
                        .headers = std::move(headers),
                        .body = std::move(body),
                        .timeout = 30s});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  // The subrequest nginx makes for a client's `method` on `uri` with `token`.
  HttpResponse Gate(const std::string& token, const std::string& method, const std::string& uri) {
    return Call("GET", "/api/v1/auth",
                {{"Authorization", "Bearer " + token}, {"X-Real-Method", method}, {"X-Original-URI", uri}});
  }
  // A client's request through nginx: refused with the gate's answer, or forwarded with
  // the identity the gate named (and the client's own headers).
  HttpResponse Through(const std::string& token, const std::string& method, const std::string& uri,
                       std::string body = "") {
    HttpResponse gate = Gate(token, method, uri);
    if (gate.status != 200) return gate;
    return Call(method, uri,
                {{"Authorization", "Bearer " + token},
                 {"X-Auth-Uid", gate.Header("X-Auth-Uid")},
                 {"X-Auth-Username", gate.Header("X-Auth-Username")},
                 {"X-Real-IP", "203.0.113.5"}},
                std::move(body));
  }
  HttpResponse Login(const std::string& name, const std::string& password) {
    return Call("POST", "/api/v1/auth", {{"X-Real-IP", "203.0.113.5"}},
                json({{"name", name}, {"password", password}}).dump());
  }
  std::string TokenOf(const std::string& name, const std::string& password) {
    HttpResponse r = Login(name, password);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["data"]["token"].get<std::string>() : "";
  }
  // The audit log as "source: message" lines, oldest first.
  std::string AuditLines() {
    HttpResponse r = Call("GET", "/audits?limit=1000", {});
    std::string lines;
    const json list = json::parse(r.body, nullptr, false);
    if (!list.is_object() || !list["data"].is_array()) {
      ADD_FAILURE() << r.body;
      return lines;
    }
    // Listed newest first.
    for (auto e = list["data"].rbegin(); e != list["data"].rend(); ++e) {
      lines += (*e)["source"].get<std::string>() + ": " + (*e)["message"].get<std::string>() + "\n";
    }
    return lines;
  }

  SimDevice dev_;
  std::optional<Process> daemon_;
  std::unique_ptr<UnixHttpClient> core_;
};

TEST_F(DaemonIdentityTest, AnAccountCreatedOverRestLogsInChangesItsPasswordAndIsDeleted) {
  const std::string admin = TokenOf("root1", "Root-pass-1");

  // Created over REST: an OS account of the group, for API use only.
  HttpResponse made = Through(admin, "POST", "/api/v1/users",
                              R"({"name":"erin","password":"Erin-pass-1","roles":[{"id":2}]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t erin = json::parse(made.body)["data"]["id"];
  EXPECT_THAT(Passwd("erin"), HasSubstr(":" + std::to_string(erin) + ":"));
  EXPECT_THAT(Passwd("erin"), HasSubstr(":/usr/sbin/nologin"));

  // Logged in twice, with the operator's rights.
  const std::string first = TokenOf("erin", "Erin-pass-1");
  const std::string second = TokenOf("erin", "Erin-pass-1");
  EXPECT_EQ(Gate(first, "GET", "/api/v1/device/info/deviceinfo").status, 200);
  EXPECT_EQ(Gate(first, "POST", "/api/v1/users").status, 403);

  // The own password, changed through the gate: the OS has it, every session has ended.
  const std::string hash = ShadowHash("erin");
  HttpResponse changed = Through(first, "PUT", "/api/v1/users/me/password",
                                 R"({"oldPassword":"Erin-pass-1","newPassword":"Erin-pass-2"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_NE(ShadowHash("erin"), hash);
  EXPECT_EQ(Gate(first, "GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(Gate(second, "GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(Login("erin", "Erin-pass-1").status, 401);
  const std::string third = TokenOf("erin", "Erin-pass-2");

  // Deleted: gone from the OS, its session ended, no login.
  HttpResponse deleted = Through(admin, "DELETE", "/api/v1/users/" + std::to_string(erin));
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(Passwd("erin"), "");
  EXPECT_EQ(Gate(third, "GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(Login("erin", "Erin-pass-2").status, 401);

  testutil::ExpectInOrder(AuditLines(), {"System: Account root1 login success.", "root1: Account erin be created.",
                                         "System: Account erin login success.", "erin: Account erin password changed.",
                                         "System: Login fail.", "System: Account erin login success.",
                                         "root1: Account erin be deleted.", "System: Login fail."});
}

TEST_F(DaemonIdentityTest, SessionsAndApiTokens) {
  const std::string mine = TokenOf("root1", "Root-pass-1");
  const std::string other = TokenOf("root1", "Root-pass-1");

  // Listed, the caller's own session marked.
  HttpResponse listed = Through(mine, "GET", "/api/v1/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json sessions = json::parse(listed.body);
  ASSERT_EQ(sessions["count"], 2);
  std::string other_id;
  for (const json& s : sessions["data"]) {
    if (!s.value("isCurrent", false)) other_id = s["id"];
  }
  ASSERT_FALSE(other_id.empty()) << sessions;

  // An API token: created, admitted with its owner's identity for what it carries.
  HttpResponse made = Through(mine, "POST", "/api/v1/api-tokens", R"({"name":"ci","permissions":["DEVICE_RW"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json token = json::parse(made.body)["data"];
  HttpResponse admitted = Gate(token["token"], "GET", "/api/v1/device/info/deviceinfo");
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(admitted.Header("X-Auth-Username"), "ci");
  const std::string uid = admitted.Header("X-Auth-Uid");
  EXPECT_EQ(uid, Gate(mine, "GET", "/api/v1/users/me").Header("X-Auth-Uid"));
  EXPECT_EQ(Gate(token["token"], "GET", "/api/v1/users").status, 403);

  // The other session ended by id; the token deleted.
  EXPECT_EQ(Through(mine, "DELETE", "/api/v1/sessions/" + other_id).status, 204);
  EXPECT_EQ(Gate(other, "GET", "/api/v1/users/me").status, 401);
  const std::string token_id = token["id"];
  EXPECT_EQ(Through(mine, "DELETE", "/api/v1/api-tokens/" + token_id).status, 200);
  EXPECT_EQ(Gate(token["token"], "GET", "/api/v1/device/info/deviceinfo").status, 401);
  EXPECT_EQ(Gate(mine, "GET", "/api/v1/users/me").status, 200);

  // A local client that names its user by id alone acts under that account's name.
  EXPECT_EQ(Call("DELETE", "/api/v1/sessions?ids=session-none", {{"X-Auth-Uid", uid}}).status, 204);

  testutil::ExpectInOrder(AuditLines(),
                          {"root1: API token ci be created.", "root1: Session " + other_id + " be deleted.",
                           "root1: API token " + token_id + " be deleted.", "root1: Session session-none be deleted."});
}

}  // namespace
}  // namespace orvel::e2e
