// The upload spool's budget on a real socket, over a disk of a few MiB that the test
// measures itself (what the spool directory's files leave of it): uploads take their
// room as their files grow (a step ahead), whatever length they declare; a client with
// several uploads past its share, or all of them past what is open to them, are refused
// at once with 503 and Retry-After while others and an administrator pass; one upload
// alone may take its rank's whole part; an upload that can never fit is refused 413
// before its body is read; and the room goes back when the request ends.
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/lib/web/testutil.h"

namespace orvel::edge::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ConnectRaw;
using testutil::RecvUntil;
using testutil::SendRaw;
using testutil::TestServer;
using testutil::WaitFor;

constexpr uint64_t kSpoolMiB = 1 << 20;
constexpr auto kSpoolPrompt = 5s;

// The free space of a disk of `capacity` bytes that holds only what is below `dir`.
SpoolBudget::FreeBytes DiskOf(std::string dir, uint64_t capacity) {
  return [dir = std::move(dir), capacity]() -> Result<uint64_t> {
    uint64_t used = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
      if (!size_ec) used += size;
    }
    return capacity - std::min(capacity, used);
  };
}

// The forms being read now (each holds a directory of its own in the spool).
size_t FormsInSpool(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n += 1;
  return n;
}

const std::string kFilePartHead = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
const std::string kFormEnd = "\r\n--xyz--\r\n";

// A form of exactly `bytes` whose one file takes what the framing leaves.
std::string Form(uint64_t bytes) {
  return kFilePartHead + std::string(bytes - kFilePartHead.size() - kFormEnd.size(), 'u') + kFormEnd;
}

std::string Head(const std::string& client, bool admin, std::string_view framing) {
  return fmt::format(
      "POST /upload HTTP/1.1\r\nHost: _\r\nContent-Type: multipart/form-data; boundary=xyz\r\nX-Client: {}\r\n{}{}\r\n\r\n",
      client, admin ? "X-Admin: 1\r\n" : "", framing);
}

std::string Chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

std::string Envelope(int code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":{},"message":"{}"}}}})", code, message);
}

class SpoolTest : public ::testing::Test {
 protected:
  // A disk of 16 MiB: a room of 15.2 MiB while nothing is spooled, 7.6 MiB of it open to
  // clients that are not administrators, and half of that to one client that holds
  // several uploads.
  SpoolTest() {
    router_->POST("/upload", [](Context& c) {
      auto file = c.req.FormFile("file");
      c.res.Json(200, {{"data", file ? std::to_string((*file)->size) : file.error().message()}});
    });
    ServerOptions opt;
    opt.spool_dir = spool_;
    opt.spool_budget = std::make_shared<SpoolBudget>(DiskOf(spool_, 16 * kSpoolMiB));
    opt.answer_client = [](const Request& req) {
      return AnswerClient{.key = req.Header("X-Client"),
                          .rank = req.Header("X-Admin") == "1" ? Rank::kPrivileged : Rank::kOrdinary};
    };
    fs::create_directories(spool_);
    srv_ = std::make_unique<TestServer>(router_, opt);
  }
  ~SpoolTest() override {
    for (int fd : fds_) ::close(fd);
  }

  // An upload of `bytes` of declared length whose first 64 KiB are sent and the rest
  // held back, once its form holds its room; its connection.
  int Hold(const std::string& client, uint64_t bytes) {
    const size_t forms = FormsInSpool(spool_);
    const int fd = Open();
    held_[fd] = Form(bytes);
    EXPECT_TRUE(SendRaw(fd, Head(client, false, fmt::format("Content-Length: {}", bytes)) +
                                held_[fd].substr(0, 64 * 1024)));
    EXPECT_TRUE(WaitFor([&] { return FormsInSpool(spool_) > forms; }));
    return fd;
  }
  // Sends the rest of a held upload; whether it was taken whole.
  bool Finish(int fd) {
    EXPECT_TRUE(SendRaw(fd, held_[fd].substr(64 * 1024)));
    const std::string want = fmt::format(R"({{"data":"{}"}})", held_[fd].size() - kFilePartHead.size() - kFormEnd.size());
    const std::string got = RecvUntil(fd, want, kSpoolPrompt);
    return got.rfind("HTTP/1.1 200 ", 0) == 0 && got.ends_with(want);
  }
  // The answer to an upload of declared length of which only the head is sent.
  std::string HeadOnly(const std::string& client, bool admin, uint64_t bytes) {
    const int fd = Open();
    SendRaw(fd, Head(client, admin, fmt::format("Content-Length: {}", bytes)));
    return RecvUntil(fd, "}}", kSpoolPrompt);
  }
  // A whole upload of declared length; whether it was taken whole.
  bool Whole(const std::string& client, bool admin, uint64_t bytes) {
    const int fd = Open();
    const std::string want = fmt::format(R"({{"data":"{}"}})", bytes - kFilePartHead.size() - kFormEnd.size());
    SendRaw(fd, Head(client, admin, fmt::format("Content-Length: {}", bytes)) + Form(bytes));
    return RecvUntil(fd, want, kSpoolPrompt).ends_with(want);
  }
  // A chunked upload sent in chunks of 256 KiB until the server answers (or all of
  // `bytes` went): the answer, up to `until`.
  std::string Chunked(const std::string& client, uint64_t bytes, std::string_view until = "}}") {
    const int fd = Open();
    const std::string form = Form(bytes);
    std::string out = Head(client, false, "Transfer-Encoding: chunked");
    SendRaw(fd, out);
    for (size_t at = 0; at < form.size(); at += 256 * 1024) {
      // A refused upload is answered, and its connection closed, as soon as it passes
      // the room it may have.
      if (!SendRaw(fd, Chunk(std::string_view(form).substr(at, 256 * 1024)))) break;
    }
    SendRaw(fd, "0\r\n\r\n");
    return RecvUntil(fd, until, kSpoolPrompt);
  }

  int Open() {
    fds_.push_back(ConnectRaw(srv_->socket()));
    return fds_.back();
  }

  testutil::ScratchDir dir_{"spool-test"};
  const std::string spool_ = dir_ / "spool";
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<TestServer> srv_;
  std::vector<int> fds_;
  std::map<int, std::string> held_;
};

TEST_F(SpoolTest, UploadsHoldWhatTheyWriteWithinTheirPartAndAClientWithSeveralItsShare) {
  const std::string kOwnShare = Envelope(503, "not enough room for the uploads of this client, try again later");
  const std::string kAll = Envelope(503, "not enough room for uploads at once, try again later");
  const std::string kTooLarge = Envelope(413, "upload too large for the room left on the device");

  // Declared lengths of 6 and 5 MiB, more than the 7.6 open together: each holds what it
  // wrote and a step.
  const int a = Hold("a", 6 * kSpoolMiB);
  const int b = Hold("b", 5 * kSpoolMiB);
  std::string got = HeadOnly("a", false, 3 * kSpoolMiB);  // a's second: past half of 7.6
  EXPECT_TRUE(got.ends_with(kOwnShare)) << got;
  EXPECT_NE(got.find("Retry-After: 5\r\n"), std::string::npos) << got;
  got = HeadOnly("c", false, 6 * kSpoolMiB);  // 2 held + 6: past the 7.6 open
  EXPECT_TRUE(got.ends_with(kAll)) << got;
  EXPECT_NE(got.find("Retry-After: 5\r\n"), std::string::npos) << got;
  // A chunked upload grows into what is left and is refused as it passes it.
  got = Chunked("c", 7 * kSpoolMiB);
  EXPECT_TRUE(got.ends_with(kAll)) << got;
  // The administrators' part.
  EXPECT_TRUE(Whole("x", true, 7 * kSpoolMiB));
  // More than the part open to the client: 413 at once, its body never sent.
  got = HeadOnly("d", false, 8 * kSpoolMiB);
  EXPECT_TRUE(got.ends_with(kTooLarge)) << got;
  EXPECT_EQ(got.find("Retry-After:"), std::string::npos) << got;

  // The room goes back as the requests end.
  EXPECT_TRUE(Finish(a));
  EXPECT_TRUE(Finish(b));
  EXPECT_TRUE(WaitFor([&] { return FormsInSpool(spool_) == 0; }));
  // One upload alone takes its rank's part, far past a share.
  EXPECT_TRUE(Whole("a", false, 7 * kSpoolMiB));
  EXPECT_TRUE(Whole("x", true, 14 * kSpoolMiB));
  // A chunked upload that grows past the part open to it is refused 413.
  got = Chunked("e", 8 * kSpoolMiB);
  EXPECT_TRUE(got.ends_with(kTooLarge)) << got;
  // One within it is taken.
  const std::string taken = fmt::format(R"({{"data":"{}"}})", 7 * kSpoolMiB - kFilePartHead.size() - kFormEnd.size());
  got = Chunked("e", 7 * kSpoolMiB, taken);
  EXPECT_TRUE(got.ends_with(taken)) << got;
  EXPECT_TRUE(WaitFor([&] { return FormsInSpool(spool_) == 0; }));
}

// The budget alone, on a disk of 100 MB free: a room of 95, of which an administrator
// may hold all, an operator 71.25, anyone else 47.5; a hold's whole is checked when it
// begins, while it takes only its steps.
TEST(SpoolBudgetTest, EachRankHoldsItsPartAndAHoldTakesOnlyItsSteps) {
  constexpr uint64_t MB = 1000 * 1000;
  std::atomic<uint64_t> free{100 * MB};
  SpoolBudget budget([&]() -> Result<uint64_t> { return free.load(); });
  using A = SpoolBudget::Admission;
  const AnswerClient admin{.key = "x", .rank = Rank::kPrivileged}, op1{.key = "o1", .rank = Rank::kOperator},
      op2{.key = "o2", .rank = Rank::kOperator}, reader{.key = "r"};
  // What could never fit the part open to each rank.
  for (auto [who, part] : {std::pair{admin, 95 * MB}, {op1, 71'250'000}, {reader, 47'500'000}}) {
    SCOPED_TRACE(who.key);
    EXPECT_EQ(budget.Take(who, 0, MB, part + 1), A::kTooLarge);
  }
  // Two operators declare 50 and 25 MB: each holds its first step only.
  EXPECT_EQ(budget.Take(op1, 0, MB, 50 * MB), A::kAdmitted);
  EXPECT_EQ(budget.Take(op2, 0, MB, 25 * MB), A::kAdmitted);
  // A second hold of op1 keeps op1's holds within half of its part (35.6).
  EXPECT_EQ(budget.Take(op1, 0, MB, 35 * MB), A::kClientFull);
  EXPECT_EQ(budget.Take(op1, 0, MB, 30 * MB), A::kAdmitted);
  budget.Give("o1", MB, MB, 0);  // it ends: op1's first is alone again
  // op1's one upload grows to 60 MB, past any share, and is written.
  EXPECT_EQ(budget.Take(op1, MB, 59 * MB, 60 * MB), A::kAdmitted);
  free = 40 * MB;
  budget.Spooled(60 * MB);
  // 61 held: what is left of the operators' part (10.25) and of the whole room (34).
  EXPECT_EQ(budget.Take(reader, 0, MB, MB), A::kServerFull);
  EXPECT_EQ(budget.Take(op2, MB, 11 * MB, 12 * MB), A::kServerFull);
  EXPECT_EQ(budget.Take(admin, 0, MB, 34 * MB), A::kAdmitted);
  EXPECT_EQ(budget.Take(admin, MB, 34 * MB, 35 * MB), A::kServerFull);
  // Another program fills the disk: the room shrinks with it, and a hold that grows past
  // what is free finds the disk full.
  free = 10 * MB;
  EXPECT_EQ(budget.Take(admin, 0, MB, 68 * MB), A::kTooLarge);
  EXPECT_EQ(budget.Take(op1, 60 * MB, 11 * MB, 71 * MB), A::kNoSpace);
  // What goes back is free again.
  budget.Give("o1", 60 * MB, 60 * MB, 60 * MB);
  budget.Give("o2", MB, MB, 0);
  budget.Give("x", MB, MB, 0);
  free = 100 * MB;
  EXPECT_EQ(budget.Take(reader, 0, 47 * MB, 47 * MB), A::kAdmitted);
  // A disk that cannot be read has no room.
  SpoolBudget unreadable([]() -> Result<uint64_t> { return Fail(Error::New("statvfs: gone")); });
  EXPECT_EQ(unreadable.Take(reader, 0, 1, 1), A::kServerFull);
}

}  // namespace
}  // namespace orvel::edge::web
