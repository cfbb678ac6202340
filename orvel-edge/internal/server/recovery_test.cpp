/*
 * Runs a router with the recovery stage behind a real test server and checks what a client gets
 * when handlers throw. Each test registers the stage first, then routes that throw one kind of
 * value each, then starts the server and sends requests through its client. Three things are
 * pinned down: status and JSON body for each kind of failure, error messages free of the root
 * directory, and the dump on standard output for unexpected failures. The dump is captured around
 * the request, because the stage writes it while the request is being handled.
 */
#include "orvel-edge/internal/server/recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/root.h"
#include "common/testing/testing.h"
#include "orvel-edge/lib/web/testutil.h"

namespace orvel::edge::server {
namespace {

using namespace std::chrono_literals;
using web::Context;
using web::Router;
using web::testutil::TestServer;

// The host in the URL is a bare "_", which is why the dump expected further down holds "Host: _".
HttpRequest Get(std::string path) {
  HttpRequest r;
  r.url = "http://_" + path;
  r.timeout = 20s;
  return r;
}

TEST(Recovery, TurnsWhatHandlersThrowIntoTheEnvelopes) {
  auto r = std::make_shared<Router>();
  r->GET("/unguarded", [](Context& c) { c.res.Json(200, {{"data", "no stage yet"}}); });
  // As in the daemon: the audit service and the internal server each add the stage;
  // the inner one answers and the outer one sees nothing.
  r->Use(Recovery);
  r->Use(Recovery);
  bool later_stage_ran = false;
  // A path without a route must still pass through the stage, so that this throw becomes the usual
  // envelope: "/nowhere" below expects it.
  r->NoRoute({[](Context&) { throw HttpError(404, "404 page not found"); }});
  r->GET("/text", [](Context&) { throw std::string("task queue is full"); });
  r->GET("/ctext", [](Context&) { throw "plain text"; });
  r->GET("/task", [](Context&) { throw HttpError(404, "task not found"); });
  r->GET("/large", [](Context&) { throw HTTPErrorRequestEntityTooLarge("content is too large"); });
  r->GET("/bad", [](Context&) { throw HTTPErrorBadRequest("invalid input, err: {}", "unexpected EOF"); });
  r->GET("/auth", [](Context&) { throw HTTPErrorUnauthorized("invalid user"); });
  r->GET("/forbidden", [](Context&) { throw HTTPErrorForbidden("user {} may not", "bob"); });
  // The three-argument form separates the two numbers: the answer's status is 409 while the
  // envelope's code is 4090.
  r->GET("/own-code", [](Context&) { throw HttpError(409, "busy", 4090); });
  // The throw leaves the first handler before the second gets its turn, and Recovery then aborts
  // the chain, so the flag must stay false.
  r->GET("/chain", [](Context&) { throw HttpError(500, "failed early"); },
         [&](Context& c) {
           later_stage_ran = true;
           c.res.Json(200, {{"data", "late"}});
         });
  r->GET("/fine", [](Context& c) { c.res.Json(200, {{"data", "pong"}}); });
  TestServer srv(r);

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/text", 417, R"({"error":{"code":500,"message":"task queue is full"}})"},
      {"/ctext", 417, R"({"error":{"code":500,"message":"plain text"}})"},
      {"/task", 404, R"({"error":{"code":404,"message":"task not found"}})"},
      {"/large", 413, R"({"error":{"code":413,"message":"content is too large"}})"},
      {"/bad", 400, R"({"error":{"code":400,"message":"invalid input, err: unexpected EOF"}})"},
      {"/auth", 401, R"({"error":{"code":401,"message":"invalid user"}})"},
      {"/forbidden", 403, R"({"error":{"code":403,"message":"user bob may not"}})"},
      {"/own-code", 409, R"({"error":{"code":4090,"message":"busy"}})"},
      {"/chain", 500, R"({"error":{"code":500,"message":"failed early"}})"},
      {"/nowhere", 404, R"({"error":{"code":404,"message":"404 page not found"}})"},
      {"/fine", 200, R"({"data":"pong"})"},
      {"/unguarded", 200, R"({"data":"no stage yet"})"},
  };
  for (const auto& c : cases) {
    auto res = srv.client().Do(Get(c.path));
    ASSERT_TRUE(res) << c.path << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.path;
    // Bodies are compared as exact text, so key order counts: "code" has to come before "message".
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8") << c.path;
  }
  EXPECT_FALSE(later_stage_ran);
}

// Answers name paths as the device knows them, never below the root directory that a
// simulated device lives in.
TEST(Recovery, MessagesNeverNameTheRootDirectory) {
  // The root is given with a trailing slash, yet the expected paths keep exactly one leading
  // slash.
  orvel::testutil::ScopedEnv root("ORVEL_ROOT", "/tmp/orvel-device-1234/");
  auto r = std::make_shared<Router>();
  r->Use(Recovery);
  r->GET("/marker", [](Context&) {
    throw HttpError(500, "remove " + RootPath("/etc/orvel-krt-base-system/.orvel-hostname") + ": directory not empty");
  });
  // Two paths in one message: WithoutRoot has to go on searching after the first removal.
  r->GET("/text", [](Context&) { throw RootPath("/var/lib/x") + " and " + RootPath("/etc/y"); });
  // This directory merely begins with the root's name: after "1234" comes "5", not "/", so the
  // text must stay untouched.
  r->GET("/other", [](Context&) { throw HttpError(400, "open /tmp/orvel-device-12345/z: no such file"); });
  TestServer srv(r);
  const std::pair<std::string, std::string> cases[] = {
      {"/marker", "remove /etc/orvel-krt-base-system/.orvel-hostname: directory not empty"},
      {"/text", "/var/lib/x and /etc/y"},
      {"/other", "open /tmp/orvel-device-12345/z: no such file"},
  };
  for (const auto& [path, message] : cases) {
    auto res = srv.client().Do(Get(path));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["message"], message) << path;
  }
}

// Runs `fn` with standard output captured, and returns what was written.
std::string CaptureStdout(const std::function<void()>& fn) {
  orvel::testutil::CaptureFd out;
  // Recovery writes and flushes the dump before it fills in the 500 answer, so once the client has
  // that answer the whole dump has been written.
  fn();
  return out.Stop();
}

TEST(Recovery, DumpsUnexpectedFailuresWithoutCredentials) {
  auto r = std::make_shared<Router>();
  r->Use(Recovery);
  r->GET("/optional", [](Context& c) {
    std::optional<int> none;
    c.res.Json(200, {{"data", none.value()}});  // the C++ form of a nil dereference
  });
  // An int matches none of the typed handlers in Recovery and reaches the last one, which can
  // report only the type's name.
  r->GET("/int", [](Context&) { throw 42; });
  r->GET("/error", [](Context&) { throw Errorf("database is closed"); });
  TestServer srv(r);

  HttpRequest req = Get("/optional?x=1&token=secret-ws");
  // Each credential value contains "secret", so one search of the dump covers them all. "%74oken"
  // is "token" with its first letter percent-encoded: the value must be hidden although the name
  // is spelled differently.
  req.headers = {{"Authorization", "Bearer secret-token"},
                 {"Cookie", "authorization-https=Bearer%20secret-cookie"},
                 {"x-auth-uid", "5"},
                 {"X-Original-URI", "/ws?%74oken=secret-ws2&y=2"}};
  // The optional lets the lambda hand the result out; the checks below therefore test both that it
  // was set and that the request succeeded.
  std::optional<Result<HttpResponse>> res;
  std::string dump = CaptureStdout([&] { res = srv.client().Do(req); });
  ASSERT_TRUE(res && *res) << (*res).error().message();
  EXPECT_EQ((*res)->status, 500);
  EXPECT_EQ((*res)->body, R"({"message":"internal error"})");

  // Host comes first, then the other headers sorted by canonical name, where only the first letter
  // and those after a hyphen are capitals: "X-Original-URI" turns into "X-Original-Uri".
  const std::string head =
      "panic recovered:\n\nGET /optional?x=1&token=* HTTP/1.1\r\nHost: _\r\nAuthorization: *\r\nCookie: *\r\n"
      "X-Auth-Uid: 5\r\nX-Original-Uri: /ws?%74oken=*&y=2\r\n\r\nbad optional access\n\n";
  EXPECT_EQ(dump.substr(0, head.size()), head);
  EXPECT_EQ(dump.find("secret"), std::string::npos);
  // Without this stop, a shorter dump would make the unsigned subtraction below wrap around.
  ASSERT_GE(dump.size(), 4u);
  EXPECT_EQ(dump.substr(dump.size() - 4), "\x1b[0m");
  EXPECT_GT(dump.size(), head.size() + 4);  // a stack trace between them

  std::string other = CaptureStdout([&] { res = srv.client().Do(Get("/int")); });
  ASSERT_TRUE(res && *res);
  EXPECT_EQ((*res)->status, 500);
  EXPECT_NE(other.find("\r\n\r\nexception of type int\n\n"), std::string::npos) << other;
  std::string error = CaptureStdout([&] { res = srv.client().Do(Get("/error")); });
  ASSERT_TRUE(res && *res);
  EXPECT_EQ((*res)->status, 500);
  EXPECT_NE(error.find("\r\n\r\ndatabase is closed\n\n"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvel::edge::server
