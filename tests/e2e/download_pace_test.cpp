// Downloads through the real nginx at the pace of a weak cellular link: nginx holds a
// bounded amount for each client on every listener, small enough that a client taking
// 16 KiB a second drains what wakes nginx long before the daemon would give up on it;
// an audit export, a backup and a long list read at 16 KiB a second arrive whole; and an
// export read far below its pace is cut in a way its client sees, in HTTP/1.0 as in 1.1
// (the downloads carry their length). Real OS accounts in an account sandbox, nginx on
// 443 in a network namespace of the test's own, whose clients take small receive
// buffers (a weak link's), while nginx's own sending is left to its site.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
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

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using platform::testutil::SimNginx;

constexpr std::string_view kAdminPassword = "Root-pass-1";
// The slowest pace a download must be taken at, and how long the daemon waits for a
// client that takes nothing (its write time-out).
constexpr int kFloorPace = 16 * 1024;
constexpr auto kDaemonPatience = 30s;

// What the kernel says of nginx's TCP socket to one client of port 443.
struct HeldForClient {
  std::string peer;    // the client's address and port
  long queued = 0;     // bytes sent and not yet taken by the client (Send-Q)
  long buffer = 0;     // the socket's send buffer (tb)
  long allocated = 0;  // what its queue takes of memory (w)
};

// nginx's sockets to clients of port 443 (whether or not it closed them: what it queued
// stays until taken), as `ss` reports them.
std::vector<HeldForClient> HeldOn443() {
  SimDaemon::Ran r = SimDaemon::Run({"ss", "-tmnH", "( sport = :443 )"});
  std::vector<HeldForClient> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("skmem:") != std::string::npos && !out.empty()) {
      auto field = [&](std::string_view name) {
        for (const char* sep : {"(", ","}) {
          const size_t at = line.find(sep + std::string(name));
          if (at != std::string::npos) return std::atol(line.c_str() + at + 1 + name.size());
        }
        return -1L;
      };
      out.back().buffer = field("tb");
      out.back().allocated = field("w");
      continue;
    }
    std::istringstream fields(line);
    HeldForClient h;
    std::string state, local;
    fields >> state >> h.queued >> h.queued >> local >> h.peer;  // Recv-Q, then Send-Q
    if (state != "LISTEN" && state != "TIME-WAIT" && !h.peer.empty()) out.push_back(h);
  }
  return out;
}

// A download by a curl of its own, written to a file: its exit status and what it said.
class Download {
 public:
  Download(const std::string& file, std::vector<std::string> args) : file_(file) {
    std::vector<std::string> argv = {"curl", "-sSk", "-o", file, "-D", file + ".head", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::Start({.argv = std::move(argv), .output = Process::Output::kSeparate});
    EXPECT_TRUE(p) << p.error().message();
    if (p) process_.emplace(std::move(*p));
  }
  // Waits for curl's end (a bound far beyond any download of the test).
  Process::Exit Wait() { return process_->Wait({.deadline = Process::Clock::now() + 180s}); }
  std::string status() const { return process_->out(); }
  std::string error() const { return process_->err(); }
  std::string Head() const { return testutil::ReadFile(file_ + ".head"); }
  // The declared length of the answer; -1 without one.
  long DeclaredLength() const {
    const std::string head = Head();
    const size_t at = head.find("\r\nContent-Length: ");
    return at == std::string::npos ? -1 : std::atol(head.c_str() + at + 18);
  }
  uintmax_t Taken() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(file_, ec);
    return ec ? 0 : n;
  }

 private:
  std::string file_;
  std::optional<Process> process_;
};

// The pace that the shipped profile asks of downloads (the audit exports' and every
// other's alike), as a test sets it.
struct DownloadPace {
  std::string bytes_per_second = "16384";
  std::string grace_seconds = "60";
};

class DownloadPaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root1:" + std::string(kAdminPassword) + "\n"), 0);
    // The clients' receive buffers stay small, as over a weak link: what a slow client
    // has not taken waits in nginx's buffers, not in its own. (nginx's send buffers are
    // the site's to bound.)
    std::ofstream rmem("/proc/sys/net/ipv4/tcp_rmem");
    rmem << "4096 16384 65536\n";
    rmem.close();
    ASSERT_TRUE(rmem.good());
  }

  // The daemon and nginx, with the shipped profile but for the downloads' `pace`, and
  // nginx also on IPv6 when asked; then the administrator's token.
  void Start(const DownloadPace& pace = DownloadPace(), bool ipv6 = false) {
    const std::string installed = testutil::InstallDefaultProfile(dev_.root());
    for (const char* section : {"auditExport", "httpServer"}) {
      ASSERT_TRUE(testutil::SetProfileValue(installed, section, "minPaceBytesPerSecond", pace.bytes_per_second));
      ASSERT_TRUE(testutil::SetProfileValue(installed, section, "paceGraceSeconds", pace.grace_seconds));
    }
    dev_.WriteFile("/etc/timezone", "Etc/UTC\n");  // an export writes times in the device's zone
    nginx_.emplace(dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();
    if (ipv6) {
      dev_.WriteFile("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json",
                     R"({"ipv6Enable":true,"httpsPort":443})");
    }
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    ASSERT_TRUE(nginx_->WaitListening()) << dev_.ReadFile("/var/log/nginx/error.log");
    SimNginx::Answer a = nginx_->Https("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                                       json{{"name", "root1"}, {"password", kAdminPassword}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    token_ = json::parse(a.body)["data"]["token"];
  }

  // About `bytes` of audit records whose details hardly compress, posted on the audit
  // socket.
  void PostRecords(size_t bytes) {
    constexpr size_t kDetail = 4000;
    std::mt19937_64 rng(7);
    UnixHttpClient client(dev_.Path("/run/orvel-edge/audit.sock"));
    for (size_t posted = 0; posted < bytes; posted += kDetail) {
      std::string detail(kDetail, ' ');
      for (char& c : detail) c = static_cast<char>('!' + rng() % 94);
      json body = {{"auditId", "AA06"}, {"source", "bob"}, {"sourceIp", ""},
                   {"message", "Account bob be updated."}, {"detail", detail}};
      auto r = client.Do({.method = "POST", .url = "http://_/audits", .headers = {{"Content-Type", "application/json"}},
                          .body = body.dump(), .timeout = 30s});
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    }
  }

  // curl's arguments for a GET of `path` as the administrator, from `host`.
  std::vector<std::string> As(const std::string& path, std::vector<std::string> args,
                              const std::string& host = "127.0.0.1") const {
    args.insert(args.end(), {"-H", "Authorization: Bearer " + token_, "https://" + host + ":443" + path});
    return args;
  }

  SimDevice dev_;
  std::optional<SimNginx> nginx_;
  std::optional<SimDaemon> daemon_;
  std::string token_;
};

// A client that falls behind fills nginx's buffer for it: that buffer is bounded, on the
// IPv4 and the IPv6 listener alike, and small enough that at the floor pace the third of
// it that wakes nginx drains far within the daemon's patience (while nginx waits, it
// reads nothing from the daemon).
TEST_F(DownloadPaceTest, NginxHoldsABoundedAmountForASlowClientOnEveryListener) {
  ASSERT_NO_FATAL_FAILURE(Start(DownloadPace(), /*ipv6=*/true));
  ASSERT_NO_FATAL_FAILURE(PostRecords(2'000'000));  // an archive of about 2 MB
  // A third of it drains at the floor pace within a third of the daemon's patience.
  constexpr long kMostHeld = 3L * kFloorPace * (kDaemonPatience / 3).count();
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    Download slow(dev_.Path("/slow-export"), As("/api/v1/audits?download", {"--limit-rate", "4k"}, host));
    // Behind: nginx's buffer for the client is full, or holds more than it may.
    HeldForClient held;
    const bool full = testutil::WaitFor(
        [&] {
          for (const HeldForClient& h : HeldOn443()) {
            if (!h.peer.starts_with(host + ":") || h.queued == 0) continue;
            held = h;
            if (h.allocated >= h.buffer / 2 || h.queued > kMostHeld) return true;
          }
          std::this_thread::sleep_for(50ms);
          return false;
        },
        30s);
    ASSERT_TRUE(full) << SimDaemon::Run({"ss", "-tmn", "( sport = :443 )"}).out << slow.Head();
    EXPECT_LE(held.buffer, kMostHeld) << held.peer;
    EXPECT_LE(held.queued, kMostHeld) << held.peer;
  }
}

// At 16 KiB a second, the floor itself, an audit export, a backup and a long list arrive
// whole through nginx, each larger than all the buffers between the daemon and its
// client, so that the daemon waits on nginx again and again. Each is held to the
// shipped floor, over its window: what the buffers took at once buys no more than the
// minute's grace, which covers nginx's rhythm (it reads from the daemon again only once
// enough of its buffer for the client has drained, several seconds at this pace).
TEST_F(DownloadPaceTest, DownloadsAndListsReadAtTheFloorPaceArriveWhole) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(PostRecords(720'000));
  dev_.WriteFile("/boot_device/p3/backup/backup.tar", std::string(720'000, 'b'));
  dev_.WriteFile("/boot_device/p3/backup/info", "MODEL_NAME=KRT3-ME220-LX\n");

  const std::vector<std::string> paced = {"--http1.1", "--limit-rate", "16k"};
  Download exported(dev_.Path("/export.tar.gz"), As("/api/v1/audits?download", paced));
  Download backup(dev_.Path("/backup.tar"), As("/api/v1/system/backup/download", paced));
  Download listed(dev_.Path("/list.json"), As("/api/v1/audits?limit=0", paced));
  for (Download* d : {&exported, &backup, &listed}) {
    Process::Exit e = d->Wait();
    EXPECT_EQ(e.exit_code, 0) << d->error();
    EXPECT_EQ(d->status(), "200") << d->Head();
  }

  // The archive holds its CSV whole, and went with its length, as did the backup.
  EXPECT_EQ(static_cast<long>(exported.Taken()), exported.DeclaredLength());
  EXPECT_GT(exported.Taken(), 600'000u);
  SimDaemon::Ran tested = SimDaemon::Run({"gzip", "-t", dev_.Path("/export.tar.gz")});
  EXPECT_EQ(tested.code, 0) << tested.err;
  SimDaemon::Ran csv = SimDaemon::Run({"tar", "-tzf", dev_.Path("/export.tar.gz")});
  EXPECT_THAT(csv.out, ::testing::MatchesRegex("Audit-[0-9T-]+\\.csv\n")) << csv.err;
  EXPECT_EQ(static_cast<long>(backup.Taken()), backup.DeclaredLength());
  SimDaemon::Ran files = SimDaemon::Run({"tar", "-tvf", dev_.Path("/backup.tar")});
  EXPECT_THAT(files.out, ::testing::HasSubstr(" 720000 ")) << files.out << files.err;
  EXPECT_THAT(files.out, ::testing::HasSubstr(" info\n")) << files.out;
  const json list = json::parse(testutil::ReadFile(dev_.Path("/list.json")), nullptr, false);
  ASSERT_TRUE(list.contains("data")) << list.dump().substr(0, 300);
  EXPECT_EQ(list["count"], list["total"]);
  EXPECT_EQ(list["data"].size(), list["count"].get<size_t>());
}

// An export read far below its pace is cut, and its client sees the cut: fewer bytes than
// the declared length, and curl's "transfer closed with bytes remaining", in HTTP/1.0 as
// in HTTP/1.1. Its place is back at once: a client that keeps the pace has its export.
TEST_F(DownloadPaceTest, AnExportReadFarBelowItsPaceIsCutVisiblyInEitherHttpVersion) {
  ASSERT_NO_FATAL_FAILURE(Start({.bytes_per_second = "1048576", .grace_seconds = "1"}));
  // An archive of about 3.4 MB: more than nginx and the kernel hold on the way to a
  // client (nginx's two hops, each with its buffers) before the cut.
  ASSERT_NO_FATAL_FAILURE(PostRecords(4'000'000));
  // An eighth of the pace: the downloads are cut about two seconds in, more than half of
  // them untaken.
  Download old(dev_.Path("/cut-1.0.tar.gz"), As("/api/v1/audits?download", {"--http1.0", "--limit-rate", "128k"}));
  Download current(dev_.Path("/cut-1.1.tar.gz"), As("/api/v1/audits?download", {"--http1.1", "--limit-rate", "128k"}));
  for (Download* d : {&old, &current}) {
    Process::Exit e = d->Wait();
    EXPECT_EQ(e.exit_code, 18) << d->error();  // "transfer closed with N bytes remaining to read"
    EXPECT_EQ(d->status(), "200") << d->Head();
    EXPECT_GT(d->DeclaredLength(), 2'800'000) << d->Head();
    EXPECT_LT(static_cast<long>(d->Taken()), d->DeclaredLength());
  }
  EXPECT_THAT(daemon_->log(), ::testing::HasSubstr("the client fell behind the pace its answer needs; cut"));

  Download whole(dev_.Path("/whole.tar.gz"), As("/api/v1/audits?download", {"--http1.0"}));
  Process::Exit e = whole.Wait();
  EXPECT_EQ(e.exit_code, 0) << whole.error();
  EXPECT_EQ(whole.status(), "200") << whole.Head();
  EXPECT_EQ(static_cast<long>(whole.Taken()), whole.DeclaredLength());
}

}  // namespace
}  // namespace orvel::e2e
