/*
 * Turns the command line into one call of a handler and returns that handler's status. run_cli
 * builds the command tree, parses the arguments against it and either prints the parser's text or
 * hands the matches to Dispatcher, which picks the handler by comparing names. The tree and
 * Dispatcher are tied only by strings: a command, option or positional renamed in one must be
 * renamed in the other, or it is no longer found. Several commands check for a missing interface
 * in Dispatcher, before the handler runs.
 */
#include "ov-connect-mgmt/cli.h"

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "ov-connect-mgmt/control/control.h"
#include "ov-connect-mgmt/datausage/datausage.h"
#include "ov-connect-mgmt/diagnosis/diagnosis.h"
#include "ov-connect-mgmt/dyn_conf/dyn_conf.h"
#include "ov-connect-mgmt/gps/gps.h"
#include "ov-connect-mgmt/interface/list.h"
#include "ov-connect-mgmt/listen/listen.h"
#include "ov-connect-mgmt/network/network_info.h"
#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/wifi/ap_list.h"

namespace orvel::ocm {
namespace {

using util::Command;
using util::Matches;

constexpr std::string_view kAbout = "ORVEL Connection Management Command-line Utility";
constexpr std::string_view kDefaultBin = "ov-connect-mgmt";
constexpr std::string_view kJsonHelp = "Output Json format";
// Opens with a line break and padding because it is appended to the texts of `since` and `to`,
// where it forms a second line under the description.
constexpr std::string_view kDateFormatLine = "\n                     expected date format YYYY-MM-DD HH:MM or YYYY-MM-DD";

constexpr std::string_view kGpsUsage =
    "Turn On GPS\n"
    "\t$ov-connect-mgmt GPS <Interface> on\n"
    "    Turn off GPS\n"
    "\t$ov-connect-mgmt GPS <Interface> off\n"
    "    get gps state\n"
    "\t$ov-connect-mgmt GPS <interface> get_state [-j]\n"
    "    get gps capability\n"
    "\t$ov-connect-mgmt GPS <interface> get_capability [-j]";

constexpr std::string_view kGpsDefaultNote =
    " When the system reboots or the ZRB restarts, it will reset to the default GPS setting specified by the "
    "'gps.default.enabled' field in the '/etc/orvel/OrvelConnectionManager/interfaces/CellularX.conf' file. "
    "Adjustments to the GPS default setting can also be made through the GUI configurator by using the "
    "'ov-connect-mgmt configure' command.";

constexpr std::string_view kDynConfAbout =
    "Manage interface and ZRB settings via dynamic (in-memory) configuration\n"
    "Note: Changes to memory (via 'modify' or 'profile') take effect only after 'reload -d' or after "
    "'dyn_conf save' followed by 'reload'.";

constexpr std::string_view kDynConfAfterHelp =
    "TYPICAL USAGE:\n"
    "    1. Modify dynamic configuration in memory:\n"
    "        ov-connect-mgmt dyn_conf modify OrvelConnectionManager Main auto-timesync.interval 70\n"
    "        ov-connect-mgmt dyn_conf modify LAN1 Interface profile.wait-connected-timeout 20\n"
    "\n"
    "    2. Apply changes from memory:\n"
    "        ov-connect-mgmt reload -d\n"
    "\n"
    "    3. Save configuration to disk (optional):\n"
    "        ov-connect-mgmt dyn_conf save\n"
    "\n"
    "NOTES:\n"
    "    - Changes made with `dyn_conf modify` are stored in memory only, and will not take effect until `reload -d`.\n"
    "    - To make changes persistent after system or service restarts, run:\n"
    "        ov-connect-mgmt dyn_conf save";

constexpr std::string_view kModifyAfterHelp =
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
    "        ov-connect-mgmt dyn_conf modify OrvelConnectionManager Main manual.interface.list \"\"";

constexpr std::string_view kProfileAfterHelp =
    "EXAMPLES:\n"
    "    ov-connect-mgmt dyn_conf profile LAN1 add 13       # Add Profile-13 to LAN1\n"
    "    ov-connect-mgmt dyn_conf profile WiFi1 del 11      # Remove Profile-11 from WiFi1\n"
    "    ov-connect-mgmt dyn_conf profile Cellular1 add 7   # Add Profile-7 to Cellular1";

constexpr std::string_view kListAfterHelp =
    "EXAMPLES:\n"
    "    ov-connect-mgmt dyn_conf list LAN1 -J\n"
    "    ov-connect-mgmt dyn_conf list WiFi1 -J\n"
    "    ov-connect-mgmt dyn_conf list Cellular1 -J\n"
    "    ov-connect-mgmt dyn_conf list OrvelConnectionManager -J";

constexpr std::string_view kTimesyncAfterHelp =
    "EXAMPLES:\n"
    "    ov-connect-mgmt timesync Disabled\n"
    "    ov-connect-mgmt timesync Chrony\n"
    "    ov-connect-mgmt timesync GPS Cellular1\n"
    "    ov-connect-mgmt timesync Cellular Cellular1";

std::string S(std::string_view v) { return std::string(v); }

// The interface is declared without the `true` that the dyn_conf positionals carry. A command line
// that omits it is left to NeedInterface, which prints a message and the usage text.
Command WithInterface(std::string name, std::string about) {
  return Command(std::move(name), std::move(about)).Positional("interface");
}

// Commands whose handlers are not part of this build yet: they refuse rather than
// pretend success.
int NotAvailable(const std::vector<std::string>& path) {
  std::string name;
  // The separator is added only once something is there: {"wifi", "x"} gives "wifi", then "wifi
  // x", with no leading space.
  for (const std::string& p : path) name += (name.empty() ? "" : " ") + p;
  util::ErrLine("ov-connect-mgmt: the command '" + name + "' is not available in this version");
  return 1;
}

// Holds the parser by reference to print usage texts, so the parser must outlive it. Handler
// results are passed through unchanged as the exit status; 1 stands for a command that was refused
// here.
class Dispatcher {
 public:
  explicit Dispatcher(const util::Parser& parser) : parser_(parser) {}

  int Run(const Matches& root) {
    // Null when the program was called with no command; the empty path then asks for the usage
    // text of the program itself.
    const Matches* cmd = root.Subcommand();
    if (!cmd) return Usage({});
    const std::string& name = cmd->name();
    if (name == "start") return control::Start();
    if (name == "stop") return control::Stop();
    // True stands for -d, which the help describes as applying the settings held in memory;
    // without it the files on disk are reloaded.
    if (name == "reload") return control::Reload(cmd->IsPresent("dyn-conf"));
    if (name == "configure") return control::Configure();
    // Value keeps an omitted option apart from a given one, while ValueOrEmpty folds an omitted
    // one into an empty string. The handler gets the former here, so it can tell `default` with -F
    // from `default` alone.
    if (name == "default") return control::Default(cmd->Value("factory-file"), cmd->IsPresent("reload"));
    // An absent interface is passed on as such, because the need for one depends on the method:
    // `timesync Chrony` takes none, `timesync GPS Cellular1` does.
    if (name == "timesync") return control::Timesync(cmd->ValueOrEmpty("method"), cmd->Value("interface"));
    if (name == "ls") return interface::list_interfaces(cmd->IsPresent("json"));
    if (name == "debug") return Debug(*cmd);
    if (name == "wifi") return Wifi(*cmd);
    if (name == "modem") return Modem(*cmd);
    if (name == "dyn_conf") return DynConf(*cmd);
    if (name == "datausage") return Datausage(*cmd);
    // The action word arrives in the positional called "on" whichever action it is, since it comes
    // second: `GPS Cellular1 off` gives Interface = Cellular1 and on = off. The usage text goes
    // along to run_gps, because NeedInterface looks up "interface" in lower case and is not
    // applied to this command.
    if (name == "GPS") {
      return gps::run_gps(cmd->Value("Interface"), cmd->Value("on"), cmd->IsPresent("json"), parser_.UsageText({name}));
    }
    if (name == "nwk_info") return NwkInfo(*cmd);
    if (name == "unlock_puk") return UnlockPuk(*cmd);
    if (name == "unlock_pin") return UnlockPin(*cmd);
    // Reached by a command that the tree accepts but no branch above names; it fails with 1 and
    // does not pass silently.
    return NotAvailable({name});
  }

 private:
  // The usage text of a command, as for a command with subcommands run without one.
  int Usage(const std::vector<std::string>& path) {
    util::Line(parser_.UsageText(path));
    return 1;
  }

  // The missing-argument rule for the interface; false when it was missing.
  bool NeedInterface(const Matches& m, const std::vector<std::string>& path) {
    // On false the caller must return a failure status itself and print nothing more, as the
    // message and the usage text are already out.
    if (m.Value("interface")) return true;
    util::Line("Please type in an interface name");
    util::Line(parser_.UsageText(path));
    return false;
  }

  int Debug(const Matches& m) {
    const Matches* sub = m.Subcommand();
    if (!sub) return Usage({"debug"});
    // Both names are needed so that a missing interface shows the usage of `debug listen`, say,
    // and not that of `debug`.
    std::vector<std::string> path = {"debug", sub->name()};
    if (!NeedInterface(*sub, path)) return 1;
    std::string iface = sub->ValueOrEmpty("interface");
    if (sub->name() == "listen") return listen::check_listen_interface(iface);
    // Whatever is not `listen` lands here. The tree offers only `diag` besides it, so a third
    // debug subcommand needs a branch of its own above.
    return diagnosis::run_diagnosis(iface);
  }

  int Wifi(const Matches& m) {
    const Matches* sub = m.Subcommand();
    if (!sub) return Usage({"wifi"});
    std::vector<std::string> path = {"wifi", sub->name()};
    if (!NeedInterface(*sub, path)) return 1;
    std::string iface = sub->ValueOrEmpty("interface");
    if (sub->name() == "ap_list") return wifi::show_ap_list(iface, sub->IsPresent("json"));
    if (sub->name() == "rescan") return wifi::rescan(iface);
    return NotAvailable(path);
  }

  int Datausage(const Matches& m) {
    if (!NeedInterface(m, {"datausage"})) return 1;
    // The dates are passed on unparsed, and an omitted one stays distinct from a given one, so the
    // handler has to deal with the format and with open periods.
    return datausage::show_datausage(m.ValueOrEmpty("interface"), m.IsPresent("reset"), m.Value("since"),
                                     m.Value("to"));
  }

  int NwkInfo(const Matches& m) {
    if (!NeedInterface(m, {"nwk_info"})) return 1;
    network::ReportOptions options;
    options.modem = m.IsPresent("modem");
    options.network = m.IsPresent("network");
    // The key is "advance" although the user types --adv: lookups use the first argument of
    // Switch, not the long name.
    options.advance = m.IsPresent("advance");
    options.json = m.IsPresent("json");
    return network::show_network_info(m.ValueOrEmpty("interface"), options);
  }

  int Modem(const Matches& m) {
    const Matches* sub = m.Subcommand();
    if (!sub) return Usage({"modem"});
    std::vector<std::string> path = {"modem", sub->name()};
    if (!NeedInterface(*sub, path)) return 1;
    // The subcommand name is not tested, as `upgrade` is the only one in the tree. An omitted file
    // path becomes an empty string, which the handler has to deal with.
    return diagnosis::upgrade_modem_firmware(sub->ValueOrEmpty("interface"), sub->ValueOrEmpty("filepath"),
                                             sub->IsPresent("force"));
  }

  int DynConf(const Matches& m) {
    const Matches* sub = m.Subcommand();
    if (!sub) return Usage({"dyn_conf"});
    const std::string& name = sub->name();
    // There is no NeedInterface step in this method: the positionals of `modify`, `profile` and
    // `list` are marked in the tree instead. An empty `value` is a valid argument, since the help
    // uses "" to clear a key.
    if (name == "modify") {
      return dyn_conf::Modify(sub->ValueOrEmpty("conf"), sub->ValueOrEmpty("group"), sub->ValueOrEmpty("key"),
                              sub->ValueOrEmpty("value"));
    }
    if (name == "profile") {
      return dyn_conf::Profile(sub->ValueOrEmpty("iface"), sub->ValueOrEmpty("action"), sub->ValueOrEmpty("prof_id"));
    }
    if (name == "list") return dyn_conf::List(sub->ValueOrEmpty("conf"), sub->IsPresent("json"));
    if (name == "save") return dyn_conf::Save();
    return NotAvailable({"dyn_conf", name});
  }

  int UnlockPuk(const Matches& m) {
    if (!NeedInterface(m, {"unlock_puk"})) return 1;
    // Missing and empty are treated alike, so `unlock_puk Cellular1` with a PUK but no PIN stops
    // here with 1, before run_unlock_puk is called.
    if (m.ValueOrEmpty("puk").empty() || m.ValueOrEmpty("pin").empty()) {
      util::Line("Please type in both PUK and the new SIM PIN");
      return 1;
    }
    return diagnosis::run_unlock_puk(m.ValueOrEmpty("interface"), m.ValueOrEmpty("puk"), m.ValueOrEmpty("pin"));
  }

  int UnlockPin(const Matches& m) {
    if (!NeedInterface(m, {"unlock_pin"})) return 1;
    if (m.ValueOrEmpty("pin").empty()) {
      util::Line("Please type in SIM PIN");
      return 1;
    }
    return diagnosis::run_unlock_pin(m.ValueOrEmpty("interface"), m.ValueOrEmpty("pin"));
  }

  const util::Parser& parser_;
};

// The program name handed to the parser is the last part of argv[0]: `/usr/bin/ocm` gives `ocm`,
// and a name without a slash stays as it is.
std::string BinName(int argc, char** argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return S(kDefaultBin);
  std::string_view path(argv[0]);
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path that ends in a slash leaves nothing: for `bin/` the slash is at 3, substr(4) is empty,
  // and the default name is used.
  return base.empty() ? S(kDefaultBin) : std::string(base);
}

}  // namespace

// Switch takes a key, a letter, a long name and a help text; Option has a value name before the
// help. Positionals are filled in the order in which they are declared, so reordering them changes
// what the user must type.
Command BuildCommandTree() {
  Command root(kProgramName, S(kAbout));
  root.Version(kVersion);

  root.Subcommand(Command("debug", "Debug and diagnose cellular connection")
                      .Subcommand(WithInterface("listen", "Listen to properties changed"))
                      .Subcommand(WithInterface("diag", "Perform diagnosis on the cellular interface")));
  root.Subcommand(Command("start", "Start to control interfaces"));
  root.Subcommand(Command("stop", "Stop to control interfaces"));
  root.Subcommand(Command("reload",
                          "Reload configuration files from disk and restart interfaces\n"
                          "Use `-d` to reload dynamic configuration from memory instead")
                      .Switch("dyn-conf", 'd', "dyn-conf",
                              "Reload dynamic configuration from memory (applies changes made via `dyn_conf` but "
                              "not yet saved to disk)"));
  root.Subcommand(Command("ls", "List available network interfaces").Switch("json", 'J', "json", S(kJsonHelp)));
  root.Subcommand(WithInterface("nwk_info", "Show network and modem\u2019s information and connection status")
                      .Switch("json", 'J', "json", S(kJsonHelp))
                      .Switch("modem", 'm', "modem", "Display only modem connection status for wireless interface")
                      .Switch("network", 'c', "network", "Display only network connection status")
                      .Switch("advance", 'a', "adv", "Display additional advance information"));
  root.Subcommand(Command("wifi", "Search Wi-Fi AP")
                      .Subcommand(WithInterface("ap_list", "Show WiFi Access Point list")
                                      .Switch("json", 'J', "json", S(kJsonHelp)))
                      .Subcommand(WithInterface("rescan", "Rescan WiFi Access Point list")
                                      .HelpOverride("this command only works for WiFi type interface")));
  root.Subcommand(Command("modem", "Upgrade cellular modem firmware")
                      .Subcommand(WithInterface("upgrade", "Upgrade modem FWR")
                                      .Option("filepath", 'F', "filepath", "filename", "Sets the FWR file path")
                                      .Switch("force", 'f', "", "force upgrade FWR")));
  root.Subcommand(WithInterface("datausage", "Show interface data usage information and related functions")
                      .Switch("reset", 'r', "reset", "Reset data usage database")
                      .Option("since", 's', "since", "date",
                              "Sets the begin date of data usage cumulative period," + S(kDateFormatLine))
                      .Option("to", 't', "to", "date",
                              "Sets the end date of data usage cumulative period," + S(kDateFormatLine)));
  // The order is part of the command: the PUK comes first and the new PIN second, and a swap here
  // would hand each to the handler as the other.
  root.Subcommand(Command("unlock_puk", "Unlock PUK and reset SIM PIN for the specified interface")
                      .Positional("interface")
                      .Positional("puk")
                      .Positional("pin"));
  root.Subcommand(
      Command("unlock_pin", "Unlock SIM PIN for the specified interface").Positional("interface").Positional("pin"));
  root.Subcommand(Command("configure", "Configure ORVEL Connection Management via GUI dialog"));
  root.Subcommand(Command("default", "Reset to default configuration")
                      .Option("factory-file", 'F', "factory-file", "interface",
                              "Reset interface configuration file to factory settings")
                      .Switch("reload", 'r', "", "reload and using default configuration"));
  // Dispatcher reads the values of `Interface` and `on`. The entries for `off`, `get_state` and
  // `get_capability` carry help text for words that a user types in the second place, so `on` has
  // to stay the second positional for run_gps to receive the action.
  root.Subcommand(
      Command("GPS", "Control GPS interface")
          .Usage(S(kGpsUsage))
          .Positional("Interface",
                      "The name of the cellular interface (e.g., Cellular1) obtained by using the \"ov-connect-mgmt "
                      "ls\" command.\n    ")
          .Positional("on", "Enable GPS functionality." + S(kGpsDefaultNote) + "\n     ")
          .Positional("off", "Disable GPS functionality." + S(kGpsDefaultNote) + "\n       ")
          .Positional("get_state", "Retrieve the current GPS status.\n    ")
          .Positional("get_capability", "Get the GPS capability.\n    ")
          .Switch("json", 'J', "json", S(kJsonHelp)));
  // DynConf does not test the positionals marked `true` here; without the mark, an omitted one
  // would reach the handler as an empty string. The action word of `profile` is passed on as
  // typed, for dyn_conf::Profile to judge.
  root.Subcommand(
      Command("dyn_conf", S(kDynConfAbout))
          .AfterHelp(S(kDynConfAfterHelp))
          .Subcommand(Command("modify", "Modify a configuration parameter in memory")
                          .Usage("ov-connect-mgmt dyn_conf modify <conf> <group> <key> <value>")
                          .Positional("conf", "Configuration file name, e.g., LAN1, WiFi1, Cellular1, OrvelConnectionManager",
                                      true)
                          .Positional("group", "Group name inside the configuration", true)
                          .Positional("key", "Key name inside the group", true)
                          .Positional("value", "New value to set for the key", true)
                          .AfterHelp(S(kModifyAfterHelp)))
          .Subcommand(Command("profile", "Add or delete a configuration profile in memory")
                          .Usage("ov-connect-mgmt dyn_conf profile <iface> <add|del> <prof_id>")
                          .Positional("iface", "Target interface name (e.g., LAN1, WiFi1, Cellular1)", true)
                          .Positional("action", "Action to perform: add or del", true)
                          .Positional("prof_id", "Profile ID to add or remove", true)
                          .AfterHelp(S(kProfileAfterHelp)))
          .Subcommand(Command("list", "Show current in-memory configuration values")
                          .Usage("ov-connect-mgmt dyn_conf list <conf> [--json]")
                          .Positional("conf",
                                      "Configuration file name to display, e.g., LAN1, WiFi1, Cellular1, "
                                      "OrvelConnectionManager",
                                      true)
                          .Switch("json", 'J', "json", "Output in JSON format")
                          .AfterHelp(S(kListAfterHelp)))
          .Subcommand(Command("save", "Persist in-memory configuration to storage")
                          .Usage("ov-connect-mgmt dyn_conf save")
                          .AfterHelp("EXAMPLES:\n    ov-connect-mgmt dyn_conf save")));
  // Allowed applies to the positional declared just before it, the method, so it has to stay ahead
  // of the interface. The interface is left optional because `Disabled` and `Chrony` are used
  // without one.
  root.Subcommand(Command("timesync", "Configure time synchronization method")
                      .Positional("method", "Time synchronization method: Disabled, Chrony, GPS, or Cellular", true)
                      .Allowed({"Disabled", "Chrony", "GPS", "Cellular"})
                      .Positional("interface", "The interface used for GPS or Cellular time sync (e.g., Cellular1)")
                      .AfterHelp(S(kTimesyncAfterHelp)));
  return root;
}

int run_cli(int argc, char** argv) {
  // A reader that goes away must not kill the run; write failures are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  util::Parser parser(BuildCommandTree(), BinName(argc, argv));
  // Drops the program name. With argc 3 this copies argv[1] and argv[2]; with argc 0 both ends are
  // argv and the list is empty, where a fixed offset of 1 would put the start past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  util::ParseOutcome out = parser.Parse(args);
  int status = 1;
  switch (out.kind) {
    case util::ParseOutcome::Kind::kHelp:
    case util::ParseOutcome::Kind::kVersion:
      // Help and version were asked for, so they count as success, unlike the usage text that
      // Dispatcher prints when an argument is missing.
      util::Write(out.text);
      status = 0;
      break;
    case util::ParseOutcome::Kind::kError:
      util::WriteErr(out.text);
      status = 1;
      break;
    case util::ParseOutcome::Kind::kMatched:
      status = Dispatcher(parser).Run(out.matches);
      break;
  }
  // Common to every outcome, so that text still held back by the output helpers is written before
  // the caller gets the status.
  util::Flush();
  return status;
}

}  // namespace orvel::ocm
