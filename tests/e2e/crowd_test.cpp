// The daemon behind the real nginx under a crowd and an attacker: a flood of wrong
// logins costs the daemon a bounded amount of memory (its password checks wait in line)
// and is held back by nginx per client address, while a user from elsewhere still logs
// in; a crowd of viewers of the device information gets it without an error, the
// platform tools' calls shared among them. Real OS accounts in an account sandbox, nginx
// on 443 in a network namespace of the test's own.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
long StatusKb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(key) + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// The HTTP status of each of `count` requests that one curl makes at once over HTTPS
// (as many connections as requests), with `args` for each.
std::map<int, int> CurlCrowd(int port, int count, const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sk", "--http1.1", "--parallel", "--parallel-immediate", "--parallel-max",
                                   std::to_string(count), "-w", "%{http_code}\n", "--max-time", "120"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each answer's body to /dev/null: an "-o" names the output of one URL.
  for (int i = 0; i < count; ++i) {
    argv.insert(argv.end(), {"-o", "/dev/null", "https://127.0.0.1:" + std::to_string(port) + path});
  }
  SimDaemon::Ran r = SimDaemon::Run(argv);
  std::map<int, int> statuses;
  std::istringstream lines(r.out);
  for (int status = 0; lines >> status;) ++statuses[status];
  return statuses;
}

class CrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    ORVEL_ENTER_NETWORK_SANDBOX();
    ASSERT_EQ(testutil::RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root1"}), 0);
    ASSERT_EQ(testutil::RunCommand({"chpasswd"}, nullptr, "root1:" + std::string(kAdminPassword) + "\n"), 0);
    testutil::InstallDefaultProfile(dev_.root());
    nginx_.emplace(dev_, 443);
    ASSERT_TRUE(nginx_->installed()) << nginx_->install_output();
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
    ASSERT_TRUE(nginx_->WaitListening()) << dev_.ReadFile("/var/log/nginx/error.log");
  }

  // A login over HTTPS from the client address `from` (any of 127.0.0.0/8).
  SimNginx::Answer Login(const std::string& name, std::string_view password,
                         const std::string& from = "127.0.0.1") const {
    return nginx_->Https("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                         json{{"name", name}, {"password", password}}.dump(),
                         {"--max-time", "120", "--interface", from});
  }

  SimDevice dev_;
  std::optional<SimNginx> nginx_;
  std::optional<SimDaemon> daemon_;
};

TEST_F(CrowdTest, ManyWrongLoginsAtOnceCostTheDaemonABoundedAmountOfMemory) {
  // The memory of a daemon that has served a login: its PAM modules are loaded.
  ASSERT_EQ(Login("root1", kAdminPassword).status, 200);
  const pid_t pid = daemon_->pid();
  const long idle_kb = StatusKb(pid, "VmRSS");
  ASSERT_GT(idle_kb, 0);

  // Straight to the daemon's socket, past nginx's limit: known and unknown names.
  constexpr int kLogins = 128;
  std::vector<int> statuses(kLogins);
  std::vector<std::string> bodies(kLogins);
  {
    std::vector<std::jthread> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.emplace_back([&, i] {
        UnixHttpClient client(daemon_->socket());
        const std::string name = i % 2 == 0 ? "root1" : "nobody" + std::to_string(i);
        auto r = client.Do({.method = "POST",
                            .url = "http://_/api/v1/auth",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = json{{"name", name}, {"password", "Wrong-pass-1"}}.dump(),
                            .timeout = 300s});
        if (r) {
          std::tie(statuses[i], bodies[i]) = std::pair(r->status, r->body);
        } else {
          bodies[i] = r.error().message();
        }
      });
    }
  }
  const long peak_kb = StatusKb(pid, "VmHWM");
  // Unbounded, each check's hash took about 10 MB: 128 at once well over a gigabyte.
  EXPECT_LT(peak_kb - idle_kb, 128 * 1024) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";

  // Each one refused, or turned away once it had waited its limit in line.
  for (int i = 0; i < kLogins; ++i) {
    if (statuses[i] == 401) continue;
    EXPECT_EQ(statuses[i], 503) << i << ": " << bodies[i];
    EXPECT_EQ(json::parse(bodies[i], nullptr, false),
              platform::testutil::ErrorEnvelope(503, "too many password checks at once, try again later"));
  }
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

  // Refused by the daemon (401), turned away by its line of password checks (503), or
  // refused by nginx itself (429).
  const int reached = statuses[401] + statuses[503];
  EXPECT_EQ(reached + statuses[429], kLogins) << ::testing::PrintToString(statuses);
  // nginx passes 40 at once and 5 a second after them.
  EXPECT_LE(reached, 41 + static_cast<int>(5 * seconds) + 1) << seconds << " s";
  EXPECT_GT(statuses[429], 0) << seconds << " s";
  // The other address is not held by nginx; the daemon may still have had its line full.
  ASSERT_TRUE(elsewhere);
  EXPECT_THAT(elsewhere->status, ::testing::AnyOf(200, 503)) << elsewhere->body;

  SimNginx::Answer refused = Login("root1", "x");
  if (refused.status == 429) {
    EXPECT_EQ(json::parse(refused.body, nullptr, false),
              platform::testutil::ErrorEnvelope(429, "too many logins from this address, try again later"));
    EXPECT_THAT(refused.headers, ::testing::HasSubstr("Retry-After: 1"));
  }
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

}  // namespace
}  // namespace orvel::e2e
