// The user resources over a test socket, with real OS accounts in the account sandbox:
// created accounts appear in the OS (group, API-only shell), role changes respect the
// OS administrators, a password change goes to the OS and ends every session of the
// account, and a deleted account is gone from the OS; each change is audited.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "orvel-edge/internal/api/auth/service_testing.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::api::auth {
namespace {

using nlohmann::json;
using orvel::testutil::RunCommand;
using ::testing::HasSubstr;
using testutil::Answer;
using testutil::Fields;

// The OS's entry of an account in its user database; "" when there is none.
std::string Passwd(const std::string& name) {
  // Any non-zero exit of getent reads as "", so a test proves that an account is absent by
  // comparing with "".
  std::string out;
  return RunCommand({"getent", "passwd", name}, &out) == 0 ? out : "";
}
// The names of the account's groups as id prints them. The exit status is dropped, so a caller
// must look for a group name in the text and not take a result as proof that the account exists.
std::string Groups(const std::string& name) {
  std::string out;
  (void)RunCommand({"id", "-nG", name}, &out);
  return out;
}
// The start of the shadow entry up to the end of the hash. For alice the search for ':' begins at
// index 6, just past "alice:", so "alice:HASH:19000:..." is cut to "alice:HASH". The later fields,
// such as the day of the last change, stay out of the comparison. With no entry the result is "".
std::string ShadowHash(const std::string& name) {
  std::string out;
  (void)RunCommand({"getent", "shadow", name}, &out);
  return out.substr(0, out.find(':', name.size() + 1));
}

// "root1", an OS administrator (sudoer), and "alice", a viewer; the daemon's own password
// rules want 10 characters with a digit, and refuse one listed password.
class UserResourcesTest : public testutil::ServiceFixture {
 protected:
  // The accounts have to exist before SetUp looks up their ids, and the policy files lie in the
  // data directory of this test's own root.
  void Prepare() override {
    MakeOsAccount("root1", "Root-pass-1", /*sudoer=*/true);
    MakeOsAccount("alice", "Alice-pass-1");
    const auto dir = root_ / "var/lib/orvel-edge/data/account";
    // With the other minimums at zero and the dictionary check off, only length and digit decide:
    // "Alice-pass" has its 10 characters and fails for want of a digit.
    orvel::testutil::WriteFile(dir + "/pwPolicy.json",
                               R"({"minLength": 10, "minDigit": 1, "minUpperCase": 0, "minLowerCase": 0, )"
                               R"("minSpecialChar": 0, "enableDictionaryCheck": false})");
    // This password is 16 characters long and has a digit, so it passes the policy and a refusal
    // can come only from the blacklist.
    orvel::testutil::WriteFile(dir + "/pwBlacklist.json", R"(["Forbidden-pass-1"])");
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    // A fatal failure or a skip inside the base SetUp only returns from that function, so it has
    // to be looked for here before the accounts are used.
    if (HasFatalFailure() || IsSkipped()) return;
    alice_ = UidOf("alice");
    // Role ids in these tests: 1 is admin, 2 is operator, 3 is viewer.
    SetRoles(alice_, {3});
    admin_ = As(UidOf("root1"), "root1");
  }
  std::string Message(const Answer& a) { return a.body["error"]["message"].get<std::string>(); }
  Answer Create(const json& body) { return Do("POST", "/api/v1/users", admin_, body.dump()); }
  // Acts as the given account through the "me" path and sends no login token of its own, so the
  // handler sees no must-change session and asks for the old password. A uid of 0 stands for no
  // acting user.
  Answer ChangeOwnPassword(int64_t uid, const std::string& name, const json& body) {
    return Do("PUT", "/api/v1/users/me/password", As(uid, name), body.dump());
  }

  int64_t alice_ = 0;
  Fields admin_;
};

TEST_F(UserResourcesTest, ListingAndShowing) {
  Answer all = Do("GET", "/api/v1/users", admin_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body["count"], 2);
  std::map<std::string, json> by_name;
  for (const json& u : all.body["data"]) by_name[u["name"]] = u["roles"];
  // No test code gives root1 a role: the administrator role comes from mirroring a sudoer of the
  // OS.
  EXPECT_EQ(by_name["root1"], json::parse(R"([{"id":1,"name":"admin"}])"));
  EXPECT_EQ(by_name["alice"], json::parse(R"([{"id":3,"name":"viewer"}])"));

  Answer me = Do("GET", "/api/v1/users/me", As(alice_, "alice"));
  EXPECT_EQ(me.body["data"]["id"], alice_);
  EXPECT_EQ(me.body["data"]["name"], "alice");
  // Without an acting user an account can still be shown by its number, and the answer is the same
  // as the one "me" gives its owner.
  EXPECT_EQ(Do("GET", "/api/v1/users/" + std::to_string(alice_), {}).body, me.body);
  // "abc" passes the generic id rule and fails only when it is read as a number, hence this
  // message; "a.b" below already fails the rule.
  EXPECT_EQ(Do("GET", "/api/v1/users/abc", {}).body, Refusal(400, "invalid input, err: invalid user id"));
  EXPECT_EQ(Do("GET", "/api/v1/users/a.b", {}).status, 400) << "the generic id rule";
  EXPECT_EQ(Do("GET", "/api/v1/users/424242", {}).body, Refusal(404, "user not found"));
  EXPECT_EQ(Do("GET", "/api/v1/users/me", {}).body, Refusal(404, "user not found")) << "no acting user";

  // An account made outside the daemon shows up; one removed disappears.
  ASSERT_EQ(RunCommand({"useradd", "-G", "orvel-edge", "outsider"}), 0);
  // The listing mirrors the OS accounts before it reads them, so the next request must show both
  // changes with no other call in between.
  ASSERT_EQ(RunCommand({"userdel", "alice"}), 0);
  Answer after = Do("GET", "/api/v1/users", admin_);
  std::set<std::string> names;
  for (const json& u : after.body["data"]) names.insert(u["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"root1", "outsider"}));
}

TEST_F(UserResourcesTest, CreatingAccounts) {
  // In these initializer lists the innermost braces are a key and its value, the next pair makes
  // the object and the outer pair the array: the roles here are [{"id":3},{"id":2}].
  Answer made = Create({{"name", "dave"}, {"password", "Dave-pass-12"}, {"roles", {{{"id", 3}}, {{"id", 2}}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const json& dave = made.body["data"];
  EXPECT_EQ(dave["name"], "dave");
  // The roles were sent as 3, 2 and come back as 2, 3, so the order of the request is not kept.
  EXPECT_EQ(dave["roles"], json::parse(R"([{"id":2,"name":"operator"},{"id":3,"name":"viewer"}])"));
  EXPECT_FALSE(dave.contains("password"));
  // In the OS: a member of the group, for API use only, with that password.
  EXPECT_THAT(Passwd("dave"), HasSubstr(":" + dave["id"].dump() + ":"));
  EXPECT_THAT(Passwd("dave"), HasSubstr(":/usr/sbin/nologin"));
  EXPECT_THAT(Groups("dave"), HasSubstr("orvel-edge"));
  // A real login through PAM, which shows that the password reached the OS account and not just
  // the daemon's own record.
  EXPECT_FALSE(TokenOf("dave", "Dave-pass-12").empty());
  auto posts = Posts("AA04");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Account dave be created.");
  // The detail is JSON kept as text, with bare role ids and no password.
  EXPECT_EQ(posts[0]["detail"], R"({"name":"dave","roles":[{"id":2},{"id":3}]})");
  EXPECT_EQ(posts[0]["source"], "root1");

  // The handler checks in a fixed order: JSON types, required fields, existing name, field rules,
  // administrator role, policy, blacklist. Each body passes the checks ahead of the one it is
  // meant for. The unknown role 99 gets through them all and is refused by AddUser, whose message
  // is passed on as it is, so it lacks the "invalid input" prefix.
  const struct {
    json body;
    std::string message;
  } refused[] = {
      {{{"name", "dave"}, {"password", "Dave-pass-12"}, {"roles", {{{"id", 3}}}}}, "invalid input, err: user exists"},
      {{{"password", "Erin-pass-12"}, {"roles", {{{"id", 3}}}}}, "invalid input, err: missing required field(s)"},
      {{{"name", "erin"}, {"roles", {{{"id", 3}}}}}, "invalid input, err: missing required field(s)"},
      {{{"name", "erin"}, {"password", "Erin-pass-12"}, {"roles", json::array()}},
       "invalid input, err: missing required field(s)"},
      {{{"name", "erin"}, {"password", "Erin-pass-12"}, {"roles", {{{"id", 1}}}}},
       "invalid input, err: assgin administrator role is not allowed."},
      {{{"name", "erin"}, {"password", "Erin-pass-12"}, {"roles", {{{"id", 3}}, {{"id", 99}}}}}, "invalid role"},
      {{{"name", "-erin"}, {"password", "Erin-pass-12"}, {"roles", {{{"id", 3}}}}},
       "invalid input, err: Key: 'User.Name' Error:Field validation for 'Name' failed on the 'username' tag"},
      {{{"name", "erin"}, {"password", "Erin pass 12"}, {"roles", {{{"id", 3}}}}},
       "invalid input, err: Key: 'User.UserPassword' Error:Field validation for 'UserPassword' failed on the "
       "'password' tag"},
      {{{"name", "erin"}, {"password", "Erin-pass-1\nroot:x"}, {"roles", {{{"id", 3}}}}},
       "invalid input, err: Key: 'User.UserPassword' Error:Field validation for 'UserPassword' failed on the "
       "'password' tag"},
      {{{"name", "erin"}, {"password", "Erin-pass-12"}, {"roles", {{{"id", "3"}}}}},
       "invalid input, err: json: cannot read a text into field User.roles.id (a whole number)"},
      {{{"name", "erin"}, {"password", "Erin-pass-12"}, {"roles", {3}}},
       "invalid input, err: json: cannot read a number into field User.roles (an object)"},
      {{{"name", "erin"}, {"password", "Erin-pass-12"}, {"roles", "viewer"}},
       "invalid input, err: json: cannot read a text into field User.roles (a list of objects)"},
      // The password policy and its blacklist hold for a new account as for a changed password.
      {{{"name", "erin"}, {"password", "Erin-pass"}, {"roles", {{{"id", 3}}}}}, "invalid input, err: invalid password"},
      {{{"name", "erin"}, {"password", "Forbidden-pass-1"}, {"roles", {{{"id", 3}}}}},
       "invalid input, err: password is in blacklist"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Create(r.body).body, Refusal(400, r.message)) << r.body;
  }
  EXPECT_EQ(Passwd("erin"), "") << "no OS account was made";
  // The one record is still dave's: a refused creation is not audited.
  EXPECT_EQ(Posts("AA04").size(), 1u);

  // A name the OS has outside the group: the account tool refuses it, nothing changes.
  ASSERT_EQ(RunCommand({"useradd", "stranger"}), 0);
  Answer taken = Create({{"name", "stranger"}, {"password", "Strange-pass-1"}, {"roles", {{{"id", 3}}}}});
  // A failure of AddUser is answered with 400 and its own message, so only the status is compared.
  EXPECT_EQ(taken.status, 400);
  EXPECT_THAT(Groups("stranger"), ::testing::Not(HasSubstr("orvel-edge")));
}

// 128 accounts of the group, written into the sandbox's user database directly.
class FullUserResourcesTest : public UserResourcesTest {
 protected:
  void Prepare() override {
    // root1 and alice come first: the bulk names are appended to the group's member list that they
    // are already in.
    UserResourcesTest::Prepare();
    std::ofstream passwd("/etc/passwd", std::ios::app), shadow("/etc/shadow", std::ios::app);
    std::string members;
    // 126 accounts with root1 and alice make 128, exactly the handler's limit, so the very next
    // creation must fail.
    for (int i = 0; i < 126; ++i) {
      const std::string name = "bulk" + std::to_string(i);
      passwd << name << ":x:" << 30000 + i << ":" << 30000 + i << "::/nonexistent:/usr/sbin/nologin\n";
      // "!" in place of a hash matches no password, so none of these accounts can log in with one.
      shadow << name << ":!:19000:0:99999:7:::\n";
      // Each name brings its comma in front, so the text can follow the last existing member
      // directly: "root1,alice" becomes "root1,alice,bulk0,bulk1" and so on.
      members += "," + name;
    }
    passwd.close();
    shadow.close();
    std::string group = orvel::testutil::ReadFile("/etc/group");
    // The leading newline ties the match to the start of a line, so a group whose name merely ends
    // in "orvel-edge" is not taken. The insertion point below is the newline that ends this line,
    // so the entry must have one.
    const size_t line = group.find("\norvel-edge:");
    ASSERT_NE(line, std::string::npos);
    group.insert(group.find('\n', line + 1), members);
    orvel::testutil::WriteFile("/etc/group", group);
  }
};

TEST_F(FullUserResourcesTest, AtMostOneHundredTwentyEightAccounts) {
  EXPECT_EQ(Do("GET", "/api/v1/users", admin_).body["count"], 128);
  // This body also lacks a password and roles; the 403 shows that the limit is checked ahead of
  // the required fields.
  EXPECT_EQ(Create({{"name", "dave"}}).body, Refusal(403, "User creation failed: maximum user limit reached"));
  EXPECT_EQ(Do("POST", "/api/v1/users", admin_, "not even JSON").status, 403) << "before the body is read";
}

TEST_F(UserResourcesTest, ChangingRoles) {
  const std::string alice_path = "/api/v1/users/" + std::to_string(alice_);
  Answer changed = Do("PUT", alice_path, admin_, R"({"roles": [{"id": 2}], "name": "mallory"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body["data"]["name"], "alice") << "only the roles change";
  EXPECT_EQ(changed.body["data"]["roles"], json::parse(R"([{"id":2,"name":"operator"}])"));
  auto posts = Posts("AA06");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Account alice be updated.");
  EXPECT_EQ(posts[0]["detail"], R"({"name":"alice","roles":[{"id":2}]})");

  // Missing roles and null roles both count as not given and are refused, while the empty list
  // used further down is a valid value that takes every role away.
  EXPECT_EQ(Do("PUT", alice_path, admin_, "{}").body, Refusal(400, "invalid input"));
  EXPECT_EQ(Do("PUT", alice_path, admin_, R"({"roles": null})").body, Refusal(400, "invalid input"));
  EXPECT_EQ(Do("PUT", alice_path, admin_, R"({"roles": [{"id": 2}, {"id": 99}]})").body,
            Refusal(400, "invalid input, err: invalid role"));
  EXPECT_EQ(Do("PUT", alice_path, admin_, R"({"roles": [{"id": 1}]})").body,
            Refusal(400, "invalid input, err: assgin administrator role is not allowed."));
  // The empty list passes the checks on the roles, so the request gets as far as looking for the
  // account.
  EXPECT_EQ(Do("PUT", "/api/v1/users/424242", admin_, R"({"roles": []})").body, Refusal(404, "user not found"));
  EXPECT_EQ(Do("GET", alice_path, {}).body["data"]["roles"], json::parse(R"([{"id":2,"name":"operator"}])"))
      << "the refusals changed nothing";
  EXPECT_EQ(Do("PUT", alice_path, admin_, R"({"roles": []})").body["data"]["roles"], json::array());

  // An OS administrator keeps the administrator role alone.
  const std::string root_path = "/api/v1/users/" + std::to_string(UidOf("root1"));
  EXPECT_EQ(Do("PUT", root_path, admin_, R"({"roles": [{"id": 2}]})").body,
            Refusal(400, "remove administrator role of admin sudoer user is forbidden"));
  // Naming role 1 is enough to be accepted, but for an OS administrator the handler leaves the
  // stored roles alone, so role 2 is dropped without an error.
  Answer kept = Do("PUT", root_path, admin_, R"({"roles": [{"id": 1}, {"id": 2}]})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body["data"]["roles"], json::parse(R"([{"id":1,"name":"admin"}])"));
  // Three changes were accepted: alice to operator, alice to no roles, and root1's request that
  // altered nothing. The refusals in between left no record.
  EXPECT_EQ(Posts("AA06").size(), 3u);
}

TEST_F(UserResourcesTest, RightsTakenEndTheSessionsThatHeldThem) {
  const std::string alice_path = "/api/v1/users/" + std::to_string(alice_);
  ASSERT_EQ(Do("PUT", alice_path, admin_, R"({"roles": [{"id": 2}]})").status, 200);  // operator
  // The login has to follow the role change, since this test is about a session that carries the
  // operator's rights.
  const std::string operator_token = TokenOf("alice", "Alice-pass-1");
  EXPECT_EQ(Gate(operator_token, "PATCH", "/api/v1/system/general").status, 200);

  // Rights added take nothing away: the session goes on.
  ASSERT_EQ(Do("PUT", alice_path, admin_, R"({"roles": [{"id": 2}, {"id": 3}]})").status, 200);
  EXPECT_EQ(Gate(operator_token, "PATCH", "/api/v1/system/general").status, 200);

  // Demoted to a viewer: the session that held the operator's rights is over at once.
  ASSERT_EQ(Do("PUT", alice_path, admin_, R"({"roles": [{"id": 3}]})").status, 200);
  // A 401, not a 403: the session itself has ended. The fresh viewer's session below is still
  // valid and gets 403 for the same request.
  EXPECT_EQ(Gate(operator_token, "PATCH", "/api/v1/system/general").body, Refusal(401, "expired"));
  const std::string viewer_token = TokenOf("alice", "Alice-pass-1");
  EXPECT_EQ(Gate(viewer_token, "PATCH", "/api/v1/system/general").status, 403);
  EXPECT_EQ(Gate(viewer_token, "GET", "/api/v1/system/general").status, 200);
}

// Refused changes leave the password as it was. They are one test of their own: an account
// may make only a few changes in a row.
TEST_F(UserResourcesTest, RefusedChangesOfTheOwnPasswordChangeNothing) {
  const std::string hash = ShadowHash("alice");
  // Each case sends the right old password, so the refusal is about the new one. The first four
  // stop at the early rule, before an attempt is counted: "short-1" has 7 characters against a
  // minimum of 8, and the long one has 260 against a maximum of 256. The last three go on to the
  // policy, the blacklist and the comparison with the old password.
  const struct {
    std::string new_password;
    std::string message;
  } refused[] = {
      // Below the early rule (length, characters that chpasswd could misread): the
      // policy's own message.
      {"short-1", "invalid input, err: invalid new password"},
      {std::string(257, 'a') + "-B1", "invalid input, err: invalid new password"},
      {"Alice-pass-2\nroot::0:0::/:/bin/sh", "invalid input, err: invalid new password"},
      {"Alice-pass-2 x", "invalid input, err: invalid new password"},
      {"Alice-pass", "invalid input, err: invalid new password"},  // no digit
      {"Forbidden-pass-1", "invalid input, err: password is in blacklist"},
      {"Alice-pass-1", "invalid input, err: same password is not allowed"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(
        ChangeOwnPassword(alice_, "alice", {{"oldPassword", "Alice-pass-1"}, {"newPassword", r.new_password}}).body,
        Refusal(400, r.message))
        << r.new_password;
  }
  // The new password would be acceptable here, so the 403 can come only from the check of the old
  // one.
  EXPECT_EQ(ChangeOwnPassword(alice_, "alice", {{"oldPassword", "Wrong-pass-1"}, {"newPassword", "Alice-pass-22"}}).body,
            Refusal(403, "incorrect password"));
  EXPECT_EQ(ShadowHash("alice"), hash) << "the refusals changed nothing";
}

TEST_F(UserResourcesTest, ChangingTheOwnPassword) {
  // Two sessions of one account, to show that the change ends the others as well as a single one.
  const std::string first = TokenOf("alice", "Alice-pass-1");
  const std::string second = TokenOf("alice", "Alice-pass-1");
  const std::string hash = ShadowHash("alice");

  // The route takes only "me": even the account's own number is answered as an unknown page.
  EXPECT_EQ(Do("PUT", "/api/v1/users/" + std::to_string(alice_) + "/password", As(alice_, "alice"),
               R"({"oldPassword": "Alice-pass-1", "newPassword": "Alice-pass-22"})")
                .body,
            Refusal(404, "page not found"));
  EXPECT_EQ(ChangeOwnPassword(alice_, "alice", {{"newPassword", "Alice-pass-22"}}).body,
            Refusal(400, "invalid input, err: original password required"));
  // Both passwords are well formed, so the request passes the early rule and fails because id 0 is
  // no account.
  EXPECT_EQ(ChangeOwnPassword(0, "", {{"oldPassword", "Alice-pass-1"}, {"newPassword", "Alice-pass-22"}}).body,
            Refusal(401, "invalid user"));

  // The refused requests above left the session alive, so the 401 after the change is the work of
  // the change itself.
  EXPECT_EQ(Gate(first, "GET", "/api/v1/users/me").status, 200);

  Answer changed =
      ChangeOwnPassword(alice_, "alice", {{"oldPassword", "Alice-pass-1"}, {"newPassword", "Alice-pass-22"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body["data"]["name"], "alice");
  // The answer is built after the account has been mirrored again, so it already shows the time of
  // the change.
  EXPECT_FALSE(changed.body["data"]["passwordChangedAt"].is_null());
  EXPECT_NE(ShadowHash("alice"), hash);
  auto posts = Posts("AA07");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Account alice password changed.");
  EXPECT_EQ(posts[0]["source"], "alice");
  // Logged out everywhere; the new password logs in.
  EXPECT_TRUE(session::GetDefSM().GetSessionByUser(alice_).empty());
  EXPECT_EQ(Gate(first, "GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(Gate(second, "GET", "/api/v1/users/me").status, 401);
  EXPECT_FALSE(TokenOf("alice", "Alice-pass-22").empty());
}

// An account tool that hangs (here chpasswd) is killed at the system tools' limit
// (shortened here): the password change answers as it does when chpasswd fails, the
// password stays, and the tool's place among the platform tools comes back.
TEST_F(UserResourcesTest, AHungAccountToolFailsItsRouteAtItsLimitAndGivesItsPlaceBack) {
  const std::string bin = root_ / "account-bin";
  // This chpasswd fails at once until the marker file exists, then sleeps far beyond the limit.
  // Through exec the sleep takes the shell's place, so killing the tool's process ends the sleep
  // too.
  orvel::testutil::WriteFile(bin + "/chpasswd",
                             "#!/bin/sh\n[ -f \"$ORVEL_ROOT/chpasswd.hangs\" ] && exec sleep 30\nexit 1\n", 0755);
  // The directory goes in front of the old PATH, so only chpasswd is replaced and the other tools
  // are still found. Both this and the limit below last until the end of the test.
  orvel::testutil::ScopedEnv path("PATH", (bin + ":" + std::getenv("PATH")).c_str());
  cmdutils::ScopedSystemToolLimit limit(std::chrono::milliseconds(300));
  const std::string hash = ShadowHash("alice");
  const json change = {{"oldPassword", "Alice-pass-1"}, {"newPassword", "Alice-pass-22"}};

  // The plain failure comes first and serves as the measure: the answer for the hung tool is
  // compared with it in status and body.
  const Answer failed = ChangeOwnPassword(alice_, "alice", change);
  EXPECT_NE(failed.status, 200) << failed.body;
  // From here on the same script hangs instead of failing.
  orvel::testutil::WriteFile(root_ / "chpasswd.hangs", "");
  const Answer hung = ChangeOwnPassword(alice_, "alice", change);
  EXPECT_EQ(hung.status, failed.status);
  EXPECT_EQ(hung.body, failed.body);
  EXPECT_EQ(ShadowHash("alice"), hash);
  EXPECT_EQ(cmdutils::ToolPlaces().running(), 0u);
}

// Alice's OS password must be changed.
class MustChangeUserResourcesTest : public UserResourcesTest {
 protected:
  void Prepare() override {
    UserResourcesTest::Prepare();
    // A last change on day 0 makes the OS demand a new password at the next login. The base
    // Prepare has to run first, because alice must exist.
    ASSERT_EQ(RunCommand({"chage", "-d", "0", "alice"}), 0);
  }
};

TEST_F(MustChangeUserResourcesTest, NoOldPasswordIsAskedWhileThePasswordMustChange) {
  const std::string token = TokenOf("alice", "Alice-pass-1");
  // The flag on the account is one half of the waiver; the other is a login token of this account
  // that holds the marker permission.
  EXPECT_EQ(Store().GetUserByID(alice_)->Flag, "[passwordMustChange]");
  // The waiver belongs to the session that login opened, not to the account.
  EXPECT_EQ(ChangeOwnPassword(alice_, "alice", {{"newPassword", "Alice-pass-22"}}).body,
            Refusal(400, "invalid input, err: original password required"));
  // The same body as the refused request, now with the token of that login, and no old password is
  // needed.
  Answer changed = Do("PUT", "/api/v1/users/me/password", With(As(alice_, "alice"), {{"Authorization", "Bearer " + token}}),
                      json{{"newPassword", "Alice-pass-22"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(changed.body["data"].contains("flag"));
  // The session that was allowed to change the password ends with the change like any other, so
  // the user has to log in again.
  EXPECT_EQ(Gate(token, "PUT", "/api/v1/users/me/password").status, 401);
  // The OS no longer asks for a change: the next login carries the role's permissions.
  const std::string after = TokenOf("alice", "Alice-pass-22");
  EXPECT_EQ(Gate(after, "GET", "/api/v1/device/info").status, 200);
}

TEST_F(UserResourcesTest, DeletingAccounts) {
  const std::string token = TokenOf("alice", "Alice-pass-1");
  const std::string alice_path = "/api/v1/users/" + std::to_string(alice_);
  EXPECT_EQ(Do("DELETE", "/api/v1/users/me", As(alice_, "alice")).body, Refusal(404, "page not found"));
  // An account that holds the administrator role cannot be deleted, not even by itself as here.
  EXPECT_EQ(Do("DELETE", "/api/v1/users/" + std::to_string(UidOf("root1")), admin_).body,
            Refusal(400, "delete Administrator is forbidden"));
  EXPECT_EQ(Do("DELETE", "/api/v1/users/424242", admin_).body, Refusal(404, "user not found"));

  // The OS refuses while the account runs a process: 500, nothing changes, nothing audited.
  auto busy = Process::Start({.argv = {"setpriv", "--reuid=alice", "--regid=alice", "--clear-groups", "sleep", "60"},
                              .output = Process::Output::kDiscard});
  // Without the running process the deletion below would succeed, so the test stops here if it
  // could not be started.
  ASSERT_TRUE(busy) << busy.error().message();
  Answer refused = Do("DELETE", alice_path, admin_);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(Passwd("alice"), "");
  // The handler deletes the OS account before it revokes sessions or writes the audit record, so a
  // failure there leaves the session usable.
  EXPECT_EQ(Gate(token, "GET", "/api/v1/users/me").status, 200);
  EXPECT_TRUE(Posts("AA05").empty());
  // The process is killed and then waited for, so that it is gone before the second deletion;
  // otherwise the OS could refuse again.
  ASSERT_TRUE(busy->Signal(SIGKILL));
  (void)busy->Wait();

  Answer deleted = Do("DELETE", alice_path, admin_);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(Passwd("alice"), "");
  EXPECT_FALSE(std::filesystem::exists("/home/alice")) << "the home goes with the account";
  EXPECT_EQ(Gate(token, "GET", "/api/v1/users/me").status, 401);
  EXPECT_TRUE(session::GetDefSM().GetSessionByUser(alice_).empty());
  auto posts = Posts("AA05");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Account alice be deleted.");
  EXPECT_EQ(posts[0]["source"], "root1");
  // Mirroring no longer finds the account in the OS, so showing it and deleting it again both end
  // in the same 404.
  EXPECT_EQ(Do("GET", alice_path, {}).body, Refusal(404, "user not found"));
  EXPECT_EQ(Do("DELETE", alice_path, admin_).body, Refusal(404, "user not found"));
}

}  // namespace
}  // namespace orvel::edge::api::auth
