#include "orvel-edge/lib/web/server.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/text_forms.h"
#include "orvel-edge/lib/web/testutil.h"

namespace orvel::edge::web {
namespace {

using namespace std::chrono_literals;
using testutil::ConnectRaw;
using testutil::Get;
using testutil::RecvUntil;
using testutil::ScratchDir;
using testutil::SendRaw;
using testutil::TestServer;
using testutil::WaitFor;

HttpRequest Post(std::string path, std::string body, std::string content_type) {
  HttpRequest r = Get(std::move(path));
  r.method = "POST";
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(HttpServer, AnswersJsonDataFileAndStreamBodies) {
  ScratchDir files;
  std::string cert = files / "orvel_edge_https_default.crt";
  WriteFile(cert, "0123456789abcdef");
  auto r = std::make_shared<Router>();
  r->GET("/json", [](Context& c) { c.res.Json(201, {{"data", {{"b", 1}, {"a", "<x>"}}}}); });
  r->GET("/data", [](Context& c) { c.res.Data(202, "text/csv", "a,b\n"); });
  r->POST("/echo", [](Context& c) { c.res.Data(200, "text/plain", c.req.Body() + "|" + c.req.Header("Content-Type")); });
  r->GET("/file", [&](Context& c) {
    c.res.headers.Set("Content-Disposition", "attachment; filename=orvel_edge_https_default.crt");
    c.res.File(200, "application/x-x509-ca-cert", cert);
  });
  r->GET("/missing-file", [&](Context& c) { c.res.File(200, "", files / "nope"); });
  r->GET("/stream", [](Context& c) {
    c.res.headers.Set("Cache-Control", "no-cache");
    c.res.Stream(200, "text/audit-stream", [](StreamWriter& w) {
      w.Write(": connected\n\n");
      w.Write("id:0\nevent:message\ndata:{}\n\n");
    });
  });
  TestServer srv(r);
  const auto& client = srv.client();

  auto json = client.Do(Get("/json"));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(json->status, 201);
  EXPECT_EQ(json->body, R"({"data":{"b":1,"a":"\u003cx\u003e"}})");
  EXPECT_EQ(json->Header("Content-Type"), "application/json; charset=utf-8");

  auto data = client.Do(Get("/data"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, 202);
  EXPECT_EQ(data->body, "a,b\n");
  EXPECT_EQ(data->Header("Content-Type"), "text/csv");

  auto echo = client.Do(Post("/echo", R"({"httpsPort":8443})", "application/json"));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, R"({"httpsPort":8443}|application/json)");

  auto file = client.Do(Get("/file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "0123456789abcdef");
  EXPECT_EQ(file->Header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(file->Header("Content-Disposition"), "attachment; filename=orvel_edge_https_default.crt");

  HttpRequest ranged = Get("/file");
  ranged.headers.emplace_back("Range", "bytes=4-7");
  auto part = client.Do(ranged);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "4567");
  EXPECT_EQ(part->Header("Content-Range"), "bytes 4-7/16");

  HttpRequest cached = Get("/file");
  cached.headers.emplace_back("If-Modified-Since", file->Header("Last-Modified"));
  auto not_modified = client.Do(cached);
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status, 304);

  auto missing = client.Do(Get("/missing-file"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto stream = client.Do(Get("/stream"));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->body, ": connected\n\nid:0\nevent:message\ndata:{}\n\n");
  EXPECT_EQ(stream->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(stream->Header("Content-Type"), "text/audit-stream");
  EXPECT_EQ(stream->Header("Cache-Control"), "no-cache");

  auto nf = client.Do(Get("/api/v1/none"));
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found");
}

TEST(HttpServer, ReplacesAStaleSocketSetsMode0644AndRemovesItOnStop) {
  ScratchDir dir;
  std::string path = dir / "core.sock";
  // A socket file left by a crashed run: nobody listens on it any more.
  ASSERT_TRUE(testutil::BindStaleSocket(path));
  ASSERT_EQ(ConnectRaw(path), -1);

  auto r = std::make_shared<Router>();
  r->GET("/api/_/ping", [](Context& c) { c.res.Json(200, {{"data", "pong"}}); });
  Server srv(*r);
  ASSERT_TRUE(srv.Listen(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::optional<Status> served;
  std::thread t([&] { served = srv.Serve(); });
  auto pong = UnixHttpClient(path).Do(Get("/api/_/ping"));
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->body, R"({"data":"pong"})");
  srv.Shutdown(1s);
  t.join();
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(*served);
  EXPECT_TRUE(served->error().Is(ErrServerClosed));
  EXPECT_EQ(served->error().message(), "http: Server closed");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  Server other(*r);
  auto bad = other.Listen(dir / "no/such/dir.sock");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("listen unix {}: bind: no such file or directory", dir / "no/such/dir.sock"));
}

TEST(HttpServer, ShutdownWaitsForRequestsWithinTheGraceAndCutsTheRest) {
  auto r = std::make_shared<Router>();
  std::atomic<int> started{0};
  std::atomic<bool> long_ctx_ended{false};
  r->GET("/slow", [&](Context& c) {
    ++started;
    auto ms = std::chrono::milliseconds(std::stoi(c.req.Query("ms").value_or("0")));
    if (!c.req.ctx.SleepFor(ms)) long_ctx_ended = true;
    c.res.Json(200, {{"data", "done"}});
  });

  {
    TestServer srv(r);
    std::optional<Result<HttpResponse>> answer;
    std::thread client([&] { answer = srv.client().Do(Get("/slow?ms=1000")); });
    ASSERT_TRUE(WaitFor([&] { return started == 1; }));
    srv.Stop(5s);
    client.join();
    ASSERT_TRUE(answer && *answer) << (*answer).error().message();
    EXPECT_EQ((*answer)->status, 200);
    EXPECT_EQ((*answer)->body, R"({"data":"done"})");
    EXPECT_FALSE(long_ctx_ended);
  }
  {
    TestServer srv(r);
    std::optional<Result<HttpResponse>> answer;
    std::thread client([&] { answer = srv.client().Do(Get("/slow?ms=60000")); });
    ASSERT_TRUE(WaitFor([&] { return started == 2; }));
    srv.Stop(300ms);  // returns although the request wants a minute
    client.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(*answer);  // its connection was cut
    EXPECT_TRUE(WaitFor([&] { return long_ctx_ended.load(); }));
    ASSERT_TRUE(srv.served().has_value());
    EXPECT_TRUE(srv.served()->error().Is(ErrServerClosed));
  }
}

std::string MultipartBody(const std::string& boundary, const std::string& content) {
  std::string body = "preamble to ignore\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"keyId\"\r\n\r\n";
  body += "my-key\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/run.sh\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += content + "\r\n";
  body += "--" + boundary + "--\r\n";
  return body;
}

TEST(HttpServer, SpoolsMultipartFilesToDiskAndRemovesThemAfterTheRequest) {
  auto r = std::make_shared<Router>();
  std::string seen_path, seen_name, seen_content, seen_key;
  bool existed = false;
  r->POST("/upload", [&](Context& c) {
    auto f = c.req.FormFile("file");
    if (!f) {
      c.res.Data(400, "text/plain", f.error().message());
      return;
    }
    seen_path = (*f)->path;
    seen_name = (*f)->filename;
    existed = ::access(seen_path.c_str(), F_OK) == 0;
    std::ifstream in(seen_path, std::ios::binary);
    seen_content.assign(std::istreambuf_iterator<char>(in), {});
    seen_key = (*c.req.Form())->Value("keyId").value_or("");
    c.res.Json(200, {{"data", (*f)->size}});
  });
  r->POST("/refuse", [](Context& c) { c.res.Data(409, "text/plain", "refused before reading"); });
  ServerOptions opt;
  TestServer srv(r, opt);

  // Content that holds almost-boundaries, across the reader's buffer edges.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng());
  for (size_t at = 1000; at + 40 < content.size(); at += 65536 - 5) {
    content.replace(at, 14, "\r\n--bOuNdArY-x");
    content.replace(at + 20, 13, "\r\n--bOuNdArX");
  }
  const std::string boundary = "bOuNdArY";
  auto up = srv.client().Do(Post("/upload", MultipartBody(boundary, content), "multipart/form-data; boundary=" + boundary));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->status, 200) << up->body;
  EXPECT_EQ(up->body, fmt::format(R"({{"data":{}}})", content.size()));
  EXPECT_TRUE(existed);
  EXPECT_EQ(seen_name, "run.sh");  // the client's directories never reach the handler
  EXPECT_EQ(seen_key, "my-key");
  EXPECT_TRUE(seen_content == content);
  EXPECT_EQ(seen_path.rfind(srv.dir() / "spool/", 0), 0u);
  EXPECT_NE(::access(seen_path.c_str(), F_OK), 0);
  EXPECT_TRUE(std::filesystem::is_empty(srv.dir() / "spool"));

  struct Case {
    std::string body, content_type, want;
  } cases[] = {
      {"x=1", "application/x-www-form-urlencoded", "request Content-Type isn't multipart/form-data"},
      {MultipartBody("other", "x"), "multipart/form-data; boundary=bOuNdArY", "multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nunfinished", "multipart/form-data; boundary=b",
       "unexpected EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n--b--\r\n", "multipart/form-data; boundary=b",
       "http: no such file"},
      {"", "multipart/form-data", "no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    auto res = srv.client().Do(Post("/upload", c.body, c.content_type));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, c.want) << c.content_type;
  }
  EXPECT_TRUE(std::filesystem::is_empty(srv.dir() / "spool"));

  // A handler that refuses before reading the form spools nothing.
  auto refused = srv.client().Do(Post("/refuse", MultipartBody(boundary, content), "multipart/form-data; boundary=" + boundary));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 409);
  EXPECT_TRUE(std::filesystem::is_empty(srv.dir() / "spool"));
}

// A route's bound on a file part holds while the body streams: the handler meets the
// error as soon as the part passes it, the answer goes out, and the connection closes
// without the rest of the body ever being read or spooled.
TEST(HttpServer, FilePartLimitCutsTheUploadAndClosesTheConnection) {
  auto r = std::make_shared<Router>();
  r->POST("/upload", LimitFilePart("file", 1000, "file size too large, max 1000B"), [](Context& c) {
    auto f = c.req.FormFile("file");
    if (!f) {
      c.res.Data(f.error().Is(ErrFilePartTooLarge) ? 400 : 500, "text/plain", f.error().message());
      return;
    }
    c.res.Json(200, {{"data", (*f)->size}});
  });
  TestServer srv(r, ServerOptions{});
  const std::string type = "multipart/form-data; boundary=bOuNdArY";
  auto fits = srv.client().Do(Post("/upload", MultipartBody("bOuNdArY", std::string(1000, 'a')), type));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body, R"({"data":1000})");

  // One byte more, in a body that declares a gigabyte and never sends it.
  int fd = ConnectRaw(srv.socket());
  ASSERT_GE(fd, 0);
  const std::string head = "--bOuNdArY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"run.sh\"\r\n\r\n";
  ASSERT_TRUE(SendRaw(fd, "POST /upload HTTP/1.1\r\nHost: _\r\nContent-Type: " + type +
                              "\r\nContent-Length: 1073741824\r\n\r\n" + head + std::string(1001, 'a') +
                              std::string(64, 'a')));
  bool closed = false;
  std::string got = RecvUntil(fd, "", 10s, &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  EXPECT_NE(got.find("file size too large, max 1000B"), std::string::npos) << got;
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(std::filesystem::is_empty(srv.dir() / "spool"));

  // The same client, a whole body just one byte over: closed as well, not kept alive.
  fd = ConnectRaw(srv.socket());
  ASSERT_GE(fd, 0);
  const std::string body = MultipartBody("bOuNdArY", std::string(1001, 'a'));
  ASSERT_TRUE(SendRaw(fd, "POST /upload HTTP/1.1\r\nHost: _\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  got = RecvUntil(fd, "", 10s, &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  EXPECT_TRUE(closed);
  ::close(fd);
}

// A failing spool check refuses the form before anything reaches the disk.
TEST(HttpServer, SpoolCheckRefusesTheForm) {
  auto r = std::make_shared<Router>();
  r->POST("/upload", [&](Context& c) {
    auto f = c.req.FormFile("file");
    c.res.Data(f ? 200 : 400, "text/plain", f ? "spooled" : f.error().message());
  });
  std::atomic<bool> allowed{false};
  ServerOptions opt;
  opt.spool_check = [&]() -> Status {
    if (allowed) return {};
    return Fail(Error::New("temporary root /tmp/x is a link"));
  };
  TestServer srv(r, opt);
  const std::string type = "multipart/form-data; boundary=bOuNdArY";
  auto refused = srv.client().Do(Post("/upload", MultipartBody("bOuNdArY", "x"), type));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "temporary root /tmp/x is a link");
  EXPECT_FALSE(std::filesystem::exists(srv.dir() / "spool"));
  allowed = true;
  auto up = srv.client().Do(Post("/upload", MultipartBody("bOuNdArY", "x"), type));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->body, "spooled");
}

TEST(HttpServer, StreamEndsWhenItsClientGoesAway) {
  auto r = std::make_shared<Router>();
  std::atomic<bool> writer_ended{false}, waiter_ended{false};
  r->GET("/events", [&](Context& c) {
    c.res.Stream(200, "text/audit-stream", [&](StreamWriter& w) {
      w.Write(": connected\n\n");
      while (w.Write(": ping\n\n")) {
        if (!w.Done().SleepFor(20ms)) break;
      }
      writer_ended = true;
    });
  });
  r->GET("/quiet", [&](Context& c) {
    c.res.Stream(200, "text/audit-stream", [&](StreamWriter& w) {
      w.Write(": connected\n\n");
      // Nothing more to send: only the hang-up ends this wait.
      w.Done().SleepFor(10min);
      waiter_ended = true;
    });
  });
  TestServer srv(r);
  for (std::string path : {"/events", "/quiet"}) {
    std::string first;
    auto res = srv.client().Stream(Get(path), orvel::Context(), [&](std::string_view chunk) {
      first.append(chunk);
      return false;  // hang up after the first chunk
    });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(first.substr(0, 13), ": connected\n\n");
  }
  EXPECT_TRUE(WaitFor([&] { return writer_ended.load(); }));
  EXPECT_TRUE(WaitFor([&] { return waiter_ended.load(); }));

  // The client's context ends a stream from its side.
  auto [ctx, cancel] = orvel::Context::WithCancel(orvel::Context());
  std::thread stopper([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto ended = srv.client().Stream(Get("/events"), ctx, [](std::string_view) { return true; });
  stopper.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrContextCanceled));
  EXPECT_EQ(ended.error().message(), "Get \"http://_/events\": context canceled");
}

// EndStreams ends the streams that run, whole (their clients see the end of the
// answer), and each later one as it begins, while other requests are still answered.
TEST(HttpServer, EndStreamsEndsEveryStreamNowAndLaterOnesAtOnce) {
  auto r = std::make_shared<Router>();
  r->GET("/quiet", [&](Context& c) {
    c.res.Stream(200, "text/audit-stream", [&](StreamWriter& w) {
      w.Write(": connected\n\n");
      w.Done().SleepFor(10min);  // only its ctx ends this wait
    });
  });
  r->GET("/ping", [](Context& c) { c.res.Json(200, {{"data", "pong"}}); });
  TestServer srv(r);
  std::optional<Result<HttpResponse>> running;
  std::string seen;
  std::mutex mu;
  std::thread client([&] {
    auto res = srv.client().Stream(Get("/quiet"), orvel::Context(), [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      seen.append(chunk);
      return true;
    });
    std::lock_guard lock(mu);
    running = std::move(res);
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return seen == ": connected\n\n";
  }));
  srv.server().EndStreams();
  client.join();
  ASSERT_TRUE(running && *running) << running->error().message();
  EXPECT_EQ((*running)->status, 200);

  std::string later;
  auto res = srv.client().Stream(Get("/quiet"), orvel::Context(), [&](std::string_view chunk) {
    later.append(chunk);
    return true;
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(later, "");  // ended before its producer wrote
  auto pong = srv.client().Do(Get("/ping"));
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->body, R"({"data":"pong"})");
}

TEST(HttpServer, CutsAStreamThatFailsAfterItsFirstByte) {
  auto r = std::make_shared<Router>();
  r->GET("/export", [](Context& c) {
    c.res.headers.Set("Content-Disposition", "attachment; filename=\"Audit.tar.gz\"");
    c.res.Stream(200, "application/tar+gz", [](StreamWriter& w) {
      w.Write("first part of the archive");
      throw std::runtime_error("compress failed: disk error");
    });
  });
  TestServer srv(r);
  auto res = srv.client().Do(Get("/export"));
  ASSERT_FALSE(res);  // not a short archive that looks whole
  EXPECT_EQ(res.error().message(), "Get \"http://_/export\": unexpected EOF");
}

TEST(HttpServer, AStalledStreamReaderDoesNotStallOtherStreams) {
  auto r = std::make_shared<Router>();
  std::atomic<int> flood_writes{0};
  std::atomic<bool> flood_ended{false};
  r->GET("/flood", [&](Context& c) {
    c.res.Stream(200, "application/octet-stream", [&](StreamWriter& w) {
      std::string chunk(64 * 1024, 'x');
      while (w.Write(chunk)) ++flood_writes;
      flood_ended = true;
    });
  });
  r->GET("/tick", [](Context& c) {
    c.res.Stream(200, "text/plain", [](StreamWriter& w) {
      for (int i = 0; i < 20 && w.Write("tick\n"); ++i) w.Done().SleepFor(5ms);
    });
  });
  ServerOptions opt;
  opt.write_timeout = 500ms;
  TestServer srv(r, opt);

  int stalled = ConnectRaw(srv.socket());
  ASSERT_GE(stalled, 0);
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendRaw(stalled, "GET /flood HTTP/1.1\r\nHost: _\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return flood_writes > 0; }));

  auto ticks = srv.client().Do(Get("/tick"));
  ASSERT_TRUE(ticks) << ticks.error().message();
  std::string want;
  for (int i = 0; i < 20; ++i) want += "tick\n";
  EXPECT_EQ(ticks->body, want);
  // The reader never reads: the write time-out ends the flood.
  EXPECT_TRUE(WaitFor([&] { return flood_ended.load(); }));
  ::close(stalled);
}

// A client that takes an answer at `bytes_per_second` on a connection of its own, on a
// thread of its own until the server ends the connection: it reads on a schedule from
// its start, so that a late wake-up is caught up at once, as a client that keeps a pace
// on average does.
class PacedReader {
 public:
  PacedReader(const std::string& socket, const std::string& request, uint64_t bytes_per_second)
      : fd_(ConnectRaw(socket)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendRaw(fd_, request);
    thread_ = std::thread([this, bytes_per_second] { Read(bytes_per_second); });
  }
  ~PacedReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;

  // Waits until the server ended the connection; false when it had not within `limit`.
  bool Wait(std::chrono::milliseconds limit) { return WaitFor([&] { return ended_.load(); }, limit); }
  // Once ended: all that arrived, and how long after the start the end came.
  const std::string& got() const { return got_; }
  std::chrono::steady_clock::duration took() const { return took_; }

 private:
  void Read(uint64_t bytes_per_second) {
    const auto start = std::chrono::steady_clock::now();
    char buf[16 * 1024];
    while (!stop_) {
      const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto due = static_cast<uint64_t>(elapsed * static_cast<double>(bytes_per_second));
      if (got_.size() >= due) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, std::min<size_t>(sizeof buf, due - got_.size()), 0);
      if (n <= 0) break;  // the server closed or cut the connection
      got_.append(buf, static_cast<size_t>(n));
    }
    took_ = std::chrono::steady_clock::now() - start;
    ended_ = true;
  }

  int fd_;
  std::string got_;  // the reading thread's until ended_
  std::chrono::steady_clock::duration took_{};
  std::atomic<bool> ended_{false}, stop_{false};
  std::thread thread_;
};

// The body of a raw answer, as its framing gives it ("Content-Length", or chunked), and
// whether it arrived whole.
std::pair<std::string, bool> AnswerBody(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return {"", false};
  const std::string head = raw.substr(0, head_end + 2);
  std::string_view rest = std::string_view(raw).substr(head_end + 4);
  if (const size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
    const uint64_t length = std::stoull(head.substr(at + 18));
    return {std::string(rest.substr(0, length)), rest.size() >= length};
  }
  std::string body;
  while (true) {
    const size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return {body, false};
    const uint64_t size = std::stoull(std::string(rest.substr(0, line_end)), nullptr, 16);
    rest.remove_prefix(line_end + 2);
    if (size == 0) return {body, rest.starts_with("\r\n")};
    if (rest.size() < size + 2) return {body + std::string(rest.substr(0, size)), false};
    body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

// Every answer that ends (a file, a list written as it is produced, a body of declared
// length) has the server's floor under its client's pace without asking: a client that
// keeps it has its answer whole, one that takes a quarter of it, which the write time-out
// would never end, has it cut after the grace so that it reads as cut, and its place goes
// back at once. An answer that asks its own floor keeps that one; a live stream has none.
TEST(HttpServer, EveryAnswerThatEndsIsHeldToTheServersPaceFloor) {
  ScratchDir files;
  std::string body;
  for (int i = 0; body.size() < (2u << 20); ++i) body += fmt::format("{:08d}\n", i);
  WriteFile(files / "backup.tar", body);
  // Written as a list is: in pieces, as they are read.
  auto produce = [&body](StreamWriter& w) {
    for (size_t at = 0; at < body.size(); at += 64 * 1024) {
      if (!w.Write(std::string_view(body).substr(at, 64 * 1024))) return;
    }
  };
  auto r = std::make_shared<Router>();
  r->GET("/file", [&](Context& c) { c.res.File(200, "application/x-tar", files / "backup.tar"); });
  r->GET("/list", [&](Context& c) { c.res.Chunked(200, "application/json", produce); });
  r->GET("/sized", [&](Context& c) { c.res.Chunked(200, "application/x-tar", body.size(), produce); });
  constexpr uint64_t kFloor = 1 << 20;
  constexpr uint64_t kSlow = kFloor / 4;
  r->GET("/own-floor", [&](Context& c) {
    c.res.Chunked(200, "application/json", produce);
    c.res.MinPace(kSlow / 4, 1s);
  });
  r->GET("/events", [&](Context& c) { c.res.Stream(200, "text/audit-stream", produce); });
  std::mutex mu;
  std::string logged;
  ServerOptions opt;
  opt.answer_pace = {.bytes_per_second = kFloor, .grace = 1s};
  // One long answer for each client: a second one goes only once the first gave its
  // place back.
  opt.long_answers = {.total = 16, .per_client = 1, .reserved = 0};
  opt.answer_client = [](const Request& req) { return AnswerClient{.key = req.Header("X-Client")}; };
  opt.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.append(line).append("\n");
  };
  TestServer srv(r, opt);

  struct Case {
    std::string path;
    uint64_t pace;
    bool whole;
  };
  const Case cases[] = {
      {"/file", kFloor, true},     {"/list", kFloor, true},      {"/sized", kFloor, true},
      {"/file", kSlow, false},     {"/list", kSlow, false},      {"/sized", kSlow, false},
      {"/own-floor", kSlow, true}, {"/events", kSlow, true},
  };
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    readers.push_back(std::make_unique<PacedReader>(
        srv.socket(),
        fmt::format("GET {} HTTP/1.1\r\nHost: _\r\nX-Client: {}\r\nConnection: close\r\n\r\n", cases[i].path, i),
        cases[i].pace));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{} at {} bytes/s", c.path, c.pace));
    ASSERT_TRUE(readers[i]->Wait(60s));
    const std::string& got = readers[i]->got();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
    const auto [taken, whole] = AnswerBody(got);
    EXPECT_EQ(whole, c.whole) << taken.size() << " of " << body.size();
    EXPECT_EQ(body.compare(0, taken.size(), taken), 0);
    if (c.whole) {
      EXPECT_EQ(taken.size(), body.size());
      continue;
    }
    // Waiting for the client counts only past the grace.
    EXPECT_GE(readers[i]->took(), 1s);
    {
      std::lock_guard lock(mu);
      EXPECT_NE(logged.find("GET " + c.path + ": the client fell behind the pace its answer needs; cut"),
                std::string::npos)
          << logged;
    }
    // The place is back while the cut client's connection is still open.
    HttpRequest again = Get(c.path);
    again.headers.emplace_back("X-Client", std::to_string(i));
    auto next = srv.client().Do(again);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->status, 200) << next->body.substr(0, 200);
    EXPECT_EQ(next->body.size(), body.size());
  }
}

TEST(HttpServer, RefusesBodiesOverTheLimitWith413) {
  auto r = std::make_shared<Router>();
  r->POST("/echo", [](Context& c) { c.res.Data(200, "text/plain", std::to_string(c.req.Body().size())); });
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  TestServer srv(r, opt);
  const std::string envelope = R"({"error":{"code":413,"message":"request body too large"}})";

  auto fits = srv.client().Do(Post("/echo", std::string(1000, 'a'), "application/json"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, "1000");
  auto big = srv.client().Do(Post("/echo", std::string(200000, 'a'), "application/json"));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, envelope);

  // Without a declared length the limit holds while reading.
  int fd = ConnectRaw(srv.socket());
  ASSERT_GE(fd, 0);
  std::string req = "POST /echo HTTP/1.1\r\nHost: _\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) req += "258\r\n" + std::string(600, 'b') + "\r\n";
  req += "0\r\n\r\n";
  ASSERT_TRUE(SendRaw(fd, req));
  std::string got = RecvUntil(fd, envelope, 10s);
  EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
  EXPECT_NE(got.find(envelope), std::string::npos);
  ::close(fd);
}

TEST(HttpServer, KeepsConnectionsAliveAndClosesHalfRequestsAtTheHeaderTimeout) {
  auto r = std::make_shared<Router>();
  r->GET("/json", [](Context& c) { c.res.Json(200, {{"data", c.req.Query("n").value_or("")}}); });
  r->POST("/echo", [](Context& c) { c.res.Data(200, "text/plain", c.req.Body()); });
  ServerOptions opt;
  opt.read_header_timeout = 300ms;
  TestServer srv(r, opt);

  // Two pipelined requests, then one after an idle pause longer than the header
  // time-out, which does not apply between requests.
  int fd = ConnectRaw(srv.socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendRaw(fd, "GET /json?n=1 HTTP/1.1\r\nHost: _\r\n\r\nGET /json?n=2 HTTP/1.1\r\nHost: _\r\n\r\n"));
  std::string two = RecvUntil(fd, R"({"data":"2"})", 10s);
  EXPECT_NE(two.find(R"({"data":"1"})"), std::string::npos) << two;
  EXPECT_NE(two.find(R"({"data":"2"})"), std::string::npos) << two;
  std::this_thread::sleep_for(600ms);
  // A body announced with "Expect: 100-continue" is asked for.
  ASSERT_TRUE(SendRaw(fd, "POST /echo HTTP/1.1\r\nHost: _\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string cont = RecvUntil(fd, "\r\n\r\n", 10s);
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendRaw(fd, "hello"));
  std::string echoed = RecvUntil(fd, "hello", 10s);
  EXPECT_EQ(echoed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << echoed;
  ::close(fd);

  int half = ConnectRaw(srv.socket());
  ASSERT_GE(half, 0);
  ASSERT_TRUE(SendRaw(half, "GET /json HTTP/1.1\r\nHost: _\r\n"));
  bool closed = false;
  std::string got = RecvUntil(half, "", 10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  ::close(half);
}

TEST(HttpServer, WaitsForASlotAtTheConnectionCapAndReclaimsIdleConnections) {
  auto r = std::make_shared<Router>();
  std::atomic<bool> slow_started{false};
  r->GET("/json", [](Context& c) { c.res.Json(200, {{"data", 1}}); });
  r->GET("/slow", [&](Context& c) {
    slow_started = true;
    c.req.ctx.SleepFor(300ms);
    c.res.Json(200, {{"data", "slow"}});
  });
  ServerOptions opt;
  opt.max_connections = 1;
  TestServer srv(r, opt);

  // An idle keep-alive connection gives its slot up to a new client.
  int idle = ConnectRaw(srv.socket());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendRaw(idle, "GET /json HTTP/1.1\r\nHost: _\r\n\r\n"));
  ASSERT_NE(RecvUntil(idle, R"({"data":1})", 10s).find(R"({"data":1})"), std::string::npos);
  auto fresh = srv.client().Do(Get("/json"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->status, 200);
  bool closed = false;
  RecvUntil(idle, "", 10s, &closed);
  EXPECT_TRUE(closed);
  ::close(idle);

  // A busy one keeps it: the next client waits, and is served.
  std::optional<Result<HttpResponse>> slow;
  std::thread t([&] { slow = srv.client().Do(Get("/slow")); });
  EXPECT_TRUE(WaitFor([&] { return slow_started.load(); }, 30s));  // no ASSERT: `t` must be joined
  auto waited = srv.client().Do(Get("/json"));
  t.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->status, 200);
  ASSERT_TRUE(slow && *slow);
  EXPECT_EQ((*slow)->body, R"({"data":"slow"})");
}

// At the cap, a connection whose request the server had begun to read (bytes of its
// header, or more) and that gives way to a waiting client is answered 503 with
// Retry-After, as a request beyond the request slots is, before it closes; one idle
// between requests is only closed. When the server stops, neither is answered.
TEST(HttpServer, AtTheCapARequestBegunThatGivesWayIsToldToComeBackAndAnIdleConnectionJustCloses) {
  auto r = std::make_shared<Router>();
  r->GET("/json", [](Context& c) { c.res.Json(200, {{"data", 1}}); });
  r->POST("/echo", [](Context& c) { c.res.Data(200, "text/plain", c.req.Body()); });
  ServerOptions opt;
  opt.max_connections = 1;
  opt.read_header_timeout = 30s;  // only the eviction ends the waits of these cases
  opt.read_body_timeout = 30s;
  TestServer srv(r, opt);
  const std::string get = "GET /json HTTP/1.1\r\nHost: _\r\n\r\n";
  struct Case {
    const char* what;
    std::string answered;  // a request answered before, on the same connection
    std::string begun;     // what the client sent of its next request
  } cases[] = {
      {"idle between requests", get, ""},
      {"a header without its end", "", "POST /echo HTTP/1.1\r\nHost: _\r\nContent-Length: 5\r\n"},
      {"a header and no body yet", "", "POST /echo HTTP/1.1\r\nHost: _\r\nContent-Length: 5\r\n\r\n"},
      {"a header and part of its body", "", "POST /echo HTTP/1.1\r\nHost: _\r\nContent-Length: 5\r\n\r\nab"},
      {"a chunked body in part", "", "POST /echo HTTP/1.1\r\nHost: _\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
      {"a header begun after an answer", get, "POST /echo HTTP/1.1\r\nHost: _\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ConnectRaw(srv.socket());
    ASSERT_GE(fd, 0);
    if (!c.answered.empty()) {
      ASSERT_TRUE(SendRaw(fd, c.answered));
      ASSERT_NE(RecvUntil(fd, R"({"data":1})", 10s).find(R"({"data":1})"), std::string::npos);
    }
    ASSERT_TRUE(SendRaw(fd, c.begun));
    // The waiting client has the only connection once this one gave way.
    auto waiting = srv.client().Do(Get("/json"));
    ASSERT_TRUE(waiting) << waiting.error().message();
    EXPECT_EQ(waiting->status, 200);
    bool closed = false;
    const std::string got = RecvUntil(fd, "", 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    if (c.begun.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nRetry-After: 2\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << got;
    const size_t body = got.find("\r\n\r\n");
    EXPECT_EQ(body == std::string::npos ? "" : got.substr(body + 4),
              R"({"error":{"code":503,"message":"too many requests at once, try again later"}})");
  }

  // When the server stops, a request begun is closed unanswered, as every connection
  // without a complete request is.
  int fd = ConnectRaw(srv.socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendRaw(fd, "POST /echo HTTP/1.1\r\nHost: _\r\nContent-Length: 5\r\n\r\nab"));
  // Once the server has read it all (nothing left in the socket for it to take).
  ASSERT_TRUE(WaitFor([&] {
    int unread = -1;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  }));
  srv.Stop(5s);
  bool closed = false;
  EXPECT_EQ(RecvUntil(fd, "", 10s, &closed), "");
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST(HttpServer, AtTheCapACrowdThatSendsItsRequestsAtOnceIsServedWithoutACut) {
  // As many clients as the cap, plus one more and an idle keep-alive connection: the
  // idle one gives way, and the client beyond waits for a slot. None of the crowd, just
  // accepted with its request on its way, is closed for it.
  constexpr int kCap = 16;
  auto r = std::make_shared<Router>();
  r->GET("/json", [](Context& c) { c.res.Json(200, {{"data", 1}}); });
  r->GET("/slow", [](Context& c) {
    c.req.ctx.SleepFor(50ms);
    c.res.Json(200, {{"data", 1}});
  });
  ServerOptions opt;
  opt.max_connections = kCap;
  TestServer srv(r, opt);
  for (int round = 0; round < 10; ++round) {
    int idle = ConnectRaw(srv.socket());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(SendRaw(idle, "GET /json HTTP/1.1\r\nHost: _\r\n\r\n"));
    ASSERT_NE(RecvUntil(idle, R"({"data":1})", 10s).find(R"({"data":1})"), std::string::npos);
    std::this_thread::sleep_for(150ms);  // idle long enough to be the one to go
    std::vector<std::string> failures(kCap + 2);
    {
      std::vector<std::jthread> crowd;
      for (int i = 0; i < kCap + 2; ++i) {
        crowd.emplace_back([&, i] {
          auto res = srv.client().Do(Get("/slow"));
          if (!res) failures[i] = res.error().message();
        });
      }
    }
    ::close(idle);
    for (int i = 0; i < kCap + 2; ++i) EXPECT_EQ(failures[i], "") << "round " << round << ", client " << i;
  }
}

TEST(UnixHttpClient, ReportsFailuresInTheFormCallersLog) {
  ScratchDir dir;
  auto missing = UnixHttpClient(dir / "audit.sock").Do(Get("/audits?limit=10"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("Get \"http://_/audits?limit=10\": dial unix {}: connect: no such file or directory",
                        dir / "audit.sock"));

  auto r = std::make_shared<Router>();
  r->GET("/slow", [](Context& c) {
    c.req.ctx.SleepFor(10s);
    c.res.Json(200, {{"data", 1}});
  });
  TestServer srv(r);
  HttpRequest req = Get("/slow");
  req.timeout = 200ms;
  auto late = srv.client().Do(req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(late.error().message(),
            "Get \"http://_/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST(UnixHttpClient, FollowsRedirectsReadsEveryFramingAndBoundsTheBody) {
  auto r = std::make_shared<Router>();
  r->GET("/audits", [](Context& c) { c.res.Json(200, {{"data", c.req.Query("limit").value_or("")}}); });
  r->POST("/moved", [](Context& c) {
    c.res.headers.Set("Location", "/audits?limit=3");
    c.res.Data(303, "", "");
  });
  r->GET("/chunked", [](Context& c) {
    c.res.Stream(200, "text/plain", [](StreamWriter& w) {
      for (int i = 0; i < 3; ++i) w.Write("part" + std::to_string(i) + ";");
    });
  });
  r->GET("/big", [](Context& c) { c.res.Data(200, "text/plain", std::string(5000, 'b')); });
  TestServer srv(r);
  UnixHttpClient client(srv.socket(), 1);

  auto redirected = client.Do(Get("/audits/?limit=2"));  // the router's trailing-slash redirect
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->body, R"({"data":"2"})");
  auto seen_other = client.Do(Post("/moved", "x", "text/plain"));  // 303: the target is fetched with GET
  ASSERT_TRUE(seen_other) << seen_other.error().message();
  EXPECT_EQ(seen_other->body, R"({"data":"3"})");

  auto chunked = client.Do(Get("/chunked"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "part0;part1;part2;");
  HttpRequest head = Get("/big");
  head.method = "HEAD";
  r->HEAD("/big", [](Context& c) { c.res.Data(200, "text/plain", std::string(5000, 'b')); });
  auto headed = client.Do(head);
  ASSERT_TRUE(headed) << headed.error().message();
  EXPECT_EQ(headed->status, 200);
  EXPECT_EQ(headed->Header("Content-Length"), "5000");
  EXPECT_EQ(headed->body, "");

  HttpRequest bounded = Get("/big");
  bounded.max_body_bytes = 4096;
  auto too_large = client.Do(bounded);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "Get \"http://_/big\": http: response body too large");
  // The client goes on after every one of these, on kept and fresh connections alike.
  auto again = client.Do(Get("/big"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 5000u);

  HttpRequest bad = Get("/audits");
  bad.headers.emplace_back("X-Evil", "a\r\nInjected: yes");
  auto refused = client.Do(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Get \"http://_/audits\": invalid header field \"X-Evil\"");
}

}  // namespace
}  // namespace orvel::edge::web
