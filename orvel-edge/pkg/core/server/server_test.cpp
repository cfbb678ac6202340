/*
 * Runs the internal API server on a socket in a scratch directory and checks what its clients see:
 * error envelopes, the answer during boot, socket ownership and the behaviour of a stop. The
 * fixture adds routes that succeed, throw or linger, in the place of those that later components
 * register. The lingering route shares three atomic flags with the tests, which use them to stop
 * the server at a moment when a request is known to be running.
 */
#include "orvel-edge/pkg/core/server/server.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "orvel-edge/internal/bootstrap/bootstrap.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/testutil.h"

namespace orvel::edge::core::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class InternalServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may have stopped the server already, and the destructor stops it once more; a
    // repeated Stop skips the join, as the serving thread is no longer joinable.
    if (srv_) (void)srv_->Stop();
    srv_.reset();
  }

  // The component as the daemon builds it, and the routes later components add.
  void StartServer(std::chrono::milliseconds grace = kShutdownGrace) {
    srv_ = std::make_unique<InternalAPIServer>(b_, socket_, grace);
    auto g = b_.Router().Group("/t");
    g.GET("/ok", [](web::Context& c) { c.res.Json(200, {{"data", "fine"}}); });
    // A thrown string is answered with HTTP status 417, while the envelope's own code says 500.
    g.GET("/text", [](web::Context&) { throw std::string("plain text failure"); });
    g.GET("/not-found", [](web::Context&) { throw orvel::edge::server::HttpError(404, "task not found"); });
    g.GET("/large", [](web::Context&) {
      throw orvel::edge::server::HTTPErrorRequestEntityTooLarge("content is too large");
    });
    g.GET("/crash", [](web::Context&) { throw std::runtime_error("nil map write"); });
    // Holds its request for "s" seconds, which the query must give, or until release_ is set,
    // looked at every 10 ms. entered_ tells the test that the handler runs, finished_ that it got
    // to its end.
    g.GET("/slow", [this](web::Context& c) {
      entered_ = true;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(*c.req.Query("s")));
      while (std::chrono::steady_clock::now() < end && !release_) std::this_thread::sleep_for(10ms);
      finished_ = true;
      c.res.Json(200, {{"data", "slow"}});
    });
    // The answers the API server gives for ping and for unknown routes.
    b_.Router().GET("/api/_/ping", [](web::Context& c) { c.res.Json(200, {{"data", "pong"}}); });
    // Replaces the 503 answer that the constructor installed, so it has to come after the server
    // is built.
    b_.Router().NoRoute({[](web::Context&) { throw orvel::edge::server::HttpError(404, "404 page not found"); }});
    ASSERT_TRUE(srv_->Start());
    // Start reports success even when the socket could not be opened, so readiness is probed here:
    // up to 500 tries with 10 ms between them, ended by any answer, whatever its status.
    for (int i = 0; i < 500 && !Get("/api/_/ping"); ++i) std::this_thread::sleep_for(10ms);
  }

  // Returns the Result unchecked, since one test expects the connection to fail; an error status
  // such as 404 still counts as an answer.
  Result<HttpResponse> Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.url = "http://_" + path;
    req.headers = std::move(headers);
    req.timeout = 30s;
    return UnixHttpClient(socket_).Do(req);
  }

  orvel::testutil::ScratchDir scratch_{"internal-server"};
  std::string dir_ = scratch_.path();
  std::string socket_ = dir_ + "/core.sock";
  bootstrap::BootstrapImpl b_;
  std::unique_ptr<InternalAPIServer> srv_;
  std::atomic<bool> entered_{false}, finished_{false}, release_{false};
};

TEST_F(InternalServerTest, EveryFailureEndsInItsEnvelope) {
  StartServer();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/t/ok", 200, R"({"data":"fine"})"},
      {"/t/text", 417, R"({"error":{"code":500,"message":"plain text failure"}})"},
      {"/t/not-found", 404, R"({"error":{"code":404,"message":"task not found"}})"},
      {"/t/large", 413, R"({"error":{"code":413,"message":"content is too large"}})"},
      {"/api/v1/nope", 404, R"({"error":{"code":404,"message":"404 page not found"}})"},
      {"/api/_/ping", 200, R"({"data":"pong"})"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_THAT(r->Header("Content-Type"), HasSubstr("application/json")) << c.path;
  }
}

// The socket accepts while later phases still register routes: until the not-found
// answer is installed, a route not yet there answers 503 in the envelope, with when to
// come again.
TEST_F(InternalServerTest, RoutesNotYetRegisteredAnswer503) {
  // StartServer is not used here, because it would install the ping route and the 404 answer that
  // this test needs to be absent at first.
  srv_ = std::make_unique<InternalAPIServer>(b_, socket_);
  ASSERT_TRUE(srv_->Start());
  // No retry is needed: the socket is bound before Start returns, so the request waits there until
  // the serving thread takes it.
  auto early = Get("/api/_/ping");
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->status, 503);
  EXPECT_EQ(early->body, R"({"error":{"code":503,"message":"service is starting, try again later"}})");
  EXPECT_EQ(early->Header("Retry-After"), "2");

  // Routes are added while the server runs and hold from the next request on.
  b_.Router().GET("/api/_/ping", [](web::Context& c) { c.res.Json(200, {{"data", "pong"}}); });
  b_.Router().NoRoute({[](web::Context&) { throw orvel::edge::server::HttpError(404, "404 page not found"); }});
  EXPECT_EQ(Get("/api/_/ping")->status, 200);
  EXPECT_EQ(Get("/api/v1/nope")->status, 404);
}

TEST_F(InternalServerTest, UnexpectedFailureIsDumpedWithoutSecrets) {
  StartServer();
  orvel::testutil::CaptureFd out;
  auto r = Get("/t/crash", {{"Authorization", "Bearer sekrit-token"}, {"Cookie", "authorization-https=sekrit-cookie"},
                            {"X-Trace", "visible"}});
  const std::string dump = out.Stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  // The client gets a fixed text; the exception's own message appears only in the dump.
  EXPECT_EQ(r->body, R"({"message":"internal error"})");
  EXPECT_THAT(dump, HasSubstr("panic recovered:\n\nGET /t/crash HTTP/1.1\r\n"));
  EXPECT_THAT(dump, HasSubstr("nil map write"));
  // Shows that headers are dumped at all, without which the absence of "sekrit", part of both
  // credential values, would prove nothing.
  EXPECT_THAT(dump, HasSubstr("visible"));
  EXPECT_THAT(dump, Not(HasSubstr("sekrit")));
  // The server goes on serving.
  EXPECT_EQ(Get("/t/ok")->status, 200);
}

// Binding to a path that already exists fails with EADDRINUSE, so an answer here means the old
// file was removed first.
TEST_F(InternalServerTest, StaleSocketFileIsReplaced) {
  // A socket left by a crashed run, bound and never removed.
  ASSERT_TRUE(web::testutil::BindStaleSocket(socket_));

  StartServer();
  auto r = Get("/t/ok");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  struct stat st{};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Open to nginx's workers (their group), closed to everyone else.
  const group* front_end = ::getgrnam("www-data");
  ASSERT_NE(front_end, nullptr);
  // The mask drops the file type bits and keeps the permissions. The owner is whoever bound the
  // socket, so the check for uid 0 holds only when the test runs as root, and the group www-data
  // must exist.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, front_end->gr_gid);

  ASSERT_TRUE(srv_->Stop());
  EXPECT_FALSE(Get("/t/ok"));  // nothing listens after the stop
}

TEST_F(InternalServerTest, StopWaitsForARequestInProgress) {
  StartServer();
  // Starts as a failure, so a request that was never answered cannot pass for a success.
  Result<HttpResponse> answer = Fail(Error::New("not answered"));
  std::jthread client([&] { answer = Get("/t/slow?s=2"); });
  while (!entered_) std::this_thread::sleep_for(5ms);
  // The request lasts 2 seconds, well inside the grace of 5.
  ASSERT_TRUE(srv_->Stop());
  EXPECT_TRUE(finished_);  // the stop waited for it
  // The client thread writes the answer, so it may be read only after the join.
  client.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
}

TEST_F(InternalServerTest, StopGivesUpOnALongRequestAfterTheGrace) {
  StartServer();
  // 10 seconds outlast the grace of 5, so about half of the request is still to come when Stop
  // gives up; its result is ignored.
  std::jthread client([&] { (void)Get("/t/slow?s=10"); });
  while (!entered_) std::this_thread::sleep_for(5ms);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(srv_->Stop());
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(finished_);  // the stop went on without it
  // Half a second of slack below the 5 second grace.
  EXPECT_GE(waited, 4500ms);
  // Ends the handler's loop at its next look, so that the client thread, joined at the end of the
  // scope, need not wait out the 10 seconds.
  release_ = true;
}

}  // namespace
}  // namespace orvel::edge::core::server
