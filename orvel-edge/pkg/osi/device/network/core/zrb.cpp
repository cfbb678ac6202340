/*
 * Turns requests into `ov-connect-mgmt` command lines and their results into records or errors.
 * Commands that change something go through RunOrFail, which drops the output on success and puts
 * it into the error on failure. Reads go through cmdutils::FetchJSON, which hands the parsed
 * output to the ReadJson overload of the requested record. Names that come from callers are
 * checked before a command is built from them, so a refused name leaves the manager untouched. No
 * state is kept between calls, so each read shows what the utility printed for that call.
 */
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

#include <initializer_list>
#include <utility>

namespace orvel::edge::osi::network::core {
namespace {

using cmdutils::ExecResult;

// Callers list the arguments alone and the program name is put in front here, so {"reload", "-d"}
// runs `ov-connect-mgmt reload -d`. The vector is taken by value, which lets the insert change it
// without touching a caller's list.
ExecResult Run(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(kProgram));
  return cmdutils::ExecWithTimeout(kCommandTimeoutSeconds, args);
}

// Runs the utility; a failure reads "<what>: <cause>, log: <output>".
Status RunOrFail(std::string_view what, std::vector<std::string> args) {
  ExecResult r = Run(std::move(args));
  // The exit status says only that the command failed; the utility prints the reason, for example
  // "Err(Profile already exists)", so the output belongs in the message.
  if (r.error) return Fail(Wrap(*r.error, "{}: {}, log: {}", what, *r.error, r.output));
  return {};
}

// "Profile-13" gives "13", and "13" stays as it is. One prefix at most is removed, so "Profile-"
// gives an empty id and "Profile--1" gives "-1". The result is a view into the caller's text and
// must not outlive it.
std::string_view StripProfilePrefix(std::string_view profile) {
  if (profile.starts_with(kProfilePrefix)) profile.remove_prefix(kProfilePrefix.size());
  return profile;
}

// Common body of adding and deleting a profile; `action` is the utility's own word, "add" or
// "del", and `what` opens the error text.
Status RunProfileCommand(std::string_view what, std::string_view iface, std::string_view action,
                         std::string_view profile) {
  const std::string_view id = StripProfilePrefix(profile);
  if (auto st = validation::ValidateArgName(iface); !st) return st;
  // The stripped id is checked, not the name as given, because the id is what the utility
  // receives: "Profile--1" starts with a letter, but its id "-1" would look like an option.
  if (auto st = validation::ValidateArgName(id); !st) return st;
  return RunOrFail(what, {"dyn_conf", "profile", std::string(iface), std::string(action), std::string(id)});
}

// `T` selects the ReadJson overload and `command` the query; the two must belong together, as in
// ZRBGPSState with "get_state". `command` needs no check because both callers pass a literal.
template <class T>
Result<T> FetchGPS(std::string_view iface, std::string_view command) {
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<T>({std::string(kProgram), "GPS", std::string(iface), std::string(command), "--json"},
                                kCommandTimeoutSeconds);
}

}  // namespace

// Each group has its own nested record, and the lambda returns that record's Finish(), so an error
// inside a group becomes the result of the whole read. Such an error names the inner record, as in
// "ZRBLAN.bridge.interface.list".
Status ReadJson(const nlohmann::json& v, ZRBSetting& out) {
  return JsonRecord(v, "ZRBSetting")
      .Field("MAIN",
             [&](const nlohmann::json& m) {
               return JsonRecord(m, "ZRBMain")
                   .Field("manual.interface.list", out.Main.ManualInterfaceList)
                   .Field("multi.wan.interface.list", out.Main.MultiWANInterfaceList)
                   .Finish();
             })
      .Field("WAN",
             [&](const nlohmann::json& m) {
               return JsonRecord(m, "ZRBWAN")
                   .Field("failover.interface.priority", out.WAN.FailoverInterfacePriority)
                   .Finish();
             })
      .Field("LAN",
             [&](const nlohmann::json& m) {
               return JsonRecord(m, "ZRBLAN")
                   .Field("bridge.interface.list", out.LAN.BridgeInterfaceList)
                   .Field("standalone.interface.list", out.LAN.StandaloneInterfaceList)
                   .Finish();
             })
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBBaseInterface& out) {
  return JsonRecord(v, "ZRBBaseInterface")
      .Field("interfaceName", out.Name)
      .Field("deviceName", out.DeviceName)
      .Field("deviceType", out.DeviceType)
      .Field("networkType", out.NetworkType)
      .Finish();
}

JsonRecord& ReadInterfaceHead(JsonRecord& r, ZRBInterfaceHead& out) {
  // The table holds pointers because the elements of an initializer_list are const: the pairs
  // cannot be changed, but the strings in `out` that they point to can.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"interfaceName", &out.interfaceName},
           {"deviceName", &out.deviceName},
           {"networkType", &out.networkType},
           {"networkIfname", &out.networkIfname},
           {"macAddress", &out.macAddress},
           {"connectionStatus", &out.connectionStatus},
           {"ipMethod", &out.ipMethod},
           {"profile", &out.profile},
           {"ipv4Method", &out.ipv4Method},
           {"ipv4Address", &out.ipv4Address},
           {"ipv4Netmask", &out.ipv4Netmask},
           {"ipv4Gateway", &out.ipv4Gateway},
           {"ipv4PrimaryDNS", &out.ipv4PrimaryDNS},
           {"ipv4SecondaryDNS", &out.ipv4SecondaryDNS},
           {"ipv6Method", &out.ipv6Method},
           {"ipv6Address", &out.ipv6Address},
           {"ipv6Netmask", &out.ipv6Netmask},
           {"ipv6Gateway", &out.ipv6Gateway},
           {"ipv6PrimaryDNS", &out.ipv6PrimaryDNS},
           {"ipv6SecondaryDNS", &out.ipv6SecondaryDNS},
       }) {
    r.Field(key, *field);
  }
  // The record is returned without Finish(), so the caller can chain further fields; the caller
  // must call Finish() itself to get the Status.
  return r;
}

Status ReadJson(const nlohmann::json& v, ZRBGPSCapability& out) {
  return JsonRecord(v, "ZRBGPSCapability").Field("gpsCapability", out.GPSCapability).Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBGPSState& out) {
  return JsonRecord(v, "ZRBGPSState").Field("gpsState", out.GPSState).Finish();
}

Result<ZRBSetting> FetchZRBSetting() {
  return cmdutils::FetchJSON<ZRBSetting>(
      {std::string(kProgram), "dyn_conf", "list", std::string(kMainConfiguration), "--json"}, kCommandTimeoutSeconds);
}

Status ConfigureZRBProfile(std::string_view configuration, std::string_view group, std::string_view key,
                           std::string_view value) {
  if (auto st = validation::ValidateArgName(configuration); !st) return st;
  if (auto st = validation::ValidateArgName(group); !st) return st;
  std::vector<std::string> args = {"dyn_conf", "modify", std::string(configuration), std::string(group),
                                   std::string(key)};
  // The utility reads a lone "--" as the end of its options and would then miss the
  // value; after that marker it reads it as a value like any other.
  if (value == "--") args.emplace_back("--");
  // For the value "--" the command line now ends in "-- --", the marker and then the value. An
  // empty value still takes up an argument of its own.
  args.emplace_back(value);
  return RunOrFail("failed to configure ZRB profile", std::move(args));
}

Status AddZRBProfile(std::string_view iface, std::string_view profile) {
  return RunProfileCommand("failed to add ZRB profile", iface, "add", profile);
}

Status DeleteZRBProfile(std::string_view iface, std::string_view profile) {
  return RunProfileCommand("failed to delete ZRB profile", iface, "del", profile);
}

Status ReloadZRBSetting() { return RunOrFail("failed to reload ZRB", {"reload", "-d"}); }

Status SaveZRBSetting() { return RunOrFail("failed to set ZRB", {"dyn_conf", "save"}); }

Status ResetZRBSetting() {
  if (auto st = RunOrFail("failed to reset ZRB", {"default"}); !st) return st;
  // An error that starts with "failed to reload ZRB" means that `default` has already succeeded;
  // it is not undone here. Unlike ReloadZRBSetting, this reload runs without "-d".
  return RunOrFail("failed to reload ZRB", {"reload"});
}

Result<std::string> FetchGPSCapabilityByName(std::string_view iface) {
  auto r = FetchGPS<ZRBGPSCapability>(iface, "get_capability");
  if (!r) return Fail(r.error());
  return std::move(r->GPSCapability);
}

Result<std::string> FetchGPSStateByName(std::string_view iface) {
  auto r = FetchGPS<ZRBGPSState>(iface, "get_state");
  if (!r) return Fail(r.error());
  return std::move(r->GPSState);
}

// `filter` must hold a callable: calling an empty std::function throws std::bad_function_call
// instead of returning an error.
Result<std::vector<std::string>> FetchNamesWithFilter(const Filter& filter) {
  auto all = cmdutils::FetchJSON<std::vector<ZRBBaseInterface>>({std::string(kProgram), "ls", "--json"},
                                                                kCommandTimeoutSeconds);
  if (!all) return Fail(Wrap(all.error(), "failed to get ZRB base interfaces: {}", all.error()));
  std::vector<std::string> names;
  for (ZRBBaseInterface& b : *all) {
    // The filter sees the whole record first; only then is the name moved out, so the order of the
    // two matters.
    if (filter(b)) names.push_back(std::move(b.Name));
  }
  return names;
}

}  // namespace orvel::edge::osi::network::core
