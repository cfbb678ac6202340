// The bus side against a real dbus-daemon and the connection manager's bus service
// stand-in, which shows the simulated connection manager's fixture device (LAN1, LAN2,
// WiFi1, Cellular1).
#include "orvel-vrk-agent/internal/metrics/cmbus/cmbus.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/testing.h"
#include "orvel-vrk-agent/internal/metrics/cmbus/wan_config.h"
#include "platform/libzrb/zrb.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::agent::cmbus {
namespace {

using namespace std::chrono_literals;
using platform::testutil::PrivateBus;
using platform::testutil::SimCmBusService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr const char* kIface = "com.orvel.ConnectionManager.Interface";
constexpr const char* kModem = "com.orvel.ConnectionManager.Interface.Modem";

// The next change within `limit`; nullopt when none came.
std::optional<PropertiesChange> Next(CmBus& bus, std::chrono::milliseconds limit = 10s) {
  // NextChange has no time limit of its own, only a stop token, so a timer thread turns `limit`
  // into a stop request. The source is declared before the timer because the timer's destructor
  // joins a thread that still uses it.
  std::stop_source deadline;
  std::jthread timer([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends at the limit or when the jthread's destructor
    // requests a stop through `done`. A change that comes early therefore returns at once instead
    // of sitting out the 10 seconds.
    cv.wait_for(lock, done, limit, [] { return false; });
    deadline.request_stop();
  });
  auto r = bus.NextChange(deadline.get_token());
  // A timeout is a success holding nullopt; only an ended connection or similar error fails here,
  // and the caller then gets nullopt too.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

// Gives each test its own bus, simulated device, service and connected CmBus. Member order
// matters: zrb_ is built from dev_, bus_ from dir_'s path and cm_ from bus_, and destruction in
// reverse closes the client before the service and the bus go away.
class CmBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrb_.State();  // the fixture device
    ASSERT_TRUE(bus_.Start());
    // Connect takes the bus address from the environment, so this must come after the bus has
    // started and before Connect.
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str());
    ASSERT_TRUE(cm_.Start());
    auto b = CmBus::Connect();
    ASSERT_TRUE(b) << b.error().message();
    cm_bus_ = std::move(*b);
  }

  // LAN2 is left unwatched, which the test of unwanted signals relies on.
  void WatchAll() {
    ASSERT_TRUE(cm_bus_->WatchProperties(kManagerPath));
    for (const char* name : {"LAN1", "WiFi1", "Cellular1"}) ASSERT_TRUE(cm_bus_->WatchProperties(InterfacePath(name)));
  }

  platform::testutil::SimDevice dev_;
  platform::testutil::SimConnectionManager zrb_{dev_};
  testutil::ScratchDir dir_;
  PrivateBus bus_{{.dir = dir_.path()}};
  std::optional<testutil::ScopedEnv> env_;
  SimCmBusService cm_{bus_};
  std::unique_ptr<CmBus> cm_bus_;
};

// The LAN and WiFi rows are answered by the first interface asked, the Cellular1 rows only by the
// second attempt. LtePci stays the raw int32 -32768 here, because a read does not apply
// ConvertDBusInt16.
TEST_F(CmBusTest, ReadsInterfacePropertiesFallingBackToTheModemInterface) {
  struct Case {
    const char* iface;
    const char* property;
    Value want;
  };
  const Case cases[] = {
      {"LAN1", "IPV4PrimaryDNS", std::string("10.0.10.1")},
      {"LAN1", "IPV4SecondaryDNS", std::string("")},
      {"LAN1", "LinkDetected", true},
      {"LAN2", "ConnectionState", int32_t{2}},
      {"WiFi1", "Channel", uint32_t{6}},
      {"WiFi1", "SSID", std::string("plant-floor")},
      // A modem's object carries the Modem interface only.
      {"Cellular1", "IPV4PrimaryDNS", std::string("100.64.12.8")},
      {"Cellular1", "IPV6SecondaryDNS", std::string("")},
      {"Cellular1", "SimSlot", uint32_t{1}},
      {"Cellular1", "LtePci", int32_t{-32768}},
  };
  for (const Case& c : cases) {
    auto got = cm_bus_->GetInterfaceProperty(c.iface, c.property);
    ASSERT_TRUE(got) << c.iface << " " << c.property << ": " << got.error().message();
    // Variants are equal only when they hold the same alternative, so uint32 6 differs from int32
    // 6; the signature is printed because the text alone would look the same.
    EXPECT_EQ(*got, c.want) << c.iface << " " << c.property << ": " << Signature(*got) << " " << TextForm(*got);
  }
  for (const char* name : {"LAN1", "Cellular1"}) {
    auto network = cm_bus_->GetInterfaceProperty(name, "Network");
    ASSERT_TRUE(network) << network.error().message();
    EXPECT_TRUE(ExpectText(*network, "Network")) << name;
  }
}

// The outer message has the same form for every failure, so only the cause tells them apart.
// "LAN-1" and "LAN1/../LAN2" fail the path check on "-" and "." and no call is sent; the other
// rows fail on both interfaces and keep the second error.
TEST_F(CmBusTest, ReadFailuresNameThePropertyAndInterface) {
  struct Case {
    const char* iface;
    const char* property;
    const char* cause;
  };
  const Case cases[] = {
      {"LAN9", "Network", "org.freedesktop.DBus.Error.UnknownObject"},      // no such object
      {"LAN1", "NoSuchProperty", "org.freedesktop.DBus.Error.UnknownProperty"},
      {"LAN1", "SimSlot", "org.freedesktop.DBus.Error.UnknownProperty"},    // on neither interface
      {"LAN-1", "Network", "invalid object path /com/orvel/ConnectionManager/Interface/LAN-1"},
      {"LAN1/../LAN2", "Network", "invalid object path"},
  };
  for (const Case& c : cases) {
    auto got = cm_bus_->GetInterfaceProperty(c.iface, c.property);
    ASSERT_FALSE(got) << c.iface;
    EXPECT_EQ(got.error().message(), fmt::format("failed to get property {} for interface {}", c.property, c.iface));
    ASSERT_TRUE(got.error().cause());
    EXPECT_THAT(got.error().cause()->message(), HasSubstr(c.cause)) << c.iface << " " << c.property;
  }
}

TEST_F(CmBusTest, WrongTypesReachTheReaderAsTheirOwnType) {
  ASSERT_TRUE(cm_.SetProperty(InterfacePath("LAN1"), kIface, "IPV4PrimaryDNS", sdbus::Variant(int32_t{7})));
  // Polls until the read shows the new type, so the checks below do not depend on how soon the
  // service takes up the value.
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto v = cm_bus_->GetInterfaceProperty("LAN1", "IPV4PrimaryDNS");
    return v && Signature(*v) == "i";
  }));
  auto dns = cm_bus_->GetInterfaceProperty("LAN1", "IPV4PrimaryDNS");
  auto text = ExpectText(*dns, "IPV4PrimaryDNS");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "property IPV4PrimaryDNS is i, not a text");
}

TEST_F(CmBusTest, ChangesOfTheConnectionManagerArriveInOrder) {
  WatchAll();
  // Interface 0 of the simulated state is LAN1, and the signal carries just the property that was
  // edited.
  zrb_.Edit([](nlohmann::json& st) { st["interfaces"][0]["status"]["ipv4Address"] = "10.0.10.99"; });
  auto c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, "/com/orvel/ConnectionManager/Interface/LAN1");
  EXPECT_THAT(c->changed, ElementsAre(Pair("IPV4Address", Value(std::string("10.0.10.99")))));

  // Typed values as the stand-in's test interface sets them.
  ASSERT_TRUE(cm_.SetProperty(InterfacePath("Cellular1"), kModem, "NrPci", sdbus::Variant(int16_t{-32768})));
  c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, InterfacePath("Cellular1"));
  ASSERT_EQ(c->changed.count("NrPci"), 1u);
  // The int16 must not widen to int32 on its way through the variant, hence the check for "n"
  // before the conversion to "N/A".
  EXPECT_EQ(Signature(c->changed.at("NrPci")), "n");
  EXPECT_EQ(ConvertDBusInt16(c->changed.at("NrPci")), "N/A");

  ASSERT_TRUE(cm_.SetProperty(InterfacePath("Cellular1"), kModem, "TACLAC", sdbus::Variant(std::string("TAC1LAC2"))));
  c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->changed.count("TACLAC"), 1u);
  EXPECT_EQ(SplitTACLAC(c->changed.at("TACLAC")), (TacLac{"TAC1", "LAC2"}));

  // Two objects changed at once: one signal each, in the order the service sent them.
  zrb_.Edit([](nlohmann::json& st) {
    // Index 2 (WiFi1) is written before index 0 (LAN1), yet LAN1's signal is expected first: the
    // order of these assignments does not decide the order of the signals.
    st["interfaces"][2]["status"]["connectionStatus"] = 3;
    st["interfaces"][0]["ethernet"]["linkDetected"] = false;
  });
  c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, InterfacePath("LAN1"));
  EXPECT_THAT(c->changed, ElementsAre(Pair("LinkDetected", Value(false))));
  c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, InterfacePath("WiFi1"));
  EXPECT_THAT(c->changed, ElementsAre(Pair("ConnectionState", Value(int32_t{3}))));

  // This change is on the manager's own object, so it arrives only because WatchAll also adds a
  // rule for kManagerPath.
  ASSERT_TRUE(cm_.SetProperty(std::string(kManagerPath), "com.orvel.ConnectionManager", "CurrentInterface",
                              sdbus::Variant(std::string("Cellular1"))));
  c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, kManagerPath);
  EXPECT_THAT(c->changed, ElementsAre(Pair("CurrentInterface", Value(std::string("Cellular1")))));
}

// One device: a WAN priority saved and applied through the connection manager's library
// (as ov-connect-mgmt does for the daemon) reaches the bus and the configuration file.
TEST_F(CmBusTest, AnAppliedWanPriorityReachesTheBusAndTheFile) {
  WatchAll();
  // WiFi1 starts out as the WAN; the new priority list leaves it out, so its Network must have
  // changed by the end.
  EXPECT_EQ(cm_bus_->GetInterfaceProperty("WiFi1", "Network").value(), Value(std::string("WAN")));
  ASSERT_EQ(zrb_dyn_conf_mod("OrvelConnectionManager", "WAN", "failover.interface.priority", "Cellular1,LAN1"), 0);
  ASSERT_EQ(zrb_dyn_conf_save(), 0);
  ASSERT_EQ(zrb_control_reload(1), 0);

  auto c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, kManagerPath);
  EXPECT_THAT(c->changed, ElementsAre(Pair("CurrentInterface", Value(std::string("Cellular1")))));
  c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, InterfacePath("WiFi1"));
  ASSERT_EQ(c->changed.count("Network"), 1u);
  // Only the loss of "WAN" is checked, not which value replaces it.
  EXPECT_NE(c->changed.at("Network"), Value(std::string("WAN")));
  // Reads the saved file back through the agent's own parser, which splits "Cellular1,LAN1" at the
  // comma and keeps the order.
  EXPECT_THAT(ReadWanPriority(RootPath(kConfigFile)).value(), ElementsAre("Cellular1", "LAN1"));
}

// The signals that must be dropped go out before the one that must arrive. If the first change out
// is the good one and nothing follows it, all the others were filtered, with no need to wait after
// each.
TEST_F(CmBusTest, OnlyWellFormedSignalsOfWatchedObjectsFromTheServiceArrive) {
  WatchAll();
  const std::string lan1 = InterfacePath("LAN1");
  // No second argument; a second argument that is no dictionary; an unwatched object.
  ASSERT_TRUE(cm_.EmitShort(lan1, kIface));
  // A text as second argument has type "s", not "a"; the list on the next line passes that half of
  // the check but has contents "s" instead of "{sv}".
  ASSERT_TRUE(cm_.Emit(lan1, kIface, sdbus::Variant(std::string("IPV4Address"))));
  ASSERT_TRUE(cm_.Emit(lan1, kIface, sdbus::Variant(std::vector<std::string>{"IPV4Address"})));
  std::map<std::string, sdbus::Variant> changed{{"IPV4Gateway", sdbus::Variant(std::string("10.0.10.254"))}};
  ASSERT_TRUE(cm_.Emit(InterfacePath("LAN2"), kIface, sdbus::Variant(changed)));
  // The same signal sent by another client of the bus.
  {
    // This connection does not own the service's bus name, so the sender part of the match rule
    // must keep its signal out although path, interface and content fit.
    auto rogue = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    auto obj = sdbus::createObject(*rogue, lan1);
    auto sig = obj->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    sig << std::string(kIface) << changed << std::vector<std::string>{};
    obj->emitSignal(sig);
  }
  ASSERT_TRUE(cm_.Emit(lan1, kIface, sdbus::Variant(changed)));
  auto c = Next(*cm_bus_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, lan1);
  EXPECT_THAT(c->changed, ElementsAre(Pair("IPV4Gateway", Value(std::string("10.0.10.254")))));
  // The other client's signal has the same path and content as the good one, so the checks above
  // could not tell them apart; a second change arriving here would reveal it.
  EXPECT_FALSE(Next(*cm_bus_, 300ms));
}

TEST_F(CmBusTest, WatchRefusesPathsThatAreNotObjectPaths) {
  // The quote in "LAN1'" would close the rule's path value early, and "LAN1',sender='x" would add
  // a second sender to it. The empty name and "a/" both leave a path ending in a slash.
  for (std::string name : {"LAN-1", "LAN1'", "LAN1',sender='x", "", "a/"}) {
    EXPECT_FALSE(cm_bus_->WatchProperties(InterfacePath(name))) << name;
  }
}

// The two ways a wait can end without a change must stay distinct: a stop is a success holding
// nullopt, a lost connection is an error.
TEST_F(CmBusTest, AStopEndsTheWaitAndAnEndedBusEndsTheStream) {
  WatchAll();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r = cm_bus_->NextChange(stop.get_token());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);

  cm_.Stop();
  bus_.Stop();
  // Nobody requests this stop, so NextChange can return only because the connection has ended.
  std::stop_source never;
  auto ended = cm_bus_->NextChange(never.get_token());
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().message(), HasSubstr("bus connection ended"));
}

// Uses no fixture, since no daemon may be running at the address: the socket path lies in a fresh
// directory where nothing creates it, and the system's error text must reach the caller.
TEST(CmBusConnect, NoBusIsAnError) {
  testutil::ScratchDir dir;
  testutil::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir / "none.sock").c_str());
  auto b = CmBus::Connect();
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace orvel::agent::cmbus
