// The login resources against the real system: OS accounts made in the account sandbox,
// passwords checked by PAM, the shipped profile's permissions in the permission tree,
// the process's session manager, and audit records posted to a fake audit service.
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/internal/api/auth/service_testing.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/testing/testing.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/account/account_db.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

using nlohmann::json;
using orvel::testutil::RunCommand;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::Answer;
using testutil::Fields;

constexpr std::string_view kAlicePassword = "Alice-pass-1";
constexpr int64_t kViewerRole = 3;  // of the shipped profile: DEVICE_R, NETWORK_R, SYSTEM_R, ...

// The component with "alice" (a viewer) as an OS account of the group, and at most two
// sessions per user.
class AuthServiceTest : public testutil::ServiceFixture {
 protected:
  // Runs after alice was made, before the component is: what else it should find.
  virtual void PrepareAlice() {}

  std::vector<std::pair<std::string, std::string>> ProfileEdits() const override {
    return {{"maxCountByUser: 8", "maxCountByUser: 2"}};
  }
  void Prepare() override {
    MakeOsAccount("alice", kAlicePassword);
    PrepareAlice();
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    alice_uid_ = UidOf("alice");
    SetRoles(alice_uid_, {kViewerRole});
  }

  Answer Login(const std::string& name, std::string_view password, Fields extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    extra.emplace_back("X-Real-IP", "192.0.2.9");
    return Do("POST", "/api/v1/auth", std::move(extra),
              json({{"name", name}, {"password", password}, {"acceptEula", true}}).dump());
  }
  std::string LoginToken() {
    Answer a = Login("alice", kAlicePassword);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.body["data"]["token"].get<std::string>() : "";
  }

  int64_t alice_uid_ = 0;
};

TEST_F(AuthServiceTest, LoginOverHttpsAndHttpSetsTheCookieOfTheScheme) {
  Answer https = Login("alice", kAlicePassword, {{"X-Scheme", "https"}, {"X-Host", "device.example"}});
  ASSERT_EQ(https.status, 200) << https.body;
  const std::string token = https.body["data"]["token"];
  EXPECT_THAT(https.cookies, ::testing::ElementsAre("authorization-https=Bearer+" + token +
                                                    "; Path=/; Domain=device.example; Max-Age=86400; HttpOnly; "
                                                    "Secure; SameSite=Strict"));
  const json& user = https.body["data"]["user"];
  EXPECT_EQ(user["id"], alice_uid_);
  EXPECT_EQ(user["name"], "alice");
  EXPECT_THAT(user["createdAt"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(user["roles"], json::parse(R"([{"id":3,"name":"viewer"}])"));
  EXPECT_FALSE(user.contains("flag"));

  // Over http: the http cookie, not Secure; a host with a port names no domain.
  Answer http = Login("alice", kAlicePassword, {{"X-Scheme", "http"}, {"X-Host", "192.0.2.1:8080"}});
  ASSERT_EQ(http.status, 200) << http.body;
  EXPECT_THAT(http.cookies, ::testing::ElementsAre("authorization-http=Bearer+" +
                                                   http.body["data"]["token"].get<std::string>() +
                                                   "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict"));

  // The token passes the gate where the viewer role reads, and only there.
  Answer ok = Gate(token, "GET", "/api/v1/device/info/cpu");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, json({{"data", "ok"}}));
  EXPECT_EQ(ok.uid, std::to_string(alice_uid_));
  EXPECT_EQ(Gate(token, "POST", "/api/v1/system/reset").body, Refusal(403, "forbidden"));
  EXPECT_EQ(Gate(token, "GET", "/api/v1/users").body, Refusal(403, "forbidden"));
  EXPECT_EQ(Gate(token, "GET", "/api/v1/users/me").status, 200) << "the own record is open to every user";
  EXPECT_EQ(Gate(token, "PUT", "/api/v1/users/me").status, 403) << "but not to change one's own roles";
  EXPECT_EQ(Gate(token, "PUT", "/api/v1/users/me/password").status, 200);
  // nginx asks with HEAD: the same decision and headers, no body.
  Answer head = Do("HEAD", "/api/v1/auth",
                   {{"Authorization", "Bearer " + token}, {"X-Real-Method", "GET"}, {"X-Original-URI", "/api/v1/device"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.uid, std::to_string(alice_uid_));
  EXPECT_TRUE(head.body.is_null()) << head.body;  // no body
  EXPECT_EQ(Do("HEAD", "/api/v1/auth", {{"Authorization", "Bearer " + token}, {"X-Real-Method", "GET"},
                                        {"X-Original-URI", "/api/v1/users"}})
                .status,
            403);

  auto logins = Posts("AA08");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0]["message"], "Account alice login success.");
  EXPECT_EQ(logins[0]["sourceIp"], "192.0.2.9");
}

TEST_F(AuthServiceTest, RefusedLoginsAndTheLockOut) {
  // faillock in the stack that PAM reads and in the files the lock-out state reads.
  const std::string stack =
      "auth\trequisite\tpam_faillock.so preauth\n"
      "auth\t[success=1 default=ignore]\tpam_unix.so nullok\n"
      "auth\t[default=die]\tpam_faillock.so authfail\n"
      "auth\tsufficient\tpam_faillock.so authsucc\n"
      "auth\trequisite\tpam_deny.so\n"
      "auth\trequired\tpam_permit.so\n";
  for (const std::string& base : {std::string(), root_.path()}) {
    orvel::testutil::WriteFile(base + "/etc/pam.d/common-auth", stack);
    orvel::testutil::WriteFile(base + "/etc/security/faillock.conf", "deny = 3\nunlock_time = 600\n");
  }
  const json refused = Refusal(401, "incorrect username or password");

  EXPECT_EQ(Login("nobody", "Some-pass-1").body, refused);
  EXPECT_EQ(Do("POST", "/api/v1/auth", {{"Content-Type", "application/json"}}, R"({"name": 5})").body,
            Refusal(400, "invalid input, err: json: cannot read a number into field Auth.name (a text)"));
  ASSERT_EQ(Posts("AA09").size(), 1u);
  EXPECT_EQ(Posts("AA09")[0]["detail"], R"({"account":"nobody","reason":"invalid account/password"})");
  // The tried name is kept as printable text of at most 64 characters.
  EXPECT_EQ(Login("mal\x01lory\n" + std::string(80, 'x'), "Some-pass-1").body, refused);
  ASSERT_EQ(Posts("AA09").size(), 2u);
  EXPECT_EQ(json::parse(Posts("AA09")[1]["detail"].get<std::string>())["account"],
            "mal?lory?" + std::string(55, 'x'));

  // Three wrong passwords (each costs PAM's delay): the third locks the account.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Login("alice", "Wrong-pass-" + std::to_string(i)).body, refused);
    EXPECT_EQ(Posts("AA09").size(), 2u + i);
    EXPECT_EQ(Posts("AA10").size(), i < 3 ? 0u : 1u) << i;
  }
  const json failure = Posts("AA09").back();
  EXPECT_EQ(failure["message"], "Login fail.");
  EXPECT_EQ(failure["detail"], R"({"account":"alice","reason":"invalid account/password"})");
  EXPECT_EQ(failure["source"], "System");
  const json locked = Posts("AA10").at(0);
  EXPECT_EQ(locked["message"], "Account alice be locked.");
  EXPECT_EQ(locked["source"], "System");
  EXPECT_EQ(locked["sourceIp"], "");
  EXPECT_TRUE(Posts("AA08").empty());
}

// One address's logins take at most their share, beyond which they are answered 503 at
// once, and a login from another address is answered 200 meanwhile: of the password
// checks, 1 running and 2 waiting; of the logins in progress, 4 (the audit record of a
// refusal, held here, holds the login but no check), and when a few addresses hold all
// of those, another address's login waits for the next that ends. Addresses whose logins
// failed lately give way to one whose did not: when their waiters fill the line, the
// newest of them is answered 503 at once to make room for it.
TEST_F(AuthServiceTest, OneAddressHoldsOnlyItsShareOfTheLoginsAndThePasswordChecks) {
  const json refused = Refusal(401, "incorrect username or password");
  const json logins_busy = Refusal(503, "too many logins at once, try again later");
  const admission::FairTurnstile& logins = dynamic_cast<Service&>(*svc_).LoginsForTesting();
  auto login = [&](const std::string& from, std::string_view password) {
    return Do("POST", "/api/v1/auth", {{"X-Real-IP", from}}, json({{"name", "alice"}, {"password", password}}).dump());
  };
  auto use_stack = [&](const std::string& stack) {
    for (const std::string& base : {std::string(), root_.path()}) {
      orvel::testutil::WriteFile(base + "/etc/pam.d/common-auth", stack);
    }
  };
  std::mutex mu;
  std::map<int, Answer> answers;  // of the crowd, by the number of each login
  std::vector<std::jthread> crowd;
  struct ReleaseOnExit {  // declared after the crowd: its held logins end before it is joined
    audit::client::testutil::FakeAudit& audit;
    ~ReleaseOnExit() { audit.Release(); }
  } release_on_exit{*audit_};
  auto join = [&] {
    audit_->Release();
    crowd.clear();
    (void)session::GetDefSM().RevokeSessionByUser(alice_uid_);  // she holds two sessions at most
    std::lock_guard l(mu);
    std::vector<Answer> out;
    for (auto& [i, a] : std::exchange(answers, {})) out.push_back(std::move(a));
    return out;
  };
  auto start = [&](const std::string& from, int i) {
    crowd.emplace_back([&, from, i] {
      Answer a = login(from, "Wrong-pass-" + std::to_string(i));
      std::lock_guard l(mu);
      answers.emplace(i, std::move(a));
    });
  };
  auto answered = [&] {
    std::lock_guard l(mu);
    return answers.size();
  };

  // A refusal holds its check until the gate opens: four at once, one checks, two wait,
  // one is turned away.
  const std::string gate = root_.path() + "/gate", wait_gate = root_.path() + "/wait-gate.sh";
  orvel::testutil::WriteFile(wait_gate, "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\n");
  ASSERT_EQ(::chmod(wait_gate.c_str(), 0755), 0);
  use_stack(
      "auth\t[success=2 default=ignore]\tpam_unix.so nullok nodelay\n"
      "auth\toptional\tpam_exec.so quiet " +
      wait_gate +
      "\n"
      "auth\trequisite\tpam_deny.so\n"
      "auth\trequired\tpam_permit.so\n");
  for (int i = 0; i < 4; ++i) start("198.51.100.1", i);
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return answered() == 1; }));
  EXPECT_EQ(login("198.51.100.2", kAlicePassword).status, 200);
  EXPECT_EQ(answered(), 1u) << "answered only once the crowd's checks were";
  orvel::testutil::WriteFile(gate, "");
  std::vector<Answer> checks = join();
  EXPECT_EQ(std::ranges::count(checks, refused, &Answer::body), 3);
  EXPECT_EQ(
      std::ranges::count(checks, Refusal(503, "too many password checks at once, try again later"), &Answer::body), 1);

  // A refusal is quick and its audit record is held: each login comes once the one
  // before holds its place; the fifth finds the address's logins taken.
  use_stack(
      "auth\t[success=1 default=ignore]\tpam_unix.so nullok nodelay\n"
      "auth\trequisite\tpam_deny.so\n"
      "auth\trequired\tpam_permit.so\n");
  audit_->Hold("AA09");
  for (int i = 0; i < 4; ++i) {
    start("198.51.100.3", i);
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return audit_->held() == i + 1; }));
  }
  EXPECT_EQ(login("198.51.100.3", "Wrong-pass-5").body, logins_busy);
  EXPECT_EQ(login("198.51.100.2", kAlicePassword).status, 200);
  EXPECT_EQ(answered(), 0u) << "answered only once the crowd's records were";
  std::vector<Answer> delayed = join();
  EXPECT_EQ(std::ranges::count(delayed, refused, &Answer::body), 4);

  // Four addresses fill the logins in progress, each its share: one more of theirs is
  // answered 503 at once. Eight more addresses that failed before fill the line, two
  // each. A login from an address that never failed takes the place in line of one of
  // them, and the first place that ends. (Eight at a time fit the password checks' line.)
  constexpr int kFilling = 16, kWaiting = 16;
  for (int i = 0; i < kWaiting / 2; ++i) {
    EXPECT_EQ(login("198.51.100." + std::to_string(10 + i), "Wrong-pass-0").body, refused);
  }
  audit_->Hold("AA09");
  for (int i = 0; i < kFilling; ++i) {
    start("198.51.100." + std::to_string(4 + i % 4), i);
    if (i % 8 == 7) {
      ASSERT_TRUE(orvel::testutil::WaitFor([&] { return audit_->held() == i + 1; }));
    }
  }
  EXPECT_EQ(login("198.51.100.4", "Wrong-pass-17").body, logins_busy);
  for (int i = 0; i < kWaiting; ++i) start("198.51.100." + std::to_string(10 + i / 2), kFilling + i);
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return logins.waiting() == static_cast<size_t>(kWaiting); }));
  EXPECT_EQ(answered(), 0u);
  std::optional<Answer> clean;
  std::jthread clean_login([&] { clean = login("198.51.100.9", kAlicePassword); });
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return answered() == 1; }));
  {
    std::lock_guard l(mu);
    const auto& [i, turned_away] = *answers.begin();
    EXPECT_GE(i, kFilling) << "a waiter";
    EXPECT_EQ(turned_away.body, logins_busy);
  }
  EXPECT_EQ(logins.waiting(), static_cast<size_t>(kWaiting));
  audit_->Release();
  clean_login.join();
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->status, 200) << clean->body;
  // The places' holders were checked; the waiters were checked or found no room.
  std::vector<Answer> filled = join();
  EXPECT_GE(std::ranges::count(filled, refused, &Answer::body), kFilling);
  for (const Answer& a : filled) EXPECT_TRUE(a.body == refused || a.status == 503) << a.body;
}

TEST_F(AuthServiceTest, RefreshInvalidatesTheOldTokenAndRevokeEndsTheSession) {
  const std::string first = LoginToken();
  Answer refreshed = Do("PUT", "/api/v1/auth/refresh", {{"Authorization", "Bearer " + first}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string second = refreshed.body["data"]["token"];
  EXPECT_NE(second, first);
  EXPECT_TRUE(refreshed.cookies.empty());
  EXPECT_EQ(Gate(first, "GET", "/api/v1/device").body, Refusal(401, "expired"));
  EXPECT_EQ(Gate(second, "GET", "/api/v1/device").status, 200);
  EXPECT_EQ(Do("PUT", "/api/v1/auth/refresh", {{"Authorization", "Bearer " + first}}).body,
            Refusal(401, "couldn't handle this token"));
  EXPECT_EQ(Do("PUT", "/api/v1/auth/refresh", {}).body, Refusal(401, "unknown token"));
  EXPECT_EQ(Do("PUT", "/api/v1/auth/refresh", {{"Authorization", "Bearer garbage"}}).body,
            Refusal(401, "that's not even a token"));
  ASSERT_EQ(Posts("AA12").size(), 1u);
  EXPECT_EQ(Posts("AA12")[0]["message"], "Account alice auth token refresh success.");

  // Revoke by the https cookie: both cookies expire, the session ends.
  Answer revoked = Do("PUT", "/api/v1/auth/revoke",
                      {{"X-Scheme", "https"},
                       {"X-Host", "device.example"},
                       {"Cookie", "authorization-https=Bearer+" + second}});
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, json({{"data", "ok"}}));
  EXPECT_THAT(revoked.cookies,
              ::testing::ElementsAre("authorization=; Path=/; Max-Age=1",
                                     "authorization-https=; Path=/; Domain=device.example; Max-Age=0; HttpOnly; "
                                     "Secure; SameSite=Strict"));
  EXPECT_EQ(Gate(second, "GET", "/api/v1/device").body, Refusal(401, "expired"));
  EXPECT_TRUE(session::GetDefSM().GetSessionByUser(alice_uid_).empty());

  // Revoke without a token still answers ok, naming nobody.
  EXPECT_EQ(Do("PUT", "/api/v1/auth/revoke", {}).body, json({{"data", "ok"}}));
  auto revokes = Posts("AA13");
  ASSERT_EQ(revokes.size(), 2u);
  EXPECT_EQ(revokes[0]["message"], "Account alice auth token revoked.");
  EXPECT_EQ(revokes[1]["message"], "Account  auth token revoked.");
}

TEST_F(AuthServiceTest, SessionLimitOfAUser) {
  // Without X-Host (a local client) no cookie is set.
  EXPECT_TRUE(Login("alice", kAlicePassword).cookies.empty());
  LoginToken();
  Answer third = Login("alice", kAlicePassword);
  EXPECT_EQ(third.body, Refusal(403, "session creation failed: maximum session limit reached"));
  auto limits = Posts("PH06");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0]["detail"], R"({"sessionMax":64})");
  EXPECT_EQ(limits[0]["message"], "Reach max HTTP/HTTPS session limit.");
  EXPECT_EQ(Posts("AA08").size(), 2u);
}

TEST_F(AuthServiceTest, WebSocketTokenRoute) {
  const std::string token = LoginToken();
  const Fields ask = {{"Authorization", "Bearer " + token},
                      {"X-Real-Method", "GET"},
                      {"X-Original-URI", "/api/v1/auth/websocket-token"}};
  Answer issued = Do("GET", "/api/v1/auth/websocket-token", ask);
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string ws = issued.body["data"]["token"];
  EXPECT_THAT(ws, MatchesRegex("[0-9a-f]{128}"));

  auto upgrade = [&](const std::string& uri) {
    return Do("GET", "/api/v1/auth",
              {{"Sec-WebSocket-Version", "13"}, {"X-Real-Method", "GET"}, {"X-Original-URI", uri}});
  };
  EXPECT_EQ(upgrade("/api/v1/system/tasks/stream?token=" + ws).status, 200) << "the viewer reads the system area";
  Answer again = upgrade("/api/v1/system/tasks/stream?token=" + ws);
  EXPECT_EQ(again.body, Refusal(401, "unknown token"));

  // Without a bearer token the route refuses before issuing anything.
  EXPECT_EQ(Do("GET", "/api/v1/auth/websocket-token", {{"X-Real-Method", "GET"}}).body,
            Refusal(401, "unknown token"));
}

TEST_F(AuthServiceTest, ApiTokensAreJudgedByTheOwnersRecords) {
  session::ApiTokenEntry entry{.Name = "ci"};
  auto token = session::GetDefSM().CreateApiTokenSession(alice_uid_, entry, {"DEVICE_R", "SYSTEM_RW"});
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_TRUE(Store().ModifyUser(
      alice_uid_,
      [&](account::User& u) {
        account::ApiToken t;
        t.ID = entry.ID;
        t.Name = entry.Name;
        t.ExpiresAt = entry.ExpiresAt;
        u.Tokens.push_back(t);
        return Status{};
      },
      false));

  Answer a = Gate(*token, "GET", "/api/v1/device/info");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.uid, std::to_string(alice_uid_));
  EXPECT_EQ(Gate(*token, "POST", "/api/v1/system/reset").status, 403) << "the viewer role grants no SYSTEM_RW";
  // An API token opens no session, so it has none to refresh: the request is refused.
  EXPECT_EQ(Do("PUT", "/api/v1/auth/refresh", {{"Authorization", "Bearer " + *token}}).body,
            Refusal(400, "invalid token"));
  // Revoke is no way to end it: refused, and the token goes on working.
  EXPECT_EQ(Do("PUT", "/api/v1/auth/revoke", {{"Authorization", "Bearer " + *token}}).body,
            Refusal(400, "invalid token: an API token is revoked by deleting it (DELETE "
                         "/api/v1/api-tokens/:tokenId)"));
  EXPECT_EQ(Gate(*token, "GET", "/api/v1/device/info").status, 200);
  EXPECT_TRUE(Posts("AA13").empty());

  ASSERT_TRUE(Store().ModifyUser(
      alice_uid_,
      [](account::User& u) {
        u.Tokens.clear();
        return Status{};
      },
      false));
  EXPECT_EQ(Gate(*token, "GET", "/api/v1/device/info").body, Refusal(401, "expired"));
}

// An account whose OS password must be changed.
class AuthPasswordMustChangeTest : public AuthServiceTest {
 protected:
  void PrepareAlice() override { ASSERT_EQ(RunCommand({"chage", "-d", "0", "alice"}), 0); }
};

TEST_F(AuthPasswordMustChangeTest, LoginOpensOnlyThePasswordChangeUntilChanged) {
  Answer a = Login("alice", kAlicePassword);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"]["user"]["flag"], "[passwordMustChange]");
  const std::string token = a.body["data"]["token"];
  EXPECT_EQ(Gate(token, "PUT", "/api/v1/users/me/password").status, 200);
  EXPECT_EQ(Gate(token, "GET", "/api/v1/users/me").status, 200);
  EXPECT_EQ(Gate(token, "PUT", "/api/v1/auth/refresh").status, 200);
  EXPECT_EQ(Gate(token, "PUT", "/api/v1/users/me").status, 403);
  EXPECT_EQ(Gate(token, "GET", "/api/v1/device/info").status, 403) << "the viewer role is not in force yet";
  EXPECT_EQ(Gate(token, "GET", "/api/v1/system/tasks").status, 403);

  // Changed on the OS: the next login drops the marker and stamps the change.
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "alice:Alice-pass-2\n"), 0);
  Answer after = Login("alice", "Alice-pass-2");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(after.body["data"]["user"].contains("flag"));
  EXPECT_FALSE(after.body["data"]["user"]["passwordChangedAt"].is_null());
  EXPECT_EQ(Gate(after.body["data"]["token"], "GET", "/api/v1/device/info").status, 200);
  EXPECT_EQ(Store().GetUserByID(alice_uid_)->Flag, "");
}

TEST(AuthRulesTest, NamesAndPasswords) {
  for (std::string_view ok : {"a", "Alice", "a1.b_c-d@e+f=g,h", "9"}) {
    EXPECT_TRUE(IsValidAccountName(ok)) << ok;
  }
  const std::string long_tail = "a" + std::string(63, '.');
  EXPECT_TRUE(IsValidAccountName(long_tail));
  EXPECT_FALSE(IsValidAccountName(long_tail + "."));
  EXPECT_TRUE(IsValidAccountName(std::string(100, 'a'))) << "the length is the record's rule";
  for (std::string_view bad : {"", ".a", "-a", "a b", "a/b", "a:b", "a\nb", "é"}) {
    EXPECT_FALSE(IsValidAccountName(bad)) << bad;
  }
  for (std::string_view ok : {"abcdefgh", "Pa$$w0rd`\"'", "+=~!@#$%^&*()_,.{}[]|\\:;'<>?/-"}) {
    EXPECT_TRUE(IsValidPassword(ok)) << ok;
  }
  for (std::string_view bad : {"short1!", "with blank", "tab\tinside", "ünïcode123"}) {
    EXPECT_FALSE(IsValidPassword(bad)) << bad;
  }
  EXPECT_TRUE(IsValidPassword(std::string(256, 'a')));
  EXPECT_FALSE(IsValidPassword(std::string(257, 'a')));
}

TEST(AuthRulesTest, WhatAnApiTokensPermissionsCover) {
  struct Case {
    std::vector<std::string> granted, wanted;
    bool covered;
  } cases[] = {
      {{"ACCOUNT_RW"}, {"ACCOUNT_RW"}, true},
      {{"ACCOUNT_RW"}, {"ACCOUNT_R"}, true},  // the read-only twin
      {{"ACCOUNT_R"}, {"ACCOUNT_RW"}, false},
      {{"ACCOUNT_RW"}, {"ACCOUNT_RW", "DEVICE_RW"}, false},
      {{"ACCOUNT_RW"}, {"DEVICE_R"}, false},
      {{"X_RW"}, {"_R"}, false},
      {{}, {}, true},
      {{}, {"A"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CoversPermissions(c.granted, c.wanted), c.covered) << ::testing::PrintToString(c.wanted);
  }

  // A token's permissions: those it was made with that the owner's roles still grant.
  account::User owner;
  account::Role role;
  role.PermissionsBody = {"A", "B"};
  owner.Roles = {role};
  account::ApiToken t;
  t.ID = "api-token-1";
  t.Permissions = "A,C";
  owner.Tokens = {t};
  EXPECT_EQ(ApiTokenPermissions(owner, "api-token-1"), std::vector<std::string>{"A"});
  EXPECT_TRUE(ApiTokenPermissions(owner, "api-token-2").empty());
}

TEST(AuthRulesTest, PermissionTreeFromRecordsAndBypassUrls) {
  account::Permission dev;
  dev.ID = "DEV_R";
  dev.URLsBody = {{"/api/v1/device", "ro"}, {"/api/v1/device/secret", "none"}};
  account::Permission reserved;
  reserved.ID = std::string(kPasswordMustChangePermission);
  reserved.URLsBody = {{"/api/v1/system", "rw"}};
  permtree::Tree tree;
  LoadPermissionTree(tree, {dev, reserved}, {{"/api/v1/auth", "rw"}, {"/api/v1/open", "RW"}});
  EXPECT_TRUE(tree.CheckPermissionUrl("GET", "/api/v1/device/x", {"DEV_R"}));
  EXPECT_FALSE(tree.CheckPermissionUrl("GET", "/api/v1/device/secret", {"DEV_R"})) << "an invalid mode grants nothing";
  EXPECT_TRUE(tree.CheckPermissionUrl("PUT", "/api/v1/auth/refresh", {"DEV_R"}));
  EXPECT_FALSE(tree.CheckPermissionUrl("GET", "/api/v1/open", {"DEV_R"}));
  EXPECT_FALSE(tree.CheckPermissionUrl("GET", "/api/v1/system", {std::string(kPasswordMustChangePermission)}))
      << "the reserved id is left out of the tree";

  account::User u;
  account::Role r1, r2;
  r1.PermissionsBody = {"A", "B"};
  r2.PermissionsBody = {"B", "C", std::string(kPasswordMustChangePermission)};
  u.Roles = {r1, r2};
  EXPECT_EQ(TokenPermissions(u), (std::vector<std::string>{"A", "B", "C"}));
  u.Flag = "[passwordChangeRemind][passwordMustChange]";
  EXPECT_EQ(TokenPermissions(u), (std::vector<std::string>{std::string(kPasswordMustChangePermission)}));

  EXPECT_TRUE(RemoveFlag(u, "[passwordMustChange]"));
  EXPECT_FALSE(RemoveFlag(u, "[passwordMustChange]"));
  EXPECT_FALSE(AddFlag(u, "[passwordChangeRemind]"));
  EXPECT_TRUE(AddFlag(u, "[passwordMustChange]"));
  EXPECT_EQ(u.Flag, "[passwordChangeRemind][passwordMustChange]");
}

}  // namespace
}  // namespace orvel::edge::api::auth
