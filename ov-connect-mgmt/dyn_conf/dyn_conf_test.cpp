// The dyn_conf commands against the simulated connection manager: what each prints and
// on which stream, and how the in-memory, applied, saved and factory configurations
// move through modify, profile, reload, save and default.
#include "ov-connect-mgmt/dyn_conf/dyn_conf.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/test_device.h"

namespace orvel::ocm {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using util::TestDevice;

// A path as the device sees it; dev.Path turns it into the one to use on the host.
constexpr const char kMainFile[] = "/etc/orvel/OrvelConnectionManager/OrvelConnectionManager.conf";
constexpr const char kUpdated[] =
    "Configuration updated (not yet applied).\n"
    "You can continue modifying other settings.\n"
    "Run `ov-connect-mgmt reload -d` once you're done to apply all changes.\n";

// The main configuration of the fixture device, as the daemon reads it.
constexpr const char kFactoryMainJson[] = R"({
  "LAN": {
    "bridge.interface.list": "",
    "standalone.interface.list": "LAN2"
  },
  "Main": {
    "auto-timesync.interface": "",
    "auto-timesync.interval": "60",
    "auto-timesync.method": "Chrony",
    "manual.interface.list": "",
    "multi.wan.interface.list": ""
  },
  "WAN": {
    "failover.interface.priority": "LAN1,WiFi1,Cellular1"
  }
}
)";

// One command and its expected result, filled by position. Where `call` is absent the library
// calls are not checked at all; it does not mean that none is expected.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::function<void(json&)> fixture;  // nullptr: the fixture device
  std::string out;
  std::string err;
  int status;
  std::optional<json> call;  // the one library call expected, {"fn", "args"}
};

// Makes a failing case show up under its name rather than as a dump of bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Two pairs that begin with a string become a JSON object with the members "fn" and "args". A
// braced list given as `args` becomes an array; a call without arguments needs json::array(),
// because empty braces would give null.
json Call(const std::string& fn, json args) { return {{"fn", fn}, {"args", std::move(args)}}; }

// Errors of modify, profile and save are expected in the err column with out empty. A rejected
// name in list has its message there too, but without the "Err(...)" form and with status 0, since
// the library prints it. ModifyRefusesALineBreak matters because the configuration is stored as
// INI text: "LAN1\n[Main]" would end the value early and open a group. The secret of
// ModifySecretIsNotLogged reaches the library, yet its log must show "<redacted>".
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Modify", {"dyn_conf", "modify", "LAN1", "Interface", "profile.wait-connected-timeout", "20"}, nullptr, kUpdated,
       "", 0, Call("zrb_dyn_conf_mod", {"LAN1", "Interface", "profile.wait-connected-timeout", "20"})},
      {"ModifyEmptyValueClears", {"dyn_conf", "modify", "OrvelConnectionManager", "Main", "manual.interface.list", ""},
       nullptr, kUpdated, "", 0,
       Call("zrb_dyn_conf_mod", {"OrvelConnectionManager", "Main", "manual.interface.list", ""})},
      {"ModifySecretIsNotLogged", {"dyn_conf", "modify", "WiFi1", "Profile-1", "Password", "Tr0ub4dor&3"}, nullptr,
       kUpdated, "", 0, Call("zrb_dyn_conf_mod", {"WiFi1", "Profile-1", "Password", "<redacted>"})},
      {"ModifyUnknownConfiguration", {"dyn_conf", "modify", "LAN9", "Interface", "k", "v"}, nullptr, "",
       "Err(No such configuration)\n", 1, std::nullopt},
      {"ModifyUnknownGroup", {"dyn_conf", "modify", "LAN1", "Profile-4", "k", "v"}, nullptr, "",
       "Err(No such group in the configuration)\n", 1, std::nullopt},
      {"ModifyRefusesALineBreak",
       {"dyn_conf", "modify", "OrvelConnectionManager", "WAN", "failover.interface.priority", "LAN1\n[Main]"}, nullptr,
       "", "Err(Invalid argument)\n", 1, std::nullopt},
      {"ProfileAdd", {"dyn_conf", "profile", "LAN1", "add", "13"}, nullptr, "Profile list updated.\n", "", 0,
       Call("zrb_dyn_conf_update_profile_list", {"LAN1", "add", "13"})},
      {"ProfileActionPassedAsTyped", {"dyn_conf", "profile", "LAN1", "rename", "13"}, nullptr, "",
       "Err(Invalid argument)\n", 1, Call("zrb_dyn_conf_update_profile_list", {"LAN1", "rename", "13"})},
      {"ProfileDeleteUnknown", {"dyn_conf", "profile", "WiFi1", "del", "11"}, nullptr, "", "Err(No such profile)\n", 1,
       std::nullopt},
      {"ListMainJson", {"dyn_conf", "list", "OrvelConnectionManager", "-J"}, nullptr, kFactoryMainJson, "", 0,
       Call("zrb_dyn_conf_list", {"OrvelConnectionManager", 1})},
      {"ListText", {"dyn_conf", "list", "OrvelConnectionManager"}, nullptr,
       "[LAN]\nbridge.interface.list=\nstandalone.interface.list=LAN2\n\n[Main]\nauto-timesync.interface=\n"
       "auto-timesync.interval=60\nauto-timesync.method=Chrony\nmanual.interface.list=\nmulti.wan.interface.list=\n\n"
       "[WAN]\nfailover.interface.priority=LAN1,WiFi1,Cellular1\n",
       "", 0, Call("zrb_dyn_conf_list", {"OrvelConnectionManager", 0})},
      {"ListRejectedNameStillEndsWithZero", {"dyn_conf", "list", "LAN9", "--json"}, nullptr, "",
       "No such configuration\n", 0, std::nullopt},
      {"ListWithoutConfIsAParseError", {"dyn_conf", "list"}, nullptr, "", "", 1, std::nullopt},
      {"Save", {"dyn_conf", "save"}, nullptr, "Configuration saved successfully.\n", "", 0,
       Call("zrb_dyn_conf_save", json::array())},
      {"SaveFailsOnStandardErrorOnly", {"dyn_conf", "save"},
       [](json& st) { st["faults"]["zrb_dyn_conf_save"] = {{"code", 21}}; }, "",
       "Err(Configuration file cannot be written)\n", 1, std::nullopt},
  };
  return cases;
}

class DynConfCommandTest : public testing::TestWithParam<Case> {};

TEST_P(DynConfCommandTest, Run) {
  const Case& c = GetParam();
  TestDevice dev;
  if (c.fixture) dev.Edit(c.fixture);
  dev.ClearCalls();
  TestDevice::Result r = dev.Run(c.args);
  EXPECT_EQ(r.out, c.out);
  // The argument parser words this error, so the test asks only that it names the missing argument
  // and does not fix the whole text.
  if (c.name == "ListWithoutConfIsAParseError") {
    EXPECT_THAT(r.err, HasSubstr("<conf>"));
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.status, c.status);
  if (c.call) {
    std::vector<json> calls = dev.Calls();
    // Exactly one call is allowed, and the size must be checked before calls[0] is used.
    ASSERT_EQ(calls.size(), 1u);
    // Rebuilt from "fn" and "args" alone, so other members of a log entry cannot break the
    // comparison.
    EXPECT_EQ(Call(calls[0]["fn"], calls[0]["args"]), *c.call);
  }
  // Checked in every case, though one alone passes the password: neither the log nor either stream
  // may carry it.
  std::string log = dev.ReadFile(TestDevice::kCallLog);
  EXPECT_THAT(log + r.out + r.err, Not(HasSubstr("Tr0ub4dor&3")));
}

// These names end up in the test names: keep them unique, without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(DynConf, DynConfCommandTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// One interface's member of `ls -J`.
std::string LsNetworkType(const TestDevice& dev, const std::string& iface) {
  // Reads the applied state, not the in-memory configuration, so the tests can tell the two apart.
  // An interface that is not listed gives "(absent)", which fails a comparison with a readable
  // word.
  TestDevice::Result r = dev.Run({"ls", "-J"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const json& e : json::parse(r.out)) {
    if (e["interfaceName"] == iface) return e["networkType"];
  }
  return "(absent)";
}

// Also a view of the applied records. Parsing without exceptions turns bad output into a discarded
// value instead of throwing.
json NwkInfo(const TestDevice& dev, const std::string& iface) {
  TestDevice::Result r = dev.Run({"nwk_info", iface, "--json", "-a"});
  EXPECT_EQ(r.status, 0) << r.out;
  return json::parse(r.out, nullptr, false);
}

// Reads the in-memory configuration. Status 0 proves little here, as list gives it for a rejected
// name too; it is the parsed content that the callers must check.
json ListJson(const TestDevice& dev, const std::string& conf) {
  TestDevice::Result r = dev.Run({"dyn_conf", "list", conf, "-J"});
  EXPECT_EQ(r.status, 0);
  return json::parse(r.out, nullptr, false);
}

// For steps that must succeed before the next makes sense. The ASSERT leaves this helper only: the
// test is marked as failed but its body goes on. The output is added to the message because the
// step alone would not tell what went wrong.
void Ok(const TestDevice& dev, const std::vector<std::string>& args) {
  TestDevice::Result r = dev.Run(args);
  ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
}

// Follows one change of the WAN order through memory and the applied records. The place in the
// list is the priority: with "LAN1,WiFi1,Cellular1" WiFi1 is 2, with "WiFi1,LAN1" it is 1 and
// takes the default route from LAN1. Cellular1, no longer listed, drops to network type "None" and
// priority 0.
TEST(DynConfFlowTest, ChangesShowInListAtOnceAndInTheRecordsAfterReloadD) {
  TestDevice dev;
  Ok(dev, {"dyn_conf", "modify", "OrvelConnectionManager", "WAN", "failover.interface.priority", "WiFi1,LAN1"});
  EXPECT_EQ(ListJson(dev, "OrvelConnectionManager")["WAN"]["failover.interface.priority"], "WiFi1,LAN1");
  // The records still show the old order here, which proves that modify changes memory only.
  EXPECT_EQ(LsNetworkType(dev, "Cellular1"), "WAN");
  EXPECT_EQ(NwkInfo(dev, "WiFi1")["wanPriority"], 2);
  EXPECT_EQ(NwkInfo(dev, "LAN1")["defaultRoute"], true);

  Ok(dev, {"reload", "-d"});
  EXPECT_EQ(LsNetworkType(dev, "Cellular1"), "None");
  json wifi = NwkInfo(dev, "WiFi1");
  EXPECT_EQ(wifi["networkType"], "WAN");
  EXPECT_EQ(wifi["wanPriority"], 1);
  EXPECT_EQ(wifi["defaultRoute"], true);
  EXPECT_EQ(NwkInfo(dev, "LAN1")["defaultRoute"], false);
  EXPECT_EQ(NwkInfo(dev, "Cellular1")["wanPriority"], 0);

  // Unsaved: a plain reload goes back to the files.
  Ok(dev, {"reload"});
  EXPECT_EQ(LsNetworkType(dev, "Cellular1"), "WAN");
  EXPECT_EQ(ListJson(dev, "OrvelConnectionManager"), json::parse(kFactoryMainJson));
}

// Checks that save keeps the file's inode, so the file is rewritten where it is and not swapped
// for a new one by a rename.
TEST(DynConfFlowTest, SaveWritesTheIniFilesInPlace) {
  TestDevice dev;
  dev.State();
  struct stat before{}, after{};
  ASSERT_EQ(::stat(dev.Path(kMainFile).c_str(), &before), 0);
  Ok(dev, {"dyn_conf", "modify", "OrvelConnectionManager", "WAN", "failover.interface.priority", "Cellular1"});
  Ok(dev, {"dyn_conf", "modify", "Cellular1", "Profile-1", "APN", "iot.example"});
  // The file must still hold the old list at this point, else the check after the save would prove
  // nothing about save.
  EXPECT_THAT(dev.ReadFile(kMainFile), HasSubstr("\nfailover.interface.priority=LAN1,WiFi1,Cellular1\n"));
  Ok(dev, {"dyn_conf", "save"});
  ASSERT_EQ(::stat(dev.Path(kMainFile).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The group header before the key and the line break after the value pin the whole entry;
  // "LAN1,WiFi1,Cellular1" would not match.
  EXPECT_THAT(dev.ReadFile(kMainFile), HasSubstr("[WAN]\nfailover.interface.priority=Cellular1\n"));
  EXPECT_THAT(dev.ReadFile("/etc/orvel/OrvelConnectionManager/interfaces/Cellular1.conf"),
              HasSubstr("[Profile-1]\nAPN=iot.example\n"));
  // Saved is not applied: the records change with the reload from the files.
  EXPECT_EQ(LsNetworkType(dev, "LAN1"), "WAN");
  Ok(dev, {"reload"});
  EXPECT_EQ(LsNetworkType(dev, "LAN1"), "None");
  EXPECT_EQ(ListJson(dev, "Cellular1")["Profile"][0]["APN"], "iot.example");
}

// The changes are first saved and applied, so that files, memory and records all differ from the
// factory settings before default runs. Otherwise the later checks could pass without default
// doing anything.
TEST(DynConfFlowTest, DefaultThenReloadRestoresTheFactoryConfiguration) {
  TestDevice dev;
  Ok(dev, {"dyn_conf", "modify", "OrvelConnectionManager", "LAN", "standalone.interface.list", ""});
  Ok(dev, {"dyn_conf", "modify", "LAN2", "Profile-1", "ipv4-address", "192.168.9.1"});
  Ok(dev, {"dyn_conf", "save"});
  Ok(dev, {"reload"});
  ASSERT_EQ(LsNetworkType(dev, "LAN2"), "None");
  ASSERT_EQ(NwkInfo(dev, "LAN2")["ipv4Address"], "192.168.9.1");

  Ok(dev, {"default"});
  EXPECT_EQ(LsNetworkType(dev, "LAN2"), "None");  // until the reload
  // The file is already back to the factory text while the record above still says "None": default
  // alone changes the files, not what is applied.
  EXPECT_THAT(dev.ReadFile(kMainFile), HasSubstr("\nstandalone.interface.list=LAN2\n"));
  Ok(dev, {"reload"});
  EXPECT_EQ(LsNetworkType(dev, "LAN2"), "LAN");
  EXPECT_EQ(NwkInfo(dev, "LAN2")["ipv4Address"], "192.168.2.1");
  EXPECT_EQ(ListJson(dev, "OrvelConnectionManager"), json::parse(kFactoryMainJson));

  // One interface only, reloaded at once.
  Ok(dev, {"dyn_conf", "modify", "LAN2", "Profile-1", "ipv4-address", "192.168.9.1"});
  Ok(dev, {"dyn_conf", "modify", "OrvelConnectionManager", "WAN", "failover.interface.priority", "LAN1"});
  Ok(dev, {"dyn_conf", "save"});
  Ok(dev, {"default", "-F", "LAN2", "-r"});
  EXPECT_EQ(NwkInfo(dev, "LAN2")["ipv4Address"], "192.168.2.1");
  EXPECT_EQ(LsNetworkType(dev, "WiFi1"), "None");  // the main configuration kept its change
}

// The profile must be added before its keys are set, as modify refuses a group that does not
// exist. The priority list follows along: "1,13" after the add and "13" after the delete.
TEST(DynConfFlowTest, ProfilesAreAddedAndDeletedInMemory) {
  TestDevice dev;
  Ok(dev, {"dyn_conf", "profile", "LAN1", "add", "13"});
  Ok(dev, {"dyn_conf", "modify", "LAN1", "Profile-13", "ipv4-method", "static"});
  Ok(dev, {"dyn_conf", "modify", "LAN1", "Profile-13", "ipv4-address", "10.0.10.99"});
  json lan1 = ListJson(dev, "LAN1");
  EXPECT_EQ(lan1["Interface"]["profile.failover-priority"], "1,13");
  ASSERT_EQ(lan1["Profile"].size(), 2u);
  EXPECT_EQ(lan1["Profile"][1]["name"], "Profile-13");
  EXPECT_EQ(lan1["Profile"][1]["ipv4-address"], "10.0.10.99");

  Ok(dev, {"dyn_conf", "profile", "LAN1", "del", "1"});
  lan1 = ListJson(dev, "LAN1");
  EXPECT_EQ(lan1["Interface"]["profile.failover-priority"], "13");
  ASSERT_EQ(lan1["Profile"].size(), 1u);
  EXPECT_EQ(lan1["Profile"][0]["name"], "Profile-13");
  // Profile-1 is gone from memory but still in use, because nothing has been reloaded yet.
  EXPECT_EQ(NwkInfo(dev, "LAN1")["profile"], "Profile-1");

  Ok(dev, {"reload", "-d"});
  json info = NwkInfo(dev, "LAN1");
  EXPECT_EQ(info["profile"], "Profile-13");
  EXPECT_EQ(info["ipv4Address"], "10.0.10.99");
  // The value was typed as "static"; the record reports it in its own spelling.
  EXPECT_EQ(info["ipv4Method"], "Static");
}

// Puts a regular file where the directory of interface files belongs. Unlike removed write
// permission, this stops the write even when the tests run as root.
TEST(DynConfFlowTest, ASaveThatCannotWriteReportsOnStandardErrorOnly) {
  TestDevice dev;
  dev.State();
  std::filesystem::remove_all(dev.Path("/etc/orvel/OrvelConnectionManager/interfaces"));
  dev.WriteFile("/etc/orvel/OrvelConnectionManager/interfaces", "not a directory");
  TestDevice::Result r = dev.Run({"dyn_conf", "save"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Err(Configuration file cannot be written)\n");
  EXPECT_EQ(r.status, 1);
  // A reload needs readable files too; it fails and leaves the applied configuration.
  r = dev.Run({"reload"});
  // Reload announces the files before it reads them, so that line appears although the reload
  // fails. Its error is on standard output, unlike that of save.
  EXPECT_EQ(r.out, "Reloaded configuration from files.\nErr(Configuration file cannot be read)\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace orvel::ocm
