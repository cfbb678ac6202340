// Network types against the real ov-connect-mgmt on the simulated connection manager:
// what the getters read from the five lists and what the setters write back.
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-edge/pkg/osi/device/network/core/zrb.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::osi::network::core {
namespace {

using nlohmann::json;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(InterfaceListTest, ContainsAndRemove) {
  struct Case {
    std::string list, name;
    bool contains;
    std::string removed;
  };
  // An empty list has no pieces at all, while "LAN1,,WiFi1" has an empty one in the middle that an
  // empty name matches. "LAN1," splits into "LAN1" and an empty piece; removing the first leaves
  // one empty piece, which joins to empty text, so the comma goes too.
  const Case cases[] = {
      {"", "LAN1", false, ""},
      {"LAN1", "LAN1", true, ""},
      {"LAN1,WiFi1,Cellular1", "WiFi1", true, "LAN1,Cellular1"},
      {"LAN1,WiFi1,LAN1", "LAN1", true, "WiFi1,LAN1"},  // the first only
      {"LAN10,LAN2", "LAN1", false, "LAN10,LAN2"},
      {"lan1", "LAN1", false, "lan1"},
      {"LAN1 ,WiFi1", "LAN1", false, "LAN1 ,WiFi1"},  // no trimming
      {"LAN1,,WiFi1", "", true, "LAN1,WiFi1"},
      {"LAN1,", "LAN1", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.name);
    EXPECT_EQ(containsInterface(c.list, c.name), c.contains);
    EXPECT_EQ(removeInterface(c.list, c.name), c.removed);
  }
}

// The five lists in the order they are written.
struct Lists {
  // The tests fill these by position, so swapping two names would put a list under the wrong key
  // without a compile error.
  std::string manual, multi, failover, standalone, bridge;
};

class NetworkTypeTest : public ::testing::Test {
 protected:
  // Changes the simulated state directly, not through the setters under test. The log is cleared
  // last, so what a test finds there afterwards comes from its own operation.
  void SetLists(const Lists& l) {
    zrb_.Edit([&](json& st) {
      // Has to be a reference: assignments to a copy would never reach the simulated state.
      json& main = st["config"]["dynamic"]["OrvelConnectionManager"];
      main["Main"]["manual.interface.list"] = l.manual;
      main["Main"]["multi.wan.interface.list"] = l.multi;
      main["WAN"]["failover.interface.priority"] = l.failover;
      main["LAN"]["standalone.interface.list"] = l.standalone;
      main["LAN"]["bridge.interface.list"] = l.bridge;
    });
    zrb_.ClearCalls();
  }
  // Reads the stored values from the simulated manager and not through the getters, so a fault in
  // a getter cannot hide one in a setter.
  Lists GetLists() const {
    auto v = [&](const char* group, const char* key) { return zrb_.Dynamic("OrvelConnectionManager", group, key); };
    return {v("Main", "manual.interface.list"), v("Main", "multi.wan.interface.list"),
            v("WAN", "failover.interface.priority"), v("LAN", "standalone.interface.list"),
            v("LAN", "bridge.interface.list")};
  }
  // The `dyn_conf modify` runs that writing `l` takes, in order.
  static std::vector<json> Writes(const Lists& l) {
    // Each run carries the whole new text of its list, and a list that is empty or unchanged is
    // written as well.
    return {json({"OrvelConnectionManager", "Main", "manual.interface.list", l.manual}),
            json({"OrvelConnectionManager", "Main", "multi.wan.interface.list", l.multi}),
            json({"OrvelConnectionManager", "WAN", "failover.interface.priority", l.failover}),
            json({"OrvelConnectionManager", "LAN", "standalone.interface.list", l.standalone}),
            json({"OrvelConnectionManager", "LAN", "bridge.interface.list", l.bridge})};
  }

  SimDevice dev_;
  SimConnectionManager zrb_{dev_};
};

TEST_F(NetworkTypeTest, GettersAndSetters) {
  const Lists fixture{"", "", "LAN1,WiFi1,Cellular1", "LAN2", ""};
  struct Case {
    std::string name;
    Lists before;
    // Deferred, because the lists of the case must be in place before the operation runs.
    std::function<Result<json>()> op;
    json want;                       // the result, or the error's text
    bool ok = true;
    std::optional<Lists> after = {};  // written back (all five, in order); none: nothing written
  };
  // Each operation's outcome as one JSON value: the result, or null for a change.
  auto as_json = [](auto r) -> Result<json> {
    if (!r) return Fail(r.error());
    // A Result without a value cannot be dereferenced, so that branch must not be compiled for the
    // setters. The null returned instead is what nullptr in the table compares equal to.
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
      return json();
    } else {
      return json(*r);
    }
  };
  // The helpers return lambdas that own copies of their arguments. They run later, in the loop,
  // when the parameters of the helper call no longer exist.
  auto get = [=](std::string iface) { return [=] { return as_json(ZRBGetNetworkType(iface)); }; };
  auto set = [=](std::string iface, std::string type) {
    return [=] { return as_json(ZRBSetNetworkType(iface, type)); };
  };
  auto set_list = [=](std::vector<std::string> names, std::string type) {
    return [=] { return as_json(ZRBSetNetworkTypeList(names, type)); };
  };
  auto get_list = [=](std::string type) { return [=] { return as_json(ZRBGetNetworkTypeList(type)); }; };
  // Setting one interface appends it: LAN2 to "wan" leaves its LAN list and goes behind Cellular1.
  // Setting a list replaces the target: WiFi1 and LAN1 for "wan" drop Cellular1 from it. An
  // interface in several lists reads as the type whose list comes first, so manual and multi-wan
  // win over failover. An unknown type is refused after the removal, but that changed only the
  // copy, so nothing is written.
  const Case cases[] = {
      {"fixture wan", fixture, get("Cellular1"), "wan"},
      {"fixture lan", fixture, get("LAN2"), "lan"},
      {"in no list", fixture, get("LAN3"), "none"},
      {"only a prefix", {"", "", "LAN10", "", ""}, get("LAN1"), "none"},
      {"both LAN lists", {"", "", "", "LAN1", "LAN1"}, get("LAN1"), "lan"},
      {"bridge", {"", "", "", "", "WiFi1"}, get("WiFi1"), "lan"},
      {"manual before failover", {"LAN1", "", "LAN1", "", ""}, get("LAN1"), "manual"},
      {"multi-wan before failover", {"", "LAN1", "LAN1", "", ""}, get("LAN1"), "multi-wan"},
      {"wan on the only member", {"", "", "LAN1", "", ""}, set("LAN1", "wan"), nullptr, true,
       Lists{"", "", "LAN1", "", ""}},
      {"wan appended", fixture, set("LAN2", "wan"), nullptr, true, Lists{"", "", "LAN1,WiFi1,Cellular1,LAN2", "", ""}},
      {"none", fixture, set("WiFi1", "none"), nullptr, true, Lists{"", "", "LAN1,Cellular1", "LAN2", ""}},
      {"lan-bridge", fixture, set("LAN1", "lan-bridge"), nullptr, true,
       Lists{"", "", "WiFi1,Cellular1", "LAN2", "LAN1"}},
      {"manual", fixture, set("LAN2", "manual"), nullptr, true, Lists{"LAN2", "", "LAN1,WiFi1,Cellular1", "", ""}},
      {"unknown type", fixture, set("LAN1", "bridge"), "invalid network type: bridge", false},
      {"list for wan", fixture, set_list({"WiFi1", "LAN1"}, "wan"), nullptr, true,
       Lists{"", "", "WiFi1,LAN1", "LAN2", ""}},
      {"list moves from lan", fixture, set_list({"LAN2"}, "wan"), nullptr, true, Lists{"", "", "LAN2", "", ""}},
      {"list for none", fixture, set_list({"LAN1", "LAN2"}, "none"), nullptr, true,
       Lists{"", "", "WiFi1,Cellular1", "", ""}},
      {"empty list", fixture, set_list({}, "wan"), nullptr, true},
      {"list of unknown type", fixture, set_list({"LAN1"}, "bridge"), "invalid network type: bridge", false},
      {"wan list", fixture, get_list("wan"), json({"LAN1", "WiFi1", "Cellular1"})},
      {"empty wan list", {"", "", "", "", ""}, get_list("wan"), json::array()},
      {"empty piece kept", {"", "", "", "", "a,,b"}, get_list("lan-bridge"), json({"a", "", "b"})},
      {"standalone", fixture, get_list("lan"), json({"LAN2"})},
      {"no list for none", fixture, get_list("none"), "invalid network type: none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLists(c.before);
    Result<json> r = c.op();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error().message());
    // On failure the message is wrapped as a JSON string, so one field of the table serves for
    // results and errors.
    EXPECT_EQ(r ? *r : json(r.error().message()), c.want);
    if (c.after) {
      EXPECT_EQ(zrb_.CallsOf("zrb_dyn_conf_mod"), Writes(*c.after));
      const Lists now = GetLists();
      // Lists has no comparison of its own, so both sides are turned into their writes and
      // compared as JSON.
      EXPECT_EQ(json(Writes(now)), json(Writes(*c.after)));
    } else {
      // Covers the getters, the refused types and the empty list of names.
      EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_mod"), IsEmpty());
    }
  }
  // An empty list of names runs nothing at all.
  SetLists(fixture);
  // Returns before the lock and before the settings are fetched, so the log lacks even the reading
  // run.
  ASSERT_TRUE(ZRBSetNetworkTypeList({}, "wan"));
  EXPECT_THAT(zrb_.Calls(), IsEmpty());
}

TEST_F(NetworkTypeTest, FailuresStopTheWrites) {
  SetLists({"", "", "LAN1", "LAN2", ""});
  // Makes the read of the settings fail, which both setters do before they change anything.
  zrb_.Edit([](json& st) { st["faults"]["zrb_dyn_conf_list"] = {{"code", 1}}; });
  Status st = ZRBSetNetworkType("LAN1", "none");
  ASSERT_FALSE(st);
  // The utility prints the library's failure as text, which is no JSON.
  EXPECT_EQ(st.error().message(), "failed to unmarshal JSON: invalid character 'O' looking for beginning of value");
  // The setter for a list puts its own prefix before the read error, while the setter for one
  // interface passes it on unchanged.
  st = ZRBSetNetworkTypeList({"LAN1"}, "none");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to fetch ZRB settings: failed to unmarshal JSON: invalid character 'O' looking for beginning of "
            "value");
  EXPECT_FALSE(ZRBGetNetworkType("LAN1"));
  EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_mod"), IsEmpty());

  // The third write fails (its group is gone): the two before it stay in memory.
  zrb_.Edit([](json& st) {
    // The read fault has to go first, otherwise the setter would stop before its first write.
    st["faults"] = json::object();
    st["config"]["dynamic"]["OrvelConnectionManager"].erase("WAN");
  });
  st = ZRBSetNetworkType("LAN2", "manual");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to configure WAN.failover.interface.priority: failed to configure ZRB profile: exit status 1, log: "
            "Err(No such group in the configuration)\n");
  // The failed run is logged too, which makes three: the manual list, the multi-wan list and the
  // failover list. The two LAN lists are not reached.
  EXPECT_EQ(zrb_.CallsOf("zrb_dyn_conf_mod").size(), 3u);
  EXPECT_EQ(zrb_.Dynamic("OrvelConnectionManager", "Main", "manual.interface.list"), "LAN2");
  // There is no rollback, so LAN2 now stands in the manual list and still in the standalone one. A
  // caller has to treat a failed change as possibly half done.
  EXPECT_EQ(zrb_.Dynamic("OrvelConnectionManager", "LAN", "standalone.interface.list"), "LAN2");
}

// Each setter writes all five lists from the copy it read: unserialised, the later of
// two concurrent changes would write back the earlier one's interface where it was.
TEST_F(NetworkTypeTest, ConcurrentChangesAllLand) {
  SetLists({"", "", "", "", ""});
  const std::vector<std::string> ifaces = {"LAN1", "LAN2", "WiFi1", "Cellular1"};
  // Column i is the type for ifaces[i], so in the second round LAN1 goes to "lan-bridge", WiFi1 to
  // "none" and the other two to "wan". Each round starts from what the last one left, which makes
  // the threads remove as well as add.
  const std::vector<std::vector<std::string>> rounds = {
      {"wan", "lan", "wan", "manual"},
      {"lan-bridge", "wan", "none", "wan"},
      {"multi-wan", "manual", "lan", "lan-bridge"},
      {"wan", "wan", "wan", "wan"},
  };
  for (const auto& round : rounds) {
    {
      // The inner block matters: jthread joins when destroyed, so all changes have ended before
      // the types are read.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < ifaces.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; the vectors outlive the threads and can be captured by reference.
        threads.emplace_back([&, i] { EXPECT_TRUE(ZRBSetNetworkType(ifaces[i], round[i])); });
      }
    }
    for (size_t i = 0; i < ifaces.size(); ++i) {
      auto type = ZRBGetNetworkType(ifaces[i]);
      ASSERT_TRUE(type) << type.error().message();
      // A member of the bridge list reads back as "lan", so that is the type expected for it.
      EXPECT_EQ(*type, round[i] == "lan-bridge" ? "lan" : round[i]) << ifaces[i] << " " << ::testing::PrintToString(round);
    }
  }
  // Every interface is in exactly one list, once.
  auto wan = ZRBGetNetworkTypeList("wan");
  ASSERT_TRUE(wan);
  // The order depends on which thread got the lock first, so only the members are compared. A lost
  // or doubled name would still fail the match.
  EXPECT_THAT(*wan, ::testing::UnorderedElementsAre("LAN1", "LAN2", "WiFi1", "Cellular1"));
}

}  // namespace
}  // namespace orvel::edge::osi::network::core
