// Runs `nwk_info <modem> -m` of the built program against the simulated connection
// manager: the modem section's text and JSON, its state and signal words, and the rules
// for radio values the modem does not know ("NA") and for 5G operation.
#include "ov-connect-mgmt/modem/modem_info.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/golden_test.h"

namespace orvel::ocm::modem {
namespace {

using nlohmann::json;
using util::Change;
using util::GoldenCase;
using util::Set;
using util::TestDevice;

#define SEP "------------------------------------------------\n"
// A macro and not a function, because the escape codes are joined to the neighbouring literals at
// compile time; the argument must itself be a string literal.
#define RED(w) "\x1b[;31;1m" w "\x1b[0m"
#define YELLOW(w) "\x1b[;33;1m" w "\x1b[0m"
#define GREEN(w) "\x1b[;32;1m" w "\x1b[0m"

// A modem in 5G non-stand-alone operation that knows its LTE and NR values, not UMTS.
const std::vector<Change> kNsa = {
    {"Cellular1", "/modem/rat", "5G(NSA)"},      {"Cellular1", "/modem/signalStrength", 4},
    {"Cellular1", "/modem/lteSignalStrength", 3}, {"Cellular1", "/modem/nrSignalStrength", 2},
    {"Cellular1", "/modem/nrRsrp", -90},          {"Cellular1", "/modem/nrSinr", 15},
    {"Cellular1", "/modem/nrRssi", -60},          {"Cellular1", "/modem/nrRsrq", -11},
};

// Takes the base by value, so kNsa stays unchanged. The additions go last, and cases that set a
// path kNsa already sets, such as /modem/rat, count on the later change winning.
std::vector<Change> Plus(std::vector<Change> base, const std::vector<Change>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The LTE measurements, cell and SIM values come from the simulated device's own data, as kNsa
// does not set them. The cell line appears once, since the NR lines print none of their own in
// this mode, and the UMTS block is missing because umtsRssi is unknown.
const char kNsaText[] =
    SEP
    "Modem State\t\t: " GREEN("Connected") "\n"
    SEP
    "Radio Access Tech\t: 5G(NSA)\n"
    "Signal Strength\t\t: " GREEN("Excellent") "\n"
    " 4G Signal Strength\t: " GREEN("Good") "\n"
    " 5G Signal Strength\t: " YELLOW("Fair") "\n"
    "Operator Name\t\t: Example Mobile\n"
    "Unlock Retries\t\t: SIM PIN(3)\n"
    "SIM Slot\t\t: 1\n"
    "IMSI\t\t\t: 234150999999999\n"
    "APN\t\t\t: internet\n"
    "ICCID\t\t\t: 8944500102198304826\n"
    "Cell ID/TAC\t\t: 0A1B2C3/1A2B\n"
    "LTE RSRP\t\t: -95 dBm\n"
    "LTE SINR\t\t: 12 db\n"
    "LTE RSSI\t\t: -65 dBm\n"
    "LTE RSRQ\t\t: -10 db\n"
    "NR RSRP\t\t\t: -90 dBm\n"
    "NR SINR\t\t\t: 15 db\n"
    "NR RSSI\t\t\t: -60 dBm\n"
    "NR RSRQ\t\t\t: -11 db\n"
    "Modem Version\t\t: 02.14.03.00\n"
    "Modem Name\t\t: EM9191\n"
    "IMEI\t\t\t: 356938035643809\n";

// The named delimiter is needed: the value "5G(NSA)" contains a closing bracket followed by a
// quote, which would end a plain raw string early. Keys are in alphabetical order because
// nlohmann::json keeps its objects sorted by default, whatever order AddJson writes them in.
const char kNsaJson[] = R"json({
  "apn": "internet",
  "cellId": "0A1B2C3",
  "iccid": "8944500102198304826",
  "imei": "356938035643809",
  "imsi": "234150999999999",
  "lteRsrp": "-95",
  "lteRsrq": "-10",
  "lteRssi": "-65",
  "lteSignalStrengthForNsa": "Good",
  "lteSinr": "12",
  "modemName": "EM9191",
  "modemState": "Connected",
  "modemVersion": "02.14.03.00",
  "nrRsrp": "-90",
  "nrRsrq": "-11",
  "nrRssi": "-60",
  "nrSignalStrengthForNsa": "Fair",
  "nrSinr": "15",
  "operatorName": "Example Mobile",
  "rat": "5G(NSA)",
  "signalStrength": "Excellent",
  "simSlot": 1,
  "tac": "1A2B",
  "umtsEcIo": "NA",
  "umtsRssi": "NA",
  "unlockRetries": 3
}
)json";

// The ten members written without -a. Both 5G signal keys are there although the technology is
// LTE, and they read "NA".
const char kFixtureJson[] = R"({
  "apn": "internet",
  "imsi": "234150999999999",
  "lteSignalStrengthForNsa": "NA",
  "modemState": "Connected",
  "nrSignalStrengthForNsa": "NA",
  "operatorName": "Example Mobile",
  "rat": "LTE",
  "signalStrength": "Good",
  "simSlot": 1,
  "unlockRetries": 3
}
)";

// What the report shows when the library fills nothing in: its own presets.
const char kUntouchedText[] =
    SEP
    "Modem State\t\t: Not Ready\n"
    SEP
    "Radio Access Tech\t: \n"
    "Signal Strength\t\t: " RED("None/Very Poor") "\n"
    "Operator Name\t\t: \n"
    "Unlock Retries\t\t: SIM PIN(0)\n"
    "SIM Slot\t\t: 0\n"
    "IMSI\t\t\t: \n"
    "APN\t\t\t: \n"
    "ICCID\t\t\t: \n"
    "Modem Version\t\t: \n"
    "Modem Name\t\t: \n"
    "IMEI\t\t\t: \n";

// Zero is a real code for state and signal, so those two show words, while the ten radio values
// read "NA" through their markers. All 26 keys are present even when nothing was filled in.
const char kUntouchedJson[] = R"({
  "apn": "",
  "cellId": "",
  "iccid": "",
  "imei": "",
  "imsi": "",
  "lteRsrp": "NA",
  "lteRsrq": "NA",
  "lteRssi": "NA",
  "lteSignalStrengthForNsa": "NA",
  "lteSinr": "NA",
  "modemName": "",
  "modemState": "Not Ready",
  "modemVersion": "",
  "nrRsrp": "NA",
  "nrRsrq": "NA",
  "nrRssi": "NA",
  "nrSignalStrengthForNsa": "NA",
  "nrSinr": "NA",
  "operatorName": "",
  "rat": "",
  "signalStrength": "None/Very Poor",
  "simSlot": 0,
  "tac": "",
  "umtsEcIo": "NA",
  "umtsRssi": "NA",
  "unlockRetries": 0
}
)";

// Replaces the whole modem object with an empty one, so that the report shows what
// preset_modem_record left in the record.
util::Fixture Untouched() { return Set("Cellular1", "/modem", json::object()); }

// Each form is run with a 5G modem and with an untouched record, both with -a; the first case
// covers the short JSON form on the unchanged device.
const std::vector<GoldenCase>& Cases() {
  static const std::vector<GoldenCase> cases = {
      {"FixtureJson", {"nwk_info", "Cellular1", "-m", "-J"}, nullptr, kFixtureJson, "", 0},
      {"NsaTextAdvance", {"nwk_info", "Cellular1", "-m", "-a"}, Set(kNsa), kNsaText, "", 0},
      {"NsaJsonAdvance", {"nwk_info", "Cellular1", "-m", "-a", "-J"}, Set(kNsa), kNsaJson, "", 0},
      {"UntouchedRecordText", {"nwk_info", "Cellular1", "-m", "-a"}, Untouched(), kUntouchedText, "", 0},
      {"UntouchedRecordJson", {"nwk_info", "Cellular1", "-m", "-a", "-J"}, Untouched(), kUntouchedJson, "", 0},
  };
  return cases;
}

// These cases hold the complete expected output, so the order of lines, the tabs and the colour
// codes count. ModemRules below looks at chosen lines and members instead.
class ModemGolden : public testing::TestWithParam<GoldenCase> {};
TEST_P(ModemGolden, Run) { util::RunGoldenCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Modem, ModemGolden, testing::ValuesIn(Cases()), util::GoldenCaseName);

// Whether `line` is one whole line of `out`, and how often.
size_t LineCount(const std::string& out, const std::string& line) {
  // The newline put in front lets the first line of the output match the same pattern as the later
  // ones.
  std::string hay = "\n" + out;
  std::string needle = "\n" + line + "\n";
  size_t n = 0;
  // Moves on by one character, not by the needle's length, because the newline that closes one
  // match also opens the next. For the line "a" in "a\na\n" the searched text is "\na\na\n", with
  // hits at 0 and 2, so n is 2.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// One row drives a text run and a JSON run on the same edited device, which puts the differences
// between the two forms side by side.
struct RuleCase {
  std::string name;
  std::vector<Change> changes;
  std::vector<std::string> lines;    // each appears once in `-m -a` text
  std::vector<std::string> absent;   // no line begins with these
  // Only the members named here are compared; the others are covered just by the count of keys.
  json members;                      // members of the `-m -a -J` object
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Failures then show the case name in place of a dump of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Many rows pin down where text and JSON part ways. A signal of 255 is "NA" in text but "Error" in
// JSON. An nrRsrp of -32768 in 5G still prints all four NR lines, with nrSinr as 15, while JSON
// turns the four members into "NA". An umtsRssi of -71 makes its group known, so the unset
// umtsEcIo appears as -32768 in both forms.
const std::vector<RuleCase>& RuleCases() {
  // The values -1 and 4294967295 fix the signedness of the fields: state and retries print as
  // negative numbers, signal and slot as large positive ones.
  static const std::vector<RuleCase> cases = {
      {"StateUnknown",
       {{"Cellular1", "/modem/modemState", 42}},
       {"Modem State\t\t: error 42"},
       {},
       {{"modemState", "Error"}}},
      {"StateNegative",
       {{"Cellular1", "/modem/modemState", -1}},
       {"Modem State\t\t: error -1"},
       {},
       {{"modemState", "Error"}}},
      {"SignalNotAvailableIsAnErrorInJson",
       {{"Cellular1", "/modem/signalStrength", 255}},
       {"Signal Strength\t\t: NA"},
       {},
       {{"signalStrength", "Error"}}},
      {"SignalUnknown",
       {{"Cellular1", "/modem/signalStrength", 7}},
       {"Signal Strength\t\t: error 7"},
       {},
       {{"signalStrength", "Error"}}},
      {"SignalAllBitsUnsigned",
       {{"Cellular1", "/modem/signalStrength", 4294967295u}},
       {"Signal Strength\t\t: error 4294967295"},
       {},
       {{"signalStrength", "Error"}}},
      {"NsaUnknownLteAndMissingNr",
       Plus(kNsa, {{"Cellular1", "/modem/lteSignalStrength", 7}, {"Cellular1", "/modem/nrSignalStrength", 255}}),
       {"Signal Strength\t\t: error 7", " 5G Signal Strength\t: NA"},
       {" 4G "},
       {{"lteSignalStrengthForNsa", "Error"}, {"nrSignalStrengthForNsa", "NA"}}},
      {"NsaWithoutNrValues",
       Plus(kNsa, {{"Cellular1", "/modem/nrRsrp", -32768}}),
       {"NR RSRP\t\t\t: -32768 dBm", "NR SINR\t\t\t: 15 db"},
       {},
       {{"nrRsrp", "NA"}, {"nrSinr", "NA"}, {"nrRssi", "NA"}, {"nrRsrq", "NA"}}},
      {"NsaCaseMatters",
       Plus(kNsa, {{"Cellular1", "/modem/rat", "5g(nsa)"}}),
       {"Radio Access Tech\t: 5g(nsa)"},
       {" 4G ", " 5G ", "NR "},
       {{"lteSignalStrengthForNsa", "NA"}, {"nrSignalStrengthForNsa", "NA"}, {"nrRsrp", "-90"}}},
      {"StandAloneHasNrLinesButNoNsaSignals",
       Plus(kNsa, {{"Cellular1", "/modem/rat", "5G"}}),
       {"NR RSRP\t\t\t: -90 dBm", "NR RSRQ\t\t\t: -11 db"},
       {" 4G ", " 5G "},
       {{"lteSignalStrengthForNsa", "NA"}, {"nrSignalStrengthForNsa", "NA"}, {"rat", "5G"}}},
      {"UmtsKnownEcIoNot",
       {{"Cellular1", "/modem/umtsRssi", -71}, {"Cellular1", "/modem/lteRsrp", -32768}},
       {"Cell ID/LAC\t\t: 0A1B2C3/1A2B", "UMTS RSSI\t\t: -71 dBm", "UMTS Ec/Io\t\t: -32768 db"},
       {"LTE ", "Cell ID/TAC"},
       {{"umtsRssi", "-71"}, {"umtsEcIo", "-32768"}, {"lteRsrp", "NA"}, {"lteRsrq", "NA"}}},
      {"LteGroupFollowsRsrpOnly",
       {{"Cellular1", "/modem/lteSinr", -32768}},
       {"LTE SINR\t\t: -32768 db"},
       {},
       {{"lteRsrp", "-95"}, {"lteSinr", "-32768"}}},
      {"SignedRetriesAndUnsignedSlot",
       {{"Cellular1", "/modem/unlockRetries", -1}, {"Cellular1", "/modem/simSlot", 4294967295u}},
       {"Unlock Retries\t\t: SIM PIN(-1)", "SIM Slot\t\t: 4294967295"},
       {},
       {{"unlockRetries", -1}, {"simSlot", 4294967295u}}},
  };
  return cases;
}

class ModemRules : public testing::TestWithParam<RuleCase> {};

TEST_P(ModemRules, TextAndJson) {
  const RuleCase& c = GetParam();
  // A device of its own for each case, so that edits do not carry over from one row to the next.
  TestDevice dev;
  dev.Edit(Set(c.changes));
  TestDevice::Result text = dev.Run({"nwk_info", "Cellular1", "-m", "-a"});
  // Stops the case here when the run failed, since every line check after it would only repeat
  // that failure.
  ASSERT_EQ(text.status, 0);
  // Exactly one match is asked for, so a line printed twice fails as well as a missing one.
  for (const std::string& line : c.lines) EXPECT_EQ(LineCount(text.out, line), 1u) << line << "\n" << text.out;
  // The newline on both sides ties the text to the start of a line; the same words further along a
  // line do not count.
  for (const std::string& start : c.absent) EXPECT_EQ(("\n" + text.out).find("\n" + start), std::string::npos) << start;
  TestDevice::Result js = dev.Run({"nwk_info", "Cellular1", "-m", "-a", "-J"});
  ASSERT_EQ(js.status, 0);
  json doc = json::parse(js.out);
  // Ten basic members plus sixteen from -a, whatever the radio values are. The check must precede
  // the loop below, where indexing a missing key would add it.
  EXPECT_EQ(doc.size(), 26u);
  // A missing key comes back as null from operator[] and so fails the comparison instead of being
  // skipped.
  for (const auto& [key, value] : c.members.items()) EXPECT_EQ(doc[key], value) << key;
}

// Case names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modem, ModemRules, testing::ValuesIn(RuleCases()),
                         [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// With lteRsrp known and the technology set to "5G", the LTE block and the stand-alone block each
// print the cell line. RuleCase cannot express this, as it expects each line once.
TEST(ModemTest, StandAloneCellLineInBothBlocks) {
  TestDevice dev;
  dev.Edit(Set(Plus(kNsa, {{"Cellular1", "/modem/rat", "5G"}})));
  TestDevice::Result r = dev.Run({"nwk_info", "Cellular1", "-m", "-a"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(LineCount(r.out, "Cell ID/TAC\t\t: 0A1B2C3/1A2B"), 2u);
}

TEST(ModemTest, StateAndSignalWords) {
  // Text and JSON words are held apart because only the text form carries colour codes.
  struct Word {
    int64_t code;
    std::string text;
    std::string json;
  };
  const std::vector<Word> states = {
      {0, "Not Ready", "Not Ready"},
      {1, "Initializing", "Initializing"},
      {2, RED("SIM PIN Locked"), "SIM PIN Locked"},
      {3, RED("SIM PUK Locked"), "SIM PUK Locked"},
      {4, YELLOW("Radio Power Off"), "Radio Power Off"},
      {5, YELLOW("Radio Power On"), "Radio Power On"},
      {6, YELLOW("Searching Base Station"), "Searching Base Station"},
      {7, YELLOW("Attached to Base Station"), "Attached to Base Station"},
      {8, YELLOW("Connecting"), "Connecting"},
      {9, GREEN("Connected"), "Connected"},
      {99, RED("No SIM"), "No SIM"},
  };
  const std::vector<Word> signals = {
      {0, RED("None/Very Poor"), "None/Very Poor"}, {1, YELLOW("Poor"), "Poor"}, {2, YELLOW("Fair"), "Fair"},
      {3, GREEN("Good"), "Good"},                  {4, GREEN("Excellent"), "Excellent"},
  };
  TestDevice dev;
  // Walks the eleven states and cycles through the five signals beside them, so each signal is met
  // at least twice; the last round, i = 10, pairs state 99 with signal 0.
  for (size_t i = 0; i < states.size(); ++i) {
    const Word& st = states[i];
    const Word& sig = signals[i % signals.size()];
    // Adds the state code to any failure message in this round, as the loop would not show which
    // pair failed.
    SCOPED_TRACE(st.code);
    // The same device is used in all rounds; each edit sets both values again, so nothing from the
    // round before remains in them.
    dev.Edit(Set({{"Cellular1", "/modem/modemState", st.code}, {"Cellular1", "/modem/signalStrength", sig.code}}));
    TestDevice::Result text = dev.Run({"nwk_info", "Cellular1", "-m"});
    ASSERT_EQ(text.status, 0);
    EXPECT_EQ(LineCount(text.out, "Modem State\t\t: " + st.text), 1u) << text.out;
    EXPECT_EQ(LineCount(text.out, "Signal Strength\t\t: " + sig.text), 1u) << text.out;
    TestDevice::Result js = dev.Run({"nwk_info", "Cellular1", "-m", "-J"});
    json doc = json::parse(js.out);
    EXPECT_EQ(doc["modemState"], st.json);
    EXPECT_EQ(doc["signalStrength"], sig.json);
  }
}

}  // namespace
}  // namespace orvel::ocm::modem
