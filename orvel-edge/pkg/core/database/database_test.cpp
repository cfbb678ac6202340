/*
 * Drives the key/value store through a real HTTP server on a Unix socket in a scratch directory,
 * and in places publishes straight into it through the bootstrap. An update reaches the streams
 * asynchronously, by way of the hub's queue and the dispatcher thread, so tests that follow an
 * update wait for the hub's counts before they post and for received text afterwards. The fixture
 * starts the store before the server, and cancels the root context before it stops the store,
 * because the dispatcher's join depends on that.
 */
#include "orvel-edge/pkg/core/database/database.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::core::database {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::WaitFor;

// The stream's text without its ping comments, which come at any moment here.
std::string NoPings(std::string text) {
  // A ping is 8 characters, six of text and two newlines, so erasing 8 takes out the whole comment
  // and joins the events around it unchanged.
  for (size_t at; (at = text.find(": ping\n\n")) != std::string::npos;) text.erase(at, 8);
  return text;
}

// Members are declared in order of dependence: the socket path needs the directory, and the store
// keeps a reference to the bootstrap, so both must outlive it. The ping period is 150 ms instead
// of the default 50 seconds, so that the idle test sees pings soon.
class CoreDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start registers the routes, so it comes before the server that answers with them.
    ASSERT_TRUE(db_.Start());
    // The free function Update finds the store by this name; the bootstrap keeps a bare pointer
    // and does not own it.
    root_.Add(std::string(kName), &db_);
    server_ = std::make_unique<testutil::RunningServer>(root_.router(), socket_);
  }
  void TearDown() override {
    // Stop joins the dispatcher, which ends only with the root context: without the cancel first,
    // the join would wait forever.
    root_.Cancel();  // the stop begins: the dispatcher ends
    ASSERT_TRUE(db_.Stop());
    server_.reset();
  }

  HttpResponse Do(std::string method, std::string target, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.url = "http://_" + target;
    req.body = std::move(body);
    req.timeout = 60s;  // a bound against a hang: a loaded machine takes its time
    auto r = UnixHttpClient(socket_).Do(req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // A failed exchange marks the test as failed but still returns an empty response, so callers
    // can read its fields without a check.
    return r.value_or(HttpResponse{});
  }

  testutil::ScratchDir dir_;
  std::string socket_ = dir_.path() + "/core.sock";
  testutil::TestBootstrap root_;
  Database db_{root_, Options{.ping_period = 150ms}};
  std::unique_ptr<testutil::RunningServer> server_;
};

TEST_F(CoreDbTest, PostGetAndNullRemoves) {
  auto r = Do("POST", "/api/v1/core-db", R"({"a/b":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"a/b":1}})");
  EXPECT_EQ(Do("GET", "/api/v1/core-db?key=a/b").body, R"({"data":{"a/b":1}})");

  // The echo shows the null as posted, while the GET after it shows that the key is gone: an
  // absent key is answered with the string "{}", not with null or an error status.
  EXPECT_EQ(Do("POST", "/api/v1/core-db", R"({"a/b":null})").body, R"({"data":{"a/b":null}})");
  EXPECT_EQ(Do("GET", "/api/v1/core-db?key=a/b").body, R"({"data":"{}"})");

  Do("POST", "/api/v1/core-db", R"({"a/c":{"x":2},"a/d":{"y":3},"b/e":{"z":4},"a":{"w":5},"a/f":7})");
  auto cat = nlohmann::json::parse(Do("GET", "/api/v1/core-db?category=a").body);
  auto list = cat["data"]["connections"];
  ASSERT_EQ(list.size(), 2u);  // "a" has no id part; the number under "a/f" is not an object
  // Compared as a set, so this check does not depend on the order of the listing.
  std::set<std::string> got;
  for (auto& v : list) got.insert(v.dump());
  EXPECT_EQ(got, (std::set<std::string>{R"({"id":"c","x":2})", R"({"id":"d","y":3})"}));
  EXPECT_EQ(Do("GET", "/api/v1/core-db?key=a/c").body, R"({"data":{"a/c":{"x":2}}})");
  EXPECT_EQ(Do("GET", "/api/v1/core-db?category=zz").body, R"({"data":{"connections":[]}})");
  // The answer comes in key order, not in the order posted: "a" was sent fourth and stands first.
  EXPECT_EQ(Do("GET", "/api/v1/core-db").body,
            R"({"data":{"a":{"w":5},"a/c":{"x":2},"a/d":{"y":3},"a/f":7,"b/e":{"z":4}}})");
}

TEST_F(CoreDbTest, MalformedBodiesChangeNothing) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The last body is well formed, with 20000 brackets opened and closed against a limit of 1000,
  // so depth alone is the reason to refuse it.
  const Case cases[] = {
      {"", "invalid input, err:unexpected end of JSON input"},
      {"{oops", "invalid input, err:invalid character 'o' after top-level value"},
      {"[1,2]", "invalid input, err:json: cannot read an array into an object"},
      {"42", "invalid input, err:json: cannot read a number into an object"},
      {std::string(20000, '[') + std::string(20000, ']'), "invalid input, err:exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/v1/core-db", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 10);
    auto env = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(env["error"]["code"], 400);
    // For the broken object only the start of the message is compared, up to "invalid character";
    // the other messages must match in full.
    if (c.body.rfind("{oops", 0) == 0) {
      EXPECT_THAT(env["error"]["message"].get<std::string>(), HasSubstr("invalid input, err:invalid character"));
    } else {
      EXPECT_EQ(env["error"]["message"], c.message);
    }
  }
  EXPECT_EQ(Do("GET", "/api/v1/core-db").body, R"({"data":{}})");
}

TEST_F(CoreDbTest, NestingUpToTheLimitGoesEverywhereAndDeeperIsRefused) {
  // Run in the sanitizer build too: every road a value takes (store, echo, GET of the
  // key, of all, of the category, the stream) must survive the deepest accepted nesting.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  // 1000 - 2 = 998 arrays, which with the two objects make exactly the 1000 levels allowed.
  const std::string value = arrays(kMaxDepth - 2);  // in two objects: the body's, and the value's
  testutil::StreamReader stream(socket_, "http://_/api/v1/core-db?event&key=deep/a");
  ASSERT_TRUE(stream.WaitText(": connected\n\n"));
  // The update is posted only once the hub counts the stream; an event dispatched earlier would
  // pass it by.
  ASSERT_TRUE(WaitFor([&] { return db_.hub().ClientCount() == 1; }));

  auto r = Do("POST", "/api/v1/core-db", R"({"deep/a":{"v":)" + value + "}}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  const std::string member = R"("deep/a":{"v":)" + value + "}";
  EXPECT_EQ(r.body, R"({"data":{)" + member + "}}");
  EXPECT_EQ(Do("GET", "/api/v1/core-db?key=deep/a").body, R"({"data":{)" + member + "}}");
  EXPECT_EQ(Do("GET", "/api/v1/core-db").body, R"({"data":{)" + member + "}}");
  // Answers nest deeper than the posted body, since their own wrapping comes on top: here the
  // outer object, "data", the list and its element make 4 levels, and the 998 arrays bring it to
  // 1002.
  EXPECT_EQ(Do("GET", "/api/v1/core-db?category=deep").body,
            R"({"data":{"connections":[{"id":"a","v":)" + value + "}]}}");
  EXPECT_TRUE(stream.WaitText("id:0\nevent:message\ndata:{" + member + "}\n\n"));

  // 1000 arrays inside the body's object make 1001 levels, one too many.
  auto refused = Do("POST", "/api/v1/core-db", R"({"deep/b":)" + arrays(kMaxDepth) + "}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":{"code":400,"message":"invalid input, err:exceeded max depth"}})");
}

TEST_F(CoreDbTest, LargeValuesAreLoggedInPartAndAnsweredWhole) {
  const std::string big(3 << 20, 'x');
  const std::string key(1000, 'k');
  orvel::testutil::CaptureFd err(STDERR_FILENO);
  // The serializer sorts the keys, so the 3 MiB "a" comes before "id" and "z", and the logged part
  // of the value is cut inside it.
  auto r = Do("POST", "/api/v1/core-db", nlohmann::json{{key, {{"id", "old"}, {"a", big}, {"z", 1}}}}.dump());
  const std::string log = err.Stop();
  ASSERT_EQ(r.status, 200);
  // One line, with a bounded part of the key and of the value.
  EXPECT_LT(log.size(), 2000u);
  EXPECT_THAT(log, HasSubstr("<core-db> update:\"" + key.substr(0, 256) + "...\" => {\"a\":\"xxxx"));
  EXPECT_THAT(log, HasSubstr("xxx...:\n"));

  // Only the log is shortened: the echo and the GET must both carry all 3145728 bytes.
  const std::string want = nlohmann::json{{"data", {{key, {{"a", big}, {"id", "old"}, {"z", 1}}}}}}.dump();
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(Do("GET", "/api/v1/core-db").body, want);
  // The category listing's "id" replaces the value's own, in its place among the keys.
  Do("POST", "/api/v1/core-db", R"({"c/one":{"a":1,"id":"mine","z":2},"c/two":{"zz":3}})");
  // "id" is taken from the key, so "c/one" yields "one" in place of the posted "mine"; "c/two",
  // which had no "id", gains one.
  EXPECT_EQ(Do("GET", "/api/v1/core-db?category=c").body,
            R"({"data":{"connections":[{"a":1,"id":"one","z":2},{"id":"two","zz":3}]}})");
}

TEST_F(CoreDbTest, StreamSendsCurrentValueThenUpdatesOfItsKey) {
  Update(root_, {{"security/httpserver", {{"httpsPort", 443}}}});
  // Its event is dispatched before any stream exists, so it reaches none of them.
  ASSERT_TRUE(WaitFor([&] { return db_.hub().queue().count() == 0; }));
  testutil::StreamReader https(socket_, "http://_/api/v1/core-db?event&key=security/httpserver");
  // The presence of "event" asks for a stream, whatever its value: the three readers send it bare,
  // as "1" and empty.
  testutil::StreamReader other(socket_, "http://_/api/v1/core-db?event=1&key=other/key");
  ASSERT_TRUE(https.WaitText("id:0\n"));
  ASSERT_TRUE(other.WaitText(": connected\n\n"));
  ASSERT_TRUE(WaitFor([&] { return db_.hub().ClientCount() == 2; }));
  // Without a key the stream does not begin with what is already stored: its id:0 goes to the next
  // update, although "security/httpserver" has a value by now.
  testutil::StreamReader all(socket_, "http://_/api/v1/core-db?event=");
  ASSERT_TRUE(all.WaitText(": connected\n\n"));
  ASSERT_TRUE(WaitFor([&] { return db_.hub().ClientCount() == 3; }));

  Do("POST", "/api/v1/core-db", R"({"security/httpserver":{"certFileName":"<a&b>","httpsPort":8443}})");
  const std::string update =
      "id:1\nevent:message\ndata:{\"security/httpserver\":{\"certFileName\":\"\\u003ca\\u0026b\\u003e\","
      "\"httpsPort\":8443}}\n\n";
  ASSERT_TRUE(https.WaitText(update));
  EXPECT_EQ(NoPings(https.text()),
            ": connected\n\nid:0\nevent:message\ndata:{\"security/httpserver\":{\"httpsPort\":443}}\n\n" + update);
  // Sent as raw text so that the status line and headers can be checked; the key has a value, so
  // id:0 follows without another update.
  const std::string head = testutil::RawExchange(
      socket_, "GET /api/v1/core-db?event&key=security/httpserver HTTP/1.1\r\nHost: _\r\n\r\n", "id:0");
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/audit-stream\r\n"));
  EXPECT_THAT(head, HasSubstr("Cache-Control: no-cache\r\n"));
  EXPECT_THAT(head, HasSubstr("X-Accel-Buffering: no\r\n"));

  // The stream without a key got it too, as its first event; the other key saw nothing.
  ASSERT_TRUE(all.WaitText("id:0\nevent:message\ndata:{\"security/httpserver\""));
  Do("POST", "/api/v1/core-db", R"({"other/key":true})");
  ASSERT_TRUE(other.WaitText("data:{\"other/key\":true}\n\n"));
  // The "security/httpserver" update was posted earlier, so had it been sent to this stream too,
  // it would stand before this event and take id:0.
  EXPECT_EQ(NoPings(other.text()), ": connected\n\nid:0\nevent:message\ndata:{\"other/key\":true}\n\n");
  ASSERT_TRUE(all.WaitText("id:1\nevent:message\ndata:{\"other/key\":true}\n\n"));
}

TEST_F(CoreDbTest, IdleStreamIsPingedAndGoneClientUnregistered) {
  {
    testutil::StreamReader s(socket_, "http://_/api/v1/core-db?event");
    // Two pings in a row show that the ping repeats while nothing is published.
    ASSERT_TRUE(s.WaitText(": connected\n\n: ping\n\n: ping\n\n"));
    EXPECT_EQ(db_.hub().ClientCount(), 1u);
  }
  // The client hung up: its stream ends at the next write, or at once on the hang-up.
  EXPECT_TRUE(WaitFor([&] { return db_.hub().ClientCount() == 0; }));
}

TEST_F(CoreDbTest, UpdateWithoutTheComponentIsAProgrammingError) {
  // Nothing was added to this bootstrap, so the lookup of "core-db" returns nullptr.
  testutil::TestBootstrap empty;
  EXPECT_THROW(Update(empty, {{"k", 1}}), std::logic_error);
}

TEST_F(CoreDbTest, ShowPrintsTheStoreOfTheRunningDaemon) {
  const std::string root = dir_.path() + "/root";
  ::setenv("ORVEL_ROOT", root.c_str(), 1);
  Update(root_, {{"a/b", {{"x", 1}}}});
  {
    orvel::testutil::CaptureFd out;
    // A second server over the same router, at the path RunShow derives from ORVEL_ROOT, so the
    // command reads the very store that was updated above.
    testutil::RunningServer daemon(root_.router(), root + "/run/orvel-edge/core.sock");
    ASSERT_TRUE(RunShow());
    EXPECT_EQ(out.Stop(), "{\"data\":{\"a/b\":{\"x\":1}}}\n");
  }
  // No daemon: the failure is logged as an error and the command fails (status 1).
  orvel::testutil::CaptureFd out;
  // The second server went away with the block above, so this call finds nobody listening;
  // standard output must stay empty while the error goes to standard error.
  orvel::testutil::CaptureFd err(STDERR_FILENO);
  Status st = RunShow();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(edgef::ErrLogged));
  EXPECT_EQ(out.Stop(), "");
  EXPECT_THAT(err.Stop(), ::testing::MatchesRegex("ERROR\\[[^]]+\\] <core-db> failed to show data, err:.+\n"));
  ::unsetenv("ORVEL_ROOT");
}

}  // namespace
}  // namespace orvel::edge::core::database
