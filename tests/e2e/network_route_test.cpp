// The WAN route list in the real daemon on a simulated device: the connection manager's
// live view, and the configured failover order, over the daemon's socket with the real
// ov-connect-mgmt on the simulated connection manager.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/network_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using platform::testutil::SimDaemon;
using ::testing::IsEmpty;

// Drives the WAN route list over the daemon's socket and compares whole answer bodies as text, so
// the order of the JSON members counts. Two copies of the connection manager's configuration
// matter here. A PUT to the settings path changes the dynamic copy, which the settings answer and
// Main read, while the live view on the bare path follows the applied copy. The two meet again
// through a POST to apply, or at once when the PUT carries "?immediate=true".
class NetworkRouteTest : public NetworkDaemonTest {
 protected:
  // The query is appended as it stands, so it is either empty or starts with its own "?". The
  // request bypasses the fixture's Do and carries no user header.
  SimDaemon::Answer Put(const std::string& query, const std::string& body) {
    return daemon_.Do("PUT", "/api/v1/device/network/route/settings" + query, body);
  }
  // The answer's body as sent (members in the daemon's order).
  std::string Body(const std::string& path) {
    SimDaemon::Answer a = daemon_.Do("GET", "/api/v1/device/network/route" + path);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
    // return void. After a wrong status the body is still returned, and Get then tries to parse
    // it.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }
  json Get(const std::string& path) { return json::parse(Body(path)); }
  // Reads what is stored for the next apply, not what is in effect; zrb_.Applied gives the latter.
  std::string Main(const std::string& group, const std::string& key) const {
    return zrb_.Dynamic("OrvelConnectionManager", group, key);
  }
};

TEST_F(NetworkRouteTest, LiveViewAndConfiguredOrder) {
  EXPECT_EQ(Body(""),
            R"({"data":{"defaultRoute":{"name":"LAN1","deviceType":"Ethernet","priority":1},)"
            R"("routeList":[{"name":"LAN1","deviceType":"Ethernet","priority":1},)"
            R"({"name":"WiFi1","deviceType":"WiFi","priority":2},{"name":"Cellular1","deviceType":"Modem","priority":3}]}})");
  EXPECT_EQ(Body("/settings"), R"({"data":{"routeList":["LAN1","WiFi1","Cellular1"]}})");

  // A subset: the others leave the WAN list and read "none"; the live view changes only
  // with the apply.
  SimDaemon::Answer put = Put("", R"({"routeList":["LAN2","LAN1"]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"data":{"routeList":["LAN2","LAN1"]}})");
  // The names are joined with commas in the order of the request, so the list's order is the
  // failover order.
  EXPECT_EQ(Main("WAN", "failover.interface.priority"), "LAN2,LAN1");
  // WiFi1 and Cellular1, left out of the request, are not moved to the standalone list.
  EXPECT_EQ(Main("LAN", "standalone.interface.list"), "");
  EXPECT_EQ(daemon_.Do("GET", "/api/v1/device/network/ethernets/LAN2/settings").Json()["data"]["networkType"], "wan");
  EXPECT_EQ(Get("")["data"]["routeList"][0]["name"], "LAN1");

  ASSERT_EQ(daemon_.Do("POST", "/api/v1/device/network/apply").status, 200);
  // Priorities count from 1 in list order, so LAN2 now has 1 and LAN1 has 2. The default route is
  // still LAN1: it is not simply the first entry of the list.
  EXPECT_EQ(Body(""),
            R"({"data":{"defaultRoute":{"name":"LAN1","deviceType":"Ethernet","priority":2},)"
            R"("routeList":[{"name":"LAN2","deviceType":"Ethernet","priority":1},)"
            R"({"name":"LAN1","deviceType":"Ethernet","priority":2}]}})");

  // No audit record for the route list; apply posted one.
  ASSERT_FALSE(daemon_.Audits().empty());
  // The PUT above succeeded too, so a count of one shows that only the apply was recorded.
  EXPECT_EQ(daemon_.Audits().size(), 1u);
  EXPECT_EQ(daemon_.Audits(1)[0]["message"], "Apply network configuration");
}

TEST_F(NetworkRouteTest, NoWANInterface) {
  // Only the applied copy is emptied first, which is enough to turn both members of the live view
  // into null. The settings answer needs the second edit, of the dynamic copy, and then gives an
  // empty list instead of null.
  zrb_.Edit([](json& st) {
    json& main = st["config"]["applied"]["OrvelConnectionManager"];
    main["WAN"]["failover.interface.priority"] = "";
  });
  EXPECT_EQ(Body(""), R"({"data":{"defaultRoute":null,"routeList":null}})");
  zrb_.Edit([](json& st) { st["config"]["dynamic"]["OrvelConnectionManager"]["WAN"]["failover.interface.priority"] = ""; });
  EXPECT_EQ(Body("/settings"), R"({"data":{"routeList":[]}})");
}

TEST_F(NetworkRouteTest, PutRefusalsAndEmptyList) {
  const std::string required =
      R"({"error":{"code":400,"message":"Key: 'Settings.RouteList' Error:Field validation for 'RouteList' failed on the 'required' tag"}})";
  struct Case {
    std::string query, body;
    int status;
    std::string answer;
  };
  // A missing list and a null list fail alike, but an empty list is accepted: the last row answers
  // 200 with the order already configured, even with "?immediate=true".
  const Case cases[] = {
      {"", "{}", 400, required},
      {"", R"({"routeList":null})", 400, required},
      {"", "", 400, R"({"error":{"code":400,"message":"EOF"}})"},
      {"", R"({"routeList":"LAN1"})", 400,
       R"-({"error":{"code":400,"message":"json: cannot read a text into field Settings.routeList (a list of texts)"}})-"},
      {"", R"({"routeList":["LAN1","WiFi1","LAN1"]})", 400,
       R"({"error":{"code":400,"message":"duplicate route interface: LAN1"}})"},
      {"", R"({"routeList":["LAN1","LAN9"]})", 400,
       R"({"error":{"code":400,"message":"route interface not found: interface LAN9 not found"}})"},
      {"", R"({"routeList":[""]})", 400,
       R"({"error":{"code":400,"message":"route interface not found: interface  not found"}})"},
      {"?immediate=true", R"({"routeList":[]})", 200, R"({"data":{"routeList":["LAN1","WiFi1","Cellular1"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body);
    // Cleared for each row, so the check below sees the calls of this one request.
    zrb_.ClearCalls();
    SimDaemon::Answer a = Put(c.query, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    // Holds for the accepted empty list as well, which must not reach the configuration call.
    EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_mod"), IsEmpty());
  }
  EXPECT_EQ(Main("WAN", "failover.interface.priority"), "LAN1,WiFi1,Cellular1");

  // "True" is not "true": nothing takes effect before the apply.
  zrb_.ClearCalls();
  ASSERT_EQ(Put("?immediate=True", R"({"routeList":["WiFi1"]})").status, 200);
  EXPECT_EQ(zrb_.Applied("OrvelConnectionManager", "WAN", "failover.interface.priority"), "LAN1,WiFi1,Cellular1");
  // The exact spelling "true" applies within the request: the applied list goes from the three
  // default names straight to Cellular1, and the WiFi1 order stored just before never takes
  // effect.
  ASSERT_EQ(Put("?immediate=true", R"({"routeList":["Cellular1"]})").status, 200);
  EXPECT_EQ(zrb_.Applied("OrvelConnectionManager", "WAN", "failover.interface.priority"), "Cellular1");
}

}  // namespace
}  // namespace orvel::e2e
