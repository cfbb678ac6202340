// Stand-in for systemctl: systemd's units of the simulated device, each with its
// enabled and active states and its description, kept in one JSON file below the root
// (see README.md here). It answers the verbs the stack uses with systemctl's own texts
// and exit statuses; a change is a change of the file. A unit that a test or the demo
// backs with a real process (nginx on the simulated device) is started, reloaded and
// stopped for real.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "platform/sim/standin.h"

namespace standin = orvel::platform::standin;

namespace {

constexpr std::string_view kTool = "systemctl";

// The initial values also stand in for members missing from the state file, see Load.
struct Unit {
  std::string enabled = "disabled";  // "enabled", "disabled", "static", "masked", ...
  std::string active = "inactive";   // "active", "inactive", "failed", ...
  std::string description;
};
using Units = std::map<std::string, Unit, std::less<>>;

// The simulated device's units until the state file exists.
Units DefaultUnits() {
  // Keys carry the full type suffix, because lookups use names that UnitName has completed.
  return {
      {"chrony.service", {"enabled", "active", "chrony, an NTP client/server"}},
      {"nginx.service", {"enabled", "active", "A high performance web server and a reverse proxy server"}},
      {"orvel-hostname.service", {"enabled", "active", "Orvel automatic host name from the serial number"}},
      {"ssh.service", {"enabled", "active", "OpenBSD Secure Shell server"}},
  };
}

std::string StatePath() { return standin::ToolDir(kTool) + "/units.json"; }

// Written by length, as a string_view need not end in a NUL.
void Out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}
void Err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fputc('\n', stderr);
}

// Holds the state lock for the life of the process: a read-change-write of one call
// never interleaves with another's.
void LockState() {
  std::filesystem::create_directories(standin::ToolDir(kTool));
  // The descriptor is deliberately left open, since closing it would drop the lock. O_CLOEXEC
  // matters as much: a flock belongs to the open file, so a daemon started by this call would
  // otherwise inherit it and block later calls for as long as it ran. The lock has a file of its
  // own because Save replaces units.json, and a lock on the replaced file would not hold off a
  // process that opened the new one.
  int fd = ::open((standin::ToolDir(kTool) + "/units.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + StatePath());
}

// Only a file that cannot be opened yields the defaults. Text that does not parse, or a member of
// the wrong type, throws and ends the call with status 1 in main, so a damaged file is not
// overwritten by defaults.
Units Load() {
  std::ifstream in(StatePath(), std::ios::binary);
  if (!in) return DefaultUnits();
  nlohmann::json doc = nlohmann::json::parse(in);
  // An array would otherwise pass through items() below, with its indexes taken as unit names.
  if (!doc.is_object()) throw std::runtime_error(StatePath() + ": not a JSON object");
  Units units;
  for (const auto& [name, v] : doc.items()) {
    Unit u;
    u.enabled = v.value("enabled", u.enabled);
    u.active = v.value("active", u.active);
    u.description = v.value("description", u.description);
    units[name] = u;
  }
  return units;
}

// Writes the whole map, so the first change also puts the default units it did not touch into the
// file.
void Save(const Units& units) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, u] : units) {
    doc[name] = {{"enabled", u.enabled}, {"active", u.active}, {"description", u.description}};
  }
  const std::string path = StatePath(), tmp = path + ".tmp";
  {
    // The stream lives in its own block so that it is flushed and closed before the rename puts
    // the file in place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

// "nginx" -> "nginx.service"; a name with a unit type suffix stays.
std::string UnitName(std::string_view name) {
  static const std::set<std::string_view> kTypes = {"service", "socket", "timer", "target", "mount", "path",
                                                    "slice",   "scope",  "device", "swap",  "automount"};
  // Only the text after the last dot counts, and only if it is a known type: "ssh.socket" stays,
  // while "my.app" becomes "my.app.service".
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && kTypes.contains(name.substr(dot + 1))) return std::string(name);
  return std::string(name) + ".service";
}

// The states for which is-enabled exits with 0. "static" is among them although such a unit is not
// enabled as such; "disabled" and "masked" are not.
bool IsEnabled(const Unit& u) {
  static const std::set<std::string_view> kEnabled = {"enabled", "enabled-runtime", "static",
                                                      "alias",   "indirect",        "generated"};
  return kEnabled.contains(u.enabled);
}

// ---- units backed by a real process ----------------------------------------------------

// "<tool dir>/process/<unit>.json": {"start": [argv], "reload": [argv], "pidFile": path,
// "stopSignal": "QUIT" | "TERM" (default) | "INT"}. `start` daemonises and writes the pid
// file; `reload` asks the running process to reload (absent: SIGHUP).
struct ProcessUnit {
  std::vector<std::string> start, reload;
  std::string pid_file;
  int stop_signal = SIGTERM;
};

// Takes the completed name, so nginx is described by "process/nginx.service.json". Nullopt means
// the unit exists only as an entry in the state file; a description that is present but malformed
// throws instead of passing for that case.
std::optional<ProcessUnit> LoadProcessUnit(const std::string& unit) {
  std::ifstream in(standin::ToolDir(kTool) + "/process/" + unit + ".json", std::ios::binary);
  if (!in) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(in);
  ProcessUnit p;
  // at() makes "start" and "pidFile" mandatory by throwing when they are missing, whereas value()
  // supplies a default for the other two.
  p.start = doc.at("start").get<std::vector<std::string>>();
  p.reload = doc.value("reload", std::vector<std::string>{});
  p.pid_file = doc.at("pidFile").get<std::string>();
  const std::string sig = doc.value("stopSignal", "TERM");
  p.stop_signal = sig == "QUIT" ? SIGQUIT : sig == "INT" ? SIGINT : SIGTERM;
  if (p.start.empty() || p.pid_file.empty()) throw std::runtime_error(unit + ": a process unit needs start and pidFile");
  return p;
}

// Alive and not a zombie (a daemonised process's parent may never reap it).
bool Alive(pid_t pid) {
  // Signal 0 only probes. EPERM still proves that the process exists, under another user. Values
  // of 0 and below are turned away first, because kill takes them as process groups.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads like "123 (nginx) S 1 ...". The name in parentheses may itself hold spaces or
  // ")", so the state letter is found two characters after the last ")". If there is no line to
  // read, the answer from kill stands.
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Gives 0 when the pid file is missing, holds no number or names a dead process, so a stale file
// left by a crash counts as stopped. The file is read afresh on each call, which lets StartProcess
// poll it.
pid_t RunningPid(const ProcessUnit& p) {
  std::ifstream in(p.pid_file);
  long pid = 0;
  if (!(in >> pid)) return 0;
  return Alive(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed. The predicate is
  // tested before the clock, so it runs at least once and a condition already met costs no sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ::usleep(10'000);
  }
  return true;
}

// Runs a control command as systemd would; its output is shown only when it failed.
bool Control(const std::string& unit, const std::vector<std::string>& argv) {
  auto p = orvel::Process::Start({.argv = argv, .output = orvel::Process::Output::kCombined});
  if (!p) {
    Err(p.error().message());
  } else {
    // The deadline limits how long a hanging command can hold up this call, and with it the others
    // waiting for the state lock.
    orvel::Process::Exit e = p->Wait({.deadline = orvel::Process::Clock::now() + std::chrono::seconds(60),
                                      .output_grace = std::chrono::milliseconds(200)});
    if (e.exit_code == 0) return true;
    std::fwrite(p->out().data(), 1, p->out().size(), stderr);
  }
  // Reached both when the command could not be started and when it exited with another status than
  // 0; the particular reason has been printed just before.
  Err("Job for " + unit + " failed because the control process exited with error code.");
  return false;
}

bool StartProcess(const std::string& unit, const ProcessUnit& p) {
  // Starting a running unit succeeds without running the command, which would launch a second
  // daemon.
  if (RunningPid(p) != 0) return true;
  if (!Control(unit, p.start)) return false;
  // The command's success alone is not enough: the daemon may write its pid file a little later,
  // and callers expect RunningPid to find it once this returns true.
  if (!WaitUntil([&] { return RunningPid(p) != 0; }, std::chrono::seconds(10))) {
    Err("Job for " + unit + " failed because the service did not take the steps required by its unit configuration.");
    return false;
  }
  return true;
}

bool StopProcess(const ProcessUnit& p) {
  // The pid is read once and then followed itself, because the daemon may remove its pid file
  // before it has really ended.
  const pid_t pid = RunningPid(p);
  if (pid == 0) return true;
  ::kill(pid, p.stop_signal);
  if (WaitUntil([&] { return !Alive(pid); }, std::chrono::seconds(5))) return true;
  ::kill(pid, SIGKILL);
  // SIGKILL comes after five seconds without an exit. The process still needs a moment to
  // disappear, so a stop can take up to ten seconds in all.
  return WaitUntil([&] { return !Alive(pid); }, std::chrono::seconds(5));
}

bool ReloadProcess(const std::string& unit, const ProcessUnit& p) {
  const pid_t pid = RunningPid(p);
  // Gone since the caller looked: 0 would signal this process's own group.
  if (p.reload.empty()) return pid > 0 && ::kill(pid, SIGHUP) == 0;
  return Control(unit, p.reload);
}

// Carries out `verb` on a process unit; false (with systemctl's message printed) when
// the process did not follow.
bool ActOnProcess(const std::string& verb, bool now, const std::string& unit, const ProcessUnit& p) {
  const bool running = RunningPid(p) != 0;
  if (verb == "start" || (verb == "enable" && now)) return StartProcess(unit, p);
  if (verb == "stop" || (verb == "disable" && now)) return StopProcess(p);
  // The start runs only after the old process is confirmed gone; otherwise StartProcess could find
  // it still running and report success without starting anything.
  if (verb == "restart") return StopProcess(p) && StartProcess(unit, p);
  // A stopped unit is left stopped, and that counts as success.
  if (verb == "try-restart") return !running || (StopProcess(p) && StartProcess(unit, p));
  if (verb == "reload-or-restart") return running ? ReloadProcess(unit, p) : StartProcess(unit, p);
  if (verb == "reload") {
    if (!running) {
      Err("Failed to reload " + unit + ": Unit " + unit + " is not active.");
      return false;
    }
    return ReloadProcess(unit, p);
  }
  // Plain enable and disable end here: without --now they concern the unit's enabled state, not
  // its process.
  return true;
}

// The unit's state as the process shows it.
void FollowProcesses(Units& units) {
  // Replaces the stored active state in memory only; a query does not write it back. Only units
  // already in the map are looked at.
  for (auto& [name, u] : units) {
    if (auto p = LoadProcessUnit(name)) u.active = RunningPid(*p) != 0 ? "active" : "inactive";
  }
}

// Unit names are already completed by UnitName. An empty property list makes ShowVerb use its own
// selection.
struct Command {
  std::string verb;
  std::vector<std::string> units;
  std::vector<std::string> properties;
  bool now = false, value = false, quiet = false;
};

void AddProperties(Command& cmd, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Empty entries are skipped: "Id,,ActiveState" adds two properties. Repeated options add to
    // the same list.
    if (comma != 0) cmd.properties.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

Command Parse(const std::vector<std::string>& args) {
  // Accepted without effect. The test for these has to come before the one that refuses anything
  // else starting with "-".
  static const std::set<std::string_view> kIgnored = {"--no-pager", "--no-block", "--system", "--no-ask-password",
                                                      "--full",     "-l",         "--no-legend"};
  Command cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--now") {
      cmd.now = true;
    } else if (a == "--value") {
      cmd.value = true;
    } else if (a == "-q" || a == "--quiet") {
      cmd.quiet = true;
    } else if (a == "-p" || a == "--property" || a == "-P") {
      if (i + 1 == args.size()) standin::UsageError(kTool, "option requires an argument -- '" + a + "'");
      AddProperties(cmd, args[++i]);
      // "-P Id" is short for "-p Id --value".
      if (a == "-P") cmd.value = true;
    } else if (a.starts_with("--property=")) {
      // 11 is the length of "--property=".
      AddProperties(cmd, std::string_view(a).substr(11));
    } else if (kIgnored.contains(a)) {
    } else if (a.starts_with("-")) {
      // Options may stand anywhere; of the remaining words the first is the verb and the others
      // are units.
      standin::UsageError(kTool, "unrecognized option '" + a + "'");
    } else if (cmd.verb.empty()) {
      cmd.verb = a;
    } else {
      cmd.units.push_back(UnitName(a));
    }
  }
  return cmd;
}

int IsEnabledVerb(const Command& cmd, const Units& units) {
  // One enabled unit is enough for 0, but an unknown name ends the call with 1 at once, even after
  // an enabled one.
  int rc = 1;
  for (const std::string& name : cmd.units) {
    auto it = units.find(name);
    if (it == units.end()) {
      Err("Failed to get unit file state for " + name + ": No such file or directory");
      return 1;
    }
    if (!cmd.quiet) Out(it->second.enabled);
    if (IsEnabled(it->second)) rc = 0;
  }
  return rc;
}

int IsActiveVerb(const Command& cmd, const Units& units) {
  // 3 unless at least one unit is active. Unlike in IsEnabledVerb, an unknown unit is no error
  // here and counts as inactive.
  int rc = 3;
  for (const std::string& name : cmd.units) {
    auto it = units.find(name);
    const std::string state = it == units.end() ? "inactive" : it->second.active;
    if (!cmd.quiet) Out(state);
    if (state == "active") rc = 0;
  }
  return rc;
}

int ShowVerb(const Command& cmd, const Units& units) {
  std::vector<std::string> props = cmd.properties;
  if (props.empty()) props = {"Id", "Description", "LoadState", "ActiveState", "UnitFileState"};
  bool first = true;
  for (const std::string& name : cmd.units) {
    // A blank line separates the units' blocks, but not with --value, where the output is bare
    // values.
    if (!first && !cmd.value) Out("");
    first = false;
    auto it = units.find(name);
    for (const std::string& p : props) {
      std::string v;
      if (p == "Id") {
        v = name;
      } else if (p == "Description") {
        v = it == units.end() ? "" : it->second.description;
      } else if (p == "LoadState") {
        // An unknown unit is reported through this property, "not-found", while the exit status
        // stays 0.
        v = it == units.end() ? "not-found" : it->second.enabled == "masked" ? "masked" : "loaded";
      } else if (p == "ActiveState") {
        v = it == units.end() ? "inactive" : it->second.active;
      } else if (p == "UnitFileState") {
        v = it == units.end() ? "" : it->second.enabled;
      }
      Out(cmd.value ? v : p + "=" + v);
    }
  }
  return 0;
}

int StatusVerb(const Command& cmd, const Units& units) {
  int rc = 0;
  for (const std::string& name : cmd.units) {
    auto it = units.find(name);
    if (it == units.end()) {
      Err("Unit " + name + " could not be found.");
      // An unknown unit ends the call with 4, while one that is not active gives 3 and lets the
      // remaining units be printed.
      return 4;
    }
    const Unit& u = it->second;
    Out("* " + name + " - " + u.description);
    Out("     Loaded: loaded (/lib/systemd/system/" + name + "; " + u.enabled + ")");
    Out("     Active: " + u.active + (u.active == "active" ? " (running)" : " (dead)"));
    if (u.active != "active") rc = 3;
  }
  return rc;
}

// enable, disable, start, stop, restart, reload, try-restart, reload-or-restart: every
// unit is checked before any changes, so a refused call changes nothing.
int ChangeVerb(const Command& cmd, Units& units) {
  const std::string& verb = cmd.verb;
  // These two work on the unit file, so a missing unit gives status 1 here and 5 for the other
  // verbs.
  const bool file_verb = verb == "enable" || verb == "disable";
  for (const std::string& name : cmd.units) {
    auto it = units.find(name);
    if (file_verb) {
      if (it == units.end()) {
        Err("Failed to " + verb + " unit: Unit file " + name + " does not exist.");
        return 1;
      }
      if (verb == "enable" && it->second.enabled == "masked") {
        Err("Failed to enable unit: Unit file /etc/systemd/system/" + name + " is masked.");
        return 1;
      }
      continue;
    }
    if (it == units.end()) {
      Err("Failed to " + verb + " " + name + ": Unit " + name + (verb == "stop" ? " not loaded." : " not found."));
      return 5;
    }
    // A masked unit may still be stopped, as it can be running from before it was masked.
    if (it->second.enabled == "masked" && verb != "stop") {
      Err("Failed to " + verb + " " + name + ": Unit " + name + " is masked.");
      return 1;
    }
    // A unit with a process is let through, because ActOnProcess looks at the process itself and
    // prints the same message if it is not running.
    if (verb == "reload" && it->second.active != "active" && !LoadProcessUnit(name)) {
      Err("Failed to reload " + name + ": Unit " + name + " is not active.");
      return 1;
    }
  }
  // Processes act before any state is recorded, so a failed start is not saved as active.
  for (const std::string& name : cmd.units) {
    auto p = LoadProcessUnit(name);
    if (p && !ActOnProcess(verb, cmd.now, name, *p)) {
      // Units earlier in the list may already have started or stopped, so their real states are
      // read again and saved. The changes in the loop below are then not made for any unit of the
      // call.
      FollowProcesses(units);
      Save(units);
      return 1;
    }
  }
  for (const std::string& name : cmd.units) {
    // The checks above have found each name in the map, so the lookup does not insert a new unit.
    Unit& u = units[name];
    if (verb == "enable") {
      u.enabled = "enabled";
      if (cmd.now) u.active = "active";
    } else if (verb == "disable") {
      u.enabled = "disabled";
      if (cmd.now) u.active = "inactive";
    } else if (verb == "stop") {
      u.active = "inactive";
    } else if (verb == "try-restart") {
      // Only a running unit is restarted; it stays as it is either way.
    } else {
      // Covers start, restart, reload and reload-or-restart.
      u.active = "active";
    }
  }
  Save(units);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  static const std::set<std::string_view> kChange = {"enable",  "disable", "start",       "stop",
                                                     "restart", "reload",  "try-restart", "reload-or-restart"};
  Command cmd = Parse(args);
  if (cmd.verb.empty()) standin::UsageError(kTool, "a verb is needed (is-enabled, is-active, start, ...)");
  if (cmd.verb == "daemon-reload") return 0;
  const bool change = kChange.contains(cmd.verb);
  const bool query = cmd.verb == "is-enabled" || cmd.verb == "is-active" || cmd.verb == "show" || cmd.verb == "status";
  // Verbs and argument counts are checked before LockState, so a mistyped call neither waits for
  // another one nor creates the lock file.
  if (!change && !query) {
    Err("Unknown command verb " + cmd.verb + ".");
    return 1;
  }
  if (cmd.units.empty()) {
    Err("Too few arguments.");
    return 1;
  }
  // Queries take the lock too, and so wait until a start or stop in progress has finished. It has
  // to come before Load, or another call could change the file between reading and saving.
  LockState();
  Units units = Load();
  // Done before the verb is carried out, so that queries and ChangeVerb's checks see a process
  // that died or was started outside this tool.
  FollowProcesses(units);
  if (cmd.verb == "is-enabled") return IsEnabledVerb(cmd, units);
  if (cmd.verb == "is-active") return IsActiveVerb(cmd, units);
  if (cmd.verb == "show") return ShowVerb(cmd, units);
  if (cmd.verb == "status") return StatusVerb(cmd, units);
  return ChangeVerb(cmd, units);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Comes first, so that a call is logged, or replaced by an injected fault, even if its arguments
  // turn out to be wrong.
  standin::Begin(kTool, args);
  try {
    // The helpers throw on a failed lock, unreadable JSON or a failed write; all of these end as
    // one line on standard error and status 1.
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "systemctl: %s\n", e.what());
    return 1;
  }
}
