// Access control in the daemon behind the real nginx over HTTPS, as a remote client
// probes it: an API token acts with at most its own permissions and as its owner, rights
// taken from an account end its open sessions, a login without a role may do nothing, not
// even log out, a full session table never locks the administrator out, the login's time
// tells no account names, and the device's PAM stack locks an account out after the
// profile's number of failures (a password change's wrong old password among them) until
// an administrator resets it in the device's shell. Real OS accounts in an account
// sandbox, nginx on 443 in a network namespace of the test's own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "tests/e2e/https_access_fixture.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimNginx;
using ::testing::HasSubstr;

TEST_F(HttpsAccessTest, AnApiTokenActsWithinItsPermissionsAndAsItsOwner) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  // Named like another account, for the accounts area alone.
  SimNginx::Answer made = Https("POST", "/api/v1/api-tokens", admin, R"({"name":"oper1","permissions":["ACCOUNT_RW"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = Body(made)["data"]["token"], token_id = Body(made)["data"]["id"];

  // No wider token, no wider role or account; its own job it does.
  SimNginx::Answer escalated = Https(
      "POST", "/api/v1/api-tokens", token,
      R"({"name":"escalated","permissions":["SECURITY_RW","SYSTEM_RW","DEVICE_RW","NETWORK_RW","AUDIT_RW","ACCOUNT_RW"]})");
  EXPECT_EQ(escalated.status, 403) << escalated.body;
  EXPECT_EQ(Message(escalated), "the API token's permissions do not cover this change");
  EXPECT_EQ(Https("POST", "/api/v1/roles", token, R"({"name":"dev","permissions":["DEVICE_RW"]})").status, 403);
  EXPECT_EQ(Https("POST", "/api/v1/users", token, R"({"name":"eve","password":"Eve-pass-12","roles":[{"id":2}]})")
                .status,
            403);
  EXPECT_EQ(Https("GET", "/api/v1/device/info/cpu", token).status, 403);
  SimNginx::Answer copy = Https("POST", "/api/v1/api-tokens", token, R"({"name":"copy","permissions":["ACCOUNT_RW"]})");
  EXPECT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(Https("GET", "/api/v1/users", token).status, 200);

  // Recorded under its owner, whatever the token is called; the token in the detail.
  const json created = NewestAudit("apiTokenCreate");
  EXPECT_EQ(created.value("message", ""), "API token copy be created.");
  EXPECT_EQ(created.value("source", ""), "root1");
  EXPECT_EQ(Detail(created).value("apiTokenId", ""), token_id) << created;

  // It is not revoked as a login session is: refused, and it still works.
  SimNginx::Answer revoke = Https("PUT", "/api/v1/auth/revoke", token);
  EXPECT_EQ(revoke.status, 400) << revoke.body;
  EXPECT_EQ(Https("GET", "/api/v1/users", token).status, 200);
}

TEST_F(HttpsAccessTest, RightsTakenEndTheSessionsThatHeldThem) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  // An operator (who reads the accounts), then demoted to a viewer (who does not).
  MakeAccount("oper", "Oper-pass-12", 2);
  const std::string oper = TokenOf("oper", "Oper-pass-12");
  EXPECT_EQ(Https("GET", "/api/v1/users", oper).status, 200);
  const std::string oper_id = std::to_string(Body(Https("GET", "/api/v1/users/me", oper))["data"]["id"].get<int64_t>());
  ASSERT_EQ(Https("PUT", "/api/v1/users/" + oper_id, admin, R"({"roles":[{"id":3}]})").status, 200);
  EXPECT_EQ(Https("GET", "/api/v1/users", oper).status, 401) << "the session opened as an operator";
  const std::string viewer = TokenOf("oper", "Oper-pass-12");
  EXPECT_EQ(Https("GET", "/api/v1/users", viewer).status, 403);
  EXPECT_EQ(Https("GET", "/api/v1/device/info/cpu", viewer).status, 200);

  // A role loses a permission: its members' sessions that held it end.
  SimNginx::Answer role = Https("POST", "/api/v1/roles", admin, R"({"name":"ops","permissions":["ACCOUNT_R","DEVICE_R"]})");
  ASSERT_EQ(role.status, 200) << role.body;
  const std::string role_id = std::to_string(Body(role)["data"]["id"].get<int64_t>());
  MakeAccount("ops1", "Ops1-pass-12", std::stoi(role_id));
  const std::string ops = TokenOf("ops1", "Ops1-pass-12");
  EXPECT_EQ(Https("GET", "/api/v1/users", ops).status, 200);
  ASSERT_EQ(Https("PUT", "/api/v1/roles/" + role_id, admin, R"({"name":"ops","permissions":["DEVICE_R"]})").status, 200);
  EXPECT_EQ(Https("GET", "/api/v1/users", ops).status, 401);
  EXPECT_EQ(Https("GET", "/api/v1/users", admin).status, 200) << "nobody else's session";
}

// A login without a role holds no permission, so the gate refuses its token on every
// route, also on those the profile opens to every other login (a must-change login's
// marker opens them): it cannot even log out, and its session lives on until it idles.
TEST_F(HttpsAccessTest, ALoginWithoutARoleIsRefusedEverywhereLogoutIncluded) {
  ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", "norole"}), 0);
  ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "norole:Norole-pass-1\n"), 0);
  SimNginx::Answer login = Login("norole", "Norole-pass-1");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string roleless = Body(login)["data"]["token"];
  const std::string uid = std::to_string(Body(login)["data"]["user"]["id"].get<int64_t>());
  MakeAccount("viewer1", "Viewer-pass-1", 3);
  const std::string viewer = TokenOf("viewer1", "Viewer-pass-1");
  // The gate's answer to nginx's subrequest, on the daemon's socket.
  auto gate = [&](const std::string& token, const std::string& method, const std::string& uri) {
    return daemon_
        ->Do("GET", "/api/v1/auth", "",
             {{"Authorization", "Bearer " + token}, {"X-Real-Method", method}, {"X-Original-URI", uri}})
        .status;
  };
  const struct {
    std::string method, path, body;
  } open_routes[] = {
      {"GET", "/api/v1/users/me", ""},
      {"PUT", "/api/v1/users/me/password", R"({"oldPassword":"Norole-pass-1","newPassword":"Norole-pass-22"})"},
      {"GET", "/api/v1/auth", ""},
      {"PUT", "/api/v1/auth/refresh", ""},
      {"GET", "/api/v1/auth/websocket-token", ""},
      {"PUT", "/api/v1/auth/revoke", ""},
  };
  for (const auto& r : open_routes) {
    const std::string route = r.method + " " + r.path;
    EXPECT_EQ(gate(viewer, r.method, r.path), 200) << route << " is open to a login with a role";
    EXPECT_EQ(gate(roleless, r.method, r.path), 403) << route;
    SimNginx::Answer a = Https(r.method, r.path, roleless, r.body);
    EXPECT_EQ(a.status, 403) << route << ": " << a.body;
    EXPECT_EQ(Message(a), "forbidden") << route;
  }
  // Nothing of it happened: the session is still there, and the password as it was.
  SimNginx::Answer sessions = Https("GET", "/api/v1/sessions?userIds=" + uid, TokenOf("root1", kAdminPassword));
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(Body(sessions)["count"], 1) << sessions.body;
  EXPECT_EQ(Login("norole", "Norole-pass-1").status, 200);
}

TEST_F(HttpsAccessTest, AFullSessionTableNeverLocksTheAdministratorOut) {
  // 8 viewers with 8 sessions each fill the shipped total of 64; a ninth has none.
  for (int v = 1; v <= 9; ++v) MakeAccount("viewer" + std::to_string(v), "Viewer-pass-" + std::to_string(v), 3);
  const std::string oldest = TokenOf("viewer1", "Viewer-pass-1");
  std::vector<std::vector<std::string>> tokens(8);
  std::vector<std::thread> logins;
  for (int v = 1; v <= 8; ++v) {
    // Each viewer from an address of its own, so that nginx's pace of one address does
    // not make the test slow.
    logins.emplace_back([&, v] {
      for (int i = v == 1 ? 1 : 0; i < 8; ++i) {
        tokens[v - 1].push_back(TokenOf("viewer" + std::to_string(v), "Viewer-pass-" + std::to_string(v),
                                        "127.0.0." + std::to_string(10 + v)));
      }
    });
  }
  for (std::thread& t : logins) t.join();
  SimNginx::Answer refused = Login("viewer9", "Viewer-pass-9");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Message(refused), "session creation failed: maximum session limit reached");

  // The administrator gets in: the viewer session used least recently ends for it.
  const std::string admin = TokenOf("root1", kAdminPassword);
  EXPECT_EQ(Https("GET", "/api/v1/device/info/cpu", oldest).status, 401);
  EXPECT_EQ(Https("GET", "/api/v1/device/info/cpu", tokens[7].back()).status, 200);
  EXPECT_EQ(Body(Https("GET", "/api/v1/sessions", admin))["count"], 64);
  const json ended = NewestAudit("sessionDelete");
  EXPECT_THAT(ended.value("message", ""), ::testing::StartsWith("Session session-"));
  const json detail = Detail(ended);
  EXPECT_EQ(detail.value("userName", ""), "viewer1") << ended;
  EXPECT_EQ(detail.value("reason", ""), "maximum session limit reached") << ended;

  // The total is the profile's: a value within its range answers 200 with the total in
  // force, which still refuses the ninth viewer and is the one the refusal's record names;
  // so does a value out of its range.
  SimNginx::Answer raised = Https("PUT", "/api/v1/sessions/configuration", admin, R"({"maxCount":500})");
  EXPECT_EQ(raised.status, 200) << raised.body;
  EXPECT_EQ(Body(raised)["data"]["maxCount"], 64);
  EXPECT_EQ(Body(Https("GET", "/api/v1/sessions/configuration", admin))["data"]["maxCount"], 64);
  EXPECT_EQ(Login("viewer9", "Viewer-pass-9").status, 403) << "the total is still 64";
  EXPECT_EQ(Detail(NewestAudit("httpMaxSessionExceeded")), json({{"sessionMax", 64}}));
  SimNginx::Answer total = Https("PUT", "/api/v1/sessions/configuration", admin, R"({"maxCount":5000})");
  EXPECT_EQ(total.status, 200) << total.body;
  EXPECT_EQ(Body(total)["data"]["maxCount"], 64);
  EXPECT_EQ(Body(Https("GET", "/api/v1/sessions/configuration", admin))["data"]["maxCount"], 64);
}

TEST_F(HttpsAccessTest, EndingSessionsByIdRecordsOnlyTheSessionsThatEnded) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  const std::string other = TokenOf("root1", kAdminPassword);
  json sessions = Body(Https("GET", "/api/v1/sessions", admin))["data"];
  std::string other_id;
  for (const json& s : sessions) {
    if (!s.value("isCurrent", false)) other_id = s["id"];
  }
  ASSERT_FALSE(other_id.empty()) << sessions;
  std::string ids;
  for (int i = 0; i < 200; ++i) ids += "session-made-up-" + std::to_string(i) + ",";
  ids += other_id;
  (void)daemon_->NewAudits();
  EXPECT_EQ(Https("DELETE", "/api/v1/sessions?ids=" + ids, admin).status, 204);
  EXPECT_EQ(Https("GET", "/api/v1/users", other).status, 401);
  std::vector<std::string> ended;
  for (const json& a : daemon_->NewAudits()) {
    if (a.value("name", "") == "sessionDelete") ended.push_back(a.value("message", ""));
  }
  EXPECT_THAT(ended, ::testing::ElementsAre("Session " + other_id + " be deleted."));
}

TEST_F(HttpsAccessTest, OnlyTheMustChangeLoginSetsAPasswordWithoutTheOldOne) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  auto api_token = [&](const std::string& name, const std::string& permission) {
    SimNginx::Answer made = Https("POST", "/api/v1/api-tokens", admin,
                                  json{{"name", name}, {"permissions", {permission}}}.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    return made.status == 200 ? Body(made)["data"]["token"].get<std::string>() : "";
  };
  const std::string device = api_token("device", "DEVICE_RW");
  const std::string accounts = api_token("accounts", "ACCOUNT_RW");
  // The OS asks for a new password: the next login opens a session for that alone.
  ASSERT_EQ(testutil::RunCommand({"chage", "-d", "0", "root1"}), 0);
  const std::string must_change = TokenOf("root1", kAdminPassword);
  ASSERT_EQ(Https("GET", "/api/v1/users", must_change).status, 403);

  const json fresh = {{"newPassword", "Root-pass-22"}};
  const json with_wrong_old = {{"oldPassword", "Wrong-pass-1"}, {"newPassword", "Root-pass-22"}};
  const struct {
    std::string label, token;
    json body;
    int status;
    std::string message;
  } refused[] = {
      {"a narrow token", device, fresh, 403, "the API token's permissions do not cover this change"},
      {"a narrow token with the old password", device,
       {{"oldPassword", kAdminPassword}, {"newPassword", "Root-pass-22"}}, 403,
       "the API token's permissions do not cover this change"},
      {"an accounts token without the old password", accounts, fresh, 400,
       "invalid input, err: original password required"},
      {"an accounts token with a wrong one", accounts, with_wrong_old, 403, "incorrect password"},
  };
  for (const auto& c : refused) {
    SimNginx::Answer a = Https("PUT", "/api/v1/users/me/password", c.token, c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.label << ": " << a.body;
    EXPECT_EQ(Message(a), c.message) << c.label;
  }
  EXPECT_EQ(Login("root1", kAdminPassword).status, 200) << "the password is as it was";

  SimNginx::Answer changed = Https("PUT", "/api/v1/users/me/password", must_change, fresh.dump());
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Https("GET", "/api/v1/users", TokenOf("root1", "Root-pass-22")).status, 200);
}

// A token that may not change its owner's password is refused before the attempt is
// counted: however often it tries, the owner's own change finds its allowance whole.
TEST_F(HttpsAccessTest, ATokensRefusedPasswordChangesSpendNothingOfItsOwners) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  SimNginx::Answer made =
      Https("POST", "/api/v1/api-tokens", admin, R"({"name":"device","permissions":["DEVICE_RW"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string device = Body(made)["data"]["token"];
  const std::string change = json{{"oldPassword", kAdminPassword}, {"newPassword", "Root-pass-22"}}.dump();
  // More than the allowance of attempts in a row.
  for (int i = 0; i < 8; ++i) {
    SimNginx::Answer a = Https("PUT", "/api/v1/users/me/password", device, change);
    ASSERT_EQ(a.status, 403) << "attempt " << i << ": " << a.body;
    EXPECT_EQ(Message(a), "the API token's permissions do not cover this change");
  }
  SimNginx::Answer own = Https("PUT", "/api/v1/users/me/password", admin, change);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Login("root1", "Root-pass-22").status, 200);
}

TEST_F(HttpsAccessTest, AccountsTheOsRemovesOrDemotesLoseTheirSessions) {
  MakeAccount("viewer1", "Viewer-pass-1", 3);
  ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root2"}), 0);
  ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root2:Root2-pass-1\n"), 0);
  const std::string viewer = TokenOf("viewer1", "Viewer-pass-1");
  const std::string root2 = TokenOf("root2", "Root2-pass-1");
  ASSERT_EQ(Https("GET", "/api/v1/device/info/cpu", viewer).status, 200);
  ASSERT_EQ(Https("GET", "/api/v1/security/httpserver", root2).status, 200);
  const std::string admin = TokenOf("root1", kAdminPassword);

  // Changed on the device, not through the daemon.
  ASSERT_EQ(testutil::RunCommand({"userdel", "-r", "viewer1"}), 0);
  ASSERT_EQ(testutil::RunCommand({"gpasswd", "-d", "root2", "sudo"}), 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return Https("GET", "/api/v1/device/info/cpu", viewer).status == 401; }, 60s))
      << "the deleted viewer's session";
  EXPECT_TRUE(testutil::WaitFor([&] { return Https("GET", "/api/v1/security/httpserver", root2).status == 401; }, 60s))
      << "the demoted administrator's session";
  EXPECT_EQ(Https("GET", "/api/v1/security/httpserver", admin).status, 200) << "nobody else's session";
  EXPECT_EQ(Login("viewer1", "Viewer-pass-1").status, 401);
  EXPECT_EQ(Https("GET", "/api/v1/security/httpserver", TokenOf("root2", "Root2-pass-1")).status, 403);
}

TEST_F(HttpsAccessTest, TheLoginTimeTellsNoAccountNames) {
  // A PAM stack whose refusal always costs the same 4 seconds (pam_unix's own delay is
  // random), so that only the work of the check differs between the two kinds of names.
  testutil::WriteFile("/etc/pam.d/common-auth",
                      "auth\t[success=2 default=ignore]\tpam_unix.so nullok nodelay\n"
                      "auth\toptional\tpam_exec.so quiet /bin/sleep 4\n"
                      "auth\trequisite\tpam_deny.so\n"
                      "auth\trequired\tpam_permit.so\n");
  auto timed = [&](const std::string& name, const std::string& from, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Login(name, "Wrong-pass-1", from).status, 401);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Pairs at once, so that both kinds meet the same load; the fastest of each kind is
  // the least disturbed by the load of the machine. Each login from an address of its
  // own: an address runs one password check at a time, and one whose logins keep
  // failing is refused before any check.
  std::vector<double> known(5), unknown(5);
  for (size_t i = 0; i < known.size(); ++i) {
    std::thread k([&] { timed("root1", "127.0.0." + std::to_string(20 + i), known[i]); });
    timed("nobody-here", "127.0.0." + std::to_string(40 + i), unknown[i]);
    k.join();
  }
  const double fastest_known = *std::ranges::min_element(known);
  const double fastest_unknown = *std::ranges::min_element(unknown);
  EXPECT_GE(fastest_unknown, 3.9) << "an unknown name costs the PAM stack's refusal too";
  EXPECT_NEAR(fastest_unknown, fastest_known, 0.2 * fastest_known)
      << ::testing::PrintToString(known) << " " << ::testing::PrintToString(unknown);

  // The refused logins name the accounts that were tried.
  std::vector<std::string> tried;
  for (const json& a : daemon_->Audits()) {
    if (a.value("name", "") != "loginFailure") continue;
    EXPECT_EQ(a.value("source", ""), "System");
    tried.push_back(Detail(a).value("account", ""));
  }
  EXPECT_EQ(std::ranges::count(tried, "nobody-here"), 5) << ::testing::PrintToString(tried);
  EXPECT_EQ(std::ranges::count(tried, "root1"), 5);
}

TEST_F(HttpsAccessTest, ThreeWrongLoginsLockAnAccountInTheRunCommandsDeviceLayout) {
  // The PAM stack the run command gives the simulated device, from the shipped profile.
  std::string out;
  ASSERT_EQ(testutil::RunCommand({"orvel-sim-pam"}, &out), 0) << out;
  ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", "dave"}), 0);
  ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "dave:Dave-pass-12\n"), 0);
  EXPECT_EQ(Login("dave", "Dave-pass-12").status, 200);

  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Login("dave", "Wrong-pass-" + std::to_string(i)).status, 401) << i;
  EXPECT_EQ(Login("dave", "Dave-pass-12").status, 401) << "locked out";
  EXPECT_EQ(NewestAudit("accountLock").value("message", ""), "Account dave be locked.");

  const std::string admin = TokenOf("root1", kAdminPassword);
  SimNginx::Answer lock = Https("GET", "/api/v1/auth-lock", admin);
  ASSERT_EQ(lock.status, 200) << lock.body;
  EXPECT_EQ(Body(lock)["data"],
            json::parse(R"({"enable":true,"deny":3,"failIntervalSec":900,"unlockTimeSec":600,"locked":["dave"]})"));

  // The administrator unlocks the account in the device's shell; a wrong old password of
  // a password change counts as a failure too. (From another address: the first one has
  // failed often enough for the daemon to hold its logins back a while.)
  ASSERT_EQ(testutil::RunCommand({"faillock", "--user", "dave", "--reset"}), 0);
  EXPECT_EQ(Body(Https("GET", "/api/v1/auth-lock", admin))["data"]["locked"], json::array());
  const std::string from = "127.0.0.2";
  SimNginx::Answer in = Login("dave", "Dave-pass-12", from);
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string dave_id = std::to_string(Body(in)["data"]["user"]["id"].get<int64_t>());
  ASSERT_EQ(Https("PUT", "/api/v1/users/" + dave_id, admin, R"({"roles":[{"id":3}]})").status, 200);
  const std::string dave = TokenOf("dave", "Dave-pass-12", from);  // a viewer, who may change the password
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(Login("dave", "Wrong-pass-" + std::to_string(i), from).status, 401) << i;
  SimNginx::Answer change = Https("PUT", "/api/v1/users/me/password", dave,
                                  json{{"oldPassword", "Wrong-pass-3"}, {"newPassword", "Dave-pass-34"}}.dump());
  EXPECT_EQ(change.status, 403) << change.body;
  EXPECT_EQ(Message(change), "incorrect password");
  EXPECT_EQ(Login("dave", "Dave-pass-12", from).status, 401) << "locked out";
  EXPECT_EQ(Body(Https("GET", "/api/v1/auth-lock", admin))["data"]["locked"], json::array({"dave"}));
}

}  // namespace
}  // namespace orvel::e2e
