// Runs `GPS` of the built program against the simulated connection manager: the action
// chosen by substring, the text and JSON answers of the queries (always status 0), and
// the usage answers.
#include "ov-connect-mgmt/gps/gps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/golden_test.h"

namespace orvel::ocm::gps {
namespace {

using nlohmann::json;
using util::Fault;
using util::GoldenCase;
using util::LibCall;
using util::Set;

// Expected word for word, tabs and letter case included, so a change to the command's usage text
// has to be made here too.
const std::string kUsage =
    "USAGE:\n"
    "    Turn On GPS\n"
    "\t$ov-connect-mgmt GPS <Interface> on\n"
    "    Turn off GPS\n"
    "\t$ov-connect-mgmt GPS <Interface> off\n"
    "    get gps state\n"
    "\t$ov-connect-mgmt GPS <interface> get_state [-j]\n"
    "    get gps capability\n"
    "\t$ov-connect-mgmt GPS <interface> get_capability [-j]\n";
// Stands before kUsage in the expected output because run_gps prints this hint first, and only
// when the interface or the action is absent.
const std::string kNeedBoth = "Please enter an interface name and specify an action: on, off, or get_state\n";

// Lets a query find GPS already on without a switching run before it; with no setup the simulated
// Cellular1 reports Disabled.
util::Fixture GpsEnabled() { return Set("Cellular1", "/modem/gps/enabled", true); }

// Each row gives a name, the arguments, a setup or nullptr, the expected output, a second text
// that is empty throughout, the exit status and, in some rows, the library calls. The injected
// codes are 5 and 2 because a query reads 1 as yes and 0 as no: a fault with code 1 on the state
// query would print Enabled instead of the failure. Rows that end in the usage text expect an
// empty call list, since the arguments are turned down before the library is reached.
const std::vector<GoldenCase>& Cases() {
  static const std::vector<GoldenCase> cases = {
      {"On", {"GPS", "Cellular1", "on"}, nullptr, "Turn GPS on success\n", "", 0,
       util::Calls({LibCall("zrb_gps_control", {"Cellular1", 1})})},
      {"ContainsOnTurnsOn", {"GPS", "Cellular1", "onx"}, nullptr, "Turn GPS on success\n", "", 0,
       util::Calls({LibCall("zrb_gps_control", {"Cellular1", 1})})},
      {"OnWinsOverOff", {"GPS", "Cellular1", "offon"}, nullptr, "Turn GPS on success\n", "", 0,
       util::Calls({LibCall("zrb_gps_control", {"Cellular1", 1})})},
      {"OffAnswersInTextEvenWithJson", {"GPS", "Cellular1", "off", "-J"}, nullptr, "Turn GPS off success\n", "", 0,
       util::Calls({LibCall("zrb_gps_control", {"Cellular1", 0})})},
      {"OnFails", {"GPS", "LAN1", "on"}, nullptr, "Err(Operation not supported by the interface)\n", "", 1},
      {"StateDisabled", {"GPS", "Cellular1", "get_state"}, nullptr, "GPS State : Disabled\n", "", 0,
       util::Calls({LibCall("zrb_gps_get_state", {"Cellular1"})})},
      {"StateEnabledJson", {"GPS", "Cellular1", "get_state", "-J"}, GpsEnabled(),
       "{\n  \"gpsState\": \"Enabled\"\n}\n", "", 0},
      {"StateContainedInLongerWord", {"GPS", "Cellular1", "xget_statex", "--json"}, nullptr,
       "{\n  \"gpsState\": \"Disabled\"\n}\n", "", 0},
      {"StateFailsStillZero", {"GPS", "Cellular1", "get_state"}, Fault("zrb_gps_get_state", {{"code", 5}}),
       "Get GPS state failed\n", "", 0},
      {"StateFailsJson", {"GPS", "Cellular1", "get_state", "-J"}, Fault("zrb_gps_get_state", {{"code", 5}}),
       "{\n  \"gpsState\": \"Failed\"\n}\n", "", 0},
      {"StateNegativeFails", {"GPS", "WiFi1", "get_state", "-J"}, nullptr, "{\n  \"gpsState\": \"Failed\"\n}\n", "",
       0},
      {"CapabilitySupport", {"GPS", "Cellular1", "get_capability"}, nullptr, "GPS Capability : Support\n", "", 0,
       util::Calls({LibCall("zrb_gps_get_capability", {"Cellular1"})})},
      {"CapabilityJson", {"GPS", "Cellular1", "get_capability", "-J"}, nullptr,
       "{\n  \"gpsCapability\": \"Support\"\n}\n", "", 0},
      {"NoCapabilityJson", {"GPS", "LAN1", "get_capability", "-J"}, nullptr,
       "{\n  \"gpsCapability\": \"No Support\"\n}\n", "", 0},
      {"NoCapabilityText", {"GPS", "LAN1", "get_capability"}, nullptr, "GPS Capability : No Support\n", "", 0},
      {"CapabilityFails", {"GPS", "Cellular9", "get_capability"}, nullptr, "Get GPS Capability failed\n", "", 0},
      {"CapabilityFailsJson", {"GPS", "Cellular1", "get_capability", "-J"},
       Fault("zrb_gps_get_capability", {{"code", 2}}), "{\n  \"gpsCapability\": \"Failed\"\n}\n", "", 0},
      {"ExtraPositionalsIgnored", {"GPS", "Cellular1", "get_capability", "a", "b", "c"}, nullptr,
       "GPS Capability : Support\n", "", 0},

      // No action, or one that contains none of the four words.
      {"NoActionWord", {"GPS", "Cellular1", "status"}, nullptr, kUsage, "", 1, util::Calls({})},
      {"EmptyAction", {"GPS", "Cellular1", ""}, nullptr, kUsage, "", 1, util::Calls({})},
      {"ActionMissing", {"GPS", "Cellular1", "-J"}, nullptr, kNeedBoth + kUsage, "", 1, util::Calls({})},
      {"NothingGiven", {"GPS"}, nullptr, kNeedBoth + kUsage, "", 1, util::Calls({})},
  };
  // The table is a function-local static, built on the first call, so the returned reference stays
  // valid for the rest of the run.
  return cases;
}

// Adds nothing to the googletest base; it gives the table's tests a suite name and the parameter
// type.
class GpsGolden : public testing::TestWithParam<GoldenCase> {};
TEST_P(GpsGolden, Run) { util::RunGoldenCase(GetParam()); }
// The names that GoldenCaseName returns have to differ from row to row and hold only letters,
// digits and underscores, or googletest stops at registration.
INSTANTIATE_TEST_SUITE_P(Gps, GpsGolden, testing::ValuesIn(Cases()), util::GoldenCaseName);

// Checks the effect of switching, not just its message: the state set by one run has to be visible
// to the next. On comes first because the simulated modem starts with GPS off, so Enabled can only
// come from the switch, and the later Disabled only from switching off.
TEST(GpsTest, OnAndOffReachTheModem) {
  // One device serves all four runs; a new one for each would lose the state between them.
  util::TestDevice dev;
  // ASSERT ends the test here if the switch fails, as the state read afterwards would then prove
  // nothing.
  ASSERT_EQ(dev.Run({"GPS", "Cellular1", "on"}).status, 0);
  EXPECT_EQ(dev.Run({"GPS", "Cellular1", "get_state"}).out, "GPS State : Enabled\n");
  ASSERT_EQ(dev.Run({"GPS", "Cellular1", "off"}).status, 0);
  EXPECT_EQ(dev.Run({"GPS", "Cellular1", "get_state"}).out, "GPS State : Disabled\n");
}

}  // namespace
}  // namespace orvel::ocm::gps
