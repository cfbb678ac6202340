// The daemon's own REST client against a server on the core socket below a test root.
#include "orvel-edge/pkg/edgef/api/api.h"

#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"

namespace orvel::edge::edgef::api {
namespace {

using namespace std::chrono_literals;

TEST(PathJoinTest, OneSlashBetweenParts) {
  EXPECT_EQ(PathJoin({"http://_/api/v1", "device/info/deviceinfo"}), "http://_/api/v1/device/info/deviceinfo");
  EXPECT_EQ(PathJoin({"http://_/api/v1", "/device/info/deviceinfo"}), "http://_/api/v1/device/info/deviceinfo");
  // An empty first part still gets its separator, which is why the result begins with "/".
  EXPECT_EQ(PathJoin({"", "device"}), "/device");
  EXPECT_EQ(OriginBase(kOriginCore), "http://_/api/v1");
  EXPECT_EQ(OriginBase("originCloud"), "");
}

// Besides the unwrapped message, this pins the fallbacks: another status, a missing "error", an
// "error" that is not an object, and text that is not JSON each give the body back unchanged.
TEST(GetErrorMessageTest, EnvelopeMessageOnlyForBadRequests) {
  const std::string envelope = R"({"error":{"code":400,"message":"invalid input, err: illegal port"}})";
  EXPECT_EQ(GetErrorMessage(400, envelope), "illegal port");
  EXPECT_EQ(GetErrorMessage(500, envelope), envelope);
  EXPECT_EQ(GetErrorMessage(400, R"({"error":{"code":400,"message":"bad name"}})"), "bad name");
  EXPECT_EQ(GetErrorMessage(400, R"({"message":"internal error"})"), R"({"message":"internal error"})");
  EXPECT_EQ(GetErrorMessage(400, "not json"), "not json");
  EXPECT_EQ(GetErrorMessage(400, R"({"error":"flat"})"), R"({"error":"flat"})");
}

// Runs a real server on a socket below a scratch root. The router is filled in SetUp, but nothing
// listens until a test calls Serve, so a test can look at the unreachable daemon first.
class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_->GET("/api/v1/device/info/deviceinfo", [](web::Context& c) {
      EXPECT_EQ(c.req.Header("Content-Type"), "application/json");
      EXPECT_EQ(c.req.Header("X-Auth-Uid"), "");  // the daemon serves it as "System"
      c.res.Json(200, {{"data", {{"serialNumber", "TQX0001"}}}});
    });
    router_->POST("/api/v1/echo", [](web::Context& c) { c.res.Data(201, "text/plain", c.req.Body()); });
    router_->GET("/api/v1/refused", [](web::Context& c) {
      c.res.Json(400, {{"error", {{"code", 400}, {"message", "invalid input, err: no such port"}}}});
    });
    // Five seconds is well past the 200 ms the caller allows and below the client's own 10
    // seconds, so if the caller's context were ignored the answer would be a 200 and the test
    // would fail.
    router_->GET("/api/v1/slow", [](web::Context& c) { c.req.ctx.SleepFor(5s); c.res.Json(200, {{"data", 1}}); });
  }
  void Serve() {
    const std::string socket = root_ / "run/orvel-edge/core.sock";
    std::filesystem::create_directories(root_ / "run/orvel-edge");
    server_ = std::make_unique<web::Server>(*router_);
    // Listening starts here, before the thread exists, so a request made right after Serve returns
    // finds the socket already open.
    ASSERT_TRUE(server_->Listen(socket));
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // The server is null when a test ends before Serve. Otherwise the shutdown must come before
    // the members are destroyed, because the destructor of thread_ joins the thread that is still
    // inside Serve.
    if (server_) server_->Shutdown(0ms);
  }

  testutil::ScratchDir root_;
  // Members are initialised in declaration order, so this must stay below root_, whose path it
  // reads.
  testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  std::shared_ptr<web::Router> router_ = std::make_shared<web::Router>();
  std::unique_ptr<web::Server> server_;
  std::jthread thread_;
};

TEST_F(RestClientTest, AnswersErrorsAndTransportFailures) {
  // Nothing listens yet: a transport failure.
  Answer down = Request(nullptr, kOriginCore, "GET", "device/info/deviceinfo", "");
  // The exchange itself failed, so the 500 is set by Request and the body stays empty.
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "");
  ASSERT_TRUE(down.error);

  Serve();
  Answer ok = Request(nullptr, kOriginCore, "GET", "device/info/deviceinfo", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"data":{"serialNumber":"TQX0001"}})");
  EXPECT_FALSE(ok.error);

  // The leading "/" must not be doubled when joined to the base. The 201 shows that success is the
  // whole 2xx range, not just 200.
  Answer echo = Request(nullptr, kOriginCore, "POST", "/echo", R"({"a":1})");
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, R"({"a":1})");
  EXPECT_FALSE(echo.error);

  Answer refused = Request(nullptr, kOriginCore, "GET", "refused", "");
  EXPECT_EQ(refused.status, 400);
  ASSERT_TRUE(refused.error);
  // The 400 envelope has been unwrapped and its "invalid input, err: " prefix cut off.
  EXPECT_EQ(refused.error->message(), "no such port");

  Answer missing = Request(nullptr, kOriginCore, "GET", "nothing/here", "");
  EXPECT_EQ(missing.status, 404);
  ASSERT_TRUE(missing.error);
  // Only a 400 is unwrapped, so for a 404 the error text is the body as received.
  EXPECT_EQ(missing.error->message(), missing.body);

  // The blank fails the target check, so this 400 is made on the client's side and no request is
  // sent.
  Answer bad = Request(nullptr, kOriginCore, "GET", "with blank", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.error);

  // The caller's context bounds the exchange.
  auto [ctx, cancel] = Context::WithTimeout(Context(), 200ms);
  // The handler would need 5 s, so the context ends first, and the broken exchange is reported as
  // 500 like any transport failure.
  Answer late = Request(&ctx, kOriginCore, "GET", "slow", "");
  EXPECT_EQ(late.status, 500);
  EXPECT_TRUE(late.error);
}

}  // namespace
}  // namespace orvel::edge::edgef::api
