// The real daemon on a simulated device: it boots all eight phases, answers on its
// socket, and stops every phase in reverse on SIGTERM.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"

#include "common/process.h"
#include "common/testing/default_profile.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"
#include "tests/e2e/held_stream.h"

namespace orvel::e2e {
namespace {

using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using platform::testutil::WaitForFileText;
using ::testing::HasSubstr;

struct Answer {
  int status = 0;
  std::string body;
};

// What curl gets from the daemon's socket.
Answer Curl(const std::string& socket, const std::string& path) {
  auto p = Process::Start({.argv = {"curl", "-sS", "--max-time", "30", "--unix-socket", socket, "-w", "\n%{http_code}",
                                    "http://_" + path},
                           .output = Process::Output::kSeparate});
  if (!p) return {};
  p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)});
  const std::string& out = p->out();
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {.body = p->err()};
  return {.status = std::atoi(out.c_str() + nl + 1), .body = out.substr(0, nl)};
}

using testutil::ExpectInOrder;

TEST(DaemonE2ETest, BootsServesAndStopsInReverse) {
  SimDevice dev;
  dev.Set("serial-number", "E2E-0001");
  dev.WriteFile("/etc/timezone", "Etc/UTC\n");
  // A failing version tool from the start: the daemon reads the identity while it boots
  // (for its certificate) and keeps it once read.
  dev.SetFault("ov-ver", "-s", {.status = 2, .output = "100% no series\n"});
  const std::string log = dev.Path("/var/log/orvel-edge/orvel-edge.log");
  auto daemon = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "--log-file", log, "daemon"},
                                .output = Process::Output::kDiscard});
  ASSERT_TRUE(daemon) << daemon.error().message();
  ASSERT_TRUE(WaitForFileText(log, "TQX is Ready")) << dev.ReadFile("/var/log/orvel-edge/orvel-edge.log");

  const std::string socket = dev.Path("/run/orvel-edge/core.sock");
  struct stat st{};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Open to nginx's workers (their group), closed to everyone else.
  const group* front_end = ::getgrnam("www-data");
  ASSERT_NE(front_end, nullptr);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, front_end->gr_gid);

  Answer nope = Curl(socket, "/api/v1/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, R"({"error":{"code":404,"message":"404 page not found"}})");

  // A failing tool reaches the client as the error envelope, and nothing is kept.
  Answer failing = Curl(socket, "/api/v1/device/info/deviceinfo");
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(failing.body,
            R"({"error":{"code":500,"message":"failed to get product series: exit status 2, log: 100% no series\n"}})");

  std::filesystem::remove_all(dev.Path("/platform/ov-ver/fault"));
  const std::string identity = R"({"data":{"serialNumber":"E2E-0001","productSeries":"KRT3-ME200 Series",)"
                               R"("modelName":"KRT3-ME220-LX","secureBoot":"disabled"}})";
  Answer info = Curl(socket, "/api/v1/device/info/deviceinfo");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, identity);
  // Once read, the identity is kept: the tools are not asked again.
  dev.SetFault("ov-ver", "-s", {.status = 2, .output = "100% no series\n"});
  EXPECT_EQ(Curl(socket, "/api/v1/device/info/deviceinfo").body, identity);

  ASSERT_TRUE(daemon->Signal(SIGTERM));
  Process::Exit e = daemon->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)});
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.signal, 0);

  const std::string text = dev.ReadFile("/var/log/orvel-edge/orvel-edge.log");
  std::vector<std::string> order = {"receive signal, TQX is stopping"};
  const char* phases[] = {"init", "base", "network", "information", "device", "system_maintenance", "security",
                          "supports"};
  for (int i = 7; i >= 0; --i) {
    order.push_back(fmt::format("PHASE: {}({}/8) is stopping)", phases[i], i + 1));
    order.push_back(fmt::format("PHASE: {}({}/8) is stopped)", phases[i], i + 1));
  }
  order.push_back("TQX is stopped");
  order.push_back("<bootstrap> TQX is stopping\n");
  order.push_back("<bootstrap> TQX is stopped\n");
  order.push_back("<sysman> bye bye\n");
  ExpectInOrder(text, order);
  EXPECT_THAT(text, HasSubstr("<internalServer> Listening and serving HTTP on unix:/ " + socket + "\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("failed to start service")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("skip to stop service")));
}

// How long a stop of `daemon` takes, from SIGTERM to its exit (status 0 expected).
std::chrono::milliseconds TimedStop(SimDaemon& daemon) {
  const auto start = std::chrono::steady_clock::now();
  daemon.Stop();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A stop ends the live streams at once, as a session's end does: with a stream of the
// audit log and one of core-db open on the socket, the daemon stops about as fast as
// without, and each stream's client sees its answer end.
TEST(DaemonE2ETest, AStopEndsTheLiveStreamsAtOnce) {
  SimDevice dev;
  dev.WriteFile("/etc/timezone", "UTC\n");
  testutil::InstallDefaultProfile(dev.root());
  std::optional<SimDaemon> daemon;
  daemon.emplace(dev);
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  const std::chrono::milliseconds unloaded = TimedStop(*daemon);

  // The next daemon is ready once its own log says so.
  std::filesystem::remove(dev.Path("/var/log/orvel-edge/daemon.log"));
  daemon.emplace(dev);
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  const std::string socket = daemon->socket();
  HeldStream audit({"--unix-socket", socket, "http://_/audits?monitor=true"});
  HeldStream core_db({"--unix-socket", socket, "http://_/api/v1/core-db?event=true"});
  ASSERT_TRUE(audit.WaitText(": connected")) << audit.Text();
  ASSERT_TRUE(core_db.WaitText(": connected")) << core_db.Text();
  const std::chrono::milliseconds loaded = TimedStop(*daemon);
  // Each client saw its answer end, whole (curl: exit status 0).
  ASSERT_TRUE(audit.WaitEnded());
  ASSERT_TRUE(core_db.WaitEnded());
  EXPECT_EQ(audit.Ended()->exit_code, 0) << audit.Text();
  EXPECT_EQ(core_db.Ended()->exit_code, 0) << core_db.Text();
  // Waiting out the 5 s that requests in progress are given would show here.
  EXPECT_LT(loaded, unloaded + std::chrono::milliseconds(2500)) << "unloaded: " << unloaded.count() << " ms";
}

// A clean-up of the temporary directory takes the daemon's temporary root away while it
// runs: the next export makes the root again, private, rather than failing until a restart.
TEST(DaemonE2ETest, AnExportMakesTheTemporaryRootAgainAfterACleanUp) {
  SimDevice dev;
  dev.WriteFile("/etc/timezone", "UTC\n");  // the export writes times in the device's zone
  const std::string tmp = dev.Path("/tmp-of-the-daemon");
  std::filesystem::create_directories(tmp);
  SimDaemon daemon(dev, SimDaemon::Options{.env = {"TMPDIR=" + tmp}});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  SimDaemon::Answer first = daemon.Do("GET", "/audits?download");
  ASSERT_EQ(first.status, 200) << first.body;

  for (const auto& entry : std::filesystem::directory_iterator(tmp)) std::filesystem::remove_all(entry.path());
  SimDaemon::Answer again = daemon.Do("GET", "/audits?download");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Header("Content-Type"), "application/tar+gz");
  int roots = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    ASSERT_THAT(entry.path().filename().string(), ::testing::StartsWith("orvel-edge-"));
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ++roots;
  }
  EXPECT_EQ(roots, 1);
}

// The README's table of routes is the router's: a route added, moved or removed without the
// table fails here. Rows read "| `/path` | METHOD, METHOD |"; the daemon lists its routes at
// debug level once it is ready.
TEST(DaemonE2ETest, TheReadmeListsEveryRouteOfTheRouter) {
  const char* source = std::getenv("ORVEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string readme = testutil::ReadFile(std::string(source) + "/README.md");
  std::set<std::string> documented;
  static const std::regex kRow(R"(^\| `(/[^`]*)` \| ([A-Z, ]+) \|)");
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kRow)) continue;
    std::istringstream methods(m[2].str());
    for (std::string method; std::getline(methods >> std::ws, method, ',');) {
      documented.insert(method + " " + m[1].str());
    }
  }

  SimDevice dev;
  testutil::InstallDefaultProfile(dev.root());
  const std::string log = dev.Path("/var/log/orvel-edge/orvel-edge.log");
  testutil::ScopedEnv debug("LOG_LEVEL", "debug");
  auto daemon = Process::Start({.argv = {SimDevice::BinDir() + "/orvel-edge", "--log-file", log, "daemon"},
                                .output = Process::Output::kDiscard});
  ASSERT_TRUE(daemon) << daemon.error().message();
  ASSERT_TRUE(WaitForFileText(log, "TQX is Ready")) << dev.ReadFile("/var/log/orvel-edge/orvel-edge.log");
  std::set<std::string> served;
  std::istringstream text(dev.ReadFile("/var/log/orvel-edge/orvel-edge.log"));
  for (std::string line; std::getline(text, line);) {
    const size_t at = line.find("<bootstrap> route ");
    if (at != std::string::npos) served.insert(line.substr(at + std::strlen("<bootstrap> route ")));
  }
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)}).exit_code, 0);

  ASSERT_GT(served.size(), 100u);
  std::vector<std::string> missing, stale;
  std::ranges::set_difference(served, documented, std::back_inserter(missing));
  std::ranges::set_difference(documented, served, std::back_inserter(stale));
  EXPECT_TRUE(missing.empty()) << "routes the README does not list:\n" << fmt::format("{}", fmt::join(missing, "\n"));
  EXPECT_TRUE(stale.empty()) << "rows of the README that no route has:\n" << fmt::format("{}", fmt::join(stale, "\n"));
}

}  // namespace
}  // namespace orvel::e2e
