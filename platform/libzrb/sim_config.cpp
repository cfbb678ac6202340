/*
 * Converts the manager's configurations between JSON and INI files, and works out from the applied
 * configuration what each interface is used for. Reading goes file by file through ReadFile and
 * ParseIni into one JSON object; writing turns everything into text with IniText before
 * WriteInPlace touches a file. The storable checks on the writing side mirror what ParseIni
 * strips, splits on or rejects, so a change to one needs a matching change to the other. The
 * lookups go through Member and ConfigValue, where a missing level becomes an empty answer instead
 * of an exception. No lock is taken here; the caller must hold the state lock around file access.
 */
#include "platform/libzrb/sim_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/root.h"
#include "platform/libzrb/sim_state.h"

namespace orvel::zrbsim {
namespace {

using nlohmann::json;

constexpr std::string_view kMainFile = "OrvelConnectionManager.conf";
constexpr std::string_view kInterfaceDir = "interfaces";
constexpr std::string_view kSuffix = ".conf";
// Trim strips these characters and Padded looks for the same ones, so whatever the reader would
// strip from a value is what the writer puts in quotes.
constexpr std::string_view kBlanks = " \t";
// The main file carries no secret and the agent reads it; interface files hold Wi-Fi and
// cellular passwords and PINs.
constexpr mode_t kMainMode = 0644;
constexpr mode_t kInterfaceMode = 0600;

std::string Dir() { return RootPath(kConfigDir); }

// Example: "LAN1" gives "interfaces/LAN1.conf" below Dir(), while kMainConf gives the main file
// beside that directory. The name goes into the path as it is, so it must have passed
// IsStorableConfName first.
std::string FilePath(const std::string& conf) {
  if (conf == kMainConf) return Dir() + "/" + std::string(kMainFile);
  return Dir() + "/" + std::string(kInterfaceDir) + "/" + conf + std::string(kSuffix);
}

// Borrows the JSON library's own check: dump() throws type_error on a string that is not valid
// UTF-8. Text that failed here could not be written to the state file either, since Save uses
// dump() too.
bool IsUtf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

bool HasControl(std::string_view s, bool allow_tab) {
  return std::any_of(s.begin(), s.end(), [&](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the parts
    // of a UTF-8 character would count as control characters.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && !(allow_tab && c == '\t')) || u == 0x7f;
  });
}

bool Padded(std::string_view s) {
  return !s.empty() && (kBlanks.find(s.front()) != std::string_view::npos ||
                        kBlanks.find(s.back()) != std::string_view::npos);
}

// Returns a view into the caller's text, so it lives no longer than that text. Example: " a b"
// followed by a tab has b = 1 and e = 3, which gives the three characters "a b". Text of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// ParseIni takes the name from between the outer brackets and trims it, and it rejects an empty
// one, so brackets, blanks at the ends and empty names are refused here.
bool IsStorableGroup(std::string_view group) {
  return !group.empty() && !HasControl(group, false) && !Padded(group) &&
         group.find_first_of("[]") == std::string_view::npos && IsUtf8(group);
}

// A configuration name becomes a file name below the directory.
bool IsStorableConfName(std::string_view name) {
  // Refusing "/", "." and ".." keeps the file inside its directory. The control check also stops a
  // NUL byte, which would cut the path short once it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !HasControl(name, false) && IsUtf8(name);
}

// A value that the reader would change (blanks at its ends, or a pair of quotes around
// it) is written between quotes; the reader takes one pair off again.
bool NeedsQuotes(std::string_view v) {
  // Example: the value "a" with its quotes is written as ""a"" and loses the outer pair on
  // reading. A single quote character needs no protection, because the reader strips quotes only
  // from two characters up.
  return Padded(v) || (v.size() >= 2 && v.front() == '"' && v.back() == '"');
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // The check is on the input stream, not on ss: inserting an empty file sets the fail bit of ss,
  // yet an empty file is a valid read and gives an empty string rather than nullopt.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Truncates and rewrites the file itself rather than renaming a new one over it.
bool WriteInPlace(const std::string& path, const std::string& text, mode_t mode) {
  // The mode counts only when this call creates the file, and the umask still applies; an existing
  // file keeps the permissions it has.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a failure as well, otherwise the loop could spin
    // without making progress.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    // write() may take less than it was offered, so the next round continues after the bytes
    // already written.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result decides too.
  return ::close(fd) == 0;
}

// Gives null for a missing key and for a parent that is not an object, so lookups can be chained
// on hand-edited state without throwing. The pointer leads into obj and is valid only while obj is
// unchanged.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json* FindInterface(const json& state, const std::string& name) {
  const json* list = Member(state, "interfaces");
  if (!list || !list->is_array()) return nullptr;
  for (const json& iface : *list) {
    const json* n = Member(iface, "interfaceName");
    // Comparing through Bytes lets a name be stored as plain text or as hex: {"hex": "4C414E31"}
    // matches "LAN1".
    if (n && Bytes(*n) == name) return &iface;
  }
  return nullptr;
}

std::string MainList(const json& state, std::string_view group, std::string_view key) {
  return ConfigValue(state, "applied", kMainConf, group, key);
}

bool InList(const std::string& list, const std::string& name) {
  auto items = ListItems(list);
  return std::find(items.begin(), items.end(), name) != items.end();
}

}  // namespace

// Collects everything in a local object and hands it over at the end, so a failure halfway leaves
// the caller's configurations as they were. The main file must exist; the interface directory may
// be absent, and then the result holds the main configuration alone.
int ReadSavedConfigs(json& out) {
  json configs = json::object();
  auto load = [&](const std::string& name, const std::string& path) {
    std::optional<std::string> text = ReadFile(path);
    json conf = json::object();
    if (!text || !ParseIni(*text, conf)) return false;
    configs[name] = std::move(conf);
    return true;
  };
  if (!load(std::string(kMainConf), FilePath(std::string(kMainConf)))) return kConfigFileUnreadable;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = Dir() + "/" + std::string(kInterfaceDir);
  if (fs::exists(dir, ec)) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (!file.ends_with(kSuffix) || !it->is_regular_file(ec)) continue;
      std::string name = file.substr(0, file.size() - kSuffix.size());
      // A file named after the main configuration in this directory would replace the real one
      // under the same key, so it is skipped. So is ".conf", whose name part is empty.
      if (!IsStorableConfName(name) || name == kMainConf) continue;
      if (!load(name, it->path().string())) return kConfigFileUnreadable;
    }
    // A failed increment ends the loop just as reaching the last entry does; this check tells the
    // two apart, so a partial listing is not taken for the whole.
    if (ec) return kConfigFileUnreadable;
  }
  out = std::move(configs);
  return kOk;
}

// Works in two passes, first the texts and then the files. Files whose configuration is not in
// `configs` are not removed, and ReadSavedConfigs will read them again.
int WriteSavedConfigs(const json& configs) {
  if (!configs.is_object()) return kConfigFileUnwritable;
  // Every text first, so a configuration that cannot be stored leaves all files alone.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [name, conf] : configs.items()) {
    if (!IsStorableConfName(name)) return kConfigFileUnwritable;
    std::optional<std::string> text = IniText(conf);
    if (!text) return kConfigFileUnwritable;
    files.emplace_back(name, std::move(*text));
  }
  std::error_code ec;
  std::filesystem::create_directories(Dir() + "/" + std::string(kInterfaceDir), ec);
  if (ec) return kConfigFileUnwritable;
  for (const auto& [name, text] : files) {
    std::string path = FilePath(name);
    // A missing file reads as nullopt, which equals no text, so it is created even when its text
    // is empty. Skipping equal text avoids waking whoever watches the file for writes.
    if (ReadFile(path) == text) continue;
    if (!WriteInPlace(path, text, name == kMainConf ? kMainMode : kInterfaceMode)) return kConfigFileUnwritable;
  }
  return kOk;
}

void SeedSavedConfigs(const json& state) {
  std::error_code ec;
  // The main file marks a manager that has been set up. If the check itself fails, nothing is
  // written, so a configuration that may be there is not overwritten.
  if (std::filesystem::exists(FilePath(std::string(kMainConf)), ec) || ec) return;
  const json* config = Member(state, "config");
  const json* factory = config ? Member(*config, "factory") : nullptr;
  if (factory) (void)WriteSavedConfigs(*factory);
}

// Example: {"WAN": {"a": "1"}} gives the lines "[WAN]" and "a=1". The JSON object keeps its keys
// sorted, so equal configurations give equal text, which the comparison in WriteSavedConfigs
// depends on.
std::optional<std::string> IniText(const json& conf) {
  if (!conf.is_object()) return std::nullopt;
  std::string out;
  for (const auto& [group, keys] : conf.items()) {
    if (!IsStorableGroup(group) || !keys.is_object()) return std::nullopt;
    if (!out.empty()) out += "\n";
    out += "[" + group + "]\n";
    for (const auto& [key, value] : keys.items()) {
      if (!IsStorableKey(key)) return std::nullopt;
      // A value that is not a string is stored as its JSON text, so the number 5 becomes 5 and
      // reads back as the string "5".
      std::string v = value.is_string() ? value.get<std::string>() : value.dump();
      if (!IsStorableValue(v)) return std::nullopt;
      out += key + "=" + (NeedsQuotes(v) ? "\"" + v + "\"" : v) + "\n";
    }
  }
  return out;
}

// Accepts blank lines, and comments only where ";" or "#" is the first character after trimming;
// later in a line they belong to the value. Empty text is valid and gives an empty object. `conf`
// is assigned only after the last line has been accepted.
bool ParseIni(std::string_view text, json& conf) {
  if (!IsUtf8(text)) return false;
  json out = json::object();
  std::string group;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Files with CRLF line ends are accepted. The carriage return is not in kBlanks, so Trim would
    // leave it in place.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A line that is just "[" fails here, so the subtraction of 2 below cannot wrap around.
      if (line.back() != ']') return false;
      group = std::string(Trim(line.substr(1, line.size() - 2)));
      if (group.empty()) return false;
      // A group that appears twice is merged; a key repeated within it keeps its last value.
      if (!out.contains(group)) out[group] = json::object();
      continue;
    }
    // Splits at the first "=", so "a=b=c" gives the key "a" and the value "b=c". That is why a key
    // may not contain "=" while a value may.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || group.empty()) return false;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) return false;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[group][std::string(key)] = std::string(value);
  }
  conf = std::move(out);
  return true;
}

bool IsStorableKey(std::string_view key) {
  return !key.empty() && !HasControl(key, false) && !Padded(key) && key.find('=') == std::string_view::npos &&
         key.front() != '[' && key.front() != ';' && key.front() != '#' && IsUtf8(key);
}

bool IsStorableValue(std::string_view value) { return !HasControl(value, true) && IsUtf8(value); }

// Items are neither trimmed nor dropped when empty: "a,,b" gives three items, and "LAN1, WiFi1"
// gives " WiFi1" with its blank, which matches no interface called WiFi1.
std::vector<std::string> ListItems(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string ConfigValue(const json& state, std::string_view which, std::string_view conf, std::string_view group,
                        std::string_view key) {
  const json* v = Member(state, "config");
  for (std::string_view level : {which, conf, group, key}) {
    if (!v) return {};
    v = Member(*v, level);
  }
  // A value that is there but is not a string also gives the empty text.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The order of the tests decides for an interface that stands in several lists: one in both the
// failover list and the bridge list is "WAN".
std::string AppliedNetworkType(const json& state, const std::string& iface) {
  if (InList(MainList(state, "WAN", "failover.interface.priority"), iface)) return "WAN";
  if (InList(MainList(state, "Main", "manual.interface.list"), iface)) return "Manual";
  if (InList(MainList(state, "Main", "multi.wan.interface.list"), iface)) return "Multi-WAN";
  if (InList(MainList(state, "LAN", "standalone.interface.list"), iface)) return "LAN";
  if (InList(MainList(state, "LAN", "bridge.interface.list"), iface)) return "LAN-Bridge";
  return "None";
}

uint32_t AppliedWanPriority(const json& state, const std::string& iface) {
  auto items = ListItems(MainList(state, "WAN", "failover.interface.priority"));
  auto pos = std::find(items.begin(), items.end(), iface);
  // Example: in "LAN1,WiFi1,Cellular1", WiFi1 is found at offset 1 and gets priority 2. A name
  // listed twice counts at its first place.
  return pos == items.end() ? 0 : static_cast<uint32_t>(pos - items.begin() + 1);
}

std::string DefaultRouteInterface(const json& state) {
  constexpr int64_t kConnected = 9;
  for (const std::string& name : ListItems(MainList(state, "WAN", "failover.interface.priority"))) {
    const json* iface = FindInterface(state, name);
    const json* status = iface ? Member(*iface, "status") : nullptr;
    const json* conn = status ? Member(*status, "connectionStatus") : nullptr;
    // A listed name without an interface record, or with a status that is not an integer, is
    // passed over and the next one is tried.
    if (conn && conn->is_number_integer() && conn->get<int64_t>() == kConnected) return name;
  }
  return {};
}

std::optional<ActiveProfile> AppliedActiveProfile(const json& state, const std::string& iface) {
  const json* config = Member(state, "config");
  const json* applied = config ? Member(*config, "applied") : nullptr;
  const json* conf = applied ? Member(*applied, iface) : nullptr;
  if (!conf) return std::nullopt;
  std::string order = ConfigValue(state, "applied", iface, "Interface", "profile.failover-priority");
  // Example: with the order "2,1" and only a "Profile-1" group present, id 2 is skipped and
  // Profile-1 is active. An empty order gives no active profile.
  for (const std::string& id : ListItems(order)) {
    std::string name = "Profile-" + id;
    const json* keys = Member(*conf, name);
    if (keys && keys->is_object()) return ActiveProfile{name, keys};
  }
  return std::nullopt;
}

}  // namespace orvel::zrbsim
