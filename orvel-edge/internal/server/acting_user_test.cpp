#include "orvel-edge/internal/server/acting_user.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::server {
namespace {

TEST(ActingUser, ReadsTheIdentityThatTheGateForwarded) {
  SetUserNameLookup([](int64_t id) -> Result<std::string> {
    if (id == 1000) return std::string("alice");
    if (id == 13) return Fail(Error::New("database is locked"));
    return Fail(ErrUserNotFound);
  });
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t id;
    std::string name;
    std::string origin;
  } cases[] = {
      {{}, 0, "System", ""},
      {{{"X-Auth-Uid", "1000"}}, 1000, "alice", ""},
      {{{"x-auth-uid", "+1000"}}, 1000, "alice", ""},
      {{{"X-Auth-Uid", "abc"}}, 0, "System", ""},
      {{{"X-Auth-Uid", "4242"}}, 4242, "System", ""},  // no such account
      {{{"X-Auth-Uid", "13"}}, 13, "System", ""},      // the account store fails
      {{{"X-Auth-Uid", "99999999999999999999"}}, 0, "System", ""},
      {{{"X-Auth-Uid", "-5"}}, -5, "System", ""},
      {{{"X-Auth-Username", "bob"}, {"X-Auth-Uid", "1000"}}, 1000, "bob", ""},
      {{{"X-Auth-Servicename", "agent"}, {"X-Auth-Username", "bob"}, {"X-Auth-Uid", "1000"}}, 1000, "agent", ""},
      {{{"X-Auth-Servicename", ""}, {"X-Auth-Username", "bob"}}, 0, "bob", ""},
      {{{"X-Real-IP", "192.168.1.20"}}, 0, "System", "192.168.1.20"},
  };
  for (const auto& c : cases) {
    web::Request req;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    std::string label = c.headers.empty() ? "no headers" : c.headers.front().first + "=" + c.headers.front().second;
    EXPECT_EQ(GetUserID(req), c.id) << label;
    EXPECT_EQ(GetUserName(req), c.name) << label;
    EXPECT_EQ(GetUserOrigin(req), c.origin) << label;
  }

  // Until the account store installs its lookup, an id alone names nobody.
  SetUserNameLookup(nullptr);
  web::Request req;
  req.headers.Add("X-Auth-Uid", "1000");
  EXPECT_EQ(GetUserName(req), "System");
  EXPECT_EQ(GetUserID(req), 1000);
}

// The client before any login: an IPv4 address, also written IPv4-mapped, is its own; an
// IPv6 address counts by its /64, however it is written; other text by its start.
TEST(ActingUser, NamesTheSourceClientByItsAddressAndAnIPv6OneByItsSlash64) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "address 192.0.2.7"},
      {"::ffff:192.0.2.7", "address 192.0.2.7"},
      {"2001:db8:0:7::1", "address 2001:db8:0:7::/64"},
      {"2001:0DB8:0000:0007:ffff:1:2:3", "address 2001:db8:0:7::/64"},
      {"2001:db8:0:8::1", "address 2001:db8:0:8::/64"},
      {"::1", "address 0:0:0:0::/64"},
      {"fe80::1%eth0", "address fe80::1%eth0"},
      {std::string(100, 'x'), "address " + std::string(kSourceAddressLength, 'x')},
  };
  for (const auto& [real_ip, client] : cases) {
    web::Request req;
    req.headers.Add("X-Real-IP", real_ip);
    EXPECT_EQ(SourceClient(req), client) << real_ip;
  }
  web::Request local;
  local.peer_pid = 1234;
  EXPECT_EQ(SourceClient(local), "pid 1234");
}

// The client of a long answer: the account, whatever names it, with its rank as the
// account store tells it; a process on the socket without an account is ordinary. The
// client of a request's platform tools: the same, but only an operator's request that
// changes the device (a method other than GET or HEAD) takes the places kept for
// changes; an administrator's takes every place.
TEST(ActingUser, NamesTheClientOfALongAnswerAndOfThePlatformToolsWithItsRank) {
  SetAccountRankLookup([](int64_t id) {
    return id == 0 || id == 1000 ? web::Rank::kPrivileged : id == 2000 ? web::Rank::kOperator : web::Rank::kOrdinary;
  });
  using cmdutils::ToolRank;
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;
    web::Rank rank;
    ToolRank tools;
  } cases[] = {
      {"GET", {{"X-Auth-Uid", "1000"}}, "account 1000", web::Rank::kPrivileged, ToolRank::kPrivileged},
      {"PATCH", {{"X-Auth-Uid", "1000"}}, "account 1000", web::Rank::kPrivileged, ToolRank::kPrivileged},
      {"GET", {{"X-Auth-Uid", "2000"}}, "account 2000", web::Rank::kOperator, ToolRank::kOrdinary},
      {"HEAD", {{"X-Auth-Uid", "2000"}}, "account 2000", web::Rank::kOperator, ToolRank::kOrdinary},
      {"PATCH", {{"X-Auth-Uid", "2000"}}, "account 2000", web::Rank::kOperator, ToolRank::kChange},
      {"POST", {{"X-Auth-Uid", "2000"}}, "account 2000", web::Rank::kOperator, ToolRank::kChange},
      {"DELETE", {{"X-Auth-Uid", "2000"}}, "account 2000", web::Rank::kOperator, ToolRank::kChange},
      {"POST", {{"X-Auth-Uid", "1001"}, {"X-Auth-Username", "root"}}, "account 1001", web::Rank::kOrdinary,
       ToolRank::kOrdinary},
      {"POST", {{"X-Auth-Username", "alice"}}, "pid 77", web::Rank::kOrdinary, ToolRank::kOrdinary},
      {"PUT", {}, "pid 77", web::Rank::kOrdinary, ToolRank::kOrdinary},  // "System" without an account
      {"POST", {{"X-Auth-Uid", "abc"}}, "pid 77", web::Rank::kOrdinary, ToolRank::kOrdinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.key);
    web::Request req;
    req.method = c.method;
    req.peer_pid = 77;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    web::AnswerClient client = LongAnswerClient(req);
    EXPECT_EQ(client.key, c.key);
    EXPECT_EQ(client.rank, c.rank);
    EXPECT_EQ(ActsForAdministrator(req), c.rank == web::Rank::kPrivileged);
    cmdutils::ToolClient tools = PlatformToolsClient(req);
    EXPECT_EQ(tools.key, c.key);
    EXPECT_EQ(tools.rank, c.tools);
    EXPECT_FALSE(tools.unbounded);
  }
  // A store that knows administrators alone ranks everyone else as a reader; until the
  // account store installs its lookup, everyone is one.
  SetAdministratorLookup([](int64_t id) { return id == 1000; });
  web::Request req;
  req.method = "POST";
  req.headers.Add("X-Auth-Uid", "1000");
  EXPECT_EQ(LongAnswerClient(req).rank, web::Rank::kPrivileged);
  SetAccountRankLookup(nullptr);
  EXPECT_EQ(LongAnswerClient(req).rank, web::Rank::kOrdinary);
  EXPECT_EQ(PlatformToolsClient(req).rank, ToolRank::kOrdinary);
}

// A stream is held to what the forwarded request names: the judge sees the account,
// the session or API token and the client's URI; a request that names no account, or an
// account alone (a local program), is not checked.
TEST(ActingUser, AStreamIsHeldToTheSessionOrTokenItsRequestNames) {
  std::vector<StreamBinding> judged;
  bool admits = true;
  SetStreamBindingCheck([&](const StreamBinding& b) {
    judged.push_back(b);
    if (b.uid == 13) throw std::runtime_error("database is locked");
    return admits;
  });
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string label;
    Headers headers;
    bool checked;
    StreamBinding binding;
  } cases[] = {
      {"a login session",
       {{"X-Auth-Uid", "1000"}, {"X-Auth-Session-Id", "session-1"}, {"X-Original-URI", "/api/v1/audits?monitor"}},
       true,
       {.uid = 1000, .session_id = "session-1", .token_id = "", .uri = "/api/v1/audits?monitor"}},
      {"an API token",
       {{"X-Auth-Uid", "1000"}, {"X-Auth-Token-Id", "api-token-7"}, {"X-Original-URI", "/api/v1/core-db?event"}},
       true,
       {.uid = 1000, .session_id = "", .token_id = "api-token-7", .uri = "/api/v1/core-db?event"}},
      {"no URI from the front end: the request's own", {{"X-Auth-Uid", "5"}, {"X-Auth-Token-Id", "api-token-8"}},
       true, {.uid = 5, .session_id = "", .token_id = "api-token-8", .uri = "/audits?monitor"}},
      {"no account", {{"X-Auth-Session-Id", "session-1"}, {"X-Auth-Token-Id", "api-token-7"}}, false, {}},
      {"an unreadable account", {{"X-Auth-Uid", "abc"}, {"X-Auth-Session-Id", "session-1"}}, false, {}},
      {"an account alone", {{"X-Auth-Uid", "1000"}, {"X-Auth-Username", "alice"}}, false, {}},
      {"empty names", {{"X-Auth-Uid", "1000"}, {"X-Auth-Session-Id", ""}, {"X-Auth-Token-Id", ""}}, false, {}},
  };
  for (const Case& c : cases) {
    web::Request req;
    req.target = "/audits?monitor";
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    judged.clear();
    web::StreamCheck check = StreamGrant(req);
    ASSERT_EQ(static_cast<bool>(check), c.checked) << c.label;
    if (!check) continue;
    EXPECT_TRUE(judged.empty()) << c.label << ": judged only when asked";
    admits = true;
    EXPECT_TRUE(check()) << c.label;
    admits = false;
    EXPECT_FALSE(check()) << c.label;
    ASSERT_EQ(judged.size(), 2u) << c.label;
    EXPECT_EQ(judged[0].uid, c.binding.uid) << c.label;
    EXPECT_EQ(judged[0].session_id, c.binding.session_id) << c.label;
    EXPECT_EQ(judged[0].token_id, c.binding.token_id) << c.label;
    EXPECT_EQ(judged[0].uri, c.binding.uri) << c.label;
  }

  // A judge that fails is the server's to read as a refusal; none installed refuses.
  web::Request failing;
  failing.headers.Add("X-Auth-Uid", "13");
  failing.headers.Add("X-Auth-Session-Id", "session-13");
  web::StreamCheck check = StreamGrant(failing);
  ASSERT_TRUE(check);
  EXPECT_THROW(check(), std::runtime_error);
  SetStreamBindingCheck(nullptr);
  EXPECT_FALSE(check()) << "the judge is looked up at each check";
}

}  // namespace
}  // namespace orvel::edge::server
