// The cellular provider: its mappings over fixed tool outputs, and its reads and writes
// against the real ov-connect-mgmt on the simulated connection manager and the
// interface-manager stand-in.
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::osi::network::cellular {
namespace {

using nlohmann::json;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds hand-built records to toInfo and toInfos, so no simulated device is involved. Only a text
// of exactly "NA" becomes "N/A", and only in the umts, lte and nr groups; "N/A", "na" and empty
// text come out as they went in.
TEST(CellularMapperTest, RadioMeasurementsAndSlotCount) {
  ZRBInterface z;
  z.interfaceName = "Cellular1";
  z.umtsRssi = "NA";
  z.umtsEcIo = "N/A";
  z.lteRsrp = "-90";
  z.lteRsrq = "";
  z.nrSinr = "NA";
  z.nrRsrp = "na";
  z.apn = "NA";  // not a measurement
  struct Case {
    std::string slots;
    int64_t count;
  };
  // A leading plus sign still parses, so "+1" gives 1. Twenty nines exceed the largest int64_t,
  // 9223372036854775807, and fall back to 0 just as "x" and empty text do.
  for (const Case& c : {Case{"2", 2}, Case{"", 0}, Case{"x", 0}, Case{"+1", 1}, Case{"99999999999999999999", 0}}) {
    Info i = toInfo({.name = "Cellular1", .simSlotNumber = c.slots}, z);
    EXPECT_EQ(i.Cellular.SimSlotCount, c.count) << c.slots;
  }
  // An empty QUBTInterface is what toInfos passes for a modem without a matching record. Its empty
  // simSlotNumber gives a count of 0, while every radio value still comes from z.
  json cell = ToJson(toInfo({}, z))["cellular"];
  EXPECT_EQ(cell["umts"], json({{"rssi", "N/A"}, {"ecio", "N/A"}}));
  EXPECT_EQ(cell["lte"]["rsrp"], "-90");
  EXPECT_EQ(cell["lte"]["rsrq"], "");
  EXPECT_EQ(cell["lte"]["arfcn"], "");  // not printed: empty, not "N/A"
  EXPECT_EQ(cell["nr"]["sinr"], "N/A");
  EXPECT_EQ(cell["nr"]["rsrp"], "na");
  EXPECT_EQ(cell["apn"], "NA");
  EXPECT_EQ(cell["simSlotCount"], 0);

  // Matched by name; a later record of one name wins; none: no slots.
  ZRBInterface other = z;
  other.interfaceName = "Cellular2";
  // The second Cellular1 record overwrites the first in the name map, so "2" replaces "1".
  // Cellular2 has no record and gets 0. Cellular3 has no interface and adds nothing, as the result
  // follows the interface list.
  auto infos = toInfos({z, other}, {{"Cellular1", "wwan0", "1"}, {"Cellular1", "wwan0", "2"}, {"Cellular3", "", "4"}});
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].Cellular.SimSlotCount, 2);
  EXPECT_EQ(infos[1].Cellular.SimSlotCount, 0);
}

// toProfile leaves PIN and Password unset, and the JSON then shows both keys as null rather than
// dropping them.
TEST(CellularMapperTest, ProfilesNeverCarrySecrets) {
  ZRBProfile a{.name = "Profile-1", .ipMethod = "IPV4", .APN = "internet", .SIM = "1", .Username = "u", .RAT = "4G"};
  a.pingTimeout = "5";
  a.checkAliveInterval = "30";
  ZRBProfile b = a;
  b.name = "Profile-2";
  ZRBProfile c = a;
  c.name = "Profile-3";
  // Profiles named in the priority come first and in its order, and they are the active ones. From
  // the input 3, 1, 2 the priority "2,,1" gives 2, 1, 3 with Profile-3 inactive; the empty piece
  // has no effect.
  auto profiles = toProfiles({c, a, b}, core::PriorityNames("2,,1"));
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].Name, "Profile-2");
  EXPECT_EQ(profiles[1].Name, "Profile-1");
  EXPECT_EQ(profiles[2].Name, "Profile-3");
  EXPECT_TRUE(profiles[0].Active && profiles[1].Active && !profiles[2].Active);
  // Comparing the dumped text also pins the order of the keys, which a comparison of JSON objects
  // would not.
  EXPECT_EQ(ToJson(profiles[1]).dump(),
            R"({"name":"Profile-1","active":true,"ipMethod":"ipv4",)"
            R"("cellular":{"apn":"internet","sim":"1","pin":null,"username":"u","password":null,"rat":"4G"},)"
            R"("connectivityCheck":{"method":"","interval":30,"pingTimeout":5,"pingIPv4TargetHost":"",)"
            R"("pingIPv6TargetHost":""}})");
}

class CellularProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { zrb_.State(); }
  // Each entry is an array of configuration, group, key and value, for example Cellular1,
  // Profile-1, RAT, 5G.
  std::vector<json> Writes() const { return zrb_.CallsOf("zrb_dyn_conf_mod"); }

  SimDevice dev_;
  // Built from dev_, so dev_ has to stay declared above it: members are constructed in declaration
  // order.
  SimConnectionManager zrb_{dev_};
  KRT3Provider provider_;
};

TEST_F(CellularProviderTest, ListsTheModems) {
  auto modems = provider_.GetInfos();
  ASSERT_TRUE(modems) << modems.error().message();
  ASSERT_EQ(modems->size(), 1u);
  json m = ToJson((*modems)[0]);
  EXPECT_EQ(m["name"], "Cellular1");
  EXPECT_EQ(m["deviceName"], "wwan0");
  EXPECT_EQ(m["connectionStatus"], "connected");
  EXPECT_EQ(m["cellular"]["simSlotCount"], 2);
  EXPECT_EQ(m["cellular"]["lte"]["rsrp"], "-95");
  EXPECT_EQ(m["cellular"]["nr"]["rsrp"], "N/A");
  EXPECT_EQ(m["cellular"]["lac"], "");
  // ElementsAre matches the whole log, so a second run of the interface manager for the same
  // listing would fail here.
  EXPECT_THAT(dev_.Calls(), ElementsAre("ov-interface-mgmt cellular --json"));

  auto one = provider_.GetInfoByName("Cellular1");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(ToJson(*one), ToJson((*modems)[0]));

  // The fault covers both the query for one modem and the query for all. In either case the call
  // fails with the command in its message, instead of returning records with a slot count of 0.
  dev_.SetFault("ov-interface-mgmt", "cellular", {.status = 2});
  auto failing = provider_.GetInfoByName("Cellular1");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(),
            "fetch QUBT interface Cellular1: failed to execute command [ov-interface-mgmt cellular Cellular1 --json]: "
            "exit status 2");
  auto all = provider_.GetInfos();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "fetch QUBT interfaces: failed to execute command [ov-interface-mgmt cellular --json]: exit status 2");

  // No modem: no question to the interface manager.
  zrb_.RemoveInterfaces("Modem");
  // The log still holds the earlier runs, so the check is that it does not grow.
  const size_t calls = dev_.Calls().size();
  modems = provider_.GetInfos();
  ASSERT_TRUE(modems) << modems.error().message();
  EXPECT_THAT(*modems, IsEmpty());
  EXPECT_EQ(dev_.Calls().size(), calls);

}

TEST_F(CellularProviderTest, WritesOnlyTheGivenKeysInOrder) {
  zrb_.ClearCalls();
  // Only RAT is set, and unset fields produce no write, so a partial profile leaves the other
  // stored keys alone.
  ASSERT_TRUE(provider_.SetProfile("Cellular1", "Profile-1", Profile{.Cellular = {.RAT = "5G"}}, false));
  EXPECT_THAT(Writes(), ElementsAre(json({"Cellular1", "Profile-1", "RAT", "5G"})));

  zrb_.ClearCalls();
  Profile p{.Name = "Profile-1", .IPMethod = "ipv4v6"};
  // The empty Username is set and therefore written as an empty value, unlike an unset one. The
  // PIN and Password start with dashes to show that such text arrives as a value and is not taken
  // for an option.
  p.Cellular = {.APN = "apn", .SIM = "2", .PIN = "--help", .Username = "", .Password = "-pw", .RAT = "AUTO"};
  p.ConnectivityCheck.PingTimeout = 9;
  ASSERT_TRUE(provider_.SetProfiles("Cellular1", {p}, true));
  auto k = [](const std::string& key, const std::string& value) { return json({"Cellular1", "Profile-1", key, value}); };
  // The simulated manager's call log keeps secrets out.
  EXPECT_EQ(Writes(), (std::vector<json>{k("ip-method", "IPV4V6"), k("APN", "apn"), k("SIM", "2"),
                                         k("PIN", "<redacted>"), k("Username", ""), k("Password", "<redacted>"),
                                         k("RAT", "AUTO"), k("ping.timeout", "9")}));
  // The log shows only the redacted form, so the stored values are read from the simulated manager
  // itself.
  EXPECT_EQ(zrb_.Applied("Cellular1", "Profile-1", "PIN"), "--help");
  EXPECT_EQ(zrb_.Applied("Cellular1", "Profile-1", "Password"), "-pw");
  auto back = provider_.GetProfileByName("Cellular1", "Profile-1");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->Cellular.PIN || back->Cellular.Password);
  EXPECT_EQ(back->IPMethod, "ipv4v6");

  zrb_.ClearCalls();
  // The names are shortened for the write, "Profile-3" to "3" while "1" stays, and both read back
  // in the long form. The network type "wan" adds no write here.
  ASSERT_TRUE(provider_.SetSettings("Cellular1",
                                    {.NetworkType = "wan", .ProfileFailoverPriority = std::vector<std::string>{"Profile-3", "1"}},
                                    false));
  EXPECT_THAT(Writes(), ElementsAre(json({"Cellular1", "Interface", "profile.failover-priority", "3,1"})));
  auto s = provider_.GetSettings("Cellular1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ToJson(*s)["profileFailoverPriority"], json({"Profile-3", "Profile-1"}));
  EXPECT_EQ(ToJson(*s)["networkType"], "wan");
  EXPECT_FALSE(ToJson(*s).contains("dhcpServer"));
}

}  // namespace
}  // namespace orvel::edge::osi::network::cellular
