// The GPS position in the real daemon against a real gpsd: the test process moves into a
// network namespace of its own (gpsd, the daemon and their loopback port 2947 are the
// test's alone), gpsd reads NMEA sentences that the test writes into a pseudo-terminal
// pair made by socat, and the connection manager is the simulated one behind the real
// ov-connect-mgmt.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvel::testutil::ScopedEnv;
using orvel::testutil::ScratchDir;
using orvel::testutil::WaitFor;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using platform::testutil::WaitForFileText;
using ::testing::Contains;
using ::testing::Not;

const json kNotInUse = json::parse(R"({"data":{"mode":"auto","autoSync":false,"latitude":null,"longitude":null}})");
const json kNoPosition = json::parse(R"({"data":{"mode":"auto","autoSync":true,"latitude":null,"longitude":null}})");

// "$<body>*<checksum>\r\n".
std::string Nmea(std::string_view body) {
  unsigned char sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("${}*{:02X}\r\n", body, sum);
}
// 48°07.038' N, 11°31.000' E.
const std::string kFix = Nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") +
                         Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
const std::string kNoFix = Nmea("GPGGA,123519,,,,,0,00,,,M,,M,,") + Nmea("GPRMC,123519,V,,,,,,,230394,,,N");

// Established client connections to port 2947 in this network namespace.
int GpsdClients() {
  std::ifstream in("/proc/net/tcp");
  int n = 0;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(":0B83") && state == "01") ++n;
  }
  return n;
}

class GpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root for a network namespace";
      return;
    }
    // Only this thread moves; every process it starts from now on follows it.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    auto lo = Process::Start({.argv = {"ip", "link", "set", "lo", "up"}});
    if (!lo || lo->Wait().exit_code != 0) skip_ = "cannot bring up the loopback interface";
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    zrb_.State();
    ModemGps(true, true);
    // The receiver: two linked pseudo-terminals, gpsd reading one, the test writing the other.
    auto socat = Process::Start({.argv = {"socat", "pty,raw,echo=0,link=" + dir_ / "gps0",
                                          "pty,raw,echo=0,link=" + dir_ / "feed"},
                                 .output = Process::Output::kDiscard});
    ASSERT_TRUE(socat) << socat.error().message();
    socat_.emplace(std::move(*socat));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ / "feed"); }));
    feeder_ = std::thread([this] { Feed(); });
  }

  void TearDown() override {
    if (!skip_.empty()) return;
    StopDaemon();
    stop_feeding_ = true;
    if (feeder_.joinable()) feeder_.join();
  }

  // The modem's GPS as the connection manager has it.
  void ModemGps(bool capable, bool enabled) const {
    zrb_.Edit([&](json& st) {
      for (json& i : st["interfaces"]) {
        if (i["deviceType"] == "Modem") i["modem"]["gps"] = {{"capable", capable}, {"enabled", enabled}};
      }
    });
    zrb_.ClearCalls();
  }

  // Writes the current sentences into the receiver every 100 ms.
  void Feed() {
    const int fd = ::open((dir_ / "feed").c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    while (!stop_feeding_) {
      const std::string s = fix_ ? kFix : kNoFix;
      (void)!::write(fd, s.data(), s.size());
      std::this_thread::sleep_for(100ms);
    }
    ::close(fd);
  }

  void StartGpsd() {
    auto g = Process::Start({.argv = {"gpsd", "-N", "-n", "-F", dir_ / "gpsd.sock", "-P", dir_ / "gpsd.pid",
                                      dir_ / "gps0"},
                             .output = Process::Output::kDiscard});
    ASSERT_TRUE(g) << g.error().message();
    gpsd_.emplace(std::move(*g));
    ASSERT_TRUE(WaitFor([] {
      std::ifstream in("/proc/net/tcp");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find(":0B83 00000000:0000 0A") != std::string::npos;  // LISTEN on 2947
    }));
  }
  void KillGpsd() {
    ASSERT_TRUE(gpsd_);
    ASSERT_TRUE(gpsd_->Signal(SIGKILL));
    gpsd_->Wait();
    gpsd_.reset();
  }

  void StartDaemon() {
    daemon_.emplace(dev_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }
  // Stops the daemon, which must exit with status 0.
  void StopDaemon() { daemon_.reset(); }

  // `busy_ok`: a burst of one client may also meet its share of the platform tools.
  json Get(bool busy_ok = false) const {
    HttpRequest req{.method = "GET", .url = "http://_/api/v1/device/gps", .headers = {}, .body = "", .timeout = 60s,
                    .max_body_bytes = 0};
    auto r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return json();
    if (busy_ok && r->status == 503) {
      EXPECT_EQ(r->Header("Retry-After"), "2") << r->body;
      return json();
    }
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Asks until the answer is `want` (a new monitor needs a request to start it and a
  // moment to hear from gpsd).
  bool GetsEventually(const json& want) const {
    return WaitFor([&] { return Get() == want; }, 30s);
  }

  static inline std::string skip_;
  ScratchDir dir_{"orvel-gps"};
  SimDevice dev_;
  ScopedEnv log_level_{"LOG_LEVEL", "debug"};
  SimConnectionManager zrb_{dev_};
  UnixHttpClient client_{dev_.Path("/run/orvel-edge/core.sock")};
  std::optional<Process> socat_, gpsd_;
  std::optional<SimDaemon> daemon_;
  std::thread feeder_;
  std::atomic<bool> fix_{true};
  std::atomic<bool> stop_feeding_{false};
};

const json kFixed = json::parse(R"({"data":{"mode":"auto","autoSync":true,"latitude":48.1173,"longitude":11.516666667}})");

TEST_F(GpsTest, WithoutGpsdNotInUseAndNoError) {
  StartDaemon();
  EXPECT_EQ(Get(), kNotInUse);
  EXPECT_TRUE(WaitForFileText(dev_.Path("/var/log/orvel-edge/daemon.log"),
                              "<gps> gpsd is not running, skipping GPS info retrieval: dial tcp 127.0.0.1:2947: "
                              "connect: connection refused"));
}

TEST_F(GpsTest, OnlyAnEnabledReceiverOfTheFirstModemIsAsked) {
  StartGpsd();
  StartDaemon();
  ModemGps(true, false);
  EXPECT_EQ(Get(), kNotInUse);
  EXPECT_THAT(zrb_.Functions(), Contains("zrb_gps_get_state"));

  // No modem at all: no GPS question is asked.
  zrb_.Edit([](json& st) {
    json kept = json::array();
    for (const json& i : st["interfaces"]) {
      if (i["deviceType"] != "Modem") kept.push_back(i);
    }
    st["interfaces"] = kept;
  });
  zrb_.ClearCalls();
  EXPECT_EQ(Get(), kNotInUse);
  EXPECT_THAT(zrb_.Functions(), Not(Contains("zrb_gps_get_capability")));
  EXPECT_THAT(zrb_.Functions(), Not(Contains("zrb_gps_get_state")));
}

TEST_F(GpsTest, AFixGivesItsPosition) {
  StartGpsd();
  StartDaemon();
  EXPECT_TRUE(GetsEventually(kFixed)) << Get();
}

TEST_F(GpsTest, NoFixGivesNoPosition) {
  fix_ = false;
  StartGpsd();
  StartDaemon();
  // gpsd reports, without a position, for as long as we ask.
  ASSERT_TRUE(WaitFor([&] { return GpsdClients() == 1; }));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Get(), kNoPosition);
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(GpsTest, GpsdGoneClearsThePositionAndTheNextRequestsReconnect) {
  StartGpsd();
  StartDaemon();
  ASSERT_TRUE(GetsEventually(kFixed));

  KillGpsd();
  EXPECT_EQ(Get(), kNotInUse);
  ASSERT_TRUE(WaitFor([] { return GpsdClients() == 0; }));

  StartGpsd();
  EXPECT_TRUE(GetsEventually(kFixed)) << Get();
  EXPECT_EQ(GpsdClients(), 1);
}

TEST_F(GpsTest, ConcurrentRequestsShareOneMonitor) {
  StartGpsd();
  StartDaemon();
  ASSERT_TRUE(GetsEventually(kFixed));
  // gpsd gone and back: every request of the burst may try to start the monitor (those
  // beyond the client's share of the platform tools are refused before they try).
  KillGpsd();
  ASSERT_TRUE(WaitFor([] { return GpsdClients() == 0; }));
  StartGpsd();

  std::vector<std::thread> requests;
  for (int i = 0; i < 20; ++i) requests.emplace_back([&] { (void)Get(/*busy_ok=*/true); });
  for (std::thread& t : requests) t.join();
  ASSERT_TRUE(GetsEventually(kFixed));
  // A monitor stays connected while gpsd runs, the requests' probes close once answered:
  // what stays connected is every monitor the burst started, and that is one.
  EXPECT_TRUE(WaitFor([] { return GpsdClients() == 1; })) << GpsdClients();
}

TEST_F(GpsTest, TheDaemonStopsWithItsMonitorConnected) {
  StartGpsd();
  StartDaemon();
  ASSERT_TRUE(GetsEventually(kFixed));
  ASSERT_EQ(GpsdClients(), 1);
  StopDaemon();  // exit status 0
  EXPECT_EQ(GpsdClients(), 0);
}

}  // namespace
}  // namespace orvel::e2e
