// The request slots on a real socket, shared as every other place is: a request that acts
// for an account takes its account's share of them once its header is read (but while
// a body it sends still arrives), accounts together leave a part of them to privileged
// accounts and to clients without an account, ordinary ones a part more to operators'
// requests that may change, and a request beyond either is refused at once with 503 and
// Retry-After, its body unread. A long exchange gives the share up with its slot.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/lib/web/testutil.h"

namespace orvel::edge::web {
namespace {

using namespace std::chrono_literals;
using testutil::ConnectRaw;
using testutil::Get;
using testutil::RecvUntil;
using testutil::SendRaw;
using testutil::TestServer;
using testutil::WaitFor;

// Generous against a loaded machine; a refusal comes at once, and the held requests
// wait far longer (until their clients go).
constexpr auto kSlotPrompt = 5s;

const std::string kOwnShare =
    R"({"error":{"code":503,"message":"too many requests of this client at once, try again later"}})";
const std::string kAllAccounts = R"({"error":{"code":503,"message":"too many requests at once, try again later"}})";

// A server whose requests name their account in "X-Account" (none: a client without
// one) and its rank in "X-Rank" ("operator", "admin"); it counts how often it was asked who a
// client is (the daemon's answer costs an account look-up). "/hold" holds its request
// slot until its client goes; "/events" is a live stream, which gives its slot up, until
// the test ends the streams.
struct SlotServer {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::atomic<int> holding{0};
  std::atomic<int> handled{0};
  std::atomic<int> client_asked{0};
  std::atomic<bool> end_streams{false};
  std::vector<int> fds;  // the connections the test holds, closed when it ends
  std::unique_ptr<TestServer> srv;

  explicit SlotServer(ServerOptions opt) {
    router->GET("/ping", [](Context& c) { c.res.Json(200, {{"data", "pong"}}); });
    auto hold = [this](Context& c) {
      ++handled;
      ++holding;
      while (c.req.ctx.SleepFor(5ms)) {
      }
      --holding;
      c.res.Json(200, {{"data", "held"}});
    };
    router->GET("/hold", hold);
    router->POST("/hold", hold);
    router->PATCH("/hold", hold);
    router->DELETE("/hold", hold);
    router->GET("/events", [this](Context& c) {
      c.res.Stream(200, "text/audit-stream", [this](StreamWriter& w) {
        w.Write(": connected\n\n");
        while (!end_streams && w.Done().SleepFor(5ms)) {
        }
      });
    });
    opt.slot_account = [](const Request& req) { return req.Header("X-Account"); };
    opt.answer_client = [this](const Request& req) {
      ++client_asked;
      const std::string rank = req.Header("X-Rank");
      return AnswerClient{.key = req.Header("X-Account"),
                          .rank = rank == "admin"      ? Rank::kPrivileged
                                  : rank == "operator" ? Rank::kOperator
                                                       : Rank::kOrdinary};
    };
    srv = std::make_unique<TestServer>(router, opt);
  }
  ~SlotServer() {
    for (int fd : fds) ::close(fd);
  }

  static std::string Head(const std::string& method, const std::string& path, const std::string& account, Rank rank,
                          const std::string& extra = "") {
    const char* ranked = rank == Rank::kPrivileged ? "X-Rank: admin\r\n"
                         : rank == Rank::kOperator ? "X-Rank: operator\r\n"
                                                   : "";
    return fmt::format("{} {} HTTP/1.1\r\nHost: _\r\n{}{}{}\r\n", method, path,
                       account.empty() ? "" : "X-Account: " + account + "\r\n", ranked, extra);
  }

  // A "/hold" of `account` (by `method`) on a connection of its own; its fd once it is
  // held, else (answered at once: refused) -1.
  int Hold(const std::string& account, Rank rank = Rank::kOrdinary, const std::string& method = "GET") {
    const int before = holding;
    int fd = ConnectRaw(srv->socket());
    fds.push_back(fd);
    if (fd < 0 || !SendRaw(fd, Head(method, "/hold", account, rank))) return -1;
    bool answered = false;
    WaitFor(
        [&] {
          pollfd pfd{fd, POLLIN, 0};
          answered = ::poll(&pfd, 1, 0) > 0;
          return answered || holding > before;
        },
        kSlotPrompt);
    return !answered && holding > before ? fd : -1;
  }

  // Ends the holds of `held` (their clients stop sending, which the server takes as
  // their going) and waits until their requests are done: answered and their connections
  // closed, which comes after their shares went back.
  void Let(const std::vector<int>& held) {
    const int before = holding;
    for (int fd : held) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(WaitFor([&] { return holding == before - static_cast<int>(held.size()); }, kSlotPrompt));
    for (int fd : held) {
      bool closed = false;
      RecvUntil(fd, "", kSlotPrompt, &closed);
      EXPECT_TRUE(closed);
    }
  }

  // A request of `account` (a POST, or `method`) whose head promises a body that never
  // comes: refused with `want` at once, without waiting for the body, and the connection
  // closed.
  void ExpectRefused(const std::string& account, Rank rank, const std::string& want,
                     const std::string& method = "POST") {
    SCOPED_TRACE(account + " " + method);
    const int handled_before = handled;
    int fd = ConnectRaw(srv->socket());
    fds.push_back(fd);
    ASSERT_TRUE(SendRaw(fd, Head(method, "/hold", account, rank,
                                 "Content-Type: application/octet-stream\r\nContent-Length: 1000000\r\n")));
    bool closed = false;
    std::string got = RecvUntil(fd, "}}", kSlotPrompt);
    got += RecvUntil(fd, "", kSlotPrompt, &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 2\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(want)) << got;
    EXPECT_TRUE(closed);
    EXPECT_EQ(handled, handled_before);
  }

  // A ping on a fresh connection, as `account` ("": none).
  bool Ping(const std::string& account) const {
    HttpRequest req = Get("/ping");
    if (!account.empty()) req.headers.emplace_back("X-Account", account);
    req.timeout = kSlotPrompt;
    auto r = UnixHttpClient(srv->socket()).Do(req);
    return r && r->status == 200;
  }
};

// One account holds its share of the request slots; past it, it alone is refused, while
// other accounts take theirs. Accounts together stop where the parts kept begin: then
// every ordinary account is refused, and so is an operator's read, while its changes
// (any method but GET and HEAD) take the part kept for them; past that, operators too
// are refused, and an administrator (who may pass its share too) and a client without an
// account are still served. Who a client is, with its rank, is asked only of an account
// past what is open to ordinary ones. Requests that end give their share back, and a
// request slot given back is taken again.
TEST(SlotShareTest, OneAccountHoldsItsShareAndAccountsLeaveTheKeptPartsToOperatorsAdministratorsAndOthers) {
  ServerOptions opt;
  opt.max_connections = 14;
  // 7 open to accounts, 9 to operators' changes.
  opt.request_slots = {.per_client = 3, .reserved = 5, .reserved_operators = 2};
  SlotServer s(opt);

  std::vector<int> a;
  for (int i = 0; i < 3; ++i) a.push_back(s.Hold("a"));
  EXPECT_EQ(s.client_asked, 0);  // within its share, no account was looked up
  s.ExpectRefused("a", Rank::kOrdinary, kOwnShare);
  EXPECT_TRUE(s.Ping("b"));
  std::vector<int> b;
  for (int i = 0; i < 3; ++i) b.push_back(s.Hold("b"));
  const int c = s.Hold("c");
  EXPECT_EQ(s.client_asked, 1);  // only for the refusal
  // 7 held: accounts leave the rest free, whatever their own share.
  s.ExpectRefused("c", Rank::kOrdinary, kAllAccounts);
  s.ExpectRefused("d", Rank::kOrdinary, kAllAccounts);
  s.ExpectRefused("a", Rank::kOrdinary, kOwnShare);  // told of its own share first
  s.ExpectRefused("o", Rank::kOperator, kAllAccounts, "GET");
  const std::vector<int> o = {s.Hold("o", Rank::kOperator, "POST"), s.Hold("p", Rank::kOperator, "PATCH")};
  s.ExpectRefused("q", Rank::kOperator, kAllAccounts);  // a POST: operators leave the privileged part
  // The kept part: an administrator's requests, past the ordinary share too, and those of
  // clients without an account.
  std::vector<int> x;
  for (int i = 0; i < 4; ++i) x.push_back(s.Hold("x", Rank::kPrivileged));
  EXPECT_TRUE(s.Ping(""));
  for (int fd : a) EXPECT_GE(fd, 0);
  for (int fd : b) EXPECT_GE(fd, 0);
  EXPECT_GE(c, 0);
  for (int fd : o) EXPECT_GE(fd, 0);
  for (int fd : x) EXPECT_GE(fd, 0);

  // What ends goes back: a's share, and the slots it gave up, are taken again.
  s.Let(a);
  s.Let(x);
  s.Let(o);
  for (int i = 0; i < 3; ++i) EXPECT_GE(s.Hold("a"), 0);
  s.ExpectRefused("a", Rank::kOrdinary, kOwnShare);
  s.ExpectRefused("e", Rank::kOrdinary, kAllAccounts);
  s.Let({c});
  EXPECT_GE(s.Hold("e"), 0);
  // The part kept for changes came back with them.
  s.ExpectRefused("o", Rank::kOperator, kAllAccounts, "HEAD");
  EXPECT_GE(s.Hold("o", Rank::kOperator, "DELETE"), 0);
}

// A live stream (as a long answer or an upload) gives its request slot up, and its share
// with it: an account holds more streams than its share of the slots, yet its requests
// take their share. The share comes back with the slot as each stream ends, and is given
// back with its request, to the count: the account then holds its share again, no more.
TEST(SlotShareTest, ALongExchangeGivesTheShareUpWithItsSlot) {
  ServerOptions opt;
  opt.max_connections = 8;
  opt.request_slots = {.per_client = 2, .reserved = 2};
  opt.streams = {.total = 8, .per_client = 4, .reserved = 0};
  SlotServer s(opt);
  std::vector<int> streams;
  for (int i = 0; i < 4; ++i) {
    int fd = ConnectRaw(s.srv->socket());
    s.fds.push_back(fd);
    ASSERT_TRUE(SendRaw(fd, SlotServer::Head("GET", "/events", "a", Rank::kOrdinary)));
    ASSERT_NE(RecvUntil(fd, ": connected\n\n", kSlotPrompt).find(": connected"), std::string::npos);
    streams.push_back(fd);
  }
  std::vector<int> held = {s.Hold("a"), s.Hold("a")};
  EXPECT_GE(held[0], 0);
  EXPECT_GE(held[1], 0);
  s.ExpectRefused("a", Rank::kOrdinary, kOwnShare);
  s.Let(held);
  // The streams end: each takes its slot, and its share, back, then its request ends, and
  // its connection serves the next request.
  s.end_streams = true;
  for (int fd : streams) {
    EXPECT_NE(RecvUntil(fd, "0\r\n\r\n", kSlotPrompt).find("0\r\n\r\n"), std::string::npos);
    ASSERT_TRUE(SendRaw(fd, "GET /ping HTTP/1.1\r\nHost: _\r\n\r\n"));
    EXPECT_NE(RecvUntil(fd, R"({"data":"pong"})", kSlotPrompt).find("pong"), std::string::npos);
  }
  EXPECT_GE(s.Hold("a"), 0);
  EXPECT_GE(s.Hold("a"), 0);
  s.ExpectRefused("a", Rank::kOrdinary, kOwnShare);
}

// A body read into memory holds no share while it arrives, as a header still arriving
// holds none: an account's slow bodies, more than its share, leave its own requests (and
// so everyone's) their slots, and the share is taken once a body has come, or the
// request refused then as at its header, its handler not run.
TEST(SlotShareTest, ABodyStillArrivingHoldsNoShareUntilItHasCome) {
  ServerOptions opt;
  opt.max_connections = 8;
  opt.request_slots = {.per_client = 2, .reserved = 2};
  SlotServer s(opt);
  // Three bodies of "a", each begun: the server asked for the rest (100 Continue).
  std::vector<int> bodies;
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectRaw(s.srv->socket());
    s.fds.push_back(fd);
    ASSERT_TRUE(SendRaw(fd, SlotServer::Head("POST", "/hold", "a", Rank::kOrdinary,
                                             "Content-Type: application/json\r\nContent-Length: 4\r\n"
                                             "Expect: 100-continue\r\n")));
    ASSERT_NE(RecvUntil(fd, "\r\n\r\n", kSlotPrompt).find("HTTP/1.1 100 Continue"), std::string::npos);
    ASSERT_TRUE(SendRaw(fd, "{"));
    bodies.push_back(fd);
  }
  std::vector<int> held = {s.Hold("a"), s.Hold("a")};
  EXPECT_GE(held[0], 0);
  EXPECT_GE(held[1], 0);
  s.ExpectRefused("a", Rank::kOrdinary, kOwnShare);
  EXPECT_EQ(s.handled, 2);
  // A body that comes while the share is full is refused, unhandled.
  ASSERT_TRUE(SendRaw(bodies[0], "\"\"}"));
  bool closed = false;
  std::string got = RecvUntil(bodies[0], "}}", kSlotPrompt);
  got += RecvUntil(bodies[0], "", kSlotPrompt, &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with(kOwnShare)) << got;
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.handled, 2);
  // Once the share is free again, a body that comes is handled in it.
  s.Let(held);
  ASSERT_TRUE(SendRaw(bodies[1], "\"\"}"));
  EXPECT_TRUE(WaitFor([&] { return s.holding == 1; }, kSlotPrompt));
  EXPECT_GE(s.Hold("a"), 0);
  s.ExpectRefused("a", Rank::kOrdinary, kOwnShare);
}

}  // namespace
}  // namespace orvel::edge::web
