// The host-name service's stand-in on a private bus of the test's own: each new name that
// the hostnamectl stand-in gives the device (in a UTS namespace of its own) is announced
// with PropertiesChanged, a rename to the same name is not, and Get answers the current
// name; without a device root, or on the machine's system bus, it refuses to run.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "common/process.h"
#include "common/testing/testing.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using testutil::PrivateBus;
using testutil::SimDevice;
using testutil::SimHostnameBusService;

constexpr char kService[] = "org.freedesktop.hostname1";
constexpr char kPath[] = "/org/freedesktop/hostname1";

// `hostnamectl set-hostname -- name` as the daemon runs it, in a UTS namespace of its own
// (the machine's named, so the stand-in knows it is not in it).
int Rename(const std::string& name) {
  const std::string machine = std::filesystem::read_symlink("/proc/self/ns/uts");
  auto p = Process::Start({.argv = {"unshare", "--uts", "env", "ORVEL_MACHINE_UTS=" + machine, "hostnamectl",
                                    "set-hostname", "--", name},
                           .output = Process::Output::kDiscard});
  return p ? p->Wait().exit_code : -1;
}

TEST(HostnamedStandInTest, AnnouncesEachNewStaticNameThatHostnamectlWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  SimDevice dev;
  orvel::testutil::ScratchDir dir("hostnamed");
  PrivateBus bus({.dir = dir.path(), .own_names = {kService}});
  ASSERT_TRUE(bus.Start());
  SimHostnameBusService service(bus);
  ASSERT_TRUE(service.Start());

  std::mutex mu;
  std::vector<std::string> announced;
  // The proxy owns its connection and runs its signal handlers on a thread of its own.
  auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus.address()), kService, kPath);
  proxy->uponSignal("PropertiesChanged")
      .onInterface("org.freedesktop.DBus.Properties")
      .call([&](const std::string& iface, const std::map<std::string, sdbus::Variant>& changed,
                const std::vector<std::string>&) {
        const auto it = changed.find("StaticHostname");
        std::lock_guard lock(mu);
        announced.push_back(iface + " " + (it == changed.end() ? "-" : it->second.get<std::string>()));
      });
  proxy->finishRegistration();
  auto seen = [&] {
    std::lock_guard lock(mu);
    return announced;
  };

  ASSERT_EQ(Rename("first-name"), 0);
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return !seen().empty(); }, 30s));
  // The same name again announces nothing: the next announcement is the next name's.
  ASSERT_EQ(Rename("first-name"), 0);
  ASSERT_EQ(Rename("second-name"), 0);
  ASSERT_TRUE(orvel::testutil::WaitFor([&] { return seen().size() >= 2; }, 30s));
  EXPECT_THAT(seen(), ::testing::ElementsAre("org.freedesktop.hostname1 first-name",
                                             "org.freedesktop.hostname1 second-name"));
  EXPECT_EQ(dev.ReadFile("/etc/hostname"), "second-name\n");

  auto reader = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto current = sdbus::createProxy(*reader, kService, kPath)->getProperty("StaticHostname").onInterface(kService);
  EXPECT_EQ(current.get<std::string>(), "second-name");
}

TEST(HostnamedStandInTest, RefusesTheMachinesBusAndAMissingDeviceRoot) {
  SimDevice dev;
  const std::string program = SimDevice::PlatformBin() + "/orvel-sim-hostnamed";
  const std::string no_bus = "orvel-sim-hostnamed: DBUS_SYSTEM_BUS_ADDRESS names no bus of the device's own\n";
  const struct {
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"-u", "DBUS_SYSTEM_BUS_ADDRESS"}, no_bus},
      {{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket"}, no_bus},
      {{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/var/run/dbus/system_bus_socket,guid=0123"}, no_bus},
      {{"ORVEL_ROOT=/", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dev.Path("/run/dbus/system_bus_socket")},
       "orvel-sim-hostnamed: ORVEL_ROOT names no device root\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(program);
    auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Wait().exit_code, 1) << c.env.back();
    EXPECT_EQ(p->err(), c.error) << c.env.back();
  }
}

}  // namespace
}  // namespace orvel::platform
