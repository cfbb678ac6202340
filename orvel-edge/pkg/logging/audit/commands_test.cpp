// The "audit" commands and the audit service inside the daemon, run as the real program
// on a simulated device.
#include "orvel-edge/pkg/logging/audit/commands.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::audit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDevice;
using platform::testutil::WaitForFileText;
using ::testing::HasSubstr;

// -1 lies outside the range of a normal exit status, so it marks a program that gave none.
struct Ran {
  int code = -1;
  std::string out{};
};

// Runs the program to its end, for at most 60 seconds. A failed start puts its error text in
// `out`, where a failing check on the output will show it.
Ran RunEdge(std::vector<std::string> args) {
  std::vector<std::string> argv = {SimDevice::BinDir() + "/orvel-edge"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Start({.argv = argv});
  if (!p) return {.code = -1, .out = p.error().message()};
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 60s});
  return {e.exit_code, p->out()};
}

// A program that runs until the test stops it with SIGTERM.
class Running {
 public:
  // Output is discarded and the log sent to a file on the simulated device, which the tests can
  // wait on and search while the program runs.
  Running(const SimDevice& dev, std::vector<std::string> args) : log_(dev.Path("/var/log/test-run.log")) {
    std::vector<std::string> argv = {SimDevice::BinDir() + "/orvel-edge"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--log-file", log_});
    auto p = Process::Start({.argv = argv, .output = Process::Output::kDiscard});
    // A constructor cannot return a failure, so a failed start leaves proc_ empty and started()
    // reports it.
    if (p) proc_.emplace(std::move(*p));
  }
  // Stops the program also when a test leaves early through a fatal assertion.
  ~Running() { (void)Stop(); }
  bool started() const { return proc_.has_value(); }
  const std::string& log() const { return log_; }
  // The process is forgotten once it has been waited for, so a second call, such as the
  // destructor's after an explicit Stop, returns -1 without sending a signal.
  int Stop() {
    if (!proc_) return -1;
    (void)proc_->Signal(SIGTERM);
    int code = proc_->Wait({.deadline = Process::Clock::now() + 30s}).exit_code;
    proc_.reset();
    return code;
  }

 private:
  std::string log_;
  std::optional<Process> proc_;
};

// Makes a client for each call, so no connection carries over from one request to the next. A
// failed exchange is recorded as a test failure and yields an empty response, which lets the
// caller go on to its own checks.
HttpResponse Call(const std::string& socket, std::string method, std::string path, std::string body = "") {
  UnixHttpClient client(socket);
  HttpRequest req;
  req.method = std::move(method);
  req.url = "http://_" + path;
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 30s;
  auto r = client.Do(req);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : HttpResponse{};
}

// This json type sorts its keys, so "detail" goes out ahead of "message", unlike in the posting
// client's encoding; the service takes either order.
std::string Record(std::string_view id, std::string_view message) {
  return json{{"auditId", id}, {"source", "tester"}, {"sourceIp", ""}, {"message", message}, {"detail", ""}}.dump();
}

TEST(AuditBannerTest, BoxesTheTwoWordsBetweenLinesOfAsterisks) {
  const std::string b = Banner();
  EXPECT_EQ(b.size(), 686u);
  const std::string stars(85, '*');
  EXPECT_EQ(b.rfind("\n" + stars + "\n" + stars + "\n", 0), 0u);
  // The third of the four rows, the only one with letters. The ten spaces between "x" and "A" are
  // the box that parts the words.
  EXPECT_THAT(b, HasSubstr("|  Q  |  u  |  a  |  r  |  r  |  i  |  x  |          |  A  |  u  |  d  |  i  |  t  |\n"));
  EXPECT_THAT(b, ::testing::EndsWith("|\n\n" + stars + "\n" + stars + "\n"));
}

// Nothing listens on this device's socket, so the first run fails at the request and logs the URL,
// whose limit=10 shows the default count. The second run is refused by the parser and makes no
// request.
TEST(AuditCommandTest, LsWithoutAServiceOrWithTooManyArguments) {
  SimDevice dev;
  Ran none = RunEdge({"audit", "ls"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.out, ::testing::ContainsRegex("ERROR\\[[^]]+\\] <aduit> do request failed.\\(error:"));
  EXPECT_THAT(none.out, HasSubstr("audits?limit=10"));

  Ran two = RunEdge({"audit", "ls", "1", "2"});
  EXPECT_EQ(two.code, 1);
  EXPECT_THAT(two.out, ::testing::EndsWith("accepts at most 1 arg(s), received 2\n"));
}

TEST(AuditCommandTest, DaemonServesAloneAndLsPrintsItsAnswer) {
  SimDevice dev;
  const std::string ready = dev.Path("/tmp/.qxe_core_audit.ready");
  Running daemon(dev, {"audit", "daemon"});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(WaitForFileText(daemon.log(), "Quarrix Audit Service is Ready")) << dev.ReadFile("/var/log/test-run.log");
  ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::exists(ready); }, 60s));
  // The marker has no content; its existence is the signal, which is why the wait above comes
  // first.
  EXPECT_EQ(dev.ReadFile("/tmp/.qxe_core_audit.ready"), "");
  const std::string sock = dev.Path("/run/orvel-edge/audit.sock");

  // A stream opened before the post receives it.
  UnixHttpClient client(sock);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::mutex mu;
  std::string streamed;
  // The thread has its own copy of the context but shares `mu` and `streamed` by reference, so it
  // must be joined before they go out of scope.
  std::thread reader([&, ctx = ctx] {
    HttpRequest req;
    req.url = "http://_/audits?monitor";
    (void)client.Stream(req, ctx, [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      streamed.append(chunk);
      return true;
    });
  });
  // Polls for up to 20 seconds, as chunks arrive on the reader's thread. Searching the whole text
  // collected so far also finds a message split across chunks.
  auto stream_has = [&](std::string_view s) {
    return testutil::WaitFor([&] {
      std::lock_guard lock(mu);
      return streamed.find(s) != std::string::npos;
    }, 20s);
  };
  // The greeting shows that the stream is open, so the post below cannot come too early for it.
  ASSERT_TRUE(stream_has(": connected"));

  ASSERT_EQ(Call(sock, "POST", "/audits", Record("AA10", "Account bob be locked.")).status, 200);
  Ran one = RunEdge({"audit", "ls", "1"});
  EXPECT_EQ(one.code, 0);
  json list = json::parse(one.out);
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["limit"], 1);
  EXPECT_EQ(list["data"][0]["message"], "Account bob be locked.");
  EXPECT_EQ(list["data"][0]["source"], "tester");
  EXPECT_TRUE(stream_has("\"message\":\"Account bob be locked.\""));
  // The monitor stream stays open until it is cancelled, so the join has to come after this.
  cancel();
  reader.join();

  for (const char* user : {"u1", "u2", "u3"}) {
    ASSERT_EQ(Call(sock, "POST", "/audits", Record("AA04", fmt::format("Account {} be created.", user))).status, 200);
  }
  Ran three = RunEdge({"audit", "ls", "3"});
  EXPECT_EQ(three.code, 0);
  // Two separate requests can be compared byte for byte because nothing is posted between them.
  EXPECT_EQ(three.out, Call(sock, "GET", "/audits?limit=3").body + "\n");  // as received, ended as a line
  // "many" is no integer, so the default of 10 is sent.
  EXPECT_EQ(json::parse(RunEdge({"audit", "ls", "many"}).out)["limit"], 10);
  Ran negative = RunEdge({"audit", "ls", "-1"});
  // "-1" is an integer and gets as far as the service, which refuses it; the command turns that
  // 400 into exit status 1.
  EXPECT_EQ(negative.code, 1);
  EXPECT_THAT(negative.out, ::testing::ContainsRegex("ERROR\\[[^]]+\\] <aduit> do request failed.\\(return code:400\\)\n"));

  // Its router is its own: only the audit routes answer.
  EXPECT_EQ(Call(sock, "GET", "/api/v1/core-db").status, 404);

  // Stopped before the log is read, so that the closing lines checked below have been written.
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string text = dev.ReadFile("/var/log/test-run.log");
  EXPECT_THAT(text, HasSubstr(Banner()));
  EXPECT_THAT(text, HasSubstr("PHASE: base(1/1) is starting)"));
  EXPECT_THAT(text, HasSubstr("SERVICE:audit(1/1) is started"));
  // `sock` is an absolute path with a slash of its own, so the logged text has two in a row.
  EXPECT_THAT(text, HasSubstr("<audit> listening and serving HTTP on unix:/" + sock));
  EXPECT_THAT(text, HasSubstr("<aduit> bye bye\n"));
  // The stop asked for is no failure.
  EXPECT_THAT(text, ::testing::ContainsRegex("INFO\\[[^]]+\\] <audit> http: Server closed\n"));
}

// The record is posted through the core socket alone and then read through both. A total of 1 on
// each shows that they reach the same records and that the post was stored once.
TEST(AuditCommandTest, InsideTheDaemonBothSocketsAnswerTheSameRoutes) {
  SimDevice dev;
  Running daemon(dev, {"daemon"});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(WaitForFileText(daemon.log(), "TQX is Ready")) << dev.ReadFile("/var/log/test-run.log");
  const std::string audit_sock = dev.Path("/run/orvel-edge/audit.sock");
  const std::string core_sock = dev.Path("/run/orvel-edge/core.sock");

  ASSERT_EQ(Call(core_sock, "POST", "/audits", Record("MA05", "Device reboot")).status, 200);
  for (const std::string& sock : {audit_sock, core_sock}) {
    HttpResponse list = Call(sock, "GET", "/audits?names=deviceReboot");
    EXPECT_EQ(list.status, 200) << sock;
    EXPECT_EQ(json::parse(list.body)["total"], 1) << sock;
    EXPECT_EQ(Call(sock, "GET", "/audits/profile").status, 200) << sock;
    EXPECT_EQ(Call(sock, "GET", "/audits/configuration").status, 200) << sock;
    // The stand-alone service answers 404 for this route; here both sockets serve it.
    EXPECT_EQ(Call(sock, "GET", "/api/v1/core-db").status, 200) << sock;
    // Both serve the recovery envelope for the audit routes.
    HttpResponse bad = Call(sock, "GET", "/audits?limit=-1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":{"code":400,"message":"Limit is not positive"}})");
  }
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace orvel::edge::audit
