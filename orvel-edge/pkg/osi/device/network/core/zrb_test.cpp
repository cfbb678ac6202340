// The access layer against the real ov-connect-mgmt on the simulated connection manager,
// checked through the manager's call log and state.
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::osi::network::core {
namespace {

using nlohmann::json;
using platform::testutil::SimConnectionManager;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A kind's records, as each kind declares the members it reads.
struct PortRecord {
  std::string interfaceName;
  std::string networkIfname;
  int64_t linkSpeed = 0;
};
// Declares only three of the members the utility prints for an interface. FetchJSON finds this
// overload through the record's namespace, so the two must stay in the same one.
Status ReadJson(const json& v, PortRecord& out) {
  return JsonRecord(v, "PortRecord")
      .Field("interfaceName", out.interfaceName)
      .Field("networkIfname", out.networkIfname)
      .Field("linkSpeed", out.linkSpeed)
      .Finish();
}
// InterfaceKeys and ProfileKeys fill the two parameters of ZRBConfigOf, whose ReadJson calls the
// readers below for the "Interface" group and for each element of "Profile".
struct InterfaceKeys {
  std::string failoverPriority;
};
Status ReadJson(const json& v, InterfaceKeys& out) {
  return JsonRecord(v, "ZRBProfileInterface").Field("profile.failover-priority", out.failoverPriority).Finish();
}
struct ProfileKeys {
  std::string name, ipv4Method;
};
Status ReadJson(const json& v, ProfileKeys& out) {
  return JsonRecord(v, "ZRBProfile").Field("name", out.name).Field("ipv4-method", out.ipv4Method).Finish();
}
using PortConfig = ZRBConfigOf<InterfaceKeys, ProfileKeys>;

bool IsEthernet(const ZRBBaseInterface& b) { return b.DeviceType == "Ethernet"; }

// The outcome of a read without its value.
template <class T>
Status Outcome(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

// GoogleTest builds a new fixture object for each test, so faults and changed keys set in one test
// do not carry over through these members.
class ZrbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrb_.State();  // the fixture device, before any call is logged
  }

  // `dev_` has to be declared before `zrb_`, which is constructed from it; members are destroyed
  // in reverse order, so the device also outlives the manager that uses it.
  SimDevice dev_;
  SimConnectionManager zrb_{dev_};
};

TEST_F(ZrbTest, FetchesInterfacesOfOneKind) {
  auto ports = FetchInterfaces<PortRecord>(IsEthernet);
  ASSERT_TRUE(ports) << ports.error().message();
  // ASSERT rather than EXPECT, because the lines below index the vector and must not run when it
  // is shorter.
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[0].interfaceName, "LAN1");
  EXPECT_EQ((*ports)[0].networkIfname, "eth0");
  EXPECT_EQ((*ports)[0].linkSpeed, 1000);
  EXPECT_EQ((*ports)[1].interfaceName, "LAN2");
  EXPECT_EQ((*ports)[1].networkIfname, "eth1");

  auto names = FetchNamesWithFilter([](const ZRBBaseInterface& b) { return b.DeviceType != "Ethernet"; });
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(*names, ElementsAre("Cellular1", "WiFi1"));  // as `ls` sorts them
}

TEST_F(ZrbTest, NoMatchingInterfaceRunsNoNwkInfo) {
  zrb_.ClearCalls();
  auto none = FetchInterfaces<PortRecord>([](const ZRBBaseInterface& b) { return b.DeviceType == "Bluetooth"; });
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());
  // ElementsAre matches the whole log: the listing ran once and nothing came after it. The empty
  // result therefore comes from the filter and not from a later read.
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_interface_get_all_list"));
}

TEST_F(ZrbTest, FetchFailuresNameTheirStep) {
  zrb_.Edit([](json& st) { st["faults"]["zrb_interface_get_all_list"] = {{"code", 1}}; });
  auto ports = FetchInterfaces<PortRecord>(IsEthernet);
  ASSERT_FALSE(ports);
  // The message grows by one prefix per layer: FetchInterfaces adds the first,
  // FetchNamesWithFilter the second, and the command line with its exit status comes from
  // FetchJSON.
  EXPECT_EQ(ports.error().message(),
            "failed to fetch ZRB interfaces: failed to get ZRB base interfaces: failed to execute command "
            "[ov-connect-mgmt ls --json]: exit status 1");

  // The listing works, the first interface's information does not.
  zrb_.Edit([](json& st) {
    // The listing fault has to go first, or FetchInterfaces would fail again before it reached any
    // interface.
    st["faults"] = json::object();
    st["faults"]["zrb_get_network_info"] = {{"code", 2}};
  });
  ports = FetchInterfaces<PortRecord>(IsEthernet);
  ASSERT_FALSE(ports);
  // The fault code 2 belongs to the manager's function; the utility itself still exits with 1.
  // LAN1 is named because the loop stops at the first interface that fails.
  EXPECT_EQ(ports.error().message(),
            "failed to fetch ZRB interface LAN1: failed to execute command [ov-connect-mgmt nwk_info LAN1 --json -a]: "
            "exit status 1");
}

TEST_F(ZrbTest, FetchesAnInterfaceConfiguration) {
  auto conf = FetchConfigByName<PortConfig>("LAN2");
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(conf->Interface.failoverPriority, "1");
  ASSERT_EQ(conf->Profile.size(), 1u);
  EXPECT_EQ(conf->Profile[0].name, "Profile-1");
  EXPECT_EQ(conf->Profile[0].ipv4Method, "static");

  // The utility reports an unknown configuration in text, with status 0.
  auto missing = FetchConfigByName<PortConfig>("LAN9");
  ASSERT_FALSE(missing);
  // With exit status 0 the failure shows up only when the output is parsed: the text begins with
  // 'N', which starts no JSON value.
  EXPECT_EQ(missing.error().message(), "failed to unmarshal JSON: invalid character 'N' looking for beginning of value");
}

TEST_F(ZrbTest, ReadsTheMainListsWithTheirRules) {
  ZRBSetting s;
  // "Main" and "wan" are read as "MAIN" and "WAN", so the case of keys does not matter. The
  // undeclared keys "other" and "Extra" are skipped, and the missing "LAN" group leaves its lists
  // at their initial value.
  ASSERT_TRUE(ReadJson(json::parse(R"({"Main": {"manual.interface.list": "LAN1", "other": "x"},
                                       "wan": {"failover.interface.priority": "WiFi1,LAN2"},
                                       "Extra": {}})"),
                       s));
  EXPECT_EQ(s.Main.ManualInterfaceList, "LAN1");
  EXPECT_EQ(s.WAN.FailoverInterfacePriority, "WiFi1,LAN2");
  EXPECT_EQ(s.LAN.StandaloneInterfaceList, "");

  // A declared key with the wrong type is an error, not a skipped key. The message names the inner
  // record ZRBLAN, and the enclosing ZRBSetting adds nothing to it.
  Status bad = ReadJson(json::parse(R"({"LAN": {"bridge.interface.list": 3}})"), s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot read a number into field ZRBLAN.bridge.interface.list (a text)");
}

TEST_F(ZrbTest, ProfileNamesTakeEitherForm) {
  zrb_.ClearCalls();
  ASSERT_TRUE(AddZRBProfile("LAN1", "Profile-13"));
  ASSERT_TRUE(DeleteZRBProfile("LAN1", "Profile-13"));
  ASSERT_TRUE(AddZRBProfile("LAN1", "13"));
  // All three calls carry the bare id, whichever form the caller used.
  EXPECT_THAT(zrb_.CallsOf("zrb_dyn_conf_update_profile_list"),
              ElementsAre(json({"LAN1", "add", "13"}), json({"LAN1", "del", "13"}), json({"LAN1", "add", "13"})));
  // Adding 13, deleting it and adding it again leaves it in the list once, at the end. The
  // priority list holds bare ids, not "Profile-13".
  EXPECT_EQ(zrb_.Dynamic("LAN1", "Interface", "profile.failover-priority"), "1,13");

  // The output of a failed command follows "log:".
  Status again = AddZRBProfile("LAN1", "Profile-13");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "failed to add ZRB profile: exit status 1, log: Err(Profile already exists)\n");
  Status gone = DeleteZRBProfile("LAN1", "7");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to delete ZRB profile: exit status 1, log: Err(No such profile)\n");
}

TEST_F(ZrbTest, ConfiguresOneKeyInMemory) {
  // A value is never an option, nor the end of the options.
  for (const char* value : {"-10.0.0.1", "--help", "--", ""}) {
    // The value is streamed into the failure text because all four cases share this line.
    ASSERT_TRUE(ConfigureZRBProfile("LAN1", "Profile-1", "ipv4-address", value)) << value;
    EXPECT_EQ(zrb_.Dynamic("LAN1", "Profile-1", "ipv4-address"), value);
  }
  EXPECT_EQ(zrb_.Applied("LAN1", "Profile-1", "ipv4-address"), "");

  // "Profile-9" is a well-formed name, so the call does reach the utility, which refuses it:
  // modifying a key does not create a missing group.
  Status bad = ConfigureZRBProfile("LAN1", "Profile-9", "ipv4-address", "10.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to configure ZRB profile: exit status 1, log: Err(No such group in the configuration)\n");
}

// A name that the utility would read as an option, or that is no name at all, never
// reaches it.
TEST_F(ZrbTest, RefusesNamesThatAreNoArguments) {
  zrb_.ClearCalls();
  // The calls are stored as functions so that one loop can make the same checks on each of them;
  // the text beside each call identifies it in a failure.
  const std::vector<std::pair<std::string, std::function<Status()>>> calls = {
      {"add -h", [] { return AddZRBProfile("-h", "1"); }},
      {"add id", [] { return AddZRBProfile("LAN1", "Profile--1"); }},
      {"add empty id", [] { return AddZRBProfile("LAN1", "Profile-"); }},
      {"del", [] { return DeleteZRBProfile("LAN1", "-13"); }},
      {"modify conf", [] { return ConfigureZRBProfile("-h", "Interface", "k", "v"); }},
      {"modify group", [] { return ConfigureZRBProfile("LAN1", "--json", "k", "v"); }},
      {"modify space", [] { return ConfigureZRBProfile("LAN 1", "Interface", "k", "v"); }},
      {"nwk_info", [] { return Outcome(FetchInterfaceByName<PortRecord>("-h")); }},
      {"dyn_conf list", [] { return Outcome(FetchConfigByName<PortConfig>("-a")); }},
      {"gps", [] { return Outcome(FetchGPSStateByName("-h")); }},
      {"gps capability", [] { return Outcome(FetchGPSCapabilityByName("")); }},
      {"set type", [] { return ZRBSetNetworkType("-h", "wan"); }},
      {"set type list", [] { return ZRBSetNetworkTypeList({"LAN1", "LAN2,WiFi1"}, "wan"); }},
  };
  for (const auto& [what, call] : calls) {
    Status st = call();
    ASSERT_FALSE(st) << what;
    EXPECT_TRUE(st.error().Is(validation::ErrInvalidName)) << what;
    // The message must equal that of ErrInvalidName exactly, so the functions have to pass the
    // refusal on without a prefix of their own.
    EXPECT_EQ(st.error().message(), validation::ErrInvalidName.message()) << what;
  }
  // Checked once, after all the calls. It also covers the list {"LAN1", "LAN2,WiFi1"}: one bad
  // name stops the whole change, although "LAN1" by itself is acceptable.
  EXPECT_THAT(zrb_.Calls(), IsEmpty());
}

TEST_F(ZrbTest, ReadsGPSOfAModem) {
  auto capability = FetchGPSCapabilityByName("Cellular1");
  ASSERT_TRUE(capability) << capability.error().message();
  EXPECT_EQ(*capability, "Support");
  auto state = FetchGPSStateByName("Cellular1");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, "Disabled");

  // Whatever the utility prints is passed on; its reader decides.
  auto lan = FetchGPSStateByName("LAN1");
  ASSERT_TRUE(lan) << lan.error().message();
  EXPECT_EQ(*lan, "Failed");

  zrb_.ClearCalls();
  EXPECT_TRUE(FetchGPSStateByName("Cellular1"));
  EXPECT_THAT(zrb_.CallsOf("zrb_gps_get_state"), ElementsAre(json({"Cellular1"})));
}

TEST_F(ZrbTest, ApplySaveAndReset) {
  // The change is made before the log is cleared, so the log compared below holds just the calls
  // of reload, save and reset.
  ASSERT_TRUE(ConfigureZRBProfile("LAN2", "Interface", "dhcp-server.ip-lease-time", "3600"));
  zrb_.ClearCalls();
  ASSERT_TRUE(ReloadZRBSetting());
  // The value was only in memory until the reload; Applied reads the configuration in effect.
  EXPECT_EQ(zrb_.Applied("LAN2", "Interface", "dhcp-server.ip-lease-time"), "3600");
  ASSERT_TRUE(SaveZRBSetting());
  // Saving is what writes the interface's file, so the key is looked for on the simulated device
  // and not in the manager's state.
  EXPECT_THAT(dev_.ReadFile("/etc/orvel/OrvelConnectionManager/interfaces/LAN2.conf"),
              ::testing::HasSubstr("dhcp-server.ip-lease-time=3600"));
  ASSERT_TRUE(ResetZRBSetting());
  // The reset replaces 3600 with the default 86400, and its own reload has already put that into
  // effect.
  EXPECT_EQ(zrb_.Applied("LAN2", "Interface", "dhcp-server.ip-lease-time"), "86400");
  // Both kinds of reload reach the same function and differ in the argument: 1 for `reload -d`, 0
  // for the plain `reload` that follows `default`. The order of the entries is checked too.
  EXPECT_THAT(zrb_.Calls(), ElementsAre(json({{"fn", "zrb_control_reload"}, {"args", {1}}, {"result", 0}}),
                                        json({{"fn", "zrb_dyn_conf_save"}, {"args", json::array()}, {"result", 0}}),
                                        json({{"fn", "zrb_control_reset_factory"}, {"args", json::array()}, {"result", 0}}),
                                        json({{"fn", "zrb_control_reload"}, {"args", {0}}, {"result", 0}})));

  // A failed `default` changes nothing and reloads nothing.
  zrb_.Edit([](json& st) { st["faults"]["zrb_control_reset_factory"] = {{"code", 21}}; });
  zrb_.ClearCalls();
  Status reset = ResetZRBSetting();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(),
            "failed to reset ZRB: exit status 1, log: Err(Configuration file cannot be written)\n");
  // One entry in the log means that the reload after the failed `default` was never tried.
  EXPECT_THAT(zrb_.Functions(), ElementsAre("zrb_control_reset_factory"));

  // Assigning the whole "faults" object also removes the reset fault, so `default` works again and
  // only the reload fails in the two calls below.
  zrb_.Edit([](json& st) { st["faults"] = {{"zrb_control_reload", {{"code", 13}}}}; });
  Status reload = ReloadZRBSetting();
  ASSERT_FALSE(reload);
  // The log part keeps the whole output, including the line printed before the error and the final
  // newline.
  EXPECT_EQ(reload.error().message(),
            "failed to reload ZRB: exit status 1, log: Reloaded settings modified via dynamic configuration.\n"
            "Err(Operation already in progress)\n");
  reset = ResetZRBSetting();
  ASSERT_FALSE(reset);
  // `default` succeeds here and the second step fails, so the message starts with the reload's
  // text and not with "failed to reset ZRB".
  EXPECT_THAT(reset.error().message(), ::testing::StartsWith("failed to reload ZRB: exit status 1, log: "));

  zrb_.Edit([](json& st) { st["faults"] = {{"zrb_dyn_conf_save", {{"code", 21}}}}; });
  Status save = SaveZRBSetting();
  ASSERT_FALSE(save);
  EXPECT_THAT(save.error().message(), ::testing::StartsWith("failed to set ZRB: exit status 1, log: "));
}

}  // namespace
}  // namespace orvel::edge::osi::network::core
