#include "orvel-vrk-agent/internal/metrics/cmbus/wan_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/testing.h"
#include "platform/libzrb/zrb.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::agent::cmbus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(ParseWanPriority, ListInFileOrder) {
  struct Case {
    const char* name;
    std::string ini;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"spaces and an empty entry", "[WAN]\nfailover.interface.priority = eth1, ,wwan0 ,\teth0\n",
       {"eth1", "wwan0", "eth0"}},
      {"one name", "[WAN]\nfailover.interface.priority=LAN1\n", {"LAN1"}},
      {"among other sections and keys",
       "; the manager's configuration\n[Main]\nmulti.wan.interface.list=LAN2\n"
       "[WAN]\nfailover.check=1\nfailover.interface.priority=WiFi1,Cellular1\n[LAN]\nstandalone.interface.list=LAN2\n",
       {"WiFi1", "Cellular1"}},
      {"a key given twice counts with its last value",
       "[WAN]\nfailover.interface.priority=LAN1\nfailover.interface.priority=LAN2\n", {"LAN2"}},
      {"a quoted value", "[WAN]\nfailover.interface.priority=\" LAN1, LAN2 \"\n", {"LAN1", "LAN2"}},
      {"trailing and leading commas", "[WAN]\nfailover.interface.priority=,LAN1,,\n", {"LAN1"}},
      {"CRLF line ends", "[WAN]\r\nfailover.interface.priority=LAN1,LAN2\r\n", {"LAN1", "LAN2"}},
      {"empty value", "[WAN]\nfailover.interface.priority=\n", {}},
      {"only separators", "[WAN]\nfailover.interface.priority= , ,\n", {}},
      {"no key", "[WAN]\nfailover.check=1\n", {}},
      {"no WAN section", "[wan]\nfailover.interface.priority=LAN1\n", {}},
      {"key in another section", "[Main]\nfailover.interface.priority=LAN1\n", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseWanPriority(c.ini);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(ParseWanPriority, MalformedTextIsAnError) {
  for (std::string ini : {std::string("[WAN]\n[WAN\nfailover.interface.priority=LAN1\n"),
                          std::string("[WAN]\nthis line has no separator\n"), std::string("[WAN]\nkey=a\0b\n", 14)}) {
    EXPECT_FALSE(ParseWanPriority(ini)) << ini;
  }
  EXPECT_EQ(ParseWanPriority("[WAN]\n\nno separator\n").error().message(), "line 3: malformed");

  // The parser's line limit: the longest line it reads whole passes, a longer one fails
  // clearly rather than being read in two pieces.
  const std::string key = "failover.interface.priority=";
  const std::string longest = key + std::string(199 - key.size() - 4, 'x') + ",LAN";
  EXPECT_THAT(ParseWanPriority("[WAN]\n" + longest + "\n").value(), ElementsAre(std::string(167, 'x'), "LAN"));
  EXPECT_EQ(ParseWanPriority("[WAN]\n" + longest + "1\n").error().message(), "line 2: longer than 199 bytes");
}

// Only the "WAN" sections are parsed: what the connection manager keeps elsewhere, however
// long or odd its lines, cannot stop the priority list from being read; several "WAN"
// sections add up in file order.
TEST(ParseWanPriority, ReadsOnlyTheWanSectionsAndAppendsThemInOrder) {
  const std::string ini = "; header\n"
                          "orphan line before any section\n"
                          "[WAN]\nfailover.interface.priority=LAN1, WiFi1\n"
                          "[Main]\nmulti.wan.interface.list=" + std::string(300, 'x') + "\n"
                          "this line has no separator\n"
                          "[broken\n"
                          "[WAN]\nfailover.check=1\nfailover.interface.priority=Cellular1,,LAN2\n"
                          "[LAN]\n=\n";
  EXPECT_THAT(ParseWanPriority(ini).value(), ElementsAre("LAN1", "WiFi1", "Cellular1", "LAN2"));
  EXPECT_THAT(ParseWanPriority("\xEF\xBB\xBF[WAN]\nfailover.interface.priority=LAN1\n").value(), ElementsAre("LAN1"));

  // Inside a "WAN" section a bad line is still an error, numbered in the whole file.
  EXPECT_EQ(ParseWanPriority("[Main]\n" + std::string(300, 'x') + "\n[WAN]\nfailover.interface.priority=LAN1\noops\n")
                .error()
                .message(),
            "line 5: malformed");
}

TEST(ReadWanPriority, ReadsTheFileAndNamesAMissingOne) {
  testutil::ScratchDir dir;
  const std::string path = dir / "OrvelConnectionManager.conf";
  testutil::WriteFile(path, "[WAN]\nfailover.interface.priority=LAN1, Cellular1\n");
  EXPECT_THAT(ReadWanPriority(path).value(), ElementsAreArray({"LAN1", "Cellular1"}));

  auto missing = ReadWanPriority(dir / "absent.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "absent.conf") + ": no such file or directory");
  EXPECT_THAT(ParseWanPriority("").value(), IsEmpty());
}

// The file as the simulated connection manager saves it, quoting a value with a blank at
// its end, below the device's root.
TEST(ReadWanPriority, ReadsWhatTheConnectionManagerSaves) {
  platform::testutil::SimDevice dev;
  platform::testutil::SimConnectionManager zrb(dev);
  zrb.State();
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", "failover.interface.priority",
                             " WiFi1,Cellular1,,LAN1"),
            0);
  ASSERT_EQ(zrb_dyn_conf_save(), 0);
  EXPECT_THAT(ReadWanPriority(RootPath(kConfigFile)).value(), ElementsAreArray({"WiFi1", "Cellular1", "LAN1"}));
}

}  // namespace
}  // namespace orvel::agent::cmbus
