// SIM unlock, modem upgrade and diagnosis against the simulated connection manager: the
// stopped-state rule, PIN and PUK retries, and the progress sequences the library plays,
// checked by the lines printed and the order of the library calls (never by timing).
#include "ov-connect-mgmt/diagnosis/diagnosis.h"

#include <functional>
#include <stdexcept>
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

using Fixture = std::function<void(json&)>;

// Returns a reference into `st`, so that what the caller assigns lands in the fixture itself.
// Throwing on a missing interface keeps a test from running on a fixture that was never changed.
json& Cellular(json& st) {
  for (json& iface : st["interfaces"]) {
    if (iface["interfaceName"] == "Cellular1") return iface;
  }
  throw std::runtime_error("the fixture has no Cellular1");
}

// Secrets of these tests; none may show in any output or in the call log.
constexpr const char kPin[] = "2468";
// Must differ from kPin and from kNewPin, or the refusals expected for it would turn into
// successes.
constexpr const char kWrongPin[] = "4711";
constexpr const char kPuk[] = "13579135";
constexpr const char kNewPin[] = "9753";

// Builds a fixture change that sets the manager's state and the SIM's lock, and gives the SIM the
// PIN and PUK of these tests. The captures are copies because the change is applied after this
// function has returned.
Fixture Sim(const std::string& manager, const std::string& lock) {
  return [=](json& st) {
    st["manager"]["state"] = manager;
    json& sim = Cellular(st)["modem"]["sim"];
    sim["lock"] = lock;
    sim["pin"] = kPin;
    sim["puk"] = kPuk;
  };
}

// Applies `a` before `b`, so `b` wins where both set the same member.
Fixture Then(Fixture a, Fixture b) {
  return [=](json& st) {
    a(st);
    b(st);
  };
}

// Makes the simulated library function `fn` fail with the given code. With "times" the fault wears
// off: {"times", 1} fails the first call and lets the later ones through.
Fixture Fault(const std::string& fn, json fault) {
  return [=](json& st) { st["faults"][fn] = fault; };
}

// Replaces the status words that the simulated modem plays for "upgrade" or "diagnosis", one for
// each query that succeeds.
Fixture Script(const std::string& operation, json words) {
  return [=](json& st) { Cellular(st)["modem"][operation]["script"] = words; };
}

// One run of the program and all that is expected of it. The table fills the fields by position,
// so a new field belongs at the end or every row must change. A nullptr fixture becomes an empty
// std::function, which the test body checks for before using it.
struct ModemCase {
  std::string name;
  std::vector<std::string> args;
  Fixture fixture;
  std::string out;
  int status;
  std::vector<std::string> calls;  // the library functions called, in order
};

// Lets googletest show the case's name in a failure instead of the raw bytes of the struct.
void PrintTo(const ModemCase& c, std::ostream* os) { *os << c.name; }

const std::string kRefusePin = "Please use 'ov-connect-mgmt stop' command to stop ZRB before unlock pin\n";
const std::string kRefusePuk = "Please use 'ov-connect-mgmt stop' command to stop ZRB before unlock puk\n";
// The title line is as wide as the rules around it: 20 dashes, 24 characters of text and 20 dashes
// make 64.
const std::string kBanner = std::string(64, '-') + "\n" + std::string(20, '-') + "Start Diagnostic Process" +
                            std::string(20, '-') + "\n" + std::string(64, '-') + "\n";

// Takes `head` by value and extends that copy: one start call and three queries give a list of
// four names.
std::vector<std::string> Repeat(std::vector<std::string> head, const std::string& fn, int n) {
  for (int i = 0; i < n; ++i) head.push_back(fn);
  return head;
}

std::string RepeatText(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// The length of each call list shows where a loop stopped. In UpgradeFirstQueryFails the fault
// uses up one query and no word, then 0 and 2 are played: three queries, and status 1 because of
// the early failure. The script {0, 2} without a fault takes two queries and gives 0. For the
// diagnosis, {0, -2, 1} stops at -2 after two queries, so the 1 is never asked for. A refused
// unlock must show the state query alone, which proves that the SIM was not touched.
const std::vector<ModemCase>& ModemCases() {
  static const std::vector<ModemCase> cases = {
      // The stopped-state rule.
      {"PinWhileRunning", {"unlock_pin", "Cellular1", kPin}, Sim("Running", "pin"), kRefusePin, 1,
       {"zrb_control_get_state"}},
      {"PinStateInLowerCaseIsNotStopped", {"unlock_pin", "Cellular1", kPin}, Sim("stopped", "pin"), kRefusePin, 1,
       {"zrb_control_get_state"}},
      {"PinStateUnreadable", {"unlock_pin", "Cellular1", kPin},
       Then(Sim("Stopped", "pin"), Fault("zrb_control_get_state", {{"code", 1}})), "Get ZRB state failed\n", 1,
       {"zrb_control_get_state"}},
      {"PukWhileRunning", {"unlock_puk", "Cellular1", kPuk, kNewPin}, Sim("Running", "puk"), kRefusePuk, 1,
       {"zrb_control_get_state"}},
      {"PukStateUnreadable", {"unlock_puk", "Cellular1", kPuk, kNewPin},
       Then(Sim("Stopped", "puk"), Fault("zrb_control_get_state", {{"code", 1}})), "Get ZRB state failed\n", 1,
       {"zrb_control_get_state"}},

      // PIN and PUK.
      {"WrongPinShowsTheRetriesLeft", {"unlock_pin", "Cellular1", kWrongPin}, Sim("Stopped", "pin"),
       "Err(Incorrect SIM PIN)\nRemaining Unlock Retries: 2\n", 1,
       {"zrb_control_get_state", "zrb_sim_unlock_pin", "zrb_get_modem_info"}},
      {"RightPin", {"unlock_pin", "Cellular1", kPin}, Sim("Stopped", "pin"),
       "Unlock PIN success\nRemaining Unlock Retries: 3\n", 0,
       {"zrb_control_get_state", "zrb_sim_unlock_pin", "zrb_get_modem_info"}},
      {"PinOnAnUnlockedSim", {"unlock_pin", "Cellular1", kPin}, Sim("Stopped", "none"),
       "Err(SIM is not locked)\nRemaining Unlock Retries: 3\n", 1,
       {"zrb_control_get_state", "zrb_sim_unlock_pin", "zrb_get_modem_info"}},
      {"RetriesUnreadable", {"unlock_pin", "Cellular1", kPin},
       Then(Sim("Stopped", "pin"), Fault("zrb_get_modem_info", {{"code", 1}})),
       "Unlock PIN success\nRead Unlock Retries Fail\n", 1,
       {"zrb_control_get_state", "zrb_sim_unlock_pin", "zrb_get_modem_info"}},
      {"WrongPuk", {"unlock_puk", "Cellular1", "11112222", kNewPin}, Sim("Stopped", "puk"), "Err(Incorrect SIM PUK)\n",
       1, {"zrb_control_get_state", "zrb_sim_unlock_puk"}},
      {"RightPuk", {"unlock_puk", "Cellular1", kPuk, kNewPin}, Sim("Stopped", "puk"), "Unlock PUK success\n", 0,
       {"zrb_control_get_state", "zrb_sim_unlock_puk"}},

      // Upgrade: the fixture's modem plays 0, 0, 1.
      {"UpgradeRunsToItsEnd", {"modem", "upgrade", "Cellular1"}, nullptr, "", 0,
       Repeat({"zrb_fwr_upgrade"}, "zrb_query_upgrade_info", 3)},
      {"UpgradeFailedWordStillEndsWithZero", {"modem", "upgrade", "Cellular1", "-f"}, Script("upgrade", {0, 2}), "", 0,
       Repeat({"zrb_fwr_upgrade"}, "zrb_query_upgrade_info", 2)},
      {"UpgradeOfAMissingFile", {"modem", "upgrade", "Cellular1", "-F", "/tmp/no-such-fw.bin"}, nullptr,
       "Err(Firmware file not found)\n", 1, {"zrb_fwr_upgrade"}},
      {"UpgradeAlreadyRunning", {"modem", "upgrade", "Cellular1"},
       [](json& st) { Cellular(st)["modem"]["upgrade"]["pending"] = {0, 1}; }, "Err(Operation already in progress)\n",
       1, {"zrb_fwr_upgrade"}},
      {"UpgradeFirstQueryFails", {"modem", "upgrade", "Cellular1"},
       Then(Script("upgrade", {0, 2}), Fault("zrb_query_upgrade_info", {{"code", 1}, {"times", 1}})),
       "Err(Operation failed)\n", 1, Repeat({"zrb_fwr_upgrade"}, "zrb_query_upgrade_info", 3)},
      {"UpgradeQueriesThatKeepFailingAreGivenUp", {"modem", "upgrade", "Cellular1"},
       Fault("zrb_query_upgrade_info", {{"code", 1}}),
       RepeatText("Err(Operation failed)\n", diagnosis::kMaxFailedQueries), 1,
       Repeat({"zrb_fwr_upgrade"}, "zrb_query_upgrade_info", diagnosis::kMaxFailedQueries)},

      // Diagnosis.
      {"DiagnosisOfAnEthernetPort", {"debug", "diag", "LAN1"}, nullptr, "Unsupport 'Ethernet' type for diagnosis\n", 0,
       {"zrb_network_get_property"}},
      {"DiagnosisOfAnUnknownInterface", {"debug", "diag", "Cellular9"}, nullptr,
       "Failed to get interface device type\n", 1, {"zrb_network_get_property"}},
      {"DiagnosisRunsItsSequence", {"debug", "diag", "Cellular1"}, Script("diagnosis", {1, 1, 0, -1}), kBanner, 0,
       Repeat({"zrb_network_get_property", "zrb_diagnosis_init"}, "zrb_query_diagnosis_info", 4)},
      {"DiagnosisEndsAtAnyNegativeWord", {"debug", "diag", "Cellular1"}, Script("diagnosis", {0, -2, 1}), kBanner, 0,
       Repeat({"zrb_network_get_property", "zrb_diagnosis_init"}, "zrb_query_diagnosis_info", 2)},
      {"DiagnosisThatCannotStart", {"debug", "diag", "Cellular1"}, Fault("zrb_diagnosis_init", {{"code", 13}}),
       "Err(Operation already in progress)\n", 1, {"zrb_network_get_property", "zrb_diagnosis_init"}},
      {"DiagnosisQueryFails", {"debug", "diag", "Cellular1"}, Fault("zrb_query_diagnosis_info", {{"code", 1}}),
       kBanner + "Err(Operation failed)\n", 0,
       {"zrb_network_get_property", "zrb_diagnosis_init", "zrb_query_diagnosis_info"}},
  };
  return cases;
}

class ModemOperationTest : public testing::TestWithParam<ModemCase> {};

TEST_P(ModemOperationTest, Run) {
  const ModemCase& c = GetParam();
  TestDevice dev;
  if (c.fixture) dev.Edit(c.fixture);
  // Cleared right before the run, so that the log compared below holds this command's calls only.
  dev.ClearCalls();
  TestDevice::Result r = dev.Run(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
  // Only names and order are compared here; the arguments of the upgrade call have a test of their
  // own below.
  std::vector<std::string> fns;
  for (const json& call : dev.Calls()) fns.push_back(call["fn"]);
  EXPECT_EQ(fns, c.calls);
  // The raw log is searched along with the output, so a secret recorded as a call's argument fails
  // the case too. Every case looks for all four, whether or not it passes them.
  std::string seen = r.out + dev.ReadFile(TestDevice::kCallLog);
  for (const char* secret : {kPin, kWrongPin, kPuk, kNewPin}) EXPECT_THAT(seen, Not(HasSubstr(secret)));
}

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modem, ModemOperationTest, testing::ValuesIn(ModemCases()),
                         [](const testing::TestParamInfo<ModemCase>& info) { return info.param.name; });

// Walks one SIM through its whole lock cycle, each command a separate run on the same device.
// Wrong PINs count down 2, 1, 0; after that even the right PIN is refused until the PUK is given,
// and the PUK brings the count back to 3.
TEST(UnlockTest, ThreeWrongPinsNeedThePukAndItSetsTheNewPin) {
  TestDevice dev;
  dev.Edit(Sim("Stopped", "pin"));
  for (const char* left : {"2", "1", "0"}) {
    TestDevice::Result r = dev.Run({"unlock_pin", "Cellular1", kWrongPin});
    EXPECT_EQ(r.out, std::string("Err(Incorrect SIM PIN)\nRemaining Unlock Retries: ") + left + "\n");
  }
  EXPECT_EQ(dev.Run({"unlock_pin", "Cellular1", kPin}).out, "Err(SIM is PUK locked)\nRemaining Unlock Retries: 0\n");
  EXPECT_EQ(dev.Run({"unlock_puk", "Cellular1", kPuk, kNewPin}).status, 0);
  // The PUK leaves the SIM unlocked, where a PIN would be answered with "SIM is not locked".
  // Locking it again lets the next run prove that the new PIN replaced the old one.
  dev.Edit([](json& st) { Cellular(st)["modem"]["sim"]["lock"] = "pin"; });
  TestDevice::Result r = dev.Run({"unlock_pin", "Cellular1", kNewPin});
  EXPECT_EQ(r.out, "Unlock PIN success\nRemaining Unlock Retries: 3\n");
  EXPECT_EQ(r.status, 0);
}

// The file is created first because a path that does not exist is refused before any upgrade
// starts. The script {1} ends each upgrade at its first query. Without options the library gets an
// empty path and 0, with them the path and 1.
TEST(UpgradeTest, PassesThePathAndTheForceFlag) {
  TestDevice dev;
  dev.WriteFile("/var/tmp/fw.bin", "firmware");
  dev.Edit(Script("upgrade", {1}));
  dev.ClearCalls();
  ASSERT_EQ(dev.Run({"modem", "upgrade", "Cellular1", "--filepath", "/var/tmp/fw.bin", "-f"}).status, 0);
  ASSERT_EQ(dev.Run({"modem", "upgrade", "Cellular1"}).status, 0);
  std::vector<json> starts;
  for (const json& call : dev.Calls()) {
    if (call["fn"] == "zrb_fwr_upgrade") starts.push_back(call["args"]);
  }
  // Each row has three elements, so nlohmann json builds arrays; rows of exactly two that begin
  // with a string would be taken for the members of an object.
  EXPECT_EQ(json(starts), json({{"Cellular1", "/var/tmp/fw.bin", 1}, {"Cellular1", "", 0}}));
}

// The comparison is exact in case and length, so an empty or unfamiliar state counts as running
// and an unlock is refused.
TEST(StateTest, OnlyStoppedExactlyCountsAsStopped) {
  EXPECT_FALSE(diagnosis::is_not_stopped("Stopped"));
  for (const char* s : {"stopped", "Running", "", "Stopped ", "STOPPED"}) EXPECT_TRUE(diagnosis::is_not_stopped(s));
}

}  // namespace
}  // namespace orvel::ocm
