// Request bodies through the real nginx, which passes every body on as it comes, as an
// attacker without a token, an account with one and a user on a slow link send them:
// large OPTIONS bodies, on many TLS connections that go on trickling, are answered at
// once as the daemon answers them, and leave the daemon's memory, its spool and nginx's
// body files where they were; one address's slow bodies hold only its share of nginx,
// none in a file, while another address is served; bodies that trickle are cut by the
// daemon's floor under a body's pace, their clients told so, and hold nothing after;
// a body over its route's limit is refused before it is read, or as it passes when
// chunked, and a chunked login is taken; an upload that pauses for 40 s, within what
// nginx promises, is taken. Real OS accounts in an account sandbox, nginx on 443 in a
// network namespace of the test's own.
#include <pwd.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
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
constexpr std::string_view kViewerPassword = "Viewer-pass-1";

// Opens one HTTPS connection for each "<from> <method> <path> <token or -> <declared
// length> <bytes sent at once>" given, from the client address <from>, each on a thread
// of its own: sends the head, declaring a JSON body of that length, then that many bytes
// of it at once, then one byte every 5 s until killed. Writes "sent" to `out`.sent once
// every connection has sent its part at once, a JSON line for each answer as it comes:
// {"conn": <its place among the arguments>, "status": ..., "retryAfter": ...,
// "connection": ..., "body": ..., "at": <the monotonic clock, in seconds>, "heldFor":
// <seconds since its part sent at once had gone>}, and a line to `out`.closed for each
// connection that nginx closed (or reset).
constexpr const char* kHeldBodies = R"PY(
import json, socket, ssl, sys, threading, time
out, port, conns = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
lock = threading.Lock()
sent = [0]
def note(record):
    with lock:
        with open(out, "a") as f:
            f.write(json.dumps(record) + "\n")
def header(head, name):
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name:
            return v.strip()
    return ""
def client(i, source, method, path, token, declared, at_once):
    s = None
    try:
        raw = socket.socket()
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", port))
        s = ctx.wrap_socket(raw)
        auth = "" if token == "-" else "Authorization: Bearer %s\r\n" % token
        s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n" % (method, path, auth, declared)).encode())
        block = b"x" * 65536
        left = at_once
        while left > 0:
            s.sendall(block[:min(left, len(block))])
            left -= min(left, len(block))
    except OSError:
        pass
    began = time.monotonic()
    with lock:
        sent[0] += 1
        if sent[0] == len(conns):
            open(out + ".sent", "w").write("sent\n")
    answer, answered = b"", False
    while s is not None:
        try:
            s.settimeout(5)
            got = s.recv(65536)
            if not got:
                break
            answer += got
            head, _, body = answer.decode(errors="replace").partition("\r\n\r\n")
            if not answered and _ and len(body) >= int(header(head, "content-length") or 0):
                answered = True
                note({"conn": i, "status": int(head.split(" ")[1]), "retryAfter": header(head, "retry-after"),
                      "connection": header(head, "connection"), "body": body, "at": time.monotonic(),
                      "heldFor": time.monotonic() - began})
        except socket.timeout:
            pass
        except (OSError, ssl.SSLError):
            break
        try:
            s.send(b"x")
        except OSError:
            pass
    with lock:
        with open(out + ".closed", "a") as f:
            f.write("%d\n" % i)
for i, conn in enumerate(conns):
    source, method, path, token, declared, at_once = conn.split(" ")
    threading.Thread(target=client, args=(i, source, method, path, token, int(declared), int(at_once)),
                     daemon=True).start()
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
answer = b"".join(iter(lambda: s.recv(65536), b""))  # to the end
head, _, rest = answer.partition(b"\r\n\r\n")
open(out, "w").write(head.split(b"\r\n", 1)[0].decode() + "\n" + rest.decode(errors="replace"))
)PY";

// Sends the body in the file `body` to `path` (with `token`, "-": none) chunked, in
// chunks of `chunk` bytes, all but its last (empty) chunk; once nginx has read every byte
// of it (none left unread on either side of the connection), writes "read" to
// `out`.read, then waits for `out`.go, sends the last chunk and writes the answer's
// status line and body to `out`.
constexpr const char* kChunkedBody = R"PY(
import fcntl, os, socket, ssl, struct, sys, termios, time
out, port, method, path, token, body, chunk = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], open(sys.argv[6], "rb").read(), int(sys.argv[7])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
auth = "" if token == "-" else "Authorization: Bearer %s\r\n" % token
s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" % (method, path, auth)).encode())
s.sendall(b"".join(b"%x\r\n" % len(body[i:i + chunk]) + body[i:i + chunk] + b"\r\n"
                   for i in range(0, len(body), chunk)))
def unread():
    queued = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
    mine = "%04X" % s.getsockname()[1]
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        f = line.split()
        if f[2].endswith(":" + mine):  # nginx's end: its remote port is ours
            queued += int(f[4].split(":")[1], 16)
    return queued
while unread() > 0:
    time.sleep(0.05)
open(out + ".read", "w").write("read\n")
while not os.path.exists(out + ".go"):
    time.sleep(0.05)
s.sendall(b"0\r\n\r\n")
answer = b"".join(iter(lambda: s.recv(65536), b""))  # to the end
head, _, rest = answer.partition(b"\r\n\r\n")
open(out, "w").write(head.split(b"\r\n", 1)[0].decode() + "\n" + rest.decode(errors="replace"))
)PY";

class BodyBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", "viewer1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr,
                                   "root1:" + std::string(kRootPassword) + "\nviewer1:" +
                                       std::string(kViewerPassword) + "\n"),
              0);
    testutil::InstallDefaultProfile(dev_.root());
    nginx_.emplace(dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();
    // Without the sanitizer's quarantine of freed memory, the daemon's resident memory
    // follows what it holds, as on a device. Its temporary root (the upload spool) lies
    // below the device's root.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
    std::filesystem::create_directories(dev_.Path("/tmp"));
    daemon_.emplace(dev_, SimDaemon::Options{.env = {"ASAN_OPTIONS=" + options, "TMPDIR=" + dev_.Path("/tmp")}});
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    ASSERT_TRUE(nginx_->WaitListening()) << dev_.ReadFile("/var/log/nginx/error.log");
  }

  SimNginx::Answer Https(const std::string& method, const std::string& path, const std::string& token = "",
                         const std::string& body = "") const {
    return nginx_->HttpsAs(method, path, token, body);
  }
  std::string Token(std::string_view name, std::string_view password) const {
    SimNginx::Answer a = Https("POST", "/api/v1/auth", "", json{{"name", name}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? json::parse(a.body)["data"]["token"].get<std::string>() : "";
  }
  std::string AdminToken() const { return Token("root1", kRootPassword); }

  // Starts kHeldBodies with `conns`, its answers in `out`; killed when the process goes.
  std::optional<Process> HoldBodies(const std::string& out, const std::vector<std::string>& conns) const {
    std::vector<std::string> argv = {"python3", "-c", kHeldBodies, dev_.Path(out), "443"};
    argv.insert(argv.end(), conns.begin(), conns.end());
    auto p = Process::Start({.argv = argv, .output = Process::Output::kDiscard});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return std::nullopt;
    return std::move(*p);
  }
  // The answers kHeldBodies noted in `out` so far.
  std::vector<json> Answers(const std::string& out) const {
    std::vector<json> answers;
    std::istringstream lines(dev_.ReadFile(out));
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line, nullptr, false));
    return answers;
  }
  // Sends `body` chunked (kChunkedBody) as `name`, expecting that nginx keeps no file of
  // it once it has read every byte but the last chunk; the answer's status line and body.
  std::string SendChunked(const std::string& name, const std::string& method, const std::string& path,
                          const std::string& token, const std::string& body, size_t chunk) const {
    dev_.WriteFile(name + ".body", body);
    auto p = Process::Start({.argv = {"python3", "-c", kChunkedBody, dev_.Path(name), "443", method, path,
                                      token.empty() ? "-" : token, dev_.Path(name + ".body"), std::to_string(chunk)},
                             .output = Process::Output::kCombined});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return "";
    EXPECT_TRUE(testutil::WaitFor([&] { return dev_.ReadFile(name + ".read") == "read\n"; }, 60s)) << name;
    EXPECT_THAT(nginx_->BodyFiles(), ::testing::IsEmpty()) << name;
    dev_.WriteFile(name + ".go", "go\n");
    EXPECT_EQ(p->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0) << p->out();
    return dev_.ReadFile(name);
  }
  // How many of kHeldBodies' connections in `out` nginx has closed so far.
  size_t Closed(const std::string& out) const {
    const std::string closed = dev_.ReadFile(out + ".closed");
    return static_cast<size_t>(std::count(closed.begin(), closed.end(), '\n'));
  }
  // Every file below the daemon's temporary directory (its upload spool among them).
  std::set<std::string> DaemonTempFiles() const {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dev_.Path("/tmp"))) {
      files.insert(e.path().string());
    }
    return files;
  }

  SimDevice dev_;
  std::optional<SimNginx> nginx_;
  std::optional<SimDaemon> daemon_;
};

// 8 TLS connections without a token each declare 32,000,000 bytes of OPTIONS body to
// an upload route, send all but 10,000 of them at once and then a byte every 5 s, 12
// more send 10,000,000 bytes each to a route that nginx buffered, and 4 send no byte of
// theirs: before, each had the daemon hold its body (the upload routes' as they trickled,
// for as long as they did), or nginx hold 10 MB in a file of its own (unlinked, so in no
// listing) for as long as the client trickled. Now nginx answers each at once as the
// daemon answers an OPTIONS on its socket, before a byte of its body is read (the 4 that
// send none are answered too) and keeps no file; the daemon's resident memory stays
// within 100 MB of what it was and its spool as it was, while the administrator logs in
// and reads the device. Once they have gone, the daemon is back where it was.
TEST_F(BodyBoundsTest, LargeOptionsBodiesWithoutATokenAreAnsweredAtOnceAndKeptNowhere) {
  const std::string admin = AdminToken();  // the daemon has served a login: PAM is loaded
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(Https("GET", "/api/v1/device/info", admin).status, 200);
  const pid_t pid = daemon_->pid();
  const long start_kb = testutil::ProcStatusKb(pid, "VmRSS");
  ASSERT_GT(start_kb, 0);
  const std::set<std::string> temp_files = DaemonTempFiles();

  // What the daemon answers an OPTIONS of these routes on its socket ("/audits" there).
  const SimDaemon::Answer own = daemon_->Do("OPTIONS", "/api/v1/device/info", "{}");
  ASSERT_EQ(own.status, 404) << own.body;
  for (const char* path : {"/audits", "/api/v1/no-such-route", "/api/v1/auth", "/api/_/ping"}) {
    const SimDaemon::Answer a = daemon_->Do("OPTIONS", path, "{}");
    EXPECT_EQ(a.status, own.status) << path;
    EXPECT_EQ(a.body, own.body) << path;
  }

  std::vector<std::string> conns;
  const std::vector<std::string> uploads = {"/api/v1/device/dios/hooks/upload", "/api/v1/system/backup/upload",
                                            "/api/v1/security/keys/upload", "/api/v1/system/upload-and-execute"};
  for (int i = 0; i < 8; ++i) conns.push_back("127.0.0.1 OPTIONS " + uploads[i % uploads.size()] + " - 32000000 31990000");
  for (int i = 0; i < 12; ++i) conns.push_back("127.0.0.1 OPTIONS /api/v1/device/info - 10000000 10000000");
  for (const char* path : {"/api/v1/audits", "/api/v1/no-such-route", "/api/v1/auth", "/api/_/ping"}) {
    conns.push_back(std::string("127.0.0.1 OPTIONS ") + path + " - 10000000 0");
  }
  {
    std::optional<Process> senders = HoldBodies("/options-answers", conns);
    ASSERT_TRUE(senders);
    ASSERT_TRUE(testutil::WaitFor([&] { return dev_.ReadFile("/options-answers.sent") == "sent\n"; }, 120s));
    for (int round = 0; round < 3; ++round) {
      EXPECT_FALSE(AdminToken().empty()) << round;
      EXPECT_EQ(Https("GET", "/api/v1/device/info", admin).status, 200) << round;
    }
    const long peak_kb = testutil::ProcStatusKb(pid, "VmHWM");
    EXPECT_LT(peak_kb - start_kb, 100 * 1024) << "start " << start_kb << " kB, peak " << peak_kb << " kB";
    // Each is answered as the daemon answers it, and its connection closes, as the
    // daemon's does.
    ASSERT_TRUE(testutil::WaitFor([&] { return Answers("/options-answers").size() == conns.size(); }, 60s))
        << dev_.ReadFile("/options-answers");
    for (const json& a : Answers("/options-answers")) {
      EXPECT_EQ(a.value("status", 0), own.status) << a;
      EXPECT_EQ(a.value("body", ""), own.body) << a;
      EXPECT_EQ(a.value("connection", ""), "close") << a;
    }
    // The clients still trickle: nothing of theirs is kept in a file, by nginx or by the
    // daemon.
    EXPECT_THAT(nginx_->BodyFiles(), ::testing::IsEmpty());
    EXPECT_EQ(DaemonTempFiles(), temp_files);
  }
  // They are gone.
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcStatusKb(pid, "VmRSS") - start_kb < 30 * 1024; }, 30s))
      << "start " << start_kb << " kB, now " << testutil::ProcStatusKb(pid, "VmRSS") << " kB";
}

// One client address, with a token, sends 40 bodies of 900,000 bytes (within the API's
// limit), 800,000 of each at once and the rest a byte every 5 s. Before, nginx took every
// one and kept each in a file of its own for as long as it trickled. Now it passes 32 of
// them on, none in a file, and refuses the other 8 at once with 503, Retry-After and the
// envelope; the same address's request without a body is served, and so is another
// address's body.
TEST_F(BodyBoundsTest, OneAddressSendsOnlyItsShareOfBodiesAtOnce) {
  constexpr size_t kShare = 32;  // the bodies one address may send through nginx at once
  constexpr size_t kSent = 40;
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  SimNginx::Answer settings = Https("GET", "/api/v1/sessions/configuration", admin);
  ASSERT_EQ(settings.status, 200) << settings.body;
  const std::string unchanged = json::parse(settings.body)["data"].dump();

  const std::vector<std::string> conns(
      kSent, "127.0.0.1 PUT /api/v1/sessions/configuration " + admin + " 900000 800000");
  std::optional<Process> senders = HoldBodies("/held-answers", conns);
  ASSERT_TRUE(senders);
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return dev_.ReadFile("/held-answers.sent") == "sent\n" && Answers("/held-answers").size() >= kSent - kShare;
      },
      60s))
      << dev_.ReadFile("/held-answers");
  // The others are passed on, none of them kept in a file.
  EXPECT_THAT(nginx_->BodyFiles(), ::testing::IsEmpty());
  SimNginx::Answer bodiless = Https("GET", "/api/v1/device/info", admin);
  EXPECT_EQ(bodiless.status, 200) << bodiless.body;
  SimNginx::Answer elsewhere =
      nginx_->Https("PUT", "/api/v1/sessions/configuration",
                    {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}}, unchanged,
                    {"--max-time", "60", "--interface", "127.0.0.2"});
  EXPECT_EQ(elsewhere.status, 200) << elsewhere.body;

  const std::vector<json> answers = Answers("/held-answers");
  EXPECT_EQ(answers.size(), kSent - kShare) << dev_.ReadFile("/held-answers");
  for (const json& a : answers) {
    EXPECT_EQ(a.value("status", 0), 503) << a;
    EXPECT_EQ(a.value("retryAfter", ""), "2") << a;
    EXPECT_EQ(json::parse(a.value("body", ""), nullptr, false),
              platform::testutil::ErrorEnvelope(503, "too many requests from this address at once, try again later"))
        << a;
  }
}

// Every body passes nginx as it comes, so the daemon's floor under a body's pace ends one
// that trickles, as on its socket. A viewer sends 32 password changes (an address's
// share of bodies in nginx, an account's of the daemon's request slots), 800,000 bytes
// of each at once and then a byte every 5 s, each read within nginx's wait of 10 s; an
// address without a token sends a login body alike. Before, nginx read each of them
// for as long as it trickled. Now, while they trickle, none of them is in a file, and
// the viewer's bodies, still arriving, hold none of its request slots in the daemon (its
// next request is served, as another account's is); once it is a minute (the floor's
// grace) behind, each client is answered 400 "request body cut: i/o timeout" and nginx
// closes its connection; then the viewer and the address are served again: nothing of
// them is held any more.
TEST_F(BodyBoundsTest, BodiesThatTrickleAreCutByTheDaemonsPaceFloor) {
  constexpr size_t kShare = 32;  // an address's bodies in nginx, an account's slots in the daemon
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  const passwd* pw = ::getpwnam("viewer1");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(Https("PUT", "/api/v1/users/" + std::to_string(pw->pw_uid), admin, R"({"roles":[{"id":3}]})").status, 200);
  const std::string viewer = Token("viewer1", kViewerPassword);
  ASSERT_FALSE(viewer.empty());
  ASSERT_EQ(Https("GET", "/api/v1/device/info", viewer).status, 200);
  const std::set<std::string> temp_files = DaemonTempFiles();

  std::vector<std::string> conns(kShare, "127.0.0.1 PUT /api/v1/users/me/password " + viewer + " 900000 800000");
  conns.push_back("127.0.0.2 POST /api/v1/auth - 60000 1000");
  std::optional<Process> senders = HoldBodies("/trickled", conns);
  ASSERT_TRUE(senders);
  ASSERT_TRUE(testutil::WaitFor([&] { return dev_.ReadFile("/trickled.sent") == "sent\n"; }, 120s));

  // While they trickle, nginx keeps none in a file, and the viewer's next request, from
  // another address, is served as the administrator's is.
  SimNginx::Answer served = nginx_->Https("GET", "/api/v1/device/info", {{"Authorization", "Bearer " + viewer}}, "",
                                          {"--max-time", "60", "--interface", "127.0.0.2"});
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(Https("GET", "/api/v1/device/info", admin).status, 200);
  EXPECT_THAT(nginx_->BodyFiles(), ::testing::IsEmpty());
  // On the clock the senders read (both are the system's monotonic clock).
  const double checked = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();

  // The floor's grace is a minute, counted only over the waits for the client: each body
  // trickled on through the checks above, and was cut no sooner than about the grace after
  // its bytes sent at once (however long these took to pass on a loaded machine).
  ASSERT_TRUE(testutil::WaitFor([&] { return Answers("/trickled").size() == conns.size(); }, 240s))
      << dev_.ReadFile("/trickled");
  for (const json& a : Answers("/trickled")) {
    EXPECT_EQ(a.value("status", 0), 400) << a;
    EXPECT_EQ(json::parse(a.value("body", ""), nullptr, false),
              platform::testutil::ErrorEnvelope(400, "request body cut: i/o timeout"))
        << a;
    EXPECT_GT(a.value("at", 0.0), checked) << a;
    EXPECT_GE(a.value("heldFor", 0.0), 50) << a;
  }
  // nginx closes each connection, whether its answer's head said so or not (that depends
  // on how far nginx had read the rest of the body when the answer came).
  EXPECT_TRUE(testutil::WaitFor([&] { return Closed("/trickled") == conns.size(); }, 60s))
      << dev_.ReadFile("/trickled.closed");

  // Nothing of them is held: the viewer's slots, and the address's share of bodies.
  EXPECT_EQ(Https("GET", "/api/v1/device/info", viewer).status, 200);
  SimNginx::Answer settings = Https("GET", "/api/v1/sessions/configuration", admin);
  ASSERT_EQ(settings.status, 200) << settings.body;
  SimNginx::Answer body = Https("PUT", "/api/v1/sessions/configuration", admin, json::parse(settings.body)["data"].dump());
  EXPECT_EQ(body.status, 200) << body.body;
  EXPECT_THAT(nginx_->BodyFiles(), ::testing::IsEmpty());
  EXPECT_EQ(DaemonTempFiles(), temp_files);
}

// The API's JSON routes take bodies of up to 1 MiB, the routes open without a token of
// up to 64 KiB: a body of about that size is taken, one declared a byte larger is refused
// at once with the envelope, before any of it is sent (before, nginx took 10 MB, in a
// file). A chunked body passes on as it comes, none of it in a file while its end is
// awaited: on the API 1 MiB in chunks of 8000 bytes, and a login in chunks of one byte,
// five bytes of framing to each (before, a chunked login was refused, 411, since its
// framing could have overflowed nginx's buffer into a file); nginx counts a chunked body
// as it passes, and refuses it past the limit.
TEST_F(BodyBoundsTest, TheBodyLimitsAreWhatTheRoutesNeed) {
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  SimNginx::Answer settings = Https("GET", "/api/v1/sessions/configuration", admin);
  ASSERT_EQ(settings.status, 200) << settings.body;
  json large = json::parse(settings.body)["data"];
  large["padding"] = std::string(1'000'000, 'x');  // a member the route does not read
  SimNginx::Answer taken = Https("PUT", "/api/v1/sessions/configuration", admin, large.dump());
  EXPECT_EQ(taken.status, 200) << taken.body.substr(0, 300);

  // Not JSON: the daemon read it, and refused it.
  const std::string chunked = SendChunked("/chunked", "PUT", "/api/v1/sessions/configuration", admin,
                                          std::string(1 << 20, 'x'), 8000);
  EXPECT_EQ(chunked.rfind("HTTP/1.1 400 ", 0), 0u) << chunked;
  json login = {{"name", "root1"}, {"password", kRootPassword}, {"padding", ""}};
  login["padding"] = std::string(60'000 - login.dump().size(), 'x');
  const std::string logged_in = SendChunked("/chunked-login", "POST", "/api/v1/auth", "", login.dump(), 1);
  EXPECT_EQ(logged_in.rfind("HTTP/1.1 200 ", 0), 0u) << logged_in;
  EXPECT_NE(logged_in.find(R"("token":")"), std::string::npos) << logged_in;

  // Past the limit: a declared length is refused before any of the body is sent, a
  // chunked body as it passes.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto with = [](Headers headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  const Headers as_admin = {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}};
  const Headers as_anyone = {{"Content-Type", "application/json"}};
  struct Case {
    const char* method;
    std::string path;
    Headers headers;
    std::string body;
  };
  const Case too_large[] = {
      {"PUT", "/api/v1/sessions/configuration", with(as_admin, "Content-Length", std::to_string((1 << 20) + 1)), ""},
      {"PUT", "/api/v1/sessions/configuration", with(as_admin, "Transfer-Encoding", "chunked"),
       std::string((1 << 20) + 1, 'x')},
      {"POST", "/api/v1/auth", with(as_anyone, "Content-Length", std::to_string((64 << 10) + 1)), ""},
      {"POST", "/api/v1/auth", with(as_anyone, "Transfer-Encoding", "chunked"), std::string((64 << 10) + 1, 'x')},
  };
  for (const Case& c : too_large) {
    SimNginx::Answer refused = nginx_->Https(c.method, c.path, c.headers, c.body, {"--max-time", "20"});
    EXPECT_EQ(refused.status, 413) << c.path << ": " << refused.body << refused.error;
    EXPECT_EQ(json::parse(refused.body, nullptr, false),
              platform::testutil::ErrorEnvelope(413, "content is too large"))
        << c.path;
  }
  EXPECT_THAT(nginx_->BodyFiles(), ::testing::IsEmpty());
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
