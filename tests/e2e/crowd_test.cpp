// The daemon behind the real nginx under a crowd and an attacker: a flood of wrong
// logins costs the daemon a bounded amount of memory (its password checks wait in a
// bounded line) and is held back by nginx per client address, while a user from
// elsewhere still logs in or is told at once to come back; a login crowd, on the socket
// or through nginx from several addresses, leaves an administrator's requests answered;
// wrong logins flooding from a few addresses meet the daemon's refusal of addresses whose
// logins keep failing, and the administrator logs in from another address within 3 s,
// also while the wrong logins of 64 addresses fill the login places and their line;
// one viewer's password changes are bounded per account; one account's live
// streams take only its share of the stream places, and lists, exports and other
// clients' streams go on; the idle streams of many accounts keep nobody's downloads and
// long lists out; the slow backup downloads of many accounts fall behind the pace floor
// and give their places back to others' downloads and lists; more slow bodies without a
// token than the daemon serves connections at once leave everyone answered, those that
// give way told to come back; three viewer accounts' bodies that trickle, more than the
// request slots open to readers, leave an operator's and another viewer's reads
// answered; the connections nginx keeps open, closed at the daemon's
// cap, cost its clients nothing; several viewers' slow lists take only the places of long
// answers open to them, and everyone's quick requests and an administrator's lists go
// on; a crowd of viewers of the device information gets it without an error, the
// platform tools' calls shared among them; viewers' slow audit exports and costly
// searches leave an administrator's lists and exports of the audit log answered; viewers
// looping backup reads take only their share of the platform tools, and an
// administrator's device reads and login stay quick; so do one viewer's reads of the
// service allow-list and the time sync, whose tools take their own places; one viewer's
// crowd of slow reads, more than the daemon's request slots, takes only its account's
// share of them, and an administrator's device reads and login stay quick. Real OS
// accounts in an account sandbox, nginx on 443 in a network namespace of the test's own.
#include <linux/sockios.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/testing/net_sandbox.h"
#include "common/testing/testing.h"
#include "common/text_forms.h"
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

// The HTTP status of each of `count` requests that one curl makes at once over HTTPS
// (as many connections as requests), with `args` for each.
std::map<int, int> CurlCrowd(int port, int count, const std::string& path, const std::vector<std::string>& args) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  std::vector<std::string> argv = {"curl", "-sk", "--http1.1", "--parallel", "--parallel-immediate", "--parallel-max",
                                   std::to_string(count), "-w", "%{http_code}\n", "--max-time", "120"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each answer's body to /dev/null: an "-o" names the output of one URL.
  for (int i = 0; i < count; ++i) argv.insert(argv.end(), {"-o", "/dev/null", url});
  SimDaemon::Ran r = SimDaemon::Run(argv);
  std::map<int, int> statuses;
  std::istringstream lines(r.out);
  for (int status = 0; lines >> status;) ++statuses[status];
  return statuses;
}

// The connections to the Unix socket at `path` that its server holds: those it accepted,
// and those waiting in its backlog (the listener itself not counted).
int DaemonConnections(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, ref, proto, flags, type, state, inode, name;
    fields >> num >> ref >> proto >> flags >> type >> state >> inode >> name;
    // Accepted ones are connected (03); those in the backlog are still connecting (02).
    if (name == path && (state == "02" || state == "03")) ++n;
  }
  return n;
}

// One request over HTTPS by a curl of its own (safe from any thread): its status, the
// "Retry-After" it carried ("" without) and its body. `args`: curl's options.
struct Answered {
  int status = 0;
  std::string retry_after;
  std::string body;
};
Answered CurlOnce(int port, const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sk", "--http1.1", "-w", "\n%{http_code} %header{retry-after}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
  SimDaemon::Ran r = SimDaemon::Run(argv);
  Answered a;
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  std::istringstream last(r.out.substr(nl + 1));
  last >> a.status >> a.retry_after;
  return a;
}

// A request whose answer stays open (a live stream), by a curl of its own writing what
// comes into a file; the curl is killed when the object goes.
class HeldRequest {
 public:
  HeldRequest(const std::string& file, std::vector<std::string> argv) : file_(file) {
    argv.insert(argv.begin() + 1, {"-o", file});
    auto p = Process::Start({.argv = std::move(argv), .output = Process::Output::kDiscard});
    if (p) process_.emplace(std::move(*p));
  }
  std::string Text() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool WaitText(std::string_view text) const {
    return testutil::WaitFor([&] { return Text().find(text) != std::string::npos; }, 30s);
  }

 private:
  std::string file_;
  std::optional<Process> process_;
};

// A live stream held by this process itself on a Unix socket: all of them are one
// client there.
class HeldSocketStream {
 public:
  HeldSocketStream(const std::string& socket, const std::string& url) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context());
    thread_ = std::jthread([this, socket, url] {
      HttpRequest req{.method = "GET", .url = url, .headers = {}, .body = ""};
      (void)UnixHttpClient(socket).Stream(req, ctx_, [this](std::string_view chunk) {
        std::lock_guard l(mu_);
        text_.append(chunk);
        return true;
      });
    });
  }
  ~HeldSocketStream() { cancel_(); }
  HeldSocketStream(const HeldSocketStream&) = delete;
  HeldSocketStream& operator=(const HeldSocketStream&) = delete;
  bool WaitText(std::string_view text) {
    return testutil::WaitFor(
        [&] {
          std::lock_guard l(mu_);
          return text_.find(text) != std::string::npos;
        },
        30s);
  }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::string text_;
  std::jthread thread_;  // last: joined before the rest goes
};

// A login straight to the daemon's socket; its status, Retry-After and body. `from`: the
// client address as nginx names it ("X-Real-IP"); without one the client is this process.
Answered SocketLogin(const std::string& socket, const std::string& name, std::string_view password,
                     const std::string& from = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!from.empty()) headers.emplace_back("X-Real-IP", from);
  auto r = UnixHttpClient(socket).Do({.method = "POST",
                                       .url = "http://_/api/v1/auth",
                                       .headers = std::move(headers),
                                       .body = json{{"name", name}, {"password", password}}.dump(),
                                       .timeout = 300s});
  if (!r) return {.status = 0, .retry_after = "", .body = r.error().message()};
  return {.status = r->status, .retry_after = r->Header("Retry-After"), .body = r->body};
}

// How long `call` took, in seconds, beside its answer.
std::pair<Answered, double> Timed(const std::function<Answered()>& call) {
  const auto start = std::chrono::steady_clock::now();
  Answered a = call();
  return {a, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// The best time of a few of an administrator's device reads (`device_info`; the first
// reads the device's identity and keeps it) and the time of one login, unloaded, in
// seconds. Use with ASSERT_NO_FATAL_FAILURE: each must be answered.
struct UnloadedTimes {
  double info = 60, login = 60;
};
void TimeUnloaded(const std::function<Answered()>& device_info, const std::function<Answered()>& login,
                  UnloadedTimes& alone) {
  for (int i = 0; i < 3; ++i) {
    auto [a, secs] = Timed(device_info);
    ASSERT_EQ(a.status, 200) << a.body;
    alone.info = std::min(alone.info, secs);
  }
  auto [a, secs] = Timed(login);
  ASSERT_EQ(a.status, 200) << a.body;
  alone.login = secs;
}

// Stops a crowd's threads as it goes: declared after them, it stops them before they
// are joined, on every way out of a test.
struct StopOnExit {
  std::atomic<bool>& stop;
  ~StopOnExit() { stop = true; }
};

// Whether `a` is the daemon's quick refusal of a login it has no room for: 503 with
// Retry-After, the line of password checks or the logins in progress being full.
bool IsBusyRefusal(const Answered& a) {
  const json body = json::parse(a.body, nullptr, false);
  return a.status == 503 && a.retry_after == "2" &&
         (body == platform::testutil::ErrorEnvelope(503, "too many password checks at once, try again later") ||
          body == platform::testutil::ErrorEnvelope(503, "too many logins at once, try again later"));
}

// Whether `a` is the daemon's refusal of an address whose logins keep failing: 429 with
// the whole seconds to wait.
bool IsPenaltyRefusal(const Answered& a) {
  return a.status == 429 && !a.retry_after.empty() &&
         std::ranges::all_of(a.retry_after, [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stol(a.retry_after) >= 1 &&
         json::parse(a.body, nullptr, false) ==
             platform::testutil::ErrorEnvelope(429, "too many failed logins from this address, try again later");
}

// Whether `a` is nginx's own refusal of an address's logins beyond its pace.
bool IsFrontEndRefusal(const Answered& a) {
  return a.status == 429 && a.retry_after == "1" &&
         json::parse(a.body, nullptr, false) ==
             platform::testutil::ErrorEnvelope(429, "too many logins, try again later");
}

// Whether `a` is the daemon's refusal of a request whose platform tool found no place:
// 503 with Retry-After, for every route alike.
bool IsToolsBusy(const Answered& a) {
  return a.status == 503 && a.retry_after == "2" &&
         json::parse(a.body, nullptr, false) ==
             platform::testutil::ErrorEnvelope(503, "too many platform tools running at once, try again later");
}

constexpr std::string_view kViewerPassword = "Viewer-pass-1";

class CrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    // A viewer: a member of the daemon's group alone.
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", "viewer1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr,
                                   "root1:" + std::string(kAdminPassword) + "\nviewer1:" +
                                       std::string(kViewerPassword) + "\n"),
              0);
    const std::string profile = testutil::InstallDefaultProfile(dev_.root());
    ASSERT_NO_FATAL_FAILURE(TuneProfile(profile));
    nginx_.emplace(dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    ASSERT_TRUE(nginx_->WaitListening()) << dev_.ReadFile("/var/log/nginx/error.log");
  }

  // Writes 300 records of 1,000 random letters each to the audit log: its list and its
  // export are longer than an answer the socket takes at once, even compressed.
  void PostLongLog() {
    UnixHttpClient client(dev_.Path("/run/orvel-edge/audit.sock"));
    std::mt19937 letters(7);
    for (int i = 0; i < 300; ++i) {
      std::string detail(1000, ' ');
      for (char& c : detail) c = static_cast<char>('a' + letters() % 26);
      json body = {{"auditId", "AA06"}, {"source", "bob"}, {"sourceIp", ""},
                   {"message", "Account bob be updated."}, {"detail", detail}};
      auto r = client.Do({.method = "POST", .url = "http://_/audits",
                          .headers = {{"Content-Type", "application/json"}}, .body = body.dump(), .timeout = 30s});
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    }
  }

  // Changes the shipped profile, installed at `profile`, before the daemon starts.
  virtual void TuneProfile(const std::string& /*profile*/) {}

  // A login over HTTPS from the client address `from` (any of 127.0.0.0/8).
  SimNginx::Answer Login(const std::string& name, std::string_view password,
                         const std::string& from = "127.0.0.1") const {
    return nginx_->Https("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                         json{{"name", name}, {"password", password}}.dump(),
                         {"--max-time", "120", "--interface", from});
  }

  // A login's token over HTTPS ("" when refused).
  std::string Token(const std::string& name, std::string_view password) const {
    SimNginx::Answer a = Login(name, password);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? json::parse(a.body)["data"]["token"].get<std::string>() : "";
  }

  // The role ids the administrator gives.
  static constexpr int kOperatorRole = 2;
  static constexpr int kViewerRole = 3;

  // The token of the account `name`, once the administrator has given it the role `role`.
  std::string ViewerToken(const std::string& admin, const std::string& name = "viewer1",
                          int role = kViewerRole) const {
    const passwd* pw = ::getpwnam(name.c_str());
    EXPECT_NE(pw, nullptr) << name;
    if (pw == nullptr) return "";
    SimNginx::Answer given = nginx_->HttpsAs("PUT", "/api/v1/users/" + std::to_string(pw->pw_uid), admin,
                                             json{{"roles", {{{"id", role}}}}}.dump());
    EXPECT_EQ(given.status, 200) << given.body;
    return Token(name, kViewerPassword);
  }

  // A new OS account `name` of the daemon's group, with the viewers' password and the
  // role `role`; its token ("" when anything failed).
  std::string NewViewerToken(const std::string& admin, const std::string& name, int role = kViewerRole) const {
    EXPECT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge", name}), 0) << name;
    EXPECT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, name + ":" + std::string(kViewerPassword) + "\n"), 0);
    return ViewerToken(admin, name, role);
  }

  // The uid of the OS account `name`, as text ("" when there is none).
  static std::string Uid(const std::string& name) {
    const passwd* pw = ::getpwnam(name.c_str());
    EXPECT_NE(pw, nullptr) << name;
    return pw != nullptr ? std::to_string(pw->pw_uid) : "";
  }

  // How a remote client reaches the daemon: a GET as an account (its token through
  // nginx; on the socket its uid, as nginx's workers name it in "X-Auth-Uid"), a request
  // of any method with a JSON body ("" for none) likewise, and the administrator's login.
  struct Transport {
    const char* what;
    std::function<Answered(const std::string& path, const std::string& token, const std::string& uid)> get;
    std::function<Answered()> login;
    std::function<Answered(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& token, const std::string& uid)>
        send;
  };
  std::vector<Transport> Transports() const {
    const std::string socket = daemon_->socket();
    auto curl = [](const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token, const std::string&) {
      std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + token, "--max-time", "60"};
      if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
      return CurlOnce(443, path, args);
    };
    auto on_socket = [socket](const std::string& method, const std::string& path, const std::string& body,
                              const std::string&, const std::string& uid) {
      HttpRequest req{.method = method, .url = "http://_" + path, .headers = {{"X-Auth-Uid", uid}}, .body = body,
                      .timeout = 60s};
      if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
      auto r = UnixHttpClient(socket).Do(req);
      if (!r) return Answered{.status = 0, .retry_after = "", .body = r.error().message()};
      return Answered{.status = r->status, .retry_after = r->Header("Retry-After"), .body = r->body};
    };
    return {
        {"through nginx",
         [curl](const std::string& path, const std::string& token, const std::string& uid) {
           return curl("GET", path, "", token, uid);
         },
         [] {
           return CurlOnce(443, "/api/v1/auth",
                           {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                            json{{"name", "root1"}, {"password", kAdminPassword}}.dump(), "--max-time", "60"});
         },
         curl},
        {"on the socket",
         [on_socket](const std::string& path, const std::string& token, const std::string& uid) {
           return on_socket("GET", path, "", token, uid);
         },
         [socket] { return SocketLogin(socket, "root1", kAdminPassword); }, on_socket},
    };
  }

  SimDevice dev_;
  std::optional<SimNginx> nginx_;
  std::optional<SimDaemon> daemon_;
};

TEST_F(CrowdTest, ManyWrongLoginsAtOnceCostTheDaemonABoundedAmountOfMemory) {
  // The memory of a daemon that has served a login: its PAM modules are loaded.
  ASSERT_EQ(Login("root1", kAdminPassword).status, 200);
  const pid_t pid = daemon_->pid();
  const long idle_kb = testutil::ProcStatusKb(pid, "VmRSS");
  ASSERT_GT(idle_kb, 0);

  // Straight to the daemon's socket, past nginx's limit: known and unknown names, each
  // from an address of its own (the daemon shares its logins among addresses, and holds
  // back one whose logins keep failing).
  constexpr int kLogins = 128;
  std::vector<int> statuses(kLogins);
  std::vector<std::string> bodies(kLogins), retry_after(kLogins);
  {
    std::vector<std::jthread> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.emplace_back([&, i] {
        const std::string name = i % 2 == 0 ? "root1" : "nobody" + std::to_string(i);
        Answered a = SocketLogin(daemon_->socket(), name, "Wrong-pass-1", fmt::format("198.51.100.{}", i));
        std::tie(statuses[i], retry_after[i], bodies[i]) = std::tie(a.status, a.retry_after, a.body);
      });
    }
  }
  const long peak_kb = testutil::ProcStatusKb(pid, "VmHWM");
  // Unbounded, each check's hash took about 10 MB: 128 at once well over a gigabyte.
  EXPECT_LT(peak_kb - idle_kb, 128 * 1024) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";

  // Each one refused, or turned away at once: the logins in progress or the line of
  // password checks were full.
  for (int i = 0; i < kLogins; ++i) {
    if (statuses[i] == 401) continue;
    EXPECT_TRUE(IsBusyRefusal({.status = statuses[i], .retry_after = retry_after[i], .body = bodies[i]}))
        << i << ": " << statuses[i] << " " << bodies[i];
  }
  EXPECT_GT(std::ranges::count(statuses, 401), 0);
  EXPECT_EQ(Login("root1", kAdminPassword).status, 200);
}

TEST_F(CrowdTest, TheFrontEndHoldsBackLoginsFromOneAddressAndLetsOthersIn) {
  constexpr int kLogins = 128;
  std::optional<SimNginx::Answer> elsewhere;
  const auto start = std::chrono::steady_clock::now();
  // A user from another address, while the flood comes.
  std::jthread user([&] { elsewhere = Login("root1", kAdminPassword, "127.0.0.2"); });
  std::map<int, int> statuses =
      CurlCrowd(443, kLogins, "/api/v1/auth",
                {"-X", "POST", "-H", "Content-Type: application/json", "--data", R"({"name":"root1","password":"x"})"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  user.join();

  // Refused by the daemon (401), turned away by it at once (503), refused at once by
  // nginx itself or by the daemon once the address's logins kept failing (429), or, beyond
  // the address's 64 connections, closed by nginx at once, before a handshake (no answer).
  const int reached = statuses[401] + statuses[503];
  EXPECT_EQ(reached + statuses[429] + statuses[0], kLogins) << ::testing::PrintToString(statuses);
  EXPECT_LE(statuses[0], kLogins - 64) << ::testing::PrintToString(statuses);
  // nginx passes 4 at once from one address and 2 a second after them: well within what
  // nginx once passed of all addresses together, 20 at once and 5 a second.
  EXPECT_LE(reached, 21 + static_cast<int>(5 * seconds) + 1) << seconds << " s";
  EXPECT_GT(statuses[429], 0) << seconds << " s";
  // The other address is not held by its own limit; the daemon's logins or password
  // checks may still have been taken: that says to come back.
  ASSERT_TRUE(elsewhere);
  EXPECT_THAT(elsewhere->status, ::testing::AnyOf(200, 429, 503)) << elsewhere->body;
  if (elsewhere->status != 200) {
    EXPECT_THAT(elsewhere->headers, ::testing::HasSubstr("Retry-After: ")) << elsewhere->body;
  }

  // nginx's own refusal. Asked from an address of its own, with more logins at once than
  // nginx passes, and right passwords: the flood's address has failed often enough for
  // the daemon to refuse it itself now, and the daemon holds back no right password.
  std::vector<Answered> burst(16);
  {
    std::vector<std::jthread> logins;
    for (Answered& a : burst) {
      logins.emplace_back([&a] {
        a = CurlOnce(443, "/api/v1/auth",
                     {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                      json{{"name", "root1"}, {"password", kAdminPassword}}.dump(), "--max-time", "60", "--interface",
                      "127.0.0.3"});
      });
    }
  }
  for (const Answered& refused : burst) {
    if (refused.status == 429) {
      EXPECT_EQ(json::parse(refused.body, nullptr, false),
                platform::testutil::ErrorEnvelope(429, "too many logins, try again later"));
      EXPECT_EQ(refused.retry_after, "1");
    }
  }
}

// Crowds of wrong logins that a device cannot check as fast as they come: on the socket,
// past nginx, more at once than the daemon has connections; through nginx, from three
// addresses each within its own pace. While each lasts, an administrator's requests are
// answered (each has a time limit far beyond what any answer needs), a real login either
// succeeds or is told at once to come back, and the crowd itself gets only refusals.
TEST_F(CrowdTest, ALoginCrowdLeavesAnAdministratorsRequestsAnsweredAndARealLoginAnAnswer) {
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  struct Crowd {
    const char* what;
    int clients;
    std::function<Answered(int client)> login;
  };
  const std::string socket = daemon_->socket();
  const std::vector<std::string> wrong = {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                          R"({"name":"root1","password":"Wrong-pass-1"})", "--max-time", "120"};
  for (const Crowd& crowd : {
           Crowd{"150 clients on the socket", 150,
                 [&](int i) { return SocketLogin(socket, i % 2 == 0 ? "root1" : "nobody", "Wrong-pass-1"); }},
           // Ten at a time from each address: PAM's delay makes that about five a second.
           Crowd{"3 addresses through nginx", 30,
                 [&](int i) {
                   std::vector<std::string> args = wrong;
                   args.insert(args.end(), {"--interface", "127.0.0." + std::to_string(2 + i % 3)});
                   return CurlOnce(443, "/api/v1/auth", args);
                 }},
       }) {
    SCOPED_TRACE(crowd.what);
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::string> odd;  // answers that are neither refusal
    {
      std::vector<std::jthread> clients;
      StopOnExit stop_on_exit{stop};  // declared after the clients
      for (int i = 0; i < crowd.clients; ++i) {
        clients.emplace_back([&, i] {
          while (!stop) {
            Answered a = crowd.login(i);
            std::lock_guard l(mu);
            ++statuses[a.status];
            if (a.status != 401 && a.status != 429 && !IsBusyRefusal(a)) {
              odd.push_back(std::to_string(a.status) + " " + a.retry_after + " " + a.body);
            }
            // Nothing is gained by asking again at once; the crowd keeps its size.
            if (a.status != 401) std::this_thread::sleep_for(200ms);
          }
        });
      }
      // The crowd fills what the daemon gives logins before the others come.
      ASSERT_TRUE(testutil::WaitFor(
          [&] {
            std::lock_guard l(mu);
            return statuses[503] + statuses[429] > 0;
          },
          60s));
      const std::vector<std::string> bearer = {"-H", "Authorization: Bearer " + admin, "--max-time", "20",
                                               "--interface", "127.0.0.10"};
      for (const char* path : {"/api/v1/users/me", "/api/v1/roles", "/api/v1/sessions", "/api/v1/users/me",
                               "/api/_/ping"}) {
        Answered a = CurlOnce(443, path, bearer);
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
      }
      Answered real = CurlOnce(443, "/api/v1/auth",
                               {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                json{{"name", "root1"}, {"password", kAdminPassword}}.dump(), "--max-time", "20",
                                "--interface", "127.0.0.11"});
      if (real.status != 200) {
        EXPECT_THAT(real.status, ::testing::AnyOf(429, 503)) << real.body;
        EXPECT_FALSE(real.retry_after.empty()) << real.status << " " << real.body;
      }
    }
    EXPECT_THAT(odd, ::testing::IsEmpty()) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses[401], 0) << ::testing::PrintToString(statuses);
  }
  // The crowds are gone: the device's own account logs in.
  EXPECT_TRUE(testutil::WaitFor([&] { return Login("root1", kAdminPassword, "127.0.0.12").status == 200; }, 60s));
}

// Wrong logins (unknown names) flooding from 2 and from 8 addresses, each address several
// at once and again as soon as it is answered, whatever it is told: through nginx, and on
// the daemon's socket with the address in "X-Real-IP" as nginx names it. Each flooding
// address soon meets the daemon's 429 with the time to wait, before its logins cost a
// password check, so each has only a few of its logins checked; and while the flood goes
// on, the administrator's login from another address is answered 200 within 3 s beyond
// what it takes without the flood (twice that, for the processors the flood's checks take).
TEST_F(CrowdTest, WrongLoginsFromAFewAddressesLeaveTheAdministratorsLoginFromAnotherAnswered) {
  const std::string socket = daemon_->socket();
  struct Way {
    const char* what;
    std::function<Answered(const std::string& from, const std::string& name, std::string_view password)> login;
    std::function<std::string(int)> address;  // the n-th client address of this way
    // Between one thread's logins: nginx lets about 2 a second of an address through, so
    // more curls than that only load the machine the administrator's login runs on.
    std::chrono::milliseconds pause;
  };
  const Way ways[] = {
      {"through nginx",
       [](const std::string& from, const std::string& name, std::string_view password) {
         return CurlOnce(443, "/api/v1/auth",
                         {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                          json{{"name", name}, {"password", password}}.dump(), "--max-time", "60", "--interface",
                          from});
       },
       [](int n) { return fmt::format("127.0.0.{}", n); }, 500ms},
      {"on the socket",
       [socket](const std::string& from, const std::string& name, std::string_view password) {
         return SocketLogin(socket, name, password, from);
       },
       [](int n) { return fmt::format("198.51.100.{}", n); }, 100ms},
  };
  constexpr int kAtOnceOfOneAddress = 3;
  int next_address = 20;  // each case's addresses are its own
  for (const Way& way : ways) {
    for (int addresses : {2, 8}) {
      SCOPED_TRACE(fmt::format("{} addresses {}", addresses, way.what));
      std::vector<std::string> flooders;
      for (int i = 0; i < addresses; ++i) flooders.push_back(way.address(next_address++));
      const std::string elsewhere = way.address(next_address++);
      // What the administrator's login takes without the flood, on this machine now.
      auto [quiet, quiet_seconds] = Timed([&] { return way.login(elsewhere, "root1", kAdminPassword); });
      ASSERT_EQ(quiet.status, 200) << quiet.body;
      std::atomic<bool> stop{false};
      std::mutex mu;
      std::map<std::string, int> checked;  // refused logins of each address (401)
      std::set<std::string> penalised;     // addresses that met the daemon's refusal
      std::vector<std::string> odd;        // answers that are no refusal of a flood
      {
        std::vector<std::jthread> flood;
        StopOnExit stop_on_exit{stop};  // declared after the flood
        for (int f = 0; f < addresses; ++f) {
          for (int t = 0; t < kAtOnceOfOneAddress; ++t) {
            flood.emplace_back([&, f, t] {
              for (int n = 0; !stop; ++n) {
                Answered a = way.login(flooders[f], fmt::format("nobody-{}-{}-{}", f, t, n), "Wrong-pass-1");
                {
                  std::lock_guard l(mu);
                  if (a.status == 401) {
                    ++checked[flooders[f]];
                  } else if (IsPenaltyRefusal(a)) {
                    penalised.insert(flooders[f]);
                  } else if (!IsFrontEndRefusal(a) && !IsBusyRefusal(a)) {
                    odd.push_back(std::to_string(a.status) + " " + a.retry_after + " " + a.body);
                  }
                }
                // Keeps the test's own load of the machine bounded; the flood does not wait
                // as it is told.
                std::this_thread::sleep_for(way.pause);
              }
            });
          }
        }
        ASSERT_TRUE(testutil::WaitFor(
            [&] {
              std::lock_guard l(mu);
              return penalised.size() == flooders.size();
            },
            60s));
        auto [admin, seconds] = Timed([&] { return way.login(elsewhere, "root1", kAdminPassword); });
        EXPECT_EQ(admin.status, 200) << admin.status << " " << admin.retry_after << " " << admin.body;
        // Its own password check shares the processors with the two the flood keeps running:
        // on a busy machine that alone may double it. Waiting in a line behind the flood
        // would add the flood's checks on top.
        EXPECT_LE(seconds, 2 * quiet_seconds + 3.0) << "without the crowd " << quiet_seconds << " s";
      }
      EXPECT_THAT(odd, ::testing::IsEmpty());
      // Five refusals before the first penalty, those already under way then, and one for
      // each doubling penalty since (2 s, 4 s, 8 s, ...).
      for (const auto& [address, refused] : checked) EXPECT_LE(refused, 16) << address;
    }
  }
}

// Wrong logins from 64 addresses, two a second each, fill the daemon's login places and
// their line, each address soon refused or in its penalty; the administrator's login from
// an address that never failed passes them and is answered 200 within 3 s (beyond what
// it takes without them).
TEST_F(CrowdTest, WrongLoginsFromManyAddressesLeaveTheAdministratorsLoginFromACleanAddressAnswered) {
  constexpr int kAddresses = 64;
  constexpr int kLoginsOfOneCurl = 10;  // one after another on one connection while it lasts
  constexpr std::string_view kAnswerLine = "%{http_code} %header{retry-after}\n";
  auto address = [](int n) { return fmt::format("127.0.0.{}", 100 + n); };
  const std::string clean = "127.0.0.200";
  auto login = [](const std::string& from, const std::string& name, std::string_view password) {
    return CurlOnce(443, "/api/v1/auth",
                    {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                     json{{"name", name}, {"password", password}}.dump(), "--max-time", "60", "--interface", from});
  };
  auto [quiet, quiet_seconds] = Timed([&] { return login(clean, "root1", kAdminPassword); });
  ASSERT_EQ(quiet.status, 200) << quiet.body;

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<std::string> failed;  // addresses the daemon refused once at least (401, 503)
  int busy = 0;                  // logins it had no room for
  std::vector<std::string> odd;  // answers that are no refusal of a flood
  {
    std::vector<std::jthread> flood;
    StopOnExit stop_on_exit{stop};  // declared after the flood
    for (int f = 0; f < kAddresses; ++f) {
      flood.emplace_back([&, f] {
        const std::string body = json{{"name", fmt::format("nobody-{}", f)}, {"password", "Wrong-pass-1"}}.dump();
        std::vector<std::string> argv = {"curl",
                                         "-sk",
                                         "--http1.1",
                                         "--interface",
                                         address(f),
                                         "--rate",
                                         "2/s",
                                         "--max-time",
                                         "60",
                                         "-X",
                                         "POST",
                                         "-H",
                                         "Content-Type: application/json",
                                         "--data",
                                         body,
                                         "-w",
                                         std::string(kAnswerLine)};
        for (int i = 0; i < kLoginsOfOneCurl; ++i) {
          argv.insert(argv.end(), {"-o", "/dev/null", "https://127.0.0.1:443/api/v1/auth"});
        }
        while (!stop) {
          std::istringstream answers(SimDaemon::Run(argv).out);
          std::lock_guard l(mu);
          int status = 0;
          std::string retry_after;
          for (std::string line; std::getline(answers, line);) {
            std::istringstream(line) >> status >> retry_after;
            if (status == 401 || status == 503) failed.insert(address(f));
            if (status == 503 && retry_after == "2") ++busy;
            if (status != 401 && status != 429 && !(status == 503 && retry_after == "2")) odd.push_back(line);
          }
        }
      });
    }
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          std::lock_guard l(mu);
          return failed.size() == kAddresses && busy > 0;
        },
        120s));
    auto [admin, seconds] = Timed([&] { return login(clean, "root1", kAdminPassword); });
    EXPECT_EQ(admin.status, 200) << admin.status << " " << admin.retry_after << " " << admin.body;
    // As beside a few addresses: its check shares the processors with the flood's two.
    EXPECT_LE(seconds, 2 * quiet_seconds + 3.0) << "without the crowd " << quiet_seconds << " s";
  }
  EXPECT_THAT(odd, ::testing::IsEmpty());
}

// One viewer asks many times at once to change its password to the same one: each
// attempt that runs costs a password check, so one of them runs at a time and a few in a
// row, the rest answered 429 at once with when to come back. Another account's attempt
// and another user's login are not held by them.
TEST_F(CrowdTest, OneAccountsPasswordChangesAreBoundedAndLeaveOthersAlone) {
  const std::string admin = Token("root1", kAdminPassword);
  const std::string viewer = ViewerToken(admin);
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(admin.empty());
  constexpr int kAttempts = 40;
  const std::string same = json{{"oldPassword", kViewerPassword}, {"newPassword", kViewerPassword}}.dump();
  std::vector<Answered> answers(kAttempts);
  std::optional<SimNginx::Answer> other_login;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> attempts;
    for (int i = 0; i < kAttempts; ++i) {
      attempts.emplace_back([&, i] {
        answers[i] = CurlOnce(443, "/api/v1/users/me/password",
                              {"-X", "PUT", "-H", "Authorization: Bearer " + viewer, "-H",
                               "Content-Type: application/json", "--data", same, "--max-time", "120"});
      });
    }
    other_login = Login("root1", kAdminPassword, "127.0.0.90");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int checked = 0, held = 0;
  for (const Answered& a : answers) {
    if (a.status == 400) {
      EXPECT_EQ(json::parse(a.body, nullptr, false),
                platform::testutil::ErrorEnvelope(400, "invalid input, err: same password is not allowed"));
      ++checked;
    } else {
      EXPECT_EQ(a.status, 429) << a.body;
      EXPECT_EQ(json::parse(a.body, nullptr, false),
                platform::testutil::ErrorEnvelope(429, "too many password changes of this account, try again later"));
      EXPECT_FALSE(a.retry_after.empty());
      ++held;
    }
  }
  // Five in a row, then one every 12 s.
  EXPECT_GE(checked, 1);
  EXPECT_LE(checked, 5 + static_cast<int>(seconds / 12) + 1) << seconds << " s";
  EXPECT_EQ(checked + held, kAttempts);
  ASSERT_TRUE(other_login);
  EXPECT_EQ(other_login->status, 200) << other_login->body;

  // Another account has an allowance of its own; the viewer's next one is refused.
  Answered admin_change =
      CurlOnce(443, "/api/v1/users/me/password",
               {"-X", "PUT", "-H", "Authorization: Bearer " + admin, "-H", "Content-Type: application/json", "--data",
                json{{"oldPassword", kAdminPassword}, {"newPassword", kAdminPassword}}.dump()});
  EXPECT_EQ(admin_change.status, 400) << admin_change.body;
  // The viewer's allowance grows by one every 12 s, however slowly a loaded machine checks:
  // its attempts meet a refusal before they exceed what the pace allows in their time.
  const auto again_start = std::chrono::steady_clock::now();
  bool refused = false;
  for (int i = 0, checked_again = 0; !refused && i < 30; ++i) {
    Answered again = CurlOnce(443, "/api/v1/users/me/password",
                              {"-X", "PUT", "-H", "Authorization: Bearer " + viewer, "-H",
                               "Content-Type: application/json", "--data", same});
    refused = again.status == 429;
    if (refused) break;
    EXPECT_EQ(again.status, 400) << again.body;
    const double again_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - again_start).count();
    ASSERT_LE(++checked_again, 5 + static_cast<int>(again_seconds / 12) + 1)
        << "attempts in a row were all checked in " << again_seconds << " s";
  }
  EXPECT_TRUE(refused);
}

// One account opens live streams of the audit log up to its share of the daemon's stream
// places and past it: past it, 503 with Retry-After for that account alone. Its own and
// others' lists, exports and core-db keep answering, and another account opens streams.
// On the audit socket one process is one client alike.
TEST_F(CrowdTest, OneClientsLiveStreamsTakeOnlyItsShareAndLeaveOthersAnswered) {
  constexpr int kShare = 4;  // the server's streams of one client
  dev_.WriteFile("/etc/timezone", "Etc/UTC\n");  // the export writes times in the device's zone
  const std::string admin = Token("root1", kAdminPassword);
  const std::string viewer = ViewerToken(admin);
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(admin.empty());
  auto monitor = [&](const std::string& token, const std::string& file) {
    return std::make_unique<HeldRequest>(
        dev_.Path(file), std::vector<std::string>{"curl", "-skN", "--http1.1", "-H", "Authorization: Bearer " + token,
                                                  "https://127.0.0.1:443/api/v1/audits?monitor"});
  };
  std::vector<std::unique_ptr<HeldRequest>> held;
  for (int i = 0; i < kShare; ++i) {
    held.push_back(monitor(viewer, "/viewer-monitor-" + std::to_string(i)));
    ASSERT_TRUE(held.back()->WaitText(": connected")) << i;
  }
  const std::vector<std::string> as_viewer = {"-H", "Authorization: Bearer " + viewer, "--max-time", "30"};
  const std::vector<std::string> as_admin = {"-H", "Authorization: Bearer " + admin, "--max-time", "30"};
  for (const char* path : {"/api/v1/audits?monitor", "/api/v1/core-db?event"}) {
    Answered beyond = CurlOnce(443, path, as_viewer);
    EXPECT_EQ(beyond.status, 503) << path << ": " << beyond.body;
    EXPECT_EQ(beyond.retry_after, "5") << path;
    EXPECT_EQ(json::parse(beyond.body, nullptr, false),
              platform::testutil::ErrorEnvelope(503, "too many live streams of this client, try again later"));
  }
  struct Read {
    const std::vector<std::string>* as;
    const char* path;
  };
  for (Read r : {Read{&as_admin, "/api/v1/audits?limit=5"}, Read{&as_admin, "/api/v1/audits?download"},
                 Read{&as_admin, "/api/v1/core-db"}, Read{&as_admin, "/api/v1/core-db?category=security"},
                 Read{&as_viewer, "/api/v1/audits?limit=5"}, Read{&as_viewer, "/api/v1/core-db"}}) {
    Answered a = CurlOnce(443, r.path, *r.as);
    EXPECT_EQ(a.status, 200) << r.path << ": " << a.body.substr(0, 300);
  }
  for (int i = 0; i < 2; ++i) {
    held.push_back(monitor(admin, "/admin-monitor-" + std::to_string(i)));
    EXPECT_TRUE(held.back()->WaitText(": connected")) << i;
  }
  // One of the viewer's streams ends: its place is the viewer's again.
  held.erase(held.begin());
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        std::vector<std::string> brief = as_viewer;
        brief.back() = "2";  // the stream's answer would last the time limit
        Answered a = CurlOnce(443, "/api/v1/audits?monitor", brief);
        return a.body.find(": connected") != std::string::npos;
      },
      30s));

  // The audit socket, where this process is one client: its streams up to its share,
  // then 503; another process lists, and follows the log itself.
  const std::string audit_socket = dev_.Path("/run/orvel-edge/audit.sock");
  std::vector<std::unique_ptr<HeldSocketStream>> own;
  for (int i = 0; i < kShare; ++i) {
    own.push_back(std::make_unique<HeldSocketStream>(audit_socket, "http://_/audits?monitor"));
    ASSERT_TRUE(own.back()->WaitText(": connected")) << i;
  }
  auto beyond = UnixHttpClient(audit_socket)
                    .Do({.method = "GET", .url = "http://_/audits?monitor", .headers = {}, .body = "", .timeout = 30s});
  ASSERT_TRUE(beyond) << beyond.error().message();
  EXPECT_EQ(beyond->status, 503) << beyond->body;
  EXPECT_EQ(beyond->Header("Retry-After"), "5");
  for (const std::string& url : {std::string("http://_/audits?limit=5"), std::string("http://_/audits?download"),
                                 std::string("http://_/api/v1/core-db")}) {
    SimDaemon::Ran other = SimDaemon::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                           "--unix-socket", audit_socket, url});
    EXPECT_EQ(other.out, "200") << url;
  }
  SimDaemon::Ran other_stream = SimDaemon::Run(
      {"curl", "-sN", "--max-time", "2", "--unix-socket", audit_socket, "http://_/audits?monitor"});
  EXPECT_THAT(other_stream.out, ::testing::StartsWith(": connected"));
}

// Opens one HTTPS request of `path` on 127.0.0.1:`port` for each token, in order and a
// few at a time (the next once fewer than `opening` wait for their heads: 4, or the
// number after "--opening=" in front of the tokens), each socket with a small receive
// buffer; writes the status line of each answer to `out` as its head
// arrives, and reads every answer at `rate` bytes a second from then on (while the next
// ones open) until killed. A line "ended <i> <n>" tells that answer <i> ended (closed or
// cut), after <n> bytes of its body.
constexpr const char* kSlowReader = R"PY(
import socket, ssl, sys, time
out, port, path, rate, tokens = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5:]
opening = 4
if tokens and tokens[0].startswith("--opening="):
    opening, tokens = int(tokens[0].split("=", 1)[1]), tokens[1:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
log = open(out, "w")
def note(line):
    log.write(line + "\n")
    log.flush()
conns, heads, taken = [], [], []
share = max(1, rate // 10)
while True:
    while len(conns) < len(tokens) and sum(h is not None for h in heads) < opening:
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        raw.connect(("127.0.0.1", port))
        s = ctx.wrap_socket(raw)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                   % (path, tokens[len(conns)])).encode())
        s.setblocking(False)
        conns.append(s)
        heads.append(b"")
        taken.append(0)
    for i, s in enumerate(conns):
        if s is None:
            continue
        got = b""
        try:
            while heads[i] is not None:
                got = s.recv(1)
                if not got:
                    break
                heads[i] += got
                if b"\r\n\r\n" in heads[i]:
                    note(heads[i].split(b"\r\n", 1)[0].decode())
                    heads[i] = None
            else:
                got = s.recv(share)
        except (ssl.SSLWantReadError, BlockingIOError):
            continue
        except OSError:  # cut: reset, or ended without TLS's own end
            got = b""
        if not got:
            if heads[i] is not None:  # ended before its head was whole
                note(heads[i].split(b"\r\n", 1)[0].decode())
                heads[i] = None
            conns[i] = None
            note("ended %d %d" % (i, taken[i]))
            continue
        taken[i] += len(got)
    time.sleep(0.1)
)PY";

// kSlowReader as a process that writes its lines to `out`: `path` read at `rate` bytes a
// second, once for each of `tokens` in order (`options`, such as "--opening=1", before
// them).
Result<Process> StartSlowReaders(const std::string& out, const std::string& path, size_t rate,
                                 const std::vector<std::string>& tokens, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"python3", "-c", kSlowReader, out, "443", path, std::to_string(rate)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), tokens.begin(), tokens.end());
  return Process::Start({.argv = argv, .output = Process::Output::kDiscard});
}

// The first `accounts` of `tokens`, each `times` times over, the accounts taking turns:
// the few requests that begin at once are of different accounts.
std::vector<std::string> InTurns(const std::vector<std::string>& tokens, int accounts, int times) {
  std::vector<std::string> turns;
  for (int i = 0; i < times; ++i) {
    for (int a = 0; a < accounts; ++a) turns.push_back(tokens[static_cast<size_t>(a)]);
  }
  return turns;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesOf(const std::string& text, std::string_view prefix = {}) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Opens one HTTPS connection for each request line given ("<method> <path> <token or
// ->"), from the client addresses 127.0.0.3 to 127.0.0.7 in turn (a crowd that more
// than one address's share of nginx would hold), sends its head with a JSON body of
// 60000 bytes declared, then one byte of each body every half second until killed;
// writes "sent" to `out` once every head has gone. Each answer that comes back whole
// (its head and as much body as it declares) ends its connection's sending, and is added
// to `answers` as a line of JSON: the request line, the status, the "Retry-After" ("" without)
// and the body.
constexpr const char* kSlowBodies = R"PY(
import json, socket, ssl, sys, time
out, answers, port, lines = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conns = []
for i, line in enumerate(lines):
    method, path, token = line.split(" ")
    raw = socket.socket()
    raw.bind(("127.0.0.%d" % (3 + i % 5), 0))
    raw.connect(("127.0.0.1", port))
    s = ctx.wrap_socket(raw)
    auth = "" if token == "-" else "Authorization: Bearer %s\r\n" % token
    s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Type: application/json\r\n"
               "Content-Length: 60000\r\n\r\n{" % (method, path, auth)).encode())
    s.setblocking(False)
    conns.append({"socket": s, "request": "%s %s" % (method, path), "got": b""})
open(out, "w").write("sent\n")

def answered(c):
    head, sep, body = c["got"].partition(b"\r\n\r\n")
    if not sep:
        return None
    fields = head.decode("latin-1").split("\r\n")
    named = {}
    for f in fields[1:]:
        name, _, value = f.partition(":")
        named[name.strip().lower()] = value.strip()
    if len(body) < int(named.get("content-length", "0")):
        return None
    return {"request": c["request"], "status": int(fields[0].split(" ")[1]),
            "retry_after": named.get("retry-after", ""), "body": body.decode("utf-8", "replace")}

while True:
    for c in list(conns):
        s = c["socket"]
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                c["got"] += got
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        except OSError:
            pass
        a = answered(c)
        if a is not None:
            with open(answers, "a") as f:
                f.write(json.dumps(a) + "\n")
            conns.remove(c)
            s.close()
            continue
        try:
            s.send(b"x")
        except OSError:
            pass
    time.sleep(0.5)
)PY";

// Clients without a token send JSON bodies a byte at a time to the routes open to them
// (login, ping, OPTIONS of any route), and a viewer sends its password change alike:
// nginx passes each body on as it comes (an OPTIONS it answers itself), so those the
// daemon reads before their routes run hold more of its connections than it serves at
// once; the daemon makes room for each new connection by closing the oldest of those
// whose request is still incomplete, and tells its client to come back (503 with
// Retry-After, in the error envelope), never leaving it to nginx's answer for a daemon
// that is not reachable. Meanwhile the administrator logs in and reads the device's
// information and the audit log, and a local program's ping on the daemon's socket is
// answered.
TEST_F(CrowdTest, SlowBodiesWithoutATokenLeaveEveryoneAnswered) {
  constexpr int kServed = 128;  // the daemon's connections at once
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const std::string viewer = ViewerToken(admin);
  ASSERT_FALSE(viewer.empty());
  // Each address's share of bodies in nginx, 140 of them for the daemon. Few logins:
  // nginx holds a login crowd from one address back by itself, the administrator's
  // included.
  std::vector<std::string> argv = {"python3", "-c", kSlowBodies, dev_.Path("/slow-bodies"),
                                   dev_.Path("/slow-answers"), "443"};
  for (int i = 0; i < 160; ++i) {
    switch (i % 8) {
      case 0: argv.push_back(i < 40 ? "POST /api/v1/auth -" : "GET /api/_/ping -"); break;
      case 1: argv.push_back("PUT /api/v1/users/me/password " + viewer); break;
      case 2: argv.push_back("OPTIONS /api/v1/device/info -"); break;
      default: argv.push_back("GET /api/_/ping -"); break;
    }
  }
  auto senders = Process::Start({.argv = argv, .output = Process::Output::kDiscard});
  ASSERT_TRUE(senders) << senders.error().message();
  // The daemon's connections are taken (those it serves, and those waiting for one), as
  // the crowd comes: once it is all there, as many as gave way may be answered and gone.
  EXPECT_TRUE(testutil::WaitFor([&] { return DaemonConnections(daemon_->socket()) >= kServed; }, 60s))
      << DaemonConnections(daemon_->socket());
  ASSERT_TRUE(testutil::WaitFor([&] { return dev_.ReadFile("/slow-bodies") == "sent\n"; }, 60s));

  const std::vector<std::string> as_admin = {"-H", "Authorization: Bearer " + admin, "--max-time", "10"};
  for (int round = 0; round < 3; ++round) {
    SimNginx::Answer login = nginx_->Https("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                                           json{{"name", "root1"}, {"password", kAdminPassword}}.dump(),
                                           {"--max-time", "10", "--interface", "127.0.0.2"});
    EXPECT_EQ(login.status, 200) << round << ": " << login.body;
    for (const char* path : {"/api/v1/device/info", "/api/v1/audits?limit=10"}) {
      Answered a = CurlOnce(443, path, as_admin);
      EXPECT_EQ(a.status, 200) << round << " " << path << ": " << a.body.substr(0, 300);
    }
    auto ping = UnixHttpClient(daemon_->socket())
                    .Do({.method = "GET", .url = "http://_/api/_/ping", .headers = {}, .body = "", .timeout = 10s});
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping->status, 200) << ping->body;
  }

  // What the slow clients were answered: nginx's 404 to every OPTIONS, and the daemon's
  // refusal to each body it gave up at its cap, at least one for each body beyond the
  // connections it serves (some more, for the connections of the administrator's
  // requests and of nginx's authorisations); never a 502. (A body that trickles on past
  // the pace floor's minute of grace, on a slow machine, is cut: 400.)
  const std::string refusal = R"({"error":{"code":503,"message":"too many requests at once, try again later"}})";
  constexpr int kOptions = 20;
  constexpr int kBeyond = 140 - kServed;  // bodies for the daemon beyond its connections
  auto answers = [&] {
    std::map<std::string, int> seen;  // "<request> <status> <retry-after> <body>"
    std::istringstream in(dev_.ReadFile("/slow-answers"));
    for (std::string line; std::getline(in, line);) {
      json a = json::parse(line, nullptr, false);
      if (a.is_discarded()) continue;
      std::string request = a["request"].get<std::string>();
      if (a["status"] == 503 && a["body"] == refusal) request = "any";  // whichever body gave way
      ++seen[fmt::format("{} {} {} {}", request, a["status"].get<int>(), a["retry_after"].get<std::string>(),
                         a["body"].get<std::string>())];
    }
    return seen;
  };
  const std::string evicted = fmt::format("any 503 2 {}", refusal);
  EXPECT_TRUE(testutil::WaitFor([&] {
    auto seen = answers();
    int options = 0;
    for (const auto& [what, count] : seen) {
      if (what.starts_with("OPTIONS ")) options += count;
    }
    return options == kOptions && seen[evicted] >= kBeyond;
  }, 30s)) << ::testing::PrintToString(answers());
  for (const auto& [what, count] : answers()) {
    if (what.starts_with("OPTIONS ")) {
      EXPECT_THAT(what, ::testing::StartsWith("OPTIONS /api/v1/device/info 404 ")) << count;
    } else if (what != evicted) {
      EXPECT_THAT(what, ::testing::EndsWith(R"( 400  {"error":{"code":400,"message":"request body cut: i/o timeout"}})"))
          << count;
    }
  }
}

// Opens one HTTPS connection for each "<from> <token>" given, from the client address
// <from>: sends `GET /api/v1/device/info` with the token and a JSON body of 65536 bytes
// declared, its first 10 bytes at once, then one byte of it on each connection every
// two seconds, until killed. A connection that ends (answered, or closed) is noted in
// `out` as a line of JSON, {"status": ..., "body": ...} (status 0: closed without an
// answer), and opened again. Writes "sent" to `out`.sent once every head has gone.
constexpr const char* kTrickledReads = R"PY(
import json, socket, ssl, sys, time
out, port, lines = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def begin(line):
    source, token = line.split(" ")
    raw = socket.socket()
    raw.bind((source, 0))
    raw.connect(("127.0.0.1", port))
    s = ctx.wrap_socket(raw)
    s.sendall(("GET /api/v1/device/info HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
               "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n{         " % token).encode())
    s.setblocking(False)
    return {"line": line, "socket": s, "got": b""}

def answer(got):
    head, sep, body = got.partition(b"\r\n\r\n")
    if not sep:
        return None
    fields = head.decode("latin-1").split("\r\n")
    length = 0
    for f in fields[1:]:
        name, _, value = f.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if len(body) < length:
        return None
    return {"status": int(fields[0].split(" ")[1]), "body": body.decode("utf-8", "replace")}

conns = [begin(line) for line in lines]
open(out + ".sent", "w").write("sent\n")
last = time.monotonic()
while True:
    blank = time.monotonic() - last >= 2
    if blank:
        last = time.monotonic()
    for i, c in enumerate(conns):
        ended = False
        try:
            while True:
                got = c["socket"].recv(65536)
                if not got:
                    ended = True
                    break
                c["got"] += got
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        except OSError:
            ended = True
        a = answer(c["got"])
        if a is None and not ended:
            if blank:
                try:
                    c["socket"].send(b" ")
                except OSError:
                    pass
            continue
        with open(out, "a") as f:
            f.write(json.dumps(a or {"status": 0, "body": c["got"].decode("utf-8", "replace")}) + "\n")
        c["socket"].close()
        try:
            conns[i] = begin(c["line"])
        except OSError:
            c["got"] = b""
    time.sleep(0.2)
)PY";

// Three viewer accounts, each from an address of its own, send device reads whose
// declared bodies of 64 KiB trickle in a byte every two seconds, together more than the
// request slots open to ordinary accounts, and each account within its share of them
// and of nginx's bodies. A body still arriving holds no request slot, as a header still
// arriving holds none: an operator's device read and audit list and another viewer's
// read of its own account are answered meanwhile, and the bodies are cut at the pace
// floor, never refused for want of a slot. (Before, the trickled bodies held the
// readers' slots, and both were refused 503 for as long as the bodies trickled.)
TEST_F(CrowdTest, ThreeViewersTrickledBodiesLeaveAnOperatorsAndAnotherViewersReadsAnswered) {
  constexpr int kPerAccount = 28;  // 84 in all: the slots open to ordinary accounts are 80
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const std::string viewer = ViewerToken(admin);
  ASSERT_FALSE(viewer.empty());
  const std::string op = NewViewerToken(admin, "operator1", kOperatorRole);
  ASSERT_FALSE(op.empty());
  std::vector<std::string> argv = {"python3", "-c", kTrickledReads, dev_.Path("/trickled"), "443"};
  for (int a = 1; a <= 3; ++a) {
    const std::string token = NewViewerToken(admin, "v" + std::to_string(a));
    ASSERT_FALSE(token.empty());
    for (int i = 0; i < kPerAccount; ++i) argv.push_back(fmt::format("127.0.0.{} {}", 2 + a, token));
  }
  auto senders = Process::Start({.argv = argv, .output = Process::Output::kDiscard});
  ASSERT_TRUE(senders) << senders.error().message();
  ASSERT_TRUE(testutil::WaitFor([&] { return dev_.ReadFile("/trickled.sent") == "sent\n"; }, 120s));
  // Every body has reached the daemon, past nginx's authorisation of its read.
  ASSERT_TRUE(testutil::WaitFor([&] { return DaemonConnections(daemon_->socket()) >= 3 * kPerAccount; }, 120s))
      << DaemonConnections(daemon_->socket());

  const std::vector<std::string> as_op = {"-H", "Authorization: Bearer " + op, "--max-time", "60"};
  const std::vector<std::string> as_viewer = {"-H", "Authorization: Bearer " + viewer, "--max-time", "60"};
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/api/v1/device/info", "/api/v1/audits?limit=10"}) {
      Answered a = CurlOnce(443, path, as_op);
      EXPECT_EQ(a.status, 200) << round << " " << path << ": " << a.body.substr(0, 300);
    }
    Answered me = CurlOnce(443, "/api/v1/users/me", as_viewer);
    EXPECT_EQ(me.status, 200) << round << ": " << me.body.substr(0, 300);
  }

  // What the trickling clients were told, if anything: that their bodies were cut.
  std::istringstream in(dev_.ReadFile("/trickled"));
  for (std::string line; std::getline(in, line);) {
    const json a = json::parse(line, nullptr, false);
    EXPECT_EQ(a.value("status", 0), 400) << line;
    EXPECT_EQ(json::parse(a.value("body", ""), nullptr, false),
              platform::testutil::ErrorEnvelope(400, "request body cut: i/o timeout"))
        << line;
  }
}

// nginx keeps connections to the daemon open between requests, and at the daemon's cap
// these are closed, oldest first, for clients waiting there: with nothing begun on them,
// nothing to answer. nginx sees each closed and opens another for its next request, so
// that no client sees an error for it: after a crowd of local requests, begun and newer,
// has taken every one of the daemon's connections, the administrator logs in and reads
// the device's information through nginx.
TEST_F(CrowdTest, ConnectionsNginxKeptOpenClosedAtTheDaemonsCapCostItsClientsNothing) {
  constexpr int kServed = 128;  // the daemon's connections at once
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const std::vector<std::string> as_admin = {"-H", "Authorization: Bearer " + admin, "--max-time", "20"};
  // nginx keeps the connections of a crowd of requests (and of their authorisations).
  EXPECT_EQ(CurlCrowd(443, 16, "/api/v1/device/info", as_admin), (std::map<int, int>{{200, 16}}));

  // As many local requests as the daemon serves, each with its header begun: once the
  // daemon has read them all, it holds nothing else.
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (int fd : fds) ::close(fd);
    }
  } local;
  for (int i = 0; i < kServed; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    daemon_->socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << ErrnoText(errno);
    local.fds.push_back(fd);
    const std::string_view begun = "GET /api/_/ping HTTP/1.1\r\nHost: _\r\n";
    ASSERT_EQ(::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL), static_cast<ssize_t>(begun.size()));
  }
  EXPECT_TRUE(testutil::WaitFor([&] {
    for (int fd : local.fds) {
      int unread = -1;
      if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread != 0) return false;
    }
    return true;
  }, 30s));

  SimNginx::Answer login = nginx_->Https("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                                         json{{"name", "root1"}, {"password", kAdminPassword}}.dump(),
                                         {"--max-time", "20"});
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(CurlCrowd(443, 8, "/api/v1/device/info", as_admin), (std::map<int, int>{{200, 8}}));
  // nginx never met a connection to the daemon closed under a request it had sent (its
  // errors with the daemon name the daemon's socket).
  const std::string errors = dev_.ReadFile("/var/log/nginx/error.log");
  EXPECT_EQ(errors.find("core.sock"), std::string::npos) << errors;
}

// Seven viewer accounts each open one live stream of the audit log more than their share
// and read nothing of them: each holds its share, together they hold every stream place
// open to accounts without the administrator role, and the rest are refused. Streams have
// places of their own: meanwhile another viewer's long list and an operator's backup
// download and audit export are answered whole, and an administrator opens a stream.
TEST_F(CrowdTest, IdleStreamsOfManyAccountsLeaveDownloadsAndLongListsAnswered) {
  constexpr int kShare = 4;        // the live streams of one account
  constexpr int kOpenToAll = 28;   // the stream places less those kept for administrators
  constexpr int kViewers = kOpenToAll / kShare;
  dev_.WriteFile("/etc/timezone", "Etc/UTC\n");  // the export writes times in the device's zone
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());

  // A log longer than an answer the socket takes at once, even compressed, and a backup.
  ASSERT_NO_FATAL_FAILURE(PostLongLog());
  SimDaemon::Answer queued = daemon_->Call("POST", "/api/v1/system/backup/create", R"({"compress":false,"mode":"hot"})");
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_EQ(daemon_->WaitTask(json::parse(queued.body)["data"]["id"])["state"], "completed");
  // A backup of some MB, as a device's is: its download is a long answer.
  dev_.WriteFile("/payload/data", std::string(3 << 20, 'b'));
  ASSERT_EQ(SimDaemon::Run({"tar", "-C", dev_.Path("/payload"), "-cf", dev_.Path("/boot_device/p3/backup/backup.tar"),
                            "data"})
                .code,
            0);

  std::vector<std::string> viewers;
  for (int v = 0; v <= kViewers; ++v) {
    viewers.push_back(NewViewerToken(admin, "idleviewer" + std::to_string(v)));
    ASSERT_FALSE(viewers.back().empty());
  }
  const std::string op = NewViewerToken(admin, "operator1", kOperatorRole);
  ASSERT_FALSE(op.empty());

  // Every viewer but the last opens one stream more than its share, and reads a byte a
  // second of each.
  std::vector<std::string> tokens;
  for (int v = 0; v < kViewers; ++v) tokens.insert(tokens.end(), kShare + 1, viewers[static_cast<size_t>(v)]);
  auto readers = StartSlowReaders(dev_.Path("/idle-streams"), "/api/v1/audits?monitor", 1, tokens);
  ASSERT_TRUE(readers) << readers.error().message();
  auto heads = [&] {
    std::map<std::string, int> statuses;
    for (const std::string& line : LinesOf(dev_.ReadFile("/idle-streams"), "HTTP/")) ++statuses[line];
    return statuses;
  };
  const int kOpened = kViewers * (kShare + 1);
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        int n = 0;
        for (const auto& [line, count] : heads()) n += count;
        return n >= kOpened;
      },
      120s))
      << ::testing::PrintToString(heads());
  EXPECT_EQ(heads(), (std::map<std::string, int>{{"HTTP/1.1 200 OK", kOpenToAll},
                                                 {"HTTP/1.1 503 Service Unavailable", kViewers}}));

  const std::string other = viewers.back();
  Answered refused = CurlOnce(443, "/api/v1/audits?monitor", {"-H", "Authorization: Bearer " + other, "--max-time", "20"});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.retry_after, "5");
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            platform::testutil::ErrorEnvelope(503, "too many live streams at once, try again later"));

  // Downloads and long lists of others: answered whole.
  Answered list = CurlOnce(443, "/api/v1/audits?limit=1000", {"-H", "Authorization: Bearer " + other, "--max-time", "60"});
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
  EXPECT_GT(list.body.size(), 64u * 1024);
  const json listed = json::parse(list.body, nullptr, false);
  EXPECT_GE(listed.value("count", 0), 300);
  for (const char* path : {"/api/v1/system/backup/download", "/api/v1/audits?download"}) {
    const std::string file = dev_.Path("/download");
    SimDaemon::Ran got = SimDaemon::Run({"curl", "-sk", "--http1.1", "-o", file, "-w", "%{http_code}", "--max-time",
                                         "60", "-H", "Authorization: Bearer " + op,
                                         std::string("https://127.0.0.1:443") + path});
    EXPECT_EQ(got.out, "200") << path;
    EXPECT_GT(std::filesystem::file_size(file), 64u * 1024) << path;
    SimDaemon::Ran listed_files = SimDaemon::Run({"tar", "-tf", file});
    EXPECT_EQ(listed_files.code, 0) << path << ": " << listed_files.err;
    EXPECT_FALSE(listed_files.out.empty()) << path;
  }
  // An administrator's stream takes a place kept for administrators.
  Answered own = CurlOnce(443, "/api/v1/audits?monitor", {"-H", "Authorization: Bearer " + admin, "--max-time", "2"});
  EXPECT_NE(own.body.find(": connected"), std::string::npos) << own.body;
}

// The crowd with the pace floor of downloads and long lists sixteen times the shipped
// one, 256 KiB a second, so that a client at the shipped floor's pace (which keeps nginx
// taking from the daemon well within the daemon's write time-out) falls far behind it;
// the grace stays the shipped minute of waiting.
class HighPaceFloorCrowdTest : public CrowdTest {
 protected:
  static constexpr int kFloor = 256 * 1024;
  void TuneProfile(const std::string& profile) override {
    ASSERT_TRUE(testutil::SetProfileValue(profile, "httpServer", "minPaceBytesPerSecond", std::to_string(kFloor)));
  }
};

// Six viewer accounts each start eight downloads of the backup, and read every one at a
// sixteenth of the floor's pace: fast enough that nginx always takes more from the daemon
// within its write time-out (the backup would take 8 minutes), and together they hold
// every place of long answers open to readers (accounts that may not change the device).
// Meanwhile another viewer's backup download and long list are refused with 503 and
// Retry-After; but each slow download falls behind the pace floor once the daemon has
// waited for it longer than the grace and the time its bytes were due in at the floor
// (what the buffers between hold adds a second or two), is cut short of its length, and
// gives its place back, so the other viewer, asking again as Retry-After says, has both
// whole, about a minute after the slow downloads began.
TEST_F(HighPaceFloorCrowdTest, SlowBackupReadersOfManyAccountsGiveTheirPlacesBackAtThePaceFloor) {
  constexpr int kShare = 8;       // the long answers of one account
  // The places of long answers less those kept for administrators and operators.
  constexpr int kOpenToAll = 48;
  constexpr int kViewers = kOpenToAll / kShare;
  constexpr int kSlowPace = kFloor / 16;
  constexpr size_t kBackupBytes = 8'000'000;
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());

  // A backup of some MB, and a log whose list is a long answer.
  dev_.WriteFile("/boot_device/p3/backup/backup.tar", std::string(kBackupBytes, 'b'));
  dev_.WriteFile("/boot_device/p3/backup/info", "MODEL_NAME=KRT3-ME220-LX\n");
  ASSERT_NO_FATAL_FAILURE(PostLongLog());

  std::vector<std::string> viewers;
  for (int v = 0; v <= kViewers; ++v) {
    viewers.push_back(NewViewerToken(admin, "backupviewer" + std::to_string(v)));
    ASSERT_FALSE(viewers.back().empty());
  }

  auto readers = StartSlowReaders(dev_.Path("/slow-backups"), "/api/v1/system/backup/download", kSlowPace,
                                  InTurns(viewers, kViewers, kShare));
  ASSERT_TRUE(readers) << readers.error().message();
  auto lines = [&](std::string_view prefix) { return LinesOf(dev_.ReadFile("/slow-backups"), prefix); };
  ASSERT_TRUE(testutil::WaitFor([&] { return lines("HTTP/").size() >= static_cast<size_t>(kOpenToAll); }, 120s))
      << dev_.ReadFile("/slow-backups");
  EXPECT_THAT(lines("HTTP/"), ::testing::Each(::testing::StartsWith("HTTP/1.1 200 ")));

  // The other viewer's download and list, asked for again as Retry-After says until
  // answered: refused while the slow downloads hold their places, then whole.
  // The slow downloads fall behind within (grace + what the buffers between hold, at the
  // floor's pace) / (1 - their pace / the floor): about a minute from their start. The
  // askers give up two minutes on, far beyond that, yet far short of the 8 minutes that
  // the slow downloads would hold their places without the floor.
  struct Asker {
    std::string what;
    std::string token;
    std::string path;
    std::vector<Answered> refused{};
    std::string status{}, head{}, body{};
  };
  Asker askers[] = {{.what = "viewer's backup", .token = viewers.back(), .path = "/api/v1/system/backup/download"},
                    {.what = "viewer's list", .token = viewers.back(), .path = "/api/v1/audits?limit=0"}};
  std::vector<std::jthread> asking;
  for (size_t i = 0; i < std::size(askers); ++i) {
    asking.emplace_back([&, i] {
      Asker& a = askers[i];
      const std::string file = dev_.Path("/answer-" + std::to_string(i));
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < deadline) {
        a.status = SimDaemon::Run({"curl", "-sk", "--http1.1", "-o", file, "-D", file + ".head", "-w", "%{http_code}",
                                   "--max-time", "120", "-H", "Authorization: Bearer " + a.token,
                                   "https://127.0.0.1:443" + a.path})
                       .out;
        a.head = testutil::ReadFile(file + ".head");
        a.body = testutil::ReadFile(file);
        if (a.status != "503") break;
        const size_t at = a.head.find("\r\nRetry-After: ");
        const std::string retry_after =
            at == std::string::npos ? "" : a.head.substr(at + 15, a.head.find('\r', at + 15) - at - 15);
        a.refused.push_back({.status = 503, .retry_after = retry_after, .body = a.body});
        std::this_thread::sleep_for(std::chrono::seconds(std::max(1, std::atoi(retry_after.c_str()))));
      }
    });
  }
  asking.clear();

  for (const Asker& a : askers) {
    SCOPED_TRACE(a.what);
    ASSERT_EQ(a.status, "200") << a.body.substr(0, 300);
    // The slow downloads held every place open to the asker at first.
    ASSERT_FALSE(a.refused.empty());
    for (const Answered& r : a.refused) {
      EXPECT_EQ(r.retry_after, "5");
      EXPECT_EQ(json::parse(r.body, nullptr, false),
                platform::testutil::ErrorEnvelope(503, "too many long answers at once, try again later"));
    }
  }
  const Asker& backup = askers[0];
  EXPECT_THAT(backup.head, ::testing::HasSubstr("\r\nContent-Length: " + std::to_string(backup.body.size()) + "\r\n"));
  SimDaemon::Ran files = SimDaemon::Run({"tar", "-tvf", dev_.Path("/answer-0")});
  EXPECT_THAT(files.out, ::testing::HasSubstr(" " + std::to_string(kBackupBytes) + " ")) << files.out << files.err;
  const json list = json::parse(askers[1].body, nullptr, false);
  ASSERT_TRUE(list.contains("data")) << askers[1].body.substr(0, 300);
  EXPECT_EQ(list["count"], list["total"]);
  EXPECT_GE(list.value("count", 0), 300);

  // Every slow download was cut, and its reader finds it short of its length once it has
  // taken what nginx had queued for it.
  auto cuts = [&] {
    const std::string log = daemon_->log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("the client fell behind the pace its answer needs; cut", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        if (cuts() >= static_cast<size_t>(kOpenToAll)) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      120s))
      << cuts();
  ASSERT_TRUE(testutil::WaitFor([&] { return !lines("ended ").empty(); }, 120s)) << dev_.ReadFile("/slow-backups");
  for (const std::string& line : lines("ended ")) {
    std::istringstream fields(line.substr(6));
    size_t index = 0, taken = 0;
    fields >> index >> taken;
    EXPECT_LT(taken, kBackupBytes) << line;
  }
}

// Six viewer accounts each start eight downloads of the backup and read every one just
// above the shipped pace floor (the backup would take 7 minutes): they keep the pace, and
// together hold every place of long answers open to readers (accounts that may not change
// the device) for as long as the test runs. Meanwhile an operator's backup download, long
// audit list and audit export take places kept for operators and are answered whole;
// another viewer's are refused at once with 503 and Retry-After.
TEST_F(CrowdTest, ReadersAtThePaceFloorLeaveAnOperatorsDownloadsListsAndExportsAnswered) {
  constexpr int kShare = 8;  // the long answers of one account
  // The places of long answers less those kept for administrators and operators.
  constexpr int kOpenToReaders = 48;
  constexpr int kViewers = kOpenToReaders / kShare;
  constexpr int kFloor = 16 * 1024;  // the shipped pace floor
  constexpr size_t kBackupBytes = 8'000'000;
  dev_.WriteFile("/etc/timezone", "Etc/UTC\n");  // the export writes times in the device's zone
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());

  // A backup of some MB, and a log whose list and export (which do not compress to less)
  // are long answers.
  dev_.WriteFile("/boot_device/p3/backup/backup.tar", std::string(kBackupBytes, 'b'));
  dev_.WriteFile("/boot_device/p3/backup/info", "MODEL_NAME=KRT3-ME220-LX\n");
  ASSERT_NO_FATAL_FAILURE(PostLongLog());

  std::vector<std::string> viewers;
  for (int v = 0; v <= kViewers; ++v) {
    viewers.push_back(NewViewerToken(admin, "paceviewer" + std::to_string(v)));
    ASSERT_FALSE(viewers.back().empty());
  }
  const std::string op = NewViewerToken(admin, "operator1", kOperatorRole);
  ASSERT_FALSE(op.empty());

  auto readers = StartSlowReaders(dev_.Path("/floor-backups"), "/api/v1/system/backup/download", kFloor + kFloor / 8,
                                  InTurns(viewers, kViewers, kShare));
  ASSERT_TRUE(readers) << readers.error().message();
  auto lines = [&](std::string_view prefix) { return LinesOf(dev_.ReadFile("/floor-backups"), prefix); };
  ASSERT_TRUE(testutil::WaitFor([&] { return lines("HTTP/").size() >= static_cast<size_t>(kOpenToReaders); }, 120s))
      << dev_.ReadFile("/floor-backups");
  EXPECT_THAT(lines("HTTP/"), ::testing::Each(::testing::StartsWith("HTTP/1.1 200 ")));

  // The operator's, whole.
  const std::string file = dev_.Path("/operators");
  for (const char* path : {"/api/v1/system/backup/download", "/api/v1/audits?limit=1000", "/api/v1/audits?download"}) {
    SCOPED_TRACE(path);
    SimDaemon::Ran got = SimDaemon::Run({"curl", "-sk", "--http1.1", "-o", file, "-w", "%{http_code}", "--max-time",
                                         "120", "-H", "Authorization: Bearer " + op,
                                         std::string("https://127.0.0.1:443") + path});
    ASSERT_EQ(got.out, "200") << testutil::ReadFile(file).substr(0, 300);
    EXPECT_GT(std::filesystem::file_size(file), 64u * 1024);
    if (std::string_view(path).starts_with("/api/v1/audits?limit")) {
      EXPECT_GE(json::parse(testutil::ReadFile(file), nullptr, false).value("count", 0), 300);
      continue;
    }
    SimDaemon::Ran files = SimDaemon::Run({"tar", "-tvf", file});
    EXPECT_EQ(files.code, 0) << files.err;
    if (std::string_view(path).starts_with("/api/v1/system")) {
      EXPECT_THAT(files.out, ::testing::HasSubstr(" " + std::to_string(kBackupBytes) + " ")) << files.out;
    }
  }

  // Another viewer's: refused at once, as the readers hold every place open to them.
  const std::vector<std::string> as_other = {"-H", "Authorization: Bearer " + viewers.back(), "--max-time", "60"};
  for (const char* path : {"/api/v1/system/backup/download", "/api/v1/audits?limit=1000", "/api/v1/audits?download"}) {
    Answered a = CurlOnce(443, path, as_other);
    EXPECT_EQ(a.status, 503) << path << ": " << a.body.substr(0, 300);
    EXPECT_EQ(a.retry_after, "5") << path;
    EXPECT_EQ(json::parse(a.body, nullptr, false),
              platform::testutil::ErrorEnvelope(503, "too many long answers at once, try again later"))
        << path;
  }

  // The slow downloads kept their pace and their places all along.
  EXPECT_THAT(lines("ended "), ::testing::IsEmpty());
}

// Viewers who read long audit lists slowly (the lists cannot end while the test runs)
// fill the places of long answers open to accounts without the administrator role, each
// account its share of them. Meanwhile the requests that are answered at once (logins,
// pings on the socket and through nginx, device reads, short lists) still are, an account
// past its share or past the places open to it is told 503 with Retry-After at once, and
// an administrator lists and exports the whole log.
TEST_F(CrowdTest, SlowListsOfManyViewersLeaveQuickRequestsAndAnAdministratorsListsAnswered) {
  constexpr int kShare = 8;         // the long answers of one account
  // The places of long answers less those kept for administrators and operators.
  constexpr int kOpenToAll = 48;
  constexpr int kViewers = kOpenToAll / kShare;
  // Lists of about 8 MB, read at 64 KB/s: far more than the sockets between hold, and
  // far longer than the test. (A reader that took nothing would be dropped at the
  // daemon's write time-out.)
  constexpr int kRecords = 1000;
  constexpr size_t kDetail = 8000;
  dev_.WriteFile("/etc/timezone", "Etc/UTC\n");  // the export writes times in the device's zone
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());

  // The log: long records, posted on the audit socket by a few posters.
  {
    std::atomic<int> next{0};
    std::vector<std::jthread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        UnixHttpClient client(dev_.Path("/run/orvel-edge/audit.sock"));
        for (int i; (i = next++) < kRecords;) {
          json body = {{"auditId", "AA06"},
                       {"source", "bob"},
                       {"sourceIp", ""},
                       {"message", "Account bob be updated."},
                       {"detail", std::string(kDetail, static_cast<char>('a' + i % 26))}};
          auto r = client.Do({.method = "POST", .url = "http://_/audits",
                              .headers = {{"Content-Type", "application/json"}}, .body = body.dump(), .timeout = 30s});
          EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
        }
      });
    }
  }

  // Viewers, each with a token of its own; one more that holds nothing.
  std::vector<std::string> viewers;
  for (int v = 0; v <= kViewers; ++v) {
    viewers.push_back(NewViewerToken(admin, "slowviewer" + std::to_string(v)));
    ASSERT_FALSE(viewers.back().empty());
  }
  const std::string other = viewers.back();

  // Every viewer but the last opens its share of lists, a few at a time, and reads each
  // at 64 KB/s through a small receive buffer (a client's system could otherwise take
  // megabytes of the answer at once): each list's answer holds its place from its first
  // bytes on.
  // One at a time: one account's lists opened at once would stand in line for the audit
  // log's selections, which a loaded machine may not serve within their wait.
  std::vector<std::string> tokens;
  for (int v = 0; v < kViewers; ++v) tokens.insert(tokens.end(), kShare, viewers[static_cast<size_t>(v)]);
  auto readers = StartSlowReaders(dev_.Path("/slow-lists"), "/api/v1/audits?limit=0", 65536, tokens, {"--opening=1"});
  ASSERT_TRUE(readers) << readers.error().message();
  auto heads = [&] { return LinesOf(dev_.ReadFile("/slow-lists")); };
  ASSERT_TRUE(testutil::WaitFor([&] { return heads().size() >= static_cast<size_t>(kOpenToAll); }, 120s))
      << ::testing::PrintToString(heads());
  EXPECT_THAT(heads(), ::testing::Each(::testing::StartsWith("HTTP/1.1 200 ")));

  // Quick requests of every kind: answered (each curl has a time limit far beyond what
  // any of them needs).
  const std::vector<std::string> as_admin = {"-H", "Authorization: Bearer " + admin, "--max-time", "20"};
  const std::vector<std::string> as_other = {"-H", "Authorization: Bearer " + other, "--max-time", "20"};
  const std::vector<std::string> as_first = {"-H", "Authorization: Bearer " + viewers[0], "--max-time", "20"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Login("slowviewer" + std::to_string(kViewers), kViewerPassword).status, 200) << round;
    EXPECT_EQ(Login("root1", kAdminPassword).status, 200) << round;
    for (const auto& [as, path] : std::vector<std::pair<const std::vector<std::string>*, std::string>>{
             {&as_other, "/api/_/ping"}, {&as_admin, "/api/v1/device/info"}, {&as_other, "/api/v1/device/info"},
             {&as_admin, "/api/v1/audits?limit=10"}, {&as_first, "/api/v1/audits?limit=5"}}) {
      Answered a = CurlOnce(443, path, *as);
      EXPECT_EQ(a.status, 200) << round << " " << path << ": " << a.body.substr(0, 300);
    }
    auto ping = UnixHttpClient(daemon_->socket())
                    .Do({.method = "GET", .url = "http://_/api/_/ping", .headers = {}, .body = "", .timeout = 20s});
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping->status, 200) << ping->body;
  }

  // Long answers past an account's share, or past the places open to it: refused at once.
  struct Refused {
    const std::vector<std::string>* as;
    const char* path;
    const char* message;
  };
  for (const Refused& r : {
           Refused{&as_first, "/api/v1/audits?limit=0", "too many long answers of this client, try again later"},
           Refused{&as_other, "/api/v1/audits?limit=0", "too many long answers at once, try again later"},
       }) {
    Answered a = CurlOnce(443, r.path, *r.as);
    EXPECT_EQ(a.status, 503) << r.path << ": " << a.body.substr(0, 300);
    EXPECT_EQ(a.retry_after, "5") << r.path;
    EXPECT_EQ(json::parse(a.body, nullptr, false), platform::testutil::ErrorEnvelope(503, r.message)) << r.path;
  }

  // Live streams have places of their own: a viewer at its share of long answers follows
  // the log.
  Answered stream = CurlOnce(443, "/api/v1/audits?monitor", {"-H", "Authorization: Bearer " + viewers[0], "--max-time", "2"});
  EXPECT_NE(stream.body.find(": connected"), std::string::npos) << stream.body;

  // The administrator lists the whole log, and exports it.
  Answered list = CurlOnce(443, "/api/v1/audits?limit=0", {"-H", "Authorization: Bearer " + admin, "--max-time", "60"});
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
  const json listed = json::parse(list.body, nullptr, false);
  EXPECT_EQ(listed.value("total", 0), listed.value("count", -1));
  EXPECT_GE(listed.value("count", 0), kRecords);
  EXPECT_EQ(listed["data"].size(), listed.value("count", 0U));
  SimDaemon::Ran exported = SimDaemon::Run({"curl", "-sk", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}",
                                            "--max-time", "60", "-H", "Authorization: Bearer " + admin,
                                            "https://127.0.0.1:443/api/v1/audits?download"});
  EXPECT_EQ(exported.out, "200");

  // The slow lists are still being read: they held their places all along.
  EXPECT_EQ(heads().size(), static_cast<size_t>(kOpenToAll)) << ::testing::PrintToString(heads());
}

// Four viewer accounts start exports that they download slowly, and two of them loop
// searches whose keywords the keyword index cannot narrow (every one scans the table):
// the viewers hold every export place that is not kept for an operator or an
// administrator, and their searches every place among the selections that is not an
// administrator's, yet an operator's export, and meanwhile the administrator's lists and
// exports, are answered, through nginx like theirs.
TEST_F(CrowdTest, ViewersSlowExportsAndScansLeaveAnOperatorsAndTheAdministratorsExportsAnswered) {
  dev_.WriteFile("/etc/timezone", "Etc/UTC\n");  // the export writes times in the device's zone
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  std::vector<std::string> viewers = {ViewerToken(admin)};
  for (int i = 2; i <= 4; ++i) viewers.push_back(NewViewerToken(admin, "viewer" + std::to_string(i)));
  for (const auto& v : viewers) ASSERT_FALSE(v.empty());
  const std::string op = NewViewerToken(admin, "operator1", kOperatorRole);
  ASSERT_FALSE(op.empty());

  // Records whose messages are made of two syllables, so that every trigram of a keyword
  // made of them is in nearly every message, and whose details do not compress: an
  // archive of several MB, more than the buffers between the daemon and a slow reader.
  const std::string audit_socket = dev_.Path("/run/orvel-edge/audit.sock");
  {
    std::atomic<int> next{0};
    std::vector<std::jthread> posters;
    for (int t = 0; t < 8; ++t) {
      posters.emplace_back([&, t] {
        UnixHttpClient client(audit_socket);
        std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
        for (int i; (i = next++) < 3000;) {
          std::string words, detail;
          for (int w = 0; w < 12; ++w) words += (rng() & 1) ? "ab" : "ba";
          while (detail.size() < 4000) detail += fmt::format("{:016x}", rng());
          json body = {{"auditId", "AA06"}, {"source", "alice"}, {"sourceIp", ""},
                       {"message", "Account " + words + " be updated."}, {"detail", detail}};
          auto r = client.Do({.method = "POST", .url = "http://_/audits",
                              .headers = {{"Content-Type", "application/json"}}, .body = body.dump(), .timeout = 60s});
          EXPECT_TRUE(r && r->status == 200);
        }
      });
    }
  }

  // Two exports of each viewer, read at 32 KB a second: those of two viewers take the
  // four places that are not kept for operators and administrators; the others' are
  // refused. The
  // TCP buffers of the test's own network namespace are kept small, so that a slow
  // reader's download cannot lie whole in them and end early for the daemon.
  for (const char* knob : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ofstream out(knob);
    out << "4096 65536 262144\n";
    out.close();
    ASSERT_TRUE(out.good()) << knob;
  }
  std::vector<std::unique_ptr<HeldRequest>> exports;
  for (size_t v = 0; v < viewers.size(); ++v) {
    for (int i = 0; i < 2; ++i) {
      const std::string file = dev_.Path(fmt::format("/viewer-export-{}-{}", v, i));
      exports.push_back(std::make_unique<HeldRequest>(
          file, std::vector<std::string>{"curl", "-sk", "--http1.1", "--limit-rate", "32k", "-H",
                                         "Authorization: Bearer " + viewers[v],
                                         "https://127.0.0.1:443/api/v1/audits?download"}));
      ASSERT_TRUE(testutil::WaitFor([&] { return !exports.back()->Text().empty(); }, 60s)) << v << " " << i;
      const std::string head = exports.back()->Text().substr(0, 2);
      if (v < 2) {
        EXPECT_EQ(head, "\x1f\x8b") << v << " " << i;  // a gzip stream under way
      } else {
        EXPECT_EQ(json::parse(exports.back()->Text(), nullptr, false),
                  platform::testutil::ErrorEnvelope(503, "too many audit exports at once, try again later"));
      }
    }
  }

  // An operator's export takes a place kept for operators.
  Answered operators =
      CurlOnce(443, "/api/v1/audits?download", {"-H", "Authorization: Bearer " + op, "--max-time", "60"});
  EXPECT_EQ(operators.status, 200) << operators.body.substr(0, 300);
  EXPECT_GT(operators.body.size(), 1'000'000u);

  // Two viewers loop searches for twenty keywords of 200 of those letters, none in any
  // message, without a limit (the request line stays within nginx's 8 KB).
  std::string keywords;
  std::mt19937_64 rng(11);
  for (int k = 0; k < 20; ++k) {
    if (k > 0) keywords += ",";
    for (int c = 0; c < 100; ++c) keywords += (rng() & 1) ? "ab" : "ba";
  }
  std::atomic<bool> crowding{true};
  std::atomic<int> searched{0}, refused{0};
  std::vector<std::jthread> crowd;
  for (int t = 0; t < 8; ++t) {
    crowd.emplace_back([&, t] {
      const std::vector<std::string> as = {"-H", "Authorization: Bearer " + viewers[static_cast<size_t>(t % 2)],
                                           "--max-time", "60"};
      while (crowding) {
        Answered a = CurlOnce(443, "/api/v1/audits?limit=0&messages=" + keywords, as);
        if (a.status == 200) ++searched;
        if (a.status == 503) ++refused;
      }
    });
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return searched.load() + refused.load() >= 12; }, 120s));

  const std::vector<std::string> as_admin = {"-H", "Authorization: Bearer " + admin, "--max-time", "60"};
  for (int i = 0; i < 5; ++i) {
    Answered list = CurlOnce(443, "/api/v1/audits?limit=10", as_admin);
    EXPECT_EQ(list.status, 200) << list.body.substr(0, 300);
    EXPECT_EQ(json::parse(list.body, nullptr, false)["count"], 10) << list.body.substr(0, 300);
  }
  Answered exported = CurlOnce(443, "/api/v1/audits?download", as_admin);
  EXPECT_EQ(exported.status, 200) << exported.body.substr(0, 300);
  EXPECT_GT(exported.body.size(), 1'000'000u);
  crowding = false;
  crowd.clear();
  EXPECT_GT(searched.load(), 0);
}

TEST_F(CrowdTest, ACrowdOfViewersGetsTheDeviceInformationWithoutAnErrorAndSharesTheToolCalls) {
  SimNginx::Answer admin = Login("root1", kAdminPassword);
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string token = json::parse(admin.body)["data"]["token"];
  // A slow unit query, as on a loaded device: the viewers' requests overlap.
  dev_.SetFault("systemctl", "is-enabled", {.status = 0, .output = "enabled\n", .delay = 1});
  const size_t calls_before = dev_.Calls().size();

  constexpr int kViewers = 60, kRequests = 180;
  std::optional<SimNginx::Answer> other;
  std::jthread user([&] { other = Login("root1", kAdminPassword, "127.0.0.2"); });
  std::map<int, int> statuses;
  {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + token};
    // 3 rounds of 60 at once.
    for (int round = 0; round < kRequests / kViewers; ++round) {
      for (auto [status, n] : CurlCrowd(443, kViewers, "/api/v1/device/info", args)) statuses[status] += n;
    }
  }
  user.join();
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kRequests}}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200) << other->body;

  std::vector<std::string> calls = dev_.Calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(calls_before));
  auto count = [&](std::string_view call) { return std::ranges::count(calls, std::string(call)); };
  // What does not change is read at most once; the unit's state once per overlapping group.
  EXPECT_LE(count("ov-ver -A -J"), 1);
  EXPECT_LE(count("ov-interface-mgmt deviceinfo --json"), 1);
  EXPECT_LE(count("systemctl is-enabled orvel-hostname.service"), kRequests / 4) << ::testing::PrintToString(calls);
}

// Three viewer accounts loop backup reads, twelve threads each, every thread on a data
// partition of its own (so that no two reads share a run) whose look-up takes the
// interface manager 3 s: together they ask for many more platform tools than run at
// once, and than the line holds. Meanwhile an administrator's device information and
// login take about what they take unloaded, both through nginx and on the daemon's
// socket (where nginx's workers name the account in "X-Auth-Uid"); a viewer beyond its
// share, or past its wait in line, is told 503 with Retry-After: never 500, nor a
// partition look-up that could not run taken for a partition not found (400).
TEST_F(CrowdTest, ViewersLoopingBackupReadsLeaveAnAdministratorsDeviceReadsAndLoginQuick) {
  constexpr int kViewers = 3, kThreads = 12;
  // The platform tools' places not kept for administrators and changes.
  constexpr size_t kToolsOpenToAll = 3;
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  struct Viewer {
    std::string token, uid;
  };
  std::vector<Viewer> viewers;
  for (int v = 0; v < kViewers; ++v) {
    const std::string name = "toolviewer" + std::to_string(v);
    viewers.push_back({NewViewerToken(admin, name), Uid(name)});
    ASSERT_FALSE(viewers.back().token.empty());
    ASSERT_FALSE(viewers.back().uid.empty());
  }
  const std::string admin_uid = Uid("root1");
  ASSERT_FALSE(admin_uid.empty());
  for (int i = 0; i < kViewers * kThreads; ++i) {
    const std::string name = "crowd" + std::to_string(i);
    dev_.SetPartition(name, true, "/media/" + name);
    dev_.WriteFile("/platform/ov-interface-mgmt/fault/partition " + name + "/delay", "3\n");
  }

  for (const Transport& t : Transports()) {
    SCOPED_TRACE(t.what);
    auto device_info = [&] { return t.get("/api/v1/device/info", admin, admin_uid); };
    UnloadedTimes alone;
    ASSERT_NO_FATAL_FAILURE(TimeUnloaded(device_info, t.login, alone));

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::string> odd;  // answers that are neither a read nor the refusal
    const size_t lookups_before = dev_.Calls("ov-interface-mgmt").size();
    {
      std::vector<std::jthread> crowd;
      StopOnExit stop_on_exit{stop};  // declared after the crowd
      for (int v = 0; v < kViewers; ++v) {
        for (int i = 0; i < kThreads; ++i) {
          crowd.emplace_back([&, v, i] {
            const Viewer& me = viewers[static_cast<size_t>(v)];
            const std::string path = "/api/v1/system/backup?partition=crowd" + std::to_string(v * kThreads + i);
            while (!stop) {
              Answered a = t.get(path, me.token, me.uid);
              {
                std::lock_guard l(mu);
                ++statuses[a.status];
                if (a.status != 200 && !IsToolsBusy(a)) {
                  odd.push_back(std::to_string(a.status) + " " + a.retry_after + " " + a.body);
                }
              }
              // As the refusal says (Retry-After): the crowd keeps its size, and the test
              // measures what its tools cost, not what its clients' own loops do.
              if (a.status != 200) std::this_thread::sleep_for(2s);
            }
          });
        }
      }
      // The crowd holds every place open to it.
      ASSERT_TRUE(testutil::WaitFor(
          [&] { return dev_.Calls("ov-interface-mgmt").size() >= lookups_before + kToolsOpenToAll; }, 60s));
      // Each within about a second of its time alone (a margin for a machine that runs
      // other tests too); a device read that waited behind the crowd's tools took 2 to 10 s.
      for (int i = 0; i < 3; ++i) {
        auto [a, secs] = Timed(device_info);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_LT(secs, 2 * alone.info + 1) << "alone " << alone.info << " s";
      }
      auto [login, secs] = Timed(t.login);
      EXPECT_EQ(login.status, 200) << login.body;
      EXPECT_LT(secs, 2 * alone.login + 1) << "alone " << alone.login << " s";
    }
    // Some were read, some told to come back: beyond their share, or past their wait.
    EXPECT_THAT(odd, ::testing::IsEmpty()) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses[200], 0) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses[503], 0) << ::testing::PrintToString(statuses);
  }
}

// Four viewer accounts loop reads of the digital I/O, eight threads each, whose list the
// interface manager takes 3 s to give: together they ask for many more platform tools
// than run at once, and than the line holds. Meanwhile an operator's changes (an output
// set high, a backup queued) take the places kept for changes and are answered, whatever
// the readers hold; another viewer's read is told 503 with Retry-After, as the crowd is;
// the administrator's same changes are answered too. Through nginx, and on the daemon's
// socket (where nginx's workers name the account in "X-Auth-Uid").
TEST_F(CrowdTest, ViewersLoopingDeviceReadsLeaveAnOperatorsChangesAnswered) {
  constexpr int kViewers = 4, kThreads = 8;
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  struct Client {
    std::string token, uid;
  };
  std::vector<Client> viewers;
  for (int v = 0; v <= kViewers; ++v) {
    const std::string name = "dioviewer" + std::to_string(v);
    viewers.push_back({NewViewerToken(admin, name), Uid(name)});
    ASSERT_FALSE(viewers.back().token.empty());
  }
  const Client other = viewers.back();
  viewers.pop_back();
  const Client op{NewViewerToken(admin, "operator1", kOperatorRole), Uid("operator1")};
  const Client administrator{admin, Uid("root1")};
  ASSERT_FALSE(op.token.empty());
  dev_.SetFault("ov-interface-mgmt", "dio --json", {.delay = 3});

  for (const Transport& t : Transports()) {
    SCOPED_TRACE(t.what);
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::string> odd;  // answers that are neither a read nor the refusal
    auto refusals = [&] {
      std::lock_guard l(mu);
      return statuses[503];
    };
    {
      std::vector<std::jthread> crowd;
      StopOnExit stop_on_exit{stop};  // declared after the crowd
      for (int v = 0; v < kViewers; ++v) {
        for (int i = 0; i < kThreads; ++i) {
          crowd.emplace_back([&, v] {
            const Client& me = viewers[static_cast<size_t>(v)];
            while (!stop) {
              Answered a = t.get("/api/v1/device/dios", me.token, me.uid);
              {
                std::lock_guard l(mu);
                ++statuses[a.status];
                if (a.status != 200 && !IsToolsBusy(a)) {
                  odd.push_back(std::to_string(a.status) + " " + a.retry_after + " " + a.body);
                }
              }
              // As the refusal says (Retry-After): the crowd keeps its size.
              if (a.status != 200) std::this_thread::sleep_for(2s);
            }
          });
        }
      }
      // The crowd fills what is open to readers: its reads are turned away.
      ASSERT_TRUE(testutil::WaitFor([&] { return refusals() > 0; }, 60s)) << ::testing::PrintToString(statuses);

      // The operator's and the administrator's changes, each answered.
      struct Change {
        const char* what;
        const Client* who;
        std::string method, path, body;
        int status;
      };
      for (const Change& c : {
               Change{"operator's output", &op, "PATCH", "/api/v1/device/dios/DO1", R"({"state":"high"})", 200},
               Change{"operator's backup", &op, "POST", "/api/v1/system/backup/create",
                      R"({"compress":false,"mode":"hot"})", 202},
               Change{"operator's output again", &op, "PATCH", "/api/v1/device/dios/DO1", R"({"state":"low"})", 200},
               Change{"administrator's output", &administrator, "PATCH", "/api/v1/device/dios/DO1",
                      R"({"state":"high"})", 200},
               Change{"administrator's backup", &administrator, "POST", "/api/v1/system/backup/create",
                      R"({"compress":false,"mode":"hot"})", 202},
           }) {
        Answered a = t.send(c.method, c.path, c.body, c.who->token, c.who->uid);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.retry_after << " " << a.body;
        if (a.status == 202) {
          // One backup at a time: the next waits for this one's task.
          const json queued = json::parse(a.body, nullptr, false);
          ASSERT_TRUE(queued.contains("data")) << a.body;
          EXPECT_EQ(daemon_->WaitTask(queued["data"]["id"])["state"], "completed") << c.what;
        }
      }

      // Another viewer's read is turned away as the crowd's are. One that came as a place
      // was free waits its turn and is answered: then it asks again once the crowd is
      // refused again.
      Answered refused;
      for (const auto give_up = std::chrono::steady_clock::now() + 90s;
           std::chrono::steady_clock::now() < give_up;) {
        refused = t.get("/api/v1/device/dios", other.token, other.uid);
        if (refused.status != 200) break;
        const int before = refusals();
        ASSERT_TRUE(testutil::WaitFor([&] { return refusals() > before; }, 60s));
      }
      EXPECT_TRUE(IsToolsBusy(refused)) << refused.status << " " << refused.retry_after << " " << refused.body;
    }
    EXPECT_THAT(odd, ::testing::IsEmpty()) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses[200], 0) << ::testing::PrintToString(statuses);
  }
}

// One viewer's crowd of reads of the service allow-list, then one of the time sync,
// whose systemctl and chronyc each take 2 s: the tools that these routes run, which take
// their places themselves, take them as the other platform tools do. Beyond the viewer's share (and
// its share of the line) its reads are told 503 with Retry-After, never 500 nor a state
// read from a run that did not happen; meanwhile an administrator's and another viewer's
// same reads are answered, through nginx and on the socket. One route at a time: of two
// crowds at once, the one that took the viewer's places in line first would keep them.
TEST_F(CrowdTest, OneViewersCrowdOfServiceAndTimeSyncReadsTakesOnlyItsShareOfThePlatformTools) {
  // More than the viewer's places and its share of the line together.
  constexpr int kThreads = 16;
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  struct Client {
    std::string token, uid;
  };
  const Client administrator{admin, Uid("root1")};
  const Client viewer{ViewerToken(admin), Uid("viewer1")};
  const Client other{NewViewerToken(admin, "otherviewer"), Uid("otherviewer")};
  for (const Client* c : {&administrator, &viewer, &other}) {
    ASSERT_FALSE(c->token.empty());
    ASSERT_FALSE(c->uid.empty());
  }
  dev_.WriteFile("/etc/orvel/orvel-edge/services/services.list", "ssh\n");
  const std::string routes[] = {"/api/v1/system/services", "/api/v1/device/timesync"};

  for (const Transport& t : Transports()) {
    SCOPED_TRACE(t.what);
    // What each route answers unloaded, and so what every read of it must answer.
    std::map<std::string, std::string> expected;
    for (const std::string& route : routes) {
      Answered a = t.get(route, viewer.token, viewer.uid);
      ASSERT_EQ(a.status, 200) << route << " " << a.body;
      expected[route] = a.body;
    }
    dev_.SetFault("systemctl", "is-active", {.delay = 2});
    dev_.SetFault("chronyc", "-c tracking", {.delay = 2});

    for (const std::string& crowded : routes) {
      SCOPED_TRACE(crowded);
      std::atomic<bool> stop{false};
      std::mutex mu;
      std::map<int, int> statuses;
      std::vector<std::string> odd;  // answers that are neither the read nor the refusal
      {
        std::vector<std::jthread> crowd;
        StopOnExit stop_on_exit{stop};  // declared after the crowd
        for (int i = 0; i < kThreads; ++i) {
          crowd.emplace_back([&] {
            while (!stop) {
              Answered a = t.get(crowded, viewer.token, viewer.uid);
              {
                std::lock_guard l(mu);
                ++statuses[a.status];
                if (!(a.status == 200 && a.body == expected.at(crowded)) && !IsToolsBusy(a)) {
                  odd.push_back(std::to_string(a.status) + " " + a.retry_after + " " + a.body);
                }
              }
              // As the refusal says (Retry-After): the crowd keeps its size.
              if (a.status != 200) std::this_thread::sleep_for(2s);
            }
          });
        }
        // The crowd's reads are turned away beyond the viewer's share.
        ASSERT_TRUE(testutil::WaitFor(
            [&] {
              std::lock_guard l(mu);
              return statuses[503] > 0;
            },
            60s))
            << ::testing::PrintToString(statuses);
        // Meanwhile the others read both routes, at once.
        std::vector<std::pair<std::string, Answered>> others;
        std::mutex others_mu;
        {
          std::vector<std::jthread> readers;
          for (const Client* c : {&administrator, &other}) {
            for (const std::string& route : routes) {
              readers.emplace_back([&, c, route] {
                Answered a = t.get(route, c->token, c->uid);
                std::lock_guard l(others_mu);
                others.emplace_back((c == &administrator ? "administrator " : "other viewer ") + route, a);
              });
            }
          }
        }
        for (const auto& [who, a] : others) {
          EXPECT_EQ(a.status, 200) << who << " " << a.body;
          EXPECT_EQ(a.body, expected.at(who.substr(who.find('/')))) << who;
        }
        // Until some of the crowd's reads were answered too.
        ASSERT_TRUE(testutil::WaitFor(
            [&] {
              std::lock_guard l(mu);
              return statuses[200] > 0;
            },
            60s))
            << ::testing::PrintToString(statuses);
      }
      EXPECT_THAT(odd, ::testing::IsEmpty()) << ::testing::PrintToString(statuses);
    }
    // The next transport starts unloaded.
    std::filesystem::remove_all(dev_.Path("/platform/systemctl/fault"));
    std::filesystem::remove_all(dev_.Path("/platform/chronyc/fault"));
  }
}

// One viewer's crowd of slow reads, on the socket more at once than the daemon has
// request slots (through nginx, where each of its clients is a curl of its own, twice its
// account's share): every one of them waits on one run of the backup tool, which a fault
// makes take 8 s (a run shared by all who ask meanwhile, so the platform tools' places do
// not bound them). The viewer holds its account's share of the request slots, and beyond
// it is told 503 with Retry-After without waiting; meanwhile an administrator's device
// information and login are answered while the crowd's reads wait on one run (none of
// them answered meanwhile), through nginx and on the daemon's socket. (Without the
// share, the crowd held every slot until the run ended, and the administrator's read
// waited behind it, nginx's authorisation of the read included.)
TEST_F(CrowdTest, OneViewersCrowdOfSlowReadsTakesOnlyItsShareOfTheRequestSlots) {
  constexpr int kSocketCrowd = 200;  // the daemon has 128 request slots
  constexpr int kNginxCrowd = 64;    // an account's share is 32 of them
  constexpr std::string_view kOwnShare = "too many requests of this client at once, try again later";
  const std::string admin = Token("root1", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const std::string viewer = ViewerToken(admin);
  ASSERT_FALSE(viewer.empty());
  const std::string admin_uid = Uid("root1"), viewer_uid = Uid("viewer1");
  ASSERT_FALSE(admin_uid.empty());
  ASSERT_FALSE(viewer_uid.empty());
  // Near the tool's limit of 10 s, which a loaded machine may reach (starting the tool can
  // take seconds there): a run so ended answers its reads 500 as the tool's failure.
  dev_.SetFault("ov-system-mgmt", "backup info", {.delay = 8});
  const std::string tool_limit =
      R"({"error":{"code":500,"message":"failed to get backup info: signal: killed, log: "}})";

  for (const Transport& t : Transports()) {
    SCOPED_TRACE(t.what);
    const bool on_socket = std::string_view(t.what) == "on the socket";
    auto device_info = [&] { return t.get("/api/v1/device/info", admin, admin_uid); };
    auto backup_info = [&] { return t.get("/api/v1/system/backup", viewer, viewer_uid); };

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::string> odd;  // answers that are neither the read nor the refusal
    auto refusals = [&] {
      std::lock_guard l(mu);
      return statuses[503];
    };
    auto crowd_answered = [&] {  // as a run ends, whether at its end or at the tool's limit
      std::lock_guard l(mu);
      return statuses[200] + statuses[500];
    };
    // `call`'s answer, and whether it came while the crowd's reads waited on one run: none
    // of them was answered meanwhile. Each try begins as a run begins (the reads of the one
    // before answered), and one that still saw a run end tries again (a few times: a
    // request that waits behind the crowd always sees one end; an account's sessions are
    // few).
    auto while_crowd_waits = [&](const std::function<Answered()>& call) {
      Answered a;
      for (int i = 0; i < 3; ++i) {
        const size_t runs = dev_.Calls("ov-system-mgmt").size();
        if (!testutil::WaitFor([&] { return dev_.Calls("ov-system-mgmt").size() > runs; }, 60s)) break;
        const int before = crowd_answered();
        a = call();
        if (crowd_answered() == before) return std::pair{a, true};
      }
      return std::pair{a, false};
    };
    const size_t runs_before = dev_.Calls("ov-system-mgmt").size();
    {
      // The crowd: each of its clients reads again once answered, and as its refusal says
      // (Retry-After) once refused.
      std::vector<std::jthread> crowd;
      StopOnExit stop_on_exit{stop};  // declared after the crowd
      for (int i = 0; i < (on_socket ? kSocketCrowd : kNginxCrowd); ++i) {
        crowd.emplace_back([&] {
          while (!stop) {
            Answered a = backup_info();
            {
              std::lock_guard l(mu);
              ++statuses[a.status];
              // On the socket, a server at its cap of connections makes room for those in
              // its backlog by ending one that has sent nothing for a tenth of a second:
              // with 200 threads starting at once, a few of the crowd are that slow.
              const bool cut_unsent = on_socket && a.status == 0 && a.body.ends_with(": EOF");
              const bool at_tool_limit = a.status == 500 && a.body == tool_limit;
              if (a.status != 200 && a.status != 503 && !cut_unsent && !at_tool_limit) {
                odd.push_back(std::to_string(a.status) + " " + a.body);
              }
            }
            if (a.status != 200) std::this_thread::sleep_for(2s);
          }
        });
      }
      // A run has begun, and the crowd holds its share: its reads wait on the run, and
      // the rest are refused.
      ASSERT_TRUE(testutil::WaitFor(
          [&] { return dev_.Calls("ov-system-mgmt").size() > runs_before && refusals() > 0; }, 60s));
      // The viewer's read more is told at once to come back, while the crowd's reads wait
      // on their run. One that came as a run ended and the crowd's reads were answered
      // may find room, and wait on the next run: then it tries again once the crowd is
      // refused again.
      Answered refused;
      bool refused_at_once = false;
      for (int i = 0; i < 10 && !refused_at_once; ++i) {
        const int before = crowd_answered();
        refused = backup_info();
        if (refused.status == 503) {
          refused_at_once = crowd_answered() == before;
          continue;
        }
        const int refused_before = refusals();
        ASSERT_TRUE(testutil::WaitFor([&] { return refusals() > refused_before; }, 60s));
      }
      EXPECT_EQ(refused.status, 503) << refused.body;
      EXPECT_TRUE(refused_at_once) << "each refusal waited for a run to end";
      EXPECT_EQ(refused.retry_after, "2");
      EXPECT_EQ(json::parse(refused.body, nullptr, false),
                platform::testutil::ErrorEnvelope(503, std::string(kOwnShare)));
      // The administrator's read and login are answered, neither behind the crowd's run.
      for (const auto& call : {std::function<Answered()>(device_info), t.login}) {
        auto [a, beside_crowd] = while_crowd_waits(call);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(beside_crowd) << "each waited for a run to end";
      }
    }
    // The crowd's reads were answered, or refused: nothing else.
    std::lock_guard l(mu);
    EXPECT_GT(statuses[200] + statuses[500], 0) << ::testing::PrintToString(statuses);
    EXPECT_THAT(odd, ::testing::IsEmpty()) << ::testing::PrintToString(statuses);
  }
}

}  // namespace
}  // namespace orvel::e2e
