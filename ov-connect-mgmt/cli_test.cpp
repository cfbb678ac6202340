// Runs the built ov-connect-mgmt (placed at /sbin below a fresh root) against the
// simulated connection manager and compares what it prints and returns.
#include "ov-connect-mgmt/cli.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov-connect-mgmt/util/golden_test.h"
#include "ov-connect-mgmt/util/test_device.h"

namespace orvel::ocm {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using namespace util;  // golden cases and the test device

// Expected on standard output with status 0 for `--help` and `help`, and on standard error with
// status 1 when no argument is given, so one text pins both routes. The heading carries the
// underscore name, while the USAGE line carries the hyphenated name the program was started by.
// The bytes E2 80 99 are the UTF-8 form of a typographic apostrophe; the letter after them is no
// hex digit, so the escape ends where it should.
const char kTopHelp[] =
    "ov_connect_mgmt 1.7.20\n"
    "ORVEL Connection Management Command-line Utility\n"
    "\n"
    "USAGE:\n"
    "    ov-connect-mgmt [OPTIONS] <SUBCOMMAND>\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help       Print help information\n"
    "    -V, --version    Print version information\n"
    "\n"
    "SUBCOMMANDS:\n"
    "    debug         Debug and diagnose cellular connection\n"
    "    start         Start to control interfaces\n"
    "    stop          Stop to control interfaces\n"
    "    reload        Reload configuration files from disk and restart interfaces\n"
    "                  Use `-d` to reload dynamic configuration from memory instead\n"
    "    ls            List available network interfaces\n"
    "    nwk_info      Show network and modem\xE2\x80\x99s information and connection status\n"
    "    wifi          Search Wi-Fi AP\n"
    "    modem         Upgrade cellular modem firmware\n"
    "    datausage     Show interface data usage information and related functions\n"
    "    unlock_puk    Unlock PUK and reset SIM PIN for the specified interface\n"
    "    unlock_pin    Unlock SIM PIN for the specified interface\n"
    "    configure     Configure ORVEL Connection Management via GUI dialog\n"
    "    default       Reset to default configuration\n"
    "    GPS           Control GPS interface\n"
    "    dyn_conf      Manage interface and ZRB settings via dynamic (in-memory) configuration\n"
    "                  Note: Changes to memory (via 'modify' or 'profile') take effect only after 'reload -d' or "
    "after 'dyn_conf save' followed by 'reload'.\n"
    "    timesync      Configure time synchronization method\n"
    "    help          Print this message or the help of the given subcommand(s)\n";

// Reached by both `ls -h` and `help ls`, which must print the same bytes. The heading joins the
// program name and the command with a hyphen. No version option is listed here, in line with the
// cases where `-V` after a subcommand is an unexpected argument.
const char kLsHelp[] =
    "ov_connect_mgmt-ls\n"
    "List available network interfaces\n"
    "\n"
    "USAGE:\n"
    "    ov-connect-mgmt ls [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    -J, --json    Output Json format\n"
    "    -h, --help    Print help information\n";

// The usage line has no [OPTIONS] because help is the command's only option; `ls`, which also has
// -J, does show it. The method names are matched with their case, so `gps` is refused where `GPS`
// is accepted.
const char kTimesyncHelp[] =
    "ov_connect_mgmt-timesync\n"
    "Configure time synchronization method\n"
    "\n"
    "USAGE:\n"
    "    ov-connect-mgmt timesync <method> [interface]\n"
    "\n"
    "ARGS:\n"
    "    <method>       Time synchronization method: Disabled, Chrony, GPS, or Cellular\n"
    "    <interface>    The interface used for GPS or Cellular time sync (e.g., Cellular1)\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help    Print help information\n"
    "\n"
    "EXAMPLES:\n"
    "    ov-connect-mgmt timesync Disabled\n"
    "    ov-connect-mgmt timesync Chrony\n"
    "    ov-connect-mgmt timesync GPS Cellular1\n"
    "    ov-connect-mgmt timesync Cellular Cellular1\n";

// Shared by `dyn_conf help modify` and `dyn_conf modify --help`. For a nested command the heading
// carries the whole path, here ov_connect_mgmt-dyn_conf-modify, while the usage line separates the
// same words with blanks.
const char kModifyHelp[] =
    "ov_connect_mgmt-dyn_conf-modify\n"
    "Modify a configuration parameter in memory\n"
    "\n"
    "USAGE:\n"
    "    ov-connect-mgmt dyn_conf modify <conf> <group> <key> <value>\n"
    "\n"
    "ARGS:\n"
    "    <conf>     Configuration file name, e.g., LAN1, WiFi1, Cellular1, OrvelConnectionManager\n"
    "    <group>    Group name inside the configuration\n"
    "    <key>      Key name inside the group\n"
    "    <value>    New value to set for the key\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help    Print help information\n"
    "\n"
    "EXAMPLES:\n"
    "    ov-connect-mgmt dyn_conf modify OrvelConnectionManager WAN failover.interface.priority LAN1\n"
    "    ov-connect-mgmt dyn_conf modify OrvelConnectionManager Main manual.interface.list \"\"\n"
    "    ov-connect-mgmt dyn_conf modify OrvelConnectionManager Main auto-timesync.interval 70\n"
    "    ov-connect-mgmt dyn_conf modify LAN1 Interface profile.wait-connected-timeout 20\n"
    "    ov-connect-mgmt dyn_conf modify WiFi1 Interface profile.wait-connected-timeout 20\n"
    "    ov-connect-mgmt dyn_conf modify Cellular1 Interface profile.wait-connected-timeout 20\n"
    "\n"
    "NOTES:\n"
    "    - To clear a key, set its value to an empty string (\"\").\n"
    "      For example:\n"
    "        ov-connect-mgmt dyn_conf modify OrvelConnectionManager Main manual.interface.list \"\"\n";

// Stands where other commands have their one-line usage. The mix of four blanks before the
// captions and a tab before the commands is part of the expected output, so an editor that
// converts tabs would break the match.
const char kGpsUsageBlock[] =
    "USAGE:\n"
    "    Turn On GPS\n"
    "\t$ov-connect-mgmt GPS <Interface> on\n"
    "    Turn off GPS\n"
    "\t$ov-connect-mgmt GPS <Interface> off\n"
    "    get gps state\n"
    "\t$ov-connect-mgmt GPS <interface> get_state [-j]\n"
    "    get gps capability\n"
    "\t$ov-connect-mgmt GPS <interface> get_capability [-j]\n";

// The second line keeps its own indentation instead of lining up under the description above it,
// so it has to be compared as literal text.
const char kDatausageSinceHelp[] =
    "    -s, --since <date>    Sets the begin date of data usage cumulative period,\n"
    "                     expected date format YYYY-MM-DD HH:MM or YYYY-MM-DD\n";

// Timesync() prints this after any successful library call, whatever the method, so the Disabled,
// Chrony and GPS cases share it. The closing empty line belongs to the output.
const char kSyncNote[] =
    "Note: Time synchronization is not active.\n"
    "\n"
    "The Chrony service will be disabled once you run:\n"
    "    ov-connect-mgmt reload\n"
    "\n"
    "To enable time sync, please make sure to run:\n"
    "    ov-connect-mgmt reload\n"
    "\n";

// The four interfaces of the unmodified test device, last one first: the text list walks the
// library's list backwards. A ruler precedes each block and one more closes the list, which gives
// 4 * 5 + 1 = 21 lines; an empty list still prints its single closing ruler.
const char kFixtureLsText[] =
    "---------------------------\n"
    "InterfaceName: Cellular1\n"
    "   DeviceName: wwan0\n"
    "   DeviceType: Modem\n"
    "  NetworkType: WAN\n"
    "---------------------------\n"
    "InterfaceName: WiFi1\n"
    "   DeviceName: wlan0\n"
    "   DeviceType: WiFi\n"
    "  NetworkType: WAN\n"
    "---------------------------\n"
    "InterfaceName: LAN2\n"
    "   DeviceName: eth1\n"
    "   DeviceType: Ethernet\n"
    "  NetworkType: LAN\n"
    "---------------------------\n"
    "InterfaceName: LAN1\n"
    "   DeviceName: eth0\n"
    "   DeviceType: Ethernet\n"
    "  NetworkType: WAN\n"
    "---------------------------\n";

// The same four interfaces as in kFixtureLsText, but sorted by interfaceName instead of walked
// backwards, with the keys of each object in alphabetical order, an indent of two blanks and a
// newline after the closing bracket.
const char kFixtureLsJson[] = R"([
  {
    "deviceName": "wwan0",
    "deviceType": "Modem",
    "interfaceName": "Cellular1",
    "networkType": "WAN"
  },
  {
    "deviceName": "eth0",
    "deviceType": "Ethernet",
    "interfaceName": "LAN1",
    "networkType": "WAN"
  },
  {
    "deviceName": "eth1",
    "deviceType": "Ethernet",
    "interfaceName": "LAN2",
    "networkType": "LAN"
  },
  {
    "deviceName": "wlan0",
    "deviceType": "WiFi",
    "interfaceName": "WiFi1",
    "networkType": "WAN"
  }
]
)";

// Replaces the whole interface list of the simulated state. The list is captured by value, so the
// fixture stays usable after the call returns; the static case table depends on that.
Fixture Interfaces(json list) {
  return [list](json& st) { st["interfaces"] = list; };
}

// The name is a json value rather than a string so that a test can pass {"hex": ...} for bytes
// that are not valid UTF-8 and could not stand in a JSON string. The network type is fixed at WAN.
json Entry(json name, const std::string& device = "d", const std::string& type = "Ethernet") {
  return {{"interfaceName", name}, {"deviceName", device}, {"deviceType", type}, {"networkType", "WAN"}};
}

// States that a command must end before it reaches the library. Leaving the member out of a case
// is weaker and does not mean "none": StopFails omits it although its command calls
// zrb_control_stop.
std::vector<json> NoCalls() { return {}; }

// Builds the block that follows a complaint about a missing interface name, or that stands alone
// when a command group such as `wifi` is given no subcommand. In both situations the cases expect
// it on standard output, with status 1.
std::string Usage(const std::string& line) { return "USAGE:\n    " + line + "\n"; }

// Each row gives the test name, the arguments, a fixture that edits the simulated state (nullptr
// for none), standard output, standard error, the exit status and, where it matters, the exact
// library calls in order. Standard output is std::nullopt where the row leaves it open. Handler
// failures such as Err(...) are expected on standard output, parser errors on standard error; both
// end with status 1. The table is built on first use and then shared by reference.
const std::vector<GoldenCase>& GoldenCases() {
  static const std::vector<GoldenCase> cases = {
      // Parser answers.
      {"VersionShort", {"-V"}, nullptr, "ov_connect_mgmt 1.7.20\n", "", 0, NoCalls()},
      {"VersionLong", {"--version"}, nullptr, "ov_connect_mgmt 1.7.20\n", "", 0},
      {"VersionAfterSubcommandIsAnError", {"ls", "-V"}, nullptr, "", "error: unexpected argument '-V'", 1},
      {"VersionAfterSubcommandWithPositional", {"datausage", "-V"}, nullptr, "", "unexpected argument '-V'", 1},
      {"TopHelp", {"--help"}, nullptr, kTopHelp, "", 0},
      {"HelpSubcommand", {"help"}, nullptr, kTopHelp, "", 0},
      {"LsHelp", {"ls", "-h"}, nullptr, kLsHelp, "", 0},
      {"HelpOfLs", {"help", "ls"}, nullptr, kLsHelp, "", 0},
      {"TimesyncHelp", {"timesync", "--help"}, nullptr, kTimesyncHelp, "", 0},
      {"NestedHelp", {"dyn_conf", "help", "modify"}, nullptr, kModifyHelp, "", 0},
      {"NestedHelpFlag", {"dyn_conf", "modify", "--help"}, nullptr, kModifyHelp, "", 0},
      {"RescanHelpReplaced", {"wifi", "rescan", "-h"}, nullptr, "this command only works for WiFi type interface\n", "",
       0},
      {"UnknownSubcommand", {"frobnicate"}, nullptr, "", "error: unrecognized subcommand 'frobnicate'", 1},
      {"UnknownHelpTarget", {"help", "frobnicate"}, nullptr, "", "unrecognized subcommand 'frobnicate'", 1},
      {"SurplusArgument", {"ls", "extra"}, nullptr, "", "error: unexpected argument 'extra'", 1, NoCalls()},
      {"MethodCaseMatters", {"timesync", "gps"}, nullptr, "",
       "invalid value 'gps' for '<method>'\n\t[possible values: Disabled, Chrony, GPS, Cellular]", 1, NoCalls()},
      {"MissingRequired", {"dyn_conf", "modify", "LAN1", "Interface", "key"}, nullptr, "",
       "the following required arguments were not provided:\n    <value>", 1, NoCalls()},
      {"ParseErrorShowsUsage", {"timesync"}, nullptr, "", "\nUSAGE:\n    ov-connect-mgmt timesync <method> [interface]\n",
       1},
      {"OptionWithoutValue", {"datausage", "LAN1", "--since"}, nullptr, "",
       "a value is required for '-s, --since <date>' but none was supplied", 1},

      // Values that begin with "-" stay values; "--help" there is no help request.
      {"HelpAsPinIsAValue", {"unlock_pin", "Cellular1", "--help"}, nullptr,
       "Please use 'ov-connect-mgmt stop' command to stop ZRB before unlock pin\n", "", 1},
      {"HelpAsFirstValueOfManyIsAValue", {"dyn_conf", "profile", "--help", "del", "3"}, nullptr, "",
       "Err(No such configuration)", 1,
       std::vector<json>{LibCall("zrb_dyn_conf_update_profile_list", {"--help", "del", "3"})}},
      {"HelpAloneIsHelp", {"unlock_pin", "--help"}, nullptr, std::nullopt, "", 0},
      {"DashValueReachesTheLibrary", {"timesync", "GPS", "-x"}, nullptr, "Set time sync unsuccessfully\n", "", 1,
       std::vector<json>{LibCall("zrb_timesync", {"GPS", "-x"})}},
      {"DoubleDashEndsOptions", {"timesync", "Cellular", "--", "-J"}, nullptr, "Set time sync unsuccessfully\n", "", 1,
       std::vector<json>{LibCall("zrb_timesync", {"Cellular", "-J"})}},

      // Missing arguments and commands without their subcommand.
      {"DatausageWithoutInterface", {"datausage"}, nullptr,
       "Please type in an interface name\n" + Usage("ov-connect-mgmt datausage [OPTIONS] [interface]"), "", 1,
       NoCalls()},
      {"NwkInfoWithoutInterface", {"nwk_info", "-J"}, nullptr,
       "Please type in an interface name\n" + Usage("ov-connect-mgmt nwk_info [OPTIONS] [interface]"), "", 1},
      {"ApListWithoutInterface", {"wifi", "ap_list"}, nullptr,
       "Please type in an interface name\n" + Usage("ov-connect-mgmt wifi ap_list [OPTIONS] [interface]"), "", 1},
      {"DiagWithoutInterface", {"debug", "diag"}, nullptr,
       "Please type in an interface name\n" + Usage("ov-connect-mgmt debug diag [interface]"), "", 1},
      {"UpgradeWithoutInterface", {"modem", "upgrade", "-f"}, nullptr,
       "Please type in an interface name\n" + Usage("ov-connect-mgmt modem upgrade [OPTIONS] [interface]"), "", 1},
      {"WifiAlone", {"wifi"}, nullptr, Usage("ov-connect-mgmt wifi <SUBCOMMAND>"), "", 1},
      {"DebugAlone", {"debug"}, nullptr, Usage("ov-connect-mgmt debug <SUBCOMMAND>"), "", 1},
      {"ModemAlone", {"modem"}, nullptr, Usage("ov-connect-mgmt modem <SUBCOMMAND>"), "", 1},
      {"DynConfAlone", {"dyn_conf"}, nullptr, Usage("ov-connect-mgmt dyn_conf <SUBCOMMAND>"), "", 1},
      {"UnlockPinWithoutPin", {"unlock_pin", "Cellular1"}, nullptr, "Please type in SIM PIN\n", "", 1, NoCalls()},
      {"UnlockPukWithEmptyPuk", {"unlock_puk", "Cellular1", "", "1234"}, nullptr,
       "Please type in both PUK and the new SIM PIN\n", "", 1, NoCalls()},
      {"NwkInfoUnknownInterface", {"nwk_info", "LAN9", "-J"}, nullptr, "Err(No such interface)\n", "", 1},

      // Control commands.
      {"Start", {"start"}, nullptr, "ov-connect-mgmt start successfully\n", "", 0,
       std::vector<json>{LibCall("zrb_control_start", json::array())}},
      {"StopFails", {"stop"}, Fault("zrb_control_stop", {{"code", 13}}), "Err(Operation already in progress)\n", "", 1},
      {"Reload", {"reload"}, nullptr,
       "Reloaded configuration from files.\nConfiguration reload completed successfully.\n", "", 0,
       std::vector<json>{LibCall("zrb_control_reload", {0})}},
      {"ReloadDynFailsAfterItsFirstLine", {"reload", "-d"}, Fault("zrb_control_reload", {{"code", 1}}),
       "Reloaded settings modified via dynamic configuration.\nErr(Operation failed)\n", "", 1,
       std::vector<json>{LibCall("zrb_control_reload", {1})}},
      {"Default", {"default"}, nullptr,
       "ov-connect-mgmt reset factory successfully.\nPlease execute 'ov-connect-mgmt reload' to enable it.\n", "", 0,
       std::vector<json>{LibCall("zrb_control_reset_factory", json::array())}},
      {"DefaultOneInterfaceAndReload", {"default", "-F", "LAN1", "-r"}, nullptr,
       "ov-connect-mgmt reset factory successfully.\nwe will execute reload to enable it.\n"
       "Configuration reload completed successfully.\n",
       "", 0,
       std::vector<json>{LibCall("zrb_control_reset_interface_factory", {"LAN1"}), LibCall("zrb_control_reload", {0})}},
      {"DefaultUnknownInterfaceReloadsNothing", {"default", "--factory-file=LAN9", "-r"}, nullptr,
       "Err(No such interface)\n", "", 1, std::vector<json>{LibCall("zrb_control_reset_interface_factory", {"LAN9"})}},
      {"DefaultReloadFails", {"default", "-r"}, Fault("zrb_control_reload", {{"code", 13}}),
       "ov-connect-mgmt reset factory successfully.\nwe will execute reload to enable it.\n"
       "Err(Operation already in progress)\n",
       "", 1},
      {"TimesyncDisabled", {"timesync", "Disabled"}, nullptr, kSyncNote, "", 0,
       std::vector<json>{LibCall("zrb_timesync", {"Disabled", ""})}},
      {"TimesyncChronyIgnoresInterface", {"timesync", "Chrony", "Cellular1"}, nullptr,
       std::string("Warning: 'Chrony' method does not require an interface. Ignoring extra argument.\n") + kSyncNote, "",
       0, std::vector<json>{LibCall("zrb_timesync", {"Chrony", ""})}},
      {"TimesyncCellularNeedsInterface", {"timesync", "Cellular"}, nullptr,
       "Error: 'Cellular' method requires a cellular interface name.\nUsage:\n"
       "  ov-connect-mgmt timesync Cellular <interface>\n",
       "", 1, NoCalls()},
      {"TimesyncGps", {"timesync", "GPS", "Cellular1"}, nullptr, kSyncNote, "", 0,
       std::vector<json>{LibCall("zrb_timesync", {"GPS", "Cellular1"})}},
      {"TimesyncFails", {"timesync", "GPS", "Cellular1"}, Fault("zrb_timesync", {{"code", 4}}),
       "Set time sync unsuccessfully\n", "", 1},
      {"LibraryMessageNotUtf8", {"start"},
       [](json& st) {
         // Makes the call return 77, a code whose message the next line supplies, so the text
         // printed between the parentheses comes from the state.
         st["faults"]["zrb_control_start"] = {{"code", 77}};
         // Given as hex because these bytes are not valid UTF-8. The expected "Err()" shows that
         // such a message is dropped whole, not trimmed down to its readable part.
         st["errorMessages"]["77"] = {{"hex", "ff41c0af"}};
       },
       "Err()\n", "", 1},
      {"LibraryMessageFromState", {"stop"},
       [](json& st) {
         // Counterpart of the case above: the message for 78 is ordinary text and has to appear
         // unchanged inside Err(...).
         st["faults"]["zrb_control_stop"] = {{"code", 78}};
         st["errorMessages"]["78"] = "Daemon not reachable";
       },
       "Err(Daemon not reachable)\n", "", 1},

      // The interface list.
      {"LsText", {"ls"}, nullptr, kFixtureLsText, "", 0,
       std::vector<json>{LibCall("zrb_interface_get_all_list", json::array())}},
      {"LsJson", {"ls", "-J"}, nullptr, kFixtureLsJson, "", 0},
      {"LsLongJson", {"ls", "--json"}, nullptr, kFixtureLsJson, "", 0},
      {"LsEmpty", {"ls"}, Interfaces(json::array()), "---------------------------\n", "", 0},
      {"LsEmptyJson", {"ls", "-J"}, Interfaces(json::array()), "[]\n", "", 0},
      {"LsLibraryError", {"ls", "-J"}, Fault("zrb_interface_get_all_list", {{"code", 1}}), "Err(Operation failed)\n", "",
       1},
      {"LsNegativeCount", {"ls", "-J"}, Fault("zrb_interface_get_all_list", {{"code", 0}, {"count", -3}}),
       "Err(Invalid interface count)\n", "", 1},
      {"LsStateUnreadable", {"ls"}, [](json& st) { st = json::array(); },
       "Err(Connection manager state is unavailable)\n", "", 1},
      {"LsFewerThanFilled", {"ls", "-J"},
       [](json& st) {
         // Two records exist, but the fault below makes the library report one. Only "b", the
         // first record, may be printed; the reported count limits the walk, even if more records
         // were filled in.
         st["interfaces"] = {Entry("b"), Entry("a")};
         st["faults"]["zrb_interface_get_all_list"] = {{"count", 1}};
       },
       "[\n  {\n    \"deviceName\": \"d\",\n    \"deviceType\": \"Ethernet\",\n    \"interfaceName\": \"b\",\n"
       "    \"networkType\": \"WAN\"\n  }\n]\n",
       "", 0},
  };
  return cases;
}

class GoldenTest : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, Run) { RunGoldenCase(GetParam()); }

// GoldenCaseName supplies the suffix of each test's name. GoogleTest requires these suffixes to be
// unique within the instantiation and made of letters, digits and underscores, which a new row has
// to respect.
INSTANTIATE_TEST_SUITE_P(Cli, GoldenTest, testing::ValuesIn(GoldenCases()), GoldenCaseName);

// Without a command the help text is an error answer: it goes to standard error with status 1, and
// standard output stays empty so that a calling script does not take it for a result.
TEST(CliTest, NoArgumentsPrintsHelpOnStandardError) {
  TestDevice dev;
  TestDevice::Result r = dev.Run({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kTopHelp);
  EXPECT_EQ(r.status, 1);
}

// Compares only the parts of these two long help texts that differ from the usual layout.
TEST(CliTest, GpsAndDatausageHelpTexts) {
  TestDevice dev;
  TestDevice::Result gps = dev.Run({"GPS", "-h"});
  EXPECT_EQ(gps.status, 0);
  // The leading blank line and the ARGS heading anchor the block on both sides, so the check fails
  // if a generated usage line is printed next to it.
  EXPECT_THAT(gps.out, HasSubstr(std::string("\n\n") + kGpsUsageBlock + "\nARGS:\n"));
  // The line of four blanks after the sentence is expected output, as are the seven blanks in the
  // next check; stripping trailing blanks from the help texts would break both.
  EXPECT_THAT(gps.out, HasSubstr("obtained by using the \"ov-connect-mgmt ls\" command.\n    \n"));
  EXPECT_THAT(gps.out, HasSubstr("by using the 'ov-connect-mgmt configure' command.\n       \n"));
  TestDevice::Result du = dev.Run({"help", "datausage"});
  EXPECT_EQ(du.status, 0);
  EXPECT_THAT(du.out, HasSubstr(kDatausageSinceHelp));
}

// Starts the same binary through a link with another name. Generated usage lines take the last
// component of the name the program was started by, so `/usr/bin/ovcm` shows up as `ovcm`.
TEST(CliTest, UsageLinesNameTheProgramAsStarted) {
  TestDevice dev;
  std::string other = dev.Path("/usr/bin/ovcm");
  std::filesystem::create_symlink(TestDevice::BuildDir() + "/bin/ov-connect-mgmt", other);
  TestDevice::Result r = TestDevice::RunProgram(other, {"datausage"});
  EXPECT_EQ(r.out, "Please type in an interface name\nUSAGE:\n    ovcm datausage [OPTIONS] [interface]\n");
  // Usage lines that replace the parser's keep their own text.
  r = TestDevice::RunProgram(other, {"dyn_conf", "save", "extra"});
  EXPECT_THAT(r.err, HasSubstr("USAGE:\n    ov-connect-mgmt dyn_conf save\n"));
}

// Names are ordered by byte value: "Eth0" comes before "eth0" because capitals have lower codes,
// and "eth10" before "eth2" because '1' is less than '2'. Equal names keep the order of the
// backward walk, so of the two "eth2" records the one listed later comes out first.
TEST(LsTest, JsonSortsByBytesAndKeepsTiesInWalkOrder) {
  TestDevice dev;
  // With no terminator in the field, the reader has to stop at the field's size. The name must
  // come back with exactly 64 characters, and it sorts last because 'z' is greater than the 'w' of
  // "wlan0".
  std::string full(64, 'z');  // fills its field: no NUL within the record
  // The record named by hex is not valid UTF-8, so its name is expected as an empty string, which
  // sorts ahead of the rest. Its device name "bad" still identifies it.
  dev.Edit(Interfaces({Entry("eth2", "first-eth2"), Entry("eth10"), Entry("eth0", "a"), Entry("Eth0"), Entry("wlan0"),
                       Entry("eth2", "second-eth2"), Entry({{"hex", "ff65"}}, "bad"), Entry(full, "full")}));
  TestDevice::Result r = dev.Run({"ls", "--json"});
  // Has to be fatal: on failure the output is an Err(...) line, and json::parse below would throw
  // on it.
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<std::string, std::string>> got;
  // The device name is collected as well because it alone tells the two "eth2" records apart.
  for (const json& e : json::parse(r.out)) got.emplace_back(e["interfaceName"], e["deviceName"]);
  std::vector<std::pair<std::string, std::string>> want = {
      {"", "bad"},          {"Eth0", "d"}, {"eth0", "a"}, {"eth10", "d"}, {"eth2", "second-eth2"},
      {"eth2", "first-eth2"}, {"wlan0", "d"}, {full, "full"}};
  EXPECT_EQ(got, want);
}

// Three records are listed as eth0, eth1, wlan0 and printed as wlan0, eth1, eth0. Unlike the JSON
// form, the text form does not sort, so this order follows the library's list alone.
TEST(LsTest, TextWalksBackwardsInBlocksOfFiveLines) {
  TestDevice dev;
  dev.Edit(Interfaces({Entry("eth0"), Entry("eth1"), Entry("wlan0", "wlan0", "WiFi")}));
  TestDevice::Result r = dev.Run({"ls"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "---------------------------\nInterfaceName: wlan0\n   DeviceName: wlan0\n   DeviceType: WiFi\n"
            "  NetworkType: WAN\n"
            "---------------------------\nInterfaceName: eth1\n   DeviceName: d\n   DeviceType: Ethernet\n"
            "  NetworkType: WAN\n"
            "---------------------------\nInterfaceName: eth0\n   DeviceName: d\n   DeviceType: Ethernet\n"
            "  NetworkType: WAN\n"
            "---------------------------\n");
}

// Only the applied configuration is edited and the interface records are left alone, yet the
// reported type of LAN2 changes from LAN to Manual. The type therefore follows the applied lists.
TEST(LsTest, FollowsTheAppliedNetworkType) {
  TestDevice dev;
  dev.Edit([](json& st) {
    // Emptied so that LAN2 is claimed by the manual list alone and the result does not hinge on
    // which list would win.
    st["config"]["applied"]["OrvelConnectionManager"]["LAN"]["standalone.interface.list"] = "";
    st["config"]["applied"]["OrvelConnectionManager"]["Main"]["manual.interface.list"] = "LAN2";
  });
  TestDevice::Result r = dev.Run({"ls", "-J"});
  ASSERT_EQ(r.status, 0);
  json list = json::parse(r.out);
  // Sorted by name the fixture reads Cellular1, LAN1, LAN2, WiFi1, so LAN2 has index 2. Checking
  // the name first keeps the type check from silently looking at another interface.
  EXPECT_EQ(list[2]["interfaceName"], "LAN2");
  EXPECT_EQ(list[2]["networkType"], "Manual");
}

// Each Run is a process of its own, so whatever a later run sees must have been kept in the
// device's stored state. The second half follows one key, `activated` of LAN1, through memory,
// file and applied configuration.
TEST(ControlTest, StateChangesAreSeenByLaterRuns) {
  TestDevice dev;
  EXPECT_EQ(dev.Run({"stop"}).status, 0);
  EXPECT_EQ(dev.State()["manager"]["state"], "Stopped");
  EXPECT_EQ(dev.Run({"start"}).status, 0);
  EXPECT_EQ(dev.State()["manager"]["state"], "Running");
  // The factory reset reaches the stored configuration (the files) only; the reload
  // applies it.
  ASSERT_EQ(dev.Run({"dyn_conf", "modify", "LAN1", "Interface", "activated", "false"}).status, 0);
  // `modify` changes the configuration in memory only, while a plain `reload` reads the files.
  // Without this save the reload would not pick up "false", and the reset below would have nothing
  // to undo.
  ASSERT_EQ(dev.Run({"dyn_conf", "save"}).status, 0);
  ASSERT_EQ(dev.Run({"reload"}).status, 0);
  ASSERT_EQ(dev.Run({"default", "-F", "LAN1"}).status, 0);
  // After the reset the file already says true while the applied value is still "false". Seeing
  // both at once shows that the reset did not reload anything by itself.
  EXPECT_THAT(dev.ReadFile("/etc/orvel/OrvelConnectionManager/interfaces/LAN1.conf"),
              HasSubstr("[Interface]\nactivated=true\n"));
  EXPECT_EQ(dev.State()["config"]["applied"]["LAN1"]["Interface"]["activated"], "false");
  ASSERT_EQ(dev.Run({"reload"}).status, 0);
  EXPECT_EQ(dev.State()["config"]["applied"]["LAN1"]["Interface"]["activated"], "true");
}

// The second argument of Run is the child's standard input. The answer reaching the dialog's log
// shows that the dialog reads the stream the program itself was given.
TEST(ConfigureTest, DialogGetsTheProgramsTerminalAndItsStatusIsIgnored) {
  TestDevice dev;
  // Makes the simulated dialog end with status 3, which Configure() collects and then discards, so
  // the program still returns 0.
  dev.WriteFile("/platform/libzrb/dialog.exit", "3\n");
  TestDevice::Result r = dev.Run({"configure"}, "eth0 please\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("ORVEL Connection Management configuration"));
  EXPECT_EQ(dev.ReadFile("/platform/libzrb/dialog.log"), "run input=other answer=eth0 please\n");
  // `configure` only starts the dialog and makes no library call of its own.
  EXPECT_TRUE(dev.Calls().empty());
}

// The shell itself starts, so the spawn counts as a success; bash then complains about the missing
// script and ends with a nonzero status, which is ignored like any other outcome of the dialog.
TEST(ConfigureTest, MissingScriptStillEndsWithZero) {
  TestDevice dev;
  std::filesystem::remove(dev.Path("/lib/orvel/OrvelConnectionManager/script/configure_dialog.sh"));
  TestDevice::Result r = dev.Run({"configure"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("configure_dialog.sh"));  // the shell's own complaint
}

// Here the spawn fails, because the shell is looked up below the device's root and not in the
// host's /usr/bin. No child exists, so the program reports the system's error text and returns
// 101.
TEST(ConfigureTest, NoShellEndsWith101) {
  TestDevice dev;
  std::filesystem::remove(dev.Path("/usr/bin/bash"));
  TestDevice::Result r = dev.Run({"configure"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Could not run the command: No such file or directory\n");
}

// The directory name holds a blank and a semicolon. Put on the `bash -c` line without quotes, it
// would be split into two commands and the dialog would never run.
TEST(ConfigureTest, RootWithBlanksStaysOneWord) {
  TestDevice dev;
  std::string odd = dev.Path("/odd root; touch pwned");
  std::filesystem::create_directories(odd);
  std::filesystem::create_directories(odd + "/usr/bin");
  // The shell's path is resolved below the root, so the new root needs its own entry for bash; a
  // link to the host's shell is enough.
  std::filesystem::create_symlink("/usr/bin/bash", odd + "/usr/bin/bash");
  std::filesystem::create_directories(odd + "/lib/orvel/OrvelConnectionManager/script");
  std::filesystem::copy_file(TestDevice::SourceDir() + "/platform/libzrb/configure_dialog.sh",
                             odd + "/lib/orvel/OrvelConnectionManager/script/configure_dialog.sh");
  ::setenv("ORVEL_ROOT", odd.c_str(), 1);
  // The program file still comes from the device's own root; only the inherited ORVEL_ROOT points
  // to the odd directory. The variable is set back right after the run, ahead of the checks.
  TestDevice::Result r = TestDevice::RunProgram(dev.Program(), {"configure"}, "\n");
  ::setenv("ORVEL_ROOT", dev.root().c_str(), 1);
  EXPECT_EQ(r.status, 0);
  // The log appears below the odd root only if the script was found and started there, which makes
  // this the check that the path survived as one word.
  EXPECT_TRUE(std::filesystem::exists(odd + "/platform/libzrb/dialog.log"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Runs the six commands four times each, side by side. Every command in the list makes exactly one
// library call when it succeeds, and the count below relies on that; adding `default -r`, which
// makes two, would upset it.
TEST(ConcurrencyTest, ParallelRunsSeeOneManager) {
  TestDevice dev;
  dev.State();
  const std::vector<std::vector<std::string>> commands = {
      {"start"}, {"stop"}, {"ls", "-J"}, {"timesync", "Chrony"}, {"reload", "-d"}, {"default", "-F", "LAN2"}};
  constexpr int kRuns = 24;
  std::vector<pid_t> children;
  for (int i = 0; i < kRuns; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child passes the program's status on through _exit, which skips destructors and exit
      // handlers. A normal return would let the child go on with the rest of the test run and
      // destroy its copy of the device.
      TestDevice::Result r = TestDevice::RunProgram(dev.Program(), commands[i % commands.size()]);
      ::_exit(r.status);
    }
    children.push_back(pid);
  }
  // Waiting for each pid in turn collects all children before the log is read. WIFEXITED is tested
  // first because the exit status means nothing for a child killed by a signal.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<json> calls = dev.Calls();  // each line parses: no torn lines
  // One logged call per run: fewer would mean that parallel writers overwrote each other's lines.
  EXPECT_EQ(calls.size(), static_cast<size_t>(kRuns));
  // Overlapping runs must not see each other as an error, such as the "Operation already in
  // progress" of code 13.
  for (const json& c : calls) EXPECT_EQ(c["result"], 0);
  json st = dev.State();
  // The fixture's four interfaces must survive all the concurrent updates of the shared state.
  EXPECT_EQ(st["interfaces"].size(), 4u);
}

}  // namespace
}  // namespace orvel::ocm
