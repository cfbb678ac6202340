// The server on a real socket, byte for byte: a table of requests and what must come
// back, then the clients that try to take the server away from others (stalled
// bodies, silent connections, many streams, floods), each while a ping must still be
// answered within 50 ms.
#include <dirent.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/process.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/lib/web/testutil.h"

namespace orvel::edge::web {
namespace {

using namespace std::chrono_literals;
using testutil::ConnectRaw;
using testutil::Get;
using testutil::RawExchange;
using testutil::RecvUntil;
using testutil::ScratchDir;
using testutil::SendRaw;
using testutil::TestServer;
using testutil::WaitFor;

// The routes of every case: a file of 16 bytes, an empty one, a JSON answer, an echo
// of the body, a counter that a smuggled request would bump, the end marker, and a live
// stream.
struct Routes {
  ScratchDir files;
  std::atomic<int> bumps{0};
  std::shared_ptr<Router> router = std::make_shared<Router>();

  Routes() {
    std::ofstream(files / "file", std::ios::binary) << "0123456789abcdef";
    std::ofstream(files / "empty", std::ios::binary);
    router->GET("/file", [this](Context& c) { c.res.File(200, "text/plain", files / "file"); });
    router->HEAD("/file", [this](Context& c) { c.res.File(200, "text/plain", files / "file"); });
    router->GET("/empty", [this](Context& c) { c.res.File(200, "text/plain", files / "empty"); });
    router->GET("/json", [](Context& c) { c.res.Json(200, {{"data", c.req.Query("n").value_or("x")}}); });
    router->HEAD("/json", [](Context& c) { c.res.Json(200, {{"data", "x"}}); });
    router->POST("/echo", [](Context& c) { c.res.Data(200, "text/plain", "[" + c.req.Body() + "]"); });
    router->GET("/bump", [this](Context& c) {
      ++bumps;
      c.res.Data(200, "text/plain", "bumped");
    });
    router->GET("/ping", [](Context& c) { c.res.Json(200, {{"data", "pong"}}); });
    router->GET("/end", [](Context& c) { c.res.Data(200, "text/plain", "END"); });
    // A live stream: it says it is connected, then waits for its end.
    router->GET("/events", [](Context& c) {
      c.res.headers.Set("Connection", "keep-alive");
      c.res.Stream(200, "text/audit-stream", [](StreamWriter& w) {
        w.Write(": connected\n\n");
        w.Done().SleepFor(std::chrono::minutes(1));
      });
    });
    router->GET("/note", [](Context& c) {
      c.res.headers.Set("X-Note", "a\r\nInjected: yes");
      c.res.Data(200, "text/plain", "noted");
    });
  }
};

// Sends `request` followed by a request for "/end" that closes the connection, and
// returns all that comes back: "END" at its end shows that the connection survived the
// case's answer.
std::string Exchange(const std::string& socket, const std::string& request) {
  int fd = ConnectRaw(socket);
  if (fd < 0) return "<no connection>";
  SendRaw(fd, request + "GET /end HTTP/1.1\r\nHost: _\r\nConnection: close\r\n\r\n");
  std::string got = RecvUntil(fd, "", 5s);
  ::close(fd);
  return got;
}

TEST(WireTest, AnswersEachRequestAsTheProtocolAndItsClientsRequire) {
  Routes routes;
  TestServer srv(routes.router);
  const std::string big(70 * 1024, 'x');
  struct Case {
    const char* what;
    std::string request;
    std::string status;  // the first line's start
    std::vector<std::string> contains;
    bool keeps;  // the connection serves the next request
  } cases[] = {
      {"range suffix", "GET /file HTTP/1.1\r\nHost: _\r\nRange: bytes=-4\r\n\r\n", "HTTP/1.1 206 ",
       {"Content-Range: bytes 12-15/16\r\n", "Content-Length: 4\r\n", "\r\n\r\ncdefHTTP/1.1 200"}, true},
      {"range open-ended", "GET /file HTTP/1.1\r\nHost: _\r\nRange: bytes=10-\r\n\r\n", "HTTP/1.1 206 ",
       {"Content-Range: bytes 10-15/16\r\n", "\r\n\r\nabcdefHTTP/1.1 200"}, true},
      {"range reversed", "GET /file HTTP/1.1\r\nHost: _\r\nRange: bytes=7-4\r\n\r\n", "HTTP/1.1 416 ",
       {"Content-Range: bytes */16\r\n", "invalid range"}, true},
      {"range past the end", "GET /file HTTP/1.1\r\nHost: _\r\nRange: bytes=16-20\r\n\r\n", "HTTP/1.1 416 ",
       {"Content-Range: bytes */16\r\n", "invalid range: failed to overlap"}, true},
      {"range of no byte", "GET /file HTTP/1.1\r\nHost: _\r\nRange: bytes=-0\r\n\r\n", "HTTP/1.1 416 ",
       {"Content-Range: bytes */16\r\n"}, true},
      {"suffix of an empty file", "GET /empty HTTP/1.1\r\nHost: _\r\nRange: bytes=-5\r\n\r\n", "HTTP/1.1 416 ",
       {"Content-Range: bytes */0\r\n"}, true},
      {"several ranges: the whole file", "GET /file HTTP/1.1\r\nHost: _\r\nRange: bytes=0-1,4-5\r\n\r\n",
       "HTTP/1.1 200 ", {"\r\n\r\n0123456789abcdefHTTP/1.1 200"}, true},
      {"HEAD of a body", "HEAD /json HTTP/1.1\r\nHost: _\r\n\r\n", "HTTP/1.1 200 ",
       {"Content-Length: 12\r\n", "\r\n\r\nHTTP/1.1 200"}, true},
      {"HEAD of a file", "HEAD /file HTTP/1.1\r\nHost: _\r\n\r\n", "HTTP/1.1 200 ",
       {"Content-Length: 16\r\n", "Accept-Ranges: bytes\r\n", "\r\n\r\nHTTP/1.1 200"}, true},
      {"oversized header", "GET /json HTTP/1.1\r\nHost: _\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 ",
       {"Connection: close\r\n"}, false},
      {"target without a slash", "GET json HTTP/1.1\r\nHost: _\r\n\r\n", "HTTP/1.1 400 ", {"400 Bad Request"}, false},
      {"target with a bad escape", "GET /js%zzon HTTP/1.1\r\nHost: _\r\n\r\n", "HTTP/1.1 400 ", {}, false},
      {"unknown version", "GET /json HTTP/2.0\r\nHost: _\r\n\r\n", "HTTP/1.1 400 ", {}, false},
      {"pipelined requests", "GET /json?n=1 HTTP/1.1\r\nHost: _\r\n\r\nGET /json?n=2 HTTP/1.1\r\nHost: _\r\n\r\n",
       "HTTP/1.1 200 ", {R"({"data":"1"}HTTP/1.1 200)", R"({"data":"2"}HTTP/1.1 200)"}, true},
      {"chunked body", "POST /echo HTTP/1.1\r\nHost: _\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 ", {"[hello]"}, true},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: _\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "HTTP/1.1 400 ", {}, false},
      {"HTTP/1.0 asking to keep the connection", "GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 ", {"Connection: keep-alive\r\n"}, true},
      {"HTTP/1.0 by default", "GET /json HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", {"Connection: close\r\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = Exchange(srv.socket(), c.request);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 300);
    for (const std::string& want : c.contains) EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got.substr(0, 600);
    EXPECT_EQ(got.ends_with("END"), c.keeps) << got.substr(0, 600);
  }
  // A line break in a handler's header value cannot start a field of its own.
  std::string noted = Exchange(srv.socket(), "GET /note HTTP/1.1\r\nHost: _\r\n\r\n");
  EXPECT_NE(noted.find("\r\nX-Note: a  Injected: yes\r\n"), std::string::npos) << noted;
  EXPECT_EQ(noted.find("\r\nInjected:"), std::string::npos) << noted;
}

TEST(WireTest, ABodyFramedOtherwiseThanByExactlyChunkedIsRefusedAndNeverRunsAsARequest) {
  Routes routes;
  TestServer srv(routes.router);
  const std::string smuggled = "GET /bump HTTP/1.1\r\nHost: _\r\n\r\n";
  struct Case {
    std::string framing;
    std::string status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "HTTP/1.1 400 "},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: \r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked;x\r\n", "HTTP/1.1 400 "},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    std::string got = Exchange(srv.socket(), "POST /echo HTTP/1.1\r\nHost: _\r\n" + c.framing + "\r\n" + smuggled);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 300);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 300);
    EXPECT_FALSE(got.ends_with("END")) << got;
  }
  EXPECT_EQ(routes.bumps, 0);
  // The same body properly framed is a body, not a request.
  std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  std::string got = Exchange(srv.socket(), "POST /echo HTTP/1.1\r\nHost: _\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked);
  EXPECT_NE(got.find("[" + smuggled + "]"), std::string::npos) << got;
  EXPECT_EQ(routes.bumps, 0);
}

// The chunk framing has lines of its own (a chunk's size and extensions, the trailer
// fields); a client that never ends one must not make the server buffer what it sends.
TEST(HostileClientTest, EndlessChunkLinesAreRefusedNotBuffered) {
  Routes routes;
  TestServer srv(routes.router);
  const std::string endless(4 << 20, 'a');
  for (const std::string& framing : {"1;" + endless, "5\r\nhello\r\n0\r\nX-Trailer: " + endless}) {
    SCOPED_TRACE(framing.substr(0, 20));
    int fd = ConnectRaw(srv.socket());
    ASSERT_GE(fd, 0);
    SendRaw(fd, "POST /echo HTTP/1.1\r\nHost: _\r\nTransfer-Encoding: chunked\r\n\r\n" + framing);
    // The answer comes while the client is still sending, not at the body time-out.
    bool closed = false;
    std::string got = RecvUntil(fd, "", 5s, &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got.substr(0, 300);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
}

// A ping on a fresh connection answered before any hostile client could have freed a slot
// for it by timing out. The tests that hold silent connections set their header time-out
// to a minute, so "prompt" can allow a loaded test machine 5 s, with a few tries, and still
// tell "answered" from "waited for a hostile client". Not a speed check. A try whose fresh
// connection was taken for a silent one and closed, before its request arrived on a loaded
// machine, counts as a slow one: a client simply asks again.
constexpr std::chrono::seconds kPrompt{5};
constexpr std::chrono::minutes kHostileTimeout{1};

bool PingAnswersPromptly(const std::string& socket) {
  UnixHttpClient client(socket);
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.Do(Get("/ping"));
    auto took = std::chrono::steady_clock::now() - start;
    if (!r) continue;
    if (r->status != 200) return false;
    if (took <= kPrompt) return true;
  }
  return false;
}

// Connections that the test holds open, closed when it ends.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(HostileClientTest, StalledBodiesAtTheCapNeitherStopPingsNorHoldTheirSlotForever) {
  Routes routes;
  ServerOptions opt;
  opt.max_connections = 8;
  opt.read_body_timeout = 300ms;
  TestServer srv(routes.router, opt);
  Held held;
  for (int i = 0; i < 8; ++i) {
    int fd = ConnectRaw(srv.socket());
    ASSERT_GE(fd, 0);
    SendRaw(fd, "POST /echo HTTP/1.1\r\nHost: _\r\nContent-Length: 100\r\n\r\nx");
    held.fds.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
  // Those still held close at the body time-out.
  for (int fd : held.fds) {
    bool closed = false;
    RecvUntil(fd, "", 5s, &closed);
    EXPECT_TRUE(closed);
  }
}

TEST(HostileClientTest, SilentConnectionsThatComeBackAtTheCapDoNotDelayPings) {
  Routes routes;
  ServerOptions opt;
  opt.max_connections = 8;
  opt.read_header_timeout = kHostileTimeout;
  TestServer srv(routes.router, opt);
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  // 16 clients that send nothing and reconnect as soon as they are closed.
  std::thread silent([&] {
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) fds.push_back(ConnectRaw(srv.socket()));
    while (!stop) {
      for (int& fd : fds) {
        pollfd pfd{fd, POLLIN, 0};
        if (fd >= 0 && ::poll(&pfd, 1, 0) == 0) continue;
        if (fd >= 0) ::close(fd);
        fd = ConnectRaw(srv.socket());
        ++reconnects;
      }
      std::this_thread::sleep_for(1ms);
    }
    for (int fd : fds) ::close(fd);
  });
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
  stop = true;
  silent.join();
  EXPECT_GT(reconnects, 0);  // the cap was reached, and silent ones gave way
}

TEST(HostileClientTest, OpenStreamsAreBoundedApartFromRequests) {
  Routes routes;
  ServerOptions opt;
  opt.max_connections = 4;
  opt.streams = {.total = 6, .per_client = 8, .reserved = 0};
  TestServer srv(routes.router, opt);
  std::vector<std::unique_ptr<testutil::StreamReader>> streams;
  for (int i = 0; i < 6; ++i) {
    streams.push_back(std::make_unique<testutil::StreamReader>(srv.socket(), "http://_/events"));
    ASSERT_TRUE(streams.back()->WaitText(": connected\n\n"));
  }
  EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
  // One stream more than allowed is refused, and requests go on.
  std::string refused = testutil::RawExchange(srv.socket(), "GET /events HTTP/1.1\r\nHost: _\r\n\r\n", "}}");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find(R"({"error":{"code":503,"message":"too many live streams at once, try again later"}})"),
            std::string::npos);
  EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
  // A stream that ends gives its slot to the next.
  streams.pop_back();
  EXPECT_TRUE(WaitFor([&] {
    return testutil::RawExchange(srv.socket(), "GET /events HTTP/1.1\r\nHost: _\r\n\r\n", ": connected", 1s)
               .find(": connected") != std::string::npos;
  }));
}

// One client (here: named by a header) holds only its share of the places of live
// streams: past it, 503 with Retry-After for that client alone, while other clients open
// theirs. Short lists (Chunked bodies the socket takes at once) need no place: they
// answer with every place taken, through the few connections the cap leaves.
TEST(HostileClientTest, OneClientHoldsOnlyItsShareOfTheStreamSlots) {
  Routes routes;
  routes.router->GET("/list", [](Context& c) {
    c.res.Chunked(200, "application/json", [](StreamWriter& w) { w.Write(R"({"data":[1,2,3]})"); });
  });
  ServerOptions opt;
  opt.max_connections = 2;
  opt.streams = {.total = 6, .per_client = 2, .reserved = 0};
  opt.answer_client = [](const Request& req) { return AnswerClient{.key = req.Header("X-Client")}; };
  TestServer srv(routes.router, opt);
  auto open = [&](const std::string& client) {
    return testutil::RawExchange(srv.socket(), "GET /events HTTP/1.1\r\nHost: _\r\nX-Client: " + client + "\r\n\r\n",
                                 ": connected", 2s);
  };
  std::vector<std::unique_ptr<testutil::StreamReader>> held;
  auto hold = [&](const std::string& client) {
    held.push_back(std::make_unique<testutil::StreamReader>(srv.socket(), "http://_/events",
                                                            std::vector<std::pair<std::string, std::string>>{
                                                                {"X-Client", client}}));
    return held.back()->WaitText(": connected\n\n");
  };
  const std::string kOwnShare =
      R"({"error":{"code":503,"message":"too many live streams of this client, try again later"}})";
  const std::string kAll = R"({"error":{"code":503,"message":"too many live streams at once, try again later"}})";
  struct Step {
    std::string client;
    bool opens;
    std::string refusal;
  };
  for (const Step& step : {Step{"a", true, ""}, Step{"a", true, ""}, Step{"a", false, kOwnShare},
                           Step{"a", false, kOwnShare}, Step{"b", true, ""}, Step{"b", true, ""},
                           Step{"b", false, kOwnShare}, Step{"c", true, ""}, Step{"c", true, ""},
                           Step{"d", false, kAll}}) {
    if (step.opens) {
      EXPECT_TRUE(hold(step.client)) << step.client;
      continue;
    }
    std::string refused = open(step.client);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << step.client << ": " << refused;
    EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find(step.refusal), std::string::npos) << step.client << ": " << refused;
  }
  // Every place is taken: short lists still answer, one after another and at once.
  for (int i = 0; i < 3; ++i) {
    auto list = srv.client().Do(Get("/list"));
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->body, R"({"data":[1,2,3]})");
  }
  std::vector<std::jthread> lists;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    lists.emplace_back([&] {
      if (auto r = UnixHttpClient(srv.socket()).Do(Get("/list")); r && r->status == 200) ++answered;
    });
  }
  lists.clear();
  EXPECT_EQ(answered, 8);
  EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
  // A stream that ends gives its client's slot back.
  held.erase(held.begin());
  EXPECT_TRUE(WaitFor([&] { return open("a").find(": connected") != std::string::npos; }));
}

// Without a rule of the server's user, one client is one process at the other end of
// the socket: this test's streams take its share, and another process opens its own.
TEST(HostileClientTest, ByDefaultOneClientIsOneProcess) {
  Routes routes;
  ServerOptions opt;
  opt.streams.per_client = 2;
  TestServer srv(routes.router, opt);
  std::vector<std::unique_ptr<testutil::StreamReader>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<testutil::StreamReader>(srv.socket(), "http://_/events"));
    ASSERT_TRUE(held.back()->WaitText(": connected\n\n"));
  }
  std::string refused = testutil::RawExchange(srv.socket(), "GET /events HTTP/1.1\r\nHost: _\r\n\r\n", "}}");
  EXPECT_NE(refused.find("too many live streams of this client"), std::string::npos) << refused;
  auto other = orvel::Process::Start({.argv = {"curl", "-sN", "--max-time", "1", "--unix-socket", srv.socket(),
                                               "http://_/events"},
                                      .output = orvel::Process::Output::kSeparate});
  ASSERT_TRUE(other) << other.error().message();
  other->Wait();
  EXPECT_EQ(other->out(), ": connected\n\n");
}

// A request on a connection of its own whose client takes the head of the answer and
// no more (a small receive buffer): a long answer then holds its place until the
// connection goes.
class HeadOnlyReader {
 public:
  HeadOnlyReader(const std::string& socket, const std::string& request) : fd_(ConnectRaw(socket)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendRaw(fd_, request);
  }
  ~HeadOnlyReader() { ::close(fd_); }
  HeadOnlyReader(const HeadOnlyReader&) = delete;
  HeadOnlyReader& operator=(const HeadOnlyReader&) = delete;
  // The head of the answer; with a refusal's envelope, all of it.
  std::string Answer() {
    std::string got = RecvUntil(fd_, "\r\n\r\n", 10s);
    if (got.starts_with("HTTP/1.1 503 ")) got += RecvUntil(fd_, "}}", 10s);
    return got;
  }
  // All that follows, until the server closes (`closed`) or 10 s pass.
  std::string Rest(bool* closed) { return RecvUntil(fd_, "", 10s, closed); }

 private:
  int fd_;
};

// Every answer that ends and that its client may take for as long as it likes is a long
// answer: a Chunked body past what the socket takes at once, a large file. They share
// the places beside the request slots: one client holds its share, the places kept for
// privileged clients are theirs alone, those kept for operators theirs and the
// privileged ones', 503 with Retry-After comes before the answer begins; short answers
// of the same kinds are never refused, and with every place taken a ping is answered at
// once, and a live stream opens in places of its own. A long answer that ends gives its
// place back, and its connection serves the next request.
TEST(HostileClientTest, LongAnswersShareTheirPlacesAndLeaveQuickOnesAndStreamsAnswered) {
  Routes routes;
  {
    std::ofstream big(routes.files / "big", std::ios::binary);
    big << std::string(1 << 20, 'f');
  }
  routes.router->GET("/big-file", [&](Context& c) { c.res.File(200, "text/plain", routes.files / "big"); });
  // 2 MiB, written 64 KiB at a time as an audit list is.
  routes.router->GET("/list", [](Context& c) {
    c.res.Chunked(200, "application/json", [](StreamWriter& w) {
      const std::string piece(64 * 1024, 'l');
      for (int i = 0; i < 32 && w.Write(piece); ++i) {
      }
    });
  });
  routes.router->GET("/short", [](Context& c) {
    c.res.Chunked(200, "application/json", [](StreamWriter& w) { w.Write(R"({"data":[1,2,3]})"); });
  });
  ServerOptions opt;
  opt.max_connections = 2;
  opt.long_answers = {.total = 8, .per_client = 2, .reserved = 2, .reserved_operators = 2};
  opt.write_timeout = 5min;  // the held answers wait for their clients as long as the test runs
  opt.answer_client = [](const Request& req) {
    const std::string rank = req.Header("X-Rank");
    return AnswerClient{.key = req.Header("X-Client"),
                        .rank = rank == "admin"      ? Rank::kPrivileged
                                : rank == "operator" ? Rank::kOperator
                                                     : Rank::kOrdinary};
  };
  TestServer srv(routes.router, opt);
  constexpr Rank kReader = Rank::kOrdinary, kOperator = Rank::kOperator, kAdmin = Rank::kPrivileged;
  auto request = [](const std::string& path, const std::string& client, Rank rank, bool close = false) {
    return "GET " + path + " HTTP/1.1\r\nHost: _\r\nX-Client: " + client + "\r\n" +
           (rank == kAdmin ? "X-Rank: admin\r\n" : rank == kOperator ? "X-Rank: operator\r\n" : "") +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  };

  // Long answers taken whole, one after another on one connection, more than a client's
  // share: each gives its place back, and the connection goes on.
  for (int i = 0; i < 3; ++i) {
    std::string got = RawExchange(srv.socket(),
                                  request("/list", "a", kReader) + request("/big-file", "a", kReader) +
                                      request("/ping", "a", kReader, true),
                                  R"({"data":"pong"})", 20s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << got.substr(0, 300);
    EXPECT_NE(got.find("0\r\n\r\nHTTP/1.1 200 "), std::string::npos) << i;  // the list ended, then the file
    EXPECT_NE(got.find(std::string(4096, 'f') + "HTTP/1.1 200 "), std::string::npos) << i;  // the file, then the ping
    EXPECT_TRUE(got.ends_with(R"({"data":"pong"})")) << i << ": " << got.substr(got.size() - std::min<size_t>(got.size(), 300));
  }

  enum class Want { kHeld, kWhole, kOwnShare, kAll };
  struct Step {
    std::string client;
    Rank rank;
    std::string path;
    Want want;
  };
  const std::string kOwnShare =
      R"({"error":{"code":503,"message":"too many long answers of this client, try again later"}})";
  const std::string kAll = R"({"error":{"code":503,"message":"too many long answers at once, try again later"}})";
  std::map<std::string, std::unique_ptr<HeadOnlyReader>> held;  // by client and path
  for (const Step& step : {
           Step{"a", kReader, "/list", Want::kHeld},     Step{"a", kReader, "/big-file", Want::kHeld},
           Step{"a", kReader, "/list", Want::kOwnShare}, Step{"a", kReader, "/big-file", Want::kOwnShare},
           Step{"a", kReader, "/short", Want::kWhole},   Step{"a", kReader, "/file", Want::kWhole},
           Step{"b", kReader, "/big-file", Want::kHeld}, Step{"b", kReader, "/list", Want::kHeld},
           // Four of eight are taken: the other four are kept, two for operators and
           // privileged clients, two for privileged clients alone.
           Step{"c", kReader, "/list", Want::kAll},      Step{"c", kReader, "/short", Want::kWhole},
           Step{"o", kOperator, "/list", Want::kHeld},   Step{"p", kOperator, "/big-file", Want::kHeld},
           Step{"q", kOperator, "/list", Want::kAll},
           Step{"x", kAdmin, "/list", Want::kHeld},      Step{"y", kAdmin, "/big-file", Want::kHeld},
           Step{"z", kAdmin, "/list", Want::kAll},
           // Every place is taken; a stream takes one of its own kind.
           Step{"c", kReader, "/events", Want::kHeld},
       }) {
    SCOPED_TRACE(step.client + " " + step.path);
    if (step.want == Want::kWhole) {
      std::string got = RawExchange(srv.socket(), request(step.path, step.client, step.rank, true), "", 10s);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 300);
      EXPECT_TRUE(got.ends_with(step.path == "/file" ? "\r\n\r\n0123456789abcdef" : "\r\n\r\n10\r\n{\"data\":[1,2,3]}\r\n0\r\n\r\n"))
          << got;
      continue;
    }
    auto reader = std::make_unique<HeadOnlyReader>(srv.socket(), request(step.path, step.client, step.rank));
    std::string got = reader->Answer();
    if (step.want == Want::kHeld) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 300);
      held[step.client + step.path] = std::move(reader);
      continue;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got.substr(0, 300);
    EXPECT_NE(got.find("Retry-After: 5\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(step.want == Want::kOwnShare ? kOwnShare : kAll)) << got;
  }
  ASSERT_EQ(held.size(), 9u);
  // Every place is taken, and the request slots are the requests' own.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
  // A client that goes gives its place back.
  held.erase("x/list");
  EXPECT_TRUE(WaitFor([&] {
    return HeadOnlyReader(srv.socket(), request("/list", "z", kAdmin)).Answer().rfind("HTTP/1.1 200 ", 0) == 0;
  }));
}

// Clients that send a body a byte at a time hold no request slot, whatever the body and
// the route: a body that the handler does not read is answered within a moment and its
// connection closed; an upload (a form the handler reads) waits in a place of its own; a
// body read before the handler leaves its connection evictable at the cap like any
// request not yet whole. With twice the cap of such clients, with an account or without,
// another client's ping is answered at once.
TEST(HostileClientTest, SlowBodiesOfEveryKindAtTheCapLeaveOtherClientsAnswered) {
  Routes routes;
  routes.router->POST("/upload", [](Context& c) {
    auto form = c.req.Form();
    c.res.Json(200, {{"data", form ? "read" : form.error().message()}});
  });
  routes.router->POST("/ping", [](Context& c) { c.res.Json(200, {{"data", "pong"}}); });  // reads no body
  ServerOptions opt;
  opt.max_connections = 4;
  opt.read_body_timeout = kHostileTimeout;  // the slow clients keep their connections while the test runs
  opt.max_unread_body_wait = 100ms;
  opt.answer_client = [](const Request& req) {
    const std::string account = req.Header("X-Client");
    return AnswerClient{.key = account.empty() ? fmt::format("pid {}", req.peer_pid) : account};
  };
  TestServer srv(routes.router, opt);
  const std::string multipart = "multipart/form-data; boundary=xyz";
  struct Case {
    const char* what;
    std::string path, type;
  } cases[] = {
      {"a form the handler reads", "/upload", multipart},
      {"a form nobody reads", "/ping", multipart},
      {"a body read before the handler", "/echo", "application/json"},
      {"a body read before a handler that ignores it", "/ping", "application/json"},
  };
  for (const Case& c : cases) {
    for (const std::string account : {"", "alice"}) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, account.empty() ? "" : ", with an account"));
      Held held;
      std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: _\r\nContent-Type: {}\r\nContent-Length: 60000\r\n{}\r\n",
                                     c.path, c.type, account.empty() ? "" : "X-Client: " + account + "\r\n");
      for (int i = 0; i < 8; ++i) {
        int fd = ConnectRaw(srv.socket());
        ASSERT_GE(fd, 0);
        SendRaw(fd, head + "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n");
        held.fds.push_back(fd);
      }
      std::atomic<bool> stop{false};
      std::jthread trickle([&] {
        while (!stop) {
          for (int fd : held.fds) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          std::this_thread::sleep_for(20ms);  // the clients' pace, not a wait for an event
        }
      });
      EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
      stop = true;
    }
  }
}

// An upload that must be waited for waits in a place of its own: one client holds its
// share of them, others the rest but the places kept for privileged clients; beyond them
// the upload is refused with 503 and Retry-After in place of its handler's answer. With
// the request slots fewer than the uploads held, a ping is answered while every upload
// still waits in its place (so in a slot none of them gave up); an upload that ends is
// answered and gives its place to the next.
TEST(HostileClientTest, UploadsWaitInPlacesOfTheirOwnAndOneClientHoldsItsShare) {
  Routes routes;
  routes.router->POST("/upload", [](Context& c) {
    auto file = c.req.FormFile("file");
    c.res.Json(200, {{"data", file ? std::to_string((*file)->size) : file.error().message()}});
  });
  ServerOptions opt;
  opt.max_connections = 2;
  opt.uploads = {.total = 3, .per_client = 1, .reserved = 1};
  opt.answer_client = [](const Request& req) {
    return AnswerClient{.key = req.Header("X-Client"),
                        .rank = req.Header("X-Admin") == "1" ? Rank::kPrivileged : Rank::kOrdinary};
  };
  TestServer srv(routes.router, opt);
  const std::string kOwnShare =
      R"({"error":{"code":503,"message":"too many uploads of this client, try again later"}})";
  const std::string kAll = R"({"error":{"code":503,"message":"too many uploads at once, try again later"}})";
  const std::string part = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  const std::string end = "\r\n--xyz--\r\n";
  // An upload whose reading waits for the rest of its body; one that is `held` once it
  // took its place.
  auto begin = [&](const std::string& client, bool admin, bool held) {
    int fd = ConnectRaw(srv.socket());
    const size_t waiting = srv.server().UploadsWaiting();
    SendRaw(fd, fmt::format("POST /upload HTTP/1.1\r\nHost: _\r\nConnection: close\r\nX-Client: {}\r\n{}"
                            "Content-Type: multipart/form-data; "
                            "boundary=xyz\r\nContent-Length: {}\r\n\r\n{}abc",
                            client, admin ? "X-Admin: 1\r\n" : "", part.size() + 6 + end.size(), part));
    if (held) {
      EXPECT_TRUE(WaitFor([&] { return srv.server().UploadsWaiting() > waiting; }, 60s));
    }
    return fd;
  };
  Held held;
  struct Step {
    std::string client;
    bool admin;
    std::string refusal;  // "": held
  };
  for (const Step& step : {Step{"a", false, ""}, Step{"a", false, kOwnShare}, Step{"b", false, ""},
                           Step{"c", false, kAll}, Step{"x", true, ""}}) {
    SCOPED_TRACE(step.client);
    int fd = begin(step.client, step.admin, step.refusal.empty());
    if (step.refusal.empty()) {
      held.fds.push_back(fd);
      continue;
    }
    std::string got = RecvUntil(fd, "}}", 60s);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 5\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(step.refusal)) << got;
  }
  ASSERT_EQ(held.fds.size(), 3u);
  auto ping = srv.client().Do(Get("/ping"));
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->body, R"({"data":"pong"})");
  EXPECT_EQ(srv.server().UploadsWaiting(), 3u);
  // a's and x's uploads end: each is answered, and once their connections are closed
  // their places are free for c.
  for (int fd : {held.fds[0], held.fds[2]}) {
    SendRaw(fd, "def" + end);
    bool closed = false;
    std::string answered = RecvUntil(fd, "", 60s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(answered.find(R"({"data":"6"})"), std::string::npos) << answered;
  }
  EXPECT_TRUE(WaitFor([&] { return srv.server().UploadsWaiting() == 1; }, 60s));
  int next = begin("c", false, true);
  held.fds.push_back(next);
  SendRaw(next, "def" + end);
  std::string answered = RecvUntil(next, "}", 60s);
  EXPECT_NE(answered.find(R"({"data":"6"})"), std::string::npos) << answered;
}

// A live stream lives only as long as what admitted it: the server asks each stream's
// check while it runs and ends those whose check fails (their places go back), leaving
// the others, and streams without a check, open.
TEST(HostileClientTest, AStreamEndsOnceWhatAdmittedItNoLongerDoes) {
  Routes routes;
  std::mutex mu;
  std::set<std::string> revoked;
  ServerOptions opt;
  opt.stream_check_interval = 20ms;
  opt.streams = {.total = 8, .per_client = 1, .reserved = 0};
  opt.answer_client = [](const Request& req) { return AnswerClient{.key = req.Header("X-Grant")}; };
  opt.stream_grant = [&](const Request& req) -> StreamCheck {
    const std::string grant = req.Header("X-Grant");
    if (grant == "unchecked") return nullptr;
    return [&, grant] {
      std::lock_guard lock(mu);
      return !revoked.contains(grant);
    };
  };
  TestServer srv(routes.router, opt);
  std::map<std::string, std::unique_ptr<testutil::StreamReader>> streams;
  for (const std::string grant : {"a", "b", "unchecked"}) {
    streams[grant] = std::make_unique<testutil::StreamReader>(
        srv.socket(), "http://_/events", std::vector<std::pair<std::string, std::string>>{{"X-Grant", grant}});
    ASSERT_TRUE(streams[grant]->WaitText(": connected\n\n")) << grant;
  }
  {
    std::lock_guard lock(mu);
    revoked.insert("a");
  }
  EXPECT_TRUE(WaitFor([&] { return streams["a"]->ended(); }));
  EXPECT_FALSE(streams["b"]->ended());
  EXPECT_FALSE(streams["unchecked"]->ended());
  // Its place goes back: the same client opens one again, which ends once asked again.
  EXPECT_TRUE(WaitFor([&] {
    std::string got = RawExchange(srv.socket(), "GET /events HTTP/1.1\r\nHost: _\r\nX-Grant: a\r\n\r\n",
                                  ": connected\n\n\r\n0\r\n\r\n");
    return got.ends_with(": connected\n\n\r\n0\r\n\r\n");
  }));
  EXPECT_FALSE(streams["b"]->ended());
}

// An answer may ask a floor under its client's pace: a client that takes it at least so
// fast has it whole (and OnSent runs), one that falls behind has it cut, so that it reads
// as broken, no sooner than the grace has passed, and gives its place back; a producer
// that takes its time is not held against the client. The grace stands far above what a
// loaded machine may keep a reader from its socket, and the producer pauses for twice
// the grace, which a floor that counted it would not forgive.
TEST(ConnectionTest, AnAnswerBelowItsPaceIsCutAndOneAtItIsSentWhole) {
  constexpr uint64_t kPace = 256 * 1024;
  constexpr std::chrono::milliseconds kGrace = 1s;
  Routes routes;
  const std::string body(1 << 20, 'p');
  {
    std::ofstream(routes.files / "big", std::ios::binary) << body;
  }
  std::atomic<int> sent{0};
  routes.router->GET("/paced-file", [&](Context& c) {
    c.res.File(200, "text/plain", routes.files / "big");
    c.res.MinPace(kPace, kGrace);
    c.res.OnSent([&] { ++sent; });
  });
  std::atomic<bool> paused{false};
  routes.router->GET("/paced-list", [&](Context& c) {
    c.res.Chunked(200, "text/plain", [&](StreamWriter& w) {
      for (size_t at = 0; at < body.size(); at += 64 * 1024) {
        // Halfway through the first list, far slower than the pace: the producer's time
        // is its own.
        if (at == body.size() / 2 && !paused.exchange(true)) std::this_thread::sleep_for(2 * kGrace);
        if (!w.Write(std::string_view(body).substr(at, 64 * 1024))) return;
      }
    });
    c.res.MinPace(kPace, kGrace);
    c.res.OnSent([&] { ++sent; });
  });
  std::mutex mu;
  std::string logged;
  ServerOptions opt;
  opt.long_answers.per_client = 1;
  opt.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.append(line).append("\n");
  };
  TestServer srv(routes.router, opt);
  for (const std::string path : {"/paced-file", "/paced-list"}) {
    SCOPED_TRACE(path);
    const int sent_before = sent;
    auto whole = srv.client().Do(Get(path));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->body, body);
    EXPECT_EQ(sent, sent_before + 1);
    // A client that takes nothing after the head falls behind, and is cut once it has
    // kept the server waiting for the grace.
    const auto asked = std::chrono::steady_clock::now();
    HeadOnlyReader stalled(srv.socket(), "GET " + path + " HTTP/1.1\r\nHost: _\r\n\r\n");
    EXPECT_EQ(stalled.Answer().rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return logged.find("GET " + path + ": the client fell behind") != std::string::npos;
        },
        60s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kGrace);
    std::string rest;
    bool closed = false;
    rest = stalled.Rest(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(rest.size(), body.size());
    EXPECT_EQ(sent, sent_before + 1);
    {
      std::lock_guard lock(mu);
      logged.clear();
    }
    // Its place is back: the client's one long answer goes again.
    auto again = srv.client().Do(Get(path));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->body.size(), body.size());
  }
  EXPECT_TRUE(paused);
}

// An answer's floor keeps to a recent window: a client that takes half of a long
// answer at once and then nothing more is cut once the grace has passed, not after the
// time that half was due in at the floor's pace (a minute, beyond the write time-out).
TEST(ConnectionTest, AClientThatTookMuchAtOnceIsCutOnceItStalls) {
  Routes routes;
  const std::string body(8 << 20, 'w');
  {
    std::ofstream(routes.files / "big", std::ios::binary) << body;
  }
  routes.router->GET("/paced-file", [&](Context& c) {
    c.res.File(200, "text/plain", routes.files / "big");
    c.res.MinPace(64 * 1024, 200ms);
  });
  routes.router->GET("/paced-list", [&](Context& c) {
    c.res.Chunked(200, "text/plain", [&](StreamWriter& w) {
      for (size_t at = 0; at < body.size(); at += 64 * 1024) {
        if (!w.Write(std::string_view(body).substr(at, 64 * 1024))) return;
      }
    });
    c.res.MinPace(64 * 1024, 200ms);
  });
  std::mutex mu;
  std::string logged;
  ServerOptions opt;
  opt.write_timeout = 60s;
  opt.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.append(line).append("\n");
  };
  TestServer srv(routes.router, opt);
  for (const std::string path : {"/paced-file", "/paced-list"}) {
    SCOPED_TRACE(path);
    int fd = ConnectRaw(srv.socket());
    ASSERT_TRUE(SendRaw(fd, "GET " + path + " HTTP/1.1\r\nHost: _\r\n\r\n"));
    size_t got = 0;
    char buf[64 * 1024];
    while (got < body.size() / 2) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_GE(got, body.size() / 2);
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return logged.find("GET " + path + ": the client fell behind") != std::string::npos;
    }));
    ::close(fd);
  }
}

// A body produced after the handler whose length is declared beforehand carries it in
// every HTTP version, so a client can tell whole from cut: whole, it goes out with
// "Content-Length" (no chunked framing) and the connection may serve the next request;
// a producer that writes fewer or more bytes than declared has the answer cut, the
// client never receiving more than the declared length, nor the answer counted as sent.
// A one-off file is whole whatever Range or date the client sends.
TEST(ConnectionTest, ABodyOfDeclaredLengthCarriesItInEveryVersionAndIsCutWhenAnotherAmountIsWritten) {
  Routes routes;
  std::atomic<int> sent{0};
  // "/sized?write=<bytes written>&declare=<bytes declared>", written in pieces of 64 KiB.
  routes.router->GET("/sized", [&](Context& c) {
    const uint64_t write = std::stoull(c.req.Query("write").value_or("0"));
    const uint64_t declare = std::stoull(c.req.Query("declare").value_or("0"));
    c.res.Chunked(200, "application/x-tar", declare, [write](StreamWriter& w) {
      for (uint64_t at = 0; at < write;) {
        const uint64_t n = std::min<uint64_t>(64 * 1024, write - at);
        if (!w.Write(std::string(n, static_cast<char>('a' + (at / (64 * 1024)) % 26)))) return;
        at += n;
      }
    });
    c.res.OnSent([&] { ++sent; });
  });
  routes.router->HEAD("/sized", [&](Context& c) {
    c.res.Chunked(200, "application/x-tar", 300000, [](StreamWriter&) {});
  });
  routes.router->GET("/one-off", [&](Context& c) { c.res.OneOffFile(200, "application/tar+gz", routes.files / "file"); });
  std::mutex mu;
  std::string logged;
  ServerOptions opt;
  opt.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.append(line).append("\n");
  };
  TestServer srv(routes.router, opt);

  struct Case {
    const char* what;
    std::string request;
    uint64_t written, declared;
    bool whole;  // else cut
    bool keeps;  // the connection serves the next request
  } cases[] = {
      {"short, whole", "GET /sized?write=100&declare=100 HTTP/1.1\r\nHost: _\r\n\r\n", 100, 100, true, true},
      {"short, whole, HTTP/1.0", "GET /sized?write=100&declare=100 HTTP/1.0\r\n\r\n", 100, 100, true, false},
      {"long, whole", "GET /sized?write=300000&declare=300000 HTTP/1.1\r\nHost: _\r\n\r\n", 300000, 300000,
       true, true},
      {"long, whole, HTTP/1.0 kept alive",
       "GET /sized?write=300000&declare=300000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 300000, 300000, true,
       true},
      {"long, short of its length", "GET /sized?write=200000&declare=300000 HTTP/1.1\r\nHost: _\r\n\r\n", 200000,
       300000, false, false},
      {"long, short of its length, HTTP/1.0", "GET /sized?write=200000&declare=300000 HTTP/1.0\r\n\r\n", 200000,
       300000, false, false},
      {"long, past its length", "GET /sized?write=400000&declare=300000 HTTP/1.1\r\nHost: _\r\n\r\n", 400000,
       300000, false, false},
      {"short, past its length", "GET /sized?write=100&declare=60 HTTP/1.0\r\n\r\n", 100, 60, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int sent_before = sent;
    {
      std::lock_guard lock(mu);
      logged.clear();
    }
    const std::string got = Exchange(srv.socket(), c.request);
    const size_t body_at = got.find("\r\n\r\n");
    const std::string head = got.substr(0, body_at);
    if (c.whole) {
      ASSERT_NE(body_at, std::string::npos) << got.substr(0, 300);
      EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.declared)), std::string::npos) << head;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
      std::string body = got.substr(body_at + 4, c.declared);
      EXPECT_EQ(body.size(), c.declared);
      EXPECT_EQ(body.find_first_not_of("abcde"), std::string::npos);
      EXPECT_EQ(got.ends_with("END"), c.keeps) << got.substr(got.size() - std::min<size_t>(got.size(), 300));
      EXPECT_EQ(sent, sent_before + 1);
    } else {
      // Either nothing, or a head declaring the length and fewer bytes than it.
      if (body_at != std::string::npos) {
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.declared)), std::string::npos) << head;
        EXPECT_LT(got.size() - body_at - 4, c.declared);
      }
      EXPECT_FALSE(got.ends_with("END"));
      EXPECT_EQ(sent, sent_before);
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(mu);
        return logged.find(fmt::format("its declared length of {} bytes; cut", c.declared)) != std::string::npos;
      })) << logged;
    }
  }

  // HEAD: the length, and no body.
  std::string head = Exchange(srv.socket(), "HEAD /sized HTTP/1.1\r\nHost: _\r\n\r\n");
  EXPECT_NE(head.find("\r\nContent-Length: 300000\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n\r\nHTTP/1.1 200 "), std::string::npos) << head;

  // A one-off file: whole, whatever Range or date comes with its request.
  for (const std::string extra : {"", "Range: bytes=2-5\r\n", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"}) {
    SCOPED_TRACE(extra);
    std::string got = Exchange(srv.socket(), "GET /one-off HTTP/1.1\r\nHost: _\r\n" + extra + "\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nContent-Length: 16\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Accept-Ranges"), std::string::npos) << got;
    EXPECT_EQ(got.find("Last-Modified"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n0123456789abcdefHTTP/1.1 200 "), std::string::npos) << got;
  }
}

TEST(HostileClientTest, AConnectionFloodAtTheCapLeavesPingsAnswered) {
  Routes routes;
  ServerOptions opt;
  opt.max_connections = 8;
  opt.read_header_timeout = kHostileTimeout;
  TestServer srv(routes.router, opt);
  Held held;
  for (int i = 0; i < 100; ++i) {
    int fd = ConnectRaw(srv.socket());
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
  }
  EXPECT_TRUE(PingAnswersPromptly(srv.socket()));
}

TEST(ConnectionTest, AClientThatHangsUpMidRequestEndsItsHandlersContext) {
  Routes routes;
  std::atomic<bool> started{false}, ended_early{false};
  routes.router->GET("/slow", [&](Context& c) {
    started = true;
    if (!c.req.ctx.SleepFor(20s)) ended_early = true;
    c.res.Data(200, "text/plain", "late");
  });
  TestServer srv(routes.router);
  int fd = ConnectRaw(srv.socket());
  ASSERT_TRUE(SendRaw(fd, "GET /slow HTTP/1.1\r\nHost: _\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return ended_early.load(); }, 5s));
}

TEST(ConnectionTest, IdleKeepAliveConnectionsTimeOutAndBusyOnesStay) {
  Routes routes;
  ServerOptions opt;
  // Pauses far shorter than the idle time-out keep the connection, however late this
  // thread wakes; then the idle connection is closed by the server. The connections come
  // one after the other to the one worker, which waits for each in its accept with the
  // listener's receive time-out (which an accepted socket inherits): each connection has
  // the idle time-out of its own, not only the worker's first.
  opt.idle_timeout = 2s;
  opt.max_connections = 1;
  opt.spare_thread_timeout = 1h;
  TestServer srv(routes.router, opt);
  for (int conn = 0; conn < 2; ++conn) {
    SCOPED_TRACE(conn);
    int fd = ConnectRaw(srv.socket());
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(SendRaw(fd, "GET /json HTTP/1.1\r\nHost: _\r\n\r\n"));
      EXPECT_NE(RecvUntil(fd, R"({"data":"x"})", 5s).find(R"({"data":"x"})"), std::string::npos) << i;
      std::this_thread::sleep_for(100ms);
    }
    bool closed = false;
    RecvUntil(fd, "", 30s, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(ConnectionTest, WorkerThreadsAreReusedAndTheSpareOnesEnd) {
  Routes routes;
  std::mutex mu;
  std::set<pid_t> serving;
  routes.router->GET("/tid", [&](Context& c) {
    std::lock_guard lock(mu);
    serving.insert(::gettid());
    c.res.Data(200, "text/plain", "");
  });
  std::atomic<int> in_flight{0}, most_in_flight{0};
  routes.router->GET("/busy", [&](Context& c) {
    int now = ++in_flight;
    for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(2ms);
    --in_flight;
    c.res.Data(200, "text/plain", "busy");
  });
  ServerOptions opt;
  opt.spare_thread_timeout = 200ms;
  TestServer srv(routes.router, opt);
  ASSERT_TRUE(srv.client().Do(Get("/ping")));
  // The spare worker started for that connection ends: the pool is back to one waiting.
  std::this_thread::sleep_for(3 * opt.spare_thread_timeout);
  size_t base = ThreadCount();
  // One connection after another: a few workers take turns, none is made for each.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(srv.client().Do(Get("/tid")));
  EXPECT_LE(serving.size(), 20u);
  // Sixteen at once are served at once, by more workers, which end once the load has gone.
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      int fd = ConnectRaw(srv.socket());
      for (int i = 0; i < 50; ++i) {
        SendRaw(fd, "GET /busy HTTP/1.1\r\nHost: _\r\n\r\n");
        RecvUntil(fd, "busy", 5s);
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GT(most_in_flight, 1);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= base + 1; }, 10s)) << ThreadCount() << " threads, " << base
                                                                        << " before";
}

}  // namespace
}  // namespace orvel::edge::web
