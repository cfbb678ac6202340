// The Ethernet ports resource in the real daemon on a simulated device: over the daemon's
// socket, with the real ov-connect-mgmt on the simulated connection manager, the
// interface-manager stand-in and the daemon's own audit service.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/network_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using platform::testutil::SimDaemon;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Takes the Ethernet ports through reads, profile edits, pending and immediate writes, the port
// state and a table of refused requests. Requests go through Do, below the base path handed to the
// base class, and Data unwraps the successful reads. Effects are then looked up outside the
// answer: Dynamic gives the pending value, Applied the one in force, and LastAudit the newest
// record. Tests with several steps work on the state left by the steps before, so their order
// matters.
constexpr std::string_view kBase = "/api/v1/device/network/ethernets";

// A leading hyphen is answered with this text too: "-h" has only listed characters and a valid
// length, and is still refused.
const std::string kNameRule =
    "invalid name: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are allowed, and length must be "
    "between 1 and 32 characters";
// Applies to names that have passed the general rule above: a profile called "-h" gets that text,
// one called "Interface" gets this one.
const std::string kProfileNameRule = "invalid profile name: must match 'Profile-<digit>' format, e.g., 'Profile-1'";

class NetworkEthernetTest : public NetworkDaemonTest {
 protected:
  NetworkEthernetTest() : NetworkDaemonTest(std::string(kBase)) {}

  // Reads a path and returns the "data" member of the answer. A status other than 200 is recorded
  // as a failure with path and body, but the function goes on, so the caller's own comparison
  // still runs.
  json Data(const std::string& path) {
    SimDaemon::Answer a = Do("GET", path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.Json()["data"];
  }
  // Whether the manager's configuration was written since the last ClearCalls.
  bool Written() const {
    // Given a list of names, Functions returns only the calls to those, so a non-empty result
    // means a changed value or profile list, a reload or a save. Plain reads are left out because
    // a refused request may have needed them.
    return !zrb_.Functions({"zrb_dyn_conf_mod", "zrb_dyn_conf_update_profile_list", "zrb_control_reload",
                            "zrb_dyn_conf_save"})
                .empty();
  }
};

// The list serves as the reference: the narrower routes have to return exactly the parts found in
// it or in the full settings.
TEST_F(NetworkEthernetTest, ListsAndReadsThePorts) {
  SimDaemon::Answer list = Do("GET", "");
  ASSERT_EQ(list.status, 200) << list.body;
  json ports = list.Json();
  EXPECT_EQ(ports["count"], 2);
  EXPECT_EQ(ports["data"][0]["name"], "LAN1");
  EXPECT_EQ(ports["data"][0]["deviceName"], "eth0");
  EXPECT_EQ(ports["data"][1]["name"], "LAN2");
  EXPECT_EQ(ports["data"][1]["deviceName"], "eth1");
  // The raw text is compared because parsing loses the order of members: nlohmann's json sorts its
  // keys. The ten characters show that "count" is written first.
  EXPECT_EQ(list.body.substr(0, 10), R"({"count":2)");
  EXPECT_EQ(Data("/LAN2"), ports["data"][1]);

  json settings = Data("/LAN2/settings");
  EXPECT_EQ(settings["networkType"], "lan");
  EXPECT_EQ(settings["profileFailoverPriority"], json({"Profile-1"}));
  // The query value is matched as written: dhcpserver selects the dhcpServer member, while
  // DHCPServer is refused in the last test.
  EXPECT_EQ(Data("/LAN2/settings?field=dhcpserver"), settings["dhcpServer"]);
  EXPECT_EQ(Data("/LAN2/settings?field=profiles"), settings["profiles"]);
  EXPECT_EQ(Data("/LAN2/settings/profiles/Profile-1"), settings["profiles"][0]);
  EXPECT_EQ(Data("/LAN1/iostate"), json({{"state", "enabled"}, {"supported", true}}));

  // What is missing decides the status of a read: an unknown profile on a known port gives 500, an
  // unknown port 404. Changes to the settings or profiles of an unknown port answer 400 instead,
  // as the last test shows.
  SimDaemon::Answer missing = Do("GET", "/LAN2/settings/profiles/Profile-9");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.Json(), Error(500, "profile Profile-9 not found"));
  // A port the connection manager does not list: 404, not the tool's failure.
  for (const char* path : {"/LAN9", "/LAN9/settings", "/LAN9/settings/profiles", "/LAN9/settings/profiles/Profile-1",
                           "/LAN9/iostate"}) {
    EXPECT_EQ(Do("GET", path).Json(), Error(404, "interface LAN9 not found")) << path;
  }
  // Unlike those changes, a write to the port state answers 404, as the reads do.
  EXPECT_EQ(Do("PUT", "/LAN9/iostate", R"({"state":"disabled"})").Json(), Error(404, "interface LAN9 not found"));
}

// Profile-2 is created, put first in the priority, edited twice and deleted, which leaves
// Profile-1 as the only one for the last two refusals. A step moved elsewhere would meet a
// different set of profiles.
TEST_F(NetworkEthernetTest, ProfileLifeCycleIsAudited) {
  // Create.
  SimDaemon::Answer created = Do("POST", "/LAN1/settings/profiles",
                                 R"({"name":"Profile-2","ipMethod":"ipv4",)"
                                 R"("ipv4":{"method":"static","address":"10.0.0.5","netmask":"255.255.255.0"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.Json()["data"]["name"], "Profile-2");
  EXPECT_EQ(created.Json()["data"]["ipv4"]["address"], "10.0.0.5");
  auto [message, detail] = LastAudit();
  EXPECT_EQ(message, "Ethernet \"LAN1\" profile \"Profile-2\" created.");
  // For profiles the recorded uri drops the API prefix and also the settings segment: a POST to
  // /LAN1/settings/profiles is recorded under LAN1/profiles. A change of the settings themselves
  // keeps that segment.
  EXPECT_EQ(detail["uri"], "/device/network/ethernets/LAN1/profiles");
  EXPECT_EQ(detail["profile"]["name"], "Profile-2");
  EXPECT_EQ(detail["profile"]["ipv4"]["gateway"], nullptr);  // not given

  SimDaemon::Answer again = Do("POST", "/LAN1/settings/profiles", R"({"name":"Profile-2"})");
  EXPECT_EQ(again.Json(), Error(400, "profile Profile-2 already exists"));

  // Settings: the priority list as written, the DHCP server as "changed".
  SimDaemon::Answer patched = Do("PATCH", "/LAN1/settings",
                                 R"({"networkType":"lan","profileFailoverPriority":["Profile-2","1"],)"
                                 R"("dhcpServer":{"enabled":true}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.Json()["data"]["networkType"], "lan");
  // The request mixed a full name with a bare number. The answer gives full names for both, while
  // the record below holds the numbers 2 and 1.
  EXPECT_EQ(patched.Json()["data"]["profileFailoverPriority"], json({"Profile-2", "Profile-1"}));
  EXPECT_EQ(patched.Json()["data"]["dhcpServer"]["enabled"], true);
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "Ethernet \"LAN1\" configuration changed.");
  EXPECT_EQ(detail, json({{"uri", "/device/network/ethernets/LAN1/settings"},
                          {"networkType", "lan"},
                          {"profileFailoverPriority", {"2", "1"}},
                          {"dhcpServer", "changed"}}));

  // The profiles come in the order of the priority just set, not by number, so Profile-2 is first.
  json profiles = Data("/LAN1/settings/profiles");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0]["name"], "Profile-2");
  EXPECT_EQ(profiles[1]["name"], "Profile-1");

  // The path names the profile, whatever the body says.
  SimDaemon::Answer one = Do("PATCH", "/LAN1/settings/profiles/Profile-2",
                             R"({"name":"Profile-9","ipv4":{"address":"10.0.0.6"}})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json()["data"]["name"], "Profile-2");
  EXPECT_EQ(one.Json()["data"]["ipv4"]["address"], "10.0.0.6");
  // The empty string stands for a key that is not there: nothing was stored under the name given
  // in the body.
  EXPECT_EQ(zrb_.Dynamic("LAN1", "Profile-9", "ipv4-address"), "");
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "Ethernet \"LAN1\" profile \"Profile-2\" updated.");
  EXPECT_EQ(detail["uri"], "/device/network/ethernets/LAN1/profiles/Profile-2");
  EXPECT_EQ(detail["profile"]["name"], "Profile-2");

  SimDaemon::Answer list = Do("PATCH", "/LAN1/settings/profiles",
                              R"([{"name":"Profile-1","connectivityCheck":{"interval":15}},{"name":"Profile-2"}])");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["count"], 2);
  // This answer follows the order of the request, so index 0 is Profile-1 although the priority
  // starts with Profile-2.
  EXPECT_EQ(list.Json()["data"][0]["connectivityCheck"]["interval"], 15);
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "Ethernet \"LAN1\" profiles updated.");
  EXPECT_EQ(detail["uri"], "/device/network/ethernets/LAN1/profiles");
  EXPECT_EQ(detail["profiles"].size(), 2u);

  // Delete: an unknown profile is refused, the last one too.
  EXPECT_EQ(Do("DELETE", "/LAN1/settings/profiles/Profile-7").Json(), Error(400, "profile Profile-7 does not exist"));
  SimDaemon::Answer del = Do("DELETE", "/LAN1/settings/profiles/Profile-2");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.Json(), json({{"message", "profile deleted successfully"}}));
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "Ethernet \"LAN1\" profile \"Profile-2\" deleted.");
  EXPECT_EQ(detail, json({{"uri", "/device/network/ethernets/LAN1/profiles/Profile-2"}, {"profileName", "Profile-2"}}));
  EXPECT_EQ(Do("DELETE", "/LAN1/settings/profiles/Profile-1").Json(), Error(400, "cannot delete the last profile"));
  // With one profile left, that rule comes before the look-up of the name: Profile-7 does not
  // exist, yet the answer is no longer the one it got above.
  EXPECT_EQ(Do("DELETE", "/LAN1/settings/profiles/Profile-7").Json(), Error(400, "cannot delete the last profile"));
}

// Follows the lease time of LAN2 from 86400 over 7200 to 600, comparing the pending value with the
// one in force after each request.
TEST_F(NetworkEthernetTest, ImmediateOnlyWhenExactlyTrue) {
  zrb_.ClearCalls();
  // "True" with a capital is no error. The request succeeds and the value is merely left pending,
  // as it would be without the parameter.
  ASSERT_EQ(Do("PATCH", "/LAN2/settings?immediate=True", R"({"dhcpServer":{"ipLeaseTime":"7200"}})").status, 200);
  EXPECT_EQ(zrb_.Dynamic("LAN2", "Interface", "dhcp-server.ip-lease-time"), "7200");
  EXPECT_EQ(zrb_.Applied("LAN2", "Interface", "dhcp-server.ip-lease-time"), "86400");
  EXPECT_THAT(zrb_.Functions(), Not(Contains("zrb_control_reload")));
  EXPECT_EQ(Data("/LAN2/settings?field=dhcpserver")["ipLeaseTime"], "7200");  // reads show the pending change

  // The apply route lies outside this fixture's base path, so the daemon is called directly and
  // not through Do.
  ASSERT_EQ(daemon_.Do("POST", "/api/v1/device/network/apply").status, 200);
  EXPECT_EQ(zrb_.Applied("LAN2", "Interface", "dhcp-server.ip-lease-time"), "7200");

  ASSERT_EQ(Do("PATCH", "/LAN2/settings?immediate=true", R"({"dhcpServer":{"ipLeaseTime":"600"}})").status, 200);
  EXPECT_EQ(zrb_.Applied("LAN2", "Interface", "dhcp-server.ip-lease-time"), "600");
  // An immediate write is stored as well as applied, with no separate save.
  EXPECT_THAT(dev_.ReadFile("/etc/orvel/OrvelConnectionManager/interfaces/LAN2.conf"),
              ::testing::HasSubstr("dhcp-server.ip-lease-time=600\n"));
}

// LAN1 has a port state that can be switched and LAN2 has none, so the two ports cover both
// outcomes.
TEST_F(NetworkEthernetTest, IOState) {
  SimDaemon::Answer a = Do("PUT", "/LAN1/iostate", R"({"state":"disabled"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json(), json({{"message", "Please reboot the device to take effect"}}));
  EXPECT_EQ(Data("/LAN1/iostate")["state"], "disabled");
  auto [message, detail] = LastAudit();
  EXPECT_EQ(message, "Ethernet \"LAN1\" iostate configuration changed");
  // The record repeats the request and not the port: supported is false because the body left it
  // out, although a read of LAN1 reports true.
  EXPECT_EQ(detail, json({{"uri", "/device/network/ethernets/LAN1/iostate"}, {"state", "disabled"}, {"supported", false}}));

  // An empty state reads the port, changes nothing and is still recorded.
  const size_t calls = dev_.Calls().size();
  ASSERT_EQ(Do("PUT", "/LAN1/iostate", R"({"state":"","supported":true})").status, 200);
  // The one extra call is the read of the port; setting the state would add another.
  EXPECT_EQ(dev_.Calls().size(), calls + 1);
  // The value true, taken from this request, also shows that the record is a new one, since the
  // record before it holds false.
  EXPECT_EQ(LastAudit().second["supported"], true);

  // The port exists but cannot do this, hence 500 and not the 404 of an unknown port.
  EXPECT_EQ(Do("PUT", "/LAN2/iostate", R"({"state":"enabled"})").Json(),
            Error(500, "iostate is not supported for LAN2"));
}

// Each request fault answers 400 and writes nothing; the first ones run no command at all.
TEST_F(NetworkEthernetTest, RefusalsWriteNothing) {
  // no_command comes last and defaults to false, so rows may leave it out. Those are the rows
  // whose fault shows only against the connection manager's data: which ports and profiles exist,
  // or the stored profile that a PATCH starts from.
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
    bool no_command = false;
  };
  // One character over the limit of 32. The parentheses matter: with braces this would be a string
  // of two characters.
  const std::string long_name(33, 'a');
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. An index in a message
  // counts from 0 and names the first bad entry: in ["1","7"] the "1" exists, so the fault is at
  // [1]. "1,5" is refused as a single entry, since a comma does not separate profiles. WiFi1 and
  // Cellular1 are known to the manager but are no Ethernet ports, so they get the same "not found"
  // as LAN9.
  const Case cases[] = {
      {"GET", "/LAN1/settings?field=DHCPServer", "", 400, "Invalid field, only dhcpserver and profiles are allowed",
       true},
      {"GET", "/" + long_name, "", 400, kNameRule, true},
      {"PATCH", "/" + long_name + "/settings", R"({"networkType":"wan"})", 400, kNameRule, true},
      {"GET", "/-h/settings", "", 400, kNameRule, true},
      {"PATCH", "/LAN1/settings", "", 400, "EOF", true},
      {"PATCH", "/LAN1/settings", R"({"networkType":"manual"})", 400,
       "Key: 'Settings.NetworkType' Error:Field validation for 'NetworkType' failed on the 'oneof' tag", true},
      {"PATCH", "/LAN1/settings", R"({"dhcpServer":{"ipLeaseStart":"10.0.0.300"}})", 400,
       "Key: 'Settings.DHCPServer.IPLeaseStart' Error:Field validation for 'IPLeaseStart' failed on the 'ipv4' tag",
       true},
      {"PATCH", "/LAN1/settings", R"({"profiles":[{"name":"Interface"}]})", 400, kProfileNameRule, true},
      {"PATCH", "/LAN1/settings", R"({"profileFailoverPriority":["1,5"]})", 400, kProfileNameRule, true},
      {"PATCH", "/LAN1/settings/profiles", R"([{"name":"Profile-1"},{"name":"Profile-1","ipMethod":"ip"}])", 400,
       "Key: '[1].IPMethod' Error:Field validation for 'IPMethod' failed on the 'oneof' tag", true},
      {"POST", "/LAN1/settings/profiles", R"({"name":"Profile-3","ipv4":{"address":"x"}})", 400,
       "Key: 'Profile.IPv4.Address' Error:Field validation for 'Address' failed on the 'ipv4' tag", true},
      {"POST", "/LAN1/settings/profiles", R"({"name":"Interface"})", 400, kProfileNameRule, true},
      {"POST", "/LAN1/settings/profiles", R"({"name":"-h"})", 400, kNameRule, true},
      {"PUT", "/LAN1/iostate", R"({"state":"on"})", 400,
       "Key: 'IOState.State' Error:Field validation for 'State' failed on the 'oneof' tag", true},
      // A lease time is a whole number of seconds the connection manager can hold, and so
      // are the connectivity check's numbers.
      {"PATCH", "/LAN1/settings", R"({"dhcpServer":{"ipLeaseTime":"abc"}})", 400,
       "Key: 'Settings.DHCPServer.IPLeaseTime' Error:Field validation for 'IPLeaseTime' failed on the 'seconds' tag",
       true},
      {"PATCH", "/LAN1/settings", R"({"dhcpServer":{"ipLeaseTime":"-5"}})", 400,
       "Key: 'Settings.DHCPServer.IPLeaseTime' Error:Field validation for 'IPLeaseTime' failed on the 'seconds' tag",
       true},
      {"PATCH", "/LAN1/settings", R"({"dhcpServer":{"ipLeaseTime":"4294967296"}})", 400,
       "Key: 'Settings.DHCPServer.IPLeaseTime' Error:Field validation for 'IPLeaseTime' failed on the 'seconds' tag",
       true},
      {"PATCH", "/LAN1/settings/profiles/Profile-1", R"({"connectivityCheck":{"interval":9999999999}})", 400,
       "Key: 'Profile.ConnectivityCheck.Interval' Error:Field validation for 'Interval' failed on the 'max' tag"},
      // A priority names profiles the port has: one that names none would leave the
      // port's only profile inactive; and so do the profiles a write changes.
      {"PATCH", "/LAN1/settings", R"({"profileFailoverPriority":["Profile-99"]})", 400,
       "Key: 'Settings.ProfileFailoverPriority[0]' Error:Field validation for 'ProfileFailoverPriority[0]' failed on "
       "the 'profile' tag"},
      {"PATCH", "/LAN1/settings", R"({"networkType":"wan","profileFailoverPriority":["1","7"]})", 400,
       "Key: 'Settings.ProfileFailoverPriority[1]' Error:Field validation for 'ProfileFailoverPriority[1]' failed on "
       "the 'profile' tag"},
      {"PATCH", "/LAN1/settings", R"({"networkType":"wan","profiles":[{"name":"Profile-7"}]})", 400,
       "profile Profile-7 does not exist: profile Profile-7 not found"},
      {"PATCH", "/LAN1/settings/profiles", R"([{"name":"Profile-1"},{"name":"Profile-9"}])", 400,
       "profile Profile-9 does not exist: profile Profile-9 not found"},
      {"PATCH", "/LAN9/settings", R"({"networkType":"wan"})", 400, "interface LAN9 not found"},
      {"PATCH", "/WiFi1/settings", R"({"networkType":"wan"})", 400, "interface WiFi1 not found"},
      {"POST", "/LAN9/settings/profiles", R"({"name":"Profile-3"})", 400, "interface LAN9 not found"},
      {"PATCH", "/LAN9/settings/profiles/Profile-1", R"({})", 400, "interface LAN9 not found"},
      {"DELETE", "/Cellular1/settings/profiles/Profile-1", "", 400, "interface Cellular1 not found"},
  };
  // Taken before the loop, so that one comparison at the end covers all the rows.
  const size_t audits = daemon_.Audits().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Without this, calls made for one row would count against the next, both in Written and in
    // the check for no command.
    zrb_.ClearCalls();
    const size_t tool_calls = dev_.Calls().size();
    SimDaemon::Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Json(), Error(c.status, c.message));
    // Has to be checked inside the loop, because the next row clears the log.
    EXPECT_FALSE(Written());
    if (c.no_command) {
      // Also rules out reads, which Written does not look at.
      EXPECT_THAT(zrb_.Calls(), IsEmpty());
      EXPECT_EQ(dev_.Calls().size(), tool_calls);
    }
  }
  EXPECT_EQ(daemon_.Audits().size(), audits);
  // Several rows pair a valid networkType with a faulty second member. The list of WAN interfaces
  // has to come out whole, with no part of such a request carried out.
  EXPECT_EQ(zrb_.Dynamic("OrvelConnectionManager", "WAN", "failover.interface.priority"), "LAN1,WiFi1,Cellular1");
}

}  // namespace
}  // namespace orvel::e2e
