// The Ethernet provider: its mappings over fixed tool outputs, and its reads and writes
// against the real ov-connect-mgmt on the simulated connection manager and the
// interface-manager stand-in.
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::osi::network::ethernet {
namespace {

using nlohmann::json;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both numbers are filled in so that mapping such a profile logs no conversion error, and a test
// can spoil one of them on purpose.
ZRBProfile Named(const std::string& name) {
  ZRBProfile z;
  z.name = name;
  z.pingTimeout = "5";
  z.checkAliveInterval = "30";
  return z;
}

// Checks the order and the Active flags together, since both come from the same priority list.
TEST(EthernetMapperTest, ProfilesFollowThePriorityList) {
  struct Case {
    std::string priority;
    std::vector<std::string> order;
    std::vector<bool> active;
  };
  // An id that is repeated counts at its last place, so "1,2,1" orders like "2,1". The gap in
  // "3,,1" is skipped, and "9", which matches no profile, changes nothing.
  const Case cases[] = {
      {"2,1", {"Profile-2", "Profile-1", "Profile-3"}, {true, true, false}},
      {"1,2,1", {"Profile-2", "Profile-1", "Profile-3"}, {true, true, false}},  // twice: its last place
      {"3,,1", {"Profile-3", "Profile-1", "Profile-2"}, {true, true, false}},
      {"", {"Profile-1", "Profile-2", "Profile-3"}, {false, false, false}},
      {"9", {"Profile-1", "Profile-2", "Profile-3"}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    // The input order 3, 1, 2 is neither the name order nor that of any case, so a mapper that
    // just kept its input would fail in each of them.
    auto profiles = toProfiles({Named("Profile-3"), Named("Profile-1"), Named("Profile-2")},
                               core::PriorityNames(c.priority));
    std::vector<std::string> order;
    std::vector<bool> active;
    for (const Profile& p : profiles) {
      order.push_back(p.Name);
      active.push_back(p.Active);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(active, c.active);
  }
}

// The range is split only when it has two parts; the other cases must leave both ends as empty
// texts rather than half a range.
TEST(EthernetMapperTest, LeaseRangeNeedsExactlyTwoParts) {
  struct Case {
    std::string range, start, end;
  };
  const Case cases[] = {
      {"192.168.2.100,192.168.2.200", "192.168.2.100", "192.168.2.200"},
      {"192.168.2.100", "", ""},
      {"a,b,c", "", ""},
      {"", "", ""},
      {",", "", ""},
  };
  for (const Case& c : cases) {
    ZRBProfileInterface z;
    z.dhcpServerIPLeaseRange = c.range;
    z.dhcpServerEnabled = "TRUE";  // only "true" is on
    z.dhcpServerIPLeaseTime = "86400";
    DHCPServer d = toDHCPServer(z);
    // Comparing the whole dump also fixes the member order and shows that empty ends are written
    // as "" and not as null.
    EXPECT_EQ(ToJson(d).dump(), R"({"enabled":false,"ipLeaseTime":"86400","ipLeaseStart":")" + c.start +
                                    R"(","ipLeaseEnd":")" + c.end + R"("})")
        << c.range;
  }
}

TEST(EthernetMapperTest, NumbersThatDoNotReadAreZeroAndLogged) {
  ZRBProfile z = Named("Profile-1");
  // The empty text cannot be read as a number and must give 0 with a log line, while the interval
  // "30" from Named still converts to 30.
  z.pingTimeout = "";
  // The tool's capitals must come out in lower case in the record.
  z.ipMethod = "IPV4V6";
  // Only the mapping runs between the start of the capture and Stop, so the text holds just what
  // toProfile logged.
  orvel::testutil::CaptureFd err(STDERR_FILENO);
  Profile p = toProfile(z, {});
  const std::string log = err.Stop();
  EXPECT_EQ(p.ConnectivityCheck.PingTimeout, 0);
  EXPECT_EQ(p.ConnectivityCheck.Interval, 30);
  EXPECT_EQ(p.IPMethod, "ipv4v6");
  // The pattern has to match the whole text, so a second log line, for instance one about the
  // interval, would fail the test.
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "ERROR\\[[^]]+\\] <ethernet> failed to convert ping timeout to int: strconv.Atoi: parsing \"\": "
                       "invalid syntax\n"));
  // Every member is present in an answer, empty texts included.
  EXPECT_EQ(ToJson(p).dump(),
            R"({"name":"Profile-1","active":false,"ipMethod":"ipv4v6",)"
            R"("ipv4":{"method":"","netmask":"","address":"","gateway":"","primaryDNS":"","secondaryDNS":""},)"
            R"("ipv6":{"method":""},"connectivityCheck":{"method":"","interval":30,"pingTimeout":0,)"
            R"("pingIPv4TargetHost":"","pingIPv6TargetHost":""}})");
}

// Each test gets a fresh simulated device and connection manager, so writes made by one test are
// not seen by the next.
class EthernetProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrb_.State();
  }
  // The `dyn_conf modify` runs since the last ClearCalls.
  std::vector<json> Writes() const { return zrb_.CallsOf("zrb_dyn_conf_mod"); }

  // Must be declared before zrb_, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  SimDevice dev_;
  SimConnectionManager zrb_{dev_};
  KRT3Provider provider_;
};

// One full dump fixes the JSON form of a port, and the second port shows that the network type is
// read per port.
TEST_F(EthernetProviderTest, ListsThePorts) {
  auto ports = provider_.GetInfos();
  ASSERT_TRUE(ports) << ports.error().message();
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ(ToJson((*ports)[0]).dump(),
            R"({"name":"LAN1","deviceName":"eth0","macAddress":"00:60:e9:2a:10:01","connectionStatus":"connected",)"
            R"("networkType":"wan","ipMethod":"ipv4","profile":"Profile-1",)"
            R"("ipv4":{"method":"DHCP","address":"10.0.10.25","netmask":"255.255.255.0","gateway":"10.0.10.1",)"
            R"("primaryDNS":"10.0.10.1","secondaryDNS":""},)"
            R"("ipv6":{"method":"Disabled","address":"","netmask":"","gateway":"","primaryDNS":"","secondaryDNS":""},)"
            R"("ethernet":{"linkSpeed":1000,"linkDetected":true,"linkAutoneg":true,"duplex":"Full"}})");
  EXPECT_EQ((*ports)[1].DeviceName, "eth1");
  EXPECT_EQ((*ports)[1].NetworkType, "lan");

  // A device without Ethernet ports lists none.
  zrb_.RemoveInterfaces("Ethernet");
  // The same provider is asked again: it keeps nothing between calls, so the removal shows at
  // once, as an empty list and not as an error.
  ports = provider_.GetInfos();
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_THAT(*ports, IsEmpty());
}

TEST_F(EthernetProviderTest, SettingsAndProfilesOfAPort) {
  auto s = provider_.GetSettings("LAN2");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ToJson(*s)["networkType"], "lan");
  EXPECT_EQ(ToJson(*s)["profileFailoverPriority"].dump(), R"(["Profile-1"])");
  // The simulated port holds the range as one value; the answer shows it split into its two ends.
  EXPECT_EQ(ToJson(*s)["dhcpServer"].dump(),
            R"({"enabled":true,"ipLeaseTime":"86400","ipLeaseStart":"192.168.2.100","ipLeaseEnd":"192.168.2.200"})");
  ASSERT_EQ(s->Profiles->size(), 1u);
  EXPECT_EQ((*s->Profiles)[0].IPv4.Address, "192.168.2.1");
  // Active because Profile-1 is in the port's priority list checked above.
  EXPECT_TRUE((*s->Profiles)[0].Active);

  // The port exists and its configuration reads well, so the message names just the profile,
  // without a "fetch settings" prefix.
  auto missing = provider_.GetProfileByName("LAN2", "Profile-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "profile Profile-9 not found");

  // The profile reads name the step that failed; the settings read does not.
  const std::string unread = "failed to unmarshal JSON: invalid character 'N' looking for beginning of value";
  // For an unknown port the tool's answer starts with 'N' and is not JSON, so the failure shows up
  // as a parse error.
  auto profiles = provider_.GetProfiles("LAN9");
  ASSERT_FALSE(profiles);
  EXPECT_EQ(profiles.error().message(), "fetch settings for interface LAN9: " + unread);
  auto profile = provider_.GetProfileByName("LAN9", "Profile-1");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(), "fetch settings for interface LAN9: " + unread);
  auto settings = provider_.GetSettings("LAN9");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), unread);
}

// Each case changes one thing in otherwise empty settings and lists the exact writes that must
// follow, so an extra write fails as well as a missing one.
TEST_F(EthernetProviderTest, SettingsWriteOnlyWhatIsGiven) {
  // A recorded write is the port, the group, the key and the value. Settings of the port itself go
  // to the group "Interface", those of a profile to the group with its name.
  auto iface = [](const std::string& key, const std::string& value) {
    return json({"LAN1", "Interface", key, value});
  };
  struct Case {
    std::string name;
    Settings settings;
    std::vector<json> want;
  };
  std::vector<Case> cases;
  // LAN1 is already "wan" in the simulation, so asking for "wan" again must not touch it.
  cases.push_back({"the current type writes nothing", Settings{.NetworkType = "wan"}, {}});
  cases.push_back({"an absent list writes nothing", Settings{}, {}});
  // An empty list is a given value and clears the key, unlike the absent list in the case before.
  cases.push_back({"an empty list is written", Settings{.ProfileFailoverPriority = std::vector<std::string>{}},
                   {iface("profile.failover-priority", "")}});
  // Names are cut down to their ids and bare ids are taken as they are: "Profile-3" and "1" become
  // "3,1".
  cases.push_back({"names and ids", Settings{.ProfileFailoverPriority = std::vector<std::string>{"Profile-3", "1"}},
                   {iface("profile.failover-priority", "3,1")}});
  Settings start_only;
  // The range is stored as a single value, so a start without an end must write nothing.
  start_only.DHCPServer.IPLeaseStart = "192.168.2.10";
  cases.push_back({"one end of the range", start_only, {}});
  Settings dhcp;
  dhcp.DHCPServer = {.Enabled = false, .IPLeaseTime = "3600", .IPLeaseStart = "10.0.0.2", .IPLeaseEnd = "10.0.0.9"};
  cases.push_back({"the DHCP server", dhcp,
                   {iface("dhcp-server.enabled", "false"), iface("dhcp-server.ip-lease-time", "3600"),
                    iface("dhcp-server.ip-lease-range", "10.0.0.2,10.0.0.9")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the calls of the case before, so that Writes holds this case's alone.
    zrb_.ClearCalls();
    ASSERT_TRUE(provider_.SetSettings("LAN1", c.settings, false));
    EXPECT_EQ(Writes(), c.want);
    // The immediate step was not asked for, so the writes must not be followed by a reload.
    EXPECT_THAT(zrb_.Functions(), ::testing::Not(::testing::Contains("zrb_control_reload")));
  }

  // Another type moves the port first; then its profiles, then the immediate step.
  zrb_.ClearCalls();
  // LAN1 is "wan" until here, so this is a real change of type and moves the port, unlike the
  // first case above.
  Settings s{.NetworkType = "lan"};
  s.Profiles = std::vector<Profile>{Profile{.Name = "Profile-1", .IPMethod = "ipv4v6"}};
  ASSERT_TRUE(provider_.SetSettings("LAN1", s, true));
  // The moved port is added behind LAN2, which was already in the list.
  EXPECT_EQ(zrb_.Dynamic("OrvelConnectionManager", "LAN", "standalone.interface.list"), "LAN2,LAN1");
  EXPECT_EQ(Writes().size(), 6u);
  // The profile's write is the last of the six, which shows that the move to the new type is done
  // before the profiles are touched.
  EXPECT_EQ(Writes().back(), json({"LAN1", "Profile-1", "ip-method", "IPV4V6"}));
  // With immediate set, the save ends the whole run; the delete in the next test shows the reload
  // right before it.
  EXPECT_EQ(zrb_.Functions().back(), "zrb_dyn_conf_save");
  EXPECT_EQ(zrb_.Applied("LAN1", "Profile-1", "ip-method"), "IPV4V6");
  // The round trip: "ipv4v6" was written in capitals and reads back in lower case.
  EXPECT_EQ(provider_.GetProfileByName("LAN1", "Profile-1")->IPMethod, "ipv4v6");
}

// Follows one profile through creation, a repeated creation, a list write that fails midway and
// deletion, so each step relies on the ones before it.
TEST_F(EthernetProviderTest, ProfileWritesInTheirOrder) {
  Profile p{.Name = "Profile-7", .IPMethod = "ipv4"};
  // The empty gateway is a given value and is written as "", while the absent secondary DNS must
  // leave no write at all.
  p.IPv4 = {.Method = "static", .Netmask = "255.255.255.0", .Address = "10.1.1.2", .Gateway = "",
            .PrimaryDNS = "10.1.1.1", .SecondaryDNS = std::nullopt};
  p.IPv6.Method = "auto";
  p.ConnectivityCheck = {.Method = "ping", .Interval = 10, .PingTimeout = 3, .PingIPv4TargetHost = "example.org",
                         .PingIPv6TargetHost = std::nullopt};
  zrb_.ClearCalls();
  ASSERT_TRUE(provider_.CreateProfile("LAN1", p, false));
  // The profile list takes the bare id, so "Profile-7" is added as "7".
  EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_update_profile_list"), ElementsAre(json({"LAN1", "add", "7"})));
  auto k = [](const std::string& key, const std::string& value) { return json({"LAN1", "Profile-7", key, value}); };
  // The order is that of the keys, not of the record: the address goes before the netmask, though
  // the record names the netmask first. The two absent members have no entry.
  EXPECT_EQ(Writes(), (std::vector<json>{k("ip-method", "IPV4"), k("ipv4-method", "static"),
                                         k("ipv4-address", "10.1.1.2"), k("ipv4-netmask", "255.255.255.0"),
                                         k("ipv4-gateway", ""), k("primary-dns", "10.1.1.1"),
                                         k("ipv6-method", "auto"), k("connection.check-method", "ping"),
                                         k("connection.check-alive-interval", "10"), k("ping.timeout", "3"),
                                         k("ping.ipv4-target-host", "example.org")}));

  // The profile is there already, so adding it fails, and the message carries the tool's own
  // output after "log:".
  Status again = provider_.CreateProfile("LAN1", p, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "add profile Profile-7 for interface LAN1: failed to add ZRB profile: exit status 1, log: "
            "Err(Profile already exists)\n");

  zrb_.ClearCalls();
  // Profile-7 exists by now but Profile-8 was never created, so the second write has no group to
  // go to.
  Status bad = provider_.SetProfiles("LAN1", {Profile{.Name = "Profile-7", .IPMethod = "ipv6"},
                                              Profile{.Name = "Profile-8", .IPMethod = "ipv6"}},
                                     true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "set profile Profile-8 for interface LAN1: configure profile Profile-8 for interface LAN1: failed to "
            "configure ZRB profile: exit status 1, log: Err(No such group in the configuration)\n");
  // Two calls are recorded: the one that wrote Profile-7 and the failed one for Profile-8.
  EXPECT_EQ(Writes().size(), 2u);  // the first stays written
  // Immediate was set, but the failure ends the call before the reload, so the half-written list
  // is not put into force by it.
  EXPECT_THAT(zrb_.Functions(), ::testing::Not(::testing::Contains("zrb_control_reload")));

  zrb_.ClearCalls();
  ASSERT_TRUE(provider_.DeleteProfile("LAN1", "Profile-7", true));
  // The exact sequence matters: the profile leaves the list first, then comes the reload, and the
  // save is last.
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_dyn_conf_update_profile_list", "zrb_control_reload",
                                            "zrb_dyn_conf_save"));
}

TEST_F(EthernetProviderTest, IOState) {
  auto lan1 = provider_.GetIOStateByName("LAN1");
  ASSERT_TRUE(lan1) << lan1.error().message();
  EXPECT_EQ(ToJson(*lan1).dump(), R"({"state":"enabled","supported":true})");
  // "N/A" is reported as it stands, and Supported is derived from it.
  EXPECT_EQ(ToJson(*provider_.GetIOStateByName("LAN2")).dump(), R"({"state":"N/A","supported":false})");

  ASSERT_TRUE(provider_.SetIOStateByName("LAN1", {.State = "disabled"}));
  // Read from the simulated tool's own data rather than through the provider, so it proves that
  // the write arrived.
  EXPECT_EQ(json::parse(dev_.ReadFile("/platform/ov-interface-mgmt/ethernet.json"))[0]["ioState"], "disabled");
  ASSERT_TRUE(provider_.SetIOStateByName("LAN1", {.State = ""}));  // reads, changes nothing

  // The Supported flag of the request carries no weight: the state just read from the port
  // decides, and LAN2 has none.
  Status na = provider_.SetIOStateByName("LAN2", {.State = "enabled", .Supported = true});
  ASSERT_FALSE(na);
  EXPECT_EQ(na.error().message(), "iostate is not supported for LAN2");
  // The two reads come first. Then "disabled" takes a read and a write, the empty state on LAN1 a
  // read alone, and the refused LAN2 a read alone.
  EXPECT_THAT(dev_.Calls(), ElementsAre("ov-interface-mgmt ethernet LAN1 --json", "ov-interface-mgmt ethernet LAN2 --json",
                                        "ov-interface-mgmt ethernet LAN1 --json",
                                        "ov-interface-mgmt ethernet LAN1 set_io_state disabled",
                                        "ov-interface-mgmt ethernet LAN1 --json",
                                        "ov-interface-mgmt ethernet LAN2 --json"));

  // The fault is set on the write command alone, so the read before it still works and the error
  // must come from the write.
  dev_.SetFault("ov-interface-mgmt", "ethernet LAN1 set_io_state", {.status = 3, .output = "busy\n"});
  Status busy = provider_.SetIOStateByName("LAN1", {.State = "enabled"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "failed to set iostate for LAN1: exit status 3, log: busy\n");
  // An unknown port already fails at that first read, so the message carries both prefixes, the
  // setter's and the getter's.
  Status unknown = provider_.SetIOStateByName("LAN9", {.State = "enabled"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "failed to get iostate for LAN9: fetch QUBT interface LAN9: failed to execute command "
            "[ov-interface-mgmt ethernet LAN9 --json]: exit status 1");
}

}  // namespace
}  // namespace orvel::edge::osi::network::ethernet
