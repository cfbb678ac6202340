// Runs `datausage` of the built program against the simulated connection manager: the
// "rx:" and "tx:" lines the agent reads, the date rules that choose the library call,
// and the reset.
#include "ov-connect-mgmt/datausage/datausage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/golden_test.h"

namespace orvel::ocm::datausage {
namespace {

using nlohmann::json;
using util::Fault;
using util::GoldenCase;
using util::LibCall;
using util::Set;

// Cellular1's fixture counters: 80000/5000 on 2025-01-01 00:00, 9000/700 on 2025-02-01 12:30.
const std::vector<GoldenCase>& Cases() {
  // The sums follow from the fixture's two samples: the total is 80000 + 9000 = 89000 and 5000 +
  // 700 = 5700. A beginning of 2025-02-01 still counts the sample of 12:30 that day, while 12:31
  // begins a minute after it and gives zeros; a period that ends on 2025-01-31 keeps the January
  // sample only. The largest counters are 2^64 - 1 and 2^64 - 2, which a signed or 32-bit step on
  // the way to the text would spoil.
  static const std::vector<GoldenCase> cases = {
      {"Total", {"datausage", "Cellular1"}, nullptr, "rx: 89000 bytes\ntx: 5700 bytes\n", "", 0,
       util::Calls({LibCall("zrb_datausage_get_iface_total", {"Cellular1"})})},
      {"TotalOfAnEmptyStore", {"datausage", "LAN2"}, nullptr, "rx: 0 bytes\ntx: 0 bytes\n", "", 0},
      {"TotalLargestCounters", {"datausage", "LAN2"},
       Set("LAN2", "/usage/samples",
           {{{"time", "2025-01-01"}, {"rxBytes", 18446744073709551615u}, {"txBytes", 18446744073709551614u}}}),
       "rx: 18446744073709551615 bytes\ntx: 18446744073709551614 bytes\n", "", 0},
      {"Since", {"datausage", "Cellular1", "-s", "2025-02-01"}, nullptr, "rx: 9000 bytes\ntx: 700 bytes\n", "", 0,
       util::Calls({LibCall("zrb_datausage_get_iface_from", {"Cellular1", "2025-02-01"})})},
      {"SinceWithTime", {"datausage", "Cellular1", "--since", "2025-02-01 12:31"}, nullptr,
       "rx: 0 bytes\ntx: 0 bytes\n", "", 0},
      {"Period", {"datausage", "Cellular1", "-s", "2025-01-01", "-t", "2025-01-31"}, nullptr,
       "rx: 80000 bytes\ntx: 5000 bytes\n", "", 0,
       util::Calls({LibCall("zrb_datausage_get_iface_period", {"Cellular1", "2025-01-01", "2025-01-31"})})},
      {"EmptySinceIsNotGiven", {"datausage", "Cellular1", "--since="}, nullptr, "rx: 89000 bytes\ntx: 5700 bytes\n",
       "", 0, util::Calls({LibCall("zrb_datausage_get_iface_total", {"Cellular1"})})},
      {"EmptyToIsNotGiven", {"datausage", "Cellular1", "-s", "2025-02-01", "-t", ""}, nullptr,
       "rx: 9000 bytes\ntx: 700 bytes\n", "", 0,
       util::Calls({LibCall("zrb_datausage_get_iface_from", {"Cellular1", "2025-02-01"})})},
      {"ToWithoutSince", {"datausage", "LAN1", "-t", "2025-01-31"}, nullptr, "Please type in since date\n", "", 1,
       util::Calls({})},
      {"ToWithEmptySince", {"datausage", "LAN1", "-s", "", "--to", "2025-01-31"}, nullptr,
       "Please type in since date\n", "", 1, util::Calls({})},
      // Dates go to the library as typed; it judges them.
      {"DatePassedAsTyped", {"datausage", "Cellular1", "-s", "01/02/2025"}, nullptr, "Err(Invalid date format)\n", "",
       1, util::Calls({LibCall("zrb_datausage_get_iface_from", {"Cellular1", "01/02/2025"})})},
      {"UnknownInterface", {"datausage", "LAN9"}, nullptr, "Err(No such interface)\n", "", 1},
      {"QueryFails", {"datausage", "Cellular1"}, Fault("zrb_datausage_get_iface_total", {{"code", 1}}),
       "Err(Operation failed)\n", "", 1},

      {"Reset", {"datausage", "Cellular1", "-r", "-s", "2025-01-01", "-t", "x"}, nullptr,
       "Reset datausage success\n", "", 0, util::Calls({LibCall("zrb_datausage_reset", {"Cellular1"})})},
      // A failed reset is a failure, not a success with an error line.
      {"ResetFails", {"datausage", "Cellular1", "--reset"}, Fault("zrb_datausage_reset", {{"code", 13}}),
       "Err(Operation already in progress)\n", "", 1},
      {"WithoutInterface", {"datausage", "-s", "2025-01-01"}, nullptr,
       "Please type in an interface name\nUSAGE:\n    ov-connect-mgmt datausage [OPTIONS] [interface]\n", "", 1,
       util::Calls({})},
  };
  // The table is a function-local static, built on the first call, so it does not depend on the
  // order in which file-level objects are initialized. In the Reset case the invalid end "x" does
  // no harm, because a reset never passes the dates on.
  return cases;
}

// Empty on purpose: it only ties the GoldenCase parameter to a suite name, and all checks are in
// RunGoldenCase.
class DatausageGolden : public testing::TestWithParam<GoldenCase> {};
TEST_P(DatausageGolden, Run) { util::RunGoldenCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Datausage, DatausageGolden, testing::ValuesIn(Cases()), util::GoldenCaseName);

// The two commands are separate runs on one TestDevice, so the zeros show that the reset outlives
// the run that made it. The fixture's counters for Cellular1 are not zero, so a reset that only
// printed success would fail here. The first check is an ASSERT because the second means nothing
// without a successful reset.
TEST(DatausageTest, ResetClearsTheCounters) {
  util::TestDevice dev;
  ASSERT_EQ(dev.Run({"datausage", "Cellular1", "-r"}).status, 0);
  EXPECT_EQ(dev.Run({"datausage", "Cellular1"}).out, "rx: 0 bytes\ntx: 0 bytes\n");
}

}  // namespace
}  // namespace orvel::ocm::datausage
