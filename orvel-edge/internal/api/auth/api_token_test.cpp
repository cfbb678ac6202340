// The API-token resources over a test socket: an administrator (an OS sudoer) creates a
// token, the gate admits it with the owner's identity for what it carries, the lists
// show it, and once deleted the gate refuses it; everyone else is refused.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text_forms.h"
#include "orvel-edge/internal/api/auth/service_testing.h"

namespace orvel::edge::api::auth {
namespace {

using nlohmann::json;
using std::chrono::floor;
using std::chrono::seconds;
using ::testing::MatchesRegex;
using testutil::Answer;
using testutil::Fields;

// MatchesRegex must match the whole string, so a fraction of a second or a numeric offset such as
// +08:00 fails this pattern.
constexpr std::string_view kUtcTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// A text that does not parse is recorded as a non-fatal failure and read as the epoch, so the
// caller's comparison still runs on a defined value.
std::chrono::sys_seconds ReadTime(const json& text) {
  auto t = session::ParseTimeRFC3339(text.get<std::string>());
  EXPECT_TRUE(t) << text;
  return t ? floor<seconds>(*t) : std::chrono::sys_seconds{};
}

// "root1", a sudoer (so an administrator), and "alice", a viewer; the device's zone is
// Asia/Taipei.
class ApiTokenResourcesTest : public testutil::ServiceFixture {
 protected:
  void Prepare() override {
    MakeOsAccount("root1", "Root-pass-1", /*sudoer=*/true);
    MakeOsAccount("alice", "Alice-pass-1");
    orvel::testutil::WriteFile(root_ / "etc/timezone", "Asia/Taipei\n");
  }
  // The base set-up runs first because UidOf and SetRoles need the accounts from Prepare. A fatal
  // failure or skip in the base only returns from the base, so it is checked again here before
  // those accounts are used. Role 3 is the viewer role.
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    admin_ = As(UidOf("root1"), "root1");
    SetRoles(UidOf("alice"), {3});
  }
  // Sends no X-Auth-Token-Id, so only root1's own roles limit the creation. It only reads admin_,
  // which lets several threads call it at once.
  Answer Create(const json& body) { return Do("POST", "/api/v1/api-tokens", admin_, body.dump()); }

  Fields admin_;
};

TEST_F(ApiTokenResourcesTest, CreatedUsedAtTheGateListedAndDeleted) {
  // Floored because createdAt keeps whole seconds: a token made at 12:00:00.7 is stored as
  // 12:00:00, which would come before an unfloored start of 12:00:00.5.
  const auto before = floor<seconds>(std::chrono::system_clock::now());
  Answer made = Create({{"name", "ci"}, {"neverExpired", true}, {"permissions", {"DEVICE_RW", "AUDIT_RW"}}});
  ASSERT_EQ(made.status, 200) << made.body;
  // A reference into made.body, read again further down when the stored record is compared, so
  // made must stay unchanged until then.
  const json& t = made.body["data"];
  const std::string id = t["id"], token = t["token"];
  // The shape of a random (version 4) UUID after the prefix: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_THAT(id, MatchesRegex("api-token-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(t["name"], "ci");
  EXPECT_EQ(t["permissions"], json::parse(R"(["DEVICE_RW","AUDIT_RW"])"));
  EXPECT_THAT(t["createdAt"].get<std::string>(), MatchesRegex(std::string(kUtcTime)));
  EXPECT_THAT(t["expiresAt"].get<std::string>(), MatchesRegex(std::string(kUtcTime)));
  EXPECT_GE(ReadTime(t["createdAt"]), before);
  EXPECT_EQ(ReadTime(t["expiresAt"]) - ReadTime(t["createdAt"]), std::chrono::days(30))
      << "the profile's default; neverExpired changes nothing";
  auto created = Posts("AA15");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["message"], "API token ci be created.");
  EXPECT_EQ(created[0]["source"], "root1");

  // The gate admits the token as its owner, for what it carries only.
  Answer read = Gate(token, "GET", "/api/v1/device/info");
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.uid, std::to_string(UidOf("root1")));
  EXPECT_EQ(Gate(token, "PUT", "/api/v1/device/info").status, 200);
  // root1 is an administrator, yet the answer is 403: the gate goes by the permissions in the
  // token, not by the roles of its owner.
  EXPECT_EQ(Gate(token, "GET", "/api/v1/system/tasks").status, 403);
  EXPECT_EQ(Gate(token, "GET", "/api/v1/users").status, 403);

  // The list shows the device's zone and "Permissions" as a list; one token as stored.
  Answer list = Do("GET", "/api/v1/api-tokens", admin_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body["count"], 1);
  const json& listed = list.body["data"].at(0);
  EXPECT_EQ(listed["id"], id);
  EXPECT_EQ(listed["Permissions"], json::parse(R"(["DEVICE_RW","AUDIT_RW"])"));
  // JSON keys are case-sensitive. The list writes "Permissions" as an array, while the
  // single-token answer below has "permissions" as one comma-joined text, so the two forms must
  // not be mixed up.
  EXPECT_FALSE(listed.contains("permissions"));
  // Same instant, printed eight hours ahead: a token created at 20:00:00Z is listed as
  // 04:00:00+08:00 on the next day.
  EXPECT_EQ(listed["createdAt"], TimeRFC3339(ReadTime(t["createdAt"]), std::chrono::hours(8)));
  EXPECT_THAT(listed["expiresAt"].get<std::string>(), ::testing::EndsWith("+08:00"));
  Answer one = Do("GET", "/api/v1/api-tokens/" + id, admin_);
  // Compares the whole object, so an extra field would fail too. That is how this also shows that
  // the token text is not given out again after creation.
  EXPECT_EQ(one.body["data"], json({{"id", id},
                                    {"name", "ci"},
                                    {"permissions", "DEVICE_RW,AUDIT_RW"},
                                    {"createdAt", t["createdAt"]},
                                    {"expiresAt", t["expiresAt"]}}));

  // The name check inside ModifyUser fails before anything is signed or saved, so the first token
  // stays the only one under this name.
  EXPECT_EQ(Create({{"name", "ci"}, {"permissions", {"DEVICE_RW"}}}).body,
            Refusal(400, "API token name already exists"));

  // Deleted: refused by the gate, gone from the lists.
  Answer deleted = Do("DELETE", "/api/v1/api-tokens/" + id, admin_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, json({{"data", "API token " + id + " has been revoked successfully."}}));
  // The token is still well within its 30 days; "expired" is also the gate's answer when the
  // record behind a token is gone.
  EXPECT_EQ(Gate(token, "GET", "/api/v1/device/info").body, Refusal(401, "expired"));
  EXPECT_EQ(Do("GET", "/api/v1/api-tokens/" + id, admin_).body, Refusal(400, "API token not found"));
  EXPECT_EQ(Do("GET", "/api/v1/api-tokens", admin_).body, json::parse(R"({"count":0,"data":[]})"));
  // FindToken already misses on the second delete, so the handler throws before it reaches
  // ModifyUser or the audit post.
  EXPECT_EQ(Do("DELETE", "/api/v1/api-tokens/" + id, admin_).body, Refusal(400, "API token not found"));
  auto deletions = Posts("AA16");
  ASSERT_EQ(deletions.size(), 1u) << "an unknown id posts nothing";
  // The deletion message carries the id, unlike the creation message, which carries the name.
  EXPECT_EQ(deletions[0]["message"], "API token " + id + " be deleted.");

  // A new token of the same name does not bring the deleted one back.
  Answer again = Create({{"name", "ci"}, {"permissions", {"DEVICE_RW"}}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Gate(again.body["data"]["token"], "GET", "/api/v1/device/info").status, 200);
  // Records are tied to tokens by id, not by name, so the new "ci" record does not vouch for the
  // old token.
  EXPECT_EQ(Gate(token, "GET", "/api/v1/device/info").status, 401);
}

TEST_F(ApiTokenResourcesTest, ExpiryFromTheRequest) {
  // Given with an offset: stored and answered in UTC whole seconds.
  const auto in_two_days = floor<seconds>(std::chrono::system_clock::now()) + std::chrono::hours(48);
  // The same instant goes out with a +02:00 offset and must come back with Z: 12:00:00+02:00 is
  // answered as 10:00:00Z.
  Answer given = Create({{"name", "later"},
                         {"expiresAt", TimeRFC3339(in_two_days, std::chrono::hours(2))},
                         {"permissions", {"SYSTEM_RW"}}});
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(given.body["data"]["expiresAt"], TimeRFC3339(in_two_days));

  // One hour short of the one-day minimum. The signer refuses it, and PostApiToken puts its own
  // prefix before the signer's message.
  const auto soon = floor<seconds>(std::chrono::system_clock::now()) + std::chrono::hours(23);
  EXPECT_EQ(Create({{"name", "soon"}, {"expiresAt", TimeRFC3339(soon)}, {"permissions", {"DEVICE_RW"}}}).body,
            Refusal(400, "create API token session failed: expiresAt must be at least 1 day in the future (local time)"));
  const auto far = floor<seconds>(std::chrono::system_clock::now()) + std::chrono::days(400);
  EXPECT_EQ(Create({{"name", "far"}, {"expiresAt", TimeRFC3339(far)}, {"permissions", {"DEVICE_RW"}}}).body,
            Refusal(400, "create API token session failed: expiresAt cannot be more than 365 days from now"));
  Answer garbage = Create({{"name", "x"}, {"expiresAt", "tomorrow"}, {"permissions", {"DEVICE_RW"}}});
  EXPECT_EQ(garbage.body,
            Refusal(400, "create API token session failed: parsing time \"tomorrow\" as \"2006-01-02T15:04:05Z07:00\": "
                         "cannot parse \"tomorrow\" as \"2006\""));
  // Only "later" was saved and posted; the three refused requests left neither an audit record nor
  // a token.
  EXPECT_EQ(Posts("AA15").size(), 1u);
  EXPECT_EQ(Do("GET", "/api/v1/api-tokens", admin_).body["count"], 1);
}

TEST_F(ApiTokenResourcesTest, RefusedCallersAndBodies) {
  const Fields viewer = As(UidOf("alice"), "alice");
  const std::string refused = "only administrator is allowed to access API tokens";
  // Each handler checks the caller before it looks at the id or the body, so the unknown id
  // api-token-x never gets as far as "API token not found". The body is a valid one, which leaves
  // the caller as the only reason for the refusal.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/api-tokens"},
           {"GET", "/api/v1/api-tokens/api-token-x"},
           {"POST", "/api/v1/api-tokens"},
           {"DELETE", "/api/v1/api-tokens/api-token-x"}}) {
    EXPECT_EQ(Do(method, path, viewer, R"({"name":"x","permissions":["DEVICE_RW"]})").body, Refusal(400, refused))
        << method << " " << path;
    EXPECT_EQ(Do(method, path, {}).body, Refusal(401, "invalid user")) << "no acting user";
    // A positive uid passes the first check in getAuthenticatedAdminUser and fails at the account
    // lookup, with the same answer as a missing uid.
    EXPECT_EQ(Do(method, path, As(424242, "ghost")).body, Refusal(401, "invalid user")) << "no such account";
  }

  EXPECT_EQ(Do("POST", "/api/v1/api-tokens", admin_, "").body, Refusal(400, "EOF"));
  EXPECT_EQ(Do("POST", "/api/v1/api-tokens", admin_, R"({"name": 1})").body,
            Refusal(400, "json: cannot read a number into field ApiTokenEntry.name (a text)"));
  EXPECT_EQ(Create({{"name", "x"}, {"permissions", json::array()}}).body, Refusal(400, "invalid permissions"));
  // A missing key leaves the entry's permissions empty, so it ends in the same check as the empty
  // array above.
  EXPECT_EQ(Create({{"name", "x"}}).body, Refusal(400, "invalid permissions"));
  EXPECT_EQ(Create({{"name", "x"}, {"permissions", {"DEVICE_RW", "NOT_A_PERMISSION"}}}).body,
            Refusal(400, "invalid permissions"));
  // PostApiToken compares permission names exactly with those in the roles. The check against an
  // acting token is looser: there ACCOUNT_RW also covers ACCOUNT_R, as the next test shows.
  EXPECT_EQ(Create({{"name", "x"}, {"permissions", {"DEVICE_R"}}}).body, Refusal(400, "invalid permissions"))
      << "the administrator role holds the read-write permission, not its read-only twin";
  EXPECT_TRUE(Posts("AA15").empty());

  // The list needs the device's zone.
  std::filesystem::remove(root_ / "etc/timezone");
  // GetInfo fails before ListZone is called, so the fallback to the process zone or UTC does not
  // apply here; it serves only a zone name that cannot be located. This step comes last because it
  // removes the file for good.
  EXPECT_EQ(Do("GET", "/api/v1/api-tokens", admin_).body,
            Refusal(500, "get time info failed: could not determine timezone from /etc/localtime or /etc/timezone"));
}

TEST_F(ApiTokenResourcesTest, ATokenActsWithinItsOwnPermissions) {
  Answer narrow = Create({{"name", "accounts"}, {"permissions", {"ACCOUNT_RW"}}});
  Answer device = Create({{"name", "device"}, {"permissions", {"DEVICE_RW"}}});
  ASSERT_EQ(narrow.status, 200) << narrow.body;
  ASSERT_EQ(device.status, 200) << device.body;
  const std::string narrow_id = narrow.body["data"]["id"], device_id = device.body["data"]["id"];
  // As nginx forwards a request that the gate admitted with the narrow token.
  const Fields with_narrow = With(admin_, {{"X-Auth-Token-Id", narrow_id}});
  const std::string alice = "/api/v1/users/" + std::to_string(UidOf("alice"));

  // The cases build on each other, so their order matters. Creating "readers" yields role 4, which
  // the later cases change, assign and delete; carol then holds it, so its deletion ends in 400
  // and not in a token refusal. A null body means that none is sent.
  struct Case {
    std::string method, path;
    json body;
    int status;
  } cases[] = {
      {"POST", "/api/v1/api-tokens",
       {{"name", "escalated"},
        {"permissions", {"SECURITY_RW", "SYSTEM_RW", "DEVICE_RW", "NETWORK_RW", "AUDIT_RW", "ACCOUNT_RW"}}},
       403},
      {"POST", "/api/v1/api-tokens", {{"name", "copy"}, {"permissions", {"ACCOUNT_RW"}}}, 200},
      {"DELETE", "/api/v1/api-tokens/" + device_id, nullptr, 403},  // wider than the token
      {"POST", "/api/v1/roles", {{"name", "devices"}, {"permissions", {"DEVICE_RW"}}}, 403},
      {"POST", "/api/v1/roles", {{"name", "readers"}, {"permissions", {"ACCOUNT_R"}}}, 200},  // the read twin
      {"PUT", "/api/v1/roles/4", {{"name", "readers"}, {"permissions", {"ACCOUNT_R", "AUDIT_R"}}}, 403},
      {"POST", "/api/v1/users",
       {{"name", "bob"}, {"password", "Bob-pass-1"}, {"roles", {{{"id", 3}}}}}, 403},  // the viewer role
      {"POST", "/api/v1/users",
       {{"name", "carol"}, {"password", "Carol-pass-1"}, {"roles", {{{"id", 4}}}}}, 200},
      {"PUT", alice, {{"roles", {{{"id", 4}}}}}, 403},  // alice is a viewer now
      {"DELETE", alice, nullptr, 403},
      {"GET", "/api/v1/users", nullptr, 200},
      {"DELETE", "/api/v1/roles/4", nullptr, 400},  // carol holds it
  };
  for (const Case& c : cases) {
    // dump() on a null value would send the text "null", so such cases pass an empty body instead.
    Answer a = Do(c.method, c.path, with_narrow, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    // Pins the 403 to the token's limits, so that a refusal for some other reason cannot pass for
    // it.
    if (c.status == 403) {
      EXPECT_EQ(a.body, Refusal(403, std::string(kBeyondTokenMessage)));
    }
  }
  // The refused PUT and DELETE must have changed nothing: alice still exists and is still a
  // viewer.
  EXPECT_EQ(Do("GET", alice, {}).body["data"]["roles"], json::parse(R"([{"id":3,"name":"viewer"}])"));

  // Done with the token: recorded under its owner, the token named in the detail.
  auto created = Posts("AA15");
  // "accounts", "device" and "copy", in that order; the refused "escalated" posted nothing.
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2]["message"], "API token copy be created.");
  EXPECT_EQ(created[2]["source"], "root1");
  EXPECT_EQ(created[2]["detail"], R"({"apiTokenId":")" + narrow_id + R"("})");

  // A token its owner no longer holds covers nothing; without one, the owner's roles rule.
  const Fields with_gone = With(admin_, {{"X-Auth-Token-Id", "api-token-gone"}});
  // The narrow token was allowed to create a role with this same permission, so the 403 comes from
  // the unknown token id alone.
  EXPECT_EQ(Do("POST", "/api/v1/roles", with_gone, R"({"name":"r2","permissions":["ACCOUNT_R"]})").status, 403);
  // The narrow token was refused this very deletion; without a token id in the request, root1's
  // roles are enough.
  EXPECT_EQ(Do("DELETE", "/api/v1/api-tokens/" + device_id, admin_).status, 200);
}

TEST_F(ApiTokenResourcesTest, ConcurrentCreationsKeepEveryToken) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<int> statuses(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it; the vectors are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      statuses[i] = Create({{"name", "t" + std::to_string(i)}, {"permissions", {"DEVICE_RW"}}}).status;
    });
  }
  // Two at once under one name: exactly one gets it.
  std::vector<int> twins(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { twins[i] = Create({{"name", "twin"}, {"permissions", {"DEVICE_RW"}}}).status; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(statuses, ::testing::Each(200));
  // Either twin may win, so the order is left open. The loser finds the name taken, since check
  // and save are one step inside ModifyUser.
  EXPECT_THAT(twins, ::testing::UnorderedElementsAre(200, 400));
  // Eight distinct names plus one twin. A save that overwrote another would show up here as a
  // lower count, even with every status as expected.
  EXPECT_EQ(Do("GET", "/api/v1/api-tokens", admin_).body["count"], 9);
}

}  // namespace
}  // namespace orvel::edge::api::auth
