// Renaming the device in the real daemon, and the hostname stand-in's guard of the
// machine's own name: the machine's UTS namespace may be named to it (ORVEL_MACHINE_UTS,
// as the run command does before it gives the device a namespace of its own), so that
// a daemon in its own namespace renames it even where the stand-in could not find the
// machine's by itself; a rename refused is answered and logged.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;

constexpr std::string_view kHosts = "127.0.0.1\tlocalhost\n127.0.1.1\tdevice\n";

std::string MachineName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::string OwnUtsNamespace() {
  char link[128] = {};
  const ssize_t n = ::readlink("/proc/self/ns/uts", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

// The exit status of the stand-in run as `argv` (unshare and env first, say).
int RunStandIn(std::vector<std::string> argv) {
  auto p = Process::Start({.argv = std::move(argv), .output = Process::Output::kDiscard});
  return p ? p->Wait().exit_code : -1;
}

void PrepareDevice(const SimDevice& dev) {
  dev.WriteFile("/etc/hosts", std::string(kHosts));
  dev.WriteFile("/platform/systemctl/units.json",
                R"({"orvel-hostname.service": {"enabled": "disabled", "active": "inactive"}})");
}

TEST(HostnameStandInTest, TheNamespaceNamedAsTheMachinesIsNeverRenamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  SimDevice dev;
  const std::string machine = MachineName(), machine_ns = OwnUtsNamespace();
  ASSERT_FALSE(machine_ns.empty());
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {"the machine's own namespace", {"hostnamectl", "set-hostname", "--", "orvel-renamed"}, 1},
      {"the machine's, named",
       {"env", "ORVEL_MACHINE_UTS=" + machine_ns, "hostnamectl", "set-hostname", "--", "orvel-renamed"},
       1},
      {"a namespace of its own, the machine's named",
       {"unshare", "--uts", "env", "ORVEL_MACHINE_UTS=" + machine_ns, "hostnamectl", "set-hostname", "--",
        "orvel-renamed"},
       0},
      {"a namespace of its own that is named as the machine's",
       {"unshare", "--uts", "sh", "-c",
        "ORVEL_MACHINE_UTS=$(readlink /proc/self/ns/uts) exec hostnamectl set-hostname -- orvel-renamed"},
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(RunStandIn(c.argv), c.status) << c.what;
  EXPECT_EQ(MachineName(), machine);
}

TEST(DaemonHostnameTest, ARenameInTheDevicesNamespaceWorksAndARefusedOneIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  const std::string machine = MachineName();
  {
    // As the run command starts it: a namespace of its own, the machine's named.
    SimDevice dev;
    PrepareDevice(dev);
    SimDaemon daemon(
        dev, SimDaemon::Options{.prefix = {"unshare", "--uts"}, .env = {"ORVEL_MACHINE_UTS=" + OwnUtsNamespace()}});
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    SimDaemon::Answer a = daemon.Do("PATCH", "/api/v1/device/info/hostname", R"({"name":"orvel-renamed"})");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json()["data"]["name"], "orvel-renamed");
  }
  {
    // Told that its own namespace is the machine's, the stand-in refuses: the answer
    // says why, and so does the daemon's log.
    SimDevice dev;
    PrepareDevice(dev);
    SimDaemon daemon(
        dev, SimDaemon::Options{.prefix = {"unshare", "--uts", "sh", "-c",
                                           "ORVEL_MACHINE_UTS=$(readlink /proc/self/ns/uts) exec \"$@\"", "sh"}});
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    SimDaemon::Answer a = daemon.Do("PATCH", "/api/v1/device/info/hostname", R"({"name":"orvel-refused"})");
    EXPECT_EQ(a.status, 500) << a.body;
    const std::string refusal =
        "failed to set hostname: exit status 1, log: Could not set hostname: not in a UTS namespace of its own; the "
        "machine keeps its name\n";
    EXPECT_EQ(a.Json(), platform::testutil::ErrorEnvelope(500, refusal));
    EXPECT_TRUE(testutil::WaitFor([&] {
      return daemon.log().find("<hostname> failed to change the host name settings") != std::string::npos;
    })) << daemon.log();
  }
  EXPECT_EQ(MachineName(), machine);
}

}  // namespace
}  // namespace orvel::e2e
