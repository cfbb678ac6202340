// The daemon behind the real nginx over HTTPS, as remote clients reach it: logins of real
// OS accounts, the gate's decisions, forged identity headers, the upload limit and an
// upload of real size, redirects, what a client is told when the daemon cannot authorise
// its request, an unbuffered server-sent stream, the certificate nginx serves,
// connections to the daemon kept alive, and a port change that a certificate's deletion
// keeps. Everything runs in an account sandbox and a network
// namespace of the test's own, where nginx listens on 443.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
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
#include "orvel-edge/pkg/osi/security/key/test_keys.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_nginx.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testutil::SimDevice;
using platform::testutil::SimNginx;
using platform::testutil::WaitForFileText;
using ::testing::HasSubstr;
using ::testing::Not;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kAlicePassword = "Alice-pass-1";
constexpr std::string_view kBobPassword = "Bob-pass-22";
constexpr std::string_view kSerial = "E2E-HTTPS-0001";

json Body(const SimNginx::Answer& a) { return json::parse(a.body, nullptr, false); }

std::string Envelope(int code, std::string_view message) {
  return platform::testutil::ErrorEnvelope(code, message).dump();
}

// The connections accepted on the Unix socket at `path` that are open now (their inodes).
std::set<std::string> OpenConnections(const std::string& path) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, ref, proto, flags, type, state, inode, name;
    fields >> num >> ref >> proto >> flags >> type >> state >> inode >> name;
    if (name == path && state == "03") inodes.insert(inode);
  }
  return inodes;
}

class HttpsFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::AddVeth("eth0"), 0);
    ASSERT_EQ(testutil::RunCommand({"ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"}), 0);
    // An administrator (a sudoer), and a user of the daemon's group with the viewer role.
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "alice"}), 0);
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", "bob"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr,
                                   "alice:" + std::string(kAlicePassword) + "\nbob:" + std::string(kBobPassword) + "\n"),
              0);

    dev_ = std::make_unique<SimDevice>();
    dev_->Set("serial-number", kSerial);
    testutil::InstallDefaultProfile(dev_->root());
    nginx_ = std::make_unique<SimNginx>(*dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();

    log_ = dev_->Path("/var/log/orvel-edge/daemon.log");
    auto daemon = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "--log-file", log_, "daemon"},
                                  .output = Process::Output::kDiscard});
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::make_unique<Process>(std::move(*daemon));
    ASSERT_TRUE(WaitForFileText(log_, "TQX is Ready")) << dev_->ReadFile("/var/log/orvel-edge/daemon.log");
    ASSERT_TRUE(nginx_->WaitListening()) << dev_->ReadFile("/var/log/orvel-edge/daemon.log")
                                         << dev_->ReadFile("/var/log/nginx/error.log");
  }

  void TearDown() override {
    if (daemon_) {
      ASSERT_TRUE(daemon_->Signal(SIGTERM));
      EXPECT_EQ(daemon_->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0);
      // The front end goes down with the daemon.
      EXPECT_EQ(nginx_->Pid(), 0);
    }
  }

  SimNginx::Answer Https(const std::string& method, const std::string& path, Headers headers = {},
                         const std::string& body = "", const std::vector<std::string>& extra = {}) const {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return nginx_->Https(method, path, headers, body, extra);
  }
  std::string Login(std::string_view name, std::string_view password) const {
    auto a = Https("POST", "/api/v1/auth", {}, json{{"name", name}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body << a.error;
    return a.status == 200 ? Body(a)["data"]["token"].get<std::string>() : "";
  }
  static Headers Bearer(const std::string& token, Headers more = {}) {
    more.emplace_back("Authorization", "Bearer " + token);
    return more;
  }
  // Over the daemon's socket, as a local program (System).
  std::string Local(const std::string& path) const {
    auto r = UnixHttpClient(dev_->Path("/run/orvel-edge/core.sock")).Do({.method = "GET", .url = "http://_" + path, .headers = {}, .body = "", .timeout = 30s, .max_body_bytes = 0});
    return r ? r->body : r.error().message();
  }
  std::string DefaultCert() const {
    return dev_->Path("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.crt");
  }
  // The certificate nginx serves on `port`, as PEM.
  static std::string ServedCertificate(int port) {
    std::string pem;
    testutil::RunCommand({"sh", "-c",
                          "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " -servername localhost </dev/null 2>/dev/null | openssl x509"},
                         &pem);
    return pem;
  }
  static std::string CertText(const std::string& file) {
    std::string out;
    testutil::RunCommand({"openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName", "-in", file}, &out);
    return out;
  }

  std::unique_ptr<SimDevice> dev_;
  std::unique_ptr<SimNginx> nginx_;
  std::string log_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(HttpsFrontEndTest, LoginsPermissionsAndForgedHeaders) {
  // A first start with all well logs no error (no password policy yet, no site yet).
  EXPECT_THAT(dev_->ReadFile("/var/log/orvel-edge/daemon.log"), Not(HasSubstr("ERROR[")));

  EXPECT_EQ(Https("GET", "/api/_/ping").body, R"({"data":"pong"})");
  EXPECT_EQ(Https("GET", "/api/_/welcome").body, R"({"data":{"modelName":"KRT3-ME220-LX"}})");

  // Login needs no token; the cookie is the https one.
  auto login = Https("POST", "/api/v1/auth", {}, json{{"name", "alice"}, {"password", kAlicePassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string alice = Body(login)["data"]["token"];
  EXPECT_THAT(login.headers, HasSubstr("authorization-https=Bearer+" + alice));
  EXPECT_THAT(login.headers, HasSubstr("Secure"));
  EXPECT_EQ(Https("POST", "/api/v1/auth", {}, json{{"name", "alice"}, {"password", "Wrong-pass-1"}}.dump()).status,
            401);

  // A permitted request; the HTTPS settings with their four typed members in core-db.
  auto settings = Https("GET", "/api/v1/security/httpserver", Bearer(alice));
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body, R"({"data":{"ipv6Enable":false,"httpsPort":443,"certFileName":"orvel_edge_https_default.crt",)"
                           R"("keyFileName":"orvel_edge_https_default.key"}})");
  json coredb = Body(Https("GET", "/api/v1/core-db?key=security/httpserver", Bearer(alice)))["data"];
  const json& published = coredb["security/httpserver"];
  EXPECT_TRUE(published["ipv6Enable"].is_boolean());
  EXPECT_TRUE(published["httpsPort"].is_number_integer());
  EXPECT_EQ(published["certFileName"], "orvel_edge_https_default.crt");
  EXPECT_EQ(published["keyFileName"], "orvel_edge_https_default.key");

  // Refusals: no token, a role without the permission.
  auto anonymous = Https("GET", "/api/v1/security/httpserver");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, Envelope(401, "unauthorized"));
  const std::string bob = Login("bob", kBobPassword);
  auto forbidden = Https("GET", "/api/v1/users", Bearer(bob));
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, Envelope(403, "forbidden"));

  // Forged identity and routing headers change nothing: nginx sets its own.
  const Headers forged = {{"X-Auth-Uid", "0"},           {"X-Auth-Username", "root"},
                          {"X-Auth-Servicename", "evil"}, {"X-Real-IP", "203.0.113.66"},
                          {"X-Original-URI", "/api/v1/device"}, {"X-Real-Method", "GET"}};
  EXPECT_EQ(Https("GET", "/api/v1/users", forged).status, 401);
  EXPECT_EQ(Https("GET", "/api/v1/users", Bearer(bob, forged)).status, 403);
  auto patched = Https("PATCH", "/api/v1/security/httpserver", Bearer(bob, forged), R"({"ipv6Enable":false})");
  EXPECT_EQ(patched.status, 403);
  patched = Https("PATCH", "/api/v1/security/httpserver", Bearer(alice, forged), R"({"ipv6Enable":false})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  const json audits = json::parse(Local("/audits"), nullptr, false);
  ASSERT_TRUE(audits.contains("data") && audits["data"].is_array()) << audits;
  json change = json::object();
  for (const json& a : audits["data"]) {
    if (a.value("message", "") == "HTTPS Server configuration changed.") change = a;
  }
  EXPECT_EQ(change.value("source", ""), "alice") << audits;
  EXPECT_EQ(change.value("sourceIp", ""), "127.0.0.1");
  // The same on the routes that pass without the gate: a failed login names nobody.
  EXPECT_EQ(Https("POST", "/api/v1/auth", forged, json{{"name", "nobody-here"}, {"password", "x"}}.dump()).status, 401);
  int failures = 0;
  const json after = json::parse(Local("/audits"), nullptr, false);
  for (const json& a : after["data"]) {
    if (a.value("message", "") != "Login fail.") continue;
    ++failures;
    EXPECT_EQ(a.value("source", ""), "System") << a;
    EXPECT_EQ(a.value("sourceIp", ""), "127.0.0.1") << a;
  }
  EXPECT_EQ(failures, 2);

  // The WebSocket-token route runs the gate once more on the forwarded request.
  auto ws = Https("GET", "/api/v1/auth/websocket-token", Bearer(alice));
  EXPECT_EQ(ws.status, 200) << ws.body;
  EXPECT_EQ(Body(ws)["data"]["token"].get<std::string>().size(), 128u);

  // An upload above the limit is refused before anything is read; the audit socket's
  // routes are not the front end's.
  auto too_large = Https("POST", "/api/v1/security/keys/upload", Bearer(alice, {{"Content-Length", "4294967297"}}), "",
                         {"--max-time", "20"});
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, Envelope(413, "content is too large"));
  // What anyone may send without a token is small: the daemon never holds more for it.
  // A chunked body is counted as it passes: taken within the limit, refused past it.
  for (const char* path : {"/api/v1/auth", "/api/_/ping", "/api/_/welcome"}) {
    auto big = Https("POST", path, {}, std::string(100 * 1024, 'x'));
    EXPECT_EQ(big.status, 413) << path;
    EXPECT_EQ(big.body, Envelope(413, "content is too large")) << path;
    const char* method = path == std::string("/api/v1/auth") ? "POST" : "GET";
    auto chunked = Https(method, path, {{"Transfer-Encoding", "chunked"}},
                         json{{"name", "alice"}, {"password", kAlicePassword}}.dump());
    EXPECT_EQ(chunked.status, 200) << path << ": " << chunked.body;
    auto big_chunked = Https(method, path, {{"Transfer-Encoding", "chunked"}}, std::string(100 * 1024, 'x'));
    EXPECT_EQ(big_chunked.status, 413) << path;
    EXPECT_EQ(big_chunked.body, Envelope(413, "content is too large")) << path;
  }
  for (const char* method : {"GET", "POST"}) {
    auto audit = Https(method, "/audits", Bearer(alice), method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(audit.status, 404) << method;
    EXPECT_EQ(audit.body, Envelope(404, "404 page not found"));
  }
  EXPECT_EQ(Https("GET", "/api/../audits", Bearer(alice), "", {"--path-as-is"}).status, 404);
}

// The audit log over HTTPS: "/api/v1/audits" reaches the daemon's "/audits" routes behind
// the gate, which names the acting user; a record cannot be posted from outside; the
// daemon's redirects lead to paths the client can follow.
TEST_F(HttpsFrontEndTest, TheAuditLogIsServedBehindTheGate) {
  dev_->WriteFile("/etc/timezone", "Etc/UTC\n");  // the export writes times in the device's zone
  const std::string alice = Login("alice", kAlicePassword);
  const std::string bob = Login("bob", kBobPassword);

  // Who may read and change what: the profile's AUDIT permissions (bob has no role).
  struct Case {
    std::string method, path, token, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/audits", "", "", 401},
      {"GET", "/api/v1/audits", bob, "", 403},
      {"GET", "/api/v1/audits", alice, "", 200},
      {"GET", "/api/v1/audits/profile", alice, "", 200},
      {"GET", "/api/v1/audits/configuration", alice, "", 200},
      {"PUT", "/api/v1/audits/configuration", bob, "{}", 403},
      {"PUT", "/api/v1/audits/configuration", alice, R"({"enableTimeToLive":true})", 200},
      {"POST", "/api/v1/audits", alice, R"({"auditId":"MA08","source":"x","message":"forged"})", 403},
      {"DELETE", "/api/v1/audits/configuration", alice, "", 403},  // no route takes it: refused by nginx
  };
  for (const Case& c : cases) {
    auto a = Https(c.method, c.path, c.token.empty() ? Headers{} : Bearer(c.token), c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_TRUE(json::accept(a.body)) << c.method << " " << c.path << ": " << a.body;
  }
  EXPECT_EQ(Body(Https("GET", "/api/v1/audits/profile", Bearer(alice)))["data"]["severities"],
            json({"notice", "alert"}));

  // The list names the acting user of the change above; nothing was posted from outside.
  auto list = Https("GET", "/api/v1/audits?limit=0", Bearer(alice));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.headers, HasSubstr("queryCreatedAfter="));
  json changed = json::object();
  const json listed = Body(list);
  for (const json& a : listed["data"]) {
    if (a.value("message", "") == "Audit configuration changed.") changed = a;
    EXPECT_NE(a.value("message", ""), "forged");
  }
  EXPECT_EQ(changed.value("source", ""), "alice") << list.body;

  // The daemon's redirect of a path with a slash too many leads to the route under its
  // HTTPS path (before, to its own "/audits", which nginx does not serve), and so do the
  // redirects of the other routes.
  auto slashed = Https("GET", "/api/v1/audits/?limit=1", Bearer(alice));
  EXPECT_EQ(slashed.status, 301) << slashed.body;
  EXPECT_THAT(slashed.headers, HasSubstr("Location: /api/v1/audits?limit=1\r\n"));
  for (const char* path : {"/api/v1/audits/?limit=1", "/api/v1/audits/profile/", "/api/v1/device/info/"}) {
    auto followed = Https("GET", path, Bearer(alice), "", {"-L"});
    EXPECT_EQ(followed.status, 200) << path << ": " << followed.body;
    EXPECT_TRUE(Body(followed).contains("data")) << path << ": " << followed.body;
  }

  // The export: a compressed CSV file, whose download is itself recorded by its user.
  auto exported = Https("GET", "/api/v1/audits?download", Bearer(alice));
  EXPECT_EQ(exported.status, 200) << exported.body;
  EXPECT_THAT(exported.headers, HasSubstr("application/tar+gz"));
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        const json now = Body(Https("GET", "/api/v1/audits?limit=0", Bearer(alice)));
        for (const json& a : now["data"]) {
          if (a.value("message", "") == "Audit log export success." && a.value("source", "") == "alice") return true;
        }
        return false;
      },
      10s));

  // The live stream stays open through nginx and carries the records made while it is.
  std::atomic<bool> streaming{true};
  std::thread change([&] {
    while (streaming) {
      Https("PUT", "/api/v1/audits/configuration", Bearer(alice), R"({"enableTimeToLive":true})");
    }
  });
  auto live = Https("GET", "/api/v1/audits?monitor", Bearer(alice), "", {"-N", "--max-time", "4"});
  streaming = false;
  change.join();
  EXPECT_EQ(live.curl_exit, 28) << "the stream ended early: " << live.body;
  EXPECT_THAT(live.body, HasSubstr("Audit configuration changed."));
}

// When the daemon cannot answer nginx's authorisation of a request, its client is told
// what happened, in the envelope, where before it got 500 "internal error": with the
// daemon gone (killed: it had no time to stop nginx), 502, the service is not reachable;
// while a daemon starts again behind the running nginx (its reads of the OS accounts
// slowed here) and answers the gate's subrequest 503 (still starting), 503 with
// Retry-After; once it has started, the daemon's own answers.
TEST_F(HttpsFrontEndTest, TheDaemonUnableToAuthoriseIsToldAsSuch) {
  ASSERT_TRUE(daemon_->Signal(SIGKILL));
  daemon_->Wait({.deadline = Process::Clock::now() + 30s});
  daemon_.reset();
  ASSERT_GT(nginx_->Pid(), 0);
  auto gone = Https("GET", "/api/v1/device/info");
  EXPECT_EQ(gone.status, 502) << gone.body;
  EXPECT_EQ(gone.body, Envelope(502, "the device management service is not reachable"));

  // Each account tool waits 2 s before it runs.
  const std::string slow = dev_->Path("/slow-account-tools");
  for (const std::string tool : {"getent", "chage", "sudo"}) {
    std::string real;
    ASSERT_EQ(testutil::RunCommand({"sh", "-c", "command -v " + tool}, &real), 0) << tool;
    real.erase(real.find_last_not_of('\n') + 1);
    dev_->WriteFile("/slow-account-tools/" + tool, "#!/bin/sh\nsleep 2\nexec '" + real + "' \"$@\"\n");
    ASSERT_EQ(testutil::RunCommand({"chmod", "0755", slow + "/" + tool}), 0);
  }
  const std::string log = dev_->Path("/var/log/orvel-edge/restarted.log");
  auto daemon = Process::Start({.argv = {"env", "PATH=" + slow + ":" + ::getenv("PATH"),
                                         SimDevice::BinDir() + "/orvel-edge", "--log-file", log, "daemon"},
                                .output = Process::Output::kDiscard});
  ASSERT_TRUE(daemon) << daemon.error().message();
  daemon_ = std::make_unique<Process>(std::move(*daemon));
  // The first answer once the daemon's socket is up, before its routes are.
  SimNginx::Answer starting;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        starting = Https("GET", "/api/v1/device/info");
        return starting.status != 502;
      },
      60s))
      << starting.body;
  EXPECT_EQ(starting.status, 503) << starting.body;
  EXPECT_THAT(starting.headers, HasSubstr("Retry-After: 2\r\n"));
  EXPECT_EQ(starting.body, Envelope(503, "the device management service is busy, try again later"));
  ASSERT_TRUE(WaitForFileText(log, "TQX is Ready")) << dev_->ReadFile("/var/log/orvel-edge/restarted.log");
  const std::string alice = Login("alice", kAlicePassword);
  EXPECT_EQ(Https("GET", "/api/v1/device/info", Bearer(alice)).status, 200);
}

TEST_F(HttpsFrontEndTest, CertificateUploadAndUnbufferedStreams) {
  // The default certificate names the device and its addresses; nginx serves it.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return !dev_->ReadFile("/var/lib/orvel-edge/data/apiServer/hosts.json").empty(); }, 30s));
  const std::string served = ServedCertificate(443);
  const std::string text = CertText(DefaultCert());
  EXPECT_THAT(text, HasSubstr("CN = " + std::string(kSerial)));
  EXPECT_THAT(text, HasSubstr("IP Address:192.0.2.10"));
  EXPECT_THAT(text, HasSubstr("IP Address:127.0.0.1"));
  EXPECT_THAT(text, HasSubstr("DNS:localhost"));
  EXPECT_EQ(dev_->ReadFile("/var/lib/orvel-edge/data/apiServer/hosts.json"),
            "{\n  \"ips\": [\n    \"127.0.0.1\",\n    \"192.0.2.10\"\n  ]\n}");
  ASSERT_TRUE(testutil::WaitFor([&] { return ServedCertificate(443) == dev_->ReadFile(
                                                 "/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.crt"); },
                                10s))
      << served;

  // A server-sent stream reaches the client while it is still open.
  const std::string alice = Login("alice", kAlicePassword);
  auto stream = Https("GET", "/api/v1/core-db?event&key=security/httpserver", Bearer(alice), "",
                      {"-N", "--max-time", "3"});
  EXPECT_EQ(stream.curl_exit, 28) << "the stream ended early: " << stream.body;
  EXPECT_THAT(stream.body, HasSubstr(": connected\n\n"));
  EXPECT_THAT(stream.body, HasSubstr("id:0\nevent:message\ndata:{\"security/httpserver\":"));

  // An uploaded pair travels through nginx and is served after the reload.
  const std::string dir = dev_->Path("/upload");
  ASSERT_EQ(testutil::RunCommand({"mkdir", "-p", dir}), 0);
  ASSERT_EQ(testutil::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-subj", "/CN=uploaded.example", "-days", "30", "-keyout",
                                  dir + "/my.key", "-out", dir + "/my.crt"}),
            0);
  auto upload = Https("POST", "/api/v1/security/httpserver/certificate", Bearer(alice), "",
                      {"-F", "certFile=@" + dir + "/my.crt", "-F", "keyFile=@" + dir + "/my.key"});
  ASSERT_EQ(upload.status, 200) << upload.body;
  EXPECT_THAT(upload.body, HasSubstr("orvel_edge_https_user.crt"));
  ASSERT_TRUE(testutil::WaitFor([&] { return ServedCertificate(443).find("BEGIN CERTIFICATE") != std::string::npos &&
                                             ServedCertificate(443) == dev_->ReadFile("/upload/my.crt"); },
                                15s));
  auto download = Https("GET", "/api/v1/security/httpserver/certificate", Bearer(alice));
  EXPECT_EQ(download.body, dev_->ReadFile("/upload/my.crt"));
  EXPECT_THAT(download.headers, HasSubstr("filename=orvel_edge_https_user.crt"));

  auto removed = Https("DELETE", "/api/v1/security/httpserver/certificate", Bearer(alice));
  EXPECT_EQ(removed.body, R"({"message":"certificate deleted successfully"})");
  ASSERT_TRUE(testutil::WaitFor([&] { return ServedCertificate(443) == dev_->ReadFile(
                                                 "/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.crt"); },
                                15s));
}

// Uploads of real size pass nginx: the authorisation subrequest takes the upload
// location's body limit, so a signed program of 50 MB, sent with its Content-Length, is
// taken and queued, and so is one sent slowly. The access log names paths without their queries.
TEST_F(HttpsFrontEndTest, UploadsOfRealSizeAndAnAccessLogWithoutQueries) {
  const std::string alice = Login("alice", kAlicePassword);
  const std::string dir = dev_->Path("/upload");
  ASSERT_EQ(testutil::RunCommand({"mkdir", "-p", dir}), 0);
  edge::osi::security::key::testing::TestKeys keys(dir);
  auto key = Https("POST", "/api/v1/security/keys/upload", Bearer(alice), "",
                   {"-F", "name=release", "-F", "file=@" + keys.PublicPath("ec")});
  ASSERT_EQ(key.status, 200) << key.body;

  std::string program = "#!/bin/sh\necho big\nexit 0\n";
  const std::string line = "# " + std::string(1021, 'x') + "\n";
  while (program.size() < (50u << 20)) program += line;
  const std::string path = dir + "/big.sh";
  {
    std::ofstream out(path, std::ios::binary);
    out << program;
  }
  const std::string sig = dir + "/big.sig";
  {
    std::ofstream out(sig, std::ios::binary);
    out << keys.Sign("ec", path);
  }
  auto up = Https("POST", "/api/v1/system/upload-and-execute?mode=file", Bearer(alice), "",
                  {"-F", "file=@" + path, "-F", "signature=@" + sig, "-F", "keyName=release", "--max-time", "300"});
  EXPECT_EQ(up.status, 202) << up.body << dev_->ReadFile("/var/log/nginx/error.log");
  EXPECT_EQ(Body(up)["message"], "check the task manager for progress") << up.body;
  // One sent over a slow link passes on as it comes, and the daemon waits for it.
  const std::string small = dir + "/small.sh";
  {
    std::ofstream out(small, std::ios::binary);
    out << program.substr(0, 48 * 1024);
  }
  {
    std::ofstream out(sig, std::ios::binary);
    out << keys.Sign("ec", small);
  }
  auto slow = Https("POST", "/api/v1/system/upload-and-execute?mode=file", Bearer(alice), "",
                    {"-F", "file=@" + small, "-F", "signature=@" + sig, "-F", "keyName=release", "--limit-rate",
                     "16k", "--max-time", "300"});
  EXPECT_EQ(slow.status, 202) << slow.body << dev_->ReadFile("/var/log/nginx/error.log");

  // A one-time token in a query stays out of the access log.
  EXPECT_EQ(Https("GET", "/api/_/ping?token=one-time-secret").status, 200);
  std::string access;  // nginx writes its log at least once a second
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        access = dev_->ReadFile("/var/log/nginx/access.log");
        return access.find("\"GET /api/_/ping HTTP/1.1\" 200") != std::string::npos;
      },
      30s))
      << access;
  EXPECT_THAT(access, Not(HasSubstr("one-time-secret")));
}

TEST_F(HttpsFrontEndTest, ConnectionsToTheDaemonAreKeptAliveAndThePortMoves) {
  const std::string alice = Login("alice", kAlicePassword);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return !dev_->ReadFile("/var/lib/orvel-edge/data/apiServer/hosts.json").empty(); }, 30s));
  std::this_thread::sleep_for(3s);  // the monitor's first check and its reload are over

  // 100 requests on one client connection: as many subrequests and forwards, over a
  // handful of connections to the daemon.
  const std::string socket = dev_->Path("/run/orvel-edge/core.sock");
  std::set<std::string> seen;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      for (const std::string& inode : OpenConnections(socket)) seen.insert(inode);
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) urls.push_back("https://127.0.0.1:443/api/v1/security/httpserver");
  std::vector<std::string> argv = {"curl", "-sS", "-k", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}\n",
                                   "-H", "Authorization: Bearer " + alice};
  argv.insert(argv.end(), urls.begin(), urls.end());
  std::string codes;
  EXPECT_EQ(testutil::RunCommand(argv, &codes), 0);
  done = true;
  sampler.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 100);
  EXPECT_THAT(codes, Not(HasSubstr("401")));
  EXPECT_LE(seen.size(), 4u) << "new connections to the daemon for each request";
  EXPECT_GE(seen.size(), 1u);

  // A new port: the answer leaves through the old one, nginx moves 2 seconds later.
  auto moved = Https("PATCH", "/api/v1/security/httpserver", Bearer(alice), R"({"httpsPort":8443})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_THAT(moved.body, HasSubstr(R"("httpsPort":8443)"));
  ASSERT_TRUE(nginx_->WaitListening(8443, 15s)) << dev_->ReadFile("/var/log/nginx/error.log");
  EXPECT_EQ(nginx_->Https("GET", "/api/_/ping", {}, "", {}, 8443).body, R"({"data":"pong"})");
  EXPECT_TRUE(testutil::WaitFor([] { return !SimNginx::Accepts(443); }, 15s));

  // An uploaded certificate, then deleted: the default pair comes back, and nothing
  // else changes: nginx stays on the port it was moved to.
  const std::string dir = dev_->Path("/upload");
  ASSERT_EQ(testutil::RunCommand({"mkdir", "-p", dir}), 0);
  ASSERT_EQ(testutil::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-subj", "/CN=uploaded.example", "-days", "30", "-keyout", dir + "/my.key",
                                  "-out", dir + "/my.crt"}),
            0);
  auto at8443 = [&](const std::string& method, const std::string& path, const std::vector<std::string>& extra = {}) {
    return nginx_->Https(method, path, Bearer(alice), "", extra, 8443);
  };
  auto upload = at8443("POST", "/api/v1/security/httpserver/certificate",
                       {"-F", "certFile=@" + dir + "/my.crt", "-F", "keyFile=@" + dir + "/my.key"});
  ASSERT_EQ(upload.status, 200) << upload.body;
  ASSERT_TRUE(testutil::WaitFor([&] { return ServedCertificate(8443) == dev_->ReadFile("/upload/my.crt"); }, 15s));
  auto removed = at8443("DELETE", "/api/v1/security/httpserver/certificate");
  ASSERT_EQ(removed.status, 200) << removed.body;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return ServedCertificate(8443) ==
               dev_->ReadFile("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.crt");
      },
      15s))
      << dev_->ReadFile("/var/log/nginx/error.log");
  EXPECT_EQ(Body(at8443("GET", "/api/v1/security/httpserver"))["data"]["httpsPort"], 8443);
  EXPECT_FALSE(SimNginx::Accepts(443));
}

}  // namespace
}  // namespace orvel::e2e
