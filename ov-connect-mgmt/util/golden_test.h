// Golden-table support for tests that run the built ov-connect-mgmt on a simulated
// device: one case is the arguments, a change to the fixture device, the exact standard
// output, a part of standard error, the exit status and, optionally, the library calls.
//
//   const std::vector<GoldenCase> kCases = {
//       {"ApListOnEthernet", {"wifi", "ap_list", "LAN1"}, nullptr, "Err(Not a WiFi interface)\n", "", 1,
//        Calls({LibCall("zrb_network_get_property", {"LAN1", "DeviceType"})})},
//   };
//   class ApListGolden : public testing::TestWithParam<GoldenCase> {};
//   TEST_P(ApListGolden, Run) { RunGoldenCase(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Wifi, ApListGolden, testing::ValuesIn(kCases), GoldenCaseName);
//
// Fixture helpers change the state file before the run: Set("Cellular1", "/modem/rat",
// "5G") sets a member of one interface by JSON pointer. Test code only; one case at a
// time per thread (TestDevice sets ORVEL_ROOT).
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov-connect-mgmt/util/test_device.h"

namespace orvel::ocm::util {

using Fixture = std::function<void(nlohmann::json&)>;

struct GoldenCase {
  std::string name;
  std::vector<std::string> args;
  Fixture fixture;                 // nullptr: the fixture device
  std::optional<std::string> out;  // exact standard output; nullopt: not checked
  std::string err_part;            // must appear in standard error ("": standard error empty)
  int status = 0;
  // The library calls expected, as {"fn", "args"}; nullopt: not checked.
  std::optional<std::vector<nlohmann::json>> calls = std::nullopt;
};

// Test names in listings show the case, not its bytes.
inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
inline std::string GoldenCaseName(const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; }

inline nlohmann::json LibCall(const std::string& fn, nlohmann::json args) {
  return {{"fn", fn}, {"args", std::move(args)}};
}
inline std::optional<std::vector<nlohmann::json>> Calls(std::vector<nlohmann::json> calls) { return calls; }

// The interface named `iface` in the state; a test that names a missing one fails.
inline nlohmann::json& InterfaceOf(nlohmann::json& st, const std::string& iface) {
  for (nlohmann::json& i : st["interfaces"]) {
    if (i.value("interfaceName", "") == iface) return i;
  }
  ADD_FAILURE() << "no interface " << iface << " in the fixture";
  static nlohmann::json none;
  none = nlohmann::json::object();
  return none;
}

// Sets members of interfaces: each change is {interface, JSON pointer, value}.
struct Change {
  std::string iface;
  std::string pointer;
  nlohmann::json value;
};
inline Fixture Set(std::vector<Change> changes) {
  return [changes](nlohmann::json& st) {
    for (const Change& c : changes) InterfaceOf(st, c.iface)[nlohmann::json::json_pointer(c.pointer)] = c.value;
  };
}
inline Fixture Set(std::string iface, std::string pointer, nlohmann::json value) {
  return Set(std::vector<Change>{{std::move(iface), std::move(pointer), std::move(value)}});
}
inline Fixture Fault(const std::string& fn, nlohmann::json fault) {
  return [fn, fault](nlohmann::json& st) { st["faults"][fn] = fault; };
}
// Applies fixtures in order.
inline Fixture All(std::vector<Fixture> parts) {
  return [parts](nlohmann::json& st) {
    for (const Fixture& f : parts) f(st);
  };
}

inline void RunGoldenCase(const GoldenCase& c) {
  TestDevice dev;
  if (c.fixture) dev.Edit(c.fixture);
  dev.ClearCalls();
  TestDevice::Result r = dev.Run(c.args);
  if (c.out) {
    EXPECT_EQ(r.out, *c.out);
  }
  if (c.err_part.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_THAT(r.err, testing::HasSubstr(c.err_part));
  }
  EXPECT_EQ(r.status, c.status);
  if (c.calls) {
    std::vector<nlohmann::json> got;
    for (const nlohmann::json& call : dev.Calls()) got.push_back({{"fn", call["fn"]}, {"args", call["args"]}});
    EXPECT_EQ(nlohmann::json(got), nlohmann::json(*c.calls));
  }
}

}  // namespace orvel::ocm::util
