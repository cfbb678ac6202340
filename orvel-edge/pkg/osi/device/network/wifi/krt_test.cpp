// The Wi-Fi provider: its mappings over fixed tool outputs, and its reads, writes and
// scans against the real ov-connect-mgmt on the simulated connection manager.
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::osi::network::wifi {
namespace {

using nlohmann::json;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WiFiMapperTest, ProfilesFollowThePriorityList) {
  auto named = [](const std::string& name) {
    ZRBProfile z;
    z.name = name;
    z.SSID = "plant";
    z.pingTimeout = "5";
    z.checkAliveInterval = "30";
    return z;
  };
  struct Case {
    std::string priority;
    std::vector<std::string> order;
    std::vector<bool> active;
  };
  // For "3,1" the listed profiles come first, in list order and active, and Profile-2 follows as
  // inactive. With an empty list none is active and they are ordered by name.
  for (const Case& c : {Case{"3,1", {"Profile-3", "Profile-1", "Profile-2"}, {true, true, false}},
                        Case{"", {"Profile-1", "Profile-2", "Profile-3"}, {false, false, false}}}) {
    // The input order 2, 3, 1 matches neither expected order, so a mapper that merely kept it
    // would fail.
    auto profiles = toProfiles({named("Profile-2"), named("Profile-3"), named("Profile-1")},
                               core::PriorityNames(c.priority));
    std::vector<std::string> order;
    std::vector<bool> active;
    for (const Profile& p : profiles) {
      order.push_back(p.Name);
      active.push_back(p.Active);
      // The password key stays in the JSON, as null.
      EXPECT_EQ(ToJson(p)["wifi"].dump(), R"({"ssid":"plant","password":null})");
    }
    EXPECT_EQ(order, c.order) << c.priority;
    EXPECT_EQ(active, c.active) << c.priority;
  }
}

class WiFiProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { zrb_.State(); }
  // Each recorded write is an array of interface, section, key and value.
  std::vector<json> Writes() const { return zrb_.CallsOf("zrb_dyn_conf_mod"); }
  // The scan's own library calls, in order.
  std::vector<std::string> ScanCalls() const { return zrb_.Functions({"zrb_wifi_rescan", "zrb_get_wifi_aplist"}); }

  // Declared before zrb_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  SimDevice dev_;
  SimConnectionManager zrb_{dev_};
  KRT3Provider provider_;
};

TEST_F(WiFiProviderTest, InterfacesAndSettings) {
  auto all = provider_.GetInfos();
  ASSERT_TRUE(all) << all.error().message();
  // The simulated device also has LAN1, so a single result shows that other device types are
  // filtered out.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(ToJson((*all)[0])["wifi"].dump(),
            R"({"ssid":"plant-floor","bssid":"a4:2b:b0:11:22:33","encryption":"WPA2-PSK","operationMode":"Client",)"
            R"("signal":"70","frequencyBand":"2.4GHz","channel":6})");
  EXPECT_EQ((*all)[0].DeviceName, "wlan0");

  auto s = provider_.GetSettings("WiFi1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ToJson(*s)["networkType"], "wan");
  EXPECT_EQ(ToJson(*s)["dhcpServer"].dump(), R"({"enabled":false})");
  EXPECT_EQ(ToJson(*s)["profileFailoverPriority"], json({"Profile-1"}));

  // An empty priority text must read as null, not as [], and leaves the profile inactive.
  zrb_.Edit([](json& st) {
    st["config"]["dynamic"]["WiFi1"]["Interface"]["profile.failover-priority"] = "";
  });
  s = provider_.GetSettings("WiFi1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ToJson(*s)["profileFailoverPriority"], nullptr);
  EXPECT_EQ(ToJson(*s)["profiles"][0]["active"], false);
}

TEST_F(WiFiProviderTest, WritesOnlyTheGivenKeysInOrder) {
  // Builds the expected record of a write to the interface's own section, as opposed to one of its
  // profiles.
  auto iface = [](const std::string& key, const std::string& value) {
    return json({"WiFi1", "Interface", key, value});
  };
  zrb_.ClearCalls();
  // A profile may be given as "Profile-1" or as the bare id "2"; both are stored as ids, giving
  // "1,2". The network type causes no write of this kind.
  ASSERT_TRUE(provider_.SetSettings(
      "WiFi1", {.NetworkType = "wan", .ProfileFailoverPriority = std::vector<std::string>{"Profile-1", "2"}}, false));
  EXPECT_THAT(Writes(), ElementsAre(iface("profile.failover-priority", "1,2")));

  zrb_.ClearCalls();
  // The network type, priority and profiles are not given, so the DHCP key must be the only write.
  ASSERT_TRUE(provider_.SetSettings("WiFi1", {.DHCPServer = {.Enabled = true}}, false));
  EXPECT_THAT(Writes(), ElementsAre(iface("dhcp-server.enabled", "true")));

  zrb_.ClearCalls();
  // Only the SSID is set, so the exact match proves that the other members of the profile are left
  // alone.
  ASSERT_TRUE(provider_.SetProfile("WiFi1", "Profile-1", Profile{.WiFi = {.SSID = "office"}}, false));
  EXPECT_THAT(Writes(), ElementsAre(json({"WiFi1", "Profile-1", "SSID", "office"})));

  zrb_.ClearCalls();
  Profile p{.Name = "Profile-4", .IPMethod = "ipv4v6"};
  // A password that looks like a command-line option must still arrive as a plain value.
  p.WiFi = {.SSID = "lab", .Password = "--help"};
  ASSERT_TRUE(provider_.CreateProfile("WiFi1", p, false));
  // The profile is added to the interface's list by its id, "4" for Profile-4, and its keys go to
  // the section with the full name.
  EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_update_profile_list"), ElementsAre(json({"WiFi1", "add", "4"})));
  // The IP method is written in capitals although the request had "ipv4v6"; reading it back below
  // gives the small letters again.
  EXPECT_THAT(Writes(), ElementsAre(json({"WiFi1", "Profile-4", "ip-method", "IPV4V6"}),
                                    json({"WiFi1", "Profile-4", "SSID", "lab"}),
                                    json({"WiFi1", "Profile-4", "Password", "<redacted>"})));
  // The call record shows the password only as "<redacted>", so the stored value is read to prove
  // that it arrived unchanged.
  EXPECT_EQ(zrb_.Dynamic("WiFi1", "Profile-4", "Password"), "--help");
  auto back = provider_.GetProfileByName("WiFi1", "Profile-4");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->WiFi.Password);
  EXPECT_EQ(back->IPMethod, "ipv4v6");
}

TEST_F(WiFiProviderTest, ScanRescansFirst) {
  zrb_.ClearCalls();
  auto aps = provider_.GetAPs("WiFi1");
  ASSERT_TRUE(aps) << aps.error().message();
  ASSERT_EQ(aps->size(), 2u);
  EXPECT_EQ(ToJson((*aps)[1]).dump(),
            R"({"bssid":"a4:2b:b0:44:55:66","ssid":"office","encryption":"WPA3-SAE","frequencyBand":"5GHz",)"
            R"("signal":42,"rssi":-81})");
  // The order matters as much as the calls: a listing before the rescan would return old results.
  EXPECT_THAT(ScanCalls(), ElementsAre("zrb_wifi_rescan", "zrb_get_wifi_aplist"));

  // No access point in range is a success with an empty list, not an error.
  zrb_.Edit([](json& st) {
    for (json& i : st["interfaces"]) {
      if (i["interfaceName"] == "WiFi1") i["accessPoints"] = json::array();
    }
  });
  aps = provider_.GetAPs("WiFi1");
  ASSERT_TRUE(aps) << aps.error().message();
  EXPECT_THAT(*aps, IsEmpty());

  zrb_.ClearCalls();
  // LAN1 exists but is no Wi-Fi interface, so the utility itself refuses the rescan. The message
  // keeps its output as printed, with the trailing newline.
  auto lan = provider_.GetAPs("LAN1");
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().message(), "failed to rescan APs: exit status 1, log: Err(Not a WiFi interface)\n");
  EXPECT_THAT(ScanCalls(), IsEmpty());  // no listing after a failed rescan
}

}  // namespace
}  // namespace orvel::edge::osi::network::wifi
