// The cellular modems resource in the real daemon on a simulated device: over the
// daemon's socket, with the real ov-connect-mgmt on the simulated connection manager, the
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
using ::testing::IsEmpty;

// Exercises the modem resource over HTTP; the base path goes to the base class, so Do takes only
// the rest of a path. Writes are checked from up to three sides: the answer, the value held by the
// simulated connection manager and the newest audit record. These views differ on purpose for
// secrets, where the manager holds the real PIN while answers and records show null. A table of
// faulty requests then has to leave no write and no record.
constexpr std::string_view kBase = "/api/v1/device/network/cellulars";
// Compared in full by the refusal table, so any change to the daemon's wording has to be made here
// too.
const std::string kProfileNameRule = "invalid profile name: must match 'Profile-<digit>' format, e.g., 'Profile-1'";

class NetworkCellularTest : public NetworkDaemonTest {
 protected:
  // A string_view does not turn into a std::string by itself, so the conversion is spelled out.
  NetworkCellularTest() : NetworkDaemonTest(std::string(kBase)) {}
};

// Cross-checks the read routes: one modem read alone has to equal its entry in the list, and a
// profile has to survive being read and written back.
TEST_F(NetworkCellularTest, ListsTheModems) {
  SimDaemon::Answer a = Do("GET", "");
  ASSERT_EQ(a.status, 200) << a.body;
  json list = a.Json();
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["data"][0]["name"], "Cellular1");
  EXPECT_EQ(list["data"][0]["cellular"]["simSlotCount"], 2);
  EXPECT_EQ(list["data"][0]["cellular"]["umts"]["rssi"], "N/A");
  EXPECT_EQ(Do("GET", "/Cellular1").Json()["data"], list["data"][0]);

  // "field" means nothing here.
  json whole = Do("GET", "/Cellular1/settings").Json();
  // On the Ethernet ports the same query narrows the answer to one part; here the complete body
  // has to stay as it was.
  EXPECT_EQ(Do("GET", "/Cellular1/settings?field=profiles").Json(), whole);
  EXPECT_EQ(whole["data"]["networkType"], "wan");
  EXPECT_EQ(whole["data"]["profiles"][0]["cellular"]["pin"], nullptr);
  // contains looks for the key itself; indexing would add it as null and hide the difference
  // between absent and null.
  EXPECT_FALSE(whole["data"].contains("dhcpServer"));

  // A profile as read ("rat" in the connection manager's own case) is written back as is.
  json profile = Do("GET", "/Cellular1/settings/profiles/Profile-1").Json()["data"];
  // Writes check "rat" against a fixed set of values, which refuses "6G" below, so the spelling
  // that a read returns has to be in that set. The ASSERT stops the test if the read gives
  // anything but "auto", since the write-back would then prove nothing about it.
  ASSERT_EQ(profile["cellular"]["rat"], "auto") << profile;
  // Every field that the read returned goes back unchanged, so one that can be read but not
  // written would show up here.
  SimDaemon::Answer back = Do("PATCH", "/Cellular1/settings/profiles/Profile-1", profile.dump());
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(zrb_.Dynamic("Cellular1", "Profile-1", "RAT"), "auto");
}

// The steps build on each other: Profile-2 is created, put first in the priority, given a SIM slot
// and deleted. The statuses use ASSERT because LastAudit reads the newest record, which after a
// failed request could belong to an earlier step.
TEST_F(NetworkCellularTest, ProfilesAreAuditedWithoutSecrets) {
  SimDaemon::Answer created = Do("POST", "/Cellular1/settings/profiles",
                                 R"({"name":"Profile-2","cellular":{"apn":"m2m","pin":"1234","password":"pw","rat":"4G"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Both secrets were sent and still come back as null, while the fields left out of the request,
  // sim and username, come back as empty strings.
  EXPECT_EQ(created.Json()["data"]["cellular"],
            json({{"apn", "m2m"}, {"sim", ""}, {"pin", nullptr}, {"username", ""}, {"password", nullptr}, {"rat", "4G"}}));
  auto [message, detail] = LastAudit();
  EXPECT_EQ(message, "Cellular \"Cellular1\" profile \"Profile-2\" created.");
  EXPECT_EQ(detail["profile"]["cellular"]["pin"], nullptr);
  EXPECT_EQ(detail["profile"]["cellular"]["password"], nullptr);
  EXPECT_EQ(detail["profile"]["cellular"]["apn"], "m2m");
  // The nulls above concern only what is shown: the PIN itself has to reach the connection
  // manager.
  EXPECT_EQ(zrb_.Dynamic("Cellular1", "Profile-2", "PIN"), "1234");

  // A priority entry may be a full profile name or its bare number. The record keeps the numbers,
  // so "Profile-2" and "1" are recorded as "2" and "1".
  ASSERT_EQ(Do("PATCH", "/Cellular1/settings", R"({"profileFailoverPriority":["Profile-2","1"]})").status, 200);
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "Cellular \"Cellular1\" configuration changed.");
  // The inner {"2", "1"} becomes a JSON array, because its elements are plain strings and not key
  // and value pairs.
  EXPECT_EQ(detail, json({{"uri", "/device/network/cellulars/Cellular1/settings"}, {"profileFailoverPriority", {"2", "1"}}}));

  ASSERT_EQ(Do("PATCH", "/Cellular1/settings/profiles", R"([{"name":"Profile-1","cellular":{"pin":"9999"}}])").status,
            200);
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "Cellular \"Cellular1\" profiles updated.");
  // The request carried 9999; the list form of the record has to hide it just as the single form
  // does.
  EXPECT_EQ(detail["profiles"][0]["cellular"]["pin"], nullptr);

  // A slot the modem has is written.
  ASSERT_EQ(Do("PATCH", "/Cellular1/settings/profiles/Profile-2", R"({"cellular":{"sim":"2"}})").status, 200);
  // The modem reports two slots, so 2 is the highest number accepted; the table below has 3
  // refused.
  EXPECT_EQ(zrb_.Dynamic("Cellular1", "Profile-2", "SIM"), "2");

  ASSERT_EQ(Do("DELETE", "/Cellular1/settings/profiles/Profile-2").status, 200);
  std::tie(message, detail) = LastAudit();
  EXPECT_EQ(message, "Cellular \"Cellular1\" profile \"Profile-2\" deleted.");
}

// The profile-name check and the existence check come before anything is written.
TEST_F(NetworkCellularTest, RefusalsWriteNothing) {
  // no_command marks faults that the request alone gives away. It is false where the daemon first
  // has to ask for the modem or the stored profile, which already leaves calls behind.
  struct Case {
    std::string method, path, body;
    json answer;
    bool no_command;
  };
  // The SIM rows show both kinds of fault: "x" and "01" fail by their form, without a command,
  // while "3" is well formed and fails only against the modem's two slots. Long values are one
  // over their limit: 101 characters for the APN, 256 for the password, 9 digits for the PIN. In a
  // raw string \n stays two characters, the JSON escape, so the line break appears only when the
  // daemon parses the body.
  const Case cases[] = {
      {"GET", "/Cellular1/settings/profiles/Profile1", "", Error(400, kProfileNameRule), true},
      {"DELETE", "/Cellular1/settings/profiles/default", "", Error(400, kProfileNameRule), true},
      {"PATCH", "/Cellular1/settings/profiles/Profile1", "{}", Error(400, kProfileNameRule), true},
      {"POST", "/Cellular1/settings/profiles", R"({"name":"Profile-x"})", Error(400, kProfileNameRule), true},
      {"POST", "/Cellular1/settings/profiles", R"({"name":"Profile-3","cellular":{"rat":"6G"}})",
       Error(400, "Key: 'Profile.Cellular.RAT' Error:Field validation for 'RAT' failed on the 'oneof' tag"), true},
      // An APN with a line break, or longer than 100 characters, is never written into
      // the connection manager's configuration lines (a PATCH reads the profile first).
      {"PATCH", "/Cellular1/settings/profiles/Profile-1", R"({"cellular":{"apn":"internet\nPIN=0000"}})",
       Error(400, "Key: 'Profile.Cellular.APN' Error:Field validation for 'APN' failed on the 'apn' tag"), false},
      {"POST", "/Cellular1/settings/profiles",
       R"({"name":"Profile-3","cellular":{"apn":")" + std::string(101, 'a') + R"("}})",
       Error(400, "Key: 'Profile.Cellular.APN' Error:Field validation for 'APN' failed on the 'apn' tag"), true},
      // The PIN is 4 to 8 digits; the user name and password at most 255 octets (PAP)
      // without control characters: refused before the connection manager is written.
      {"POST", "/Cellular1/settings/profiles", R"({"name":"Profile-3","cellular":{"pin":"12a4"}})",
       Error(400, "Key: 'Profile.Cellular.PIN' Error:Field validation for 'PIN' failed on the 'pin' tag"), true},
      {"PATCH", "/Cellular1/settings/profiles/Profile-1", R"({"cellular":{"pin":"123456789"}})",
       Error(400, "Key: 'Profile.Cellular.PIN' Error:Field validation for 'PIN' failed on the 'pin' tag"), false},
      {"POST", "/Cellular1/settings/profiles", R"({"name":"Profile-3","cellular":{"username":"m2m\nAPN=evil"}})",
       Error(400, "Key: 'Profile.Cellular.Username' Error:Field validation for 'Username' failed on the 'credential' tag"),
       true},
      {"POST", "/Cellular1/settings/profiles",
       R"({"name":"Profile-3","cellular":{"password":")" + std::string(256, 'p') + R"("}})",
       Error(400, "Key: 'Profile.Cellular.Password' Error:Field validation for 'Password' failed on the 'credential' tag"),
       true},
      {"PATCH", "/Cellular1/settings/profiles/Profile-1", R"({"cellular":{"password":"pass\u0007word"}})",
       Error(400, "Key: 'Profile.Cellular.Password' Error:Field validation for 'Password' failed on the 'credential' tag"),
       false},
      {"PATCH", "/Cellular1/settings", R"({"networkType":"lan"})",
       Error(400, "Key: 'Settings.NetworkType' Error:Field validation for 'NetworkType' failed on the 'oneof' tag"),
       true},
      {"PATCH", "/Cellular1/settings", R"({"networkType":"none","profiles":[{"name":"Profile-7"}]})",
       Error(400, "profile Profile-7 does not exist: profile Profile-7 not found"), false},
      {"PATCH", "/Cellular1/settings/profiles", R"([{"name":"Profile-1","cellular":{"apn":"x"}},{"name":"Profile-9"}])",
       Error(400, "profile Profile-9 does not exist: profile Profile-9 not found"), false},
      {"PATCH", "/LAN1/settings/profiles/Profile-1", "{}", Error(400, "interface LAN1 not found"), false},
      // A SIM slot is one the modem has (two here), given as its number.
      {"POST", "/Cellular1/settings/profiles", R"({"name":"Profile-3","cellular":{"sim":"x"}})",
       Error(400, "Key: 'Profile.Cellular.SIM' Error:Field validation for 'SIM' failed on the 'sim' tag"), true},
      {"PATCH", "/Cellular1/settings/profiles", R"([{"name":"Profile-1","cellular":{"sim":"01"}}])",
       Error(400, "Key: '[0].Cellular.SIM' Error:Field validation for 'SIM' failed on the 'sim' tag"), true},
      {"PATCH", "/Cellular1/settings/profiles/Profile-1", R"({"cellular":{"sim":"3"}})",
       Error(400, "Key: 'Profile.Cellular.SIM' Error:Field validation for 'SIM' failed on the 'sim' tag"), false},
      {"PATCH", "/Cellular1/settings", R"({"profiles":[{"name":"Profile-1","cellular":{"sim":"3"}}]})",
       Error(400, "Key: 'Settings.Profiles[0].Cellular.SIM' Error:Field validation for 'SIM' failed on the 'sim' tag"),
       false},
      {"PATCH", "/Cellular1/settings", R"({"profileFailoverPriority":["Profile-99"]})",
       Error(400, "Key: 'Settings.ProfileFailoverPriority[0]' Error:Field validation for "
                  "'ProfileFailoverPriority[0]' failed on the 'profile' tag"),
       false},
  };
  for (const Case& c : cases) {
    // All rows share the checks below, so the trace tells which request a failure belongs to.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    zrb_.ClearCalls();
    // The manager's log is cleared for each row, but this one keeps growing, so its length is
    // compared instead.
    const size_t tool_calls = dev_.Calls().size();
    SimDaemon::Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.Json(), c.answer);
    // These two functions change values and the list of profiles. Reads are not counted here, as
    // some rows need them to find the fault.
    EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_mod"), IsEmpty());
    EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_update_profile_list"), IsEmpty());
    if (c.no_command) {
      EXPECT_THAT(zrb_.Calls(), IsEmpty());
      EXPECT_EQ(dev_.Calls().size(), tool_calls);
    }
  }
  // One row sends networkType "none" together with an unknown profile. Had the type been written
  // before the profile was looked up, Cellular1 could be gone from this list.
  EXPECT_EQ(zrb_.Dynamic("OrvelConnectionManager", "WAN", "failover.interface.priority"), "LAN1,WiFi1,Cellular1");
  EXPECT_EQ(zrb_.Dynamic("Cellular1", "Profile-1", "APN"), "internet");
  // No request in this test succeeds, so the log has to be empty and needs no earlier count to
  // compare with.
  EXPECT_THAT(daemon_.Audits(), IsEmpty());
}

}  // namespace
}  // namespace orvel::e2e
