// The route provider: building the list, and checking names before anything is written,
// against the real ov-connect-mgmt on the simulated connection manager.
#include "orvel-edge/pkg/osi/device/network/route/krt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::osi::network::route {
namespace {

using nlohmann::json;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDevice;
using ::testing::IsEmpty;

TEST(RouteListTest, DefaultRouteIsTheLastCarrierAndTheListIsByPriority) {
  EXPECT_EQ(ToJson(toInfo({})).dump(), R"({"defaultRoute":null,"routeList":null})");
  // WiFi1 and LAN1 both carry the default route, and LAN1 wins as the later one. The priorities 2,
  // 3, 1 come out as 1, 2, 3.
  Info info = toInfo({{"WiFi1", "WiFi", "WAN", 2, true},
                      {"Cellular1", "Modem", "WAN", 3, false},
                      {"LAN1", "Ethernet", "WAN", 1, true}});
  EXPECT_EQ(ToJson(info).dump(),
            R"({"defaultRoute":{"name":"LAN1","deviceType":"Ethernet","priority":1},)"
            R"("routeList":[{"name":"LAN1","deviceType":"Ethernet","priority":1},)"
            R"({"name":"WiFi1","deviceType":"WiFi","priority":2},{"name":"Cellular1","deviceType":"Modem","priority":3}]})");
  // Without a carrier the default route is null although the list has an entry.
  EXPECT_EQ(ToJson(toInfo({{"LAN2", "Ethernet", "WAN", 1, false}}))["defaultRoute"], nullptr);
}

TEST(RouteProviderTest, UnknownNamesWriteNothing) {
  SimDevice dev;
  SimConnectionManager zrb(dev);
  zrb.State();
  KRT3Provider provider;
  // An unknown name, an empty one and one in the wrong case: matching is exact. Each follows the
  // valid LAN1, so a provider that wrote names as it checked them would be caught.
  for (const std::string& name : {std::string("LAN9"), std::string(""), std::string("lan1")}) {
    // Drops the calls of the previous round, so that the check for writes covers this name alone.
    zrb.ClearCalls();
    Status st = provider.SetSettings({.RouteList = std::vector<std::string>{"LAN1", name}}, true);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrRouteInterfaceNotFound));
    EXPECT_EQ(st.error().message(), "route interface not found: interface " + name + " not found");
    EXPECT_THAT(zrb.CallsOf("zrb_dyn_conf_mod"), IsEmpty());
  }

  // With the interfaces gone, an empty list has no name that could fail, so the error can come
  // only from the check for an empty interface listing.
  zrb.Edit([](json& st) { st["interfaces"] = json::array(); });
  Status none = provider.SetSettings({.RouteList = std::vector<std::string>{}}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no ZRB interfaces found");
}

}  // namespace
}  // namespace orvel::edge::osi::network::route
