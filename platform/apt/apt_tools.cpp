// Stand-in for Debian's package tools dpkg, dpkg-query, apt, apt-get and apt-cache: the
// simulated device's packages in one JSON file below the root (see README.md here). It
// acts as the tool it is called as, prints the forms those tools print, and changes
// nothing but its own state file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/standin.h"

namespace standin = orvel::platform::standin;

namespace {

// One type serves both maps of State. DefaultState fills it by position, so reordering the members
// or inserting one means changing each of its entries too.
struct Package {
  std::string version;
  std::string architecture = "arm64";
  std::string status = "installed";  // installed packages only
  std::string suite = "bookworm";    // candidates only
  nlohmann::json size = 0;           // a number, or a text printed as it stands
  std::string summary;
};
using Packages = std::map<std::string, Package, std::less<>>;

// Both maps are keyed and sorted by package name, and a name may be in both. Being in `installed`
// is not enough to count as installed for apt: the status must be "installed" as well.
struct State {
  Packages installed;
  Packages candidates;
};

// The packages a device has until a state file exists. They cover the cases apt has to tell apart:
// curl, libcurl4 and openssl have a different candidate version, bash has the same one, jq is new,
// base-files has no candidate, and oldtool has only its configuration files left.
State DefaultState() {
  State s;
  s.installed = {
      {"base-files", {"12.4+deb12u5", "arm64", "installed", "", 341, "Debian base system miscellaneous files"}},
      {"bash", {"5.2.15-2+b2", "arm64", "installed", "", 7248, "GNU Bourne Again SHell"}},
      {"curl",
       {"7.88.1-10+deb12u5", "arm64", "installed", "", 500, "command line tool for transferring data with URL syntax"}},
      {"libcurl4",
       {"7.88.1-10+deb12u5", "arm64", "installed", "", 1004,
        "easy-to-use client-side URL transfer library (OpenSSL flavour)"}},
      {"oldtool", {"1.0-1", "arm64", "config-files", "", 12, "a tool that was removed"}},
      {"openssl",
       {"3.0.11-1~deb12u2", "arm64", "installed", "", 2274, "Secure Sockets Layer toolkit - cryptographic utility"}},
  };
  s.candidates = {
      {"bash", {"5.2.15-2+b2", "arm64", "", "bookworm", 7248, "GNU Bourne Again SHell"}},
      {"curl",
       {"7.88.1-10+deb12u8", "arm64", "", "bookworm-security", 504,
        "command line tool for transferring data with URL syntax"}},
      {"jq", {"1.6-2.1", "arm64", "", "bookworm", 102, "lightweight and flexible command-line JSON processor"}},
      {"libcurl4",
       {"7.88.1-10+deb12u8", "arm64", "", "bookworm-security", 1008,
        "easy-to-use client-side URL transfer library (OpenSSL flavour)"}},
      {"openssl",
       {"3.0.15-1~deb12u1", "arm64", "", "bookworm-security", 2280,
        "Secure Sockets Layer toolkit - cryptographic utility"}},
  };
  return s;
}

std::string StatePath() { return standin::ToolDir("apt") + "/packages.json"; }

void Out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}
// Standard output is flushed first, so that messages keep their order when both streams go to the
// same place.
void Err(std::string_view s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Held for the life of the process: a read-change-write never interleaves with another.
void LockState() {
  // open() creates the lock file but not its directory, which may not exist on the first run.
  std::filesystem::create_directories(standin::ToolDir("apt"));
  // The lock is on a file of its own because Save replaces packages.json by a rename: a lock on
  // the old file would not hold off a process that opens the new one. The descriptor is never
  // closed here, since closing it would release the lock.
  int fd = ::open((standin::ToolDir("apt") + "/packages.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Waits until the process that holds the lock has ended. Commands that only read do not come
  // here; the rename in Save is what gives them a whole file.
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + StatePath());
}

// A missing member takes the default of Package. One of the wrong type makes value() throw, which
// main reports with status 1.
Packages ReadPackages(const nlohmann::json& v) {
  Packages out;
  if (!v.is_object()) return out;
  for (const auto& [name, p] : v.items()) {
    Package pkg;
    pkg.version = p.value("version", "");
    pkg.architecture = p.value("architecture", pkg.architecture);
    pkg.status = p.value("status", pkg.status);
    pkg.suite = p.value("suite", pkg.suite);
    // Kept as JSON, so that a number stays a number and a text stays a text through Load and Save.
    pkg.size = p.contains("size") ? p["size"] : nlohmann::json(0);
    pkg.summary = p.value("summary", "");
    out[name] = pkg;
  }
  return out;
}

// Without a state file the defaults apply, and nothing is written until Save. Once there is a file
// it counts alone: if it has no "candidates", there are none, not the default ones. Text that is
// no JSON throws.
State Load() {
  std::ifstream in(StatePath(), std::ios::binary);
  if (!in) return DefaultState();
  nlohmann::json doc = nlohmann::json::parse(in);
  return State{ReadPackages(doc.value("installed", nlohmann::json::object())),
               ReadPackages(doc.value("candidates", nlohmann::json::object()))};
}

// Writes the status for installed packages only and the suite for candidates only; the other one
// is back at its default after the next Load. ordered_json keeps the members in the order they are
// added here.
void Save(const State& s) {
  auto dump = [](const Packages& ps, bool installed) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [name, p] : ps) {
      nlohmann::ordered_json j = {{"version", p.version}, {"architecture", p.architecture}};
      if (installed) {
        j["status"] = p.status;
      } else {
        j["suite"] = p.suite;
      }
      j["size"] = p.size;
      j["summary"] = p.summary;
      o[name] = j;
    }
    return o;
  };
  nlohmann::ordered_json doc = {{"installed", dump(s.installed, true)}, {"candidates", dump(s.candidates, false)}};
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces the state in one step. If writing throws, the previous packages.json is still in
  // place.
  const std::string path = StatePath(), tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

// dump() would put quotes around a text, so a text is taken out as it is; the number 341 becomes
// "341".
std::string SizeText(const nlohmann::json& size) {
  return size.is_string() ? size.get<std::string>() : size.dump();
}

// "Debian-Security:12/stable-security": the origin and suite apt's plan lines show.
std::string Release(const Package& candidate) {
  // A suite such as "bookworm-security" gives the security origin, any suite without "security" in
  // it the plain one.
  return candidate.suite.find("security") != std::string::npos ? "Debian-Security:12/stable-security"
                                                                 : "Debian:12.5/stable";
}

// Callers rely on this never returning: AptCache uses its package pointer and Plan its candidate
// right after the check. exit() flushes standard output, and the end of the process releases the
// lock if it was taken; changes not yet saved are dropped.
[[noreturn]] void AptError(std::string_view message, int status = 100) {
  Err(std::string("E: ") + std::string(message));
  std::exit(status);
}

// ---- dpkg-query --------------------------------------------------------------------

std::string Field(std::string_view name, const std::string& pkg, const Package& p) {
  // Both names give the plain package name. A field not known here renders as empty text and is no
  // error.
  if (name == "Package" || name == "binary:Package") return pkg;
  if (name == "Version") return p.version;
  if (name == "Architecture") return p.architecture;
  if (name == "db:Status-Status") return p.status;
  if (name == "Installed-Size") return SizeText(p.size);
  if (name == "binary:Summary") return p.summary;
  return "";
}

// Expands a --showformat text for one package: "${Package}\t${Version}\n" gives curl, a tab, its
// version and a line end. No line end is added on its own, so a format without one runs the
// packages together.
std::string Render(std::string_view format, const std::string& pkg, const Package& p) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '\\' && i + 1 < format.size()) {
      const char e = format[++i];
      // Any other escaped character stands for itself, so a double backslash gives one. A lone
      // backslash at the very end is copied by the last branch.
      out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else if (c == '$' && i + 1 < format.size() && format[i + 1] == '{') {
      const size_t end = format.find('}', i);
      // Without a closing brace the rest is copied as it stands, and the loop ends because nothing
      // is left to expand.
      if (end == std::string_view::npos) {
        out += format.substr(i);
        break;
      }
      // The name starts after "${": for "${Version}" at i = 0 the brace is at 9, so 9 - 0 - 2 = 7
      // characters are taken.
      out += Field(format.substr(i + 2, end - i - 2), pkg, p);
      // Stops on the closing brace; the loop's own increment steps past it.
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

// Lists the installed map in name order, whatever order the names were given in, and including
// packages with only configuration files left. Names must match exactly. Those not found are
// reported after the listing and make the status 1, but the others are still printed.
int DpkgQuery(const std::vector<std::string>& args) {
  std::optional<std::string> format;
  bool show = false;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-W" || a == "--show") {
      show = true;
    } else if (a == "-Wf" || a == "-f") {
      // "-Wf" is the action and the format in one; "-f" sets only the format and still needs "-W"
      // or "--show".
      show = show || a == "-Wf";
      if (i + 1 == args.size()) standin::UsageError("dpkg-query", "--showformat needs a value");
      format = args[++i];
    } else if (a.starts_with("--showformat=")) {
      // 13 is the length of "--showformat=".
      format = a.substr(13);
    } else if (a.starts_with("-")) {
      standin::UsageError("dpkg-query", "unknown option " + a);
    } else {
      names.push_back(a);
    }
  }
  if (!show) standin::UsageError("dpkg-query", "need an action option");
  const State s = Load();
  int rc = 0;
  for (const auto& [name, p] : s.installed) {
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
    // The default format holds backslash escapes, not real tabs and line ends, because Render
    // expands it like a format from the command line.
    std::fputs(Render(format.value_or("${binary:Package}\\t${Version}\\n"), name, p).c_str(), stdout);
  }
  for (const std::string& n : names) {
    if (!s.installed.contains(n)) {
      Err("dpkg-query: no packages found matching " + n);
      rc = 1;
    }
  }
  return rc;
}

// ---- apt-cache ---------------------------------------------------------------------

int AptCache(const std::vector<std::string>& args) {
  // Prints one record for each argument, NAME or NAME=VERSION. The first argument that cannot be
  // found ends the call with status 100, after the records before it have been printed.
  if (args.empty() || args[0] != "show") AptError("Invalid operation " + (args.empty() ? "" : args[0]));
  if (args.size() < 2) AptError("No packages found");
  const State s = Load();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    // Without "=" the position is npos, and substr then takes the whole argument as the name.
    const std::string name = arg.substr(0, eq);
    const std::optional<std::string> version =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));
    const Package* p = nullptr;
    // Candidates come first, so with the default packages "curl" shows 7.88.1-10+deb12u8, while
    // "curl=7.88.1-10+deb12u5" does not match the candidate and finds the installed one.
    for (const Packages* ps : {&s.candidates, &s.installed}) {
      auto it = ps->find(name);
      if (it != ps->end() && (!version || it->second.version == *version)) {
        p = &it->second;
        break;
      }
    }
    if (p == nullptr) {
      // Tells an unknown name from an unknown version. Past this test a version was given, since a
      // known name without one matches in the loop above.
      if (!s.candidates.contains(name) && !s.installed.contains(name)) {
        Err("N: Unable to locate package " + name);
        AptError("No packages found");
      }
      AptError("Version '" + version.value_or("") + "' for '" + name + "' was not found");
    }
    Out("Package: " + name);
    Out("Version: " + p->version);
    Out("Installed-Size: " + SizeText(p->size));
    Out("Maintainer: Debian Maintainers <debian-devel@lists.debian.org>");
    Out("Architecture: " + p->architecture);
    Out("Description-en: " + p->summary);
    Out(" " + p->summary + ", as packaged for the simulated device.");
    Out("Description-md5: 0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    Out("Section: utils");
    Out("Priority: optional");
    // For example "pool/main/j/jq/jq_1.6-2.1_arm64.deb": the directory is the first letter of the
    // name.
    Out("Filename: pool/main/" + name.substr(0, 1) + "/" + name + "/" + name + "_" + p->version + "_" +
        p->architecture + ".deb");
    // The empty line ends the record, which keeps several packages apart.
    Out("");
  }
  return 0;
}

// ---- apt and apt-get ---------------------------------------------------------------

struct AptCommand {
  std::string verb;
  std::vector<std::string> names;
  bool dry_run = false;
  bool yes = false;
  bool upgradable = false;
};

// Options may stand anywhere; the first other word is the verb and the rest are package names. "-y
// install curl jq" gives yes, the verb "install" and two names. An option not listed here ends the
// call.
AptCommand ParseApt(const std::vector<std::string>& args) {
  // Accepted and without effect here, so that command lines written for the real tools still work.
  static const std::set<std::string_view> kIgnored = {"--no-install-recommends", "-q", "-qq", "-q=1", "-q=2",
                                                      "--quiet",                 "--fix-broken"};
  AptCommand cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dry-run" || a == "-s" || a == "--simulate") {
      cmd.dry_run = true;
    } else if (a == "-y" || a == "--yes" || a == "--assume-yes") {
      cmd.yes = true;
    } else if (a == "--upgradable") {
      cmd.upgradable = true;
    } else if (a.starts_with("--option=") || kIgnored.contains(a)) {
    } else if (a == "-o") {
      // Skips the option's value, a word of its own that would otherwise be taken for the verb or
      // a package name.
      ++i;
    } else if (a.starts_with("-")) {
      AptError("Command line option '" + a + "' is not understood in combination with the other options.");
    } else if (cmd.verb.empty()) {
      cmd.verb = a;
    } else {
      cmd.names.push_back(a);
    }
  }
  return cmd;
}

void Warning() { Err("\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n"); }

// Versions are compared for equality only, not for which is newer: any candidate version other
// than the installed one counts. A package with the status "config-files" does not.
bool Upgradable(const State& s, const std::string& name) {
  auto in = s.installed.find(name);
  auto c = s.candidates.find(name);
  return in != s.installed.end() && in->second.status == "installed" && c != s.candidates.end() &&
         c->second.version != in->second.version;
}

// One package to install or upgrade. Plan adds a step only for a name that has a candidate, which
// is why AptGet can look it up with at().
struct Step {
  std::string name;
  std::optional<std::string> old_version;  // nullopt: a new package
};

// What the command would install, in name order; unknown names end the call.
std::vector<Step> Plan(const AptCommand& cmd, const State& s) {
  std::vector<Step> plan;
  // Upgrade goes through everything installed and does not look at names from the command line.
  if (cmd.verb == "upgrade") {
    for (const auto& [name, p] : s.installed) {
      if (Upgradable(s, name)) plan.push_back({name, p.version});
    }
    return plan;
  }
  // The set sorts the names and drops repeated ones: "install jq curl jq" plans curl, then jq.
  std::set<std::string> names(cmd.names.begin(), cmd.names.end());
  for (const std::string& name : names) {
    auto c = s.candidates.find(name);
    auto in = s.installed.find(name);
    const bool installed = in != s.installed.end() && in->second.status == "installed";
    if (c == s.candidates.end()) {
      // Installed but without a candidate, like base-files: there is nothing to do, and the loop
      // below reports it as the newest version.
      if (installed) continue;
      AptError("Unable to locate package " + name);
    }
    if (!installed) {
      plan.push_back({name, std::nullopt});
    } else if (c->second.version != in->second.version) {
      plan.push_back({name, in->second.version});
    }
  }
  // A second pass, so that an unknown name ends the call before any of these lines is printed.
  for (const std::string& name : names) {
    auto in = s.installed.find(name);
    auto c = s.candidates.find(name);
    if (in != s.installed.end() && in->second.status == "installed" &&
        (c == s.candidates.end() || c->second.version == in->second.version)) {
      Out(name + " is already the newest version (" + in->second.version + ").");
    }
  }
  return plan;
}

// Sorts the steps into new and upgraded by whether they have an old version, and prints a list
// only if it is not empty. The summary line is printed even for an empty plan. Each name brings
// its own leading blank, which makes the indent two.
void PrintPlanHeader(const std::vector<Step>& plan) {
  std::string upgraded, fresh;
  size_t n_up = 0, n_new = 0;
  for (const Step& st : plan) {
    (st.old_version ? upgraded : fresh) += " " + st.name;
    ++(st.old_version ? n_up : n_new);
  }
  if (n_new) {
    Out("The following NEW packages will be installed:");
    Out(" " + fresh);
  }
  if (n_up) {
    Out("The following packages will be upgraded:");
    Out(" " + upgraded);
  }
  Out(std::to_string(n_up) + " upgraded, " + std::to_string(n_new) +
      " newly installed, 0 to remove and 0 not upgraded.");
}

// "update" and "list" change nothing and take no lock. "upgrade" and "install" lock, load, plan
// and print the plan; then they stop for a dry run, or carry out the steps in memory and save once
// at the end.
int AptGet(std::string_view tool, const std::vector<std::string>& args) {
  AptCommand cmd = ParseApt(args);
  if (tool == "apt") Warning();
  if (cmd.verb.empty()) AptError("Invalid operation");
  if (cmd.verb == "update") {
    Out("Hit:1 http://deb.debian.org/debian bookworm InRelease");
    Out("Hit:2 http://deb.debian.org/debian-security bookworm-security InRelease");
    Out("Reading package lists...");
    return 0;
  }
  // Only apt knows "list"; for apt-get it falls through to the invalid operation below.
  if (cmd.verb == "list" && tool == "apt") {
    const State s = Load();
    Out("Listing...");
    for (const auto& [name, c] : s.candidates) {
      if (cmd.upgradable && !Upgradable(s, name)) continue;
      std::string line = name + "/" + c.suite + " " + c.version + " " + c.architecture;
      // at() cannot throw here, because Upgradable has just found the name among the installed
      // packages.
      if (Upgradable(s, name)) line += " [upgradable from: " + s.installed.at(name).version + "]";
      Out(line);
    }
    return 0;
  }
  if (cmd.verb != "upgrade" && cmd.verb != "install") AptError("Invalid operation " + cmd.verb);

  // The lock must come before Load. Otherwise another process could save in between, and its
  // change would be overwritten by the Save below.
  LockState();
  State s = Load();
  Out("Reading package lists...");
  Out("Building dependency tree...");
  Out("Reading state information...");
  if (cmd.verb == "upgrade") Out("Calculating upgrade...");
  const std::vector<Step> plan = Plan(cmd, s);
  PrintPlanHeader(plan);
  // A dry run prints all "Inst" lines, then all "Conf" lines, and returns before anything is
  // changed. An upgrade gives "Inst curl [7.88.1-10+deb12u5] (7.88.1-10+deb12u8
  // Debian-Security:12/stable-security [arm64])"; a new package has no first bracket.
  if (cmd.dry_run) {
    for (const Step& st : plan) {
      const Package& c = s.candidates.at(st.name);
      const std::string target = c.version + " " + Release(c) + " [" + c.architecture + "]";
      Out("Inst " + st.name + (st.old_version ? " [" + *st.old_version + "]" : "") + " (" + target + ")");
    }
    for (const Step& st : plan) {
      const Package& c = s.candidates.at(st.name);
      Out("Conf " + st.name + " (" + c.version + " " + Release(c) + " [" + c.architecture + "])");
    }
    return 0;
  }
  // There is no prompt: work to do without "-y" counts as a refusal and ends with status 1. An
  // empty plan needs no consent and goes on to status 0.
  if (!plan.empty() && !cmd.yes) AptError("Abort.", 1);
  for (const Step& st : plan) {
    const Package& c = s.candidates.at(st.name);
    Out("Unpacking " + st.name + " (" + c.version + ")" + (st.old_version ? " over (" + *st.old_version + ")" : "") +
        " ...");
  }
  for (const Step& st : plan) {
    Package p = s.candidates.at(st.name);
    // The default candidates have an empty status; copied unchanged, the package would not count
    // as installed on the next call.
    p.status = "installed";
    Out("Setting up " + st.name + " (" + p.version + ") ...");
    s.installed[st.name] = p;
  }
  // Runs for an empty plan too, so the first such call writes the default packages to the state
  // file.
  Save(s);
  return 0;
}

// The package inside an archive given to "dpkg -i": a simulated package is a text of
// control fields ("Package:", "Version:", "Architecture:", "Description:"); a Debian
// archive (an ar file) is taken by its file name, "NAME_VERSION_ARCH.deb". Nullopt for
// anything else.
std::optional<std::pair<std::string, Package>> ArchivePackage(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot access archive '" + path + "': No such file or directory";
    return std::nullopt;
  }
  std::string head(8, '\0');
  in.read(head.data(), 8);
  // Cuts the buffer to what was read, so that a file shorter than eight bytes leaves no zero bytes
  // in it. Both marks compared below are exactly eight characters long.
  head.resize(static_cast<size_t>(in.gcount()));
  if (head == "!<arch>\n") {
    std::string base = std::filesystem::path(path).filename().string();
    if (base.ends_with(".deb")) base.resize(base.size() - 4);
    // For "jq_1.6-2.1_arm64" the underscores are at 2 and 10: the name is "jq", the version the 7
    // characters from 3, and the rest the architecture. The test below asks for two separate
    // underscores and a name that is not empty.
    const size_t first = base.find('_'), last = base.rfind('_');
    if (first != std::string::npos && last != first && first > 0) {
      Package p;
      p.version = base.substr(first + 1, last - first - 1);
      p.architecture = base.substr(last + 1);
      return std::pair(base.substr(0, first), p);
    }
  } else if (head.starts_with("Package:")) {
    // Back to the start, since the first eight bytes belong to the "Package:" line.
    in.seekg(0);
    std::string name;
    Package p;
    for (std::string line; std::getline(in, line);) {
      const size_t colon = line.find(':');
      // Lines without a colon are skipped. A field that occurs twice keeps its last value.
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // If the value is all blanks, the search gives npos and erase() empties it.
      value.erase(0, value.find_first_not_of(" \t"));
      const std::string field = line.substr(0, colon);
      if (field == "Package") name = value;
      if (field == "Version") p.version = value;
      if (field == "Architecture") p.architecture = value;
      if (field == "Description") p.summary = value;
    }
    // Name and version are required; the architecture stays "arm64" if the text does not give one.
    if (!name.empty() && !p.version.empty()) return std::pair(name, p);
  }
  error = "dpkg-deb --control subprocess returned error exit status 2";
  // Printed here in dpkg-deb's name, while `error` goes into the caller's own dpkg message. A file
  // that cannot be opened gets only the latter.
  Err("dpkg-deb: error: '" + path + "' is not a Debian format archive");
  return std::nullopt;
}

// "dpkg -i ARCHIVE...": installs each archive's package into the state, as dpkg reports
// it; an archive that cannot be read is named at the end and the status is 1.
int Dpkg(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "-i" && args[0] != "--install")) {
    Err("dpkg: error: the simulated dpkg knows only -i (--install)");
    return 2;
  }
  const std::vector<std::string> archives(args.begin() + 1, args.end());
  if (archives.empty()) {
    Err("dpkg: error: --install needs at least one package archive file argument");
    return 2;
  }
  // As in AptGet, the lock is taken before the state is read and lasts until the process ends.
  LockState();
  State s = Load();
  std::vector<std::string> failed;
  for (const std::string& archive : archives) {
    std::string error;
    auto pkg = ArchivePackage(archive, error);
    if (!pkg) {
      Err("dpkg: error processing archive " + archive + " (--install):\n " + error);
      failed.push_back(archive);
      // One bad archive does not stop the ones after it.
      continue;
    }
    auto& [name, p] = *pkg;
    // Looked up before the assignment below, which would overwrite the version shown after "over".
    // A package with only configuration files left is found as well, so it gets no "Selecting"
    // line.
    const auto old = s.installed.find(name);
    if (old == s.installed.end()) Out("Selecting previously unselected package " + name + ".");
    Out("Preparing to unpack " + archive + " ...");
    Out("Unpacking " + name + " (" + p.version + ")" +
        (old != s.installed.end() ? " over (" + old->second.version + ")" : "") + " ...");
    Out("Setting up " + name + " (" + p.version + ") ...");
    p.status = "installed";
    s.installed[name] = p;
  }
  // Also runs when some archives failed, so the packages that could be read stay installed
  // although the status is 1.
  Save(s);
  if (failed.empty()) return 0;
  std::string text = "Errors were encountered while processing:";
  for (const std::string& f : failed) text += "\n " + f;
  Err(text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The name the program is called by selects the tool, so one binary can serve all five under
  // different names.
  const std::string tool = std::filesystem::path(argv[0]).filename().string();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Never a stand-in for the machine's own tools: without a device root it does nothing.
  standin::Begin(tool, args);
  // Turns what the state functions throw, such as a failed lock, bad JSON or a failed write, into
  // one line and status 1. AptError does not pass through here: it exits with its own status.
  try {
    if (tool == "dpkg") return Dpkg(args);
    if (tool == "dpkg-query") return DpkgQuery(args);
    if (tool == "apt-cache") return AptCache(args);
    if (tool == "apt" || tool == "apt-get") return AptGet(tool, args);
    std::fprintf(stderr, "apt-tools: called as %s: not a tool it stands in for\n", tool.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
    return 1;
  }
}
