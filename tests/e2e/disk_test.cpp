// Disks of the real daemon on the simulated device, over its socket: the eMMC system
// disk with its wear, automount and the I/O state, as the stand-ins (interface
// manager, udevadm) and the daemon's own audit service see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peripheral_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kDisks = "/api/v1/device/disks";

using DiskTest = PeripheralFixture;

TEST_F(DiskTest, TheSystemDiskWithItsWear) {
  auto [status, body] = Call("GET", kDisks);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["data"][0], json::parse(R"({"name": "eMMC", "device": "/dev/mmcblk0", "systemDisk": true,
      "numberOfPartitions": 4, "automountSetting": "N/A",
      "health": {"supported": true, "status": "Normal", "lifetimeUsed": "10-20%"},
      "capabilities": {"automountSettings": []}})"));
  EXPECT_EQ(body["data"][1]["health"], json::parse(R"({"supported": false, "status": "", "lifetimeUsed": ""})"));
  // The list holds two disks but udevadm is asked once, for the eMMC alone.
  EXPECT_THAT(CallsOf("udevadm"), ElementsAre("udevadm info --query=property --name=/dev/mmcblk0"));

  // A worn card; then udevadm failing, which leaves the list answered.
  dev_.WriteFile("/sys/devices/platform/soc/2190000.mmc/mmc_host/mmc0/mmc0:0001/life_time", "0x0A 0x0B\n");
  // The two wear values differ and the worse one decides: 0x0B is past the end of life, while 0x0A
  // alone would not be.
  EXPECT_EQ(Call("GET", kDisks, "/eMMC").second["data"]["health"],
            json::parse(R"({"supported": true, "status": "Critical", "lifetimeUsed": "Exceeds its lifetime"})"));
  dev_.SetFault("udevadm", "all", {.status = 2});
  auto [s2, failing] = Call("GET", kDisks);
  EXPECT_EQ(s2, 200);
  // The worn life_time file is still in place, so health here also depends on udevadm answering.
  EXPECT_EQ(failing["data"][0]["health"]["supported"], false);
}

TEST_F(DiskTest, Automount) {
  struct Case {
    std::string disk, body;
    int status;
    std::string message;
    // The exact " set_" command lines the request must cause; empty means the interface manager is
    // told to change nothing.
    std::vector<std::string> setters;
  } cases[] = {
      {"eMMC", R"({"automountSetting": "true"})", 400,
       "disk bad request: invalid automount setting true for eMMC, valid settings are []", {}},
      {"SD", R"({"automountSetting": "yes"})", 400,
       "Key: 'Info.AutomountSetting' Error:Field validation for 'AutomountSetting' failed on the 'oneof' tag", {}},
      {"SD", R"({"automountSetting": "false"})", 200, "", {}},
      {"SD", R"({"device": "/dev/sdz"})", 200, "", {}},
      {"SD", R"({"automountSetting": "true"})", 200, "", {"disk SD set_automount true"}},
  };
  for (const Case& c : cases) {
    // Drops the calls recorded so far, so that each case is judged by its own.
    ToolCalls();
    auto [status, body] = Call("PATCH", kDisks, "/" + c.disk, c.body);
    EXPECT_EQ(status, c.status) << c.body << body;
    if (!c.message.empty()) {
      EXPECT_EQ(body, Refusal(c.status, c.message));
    }
    std::vector<std::string> setters;
    for (const std::string& call : ToolCalls()) {
      // Plain queries such as "disk SD --json" are left out; only changes count.
      if (call.find(" set_") != std::string::npos) setters.push_back(call);
    }
    EXPECT_EQ(setters, c.setters) << c.body;
  }
  auto recs = daemon_.NewAudits();
  // Five requests, two refused with 400: only the three accepted ones are audited, even those that
  // ran no setter.
  ASSERT_EQ(recs.size(), 3u);
  ExpectChange(recs[0], R"(Disk "SD" configuration changed.)",
               {{"uri", "/device/disks/SD"}, {"automountSetting", "false"}});
  // The request named only a device, so its setting is recorded as empty.
  ExpectChange(recs[1], R"(Disk "SD" configuration changed.)", {{"uri", "/device/disks/SD"}, {"automountSetting", ""}});
  EXPECT_EQ(Call("GET", kDisks, "/SD").second["data"]["automountSetting"], "true");
}

TEST_F(DiskTest, IOState) {
  EXPECT_EQ(Call("GET", kDisks, "/SD/iostate"),
            std::pair(200, json::parse(R"({"data": {"state": "enabled", "supported": true}})")));
  ToolCalls();
  const json reboot = {{"message", "Please reboot the device to take effect"}};
  // An empty state passes validation and gets the reboot message, yet sets nothing.
  EXPECT_EQ(Call("PUT", kDisks, "/SD/iostate", R"({"state": ""})"), std::pair(200, reboot));
  EXPECT_EQ(Call("PUT", kDisks, "/SD/iostate", R"({"state": "N/A"})"),
            std::pair(400, Refusal(400, "Key: 'IOState.State' Error:Field validation for 'State' failed on the 'oneof' "
                                        "tag")));
  EXPECT_EQ(Call("PUT", kDisks, "/eMMC/iostate", R"({"state": "enabled"})"),
            std::pair(500, Refusal(500, "iostate is not supported for eMMC")));
  EXPECT_EQ(Call("PUT", kDisks, "/SD/iostate", R"({"state": "disabled", "supported": true})"), std::pair(200, reboot));
  // Traced by request: the empty state reads SD, "N/A" is refused before any tool runs, eMMC is
  // read and then refused, and "disabled" reads SD and sets it.
  EXPECT_THAT(ToolCalls(), ElementsAre("disk SD --json", "disk eMMC --json", "disk SD --json",
                                       "disk SD set_io_state disabled"));
  // A disabled disk offers no automount.
  EXPECT_EQ(Call("GET", kDisks, "/SD").second["data"]["capabilities"]["automountSettings"], json::array());
  auto recs = daemon_.NewAudits();
  // The 400 and the 500 leave no record; the first of the two belongs to the empty state.
  ASSERT_EQ(recs.size(), 2u);
  ExpectChange(recs[1], R"(Disk "SD" iostate configuration changed.)",
               {{"uri", "/device/disks/SD/iostate"}, {"state", "disabled"}, {"supported", true}});
}

}  // namespace
}  // namespace orvel::e2e
