// Request bodies through the real nginx, as an attacker without a token and a user on a
// slow link send them: large OPTIONS bodies to the upload routes (which nginx passes on
// as they come) and to the buffered routes, on many TLS connections that go on
// trickling, leave the daemon's memory where it was and everyone answered; an upload
// that pauses for 40 s, within what nginx promises, is taken. Real OS accounts in an
// account sandbox, nginx on 443 in a network namespace of the test's own.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/testing/net_sandbox.h"
#include "common/testing/testing.h"
#include "orvel-edge/pkg/osi/security/key/test_keys.h"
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

constexpr std::string_view kRootPassword = "Root-pass-1";

// Opens one HTTPS connection for each "<path> <declared length> <bytes sent at once>"
// given, each on a thread of its own: sends an OPTIONS head without a token, declaring
// an octet stream of that length, then that many bytes of it at once, then one byte
// every 5 s until killed. Writes "sent" to `out` once every connection has sent its part
// at once, and a line "<path> <status line>" for each answer, as it comes.
constexpr const char* kLargeOptions = R"PY(
import socket, ssl, sys, threading, time
out, port, specs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
lock = threading.Lock()
sent = [0]
def note(line):
    with lock:
        with open(out, "a") as f:
            f.write(line + "\n")
def client(path, declared, at_once):
    s = None
    try:
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
        s.sendall(("OPTIONS %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: %d\r\n\r\n" % (path, declared)).encode())
        block = b"x" * 65536
        left = at_once
        while left > 0:
            s.sendall(block[:min(left, len(block))])
            left -= min(left, len(block))
    except OSError:
        pass
    with lock:
        sent[0] += 1
        if sent[0] == len(specs):
            open(out + ".sent", "w").write("sent\n")
    answered = False
    while s is not None:
        try:
            s.settimeout(5)
            got = s.recv(4096)
            if not got:
                break
            if not answered:
                answered = True
                note(path + " " + got.split(b"\r\n", 1)[0].decode())
        except socket.timeout:
            pass
        except (OSError, ssl.SSLError):
            break
        try:
            s.send(b"x")
        except OSError:
            pass
for spec in specs:
    path, declared, at_once = spec.split(" ")
    threading.Thread(target=client, args=(path, int(declared), int(at_once)), daemon=True).start()
while True:
    time.sleep(60)
)PY";

// Sends a key upload over HTTPS (the form of `name` and `file`, with `token`) in two
// parts, `pause` seconds apart, and writes the answer's status line and body to `out`.
constexpr const char* kPausedUpload = R"PY(
import socket, ssl, sys, time
out, port, token, name, pem, pause = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6])
body = ("--xyz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n%s\r\n"
        "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"release.pem\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n%s\r\n--xyz--\r\n" % (name, open(pem).read())).encode()
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
s.sendall(("POST /api/v1/security/keys/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
           "Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
           % (token, len(body))).encode())
half = len(body) // 2
s.sendall(body[:half])
time.sleep(pause)
s.sendall(body[half:])
answer = b""
while True:
    got = s.recv(65536)
    if not got:
        break
    answer += got
head, _, rest = answer.partition(b"\r\n\r\n")
open(out, "w").write(head.split(b"\r\n", 1)[0].decode() + "\n" + rest.decode(errors="replace"))
)PY";

class BodyBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root1:" + std::string(kRootPassword) + "\n"), 0);
    testutil::InstallDefaultProfile(dev_.root());
    nginx_.emplace(dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();
    // Without the sanitizer's quarantine of freed memory, the daemon's resident memory
    // follows what it holds, as on a device.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
    daemon_.emplace(dev_, SimDaemon::Options{.env = {"ASAN_OPTIONS=" + options}});
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    ASSERT_TRUE(nginx_->WaitListening()) << dev_.ReadFile("/var/log/nginx/error.log");
  }

  SimNginx::Answer Https(const std::string& method, const std::string& path, const std::string& token = "",
                         const std::string& body = "") const {
    return nginx_->HttpsAs(method, path, token, body);
  }
  std::string AdminToken() const {
    SimNginx::Answer a = Https("POST", "/api/v1/auth", "", json{{"name", "root1"}, {"password", kRootPassword}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? json::parse(a.body)["data"]["token"].get<std::string>() : "";
  }

  SimDevice dev_;
  std::optional<SimNginx> nginx_;
  std::optional<SimDaemon> daemon_;
};

// 8 TLS connections without a token each declare 32,000,000 bytes of OPTIONS body to
// an upload route, send all but 10,000 of them at once and then a byte every 5 s, and
// 12 more send 10,000,000 bytes each to a route nginx buffers: before, each had the
// daemon hold its body (the upload routes' as they trickled, for as long as they did).
// Now nginx refuses the upload routes' method, the daemon answers the buffered ones'
// not-found without reading them, and its resident memory stays within 100 MB of what it
// was, while the administrator logs in and reads the device. Once they have gone, the
// daemon is back where it was.
TEST_F(BodyBoundsTest, LargeOptionsBodiesWithoutATokenLeaveTheDaemonsMemoryAlone) {
  const std::string admin = AdminToken();  // the daemon has served a login: PAM is loaded
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(Https("GET", "/api/v1/device/info", admin).status, 200);
  const pid_t pid = daemon_->pid();
  const long start_kb = testutil::ProcStatusKb(pid, "VmRSS");
  ASSERT_GT(start_kb, 0);

  const std::string out = dev_.Path("/options-answers");
  std::vector<std::string> argv = {"python3", "-c", kLargeOptions, out, "443"};
  const std::vector<std::string> uploads = {"/api/v1/device/dios/hooks/upload", "/api/v1/system/backup/upload",
                                            "/api/v1/security/keys/upload", "/api/v1/system/upload-and-execute"};
  for (int i = 0; i < 8; ++i) argv.push_back(uploads[i % uploads.size()] + " 32000000 31990000");
  for (int i = 0; i < 12; ++i) argv.push_back("/api/v1/device/info 10000000 10000000");
  {
    auto senders = Process::Start({.argv = argv, .output = Process::Output::kDiscard});
    ASSERT_TRUE(senders) << senders.error().message();
    ASSERT_TRUE(testutil::WaitFor([&] { return dev_.ReadFile("/options-answers.sent") == "sent\n"; }, 120s));
    for (int round = 0; round < 3; ++round) {
      EXPECT_FALSE(AdminToken().empty()) << round;
      EXPECT_EQ(Https("GET", "/api/v1/device/info", admin).status, 200) << round;
    }
    const long peak_kb = testutil::ProcStatusKb(pid, "VmHWM");
    EXPECT_LT(peak_kb - start_kb, 100 * 1024) << "start " << start_kb << " kB, peak " << peak_kb << " kB";
    // Each is answered: nginx refuses the upload routes' OPTIONS, the daemon finds no
    // route for the buffered ones.
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          std::istringstream lines(dev_.ReadFile("/options-answers"));
          int n = 0;
          for (std::string line; std::getline(lines, line);) ++n;
          return n == 20;
        },
        60s))
        << dev_.ReadFile("/options-answers");
    std::istringstream lines(dev_.ReadFile("/options-answers"));
    for (std::string line; std::getline(lines, line);) {
      const bool upload = line.find("/upload") != std::string::npos;
      EXPECT_NE(line.find(upload ? " HTTP/1.1 403 " : " HTTP/1.1 404 "), std::string::npos) << line;
    }
  }
  // They are gone.
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcStatusKb(pid, "VmRSS") - start_kb < 30 * 1024; }, 30s))
      << "start " << start_kb << " kB, now " << testutil::ProcStatusKb(pid, "VmRSS") << " kB";
}

// nginx waits up to 60 s between two reads of an upload, and passes each part on as it
// comes: the daemon waits as long, so an upload whose client pauses for 40 s, longer than
// a body's ordinary wait, is taken (before, it was cut after 30 s and answered as a bad
// name).
TEST_F(BodyBoundsTest, AnUploadThatPausesWithinNginxsWaitIsTaken) {
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  const std::string dir = dev_.Path("/keys");
  ASSERT_EQ(testutil::RunCommand({"mkdir", "-p", dir}), 0);
  edge::osi::security::key::testing::TestKeys keys(dir);
  const std::string out = dev_.Path("/paused-upload");
  auto upload = Process::Start(
      {.argv = {"python3", "-c", kPausedUpload, out, "443", admin, "release", keys.PublicPath("ec"), "40"},
       .output = Process::Output::kCombined});
  ASSERT_TRUE(upload) << upload.error().message();
  Process::Exit e = upload->Wait({.deadline = Process::Clock::now() + 150s});
  ASSERT_EQ(e.exit_code, 0) << upload->out();
  const std::string answer = dev_.ReadFile("/paused-upload");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("name":"release")"), std::string::npos) << answer;
}

}  // namespace
}  // namespace orvel::e2e
