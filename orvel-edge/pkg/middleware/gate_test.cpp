// The authentication gate over a real socket with real sessions and tokens: the
// subrequest as nginx sends it, answered by the gate's route as the authentication
// service mounts it.
#include "orvel-edge/pkg/middleware/gate.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/testing/testing.h"
#include "orvel-edge/internal/permtree/permtree.h"
#include "orvel-edge/internal/server/recovery.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::middleware {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A system clock the test moves by hand.
class FakeClock {
 public:
  // Starts at the real time and keeps the count in the system clock's own ticks, so Now rebuilds a
  // time point without conversion.
  FakeClock() : ns_(std::chrono::system_clock::now().time_since_epoch().count()) {}
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ns_.load()));
  }
  void Advance(std::chrono::system_clock::duration d) { ns_ += d.count(); }

 private:
  // Atomic because the session manager reads the clock on the server's threads while the test
  // moves it.
  std::atomic<std::chrono::system_clock::rep> ns_;
};

// The parts of a response that the tests compare. Header() alone may not tell a missing X-Auth-Uid
// from an empty one, so has_uid records whether it was there.
struct Answer {
  int status = 0;
  json body;
  std::string uid, username, token_id, session_id;
  bool has_uid = false;
};

// Runs a gate behind a real HTTP server, with its own session manager, permission tree and token
// store. Tests send subrequests through Sub or Upgrade and compare the Answer. Two clocks move
// separately: clock_ ages sessions, ws_offset_ns_ ages one-time tokens.
class GateTest : public ::testing::Test {
 protected:
  // The order matters: the manager comes before the gate that points to it, rules and routes are
  // in place before the server starts, and the logins come last.
  GateTest() {
    // The expiry test relies on these limits: moving the clock by 61 minutes passes both the
    // 60-minute timeout and the 30-minute idle limit.
    profile_.authentication.sessionManager = {.timeoutMin = 60, .maxCount = 32, .maxCountByUser = 8,
                                              .idleTimeoutMin = 30};
    profile_.apiToken = {.defaultExpirationDays = 30, .maxExpirationDays = 90};
    std::filesystem::create_directories(dir_ / "security");
    auto sm = session::SessionManager::Create(
        {.secret_path = dir_ / "security/jwt.secret",
         .conf_path = dir_ / "sessions.json",
         .profile = &profile_,
         .now = [this] { return clock_.Now(); },
         .serial_number = [] { return Result<std::string>("TQX0001"); },
         .api_token_owner = [this](int64_t id) -> Result<session::ApiTokenOwner> {
           // Called while a request is being served, so the map is locked against the test thread
           // that edits it. An id without an entry is an error, which makes its API tokens fail to
           // verify.
           std::lock_guard lock(owners_mu_);
           auto it = owners_.find(id);
           if (it == owners_.end()) return Fail(Error::New("record not found"));
           return it->second;
         }});
    // A constructor cannot use the ASSERT macros, and without a manager no test could run.
    if (!sm) std::abort();
    sm_ = std::move(*sm);
    // Replaces the default gate built with the fixture. All three options are set, so no
    // process-wide object takes part in these requests.
    gate_ = Gate({.sessions = sm_.get(), .tree = &tree_, .tokens = &tokens_});

    // "ro" grants reads and "rw" writes as well. The "*" rule is open to a holder of any
    // permission, but not to one with none. The deeper tasks rule overrides its parent: SYSTEM_RW
    // may PATCH /api/v1/system/general but not /api/v1/system/tasks/7.
    tree_.AddPermissioRule("/api/v1/auth", "*", "rw");
    tree_.AddPermissioRule("/api/v1/device", "DEVICE_R", "ro");
    tree_.AddPermissioRule("/api/v1/system", "SYSTEM_RW", "rw");
    tree_.AddPermissioRule("/api/v1/system/tasks", "SYSTEM_RW", "ro");

    // The gate refuses by throwing HttpError; Recovery stands in front of the routes to turn that
    // into the JSON answer that Refusal spells out.
    router_->Use(server::Recovery);
    router_->GET("/api/v1/auth", [this](web::Context& c) {
      gate_.Authenticate(c);
      c.res.Json(200, {{"data", "ok"}});
    });
    router_->GET(
        "/api/v1/auth/websocket-token", [this](web::Context& c) { gate_.Authenticate(c); },
        [this](web::Context& c) {
          gate_.Authenticate(c);
          // Reads the user, permissions and bearer token that Authenticate left in this same
          // context.
          auto t = gate_.GetWebSocketToken(c);
          if (!t) throw server::HttpError(401, "unknown");
          c.res.Json(200, {{"data", {{"token", t->Token}}}});
        });
    server_ = std::make_unique<web::testutil::TestServer>(router_);

    // Three kinds of user: alice may read devices, bob may write most of the system area, and
    // nobody holds no permission at all.
    alice_ = Login(1000, "alice", {"DEVICE_R"});
    bob_ = Login(1001, "bob", {"SYSTEM_RW"});
    nobody_ = Login(1002, "nobody", {});
  }

  // Creates a real session and returns its bearer token. A failure is recorded and gives "",
  // because ASSERT macros cannot be used in a function that returns a value.
  std::string Login(int64_t uid, const std::string& name, std::vector<std::string> perms) {
    auto token = sm_->CreateSession(uid, name, std::move(perms), "192.0.2.7");
    if (!token) ADD_FAILURE() << token.error().message();
    return token.value_or("");
  }

  Answer Do(const std::string& path, Fields headers, std::string body = "") {
    auto r = server_->client().Do({.url = "http://_" + path, .headers = std::move(headers), .body = std::move(body)});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    Answer a;
    a.status = r->status;
    // Parsing without exceptions: a body that is not JSON becomes a discarded value, which fails
    // the comparison in the test instead of ending it with a throw.
    a.body = json::parse(r->body, nullptr, false);
    for (const auto& [k, v] : r->headers) {
      // Header names ignore letter case, so the search does too.
      if (EqualFold(k, "X-Auth-Uid")) a.has_uid = true;
    }
    a.uid = r->Header("X-Auth-Uid");
    a.username = r->Header("X-Auth-Username");
    a.token_id = r->Header("X-Auth-Token-Id");
    a.session_id = r->Header("X-Auth-Session-Id");
    return a;
  }
  // The subrequest for `method` on `uri`, with `extra` headers.
  Answer Sub(const std::string& method, const std::string& uri, Fields extra = {}, std::string body = "") {
    // The judged method and URI travel as header values. The request itself goes to the gate's own
    // route, whatever they say.
    Fields h = {{"X-Real-Method", method}, {"X-Original-URI", uri}};
    h.insert(h.end(), extra.begin(), extra.end());
    return Do("/api/v1/auth", std::move(h), std::move(body));
  }
  static Fields Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Fetches a one-time token over HTTP, so the gate and the issuing handler both take part.
  // Returns "" when refused, after recording the failure.
  std::string IssueWebSocketToken(const std::string& bearer) {
    Answer a = Do("/api/v1/auth/websocket-token", {{"X-Real-Method", "GET"},
                                                   {"X-Original-URI", "/api/v1/auth/websocket-token"},
                                                   {"Authorization", "Bearer " + bearer}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.body["data"]["token"].get<std::string>() : "";
  }
  Answer Upgrade(const std::string& method, const std::string& uri, Fields extra = {}) {
    // This header alone sends the gate down its WebSocket path; no connection is really upgraded.
    extra.emplace_back("Sec-WebSocket-Version", "13");
    return Sub(method, uri, std::move(extra));
  }

  // The JSON body of a refused request, with the HTTP status repeated as the error's code.
  static json Refusal(int status, const std::string& message) {
    return {{"error", {{"code", status}, {"message", message}}}};
  }

  // Members are destroyed in reverse order, so the server goes first, while the router, gate,
  // token store, manager, clock and owners that its handlers use still exist. Keep server_ below
  // them.
  orvel::testutil::ScratchDir dir_{"gate_test"};
  edgef::Profile profile_;
  FakeClock clock_;
  // Guards owners_, which the manager's callback reads on the server's side while tests change it.
  std::mutex owners_mu_;
  std::map<int64_t, session::ApiTokenOwner> owners_;
  std::unique_ptr<session::SessionManager> sm_;
  permtree::Tree tree_;
  // Added to the real steady clock, so a test can let one-time tokens expire without ageing the
  // sessions they were issued on.
  std::atomic<int64_t> ws_offset_ns_{0};
  WebSocketTokenStore tokens_{
      [this] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ws_offset_ns_.load()); }};
  Gate gate_;  // over the members above, once the manager exists
  std::shared_ptr<web::Router> router_ = std::make_shared<web::Router>();
  std::unique_ptr<web::testutil::TestServer> server_;
  std::string alice_, bob_, nobody_;
};

// One subrequest per row, covering where the token is found, which cookie the scheme selects, and
// how the rules decide by method and depth. Alice's DEVICE_R grants reads below /api/v1/device;
// bob's SYSTEM_RW covers the system area.
TEST_F(GateTest, SubrequestCases) {
  // Spells the blank as %20, while the https row below uses a plus; both must decode to the same
  // value.
  const std::string escaped_cookie = "Bearer%20" + alice_;
  struct Case {
    std::string name, method, uri;
    Fields headers;
    int status;
    std::string message;  // of a refusal
    std::string uid;      // of an admission ("" for none)
  } cases[] = {
      {"OPTIONS passes without credentials", "OPTIONS", "/api/v1/system/reset", {}, 200, "", ""},
      {"options in lower case is no OPTIONS", "options", "/api/v1/system/reset", {}, 401, "unknown token", ""},
      {"no token at all", "GET", "/api/v1/device/cpu", {}, 401, "unknown token", ""},
      {"header token", "GET", "/api/v1/device/cpu", Bearer(alice_), 200, "", "1000"},
      {"https cookie", "GET", "/api/v1/device/cpu",
       {{"X-Scheme", "https"}, {"Cookie", "authorization-https=Bearer+" + alice_}}, 200, "", "1000"},
      {"http cookie without a scheme", "GET", "/api/v1/device/cpu",
       {{"Cookie", "authorization-http=" + escaped_cookie}}, 200, "", "1000"},
      {"http ignores the https cookie", "GET", "/api/v1/device/cpu",
       {{"X-Scheme", "http"}, {"Cookie", "authorization-https=" + escaped_cookie}}, 401, "unknown token", ""},
      {"a bare Bearer header falls back to the cookie", "GET", "/api/v1/device/cpu",
       {{"Authorization", "Bearer"}, {"Cookie", "authorization-http=" + escaped_cookie}}, 200, "", "1000"},
      {"a cookie without the Bearer word", "GET", "/api/v1/device/cpu",
       {{"Cookie", "authorization-http=" + alice_}}, 401, "unknown token", ""},
      {"a token that is none", "GET", "/api/v1/device/cpu", Bearer("not.a.token"), 401, "expired", ""},
      {"read-only refuses a write", "POST", "/api/v1/device/cpu", Bearer(alice_), 403, "forbidden", ""},
      {"HEAD is a read", "HEAD", "/api/v1/device/cpu", Bearer(alice_), 200, "", "1000"},
      {"another area", "GET", "/api/v1/system/general", Bearer(alice_), 403, "forbidden", ""},
      {"deeper rule grants less", "PATCH", "/api/v1/system/tasks/7", Bearer(bob_), 403, "forbidden", ""},
      {"deeper rule still reads", "GET", "/api/v1/system/tasks/7", Bearer(bob_), 200, "", "1001"},
      {"ancestor decides below", "PATCH", "/api/v1/system/general", Bearer(bob_), 200, "", "1001"},
      {"no permissions: not even the open routes", "PUT", "/api/v1/auth/refresh", Bearer(nobody_), 403, "forbidden",
       ""},
      {"open route for any holder", "PUT", "/api/v1/auth/refresh", Bearer(alice_), 200, "", "1000"},
      {"no method", "", "/api/v1/device/cpu", Bearer(alice_), 403, "forbidden", ""},
      {"unknown method", "TRACE", "/api/v1/device/cpu", Bearer(alice_), 403, "forbidden", ""},
      {"query plays no part", "GET", "/api/v1/device/cpu?path=/api/v1/system", Bearer(alice_), 200, "", "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields h = c.headers;
    // An empty method stands for a request without X-Real-Method. Sub would send the header with
    // an empty value, so the headers are put together here.
    if (c.method.empty()) {
      Answer a = Do("/api/v1/auth", [&] {
        Fields f = {{"X-Original-URI", c.uri}};
        f.insert(f.end(), h.begin(), h.end());
        return f;
      }());
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, Refusal(c.status, c.message));
      continue;
    }
    Answer a = Sub(c.method, c.uri, h);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, json({{"data", "ok"}}));
      // OPTIONS is the admitted row without a uid: it passes, but the answer must not carry the
      // header at all.
      EXPECT_EQ(a.has_uid, !c.uid.empty());
      EXPECT_EQ(a.uid, c.uid);
    } else {
      EXPECT_EQ(a.body, Refusal(c.status, c.message));
      // A refusal must name no user, even where the token itself was valid, as in the rows with
      // "forbidden".
      EXPECT_FALSE(a.has_uid);
    }
  }
  EXPECT_EQ(Sub("GET", "/api/v1/device/cpu", Bearer(alice_)).username, "alice");
}

// Checks the upload limit over the socket, then the number parsing by calling the gate directly.
TEST_F(GateTest, SizeRule) {
  const Fields limit = {{"X-Auth-Content-Length", "16"}};
  auto with = [&](Fields extra, std::string body) {
    // Adds the 16-byte limit to the caller's headers; the client's own Content-Length supplies the
    // other side of the comparison.
    extra.insert(extra.end(), limit.begin(), limit.end());
    return Sub("POST", "/api/v1/system/upload", extra, std::move(body)).status;
  };
  // A body exactly as long as the limit passes; the 17 bytes two checks below are one too many.
  EXPECT_EQ(with(Bearer(bob_), std::string(16, 'x')), 200);
  EXPECT_EQ(with(Bearer(bob_), ""), 200) << "no declared length";
  EXPECT_EQ(with(Bearer(bob_), std::string(17, 'x')), 413);
  // The size is refused before any credential is looked at.
  Answer big = Sub("POST", "/api/v1/system/upload", limit, std::string(17, 'x'));
  // The request carries no token, so an answer of 413 and not 401 shows which check runs first.
  EXPECT_EQ(big.body, Refusal(413, "content is too large"));
  // Without a limit no size is checked.
  EXPECT_EQ(Sub("POST", "/api/v1/system/upload", Bearer(bob_), std::string(1 << 20, 'x')).status, 200);
  // Also sent without a token: 401 shows that the 17 bytes passed the size rule and the request
  // failed at the credentials.
  EXPECT_EQ(Sub("POST", "/api/v1/system/upload", {{"X-Auth-Content-Length", "0"}}, std::string(17, 'x')).status, 401)
      << "a zero limit is no limit";

  // Malformed numbers cannot travel over a socket in Content-Length; the gate is asked
  // directly with the headers as they would arrive.
  auto direct = [&](Fields h) -> std::pair<int, std::string> {
    // Builds a request that is valid apart from the headers under test, with bob's token and a
    // path he may write, so a refusal can come only from the size rule.
    web::Request req;
    for (auto& [k, v] : h) req.headers.Add(k, v);
    req.headers.Add("X-Real-Method", "POST");
    req.headers.Add("X-Original-URI", "/api/v1/system/upload");
    req.headers.Add("Authorization", "Bearer " + bob_);
    web::Response res;
    // Empty because the gate is called by hand and no further handler is to run. The chain,
    // request and response are declared before the context that is built over them.
    web::HandlersChain chain;
    web::Context c(req, res, &chain);
    try {
      gate_.Authenticate(c);
      return {200, ""};
    } catch (const server::HttpError& e) {
      return {e.Status(), e.Error()};
    }
  };
  using P = std::pair<int, std::string>;
  EXPECT_EQ(direct({{"X-Auth-Content-Length", "1048576"}, {"Content-Length", "1048576"}}), P(200, ""));
  // One byte above the limit of 1048576, where the line before sits exactly on it.
  EXPECT_EQ(direct({{"X-Auth-Content-Length", "1048576"}, {"Content-Length", "1048577"}}),
            P(413, "content is too large"));
  EXPECT_EQ(direct({{"X-Auth-Content-Length", "1048576"}}), P(200, ""));
  // Parsing stops at the "a", and a number followed by anything else is malformed, not 12.
  EXPECT_EQ(direct({{"X-Auth-Content-Length", "1048576"}, {"Content-Length", "12ab"}}),
            P(400, "invalid content length"));
  EXPECT_EQ(direct({{"X-Auth-Content-Length", "lots"}, {"Content-Length", "5"}}),
            P(400, "invalid auth content length"));
  // A leading plus is accepted on both sides: 11 against 10 is a size refusal, not a malformed
  // number.
  EXPECT_EQ(direct({{"X-Auth-Content-Length", "+10"}, {"Content-Length", "+11"}}), P(413, "content is too large"));
  EXPECT_EQ(direct({{"Content-Length", "junk"}}), P(200, "")) << "no limit, no check";
}

// Three identities that fail after a token was found: a session revoked by hand, one past its
// time, and a user id below zero. The first two share the message "expired"; the last has its own.
TEST_F(GateTest, ExpiredRevokedAndNegativeIdentities) {
  // Logged in before the clock moves and left alone, so that time alone ends this session.
  const std::string old = Login(1003, "carol", {"DEVICE_R"});
  const std::string revoked = Login(1004, "dave", {"DEVICE_R"});
  // Bit 31 clear, or the id would read as an API token's.
  const std::string negative = Login(-(int64_t{1} << 32), "ghost", {"DEVICE_R"});
  // The clock has not moved yet, so the refusal below comes from the revocation and not from age.
  sm_->RevokeToken(revoked);
  EXPECT_EQ(Sub("GET", "/api/v1/device", Bearer(revoked)).body, Refusal(401, "expired"));
  // The id is minus 2 to the 32nd, whose low 32 bits are zero. Bit 31 is therefore clear, the id
  // counts as a login user's, and the test on its sign refuses it.
  EXPECT_EQ(Sub("GET", "/api/v1/device", Bearer(negative)).body, Refusal(401, "invalid user"));

  // Past the 60-minute session timeout, and past the idle limit of 30 minutes as well.
  clock_.Advance(61min);
  EXPECT_EQ(Sub("GET", "/api/v1/device", Bearer(old)).body, Refusal(401, "expired"));
  EXPECT_FALSE(sm_->GetSessionByToken(old)) << "an expired token ends its session";
}

// Follows one API token through changes to its owner's record. What the token may do is what it
// was issued with and what its owner still holds, both at once.
TEST_F(GateTest, ApiTokenIdentities) {
  // Named like another account: it still acts as its owner, and names itself apart.
  session::ApiTokenEntry entry{.Name = "bob"};
  // The token gets DEVICE_R alone. The owner's record follows afterwards because it must list
  // entry.ID.
  auto token = sm_->CreateApiTokenSession(5, entry, {"DEVICE_R"});
  ASSERT_TRUE(token) << token.error().message();
  {
    std::lock_guard lock(owners_mu_);
    // The owner holds more than the token, and the token's name differs from the owner's, so the
    // checks below can tell whose permissions and whose name were used.
    owners_[5] = {.Tokens = {{entry.ID, "bob"}}, .Permissions = {"DEVICE_R", "SYSTEM_RW"}, .Name = "carol"};
  }
  Answer a = Sub("GET", "/api/v1/device/cpu", Bearer(*token));
  EXPECT_EQ(a.status, 200);
  // The owner's plain id: the gate has removed the bit that marks API tokens.
  EXPECT_EQ(a.uid, "5");
  EXPECT_EQ(a.username, "carol");
  EXPECT_EQ(a.token_id, entry.ID);
  EXPECT_EQ(a.session_id, "") << "an API token is no session";
  // A login session names itself, and no token.
  Answer in_session = Sub("GET", "/api/v1/device/cpu", Bearer(alice_));
  EXPECT_EQ(in_session.token_id, "");
  // Compared with the manager's own record, as the session id is not known beforehand.
  EXPECT_EQ(in_session.session_id, sm_->GetSessionByToken(alice_)->ID);
  EXPECT_EQ(Sub("PATCH", "/api/v1/system/general", Bearer(*token)).status, 403) << "only what it was issued with";

  // The owner's roles no longer grant it: the token loses it too.
  {
    std::lock_guard lock(owners_mu_);
    // The reverse of the check before: the token was issued with DEVICE_R but the owner no longer
    // has it, so nothing is left in common and the same read is forbidden.
    owners_[5].Permissions = {"SYSTEM_RW"};
  }
  EXPECT_EQ(Sub("GET", "/api/v1/device/cpu", Bearer(*token)).status, 403);
  // The record is deleted: the token is dead.
  {
    std::lock_guard lock(owners_mu_);
    // The permission is given back while the token list is emptied, so the missing record alone
    // must cause the refusal. It is 401 and not 403, because the token no longer verifies.
    owners_[5] = {.Tokens = {}, .Permissions = {"DEVICE_R"}};
  }
  EXPECT_EQ(Sub("GET", "/api/v1/device/cpu", Bearer(*token)).body, Refusal(401, "expired"));
}

// Each spelling that could make the gate judge one path while nginx forwards another is
// refused, or decided on the path it normalises to.
TEST_F(GateTest, BypassAttempts) {
  // The rows use alice's token. POST /api/v1/auth/../system/reset shows the point: read as written
  // it lies under the open auth route, but it normalises to /api/v1/system/reset, which DEVICE_R
  // does not grant. In the other direction %64 is "d", so /api/v1/%64evice/cpu is the device path
  // and passes. Letter case counts, so /API is another path.
  struct Case {
    std::string method, uri;
    int status;
  } cases[] = {
      {"POST", "/api/v1/auth/../system/reset", 403},
      {"POST", "/api/v1/auth/%2e%2e/system/reset", 403},
      {"POST", "/api/v1/auth/%2E%2E/%2e./v1/system/reset", 403},
      {"POST", "/api/v1/auth/.%2e/system/reset", 403},
      {"POST", "/api/v1/auth%2F..%2Fsystem%2Freset", 403},
      {"POST", "/api/v1/auth%2f..%2fsystem", 403},
      {"POST", "/api/v1/auth/./../../v1/system/reset", 403},
      {"GET", "/../api/v1/device/cpu", 403},
      {"GET", "/api/../../api/v1/device/cpu", 403},
      {"GET", "/api/v1/device%00/cpu", 403},
      {"POST", "/api/v1/auth%3f/../../system/reset", 403},
      {"POST", "/api/v1/auth%23/../../system/reset", 403},
      {"POST", "/api/v1/auth#/../../system/reset", 403},
      {"GET", "/api/v1/device/%zz", 403},
      {"GET", "/api/v1/device/%4", 403},
      {"GET", "api/v1/device/cpu", 403},
      {"GET", "http://host/api/v1/device/cpu", 403},
      {"GET", "", 403},
      // Decided on what they normalise to.
      {"GET", "//api/v1/device/cpu", 200},
      {"GET", "/api/v1//device///cpu", 200},
      {"GET", "/api/v1/%64evice/cpu", 200},
      {"GET", "/api/v1/%64%65%76%69%63%65", 200},
      {"GET", "/api/v1/system/../device/cpu", 200},
      {"GET", "/api/v1/device/./cpu/.", 200},
      {"PUT", "/api/v1/system/../auth/refresh", 200},
      {"GET", "/api/v1/auth?next=/../system/reset", 200},
      {"GET", "/API/v1/device/cpu", 403},
  };
  for (const Case& c : cases) {
    Answer a = Sub(c.method, c.uri, Bearer(alice_));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.uri;
    if (c.status == 403) {
      // A URI that cannot be normalised and one that is not granted get the same answer, so the
      // rows do not tell the two apart.
      EXPECT_EQ(a.body, Refusal(403, "forbidden")) << c.uri;
    }
  }
}

// Covers one use per token, refusals that leave the token unspent, the parameter's name, and the
// 30-second life.
TEST_F(GateTest, WebSocketTokenOpensOneReadOfWhatTheIssuerMayRead) {
  // Used once.
  std::string t = IssueWebSocketToken(alice_);
  // 64 random bytes, two characters each.
  ASSERT_EQ(t.size(), 128u);
  EXPECT_THAT(t, ::testing::MatchesRegex("[0-9a-f]{128}"));
  // The token comes second in the query, so the gate has to search the parameters and not just
  // read the first.
  Answer a = Upgrade("GET", "/api/v1/device/stream?x=1&token=" + t);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.uid, "1000");
  EXPECT_EQ(a.username, "alice");
  // The same request as a moment ago in all that matters; it fails because the first one removed
  // the token from the store.
  EXPECT_EQ(Upgrade("GET", "/api/v1/device/stream?token=" + t).body, Refusal(401, "unknown token"));

  // Refused for a POST, for a URI the issuer may not read, and through a spelling that
  // normalises to one; each refusal leaves the token usable for what it is good for.
  t = IssueWebSocketToken(alice_);
  // The first two rows fail on the method, which must be exactly "GET". The others fail on the
  // path, as written or once normalised. A WebSocket refusal reads "unknown token" whatever the
  // reason, where a bearer request would get "forbidden".
  for (const auto& [method, uri] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/device/stream?token=" + t},
           {"get", "/api/v1/device/stream?token=" + t},
           {"GET", "/api/v1/system/tasks?token=" + t},
           {"GET", "/api/v1/device/../system/tasks?token=" + t},
           {"GET", "/api/v1/device%2F..%2Fsystem?token=" + t},
       }) {
    EXPECT_EQ(Upgrade(method, uri).body, Refusal(401, "unknown token")) << method << " " << uri;
  }
  // The same token still opens its path after five refusals: Take removes it only once the checks
  // have passed.
  EXPECT_EQ(Upgrade("GET", "/api/v1/device/stream?token=" + t).status, 200);

  // A bearer token does not open an upgrade; nor does a token in another parameter.
  EXPECT_EQ(Upgrade("GET", "/api/v1/device/stream", Bearer(alice_)).body, Refusal(401, "unknown token"));
  // A new token, since the last one is spent. The parameter must be called exactly "token"; under
  // "tok" the gate finds none and leaves this one in the store for the next check.
  t = IssueWebSocketToken(alice_);
  EXPECT_EQ(Upgrade("GET", "/api/v1/device/stream?tok=" + t).status, 401);

  // Used late: 30 seconds after issue it is refused.
  ws_offset_ns_ += std::chrono::nanoseconds(30s).count();
  // The offset of 30 seconds comes on top of the real time since the issue, so the clock has
  // reached the expiry, and reaching it is enough for a refusal.
  EXPECT_EQ(Upgrade("GET", "/api/v1/device/stream?token=" + t).body, Refusal(401, "unknown token"));

  // A user without permissions gets a token that opens nothing.
  const std::string ghost = Login(1005, "ghost", {});
  // The refusal comes from the gate in front of the issuing handler: without permissions not even
  // the "*" rule applies, so no token is issued.
  EXPECT_EQ(Do("/api/v1/auth/websocket-token",
               {{"X-Real-Method", "GET"}, {"X-Original-URI", "/api/v1/auth/websocket-token"},
                {"Authorization", "Bearer " + ghost}})
                .status,
            403);
}

// A WebSocket token opens nothing once its issuer is gone or no longer grants the path:
// a login session that ended, an API token whose record was deleted or whose owner's
// roles no longer grant it.
TEST_F(GateTest, WebSocketTokenDiesWithItsIssuer) {
  // Creates an API token under a chosen id and enters it in its owner's record. The entry must
  // exist before the token is used, because verifying it looks the owner up.
  const auto api_token = [&](int64_t uid, const std::string& id) {
    session::ApiTokenEntry entry{.Name = "stream", .Permissions = {"DEVICE_R"}, .ID = id};
    auto t = sm_->CreateApiTokenSession(uid, entry, entry.Permissions);
    EXPECT_TRUE(t) << t.error().message();
    std::lock_guard lock(owners_mu_);
    owners_[uid] = {.Tokens = {{.ID = id, .Name = "stream"}}, .Permissions = {"DEVICE_R"}, .Name = "carol"};
    return t.value_or("");
  };
  // The issuer is a function, so its session or API token is created when its row runs. Each row
  // has a user id of its own, 1010 to 1015, so a change to one owner touches no other row.
  struct Case {
    std::string name;
    std::function<std::string()> issuer;   // the bearer the token is issued on
    std::function<void(const std::string&)> change;  // what happens to it after the issue
    int want;
  } cases[] = {
      {"session lives", [&] { return Login(1010, "dave", {"DEVICE_R"}); }, [](const std::string&) {}, 200},
      {"session ended", [&] { return Login(1011, "erin", {"DEVICE_R"}); },
       [&](const std::string& bearer) { sm_->RevokeToken(bearer); }, 401},
      {"API token held", [&] { return api_token(1012, "api-token-held"); }, [](const std::string&) {}, 200},
      {"API token deleted", [&] { return api_token(1013, "api-token-gone"); },
       [&](const std::string&) {
         std::lock_guard lock(owners_mu_);
         owners_[1013].Tokens.clear();
       },
       401},
      {"API token's owner lost the permission", [&] { return api_token(1014, "api-token-narrowed"); },
       [&](const std::string&) {
         std::lock_guard lock(owners_mu_);
         owners_[1014].Permissions = {"SYSTEM_RW"};
       },
       401},
      {"API token's owner gone", [&] { return api_token(1015, "api-token-orphan"); },
       [&](const std::string&) {
         std::lock_guard lock(owners_mu_);
         owners_.erase(1015);
       },
       401},
  };
  // The order is the point of the test: the one-time token is issued while its issuer is good,
  // then the issuer changes, then the upgrade is tried. The copied permissions still grant the
  // path in every row, so a refusal comes from the second look at the issuer.
  for (const Case& c : cases) {
    const std::string bearer = c.issuer();
    const std::string t = IssueWebSocketToken(bearer);
    ASSERT_FALSE(t.empty()) << c.name;
    c.change(bearer);
    Answer a = Upgrade("GET", "/api/v1/device/stream?token=" + t);
    EXPECT_EQ(a.status, c.want) << c.name << ": " << a.body;
    if (c.want == 401) {
      EXPECT_EQ(a.body, Refusal(401, "unknown token")) << c.name;
      // Joining the two strings checks both at once: a refused upgrade names neither a session nor
      // an API token.
      EXPECT_EQ(a.session_id + a.token_id, "") << c.name;
    } else if (auto issuer = sm_->GetSessionByToken(bearer)) {
      // What the upgrade opens lives as long as the issuer: named as its own would be.
      EXPECT_EQ(a.session_id, issuer->ID) << c.name;
      EXPECT_EQ(a.token_id, "") << c.name;
    } else {
      EXPECT_EQ(a.session_id, "") << c.name;
      // The row with the held API token is the one admitted row without a login session, so its id
      // can be written out here.
      EXPECT_EQ(a.token_id, "api-token-held") << c.name;
    }
  }
}

// Counts the stored tokens to see when the sweep runs. Tokens live 30 seconds, but a sweep needs
// an issue more than 60 seconds after the last one.
TEST_F(GateTest, UnusedWebSocketTokensAreSweptAtTheNextIssueAfterAMinute) {
  // With no earlier sweep on record, this first issue sweeps a store holding just its own token
  // and starts the minute.
  IssueWebSocketToken(alice_);
  IssueWebSocketToken(alice_);
  EXPECT_EQ(tokens_.size(), 2u);
  // At 59 seconds the first two tokens are long expired, yet the next issue adds a third without
  // removing them.
  ws_offset_ns_ += std::chrono::nanoseconds(59s).count();
  IssueWebSocketToken(alice_);
  EXPECT_EQ(tokens_.size(), 3u) << "the first issue swept; the next sweep is due a minute later";
  // The offset is now 61 seconds, so the next issue sweeps. It removes the two that expired around
  // second 30 and keeps the one issued at 59 and the new one.
  ws_offset_ns_ += std::chrono::nanoseconds(2s).count();
  const std::string fresh = IssueWebSocketToken(alice_);
  EXPECT_EQ(tokens_.size(), 2u) << "the two expired ones went, the unexpired stays";
  // The token added just before the sweep, within the same issue, must have survived it.
  EXPECT_EQ(Upgrade("GET", "/api/v1/device?token=" + fresh).status, 200);
}

// Calls the gate without the server, because the values it leaves in the context cannot be seen in
// an HTTP answer.
TEST_F(GateTest, ContextValuesAndSessionOfTheRequest) {
  web::Request req;
  req.headers.Add("X-Real-Method", "GET");
  req.headers.Add("X-Original-URI", "/api/v1/device");
  req.headers.Add("Authorization", "Bearer " + alice_);
  web::Response res;
  web::HandlersChain chain;
  web::Context c(req, res, &chain);
  gate_.Authenticate(c);
  // any_cast throws unless the stored type is exactly int64_t, so this fixes the type as well as
  // the value; later handlers depend on both.
  EXPECT_EQ(std::any_cast<int64_t>(*c.Get("uid")), 1000);
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("username")), "alice");
  EXPECT_EQ(res.headers.Get("X-Auth-Uid"), "1000");

  auto session = sm_->GetSessionByToken(alice_);
  ASSERT_TRUE(session);
  EXPECT_EQ(gate_.GetCurrentSessionID(req), session->ID);
  web::Request other;
  other.headers.Add("Authorization", "Bearer nonsense");
  // A token that does not verify gives an empty id and no exception, as does a request without any
  // token below.
  EXPECT_EQ(gate_.GetCurrentSessionID(other), "");
  EXPECT_EQ(gate_.GetCurrentSessionID(web::Request()), "");

  // The free function extracts the token without verifying it, so it needs neither a gate nor a
  // session.
  auto token = GetAuthToken(req);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, alice_);
  web::Request none;
  EXPECT_EQ(GetAuthToken(none).error().message(), "unknown token");
}

}  // namespace
}  // namespace orvel::edge::middleware
