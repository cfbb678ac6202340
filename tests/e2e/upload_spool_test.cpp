// The upload spool of the real daemon on a small disk: its temporary directory is a
// tmpfs of 16 MiB in a mount namespace of its own, so its uploads have a room of about
// 15.2 MiB (what is free less a margin), 11.4 of it open to operators and 7.6 to other
// accounts; one account that holds several uploads keeps them within half of that. On
// its socket, one upload alone is taken up to its rank's part; uploads hold what they
// wrote (and a step), not what they declare; the next past a share or a part is refused
// at once while an administrator's upload is taken; an upload that could never fit is
// refused 413 before its body is read, a chunked one as it grows past its room; a write
// that finds the disk full (another program filled it) is answered 507; none of these
// answers names a path. Through the real nginx, an administrator's upload past the room
// is refused alike. Real OS accounts in an account sandbox, nginx on 443 in a network
// namespace of the test's own.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/testing/net_sandbox.h"
#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_nginx.h"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using platform::testutil::SimNginx;

constexpr std::string_view kRootPassword = "Root-pass-1";
constexpr const char* kUpload = "/api/v1/system/upgrade/offline/upload";
constexpr uint64_t kMiB = 1 << 20;
constexpr int kOperatorRole = 2;

const std::string kOwnShare =
    R"({"error":{"code":503,"message":"not enough room for the uploads of this client, try again later"}})";
const std::string kAll = R"({"error":{"code":503,"message":"not enough room for uploads at once, try again later"}})";
const std::string kTooLarge = R"({"error":{"code":413,"message":"upload too large for the room left on the device"}})";
const std::string kDiskFull = R"({"error":{"code":507,"message":"no space left on the device for the upload"}})";

// A pack upload's form of exactly `bytes`: the pack takes what the signature and the
// framing leave.
std::string PackForm(uint64_t bytes) {
  const std::string pack_head =
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"krt3-1.5.0.pack\"\r\n\r\n";
  const std::string rest =
      "\r\n--xyz\r\nContent-Disposition: form-data; name=\"signature\"; filename=\"krt3-1.5.0.pack.signed\"\r\n\r\n"
      "signature bytes\r\n--xyz--\r\n";
  return pack_head + std::string(bytes - pack_head.size() - rest.size(), 'p') + rest;
}

// A connection to the daemon's socket that sends a pack upload acting for the account
// `uid`, part of it at first.
class RawUpload {
 public:
  RawUpload(const std::string& socket, const std::string& uid, std::string_view framing)
      : RawUpload(socket, fmt::format("POST {} HTTP/1.1\r\nHost: _\r\nX-Auth-Uid: {}\r\n"
                                      "Content-Type: multipart/form-data; boundary=xyz\r\n{}\r\n\r\n",
                                      kUpload, uid, framing)) {}
  // Any request, of which `head` is sent.
  RawUpload(const std::string& socket, std::string_view head) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
    Send(head);
  }
  ~RawUpload() { ::close(fd_); }
  RawUpload(const RawUpload&) = delete;
  RawUpload& operator=(const RawUpload&) = delete;

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until `needle`, the end of the connection, or 30 s.
  std::string Answer(std::string_view needle = "}}") {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (got.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

class UploadSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root1:" + std::string(kRootPassword) + "\n"), 0);
    testutil::InstallDefaultProfile(dev_.root());
    nginx_.emplace(dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();
    fs::create_directories(dev_.Path("/tmp"));
    daemon_.emplace(dev_, SimDaemon::Options{.prelude = "mount -t tmpfs -o size=16m tmpfs \"$ORVEL_ROOT/tmp\"",
                                             .env = {"TMPDIR=" + dev_.Path("/tmp")}});
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    ASSERT_TRUE(nginx_->WaitListening()) << dev_.ReadFile("/var/log/nginx/error.log");
    const passwd* pw = ::getpwnam("root1");
    ASSERT_NE(pw, nullptr);
    admin_uid_ = std::to_string(pw->pw_uid);
  }

  // The forms the daemon is reading now: each holds a directory of its own in the spool.
  size_t FormsInSpool() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator root(daemon_->View("/tmp"), ec), end; !ec && root != end; root.increment(ec)) {
      std::error_code inner;
      for (fs::directory_iterator it(root->path() / "internalServer", inner), e; !inner && it != e; it.increment(inner)) {
        n += it->path().filename().string().starts_with("form-") ? 1 : 0;
      }
    }
    return n;
  }

  // An upload of declared length `bytes` for account `uid` whose first 64 KiB are sent,
  // once the daemon has taken its room.
  std::unique_ptr<RawUpload> Hold(const std::string& uid, uint64_t bytes) {
    const size_t forms = FormsInSpool();
    auto up = std::make_unique<RawUpload>(daemon_->socket(), uid, fmt::format("Content-Length: {}", bytes));
    EXPECT_TRUE(up->Send(PackForm(bytes).substr(0, 64 * 1024)));
    EXPECT_TRUE(testutil::WaitFor([&] { return FormsInSpool() > forms; }, 30s)) << uid;
    return up;
  }
  // The answer to an upload of declared length of which only the head is sent.
  std::string HeadOnly(const std::string& uid, uint64_t bytes) {
    RawUpload up(daemon_->socket(), uid, fmt::format("Content-Length: {}", bytes));
    return up.Answer();
  }

  // A new OS account `name` of the daemon's group with the operators' role; its uid.
  std::string NewOperator(const std::string& admin, const std::string& name) const {
    EXPECT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", name}), 0) << name;
    const passwd* pw = ::getpwnam(name.c_str());
    EXPECT_NE(pw, nullptr) << name;
    if (pw == nullptr) return "";
    const std::string uid = std::to_string(pw->pw_uid);
    SimNginx::Answer given =
        nginx_->HttpsAs("PUT", "/api/v1/users/" + uid, admin, json{{"roles", {{{"id", kOperatorRole}}}}}.dump());
    EXPECT_EQ(given.status, 200) << given.body;
    return uid;
  }

  // A whole pack upload of `bytes` for account `uid`: its answer.
  std::string Whole(const std::string& uid, uint64_t bytes) {
    RawUpload up(daemon_->socket(), uid, fmt::format("Content-Length: {}", bytes));
    EXPECT_TRUE(up.Send(PackForm(bytes)));
    return up.Answer(R"("upload successfully"})");
  }

  std::string AdminToken() const {
    SimNginx::Answer a =
        nginx_->HttpsAs("POST", "/api/v1/auth", "", json{{"name", "root1"}, {"password", kRootPassword}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? json::parse(a.body)["data"]["token"].get<std::string>() : "";
  }

  SimDevice dev_;
  testutil::ScratchDir scratch_{"upload-spool-e2e"};
  std::optional<SimNginx> nginx_;
  std::optional<SimDaemon> daemon_;
  std::string admin_uid_;
};

// On the daemon's socket: uploads of declared length hold what they wrote, so others
// pass beside them; accounts past their share, or past what is open to them, are
// refused at once with 503 and Retry-After while an administrator's upload is taken; an
// upload that can never fit is refused 413 before its body; a chunked one is refused as
// it grows past its room; and the room goes back as the uploads end.
TEST_F(UploadSpoolTest, UploadsShareTheSpoolAndAnAdministratorsUploadPasses) {
  // 11 MiB declared by two accounts whose bytes do not come: more than the 7.6 open.
  auto a = Hold("5001", 6 * kMiB);
  auto b = Hold("5002", 5 * kMiB);
  std::string got = HeadOnly("5001", 3 * kMiB);  // 5001's second: past half of 7.6
  EXPECT_TRUE(got.ends_with(kOwnShare)) << got;
  EXPECT_NE(got.find("Retry-After: 5\r\n"), std::string::npos) << got;
  got = HeadOnly("5003", 6 * kMiB);  // 2 MiB held and 6: past the 7.6 open
  EXPECT_TRUE(got.ends_with(kAll)) << got;
  EXPECT_NE(got.find("Retry-After: 5\r\n"), std::string::npos) << got;
  {
    // Chunked, it is refused as it grows past what is left.
    RawUpload chunked(daemon_->socket(), "5003", "Transfer-Encoding: chunked");
    const std::string form = PackForm(7 * kMiB);
    for (size_t at = 0; at < form.size(); at += 64 * 1024) {
      const std::string_view part = std::string_view(form).substr(at, 64 * 1024);
      if (!chunked.Send(fmt::format("{:x}\r\n{}\r\n", part.size(), part))) break;
    }
    chunked.Send("0\r\n\r\n");
    got = chunked.Answer();
    EXPECT_TRUE(got.ends_with(kAll)) << got;
  }
  // The administrators' part: a pack of 7 MiB is taken in.
  got = Whole(admin_uid_, 7 * kMiB);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  // More than an account could hold alone: 413, its body never sent.
  got = HeadOnly("5004", 8 * kMiB);
  EXPECT_TRUE(got.ends_with(kTooLarge)) << got;
  EXPECT_EQ(got.find("Retry-After:"), std::string::npos) << got;
  // The holders go; their room with them. One upload alone takes far more than a share.
  a.reset();
  b.reset();
  EXPECT_TRUE(testutil::WaitFor([&] { return FormsInSpool() == 0; }, 30s));
  got = Whole("5003", 7 * kMiB);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  EXPECT_EQ(got.find("/tmp"), std::string::npos);
  EXPECT_EQ(FormsInSpool(), 0u);
}

// Each rank's one upload is taken up to its part of what is free: an administrator's of
// 80 %, an operator's of half. Two operators that hold uploads leave an administrator's
// upload its room, and their own past their part or share are refused.
TEST_F(UploadSpoolTest, AnUploadThatFitsIsTakenAndOperatorsLeaveTheAdministratorsPart) {
  const std::string token = AdminToken();
  ASSERT_FALSE(token.empty());
  const std::string op1 = NewOperator(token, "operator1"), op2 = NewOperator(token, "operator2");
  ASSERT_FALSE(op1.empty() || op2.empty());
  for (const auto& [uid, bytes] : {std::pair{admin_uid_, 16 * kMiB * 8 / 10}, {op1, 8 * kMiB}}) {
    SCOPED_TRACE(uid);
    const std::string got = Whole(uid, bytes);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    EXPECT_TRUE(testutil::WaitFor([&] { return FormsInSpool() == 0; }, 30s));
  }
  auto held1 = Hold(op1, 5 * kMiB);
  auto held2 = Hold(op2, 5 * kMiB);
  std::string got = HeadOnly(op1, 6 * kMiB);  // op1's second: past half of the 11.4 open
  EXPECT_TRUE(got.ends_with(kOwnShare)) << got;
  got = HeadOnly(op2, 12 * kMiB);  // past the operators' part
  EXPECT_TRUE(got.ends_with(kTooLarge)) << got;
  got = Whole(admin_uid_, 12 * kMiB);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  EXPECT_EQ(got.find("/tmp"), std::string::npos) << got;
}

// Another program fills the disk while an upload is on its way: the write that finds it
// full is answered 507, without the path of the file it wrote; the upload's directory
// is gone, and once the disk has room again uploads are taken.
TEST_F(UploadSpoolTest, AWriteThatFindsTheDiskFullIsAnswered507WithoutAPath) {
  auto up = Hold("5001", 2 * kMiB);
  const std::string filler = daemon_->View("/tmp/filler");
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  ASSERT_TRUE(up->Send(PackForm(2 * kMiB).substr(64 * 1024)) || true);
  const std::string got = up->Answer();
  EXPECT_EQ(got.rfind("HTTP/1.1 507 ", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with(kDiskFull)) << got;
  EXPECT_EQ(got.find("/tmp"), std::string::npos) << got;
  EXPECT_TRUE(testutil::WaitFor([&] { return FormsInSpool() == 0; }, 30s));
  fs::remove(filler);
  RawUpload again(daemon_->socket(), "5001", fmt::format("Content-Length: {}", kMiB));
  ASSERT_TRUE(again.Send(PackForm(kMiB)));
  EXPECT_EQ(again.Answer(R"("upload successfully"})").rfind("HTTP/1.1 200 ", 0), 0u);
}

// Through nginx, which passes an upload on as it comes: an administrator's pack past the
// room is refused 413, chunked (as it grows) or of declared length (before its body is
// read), and a pack within it is taken.
TEST_F(UploadSpoolTest, ThroughNginxAnUploadPastTheRoomIsRefused) {
  const std::string token = AdminToken();
  ASSERT_FALSE(token.empty());
  const std::string big = scratch_ / "big.pack", small = scratch_ / "small.pack", sig = scratch_ / "p.signed";
  testutil::WriteFile(big, std::string(17 * kMiB, 'p'));
  testutil::WriteFile(small, std::string(kMiB, 'p'));
  testutil::WriteFile(sig, "signature bytes");
  auto upload = [&](const std::string& pack, bool chunked) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
    if (chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    return nginx_->Https("POST", kUpload, headers, "",
                         {"--max-time", "60", "-F", "file=@" + pack + ";filename=krt3-1.5.0.pack", "-F",
                          "signature=@" + sig + ";filename=krt3-1.5.0.pack.signed"});
  };
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "of declared length");
    SimNginx::Answer got = upload(big, chunked);
    EXPECT_EQ(got.status, 413) << got.body << got.error;
    EXPECT_EQ(got.body, kTooLarge);
  }
  SimNginx::Answer got = upload(small, true);
  EXPECT_EQ(got.status, 200) << got.body << got.error;
  EXPECT_TRUE(testutil::WaitFor([&] { return FormsInSpool() == 0; }, 30s));
}

// Audit exports take their room from the same spool, by the same parts: readers' exports
// left unread hold their archives, a reader's second is refused 503 (507 were the disk
// full) without a path, and what they hold leaves the parts kept for operators' and
// administrators' uploads, while a reader's upload finds less room.
TEST_F(UploadSpoolTest, ExportsShareTheSpoolAndLeaveTheKeptPartsToUploads) {
  const std::string token = AdminToken();
  ASSERT_FALSE(token.empty());
  const std::string op = NewOperator(token, "operator1");
  ASSERT_FALSE(op.empty());
  dev_.WriteFile("/etc/timezone", "Etc/UTC\n");  // the export writes times in the device's zone
  // About 2 MB of records whose details hardly compress: an archive of about as much.
  {
    constexpr size_t kDetail = 4000;
    std::mt19937_64 rng(7);
    UnixHttpClient client(dev_.Path("/run/orvel-edge/audit.sock"));
    for (size_t posted = 0; posted < 2'000'000; posted += kDetail) {
      std::string detail(kDetail, ' ');
      for (char& c : detail) c = static_cast<char>('!' + rng() % 94);
      const json body = {{"auditId", "AA06"},
                         {"source", "bob"},
                         {"sourceIp", ""},
                         {"message", "Account bob be updated."},
                         {"detail", detail}};
      auto r = client.Do({.method = "POST",
                          .url = "http://_/audits",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = body.dump(),
                          .timeout = 30s});
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    }
  }
  // Two readers, two exports each, their downloads not read.
  std::vector<std::unique_ptr<RawUpload>> held;
  std::map<int, int> statuses;
  for (const std::string uid : {"5001", "5001", "5002", "5002"}) {
    auto ex = std::make_unique<RawUpload>(
        dev_.Path("/run/orvel-edge/audit.sock"),
        fmt::format("GET /audits?download=true HTTP/1.1\r\nHost: _\r\nX-Auth-Uid: {}\r\n\r\n", uid));
    std::string got = ex->Answer("\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 ")) << got;
    const int status = std::stoi(got.substr(9, 3));
    ++statuses[status];
    if (status != 200 && got.find("}}") == std::string::npos) got += ex->Answer();
    SCOPED_TRACE(got);
    EXPECT_TRUE(status == 200 || status == 503 || status == 507);
    EXPECT_EQ(got.find("/tmp"), std::string::npos);
    EXPECT_EQ(got.find("/run"), std::string::npos);
    if (status == 503) {
      EXPECT_NE(got.find("Retry-After: 5\r\n"), std::string::npos);
      EXPECT_TRUE(
          got.ends_with(R"(,"message":"not enough room for the audit exports of this client, try again later"}})"));
    }
    held.push_back(std::move(ex));
  }
  EXPECT_EQ(statuses[200], 2);
  EXPECT_EQ(statuses[503] + statuses[507], 2);
  // About 3.5 MB held: a reader's upload of 5 MiB no longer fits the 7.6 open to it, an
  // operator's of 6 MiB and an administrator's of 10 MiB do.
  std::string got = HeadOnly("5003", 5 * kMiB);
  EXPECT_TRUE(got.ends_with(kAll)) << got;
  got = Whole(op, 6 * kMiB);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  got = Whole(admin_uid_, 10 * kMiB);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
}

}  // namespace
}  // namespace orvel::e2e
