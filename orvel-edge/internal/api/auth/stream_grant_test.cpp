// The check that the daemon's servers hold a live stream to (server::StreamGrant), as the
// authentication service judges it over the process's session manager and account store:
// real PAM logins of OS accounts in the account sandbox, API tokens made and deleted
// through their resources. A stream lives while its session does, in its account, and
// while its API token is held and grants the stream's path; a request naming no account,
// or an account alone, is not checked.
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/auth/service_testing.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/lib/web/request.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/pkg/account/records.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

using nlohmann::json;
using testutil::Answer;
using testutil::Fields;

constexpr std::string_view kAuditStream = "/api/v1/audits?monitor=true";
constexpr std::string_view kCoreDbStream = "/api/v1/core-db?event=true";

// "root1", a sudoer (so an administrator); "alice" and "bob", viewers.
class StreamGrantTest : public testutil::ServiceFixture {
 protected:
  void Prepare() override {
    MakeOsAccount("root1", "Root-pass-1", /*sudoer=*/true);
    MakeOsAccount("alice", "Alice-pass-1");
    MakeOsAccount("bob", "Bob-pass-1");
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root1_ = UidOf("root1");
    alice_ = UidOf("alice");
    bob_ = UidOf("bob");
    SetRoles(alice_, {3});
    SetRoles(bob_, {3});
  }

  // The check of a stream opened by a request forwarded with these headers (the
  // stream's own path is the audit socket's: the front end's URI is what counts).
  static web::StreamCheck Grant(const Fields& headers) {
    web::Request req;
    req.target = "/audits?monitor=true";
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    return server::StreamGrant(req);
  }
  static Fields InSession(int64_t uid, const std::string& session_id, std::string_view uri = kAuditStream) {
    return {
        {"X-Auth-Uid", std::to_string(uid)}, {"X-Auth-Session-Id", session_id}, {"X-Original-URI", std::string(uri)}};
  }
  static Fields WithToken(int64_t uid, const std::string& token_id, std::string_view uri) {
    return {{"X-Auth-Uid", std::to_string(uid)}, {"X-Auth-Token-Id", token_id}, {"X-Original-URI", std::string(uri)}};
  }
  static std::string SessionOf(const std::string& token) {
    auto s = session::GetDefSM().GetSessionByToken(token);
    EXPECT_TRUE(s);
    return s ? s->ID : "";
  }
  static Fields Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  int64_t root1_ = 0, alice_ = 0, bob_ = 0;
};

TEST_F(StreamGrantTest, AStreamLivesWithItsSessionInItsAccount) {
  const std::string live = SessionOf(TokenOf("alice", "Alice-pass-1"));
  const std::string revoked_token = TokenOf("alice", "Alice-pass-1");
  const std::string revoked = SessionOf(revoked_token);
  const std::string deleted = SessionOf(TokenOf("alice", "Alice-pass-1"));
  ASSERT_EQ(Do("PUT", "/api/v1/auth/revoke", Bearer(revoked_token)).status, 200);
  ASSERT_EQ(Do("DELETE", "/api/v1/sessions/" + deleted, As(root1_, "root1")).status, 204);

  struct Case {
    std::string label;
    Fields headers;
    bool checked;
    bool admits;
  } cases[] = {
      {"a live session", InSession(alice_, live), true, true},
      {"its core-db stream", InSession(alice_, live, kCoreDbStream), true, true},
      {"a revoked session", InSession(alice_, revoked), true, false},
      {"a deleted session", InSession(alice_, deleted), true, false},
      {"the session under another account", InSession(bob_, live), true, false},
      {"a made-up session", InSession(alice_, "session-made-up"), true, false},
      {"no account named",
       {{"X-Auth-Session-Id", revoked}, {"X-Original-URI", std::string(kAuditStream)}},
       false,
       false},
      {"an account alone (a local program)", {{"X-Auth-Uid", std::to_string(alice_)}}, false, false},
  };
  for (const Case& c : cases) {
    web::StreamCheck check = Grant(c.headers);
    ASSERT_EQ(static_cast<bool>(check), c.checked) << c.label;
    if (check) {
      EXPECT_EQ(check(), c.admits) << c.label;
    }
  }

  // The administrator takes the viewer's roles: her sessions end, and with them the
  // check of her stream.
  web::StreamCheck check = Grant(InSession(alice_, live));
  ASSERT_TRUE(check);
  Answer demoted = Do("PUT", "/api/v1/users/" + std::to_string(alice_), As(root1_, "root1"), R"({"roles":[]})");
  ASSERT_EQ(demoted.status, 200) << demoted.body;
  EXPECT_FALSE(check());
}

TEST_F(StreamGrantTest, AStreamLivesWithItsApiTokenWhileTheTokenGrantsItsPath) {
  Answer made = Do("POST", "/api/v1/api-tokens", As(root1_, "root1"),
                   json{{"name", "watch"}, {"permissions", {"AUDIT_RW"}}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.body["data"]["id"];
  // A viewer's token record (as its resource would keep it) with what the viewer reads.
  const std::string viewers = account::NewApiTokenID();
  ASSERT_TRUE(Store().ModifyUser(
      alice_,
      [&](account::User& u) {
        u.Tokens.push_back({.ID = viewers, .UserID = alice_, .Name = "viewer", .Permissions = "AUDIT_R,DEVICE_R"});
        return Status{};
      },
      false));

  struct Case {
    std::string label;
    Fields headers;
    bool admits;
  } cases[] = {
      {"held, granting the path", WithToken(root1_, id, kAuditStream), true},
      {"held, on a spelling of the path", WithToken(root1_, id, "/api/v1//device/../audits?monitor"), true},
      {"held, not granting the path", WithToken(root1_, id, kCoreDbStream), false},
      {"held, on a path that does not normalise", WithToken(root1_, id, "/api/v1/audits/%2e%2e%2Fx"), false},
      {"another account's", WithToken(bob_, id, kAuditStream), false},
      {"a made-up token", WithToken(root1_, "api-token-made-up", kAuditStream), false},
      {"a viewer's, granting the path", WithToken(alice_, viewers, kCoreDbStream), true},
  };
  for (const Case& c : cases) {
    web::StreamCheck check = Grant(c.headers);
    ASSERT_TRUE(check) << c.label;
    EXPECT_EQ(check(), c.admits) << c.label;
  }

  // Deleted: its stream's check refuses.
  web::StreamCheck audit = Grant(WithToken(root1_, id, kAuditStream));
  ASSERT_EQ(Do("DELETE", "/api/v1/api-tokens/" + id, As(root1_, "root1")).status, 200);
  EXPECT_FALSE(audit());
  // Narrowed by its owner's roles: what they no longer grant, the token no longer does.
  web::StreamCheck device = Grant(WithToken(alice_, viewers, kCoreDbStream));
  ASSERT_TRUE(device());
  SetRoles(alice_, {});
  EXPECT_FALSE(device());
}

}  // namespace
}  // namespace orvel::edge::api::auth
