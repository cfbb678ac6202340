// Request bodies on a real socket: nothing of a body is read before a route wants it,
// the bodies held in memory share a budget (a share for each client, a part kept for
// privileged ones, refusals at once), a body's reading has an end in time beside the
// wait for each read, a body nobody reads is drained only after its answer and without a
// request slot, and an upload cut short says so.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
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

// Generous against a loaded machine, far below every wait these tests hold clients in.
constexpr auto kBodyPrompt = 5s;
constexpr uint64_t kKiB = 1024;

// Connections that a test holds open, closed when it ends.
struct BodyClients {
  std::vector<int> fds;
  ~BodyClients() {
    for (int fd : fds) ::close(fd);
  }
  int Open(const std::string& socket) {
    fds.push_back(ConnectRaw(socket));
    return fds.back();
  }
};

// Sends as much of `data` as the socket takes without waiting; how much that was.
size_t SendWithoutWaiting(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// A ping on a fresh connection, answered within kBodyPrompt.
bool PingAnsweredAtOnce(const std::string& socket) {
  HttpRequest req = Get("/ping");
  req.timeout = kBodyPrompt;
  auto r = UnixHttpClient(socket).Do(req);
  return r && r->status == 200;
}

std::string BodyHead(std::string_view method, std::string_view path, std::string_view type, std::string_view framing,
                     std::string_view extra = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: _\r\nContent-Type: {}\r\n{}\r\n{}\r\n", method, path, type, framing,
                     extra);
}

// One chunk of a chunked body.
std::string BodyChunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// The routes of these tests: a ping, an echo of a body read before the handler, a form
// read by its handler, a handler that reads nothing, and one that holds its body (read
// before it runs) until the test lets it go.
struct BodyRoutes {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::atomic<int> handled{0};  // requests that reached a handler of a route

  BodyRoutes() {
    router->GET("/ping", [](Context& c) { c.res.Json(200, {{"data", "pong"}}); });
    router->POST("/echo", [this](Context& c) {
      ++handled;
      c.res.Data(200, "text/plain", std::to_string(c.req.Body().size()));
    });
    router->POST("/ignore", [this](Context& c) {
      ++handled;
      c.res.Json(200, {{"data", "ignored"}});
    });
    router->POST("/hold", [this](Context& c) {
      ++handled;
      ++holding;
      while (!release && c.req.ctx.SleepFor(5ms)) {
      }
      --holding;
      c.res.Data(200, "text/plain", std::to_string(c.req.Body().size()));
    });
    // As the daemon's upload handlers do: a field read first, whose absence reads as a
    // bad name, then the file.
    router->POST("/upload", [this](Context& c) {
      ++handled;
      auto form = c.req.Form();
      const std::string name = form ? (*form)->Value("name").value_or("") : "";
      if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        c.res.Json(400, {{"error", {{"code", 400}, {"message", "invalid name: only a-z"}}}});
        return;
      }
      auto file = c.req.FormFile("file");
      c.res.Json(200, {{"data", file ? std::to_string((*file)->size) : file.error().message()}});
    });
  }
};

// Whatever a body is (its method, size, type, framing and pace), a request that no route
// takes is answered at once without its body being read, and its connection ends after
// the answer: twice as many such clients as the server has request slots, each holding
// most of its body back, hold no memory of the budget (a client then posts a body as
// large as its share) and no slot (a ping is answered).
TEST(BodyTest, ABodyThatNoRouteTakesIsAnsweredUnreadAndHoldsNothing) {
  BodyRoutes routes;
  ServerOptions opt;
  opt.max_connections = 4;
  opt.body_memory = {.total = 1024 * kKiB, .per_client = 512 * kKiB, .reserved = 0};
  opt.read_header_timeout = 60s;
  opt.read_body_timeout = 60s;  // the held clients could keep their connections while the test runs
  TestServer srv(routes.router, opt);
  const std::string multipart = "multipart/form-data; boundary=xyz";
  const std::string big(300 * kKiB, 'x');
  struct Case {
    const char* what;
    std::string head;
    std::string sent;   // of the body, sent at once
    std::string first;  // the answer's status line
  } cases[] = {
      {"OPTIONS of an upload route, 32 MB declared",
       BodyHead("OPTIONS", "/upload", "application/octet-stream", "Content-Length: 32000000"), big, "HTTP/1.1 404 "},
      {"OPTIONS, a form", BodyHead("OPTIONS", "/upload", multipart, "Content-Length: 60000"),
       "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nabc", "HTTP/1.1 404 "},
      {"a method no route takes there, JSON", BodyHead("PUT", "/echo", "application/json", "Content-Length: 1000000"),
       "{", "HTTP/1.1 404 "},
      {"an unknown path, chunked", BodyHead("POST", "/nothing", "application/json", "Transfer-Encoding: chunked"),
       BodyChunk(big), "HTTP/1.1 404 "},
      {"a path one slash away from a route, small", BodyHead("POST", "/echo/", "text/plain", "Content-Length: 100"),
       "x", "HTTP/1.1 307 "},
      {"DELETE with a body, slow", BodyHead("DELETE", "/hold", "application/octet-stream", "Content-Length: 70000"), "",
       "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyClients clients;
    std::vector<std::string> answers;
    for (int i = 0; i < 8; ++i) {
      int fd = clients.Open(srv.socket());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendRaw(fd, c.head));
      SendWithoutWaiting(fd, c.sent);
      // Answered without the rest of its body: the client sends nothing more.
      bool closed = false;
      const std::string got = RecvUntil(fd, "", kBodyPrompt, &closed);
      EXPECT_EQ(got.rfind(c.first, 0), 0u) << got.substr(0, 200);
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 200);
      EXPECT_TRUE(closed);
    }
    EXPECT_EQ(routes.handled, 0);
    EXPECT_TRUE(PingAnsweredAtOnce(srv.socket()));
  }
  // The budget is all there: a body of one client's whole share is taken.
  auto r = srv.client().Do({.method = "POST",
                            .url = "http://_/echo",
                            .headers = {{"Content-Type", "text/plain"}},
                            .body = std::string(512 * kKiB, 'e'),
                            .timeout = 20s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, std::to_string(512 * kKiB));
}

// The bodies held in memory share one budget: a client holds its share of it, clients
// that are not privileged leave the reserve to those that are, and beyond either the
// request is refused at once with 503 and Retry-After; a body larger than its client
// could ever be granted is refused with 413. A body of at most 64 KiB needs none of the
// budget. What a request held goes back when it ends.
TEST(BodyTest, BodiesHeldInMemoryShareABudgetWithAShareForEachClientAndAReserve) {
  BodyRoutes routes;
  ServerOptions opt;
  opt.body_memory = {.total = 1024 * kKiB, .per_client = 512 * kKiB, .reserved = 256 * kKiB};
  opt.answer_client = [](const Request& req) {
    return AnswerClient{.key = req.Header("X-Client"),
                        .rank = req.Header("X-Admin") == "1" ? Rank::kPrivileged : Rank::kOrdinary};
  };
  TestServer srv(routes.router, opt);
  const std::string kOwnShare =
      R"({"error":{"code":503,"message":"too many request bodies of this client, try again later"}})";
  const std::string kAll =
      R"({"error":{"code":503,"message":"too many request bodies at once, try again later"}})";
  const std::string kTooLarge = R"({"error":{"code":413,"message":"request body too large"}})";
  BodyClients clients;
  // A body of `kib` KiB of `client` to `path`, chunked when asked; its connection. The
  // server takes all of it: into memory, or to throw away after a refusal.
  auto post = [&](const std::string& client, bool admin, uint64_t kib, const std::string& path, bool chunked) {
    int fd = clients.Open(srv.socket());
    const std::string body(kib * kKiB, 'b');
    const std::string who = fmt::format("X-Client: {}\r\n{}", client, admin ? "X-Admin: 1\r\n" : "");
    if (chunked) {
      std::string req = BodyHead("POST", path, "text/plain", "Transfer-Encoding: chunked", who);
      for (size_t at = 0; at < body.size(); at += 16 * kKiB)
        req += BodyChunk(std::string_view(body).substr(at, 16 * kKiB));
      SendRaw(fd, req + "0\r\n\r\n");
    } else {
      SendRaw(fd, BodyHead("POST", path, "text/plain", fmt::format("Content-Length: {}", body.size()), who) + body);
    }
    return fd;
  };
  auto hold = [&](const std::string& client, bool admin, uint64_t kib) {
    const int before = routes.holding;
    post(client, admin, kib, "/hold", false);
    return WaitFor([&] { return routes.holding > before; });
  };
  auto refused = [&](const std::string& client, bool admin, uint64_t kib, bool chunked, const std::string& want,
                     std::string_view retry_after) {
    const std::string got = RecvUntil(post(client, admin, kib, "/echo", chunked), "}}", kBodyPrompt);
    EXPECT_TRUE(got.ends_with(want)) << got.substr(0, 300);
    EXPECT_EQ(got.find("Retry-After:") != std::string::npos, !retry_after.empty()) << got.substr(0, 300);
    if (!retry_after.empty()) {
      EXPECT_NE(got.find(fmt::format("Retry-After: {}\r\n", retry_after)), std::string::npos) << got.substr(0, 300);
    }
  };
  auto echoed = [&](const std::string& client, uint64_t kib, bool chunked) {
    const std::string want = std::to_string(kib * kKiB);
    const std::string got = RecvUntil(post(client, false, kib, "/echo", chunked), "\r\n\r\n" + want, kBodyPrompt);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 300);
    EXPECT_TRUE(got.ends_with(want)) << got.substr(0, 300);
  };

  ASSERT_TRUE(hold("a", false, 400));
  refused("a", false, 200, false, kOwnShare, "2");
  ASSERT_TRUE(hold("b", false, 300));
  // 700 KiB held: 68 more would pass what is open to clients that are not privileged.
  refused("c", false, 100, false, kAll, "2");
  refused("c", false, 100, true, kAll, "2");
  refused("d", false, 513, false, kTooLarge, "");  // more than any client's share
  echoed("c", 64, false);                          // within what every connection may hold
  echoed("c", 64, true);
  ASSERT_TRUE(hold("x", true, 300));  // the reserve is an administrator's
  refused("y", true, 100, false, kAll, "2");
  // The text fields of a form are held alike.
  const std::string field(100 * kKiB, 'v');
  const std::string form = "--xyz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + field + "\r\n--xyz--\r\n";
  const std::string got =
      testutil::RawExchange(srv.socket(),
                            BodyHead("POST", "/upload", "multipart/form-data; boundary=xyz",
                                     fmt::format("Content-Length: {}", form.size()), "X-Client: c\r\n") +
                                form,
                            "}}", kBodyPrompt);
  EXPECT_TRUE(got.ends_with(kAll)) << got.substr(0, 300);

  // What a request held goes back as it ends.
  routes.release = true;
  ASSERT_TRUE(WaitFor([&] { return routes.holding == 0; }));
  EXPECT_TRUE(WaitFor([&] {
    auto r = srv.client().Do({.method = "POST",
                              .url = "http://_/echo",
                              .headers = {{"X-Client", "c"}},
                              .body = std::string(500 * kKiB, 'c'),
                              .timeout = kBodyPrompt});
    return r && r->status == 200;
  }));
  echoed("a", 512, true);
  refused("e", false, 600, true, kTooLarge, "");  // found too large as it grows
}

// A body's reading ends in time, not only each wait for more of it: a client that sends
// a little now and then, each wait far shorter than the body time-out, is cut once it
// falls behind the body's pace, and told so (an in-memory body as a request body cut,
// an upload as an upload cut); one that keeps the pace is served, a pause within the
// grace included.
TEST(BodyTest, ABodyHasAnEndInTimeBesideTheWaitForEachRead) {
  BodyRoutes routes;
  ServerOptions opt;
  opt.read_body_timeout = 30s;
  opt.read_upload_timeout = 30s;
  opt.body_pace = {.bytes_per_second = 4000, .grace = 500ms};
  TestServer srv(routes.router, opt);
  const std::string part =
      "--xyz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nkey\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  const std::string end = "\r\n--xyz--\r\n";
  struct Case {
    const char* what;
    std::string path, type;
    size_t body_bytes;     // of the file, or of the whole body
    size_t step;           // bytes sent every 50 ms
    std::string want_end;  // the answer's end
  } cases[] = {
      {"a body read into memory, at a tenth of the pace", "/echo", "text/plain", 100000, 20,
       R"({"error":{"code":400,"message":"request body cut: i/o timeout"}})"},
      {"an upload, at a tenth of the pace", "/upload", "multipart/form-data; boundary=xyz", 100000, 20,
       R"({"error":{"code":400,"message":"upload cut: i/o timeout"}})"},
      {"a body read into memory, at four times the pace", "/echo", "text/plain", 6000, 800, "6000"},
      {"an upload, at four times the pace", "/upload", "multipart/form-data; boundary=xyz", 6000, 800,
       R"({"data":"6000"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool form = c.path == "/upload";
    const std::string body = form ? part + std::string(c.body_bytes, 'f') + end : std::string(c.body_bytes, 'f');
    int fd = ConnectRaw(srv.socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendRaw(
        fd, BodyHead("POST", c.path, c.type, fmt::format("Content-Length: {}", body.size()), "Connection: close\r\n")));
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      // Within the grace, a pause of its own first.
      std::this_thread::sleep_for(300ms);  // the client's pace, not a wait for an event
      for (size_t at = 0; at < body.size() && !stop; at += c.step) {
        if (!SendRaw(fd, std::string_view(body).substr(at, c.step))) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    bool closed = false;
    const std::string got = RecvUntil(fd, "", 20s, &closed);
    stop = true;
    sender.join();
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.ends_with(c.want_end)) << got;
    // Cut long before the body time-out, or served.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// The body's floor keeps to a recent window: an upload that sends most of its bytes at
// once (worth 100 s at the floor's pace) and then a byte every 100 ms, each wait far
// shorter than the upload's own, is cut once its grace is spent, not after the time its
// early bytes were due in.
TEST(BodyTest, AnUploadThatSentMuchAtOnceIsCutOnceItTrickles) {
  BodyRoutes routes;
  ServerOptions opt;
  opt.read_upload_timeout = 30s;
  opt.body_pace = {.bytes_per_second = 4000, .grace = 500ms};
  TestServer srv(routes.router, opt);
  const std::string head =
      "--xyz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nkey\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  const std::string burst(400 * 1000, 'f');
  const std::string end = "\r\n--xyz--\r\n";
  const size_t trickle = 1000;
  int fd = ConnectRaw(srv.socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendRaw(fd, BodyHead("POST", "/upload", "multipart/form-data; boundary=xyz",
                                   fmt::format("Content-Length: {}", head.size() + burst.size() + trickle + end.size()),
                                   "Connection: close\r\n") +
                              head + burst));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (size_t i = 0; i < trickle && !stop; ++i) {
      if (!SendRaw(fd, "f")) break;
      std::this_thread::sleep_for(100ms);  // the client's pace, not a wait for an event
    }
  });
  bool closed = false;
  const std::string got = RecvUntil(fd, "}}", 60s, &closed);
  stop = true;
  sender.join();
  ::close(fd);
  EXPECT_TRUE(got.ends_with(R"({"error":{"code":400,"message":"upload cut: i/o timeout"}})")) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A body that its route leaves unread is drained only after the answer is out: the
// client has its answer while it still holds its body back. While the rest is awaited
// the connection holds no request slot, so at the cap a waiting client's ping takes its
// place; a drained body leaves the connection to serve the next request.
TEST(BodyTest, ABodyNobodyReadsIsDrainedAfterItsAnswerWithoutHoldingASlot) {
  BodyRoutes routes;
  ServerOptions opt;
  opt.max_connections = 1;
  opt.max_unread_body_wait = 30s;  // only the eviction can end the drain early
  opt.read_body_timeout = 30s;
  TestServer srv(routes.router, opt);
  const std::string form = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                           std::string(1000, 'f') + "\r\n--xyz--\r\n";
  const std::string head =
      BodyHead("POST", "/ignore", "multipart/form-data; boundary=xyz", fmt::format("Content-Length: {}", form.size()));

  // Held back: the answer comes first, then a ping at the cap closes the draining one.
  int held = ConnectRaw(srv.socket());
  ASSERT_TRUE(SendRaw(held, head + form.substr(0, 100)));
  std::string got = RecvUntil(held, R"({"data":"ignored"})", kBodyPrompt);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(PingAnsweredAtOnce(srv.socket()));
  bool closed = false;
  RecvUntil(held, "", kBodyPrompt, &closed);
  EXPECT_TRUE(closed);
  ::close(held);

  // Sent on after the answer: drained, and the connection goes on.
  int fd = ConnectRaw(srv.socket());
  ASSERT_TRUE(SendRaw(fd, head + form.substr(0, 100)));
  got = RecvUntil(fd, R"({"data":"ignored"})", kBodyPrompt);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  ASSERT_TRUE(SendRaw(fd, form.substr(100) + "GET /ping HTTP/1.1\r\nHost: _\r\n\r\n"));
  got = RecvUntil(fd, R"({"data":"pong"})", kBodyPrompt);
  EXPECT_TRUE(got.ends_with(R"({"data":"pong"})")) << got;
  ::close(fd);
}

// An upload whose client pauses longer than the body time-out but within the upload's
// wait is taken; one that pauses past it is answered as cut, not as what the handler
// makes of the fields it could not read; one whose client goes gets no answer.
TEST(BodyTest, AnUploadWaitsItsOwnTimeAndOneCutShortSaysSo) {
  BodyRoutes routes;
  ServerOptions opt;
  opt.read_body_timeout = 100ms;
  opt.read_upload_timeout = 1500ms;
  opt.body_pace.bytes_per_second = 0;
  TestServer srv(routes.router, opt);
  const std::string part =
      "--xyz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nkey\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nabc";
  const std::string end = "def\r\n--xyz--\r\n";
  const std::string head = BodyHead("POST", "/upload", "multipart/form-data; boundary=xyz",
                                    fmt::format("Content-Length: {}", part.size() + end.size()));
  struct Case {
    const char* what;
    std::function<void(int fd)> then;  // after the head and the first part
    std::string want;                  // the answer's end; "": none, the connection closed
  } cases[] = {
      {"a pause longer than a body's wait",
       [&](int fd) {
         std::this_thread::sleep_for(400ms);  // the client's pause, not a wait for an event
         SendRaw(fd, end);
       },
       R"({"data":"6"})"},
      {"a pause past the upload's wait", [](int) {},
       R"({"error":{"code":400,"message":"upload cut: i/o timeout"}})"},
      {"a client that goes", [](int fd) { ::shutdown(fd, SHUT_WR); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ConnectRaw(srv.socket());
    ASSERT_TRUE(SendRaw(fd, head + part));
    c.then(fd);
    bool closed = false;
    const std::string got = RecvUntil(fd, c.want.empty() ? "" : c.want, 10s, &closed);
    ::close(fd);
    if (c.want.empty()) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.ends_with(c.want)) << got;
    }
  }
}

}  // namespace
}  // namespace orvel::edge::web
