// The session resources over a test socket: sessions of real PAM logins listed with the
// caller's own marked, ended by id, by list and by user (each ending audited), and the
// session configuration read, changed and refused.
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/auth/service_testing.h"

namespace orvel::edge::api::auth {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testutil::Answer;
using testutil::Fields;

// "alice" and "bob", viewers.
class SessionResourcesTest : public testutil::ServiceFixture {
 protected:
  // The base SetUp calls this before it creates and starts the service, so both OS accounts exist
  // by then and the later PAM logins have passwords to check.
  void Prepare() override {
    MakeOsAccount("alice", "Alice-pass-1");
    MakeOsAccount("bob", "Bob-pass-1");
  }
  // Roles are set after the base SetUp because UidOf and SetRoles work on stored accounts, which
  // need the prepared sandbox and the started service. A fatal assertion or a skip inside the base
  // SetUp returns from that function alone, hence the check before going on.
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetRoles(UidOf("alice"), {3});
    SetRoles(UidOf("bob"), {3});
  }
  // Turns a login token into its session id by asking the session manager directly, as the test
  // and the service share one process. Call it while the session is live: a token that finds no
  // session fails the test and yields "". Tests that end a session therefore take its id first.
  static std::string SessionOf(const std::string& token) {
    auto s = session::GetDefSM().GetSessionByToken(token);
    EXPECT_TRUE(s);
    return s ? s->ID : "";
  }
  static Fields Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  // The "isCurrent" marks of a list, by session id.
  static std::map<std::string, bool> Marks(const json& list) {
    std::map<std::string, bool> marks;
    // A missing "isCurrent" reads as false here, so the map can't tell an absent mark from an
    // explicit false. The listing test checks absence separately.
    for (const json& s : list) marks[s["id"]] = s.value("isCurrent", false);
    return marks;
  }
};

// Alice logs in twice so that the mark is shown to follow the token and not the user: with a1 as
// bearer, her second session must stay unmarked.
TEST_F(SessionResourcesTest, ListingMarksTheCallersOwnSession) {
  const std::string a1 = TokenOf("alice", "Alice-pass-1");
  const std::string a2 = TokenOf("alice", "Alice-pass-1");
  const std::string b1 = TokenOf("bob", "Bob-pass-1");
  const int64_t alice = UidOf("alice"), bob = UidOf("bob");

  Answer all = Do("GET", "/api/v1/sessions", Bearer(a1));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body["count"], 3);
  EXPECT_EQ(Marks(all.body["data"]),
            (std::map<std::string, bool>{{SessionOf(a1), true}, {SessionOf(a2), false}, {SessionOf(b1), false}}));
  for (const json& s : all.body["data"]) {
    if (s["id"] != SessionOf(a1)) {
      EXPECT_FALSE(s.contains("isCurrent")) << s;
    }
  }
  // The record is found by its id through the projection, so the checks below don't depend on the
  // order of the list.
  const json& mine = *std::ranges::find(all.body["data"], json(SessionOf(a1)), [](const json& s) { return s["id"]; });
  EXPECT_EQ(mine["userId"], alice);
  EXPECT_EQ(mine["userName"], "alice");
  // This is the address TokenOf sent in "X-Real-IP" at login. The listing request carries no such
  // header, so the value must come from the session record.
  EXPECT_EQ(mine["sourceIp"], "192.0.2.9");
  EXPECT_EQ(mine.size(), 7u) << mine;  // id, userId, userName, createdAt, lastAccessAt, sourceIp, isCurrent

  // Without a token of its own the caller sees plain records.
  Answer plain = Do("GET", "/api/v1/sessions", {});
  EXPECT_EQ(plain.body["count"], 3);
  for (const json& s : plain.body["data"]) EXPECT_FALSE(s.contains("isCurrent"));

  // By user: a user listed twice is listed twice; what isn't a number is skipped.
  const std::string query = "/api/v1/sessions?userIds=" + std::to_string(bob) + ",x," + std::to_string(bob);
  // The list reads as bob, bob after "x" is dropped. Each entry is looked up on its own and bob
  // has one session, which gives a count of 2 with the same id twice.
  Answer twice = Do("GET", query, Bearer(a1));
  EXPECT_EQ(twice.body["count"], 2);
  ASSERT_EQ(twice.body["data"].size(), 2u);
  EXPECT_EQ(twice.body["data"][0]["id"], SessionOf(b1));
  EXPECT_EQ(twice.body["data"][1]["id"], SessionOf(b1));
  // A selection by user starts from null and becomes an array with the first session added, so an
  // unknown user gives null and not [].
  EXPECT_EQ(Do("GET", "/api/v1/sessions?userIds=99999", {}).body, json::parse(R"({"count":0,"data":null})"));
  EXPECT_EQ(Do("GET", "/api/v1/sessions?userIds=", Bearer(a1)).body["count"], 3) << "an empty list means all";

  // One session.
  Answer own = Do("GET", "/api/v1/sessions/" + SessionOf(a1), Bearer(a1));
  EXPECT_EQ(own.body["data"]["isCurrent"], true);
  Answer other = Do("GET", "/api/v1/sessions/" + SessionOf(b1), Bearer(a1));
  EXPECT_EQ(other.body["data"]["userId"], bob);
  EXPECT_FALSE(other.body["data"].contains("isCurrent"));
  EXPECT_EQ(Do("GET", "/api/v1/sessions/session-nope", {}).body, Refusal(404, "session not found"));
}

// Four sessions are used up in steps: a2 by id, b1 by list, then b2 and a1 by user. The audit
// counts build on each other (1, 2, 4), so the order of the steps matters.
TEST_F(SessionResourcesTest, EndingSessionsByIdAndByUser) {
  const std::string a1 = TokenOf("alice", "Alice-pass-1");
  const std::string a2 = TokenOf("alice", "Alice-pass-1");
  const std::string b1 = TokenOf("bob", "Bob-pass-1");
  const std::string b2 = TokenOf("bob", "Bob-pass-1");
  const int64_t alice = UidOf("alice"), bob = UidOf("bob");
  // These headers name the acting user for the audit records; the name and the address come back
  // below as "source" and "sourceIp".
  const Fields admin = As(7, "root");

  // By id: the session ends, its token is refused from then on.
  const std::string a2_id = SessionOf(a2);
  Answer one = Do("DELETE", "/api/v1/sessions/" + a2_id, admin);
  EXPECT_EQ(one.status, 204);
  // Do turns an empty body, which doesn't parse as JSON, into null.
  EXPECT_TRUE(one.body.is_null());
  EXPECT_EQ(Gate(a2, "GET", "/api/v1/users/me").body, Refusal(401, "expired"));
  // Ending one session of a user leaves the user's other session usable.
  EXPECT_EQ(Gate(a1, "GET", "/api/v1/users/me").status, 200);
  auto posts = Posts("AA14");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["message"], "Session " + a2_id + " be deleted.");
  EXPECT_EQ(posts[0]["source"], "root");
  EXPECT_EQ(posts[0]["sourceIp"], "192.0.2.7");
  EXPECT_EQ(Do("DELETE", "/api/v1/sessions/" + a2_id, admin).body, Refusal(404, "session not found"));
  EXPECT_EQ(Posts("AA14").size(), 1u) << "an unknown id is not audited";

  // By list: only the sessions that existed and ended are audited.
  const std::string b1_id = SessionOf(b1);
  Answer listed = Do("DELETE", "/api/v1/sessions?ids=session-nope," + b1_id + ",session-nope2", admin);
  EXPECT_EQ(listed.status, 204);
  posts = Posts("AA14");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["message"], "Session " + b1_id + " be deleted.");
  EXPECT_EQ(Gate(b1, "GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(Gate(b2, "GET", "/api/v1/users/me").status, 200);
  // A parameter that is present but empty passes the check for a missing one, so this answers 204
  // with nothing to end, unlike the 400 at the end of this test.
  EXPECT_EQ(Do("DELETE", "/api/v1/sessions?ids=", admin).status, 204);
  EXPECT_EQ(Posts("AA14").size(), 2u);

  // By user: one record per session ended; a user without sessions ends nothing.
  const std::string a1_id = SessionOf(a1), b2_id = SessionOf(b2);
  Answer users = Do("DELETE",
                    "/api/v1/sessions?userIds=" + std::to_string(bob) + ",x," + std::to_string(alice) + ",424242", admin);
  EXPECT_EQ(users.status, 204);
  posts = Posts("AA14");
  ASSERT_EQ(posts.size(), 4u);
  // Compared as a set, so the order in which the two users' sessions end is left open.
  std::set<std::string> ended = {posts[2]["message"], posts[3]["message"]};
  EXPECT_EQ(ended, (std::set<std::string>{"Session " + b2_id + " be deleted.", "Session " + a1_id + " be deleted."}));
  // The id -1 selects the sessions of all users, so an empty result shows that none of the four is
  // left.
  EXPECT_TRUE(session::GetDefSM().GetSessionByUser(-1).empty());

  EXPECT_EQ(Do("DELETE", "/api/v1/sessions", admin).body,
            Refusal(400, "invalid input, err: parameter ids or userIds required"));
}

TEST_F(SessionResourcesTest, EndingTheCallersOwnSession) {
  const std::string token = TokenOf("alice", "Alice-pass-1");
  EXPECT_EQ(Do("DELETE", "/api/v1/sessions/" + SessionOf(token), Bearer(token)).status, 204);
  EXPECT_EQ(Gate(token, "GET", "/api/v1/users/me").body, Refusal(401, "expired"));
}

TEST_F(SessionResourcesTest, Configuration) {
  const json shipped = json::parse(R"({"timeoutMin":480,"maxCount":64,"maxCountByUser":8,"idleTimeoutMin":30})");
  EXPECT_EQ(Do("GET", "/api/v1/sessions/configuration", {}).body["data"], shipped);

  // Keys the body leaves out keep their values; the total stays the profile's.
  Answer idle = Do("PUT", "/api/v1/sessions/configuration", As(7, "root"), R"({"idleTimeoutMin": 45})");
  ASSERT_EQ(idle.status, 200) << idle.body;
  json expected = shipped;
  expected["idleTimeoutMin"] = 45;
  EXPECT_EQ(idle.body["data"], expected);
  // The file is compared as text, so key order and the lack of spaces count here, unlike in the
  // parsed comparisons of the answers.
  EXPECT_EQ(orvel::testutil::ReadFile(root_ / "var/lib/orvel-edge/data/account/sessions.json"),
            R"({"timeoutMin":480,"maxCount":64,"maxCountByUser":8,"idleTimeoutMin":45})");
  // The handler puts the current total back before it applies the configuration, so 100 is dropped
  // while the 3 beside it takes effect.
  Answer total = Do("PUT", "/api/v1/sessions/configuration", {}, R"({"maxCount": 100, "maxCountByUser": 3})");
  ASSERT_EQ(total.status, 200) << total.body;
  expected["maxCountByUser"] = 3;
  EXPECT_EQ(total.body["data"], expected);
  EXPECT_EQ(session::GetDefSM().GetConfiguration().MaxCount, 64);
  EXPECT_EQ(orvel::testutil::ReadFile(root_ / "var/lib/orvel-edge/data/account/sessions.json"),
            R"({"timeoutMin":480,"maxCount":64,"maxCountByUser":3,"idleTimeoutMin":45})");
  auto posts = Posts("CU01");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["message"], "Session configuration changed.");
  EXPECT_EQ(posts[0]["source"], "root");
  EXPECT_EQ(posts[0]["detail"], "");

  // The body cannot change the total, whatever it says: the answer is the configuration in
  // force.
  for (const char* body : {R"({"maxCount": 5000})", R"({"maxCount": 5})", R"({"maxCount": -1})"}) {
    // Even -1 is accepted, because the limits are checked after the total has been replaced by 64.
    // Each of these requests succeeds and is audited.
    Answer kept = Do("PUT", "/api/v1/sessions/configuration", {}, body);
    EXPECT_EQ(kept.status, 200) << body;
    EXPECT_EQ(kept.body["data"], expected) << body;
  }

  // Refusals change nothing.
  Answer low = Do("PUT", "/api/v1/sessions/configuration", {}, R"({"timeoutMin": 59})");
  EXPECT_EQ(low.status, 400);
  EXPECT_THAT(low.body["error"]["message"].get<std::string>(),
              ::testing::StartsWith("invalid input, err: Key: 'SessionConf.TimeoutMin' Error:Field validation for "
                                    "'TimeoutMin' failed on the 'min' tag"));
  EXPECT_EQ(Do("PUT", "/api/v1/sessions/configuration", {}, "").body, Refusal(400, "invalid input, err: EOF"));
  // A number given as text is refused while the body is read into the configuration, before the
  // session manager sees it.
  Answer typed = Do("PUT", "/api/v1/sessions/configuration", {}, R"({"timeoutMin": "60"})");
  EXPECT_EQ(typed.body["error"]["message"],
            "invalid input, err: json: cannot read a text into field SessionConf.timeoutMin (a whole number)");
  EXPECT_EQ(Do("GET", "/api/v1/sessions/configuration", {}).body["data"], expected);
  // Two changes above and three from the loop make five; the refused requests throw before the
  // audit post.
  EXPECT_EQ(Posts("CU01").size(), 5u);

  // A file that can't be written: 500, the values in force all the same.
  const std::filesystem::path file = root_ / "var/lib/orvel-edge/data/account/sessions.json";
  std::filesystem::remove(file);
  // A directory that isn't empty takes the file's place, so neither writing to that path nor
  // renaming a file over it can succeed.
  std::filesystem::create_directories(file / "in-the-way");
  EXPECT_EQ(Do("PUT", "/api/v1/sessions/configuration", {}, R"({"idleTimeoutMin": 50})").body,
            Refusal(500, "failed to save the configuration"));
  // The new value is in force although the request answered 500, so a client can't read that
  // status as "nothing changed".
  EXPECT_EQ(Do("GET", "/api/v1/sessions/configuration", {}).body["data"]["idleTimeoutMin"], 50);
}

}  // namespace
}  // namespace orvel::edge::api::auth
