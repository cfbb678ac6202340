// The identity resources in the real daemon, reached as nginx reaches them: each request
// first passes the gate's subrequest with the client's token, then goes to the daemon
// with the acting user the gate named. An administrator creates an account, which logs
// in, changes its password (logged out everywhere), and is deleted, the OS account
// following each step; sessions are listed and ended, an API token is created, used and
// deleted; the audit log records every step.
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::HasSubstr;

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
  using Answer = SimDaemon::Answer;

  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root1:Root-pass-1\n"), 0);
    testutil::InstallDefaultProfile(dev_.root());
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }

  // The subrequest nginx makes for a client's `method` on `uri` with `token`.
  Answer Gate(const std::string& token, const std::string& method, const std::string& uri) {
    return daemon_->Do("GET", "/api/v1/auth", "",
                       {{"Authorization", "Bearer " + token}, {"X-Real-Method", method}, {"X-Original-URI", uri}});
  }
  // A client's request through nginx: refused with the gate's answer, or forwarded with
  // the identity the gate named (and the client's own headers).
  Answer Through(const std::string& token, const std::string& method, const std::string& uri,
                 const std::string& body = "") {
    Answer gate = Gate(token, method, uri);
    if (gate.status != 200) return gate;
    return daemon_->Do(method, uri, body,
                       {{"Authorization", "Bearer " + token},
                        {"X-Auth-Uid", gate.Header("X-Auth-Uid")},
                        {"X-Auth-Username", gate.Header("X-Auth-Username")},
                        {"X-Real-IP", "203.0.113.5"}});
  }
  Answer Login(const std::string& name, const std::string& password) {
    return daemon_->Do("POST", "/api/v1/auth", json({{"name", name}, {"password", password}}).dump(),
                       {{"X-Real-IP", "203.0.113.5"}});
  }
  std::string TokenOf(const std::string& name, const std::string& password) {
    Answer r = Login(name, password);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return r.status == 200 ? r.Json()["data"]["token"].get<std::string>() : "";
  }
  // The audit log as "source: message" lines, oldest first.
  std::string AuditLines() {
    std::vector<json> newest_first = daemon_->Audits();
    std::string lines;
    for (auto e = newest_first.rbegin(); e != newest_first.rend(); ++e) {
      lines += (*e)["source"].get<std::string>() + ": " + (*e)["message"].get<std::string>() + "\n";
    }
    return lines;
  }

  SimDevice dev_;
  std::optional<SimDaemon> daemon_;
};

TEST_F(DaemonIdentityTest, AnAccountCreatedOverRestLogsInChangesItsPasswordAndIsDeleted) {
  const std::string admin = TokenOf("root1", "Root-pass-1");

  // Created over REST: an OS account of the group, for API use only.
  Answer made = Through(admin, "POST", "/api/v1/users",
                              R"({"name":"erin","password":"Erin-pass-1","roles":[{"id":2}]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t erin = made.Json()["data"]["id"];
  EXPECT_THAT(Passwd("erin"), HasSubstr(":" + std::to_string(erin) + ":"));
  EXPECT_THAT(Passwd("erin"), HasSubstr(":/usr/sbin/nologin"));

  // Logged in twice, with the operator's rights.
  const std::string first = TokenOf("erin", "Erin-pass-1");
  const std::string second = TokenOf("erin", "Erin-pass-1");
  EXPECT_EQ(Gate(first, "GET", "/api/v1/device/info/deviceinfo").status, 200);
  EXPECT_EQ(Gate(first, "POST", "/api/v1/users").status, 403);

  // The own password, changed through the gate: the OS has it, every session has ended.
  const std::string hash = ShadowHash("erin");
  Answer changed = Through(first, "PUT", "/api/v1/users/me/password",
                                 R"({"oldPassword":"Erin-pass-1","newPassword":"Erin-pass-2"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_NE(ShadowHash("erin"), hash);
  EXPECT_EQ(Gate(first, "GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(Gate(second, "GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(Login("erin", "Erin-pass-1").status, 401);
  const std::string third = TokenOf("erin", "Erin-pass-2");

  // Deleted: gone from the OS, its session ended, no login.
  Answer deleted = Through(admin, "DELETE", "/api/v1/users/" + std::to_string(erin));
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
  Answer listed = Through(mine, "GET", "/api/v1/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json sessions = listed.Json();
  ASSERT_EQ(sessions["count"], 2);
  std::string other_id;
  for (const json& s : sessions["data"]) {
    if (!s.value("isCurrent", false)) other_id = s["id"];
  }
  ASSERT_FALSE(other_id.empty()) << sessions;

  // An API token: created, admitted with its owner's identity for what it carries.
  Answer made = Through(mine, "POST", "/api/v1/api-tokens", R"({"name":"ci","permissions":["DEVICE_RW"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json token = made.Json()["data"];
  Answer admitted = Gate(token["token"], "GET", "/api/v1/device/info/deviceinfo");
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(admitted.Header("X-Auth-Username"), "root1") << "a token acts as its owner";
  EXPECT_EQ(admitted.Header("X-Auth-Token-Id"), token["id"].get<std::string>());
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

  // A local client that names its user by id alone acts under that account's name (the
  // caller's own session is the one left; a made-up id ends nothing and records nothing).
  std::string mine_id;
  for (const json& s : sessions["data"]) {
    if (s.value("isCurrent", false)) mine_id = s["id"];
  }
  ASSERT_FALSE(mine_id.empty()) << sessions;
  EXPECT_EQ(daemon_->Do("DELETE", "/api/v1/sessions?ids=session-none," + mine_id, "", {{"X-Auth-Uid", uid}}).status,
            204);

  testutil::ExpectInOrder(AuditLines(),
                          {"root1: API token ci be created.", "root1: Session " + other_id + " be deleted.",
                           "root1: API token " + token_id + " be deleted.", "root1: Session " + mine_id + " be deleted."});
  EXPECT_EQ(AuditLines().find("session-none"), std::string::npos);
}

}  // namespace
}  // namespace orvel::e2e
