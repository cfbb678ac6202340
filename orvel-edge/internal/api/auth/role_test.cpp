// The role resources, and the permission, lock-out and password-policy resources, over a
// test socket with the shipped profile's permissions and roles.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/auth/service_testing.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::api::auth {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
using testutil::Answer;
using testutil::Fields;

// "alice", a viewer (role 3), and the shipped roles 1 to 3.
class RoleResourcesTest : public testutil::ServiceFixture {
 protected:
  // The policy differs from field to field so that the password-policy route can be compared
  // whole. alice's password meets it, with 12 characters and one digit.
  void Prepare() override {
    MakeOsAccount("alice", "Alice-pass-1");
    orvel::testutil::WriteFile(root_ / "var/lib/orvel-edge/data/account/pwPolicy.json",
                               R"({"minLength": 10, "minDigit": 1, "minUpperCase": 0, "minLowerCase": 0, )"
                               R"("minSpecialChar": 0, "enableDictionaryCheck": true})");
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    // A fatal failure or a skip in the base SetUp ends that function only, so it must be asked for
    // here before alice's account is used.
    if (HasFatalFailure() || IsSkipped()) return;
    SetRoles(UidOf("alice"), {3});
  }
  Answer Post(const json& body) { return Do("POST", "/api/v1/roles", admin_, body.dump()); }
  // `id` is text, so that a test can also send what is no number, such as "abc".
  Answer Put(const std::string& id, const json& body) { return Do("PUT", "/api/v1/roles/" + id, admin_, body.dump()); }
  // For refusals only: the lookup is on a const answer and needs "error" and "message" to be
  // there.
  std::string Message(const Answer& a) { return a.body["error"]["message"].get<std::string>(); }

  // The acting user of the requests that change something; the audit records are expected to name
  // it, "root", as their source. The reads go without it.
  const Fields admin_ = As(4242, "root");
};

// Reads the three resources without an acting user, and the lock-out state both before and after
// its files exist.
TEST_F(RoleResourcesTest, PermissionsPolicyAndLockOut) {
  Answer perms = Do("GET", "/api/v1/permissions", {});
  ASSERT_EQ(perms.status, 200);
  EXPECT_EQ(perms.body["count"], 12);
  EXPECT_EQ(perms.body["data"][0], json::parse(R"j({"id":"ACCOUNT_R","name":"Accounts and roles (read)",
      "adminOnly":false,"urls":{"/api/v1/api-tokens":"ro","/api/v1/auth-lock":"ro","/api/v1/password-policy":"ro",
      "/api/v1/permissions":"ro","/api/v1/roles":"ro","/api/v1/sessions":"ro","/api/v1/users":"ro"}})j"));
  // The first two entries pin both values of the marker: false for ACCOUNT_R above, true here.
  EXPECT_EQ(perms.body["data"][1]["adminOnly"], true);

  EXPECT_EQ(Do("GET", "/api/v1/password-policy", {}).body,
            json::parse(R"({"data":{"minLength":10,"minDigit":1,"minUpperCase":0,"minLowerCase":0,
                "minSpecialChar":0,"enableDictionaryCheck":true}})"));

  // The lock-out state needs faillock's settings and a PAM stack that names it.
  Answer missing = Do("GET", "/api/v1/auth-lock", {});
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(Message(missing), StartsWith("open "));
  // The same request succeeds once these two files are there, with no restart between: the failure
  // above is not remembered. The trailing remark on unlock_time must not disturb the reading of
  // the settings.
  orvel::testutil::WriteFile(root_ / "etc/security/faillock.conf", "deny = 5\nunlock_time = 0 # for ever\n");
  orvel::testutil::WriteFile(root_ / "etc/pam.d/common-auth", "auth required pam_faillock.so preauth\n");
  // The file sets no fail_interval, so the 900 is the default, while the 5 is read from the file.
  EXPECT_EQ(Do("GET", "/api/v1/auth-lock", {}).body,
            json::parse(R"({"data":{"enable":true,"deny":5,"failIntervalSec":900,"locked":[]}})"));
}

// The lock-out state's tools that hang are killed at the system tools' limit (shortened
// here), and the route answers as it does when they fail: a search of the PAM stack that
// never ends (the stack is a pipe nobody writes) fails the route; a `faillock` that never
// ends counts no failures. Their places among the platform tools come back.
TEST_F(RoleResourcesTest, AHungLockOutReadFailsItsRouteAtItsLimitAndGivesItsPlaceBack) {
  // With deny = 1 alice's single failure is enough to lock her, and with unlock_time = 0 the lock
  // does not run out, however old the failure is.
  orvel::testutil::WriteFile(root_ / "etc/security/faillock.conf", "deny = 1\nunlock_time = 0\n");
  const std::string stack = root_ / "etc/pam.d/common-auth";
  std::filesystem::create_directories(root_ / "etc/pam.d");
  // Opening a pipe for reading waits for a writer, so the search hangs where a missing file would
  // make it fail at once. mkfifo makes no parent directories, hence the step before.
  ASSERT_EQ(::mkfifo(stack.c_str(), 0600), 0);
  // alice has a failure on record, which a faillock that ends would report.
  const std::string bin = root_ / "bin";
  // Stands in for the real tool: called as `--user alice`, it has the name in $2. It notes its
  // arguments first, so that even a call that hangs leaves a trace. The `exec` replaces the shell
  // with the sleep, so a kill meets the sleep itself and no child is left behind holding the
  // output open.
  orvel::testutil::WriteFile(bin + "/faillock",
                             "#!/bin/sh\necho \"$@\" >> \"$ORVEL_ROOT/faillock.calls\"\n"
                             "[ -f \"$ORVEL_ROOT/faillock.hangs\" ] && exec sleep 30\n"
                             "echo \"$2:\"\n[ \"$2\" = alice ] && echo '2024-03-05 09:07:00 RHOST 192.0.2.7 V'\nexit 0\n",
                             0755);
  orvel::testutil::ScopedEnv path("PATH", (bin + ":" + std::getenv("PATH")).c_str());
  cmdutils::ScopedSystemToolLimit limit(std::chrono::milliseconds(300));

  Answer hung = Do("GET", "/api/v1/auth-lock", {});
  EXPECT_EQ(hung.status, 500);
  // (Messages name the device's own paths, not the test's root.)
  EXPECT_EQ(Message(hung), "faillock is not named in /etc/pam.d/common-auth: signal: killed");
  // Asked right after the answer, without waiting: the killed tool's place must be free by the
  // time the route has answered.
  EXPECT_EQ(cmdutils::ToolPlaces().running(), 0u);

  // The pipe has to go first: opening it for writing would wait for a reader, and the test itself
  // would hang.
  std::filesystem::remove(stack);
  orvel::testutil::WriteFile(stack, "auth required pam_faillock.so preauth\n");
  // The counterpart of the next step: with tools that end, alice is reported as locked, so the
  // empty list below can only come from the hang.
  EXPECT_EQ(Do("GET", "/api/v1/auth-lock", {}).body["data"]["locked"], json::parse(R"(["alice"])"));
  orvel::testutil::WriteFile(root_ / "faillock.hangs", "");
  // alice's failure is still what the tool would report, but it no longer gets that far. The route
  // answers with its settings and an empty list, unlike the hung search above, which fails it.
  EXPECT_EQ(Do("GET", "/api/v1/auth-lock", {}).body,
            json::parse(R"({"data":{"enable":true,"deny":1,"failIntervalSec":900,"locked":[]}})"));
  EXPECT_THAT(orvel::testutil::ReadFile(root_ / "faillock.calls"), ::testing::HasSubstr("--user alice\n"));
  EXPECT_EQ(cmdutils::ToolPlaces().running(), 0u);
}

// Creates three roles, then sends bodies that must each be refused; the totals at the end show
// that no refused one left a role or an audit record.
TEST_F(RoleResourcesTest, CreatingRoles) {
  Answer made = Post({{"name", "auditor"}, {"description", "reads the log"}, {"permissions", {"AUDIT_R", "DEVICE_R"}}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The shipped roles hold ids 1 to 3, so a body without an id gets 4.
  EXPECT_EQ(made.body["data"],
            json::parse(R"({"id":4,"name":"auditor","description":"reads the log","permissions":["AUDIT_R","DEVICE_R"]})"));
  auto posts = Posts("AA01");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Role auditor be created.");
  // The detail is JSON kept as text, and carries neither the id nor the description.
  EXPECT_EQ(posts[0]["detail"], R"({"name":"auditor","permissions":["AUDIT_R","DEVICE_R"]})");
  EXPECT_EQ(posts[0]["source"], "root");

  // The body's id is kept when free; 0 takes the next free one.
  EXPECT_EQ(Post({{"id", 10}, {"name", "ten"}, {"permissions", {"DEVICE_R"}}}).body["data"]["id"], 10);
  // The next free id is counted from the highest one: after 10 comes 11, although 5 to 9 are free.
  EXPECT_EQ(Post({{"id", 0}, {"name", "eleven"}, {"permissions", {"DEVICE_R"}}}).body["data"]["id"], 11);
  // Neither the administrator role's id nor one below it.
  for (int id : {1, -1, -100}) {
    EXPECT_EQ(Post({{"id", id}, {"name", "sneaky"}, {"permissions", {"DEVICE_R"}}}).body,
              Refusal(400, "invalid input, err: invalid role id"))
        << id;
  }

  // Where a body has several permissions, one bad entry refuses the whole role, even beside a good
  // DEVICE_R. The last case also lacks permissions, but the wrong type of its name is answered:
  // reading the body comes before checking it.
  const struct {
    json body;
    int status;
    std::string message;
  } refused[] = {
      {{{"name", "ops"}, {"permissions", {"DEVICE_R", "ACCOUNT_RW"}}},
       400,
       "invalid input, err: request contains admin used only permissions"},
      {{{"name", "auditor"}, {"permissions", {"DEVICE_R"}}}, 400, "invalid input, err: role exists"},
      {{{"name", "empty"}, {"permissions", json::array()}}, 400, "invalid input, err: no valid permission"},
      {{{"name", "empty"}}, 400, "invalid input, err: no valid permission"},
      {{{"name", "ghost"}, {"permissions", {"DEVICE_R", "NOT_A_PERMISSION"}}},
       400,
       "invalid input, err: invalid permission"},
      {{{"name", "reserved"}, {"permissions", {"DEVICE_R", "[passwordMustChange]"}}},
       400,
       "invalid input, err: invalid permission"},
      {{{"name", "-dash"}, {"permissions", {"DEVICE_R"}}},
       400,
       "invalid input, err: Key: 'Role.Name' Error:Field validation for 'Name' failed on the 'rolename' tag"},
      {{{"name", ""}, {"permissions", {"DEVICE_R"}}},
       400,
       "invalid input, err: Key: 'Role.Name' Error:Field validation for 'Name' failed on the 'min' tag"},
      {{{"name", "long"}, {"description", std::string(513, 'd')}, {"permissions", {"DEVICE_R"}}},
       400,
       "invalid input, err: Key: 'Role.Description' Error:Field validation for 'Description' failed on the 'max' tag"},
      {{{"name", 5}}, 400, "invalid input, err: json: cannot read a number into field Role.name (a text)"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Post(r.body).body, Refusal(r.status, r.message)) << r.body;
  }
  // Sent through Do, since Post dumps a JSON value and so can't send an empty body.
  EXPECT_EQ(Do("POST", "/api/v1/roles", admin_, "").body, Refusal(400, "invalid input, err: EOF"));
  // Three shipped roles and the three created here: auditor, ten and eleven. The audit records
  // below count the created ones alone.
  EXPECT_EQ(Do("GET", "/api/v1/roles", {}).body["count"], 6);
  EXPECT_EQ(Posts("AA01").size(), 3u);
}

TEST_F(RoleResourcesTest, AtMostSixtyFourRoles) {
  // 61 roles, 4 to 64, join the three shipped ones and make 64. They go straight into the store,
  // without a request for each.
  for (int i = 4; i <= 64; ++i) {
    account::Role r;
    r.Name = "role" + std::to_string(i);
    r.PermissionsBody = {"DEVICE_R"};
    ASSERT_TRUE(Store().AddRole(r));
  }
  // A body that can't be parsed still gets the 403 and not a 400: the limit is checked before the
  // body is read.
  EXPECT_EQ(Do("POST", "/api/v1/roles", admin_, "not even JSON").body,
            Refusal(403, "role creation failed: maximum role limit reached"));
}

// One token is carried through two changes of its role, the first adding a right and the second
// taking one away.
TEST_F(RoleResourcesTest, PermissionsTakenFromARoleEndItsMembersSessions) {
  ASSERT_EQ(Post({{"name", "ops"}, {"permissions", {"SYSTEM_RW", "DEVICE_R"}}}).status, 200);  // id 4
  // Role 4 replaces the viewer role, so SYSTEM_RW reaches alice through this role alone.
  SetRoles(UidOf("alice"), {4});
  const std::string token = TokenOf("alice", "Alice-pass-1");
  EXPECT_EQ(Gate(token, "PATCH", "/api/v1/system/general").status, 200);

  ASSERT_EQ(Put("4", {{"name", "ops"}, {"permissions", {"SYSTEM_RW", "DEVICE_R", "AUDIT_R"}}}).status, 200);
  EXPECT_EQ(Gate(token, "PATCH", "/api/v1/system/general").status, 200) << "a right added ends nothing";
  ASSERT_EQ(Put("4", {{"name", "ops"}, {"permissions", {"DEVICE_R"}}}).status, 200);
  // 401 and not 403: the session itself has ended, so the token is refused before its rights
  // matter.
  EXPECT_EQ(Gate(token, "PATCH", "/api/v1/system/general").body, Refusal(401, "expired"));
  // A new login still works, but its token lacks SYSTEM_RW: the account was left alone and only
  // the right is gone.
  EXPECT_EQ(Gate(TokenOf("alice", "Alice-pass-1"), "PATCH", "/api/v1/system/general").status, 403);
}

// Follows role 4 from auditor to checker to its deletion, so the order of the steps matters: later
// refusals and the last audit record rely on the name given before.
TEST_F(RoleResourcesTest, ChangingShowingAndDeletingRoles) {
  ASSERT_EQ(Post({{"name", "auditor"}, {"description", "reads the log"}, {"permissions", {"AUDIT_R"}}}).status, 200);

  // Renamed to its own name, without a description: the description goes.
  Answer same = Put("4", {{"name", "auditor"}, {"permissions", {"AUDIT_R", "SYSTEM_R"}}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body["data"], json::parse(R"({"id":4,"name":"auditor","permissions":["AUDIT_R","SYSTEM_R"]})"));
  auto posts = Posts("AA03");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Role auditor be updated.");
  EXPECT_EQ(posts[0]["detail"], R"({"name":"auditor","permissions":["AUDIT_R","SYSTEM_R"]})");
  EXPECT_EQ(Put("4", {{"name", "checker"}, {"permissions", {"AUDIT_R"}}}).body["data"]["name"], "checker");

  // "viewer" belongs to shipped role 3, so here the name is taken by another role.
  EXPECT_EQ(Put("4", {{"name", "viewer"}, {"permissions", {"AUDIT_R"}}}).body,
            Refusal(400, "invalid input, err: role exists"));
  EXPECT_EQ(Put("4", {{"name", "checker"}, {"permissions", {"AUDIT_RW"}}}).body,
            Refusal(400, "invalid input, err: request contains admin used only permissions"));
  EXPECT_EQ(Put("4", {{"name", "checker"}, {"permissions", {"AUDIT_R", "NOT_A_PERMISSION"}}}).body,
            Refusal(400, "invalid input, err: invalid permission"));
  EXPECT_EQ(Put("4", {{"name", "checker"}}).body, Refusal(400, "invalid input, err: no valid permission"));
  EXPECT_EQ(Put("1", {{"name", "admin"}, {"permissions", {"AUDIT_R"}}}).body,
            Refusal(400, "invalid input, err: id 1 can not be updated"));
  EXPECT_EQ(Put("99", {{"name", "nobody"}, {"permissions", {"AUDIT_R"}}}).body, Refusal(404, "role not found"));
  EXPECT_EQ(Put("abc", {{"name", "x"}, {"permissions", {"AUDIT_R"}}}).body,
            Refusal(400, "invalid input, err: id must be integer"));
  // "abc" above passes the generic rule and fails as an integer; "a-b" is stopped earlier, so only
  // the status is compared.
  EXPECT_EQ(Put("a-b", {{"name", "x"}, {"permissions", {"AUDIT_R"}}}).status, 400) << "the generic id rule";

  // Shown with the accounts that hold it.
  Answer viewer = Do("GET", "/api/v1/roles/3", {});
  // SetUp gave alice role 3. Her id in the answer is her OS user id, which differs between
  // machines and is therefore put in at run time.
  EXPECT_EQ(viewer.body["data"]["users"], json::parse(R"([{"id":)" + std::to_string(UidOf("alice")) +
                                                       R"(,"name":"alice"}])"));
  EXPECT_EQ(Do("GET", "/api/v1/roles/abc", {}).body, Refusal(400, "invalid input, err: id must be integer"));
  EXPECT_EQ(Do("GET", "/api/v1/roles/77", {}).body, Refusal(404, "role not found"));

  // 0 and -1 name no role, yet get the administrator's refusal and not a 404: as in creation, ids
  // of 1 and below are turned away together.
  for (const std::string id : {"1", "0", "-1"}) {
    EXPECT_EQ(Do("DELETE", "/api/v1/roles/" + id, admin_).body,
              Refusal(400, "invalid input, err: administrator can not be deleted"))
        << id;
  }
  EXPECT_EQ(Do("DELETE", "/api/v1/roles/x1", admin_).body, Refusal(400, "invalid input, err: id must be integer"));
  // alice still holds role 3, which blocks its deletion; the read after it shows that the refusal
  // removed nothing.
  EXPECT_EQ(Do("DELETE", "/api/v1/roles/3", admin_).body, Refusal(400, "invalid input, err: users exist"));
  EXPECT_EQ(Do("GET", "/api/v1/roles/3", {}).status, 200);
  Answer deleted = Do("DELETE", "/api/v1/roles/4", admin_);
  EXPECT_EQ(deleted.status, 204);
  // The second deletion finds nothing and gets a 404. Neither it nor the refusals above may add to
  // the single AA02 record checked next.
  EXPECT_EQ(Do("DELETE", "/api/v1/roles/4", admin_).body, Refusal(404, "role not found"));
  posts = Posts("AA02");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Role checker be deleted.");
  EXPECT_EQ(posts[0]["detail"], "");
}

}  // namespace
}  // namespace orvel::edge::api::auth
