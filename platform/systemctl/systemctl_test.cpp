// The systemctl stand-in as the daemon and tests use it: states, changes kept in its
// state file, systemctl's texts and statuses, the call log and faults.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform {
namespace {

using testutil::SimDevice;
using ::testing::ElementsAre;

struct Ran {
  int status;
  std::string out, err;
  bool operator==(const Ran&) const = default;
};
void PrintTo(const Ran& r, std::ostream* os) { *os << r.status << " [" << r.out << "] [" << r.err << "]"; }

Ran Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto p = Process::Start({.argv = args, .output = Process::Output::kSeparate});
  if (!p) return {-1, "", p.error().message()};
  Process::Exit e = p->Wait();
  return {e.exit_code, p->out(), p->err()};
}

TEST(SystemctlStandinTest, KeepsUnitStatesInItsStateFile) {
  SimDevice dev;
  const std::string unit = "orvel-hostname.service";
  EXPECT_EQ(Systemctl({"is-enabled", unit}), (Ran{0, "enabled\n", ""}));
  EXPECT_EQ(Systemctl({"is-active", unit}), (Ran{0, "active\n", ""}));

  EXPECT_EQ(Systemctl({"disable", "--now", unit}), (Ran{0, "", ""}));
  EXPECT_EQ(Systemctl({"is-enabled", unit}), (Ran{1, "disabled\n", ""}));
  EXPECT_EQ(Systemctl({"is-active", "orvel-hostname"}), (Ran{3, "inactive\n", ""}));
  EXPECT_EQ(Systemctl({"start", unit}), (Ran{0, "", ""}));
  EXPECT_EQ(Systemctl({"-q", "is-active", unit}), (Ran{0, "", ""}));
  EXPECT_EQ(Systemctl({"stop", unit}), (Ran{0, "", ""}));
  EXPECT_EQ(Systemctl({"enable", unit}), (Ran{0, "", ""}));
  auto state = nlohmann::json::parse(dev.ReadFile("/platform/systemctl/units.json"));
  EXPECT_EQ(state[unit]["enabled"], "enabled");
  EXPECT_EQ(state[unit]["active"], "inactive");
  EXPECT_EQ(state["nginx.service"]["active"], "active");

  // A test's own device.
  dev.WriteFile("/platform/systemctl/units.json",
                R"({"app.service": {"enabled": "static", "description": "An app"},)"
                R"( "x.service": {"enabled": "masked"}})");
  EXPECT_EQ(Systemctl({"show", "-p", "Description", "--value", "app"}), (Ran{0, "An app\n", ""}));
  EXPECT_EQ(Systemctl({"show", "--property=ActiveState,UnitFileState", "app.service"}),
            (Ran{0, "ActiveState=inactive\nUnitFileState=static\n", ""}));
  EXPECT_EQ(Systemctl({"is-enabled", "app.service"}), (Ran{0, "static\n", ""}));
  EXPECT_EQ(Systemctl({"reload", "app.service"}),
            (Ran{1, "", "Failed to reload app.service: Unit app.service is not active.\n"}));
  EXPECT_EQ(Systemctl({"start", "x.service"}), (Ran{1, "", "Failed to start x.service: Unit x.service is masked.\n"}));
  EXPECT_EQ(Systemctl({"is-enabled", unit}),
            (Ran{1, "", "Failed to get unit file state for orvel-hostname.service: No such file or directory\n"}));
  EXPECT_EQ(Systemctl({"is-active", unit}), (Ran{3, "inactive\n", ""}));
  // One unknown unit refuses the whole call.
  EXPECT_EQ(Systemctl({"start", "app", "nope"}),
            (Ran{5, "", "Failed to start nope.service: Unit nope.service not found.\n"}));
  EXPECT_EQ(Systemctl({"is-active", "app"}), (Ran{3, "inactive\n", ""}));
  EXPECT_EQ(Systemctl({"enable", "nope"}),
            (Ran{1, "", "Failed to enable unit: Unit file nope.service does not exist.\n"}));
  EXPECT_EQ(Systemctl({"frobnicate", "app"}), (Ran{1, "", "Unknown command verb frobnicate.\n"}));
}

TEST(SystemctlStandinTest, LogsCallsAndTakesFaults) {
  SimDevice dev;
  dev.SetFault("systemctl", "stop nginx.service", {.status = 1, .output = "Job for nginx.service failed.\n"});
  EXPECT_EQ(Systemctl({"stop", "nginx.service"}), (Ran{1, "Job for nginx.service failed.\n", ""}));
  EXPECT_EQ(Systemctl({"is-active", "nginx"}), (Ran{0, "active\n", ""}));
  EXPECT_THAT(dev.Calls(), ElementsAre("systemctl stop nginx.service", "systemctl is-active nginx"));
}

// The stand-ins' shared parts (the C++ one, as in systemctl, and the shell one, as in
// ov-ver) and the connection manager's bus service never act on the machine itself:
// without a device root they refuse every call and make nothing, not even their call log
// (the bus service connects to no bus either).
TEST(StandinTest, RefusesToRunWithoutADeviceRoot) {
  SimDevice dev;  // PATH leads to the stand-ins
  const bool had_platform = std::filesystem::exists("/platform");
  std::vector<std::string> base;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("ORVEL_ROOT=") || entry.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) continue;
    base.emplace_back(*e);
  }
  // A bus that is not there: a service that went on would fail on it with another text.
  base.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dev.root() + "/no-bus");
  struct Tool {
    std::vector<std::string> argv;
    std::string says;
  };
  for (const Tool& tool : {
           Tool{{"systemctl", "is-active", "nginx"}, "systemctl (simulated): ORVEL_ROOT names no device root\n"},
           Tool{{"ov-ver", "is-active", "nginx"}, "ov-ver (simulated): ORVEL_ROOT names no device root\n"},
           Tool{{"orvel-sim-cm-dbus"}, "orvel-sim-cm-dbus: ORVEL_ROOT names no device root\n"},
       }) {
    for (std::optional<std::string> root : {std::optional<std::string>{}, std::optional<std::string>{""},
                                            std::optional<std::string>{"/"}, std::optional<std::string>{"//"}}) {
      SCOPED_TRACE(fmt::format("{} with ORVEL_ROOT {}", tool.argv[0], root ? "\"" + *root + "\"" : "unset"));
      std::vector<std::string> env = base;
      if (root) env.push_back("ORVEL_ROOT=" + *root);
      auto p = Process::Start({.argv = tool.argv, .output = Process::Output::kSeparate, .env = env});
      ASSERT_TRUE(p) << p.error().message();
      Process::Exit e = p->Wait();
      EXPECT_EQ((Ran{e.exit_code, p->out(), p->err()}), (Ran{1, "", tool.says}));
    }
  }
  if (!had_platform) {
    EXPECT_FALSE(std::filesystem::exists("/platform"));
  }
  EXPECT_THAT(dev.Calls(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orvel::platform
