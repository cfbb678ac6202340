// Identity and access against what happens to the OS accounts outside the daemon, in
// the daemon behind the real nginx over HTTPS: rights the OS takes (a sudo rule file
// removed, a password locked, an account expired) end the account's sessions, API
// tokens and one-time WebSocket tokens and refuse its refreshes; so do a rename and a
// new uid, after which the account is found under its new uid, and one edit that hands
// a name to another account and gives the name's owner a new uid, or gives the name's
// new owner one, after which neither holds a role it had; reading one's account runs
// no account tool while nothing changed; the names of API tokens and the descriptions
// of roles are text of their kind.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/https_access_fixture.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimNginx;

// What the OS takes from an account outside the daemon ends its sessions, its API
// tokens and its one-time WebSocket tokens, and no refresh gives it a new token: a sudo
// right granted by a file of sudo's rule directory that is removed, a password locked,
// an account expired.
TEST_F(HttpsAccessTest, WhatTheOsTakesOutsideTheDaemonEndsTheAccountsSessions) {
  ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", "root3"}), 0);
  ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root3:Root3-pass-1\n"), 0);
  testutil::WriteFile("/etc/sudoers.d/root3", "root3 ALL=(ALL:ALL) ALL\n");
  ASSERT_EQ(::chmod("/etc/sudoers.d/root3", 0440), 0);
  ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root4"}), 0);
  ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root4:Root4-pass-1\n"), 0);
  MakeAccount("expiry", "Expiry-pass-12", 3);
  const std::string admin = TokenOf("root1", kAdminPassword);
  const std::string cpu = "/api/v1/device/info/cpu", admin_only = "/api/v1/security/httpserver";

  struct Case {
    std::string name, password, probe;
    std::vector<std::string> change;  // run on the device, not through the daemon
    int api_token_after;              // an administrator's API token afterwards (0: none made)
    int login_after;                  // a new login afterwards (for the probe when it succeeds)
  } cases[] = {
      // Demoted: still an account, its API token no longer covers the route.
      {"root3", "Root3-pass-1", admin_only, {"rm", "/etc/sudoers.d/root3"}, 403, 403},
      {"root4", "Root4-pass-1", admin_only, {"usermod", "-L", "root4"}, 401, 401},
      {"expiry", "Expiry-pass-12", cpu, {"chage", "-E", "0", "expiry"}, 0, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = TokenOf(c.name, c.password);
    ASSERT_EQ(Https("GET", c.probe, session).status, 200);
    // A refresh works while the account may log in; the fresh token is the session's now.
    SimNginx::Answer refreshed = Https("PUT", "/api/v1/auth/refresh", session);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const std::string token = Body(refreshed)["data"]["token"];
    std::string api_token;
    if (c.api_token_after != 0) {
      SimNginx::Answer made =
          Https("POST", "/api/v1/api-tokens", token, R"({"name":"script","permissions":["SECURITY_RW"]})");
      ASSERT_EQ(made.status, 200) << made.body;
      api_token = Body(made)["data"]["token"];
      ASSERT_EQ(Https("GET", admin_only, api_token).status, 200);
    }
    const std::string ws = WebSocketToken(token);

    ASSERT_EQ(testutil::RunCommand(c.change), 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return Https("GET", c.probe, token).status == 401; }, 60s)) << "the session";
    SimNginx::Answer refresh = Https("PUT", "/api/v1/auth/refresh", token);
    EXPECT_EQ(refresh.status, 401) << refresh.body;
    EXPECT_EQ(Upgrade(c.probe, ws), 401) << "the WebSocket token";
    if (c.api_token_after != 0) {
      EXPECT_EQ(Https("GET", admin_only, api_token).status, c.api_token_after) << "the API token";
    }
    SimNginx::Answer login = Login(c.name, c.password);
    if (login.status == 200) {
      EXPECT_EQ(Https("GET", c.probe, Body(login)["data"]["token"].get<std::string>()).status, c.login_after);
    } else {
      EXPECT_EQ(login.status, c.login_after) << login.body;
    }
  }
  EXPECT_EQ(Https("GET", admin_only, admin).status, 200) << "nobody else's session";
}

// The OS renames a logged-in account outside the daemon. Accounts follow their name, so
// the old name's account is gone and the new name is a new account under the same uid,
// with only the rights the OS gives it: the old name's sessions end, as do its API
// tokens and refreshes, whatever rights the new name holds; the new name may log in.
TEST_F(HttpsAccessTest, ARenamedAccountLosesItsSessionsAndApiTokens) {
  ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", "v8"}), 0);
  ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "v8:V8-pass-123\n"), 0);
  testutil::WriteFile("/etc/sudoers.d/v8", "v8 ALL=(ALL:ALL) ALL\n");
  ASSERT_EQ(::chmod("/etc/sudoers.d/v8", 0440), 0);
  MakeAccount("viewer8", "Viewer-pass-8", 3);
  const std::string admin = TokenOf("root1", kAdminPassword);
  const std::string cpu = "/api/v1/device/info/cpu", admin_only = "/api/v1/security/httpserver";

  const struct {
    std::string name, password, probe;
    bool api_token;  // an administrator's: it may make one
  } cases[] = {
      {"v8", "V8-pass-123", admin_only, true},
      {"viewer8", "Viewer-pass-8", cpu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string renamed = c.name + "x";
    const std::string session = TokenOf(c.name, c.password);
    ASSERT_EQ(Https("GET", c.probe, session).status, 200);
    SimNginx::Answer me = Https("GET", "/api/v1/users/me", session);
    ASSERT_EQ(me.status, 200) << me.body;
    const int64_t uid = Body(me)["data"]["id"];
    std::string api_token;
    if (c.api_token) {
      SimNginx::Answer made =
          Https("POST", "/api/v1/api-tokens", session, R"({"name":"script","permissions":["SECURITY_RW"]})");
      ASSERT_EQ(made.status, 200) << made.body;
      api_token = Body(made)["data"]["token"];
      ASSERT_EQ(Https("GET", c.probe, api_token).status, 200);
    }

    ASSERT_EQ(testutil::RunCommand({"usermod", "-l", renamed, c.name}), 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return Https("GET", c.probe, session).status == 401; }, 60s)) << "the session";
    EXPECT_EQ(Https("GET", "/api/v1/users", session).status, 401);
    EXPECT_EQ(Https("PUT", "/api/v1/auth/refresh", session).status, 401);
    if (c.api_token) {
      EXPECT_EQ(Https("GET", c.probe, api_token).status, 401) << "the API token";
      EXPECT_EQ(Https("POST", "/api/v1/users", api_token,
                      json{{"name", "made8"}, {"password", "Made-pass-12"}, {"roles", {{{"id", 3}}}}}.dump())
                    .status,
                401);
    }
    // The uid is the new name's account now, with no role of the old one.
    SimNginx::Answer now = Https("GET", "/api/v1/users/" + std::to_string(uid), admin);
    ASSERT_EQ(now.status, 200) << now.body;
    EXPECT_EQ(Body(now)["data"]["name"], renamed);
    EXPECT_EQ(Body(now)["data"]["roles"], json::array());
    EXPECT_EQ(Login(c.name, c.password).status, 401);
    const std::string fresh = TokenOf(renamed, c.password);
    EXPECT_EQ(Https("GET", c.probe, fresh).status, 403) << "the new name holds no role";
  }
  EXPECT_EQ(Https("GET", admin_only, admin).status, 200) << "nobody else's session";
}

// One edit of the account files (as with vipw) that hands the operator's name to the
// viewer and, in the same pass, gives the operator a new uid: the names swapped, or the
// operator renamed away. The viewer's uid is stored for the viewer, so its new name is
// a rename, not the operator's account moved there: the sessions of both end, and the
// viewer logged in under the operator's name holds no role, nor does the operator
// under its new uid.
TEST_F(HttpsAccessTest, OneEditHandingANameAndANewUidPassesNoRole) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  const std::string cpu = "/api/v1/device/info/cpu", users = "/api/v1/users";
  const auto uid_of = [&](const std::string& token) -> int64_t {
    SimNginx::Answer me = Https("GET", "/api/v1/users/me", token);
    EXPECT_EQ(me.status, 200) << me.body;
    return me.status == 200 ? Body(me)["data"]["id"].get<int64_t>() : -1;
  };
  // sed expressions over /etc/passwd and /etc/shadow, one pass over each file.
  struct Case {
    std::string v, o;                 // the viewer's and the operator's names
    std::vector<std::string> passwd;  // with "NEW" for the operator's new uid
    std::vector<std::string> shadow;
    std::string operator_after;  // the operator's name after the edit
    int operator_found;          // GET of its new uid: 404 once out of the group
  } cases[] = {
      // The group file names its members: "s10a" is one, under the operator's new uid.
      {"s10a", "s10b",
       {"s/^s10a:/s10tmp:/", "s/^s10b:\\([^:]*\\):[0-9]*:/s10a:\\1:NEW:/", "s/^s10tmp:/s10b:/"},
       {"s/^s10a:/s10tmp:/", "s/^s10b:/s10a:/", "s/^s10tmp:/s10b:/"}, "s10a", 200},
      // "s11b-old" is no member.
      {"s11a", "s11b",
       {"s/^s11b:\\([^:]*\\):[0-9]*:/s11b-old:\\1:NEW:/", "s/^s11a:/s11b:/"},
       {"s/^s11b:/s11b-old:/", "s/^s11a:/s11b:/"}, "s11b-old", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v + "/" + c.o);
    const std::string v_password = "Viewer-pass-" + c.v.substr(1), o_password = "Operator-pass-" + c.o.substr(1);
    MakeAccount(c.v, v_password, 3);
    MakeAccount(c.o, o_password, 2);
    const std::string v_session = TokenOf(c.v, v_password), o_session = TokenOf(c.o, o_password);
    ASSERT_EQ(Https("GET", users, o_session).status, 200);
    ASSERT_EQ(Https("GET", users, v_session).status, 403);
    ASSERT_EQ(Https("GET", cpu, v_session).status, 200);
    const int64_t v_uid = uid_of(v_session), o_uid = uid_of(o_session);
    const std::string new_uid = std::to_string(o_uid + 5000);

    const auto edit = [&](const std::vector<std::string>& expressions, const std::string& file) {
      std::vector<std::string> argv = {"sed", "-i"};
      for (std::string e : expressions) {
        if (auto at = e.find("NEW"); at != std::string::npos) e.replace(at, 3, new_uid);
        argv.insert(argv.end(), {"-e", e});
      }
      argv.push_back(file);
      ASSERT_EQ(testutil::RunCommand(argv), 0) << file;
    };
    edit(c.passwd, "/etc/passwd");
    edit(c.shadow, "/etc/shadow");
    EXPECT_TRUE(testutil::WaitFor([&] {
      return Https("GET", cpu, v_session).status == 401 && Https("GET", cpu, o_session).status == 401;
    }, 60s)) << "the sessions of both";

    // The viewer, under the operator's old name, with its own password.
    const std::string as_o = TokenOf(c.o, v_password);
    EXPECT_EQ(Https("GET", users, as_o).status, 403) << "the operator's role passed to the viewer";
    EXPECT_EQ(Https("GET", cpu, as_o).status, 403) << "the new name holds a role";
    SimNginx::Answer now = Https("GET", "/api/v1/users/" + std::to_string(v_uid), admin);
    ASSERT_EQ(now.status, 200) << now.body;
    EXPECT_EQ(Body(now)["data"]["name"], c.o);
    EXPECT_EQ(Body(now)["data"]["roles"], json::array());
    EXPECT_EQ(Https("GET", "/api/v1/users/" + std::to_string(o_uid), admin).status, 404) << "the old uid is gone";
    // The operator under its new uid.
    SimNginx::Answer moved = Https("GET", "/api/v1/users/" + new_uid, admin);
    ASSERT_EQ(moved.status, c.operator_found) << moved.body;
    if (moved.status == 200) {
      EXPECT_EQ(Body(moved)["data"]["name"], c.operator_after);
      EXPECT_EQ(Body(moved)["data"]["roles"], json::array()) << "the operator kept a role under another name";
      EXPECT_EQ(Https("GET", users, TokenOf(c.operator_after, o_password)).status, 403);
    }
  }
  EXPECT_EQ(Https("GET", users, admin).status, 200) << "nobody else's session";
}

// One edit of the account files (as with vipw: each file written beside itself and
// renamed over it) that hands names around with new uids: the operator deleted and the
// viewer renamed into its name under a new uid (S15u), or the two names swapped and
// both given new uids (S18). The sessions of both end; the viewer, logging in under the
// operator's name with its own password, is no operator and holds no role at all, nor
// does the operator under the viewer's name.
TEST_F(HttpsAccessTest, OneEditGivingNamesNewUidsPassesNoRole) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  const std::string cpu = "/api/v1/device/info/cpu", users = "/api/v1/users";
  const auto uid_of = [&](const std::string& token) -> int64_t {
    SimNginx::Answer me = Https("GET", "/api/v1/users/me", token);
    EXPECT_EQ(me.status, 200) << me.body;
    return me.status == 200 ? Body(me)["data"]["id"].get<int64_t>() : -1;
  };
  const auto account = [&](int64_t uid) { return Https("GET", "/api/v1/users/" + std::to_string(uid), admin); };
  const struct {
    std::string v, o;  // the viewer's and the operator's names
    bool swap;         // S18; else S15u
  } cases[] = {{"u15v", "u15o", false}, {"u18v", "u18o", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v + "/" + c.o);
    // Without the name in it: the password policy refuses that.
    const std::string v_password = "Viewer-pass-" + c.v.substr(1), o_password = "Operator-pass-" + c.o.substr(1);
    MakeAccount(c.v, v_password, 3);
    MakeAccount(c.o, o_password, 2);
    const std::string v_session = TokenOf(c.v, v_password), o_session = TokenOf(c.o, o_password);
    ASSERT_EQ(Https("GET", users, o_session).status, 200);
    ASSERT_EQ(Https("GET", cpu, v_session).status, 200);
    const int64_t v_uid = uid_of(v_session), o_uid = uid_of(o_session);
    const int64_t v_moved = v_uid + 5000, o_moved = o_uid + 5000;

    testutil::AccountFilesEdit edit{.uids = {{c.v, v_moved}}};
    if (c.swap) {
      edit.names = {{c.v, c.o}, {c.o, c.v}};
      edit.uids[c.o] = o_moved;
    } else {
      edit.names = {{c.o, ""}, {c.v, c.o}};
    }
    ASSERT_EQ(testutil::EditAccountFiles(edit), "");
    EXPECT_TRUE(testutil::WaitFor([&] {
      return Https("GET", cpu, v_session).status == 401 && Https("GET", cpu, o_session).status == 401;
    }, 60s)) << "the sessions of both";

    // The viewer, under the operator's name, with its own password.
    const std::string as_o = TokenOf(c.o, v_password);
    EXPECT_EQ(Https("GET", users, as_o).status, 403) << "the operator's role passed to the viewer";
    EXPECT_EQ(Https("GET", cpu, as_o).status, 403) << "the name holds a role";
    SimNginx::Answer now = account(v_moved);
    ASSERT_EQ(now.status, 200) << now.body;
    EXPECT_EQ(Body(now)["data"]["name"], c.o);
    EXPECT_EQ(Body(now)["data"]["roles"], json::array());
    EXPECT_EQ(account(v_uid).status, 404);
    EXPECT_EQ(account(o_uid).status, 404);
    if (c.swap) {
      // The operator, under the viewer's name, with its own password.
      const std::string as_v = TokenOf(c.v, o_password);
      EXPECT_EQ(Https("GET", cpu, as_v).status, 403) << "the viewer's role passed to the operator";
      SimNginx::Answer other = account(o_moved);
      ASSERT_EQ(other.status, 200) << other.body;
      EXPECT_EQ(Body(other)["data"]["name"], c.v);
      EXPECT_EQ(Body(other)["data"]["roles"], json::array());
    } else {
      EXPECT_EQ(Login(c.v, v_password).status, 401) << "the viewer's old name";
    }
  }
  EXPECT_EQ(Https("GET", users, admin).status, 200) << "nobody else's session";
}

// The OS gives an account a new uid outside the daemon: the account is found under it
// (its id is its uid) with the roles it held, what was issued to the old uid ends, and a
// new login acts under the new one.
TEST_F(HttpsAccessTest, AnAccountGivenANewUidIsFoundThere) {
  MakeAccount("mirr3", "Mirr3-pass-12", 3);
  const std::string admin = TokenOf("root1", kAdminPassword);
  const std::string cpu = "/api/v1/device/info/cpu";
  const std::string session = TokenOf("mirr3", "Mirr3-pass-12");
  SimNginx::Answer me = Https("GET", "/api/v1/users/me", session);
  ASSERT_EQ(me.status, 200) << me.body;
  const int64_t old_uid = Body(me)["data"]["id"];
  const int64_t new_uid = old_uid + 1000;
  ASSERT_EQ(Https("GET", cpu, session).status, 200);

  ASSERT_EQ(testutil::RunCommand({"usermod", "-u", std::to_string(new_uid), "mirr3"}), 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return Https("GET", cpu, session).status == 401; }, 60s)) << "the old session";
  EXPECT_EQ(Https("PUT", "/api/v1/auth/refresh", session).status, 401);
  SimNginx::Answer moved = Https("GET", "/api/v1/users/" + std::to_string(new_uid), admin);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Body(moved)["data"]["name"], "mirr3");
  ASSERT_EQ(Body(moved)["data"]["roles"].size(), 1u) << moved.body;
  EXPECT_EQ(Body(moved)["data"]["roles"][0]["id"], 3);
  EXPECT_EQ(Https("GET", "/api/v1/users/" + std::to_string(old_uid), admin).status, 404);

  const std::string fresh = TokenOf("mirr3", "Mirr3-pass-12");
  EXPECT_EQ(Https("GET", cpu, fresh).status, 200);
  SimNginx::Answer mine = Https("GET", "/api/v1/users/me", fresh);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Body(mine)["data"]["id"], new_uid);
  SimNginx::Answer sessions = Https("GET", "/api/v1/sessions?userIds=" + std::to_string(old_uid), admin);
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(Body(sessions)["count"], 0) << "nothing issued to the old uid lives on";
}

// The names of API tokens and the descriptions of roles are text of their kind: a
// token's name follows the rule of the other identity names (it travels in the token,
// which must stay within what nginx takes), a description holds no control or
// reordering character.
TEST_F(HttpsAccessTest, ApiTokenNamesAndRoleDescriptionsAreTextOfTheirKind) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  const auto name_refused = [](const std::string& tag) {
    return "invalid input, err: Key: 'ApiTokenEntry.Name' Error:Field validation for 'Name' failed on the '" + tag +
           "' tag";
  };
  struct NameCase {
    std::string what, name;
    int status;
    std::string message;
  } names[] = {
      {"LF", "ci\nnext", 400, name_refused("tokenname")},
      {"CR", "ci\r", 400, name_refused("tokenname")},
      {"NUL", std::string("ci\0x", 4), 400, name_refused("tokenname")},
      {"ESC", "\x1b[31mred", 400, name_refused("tokenname")},
      {"U+202E", "abc\xe2\x80\xaetxt", 400, name_refused("tokenname")},
      {"empty", "", 400, name_refused("min")},
      {"65 characters", std::string(65, 'a'), 400, name_refused("max")},
      {"7,000 characters", std::string(7000, 'a'), 400, name_refused("max")},
      {"64 characters", std::string(64, 'a'), 200, ""},
      {"the characters of account names", "ci.deploy_2+x=y,z@line-3", 200, ""},
  };
  for (const NameCase& c : names) {
    SimNginx::Answer made = Https("POST", "/api/v1/api-tokens", admin,
                                  json{{"name", c.name}, {"permissions", {"ACCOUNT_RW", "ACCOUNT_RW"}}}.dump());
    EXPECT_EQ(made.status, c.status) << c.what << ": " << made.body;
    if (c.status != 200) {
      EXPECT_EQ(Message(made), c.message) << c.what;
      continue;
    }
    // Usable through the front end, each permission once.
    EXPECT_EQ(Body(made)["data"]["permissions"], json({"ACCOUNT_RW"})) << c.what;
    EXPECT_EQ(Https("GET", "/api/v1/users", Body(made)["data"]["token"].get<std::string>()).status, 200) << c.what;
  }
  // An expiry with a line break after it is read as the time it holds.
  const std::time_t in_two_days = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 48h);
  std::tm utc{};
  ::gmtime_r(&in_two_days, &utc);
  char expiry[32];
  std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%SZ", &utc);
  SimNginx::Answer dated =
      Https("POST", "/api/v1/api-tokens", admin,
            json{{"name", "dated"}, {"permissions", {"ACCOUNT_RW"}}, {"expiresAt", std::string(expiry) + "\n"}}.dump());
  EXPECT_EQ(dated.status, 200) << dated.body;
  EXPECT_EQ(Body(dated)["data"]["expiresAt"], expiry);

  const std::string description_refused =
      "invalid input, err: Key: 'Role.Description' Error:Field validation for 'Description' failed on the "
      "'description' tag";
  // As JSON escapes: a line break, NUL, an escape sequence, a right-to-left override.
  for (const std::string bad : {R"(two\nlines)", R"(nul\u0000x)", R"(\u001b[2J)", R"(invoice\u202efdp.exe)"}) {
    const std::string body = R"({"name":"ops","description":")" + bad + R"(","permissions":["DEVICE_R"]})";
    SimNginx::Answer role = Https("POST", "/api/v1/roles", admin, body);
    EXPECT_EQ(role.status, 400) << bad << ": " << role.body;
    EXPECT_EQ(Message(role), description_refused) << bad;
  }
  const std::string kept = R"({"name":"ops","description":"Bediener f\u00fcr Linie 3","permissions":["DEVICE_R"]})";
  SimNginx::Answer role = Https("POST", "/api/v1/roles", admin, kept);
  ASSERT_EQ(role.status, 200) << role.body;
  const std::string path = "/api/v1/roles/" + std::to_string(Body(role)["data"]["id"].get<int64_t>());
  SimNginx::Answer changed =
      Https("PUT", path, admin, R"({"name":"ops","description":"night\r\nshift","permissions":["DEVICE_R"]})");
  EXPECT_EQ(changed.status, 400) << changed.body;
  EXPECT_EQ(Message(changed), description_refused);
  EXPECT_EQ(Body(Https("GET", path, admin))["data"]["description"], "Bediener f\xc3\xbcr Linie 3");
}

// A one-time WebSocket token stands for the session that asked for it: once that session
// has ended it opens nothing.
TEST_F(HttpsAccessTest, AWebSocketTokenDiesWithItsSession) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  const std::string live = WebSocketToken(admin);
  EXPECT_EQ(Upgrade("/api/v1/device/info/cpu", live), 200);
  const std::string orphan = WebSocketToken(admin);
  ASSERT_EQ(Https("PUT", "/api/v1/auth/revoke", admin).status, 200);
  EXPECT_EQ(Upgrade("/api/v1/device/info/cpu", orphan), 401);
}

// Reading one's own account runs no account tool while nothing changed: a crowd of
// readers costs no process. A change outside the daemon is mirrored once, and then the
// reads are free again.
TEST_F(HttpsAccessTest, ReadingOnesAccountRunsNoAccountToolWhileNothingChanged) {
  const std::string admin = TokenOf("root1", kAdminPassword);
  // Once the watch's own mirroring has run, a read runs nothing.
  auto settled = [&] {
    return testutil::WaitFor([&] {
      const size_t before = AccountToolRuns();
      return Https("GET", "/api/v1/users/me", admin).status == 200 && AccountToolRuns() == before;
    }, 60s);
  };
  ASSERT_TRUE(settled());
  for (int round = 0; round < 2; ++round) {
    const size_t before = AccountToolRuns();
    std::atomic<int> ok{0};
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < 40; ++i) {
        readers.emplace_back([&] {
          if (Https("GET", "/api/v1/users/me", admin).status == 200) ++ok;
        });
      }
    }
    EXPECT_EQ(ok.load(), 40);
    EXPECT_EQ(AccountToolRuns(), before) << "round " << round;
    // Changed on the device: mirrored, and a read names the change.
    ASSERT_EQ(testutil::RunCommand({"usermod", "-c", "Root " + std::to_string(round), "root1"}), 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return AccountToolRuns() > before; }, 60s));
    ASSERT_TRUE(settled());
  }
}

}  // namespace
}  // namespace orvel::e2e
