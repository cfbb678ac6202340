/*
 * Exercises the posting calls against real listeners on the audit socket and checks the exact
 * bytes, headers and error texts that result. The fixture points ORVEL_ROOT at a temporary
 * directory, so both ends resolve the socket path below it. A test then picks its peer: the
 * router-based service from StartService, a hand-written HTTP loop that counts connections, or
 * nobody. Requests are stored by the server's thread under a mutex, and the test reads them back
 * as copies through Got.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/root.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"

namespace orvel::edge::audit::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The body is kept raw and compared byte for byte, so member order and spacing are part of what
// the tests fix.
struct Received {
  std::string body;
  std::string contentType;
  std::string connection;
};

// A real audit endpoint on the socket below a temporary root: it records what
// arrives and refuses an empty message as the audit service does.
class AuditClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two test programs running at once apart. Tests within one process get
    // the same path, so the client they share is not remade between them.
    root_ = fs::path(::testing::TempDir()) / fmt::format("audit-client-{}", ::getpid());
    fs::remove_all(root_);
    // Binding a Unix socket does not create parent directories, and CountingService binds straight
    // to a path in here.
    fs::create_directories(root_ / "run/orvel-edge");
    ::setenv("ORVEL_ROOT", root_.c_str(), 1);
  }
  // Shutdown has to come first, because it makes Serve return and so lets the join finish. Tests
  // that never call StartService leave server_ null and skip all this.
  void TearDown() override {
    if (server_) {
      server_->Shutdown(1s);
      serving_.join();
      server_.reset();
    }
    ::unsetenv("ORVEL_ROOT");
    fs::remove_all(root_);
  }
  void StartService() {
    auto router = std::make_shared<web::Router>();
    router->POST("/audits", [this](web::Context& c) {
      {
        std::lock_guard lock(mu_);
        // Stored before an answer is sent. A post returns only after its answer, so Got() called
        // next already holds the request, a refused one included.
        received_.push_back({c.req.Body(), c.req.Header("Content-Type"), c.req.Header("Connection")});
      }
      // With exceptions off, text that is no JSON parses to a discarded value, which is_object()
      // turns down. The value() call, which throws on anything but an object, is therefore reached
      // with an object only.
      auto body = nlohmann::json::parse(c.req.Body(), nullptr, false);
      if (!body.is_object() || body.value("message", "").empty()) {
        c.res.Json(400, nlohmann::json{{"code", 400}, {"message", "invalid input"}});
        return;
      }
      c.res.Json(200, nlohmann::json{{"data", "ok"}});
    });
    // The server is handed the router by reference, so the fixture keeps an owner of it for as
    // long as the server lives.
    router_ = router;
    server_ = std::make_unique<web::Server>(*router_);
    // Listening starts on the test's own thread, before the serving thread exists, so a post made
    // right after StartService returns finds the socket in place.
    ASSERT_TRUE(server_->Listen(RootPath(kAuditSocketPath)).has_value());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return received_;
  }

  fs::path root_;
  std::shared_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<Received> received_;
};

// The arrivals are counted around each call, which tells a local failure from a refusal. The
// detail "[1,2]" fails inside Post and leaves the count unchanged, while the empty message reaches
// the service, is counted, and comes back as status 400.
TEST_F(AuditClientTest, PostsReachARealServiceOverTheSocket) {
  StartService();
  struct Case {
    const char* what;
    std::function<Status()> post;
    std::string body;  // "" when nothing may be sent
    std::string error;  // "" for success
  };
  // In the row with three arguments, "Audit" fills the message, the JSON text becomes the detail
  // and "ignored" shows up nowhere. A detail travels as JSON text inside a JSON string, hence the
  // escaped quotes. In the map row "a" precedes "uri" because nlohmann::json sorts object keys.
  const Case cases[] = {
      {"one argument fills the format", [] { return Post("AA10", {"bob"}); },
       R"({"auditId":"AA10","source":"System","sourceIp":"","message":"Account bob be locked.","detail":""})", ""},
      {"a second argument is the detail",
       [] { return Post("CU01", {"Audit", R"({"uri":"/audits/configuration"})", "ignored"}); },
       R"({"auditId":"CU01","source":"System","sourceIp":"","message":"Audit configuration changed.",)"
       R"("detail":"{\"uri\":\"/audits/configuration\"}"})",
       ""},
      {"no arguments: the format as written", [] { return Post("MA48", {}); },
       R"({"auditId":"MA48","source":"System","sourceIp":"","message":"Security key %v (%v) upload successful",)"
       R"("detail":""})",
       ""},
      {"a detail map, keys sorted, no spaces",
       [] { return post("MA26", "System", "", Detail{{"uri", "/x"}, {"a", 1}}, std::vector<FormatArg>{"eth0"}); },
       R"({"auditId":"MA26","source":"System","sourceIp":"","message":"eth0","detail":"{\"a\":1,\"uri\":\"/x\"}"})",
       ""},
      {"a detail that is no JSON object", [] { return Post("CU01", {"Audit", "[1,2]"}); }, "",
       "failed to unmarshal detail: json: cannot read an array into an object"},
      {"a detail that is no JSON", [] { return Post("CU01", {"Audit", "oops"}); }, "",
       "failed to unmarshal detail: invalid character 'o' looking for beginning of value"},
      {"an id in no catalogue", [] { return Post("MA16", {"x"}); }, "", "audit id is not found"},
      {"an empty message is refused by the service", [] { return Post("PH12", {}); },
       R"({"auditId":"PH12","source":"System","sourceIp":"","message":"","detail":""})",
       "client do request failed.(return code:400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = Got().size();
    Status st = c.post();
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the check fails, which is when the status
      // holds an error.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    auto got = Got();
    if (c.body.empty()) {
      EXPECT_EQ(got.size(), before);
    } else {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().body, c.body);
      EXPECT_EQ(got.back().contentType, "application/json");
      EXPECT_EQ(got.back().connection, "");  // the connection is kept for the next post
    }
  }
}

// Five calls leave four records: "NOPE" has no catalogue entry, so that call ends before a request
// is made. The remaining records arrive in call order, because each post waits for its answer.
TEST_F(AuditClientTest, PostByUserTakesTheActingUserFromTheRequest) {
  StartService();
  web::Request req;
  req.headers.Set("X-Auth-Username", "alice");
  req.headers.Set("X-Real-IP", "192.0.2.7");
  PostByUser(&req, "AA04", Detail{{"uri", "/account/users/bob"}}, {"bob"});
  PostByUser(nullptr, "MA05", Detail());
  PostByUser(&req, "NOPE", Detail());  // dropped without a word
  // Done with an API token: the token joins the detail, or makes one.
  req.headers.Set("X-Auth-Token-Id", "api-token-7");
  PostByUser(&req, "AA04", Detail{{"uri", "/account/users/bob"}}, {"bob"});
  PostByUser(&req, "AA05", Detail(), {"bob"});
  auto got = Got();
  // Fatal, since the checks below index elements 0 to 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].body,
            R"({"auditId":"AA04","source":"alice","sourceIp":"192.0.2.7","message":"Account bob be created.",)"
            R"("detail":"{\"apiTokenId\":\"api-token-7\",\"uri\":\"/account/users/bob\"}"})");
  EXPECT_EQ(got[3].body,
            R"({"auditId":"AA05","source":"alice","sourceIp":"192.0.2.7","message":"Account bob be deleted.",)"
            R"("detail":"{\"apiTokenId\":\"api-token-7\"}"})");
  EXPECT_EQ(got[0].body,
            R"({"auditId":"AA04","source":"alice","sourceIp":"192.0.2.7","message":"Account bob be created.",)"
            R"("detail":"{\"uri\":\"/account/users/bob\"}"})");
  // A null detail goes out as an empty text; the member itself is still present.
  EXPECT_EQ(got[1].body,
            R"({"auditId":"MA05","source":"Anonymous","sourceIp":"","message":"Device reboot","detail":""})");
}

TEST_F(AuditClientTest, WithoutTheSocketAPostFailsAndTheCallerGoesOn) {
  auto st = Post("MA05", {});
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 tests for a prefix. The rest of the text comes from the transport and is
  // checked only for naming the socket.
  EXPECT_EQ(st.error().message().rfind("client do request failed.(error:", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("audit.sock"), std::string::npos) << st.error().message();
  PostByUser(nullptr, "MA05", Detail());  // returns, whatever happened
}

// An audit endpoint that speaks just enough HTTP to count the connections it is given,
// serving one connection at a time, and that can drop a request unanswered as a
// service closing an idle connection at the moment a post arrives would.
class CountingService {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // until the first accept it waits in the backlog.
  explicit CountingService(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() adds no terminator. The zero-filled address and the limit of one byte less than the
    // array leave one in place.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    // Fatal gtest assertions return from the function and cannot be used in a constructor, so a
    // failed set-up ends the whole test program.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingService() {
    // Set before current_ is read, while Run stores current_ before it reads stopping_. Whatever
    // the interleaving, either the connection is seen here and shut down, or Run sees the flag and
    // skips Serve; otherwise the join could wait on a client that keeps its connection open.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The client keeps its connection: end the wait for its next request.
    if (int c = current_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int connections() const { return connections_; }
  int answered() const { return answered_; }
  // The next request is read and its connection closed without an answer.
  void DropNextRequest() { drop_next_ = true; }

 private:
  void Run() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting down the listening socket makes accept4 fail, which is how the thread ends.
      if (c < 0) return;
      ++connections_;
      current_ = c;
      if (!stopping_) Serve(c);
      current_ = -1;
      ::close(c);
    }
  }
  // Bytes read beyond one request stay in `in` as the start of the next, so the buffer lives as
  // long as the connection.
  void Serve(int c) {
    std::string in;
    while (true) {
      size_t end;
      // `end` is the index of the first of the four bytes that close the header, so the body
      // begins at end + 4.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!Read(c, in)) return;
      }
      size_t length = 0;
      // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after the
      // digits. The test against `end` keeps a match inside the body from counting; without the
      // header the length stays 0.
      if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
      while (in.size() < end + 4 + length) {
        if (!Read(c, in)) return;
      }
      in.erase(0, end + 4 + length);
      // exchange clears the flag as it reads it, so one request is dropped and its repeat is
      // answered. Returning makes Run close the connection.
      if (drop_next_.exchange(false)) return;
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"data\":\"ok\"}";
      ++answered_;  // before the client can see the answer
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    }
  }
  static bool Read(int c, std::string& in) {
    char buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    // 0 means the peer closed the connection and -1 an error; both end it.
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> answered_{0};
  std::atomic<bool> drop_next_{false};
  std::atomic<bool> stopping_{false};
  // -1 means no connection is being served, as 0 is a valid descriptor.
  std::atomic<int> current_{-1};
};

// Three posts give 1 connection and 3 answers. The dropped request is not counted as answered, so
// the fourth post brings the counts to 2 and 4, and the fifth stays on the second connection.
TEST_F(AuditClientTest, PostsShareOneConnectionAndReconnectWhenTheServiceClosedIt) {
  CountingService svc(RootPath(kAuditSocketPath));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post("MA05", {}).has_value());
  EXPECT_EQ(svc.connections(), 1);
  EXPECT_EQ(svc.answered(), 3);

  // The service closes the kept connection as the next post arrives: the post goes
  // out again on a fresh connection and succeeds.
  svc.DropNextRequest();
  auto st = Post("MA05", {});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(svc.connections(), 2);
  EXPECT_EQ(svc.answered(), 4);
  ASSERT_TRUE(Post("MA05", {}).has_value());
  EXPECT_EQ(svc.connections(), 2);
}

}  // namespace
}  // namespace orvel::edge::audit::client
