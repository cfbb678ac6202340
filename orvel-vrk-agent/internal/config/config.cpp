#include "orvel-vrk-agent/internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/fs.h"
#include "common/jsonread.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/config/duration.h"
#include "orvel-vrk-agent/internal/config/yaml_splice.h"
#include "orvel-vrk-agent/internal/config/yaml_text.h"
#include "orvel-vrk-agent/internal/log/log.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

namespace orvel::agent::config {
namespace {

// One field of the record: where YAML puts it, its name for the validator, and its rule
// (inclusive bounds; durations in nanoseconds).
struct Field {
  std::string_view yaml;  // "events.storageUsage.backoff.threshold"
  std::string_view key;   // "Config.Events.StorageUsage.Backoff.Threshold"
  std::variant<std::string*, bool*, int*, double*, Duration*> ptr;
  bool required = false;
  std::optional<double> min{};
  std::optional<double> max{};
};

constexpr double Ns(Duration d) { return static_cast<double>(d.count()); }

// Every field of `c` in the order of the record. The bounds are the configuration's rules.
std::vector<Field> Fields(Config& c) {
  auto& dt = c.DataTransmission;
  auto& ev = c.Events;
  auto& wifi = ev.WifiConnection;
  auto& cell = ev.CellularConnection;
  auto& cpu = ev.CpuTemperature;
  std::vector<Field> f = {
      {"vrkServer.host", "Config.VRKServer.Host", &c.VRKServer.Host, true},
      // A script or package command runs for an hour at most: a longer wait is never needed.
      {"vrkServer.commandStopWait", "Config.VRKServer.CommandStopWait", &c.VRKServer.CommandStopWait, false, Ns(0s),
       Ns(1h)},
      {"security.skipTLSVerify", "Config.Security.SkipTLSVerify", &c.Security.SkipTLSVerify},
      {"security.allowHTTPDownloads", "Config.Security.AllowHTTPDownloads", &c.Security.AllowHTTPDownloads},
      {"dataTransmission.avgCellularSignalStrength.enabled",
       "Config.DataTransmission.AvgCellularSignalStrength.Enabled", &dt.AvgCellularSignalStrength.Enabled},
      {"dataTransmission.avgCellularSignalStrength.interval",
       "Config.DataTransmission.AvgCellularSignalStrength.Interval", &dt.AvgCellularSignalStrength.Interval, false,
       Ns(1h)},
      {"dataTransmission.trafficUsageDebug.enabled", "Config.DataTransmission.TrafficUsageDebug.Enabled",
       &dt.TrafficUsageDebug.Enabled},
      {"dataTransmission.trafficUsageDebug.interval", "Config.DataTransmission.TrafficUsageDebug.Interval",
       &dt.TrafficUsageDebug.Interval, false, Ns(10s)},
      {"dataTransmission.cellularPerformanceDebug.enabled", "Config.DataTransmission.CellularPerformanceDebug.Enabled",
       &dt.CellularPerformanceDebug.Enabled},
      {"dataTransmission.cellularPerformanceDebug.interval",
       "Config.DataTransmission.CellularPerformanceDebug.Interval", &dt.CellularPerformanceDebug.Interval, false,
       Ns(10s)},
      {"dataConsumption.trafficUsage.enabled", "Config.DataConsumption.TrafficUsage.Enabled",
       &c.DataConsumption.TrafficUsage.Enabled},
      {"dataConsumption.trafficUsage.interval", "Config.DataConsumption.TrafficUsage.Interval",
       &c.DataConsumption.TrafficUsage.Interval, false, Ns(1h)},
      {"liveMonitor.interval", "Config.LiveMonitor.Interval", &c.LiveMonitor.Interval, false, Ns(10s)},
      {"events.storageHealth.interval", "Config.Events.StorageHealth.Interval", &ev.StorageHealth.Interval, false,
       Ns(1h)},
      {"events.storageUsage.interval", "Config.Events.StorageUsage.Interval", &ev.StorageUsage.Interval, false,
       Ns(10min), Ns(24h)},
      {"events.storageUsage.backoff.threshold", "Config.Events.StorageUsage.Backoff.Threshold",
       &ev.StorageUsage.Backoff.Threshold, false, 1, 10},
      {"events.storageUsage.backoff.factor", "Config.Events.StorageUsage.Backoff.Factor",
       &ev.StorageUsage.Backoff.Factor},
      {"events.storageUsage.backoff.max", "Config.Events.StorageUsage.Backoff.Max", &ev.StorageUsage.Backoff.Max,
       false, std::nullopt, Ns(24h)},
      {"events.cellularBadSignal.enabled", "Config.Events.CellularBadSignal.Enabled", &ev.CellularBadSignal.Enabled},
      {"events.cellularBadSignal.interval", "Config.Events.CellularBadSignal.Interval", &ev.CellularBadSignal.Interval,
       false, Ns(1min)},
      {"events.cellularBadSignal.checkInterval", "Config.Events.CellularBadSignal.CheckInterval",
       &ev.CellularBadSignal.CheckInterval, false, Ns(10min), Ns(1h)},
      {"events.cellularBadSignal.reportInterval", "Config.Events.CellularBadSignal.ReportInterval",
       &ev.CellularBadSignal.ReportInterval, false, Ns(10min), Ns(1h)},
      {"events.cellularBadSignal.backoff.factor", "Config.Events.CellularBadSignal.Backoff.Factor",
       &ev.CellularBadSignal.Backoff.Factor, false, 1.0, 10.0},
      {"events.cellularBadSignal.backoff.threshold", "Config.Events.CellularBadSignal.Backoff.Threshold",
       &ev.CellularBadSignal.Backoff.Threshold, false, 1, 10},
      {"events.cellularBadSignal.backoff.max", "Config.Events.CellularBadSignal.Backoff.Max",
       &ev.CellularBadSignal.Backoff.Max, false, std::nullopt, Ns(8h)},
      {"events.cellularSignalDrop.enabled", "Config.Events.CellularSignalDrop.Enabled",
       &ev.CellularSignalDrop.Enabled},
      {"events.cellularSignalDrop.threshold", "Config.Events.CellularSignalDrop.Threshold",
       &ev.CellularSignalDrop.Threshold, false, 5, 50},
      {"events.cellularSignalDrop.normalThreshold", "Config.Events.CellularSignalDrop.NormalThreshold",
       &ev.CellularSignalDrop.NormalThreshold, false, -140, 0},
      {"events.wifiConnection.enabled", "Config.Events.WifiConnection.Enabled", &wifi.Enabled},
      {"events.wifiConnection.detection.window", "Config.Events.WifiConnection.Detection.Window", &wifi.Detection.Window, false,
       Ns(1min), Ns(1h)},
      {"events.wifiConnection.detection.threshold", "Config.Events.WifiConnection.Detection.Threshold", &wifi.Detection.Threshold,
       false, 1, 10},
      {"events.wifiConnection.backoff.initial", "Config.Events.WifiConnection.Backoff.Initial", &wifi.Backoff.Initial, false,
       Ns(1min), Ns(1h)},
      {"events.wifiConnection.backoff.factor", "Config.Events.WifiConnection.Backoff.Factor", &wifi.Backoff.Factor, false, 1.0,
       10.0},
      {"events.wifiConnection.backoff.max", "Config.Events.WifiConnection.Backoff.Max", &wifi.Backoff.Max, false, std::nullopt,
       Ns(8h)},
      {"events.wifiConnection.recovery.stableTime", "Config.Events.WifiConnection.Recovery.StableTime", &wifi.Recovery.StableTime,
       false, Ns(5min), Ns(2h)},
      {"events.cellularConnection.enabled", "Config.Events.CellularConnection.Enabled", &cell.Enabled},
      {"events.cellularConnection.detection.window", "Config.Events.CellularConnection.Detection.Window", &cell.Detection.Window, false,
       Ns(1min), Ns(1h)},
      {"events.cellularConnection.detection.threshold", "Config.Events.CellularConnection.Detection.Threshold", &cell.Detection.Threshold,
       false, 1, 10},
      {"events.cellularConnection.backoff.initial", "Config.Events.CellularConnection.Backoff.Initial", &cell.Backoff.Initial, false,
       Ns(1min), Ns(1h)},
      {"events.cellularConnection.backoff.factor", "Config.Events.CellularConnection.Backoff.Factor", &cell.Backoff.Factor, false, 1.0,
       10.0},
      {"events.cellularConnection.backoff.max", "Config.Events.CellularConnection.Backoff.Max", &cell.Backoff.Max, false, std::nullopt,
       Ns(8h)},
      {"events.cellularConnection.recovery.stableTime", "Config.Events.CellularConnection.Recovery.StableTime", &cell.Recovery.StableTime,
       false, Ns(5min), Ns(2h)},
      {"events.cpuTemperature.enabled", "Config.Events.CpuTemperature.Enabled", &cpu.Enabled},
      {"events.cpuTemperature.interval", "Config.Events.CpuTemperature.Interval", &cpu.Interval, false, Ns(1s),
       Ns(1min)},
      {"events.cpuTemperature.threshold", "Config.Events.CpuTemperature.Threshold", &cpu.Threshold, false, 0, 150},
      {"events.cpuTemperature.fallbackTemp", "Config.Events.CpuTemperature.FallbackTemp", &cpu.FallbackTemp, false, 0,
       150},
      {"events.cpuTemperature.hysteresis", "Config.Events.CpuTemperature.Hysteresis", &cpu.Hysteresis, false, 0, 20},
      {"events.cpuTemperature.backoff.initial", "Config.Events.CpuTemperature.Backoff.Initial", &cpu.Backoff.Initial,
       false, Ns(1min), Ns(1h)},
      {"events.cpuTemperature.backoff.factor", "Config.Events.CpuTemperature.Backoff.Factor", &cpu.Backoff.Factor,
       false, 1.0, 10.0},
      {"events.cpuTemperature.backoff.max", "Config.Events.CpuTemperature.Backoff.Max", &cpu.Backoff.Max, false,
       std::nullopt, Ns(24h)},
      {"gps.enabled", "Config.Gps.Enabled", &c.Gps.Enabled},
      {"gps.interval", "Config.Gps.Interval", &c.Gps.Interval, false, Ns(10s)},
  };
  return f;
}

// --- Decoding ---------------------------------------------------------------------

// Collects the decoder's complaints, each once, in the order found, with the key that
// holds the value complained of.
class Complaints {
 public:
  // The key of the complaints added from now on, unless Add names one.
  void SetKey(std::string_view key) { key_ = key; }
  size_t size() const { return lines_.size(); }

  // `into` names what the key should hold in the words of the JSON read errors ("a
  // true/false value", "an object"): "line 3: cannot read !!str `maybe` into a true/false
  // value".
  void Add(const YAML::Node& node, std::string_view into, std::string_view key = {}) {
    std::string shown = node.IsScalar() ? node.Scalar() : std::string();
    std::string line = node.IsScalar()
                           ? fmt::format("line {}: cannot read {} `{}` into {}", node.Mark().line + 1, TagOf(node),
                                         shown, into)
                           : fmt::format("line {}: cannot read {} into {}", node.Mark().line + 1, TagOf(node), into);
    for (const auto& [have, k] : lines_) {
      if (have == line) return;
    }
    lines_.emplace_back(std::move(line), std::string(key.empty() ? key_ : key));
  }
  bool empty() const { return lines_.empty(); }
  std::string Text() const {
    std::string t = "yaml: unmarshal errors:";
    for (const auto& [l, k] : lines_) t += "\n  " + l;
    return t;
  }
  // One line per complaint for the log: the file, the line and the key.
  void Note(const std::string& path, std::vector<std::string>& notes) const {
    for (const auto& [l, k] : lines_) {
      notes.push_back(k.empty() ? fmt::format("{}: {}", path, l) : fmt::format("{}: {} (key {})", path, l, k));
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;  // the complaint, its key
  std::string key_;
};

bool PlainIn(const YAML::Node& n, std::initializer_list<std::string_view> words) {
  if (n.Tag() != "?") return false;
  for (std::string_view w : words) {
    if (n.Scalar() == w) return true;
  }
  return false;
}

void DecodeValue(const YAML::Node& n, std::string* out, Complaints& bad) {
  if (!n.IsScalar()) return bad.Add(n, ValueKindName(ValueKind::kText));
  *out = n.Scalar();
}

void DecodeValue(const YAML::Node& n, bool* out, Complaints& bad) {
  if (n.IsScalar() && PlainIn(n, {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    *out = true;
  } else if (n.IsScalar() &&
             PlainIn(n, {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
    *out = false;
  } else {
    bad.Add(n, ValueKindName(ValueKind::kBool));
  }
}

void DecodeValue(const YAML::Node& n, int* out, Complaints& bad) {
  if (!n.IsScalar() || TagOf(n) != "!!int") return bad.Add(n, ValueKindName(ValueKind::kWholeNumber32));
  std::string s = n.Scalar();
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  int base = 10;
  if (s.starts_with("0x")) base = 16, s.erase(0, 2);
  if (s.starts_with("0o")) base = 8, s.erase(0, 2);
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  long long limit = neg ? -static_cast<long long>(INT_MIN) : INT_MAX;
  if (errno != 0 || *end != '\0' || v > static_cast<unsigned long long>(limit)) {
    return bad.Add(n, ValueKindName(ValueKind::kWholeNumber32));
  }
  *out = neg ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
}

void DecodeValue(const YAML::Node& n, double* out, Complaints& bad) {
  std::string_view tag = n.IsScalar() ? TagOf(n) : "";
  if (tag == "!!int") {
    int v = 0;
    DecodeValue(n, &v, bad);
    *out = v;
    return;
  }
  if (tag != "!!float") return bad.Add(n, ValueKindName(ValueKind::kNumber));
  std::string s = n.Scalar();
  std::string lower;
  for (char ch : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (lower.ends_with(".inf")) {
    *out = lower[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  } else if (lower == ".nan") {
    *out = std::nan("");
  } else {
    *out = std::strtod(s.c_str(), nullptr);
  }
}

// What a duration key should hold, as the read errors name it.
constexpr std::string_view kDurationKind = "a duration (a text such as 1m30s)";

// A duration is text: a bare number (even 0) is refused, as is text that is no duration.
void DecodeValue(const YAML::Node& n, Duration* out, Complaints& bad) {
  if (!n.IsScalar() || TagOf(n) != "!!str") return bad.Add(n, kDurationKind);
  auto d = ParseDuration(n.Scalar());
  if (!d) return bad.Add(n, kDurationKind);
  *out = *d;
}

// The value at the dotted `path` below `node` (reached by the keys `above`); nullopt when
// a key on the way is absent or null, or a section is no mapping (a complaint).
std::optional<YAML::Node> Lookup(const YAML::Node& node, std::string_view path, Complaints& bad,
                                 std::string_view above = {}) {
  if (!node.IsDefined() || node.IsNull()) return std::nullopt;
  if (!node.IsMap()) {
    bad.Add(node, ValueKindName(ValueKind::kObject), above);
    return std::nullopt;
  }
  size_t dot = path.find('.');
  const std::string name(path.substr(0, dot));
  const YAML::Node child = node[name];
  if (!child.IsDefined() || child.IsNull()) return std::nullopt;
  if (dot == std::string_view::npos) return child;
  const std::string reached = above.empty() ? name : fmt::format("{}.{}", above, name);
  return Lookup(child, path.substr(dot + 1), bad, reached);
}

// The keys of `node` (reached by `above`) that no field is at or below, each noted with
// the file and line; the decoder passes over them, so a misspelt key would change nothing
// without a word.
void NoteUnknownKeys(const YAML::Node& node, const std::string& above, const std::set<std::string, std::less<>>& known,
                     const std::string& path, std::vector<std::string>& notes) {
  if (!node.IsMap()) return;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = above.empty() ? kv.first.Scalar() : above + "." + kv.first.Scalar();
    if (!known.contains(key)) {
      notes.push_back(fmt::format("{}: line {}: unknown key {}, ignored", path, kv.first.Mark().line + 1, key));
    } else {
      NoteUnknownKeys(kv.second, key, known, path, notes);
    }
  }
}

// Where each field's value came from, for the log: "<file>: line 4".
using Origins = std::map<std::string, std::string, std::less<>>;

// What loading noted for the log beside its error: file, line and key of each problem.
struct Notes {
  std::vector<std::string> lines;
  Origins origins;  // of the fields a file set
};

// Lays `doc` (of the file `path`) over `c`: keys present replace values, keys absent (or
// null) keep them, unknown keys are ignored (and noted).
Status Decode(const YAML::Node& doc, Config& c, const std::string& path, Notes& notes) {
  Complaints bad;
  if (!doc.IsNull() && !doc.IsMap()) {
    bad.Add(doc, "the configuration (an object)");
    bad.Note(path, notes.lines);
    return Fail(Error::New(bad.Text()));
  }
  std::set<std::string, std::less<>> known;  // every field's key and the sections above it
  for (Field& f : Fields(c)) {
    for (size_t dot = f.yaml.find('.'); dot != std::string_view::npos; dot = f.yaml.find('.', dot + 1)) {
      known.emplace(f.yaml.substr(0, dot));
    }
    known.emplace(f.yaml);
    bad.SetKey(f.yaml);
    if (std::optional<YAML::Node> at = Lookup(doc, f.yaml, bad)) {
      const size_t before = bad.size();
      std::visit([&](auto* p) { DecodeValue(*at, p, bad); }, f.ptr);
      if (bad.size() == before) {
        notes.origins[std::string(f.yaml)] = fmt::format("{}: line {}", path, at->Mark().line + 1);
      }
    }
  }
  NoteUnknownKeys(doc, "", known, path, notes.lines);
  if (!bad.empty()) {
    bad.Note(path, notes.lines);
    return Fail(Error::New(bad.Text()));
  }
  return {};
}

// The parsed file; nullopt when it cannot be read (it then does not count), with the
// reason in `unread`.
Result<std::optional<YAML::Node>> ReadYamlFile(const std::string& path, std::string& unread) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    unread = ErrnoText(errno);
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    unread = "read error";
    return std::nullopt;
  }
  try {
    return std::optional<YAML::Node>(YAML::Load(text.str()));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// A file that is not there is noted unless it may well be missing (`optional`).
Status Layer(const std::string& path, Config& c, Notes& notes, bool optional) {
  std::string unread;
  auto doc = ReadYamlFile(path, unread);
  if (!doc) {
    notes.lines.push_back(fmt::format("{}: {}", path, doc.error().message()));
    return Fail(doc.error());
  }
  if (!*doc) {
    if (!optional || unread != ErrnoText(ENOENT)) notes.lines.push_back(fmt::format("{}: not read: {}", path, unread));
    return {};
  }
  return Decode(**doc, c, path, notes);
}

void Fill(Config& c) {
  c.LiveMonitor.AvailableMetrics = {"trafficUsage",  "cellular1SignalLevel", "cellular1Rsrp",    "cellular1Rsrq",
                                    "cellular1Sinr", "cpuUsage",             "memoryUsage",      "systemDiskFree",
                                    "systemDiskPercent", "systemDiskUsed"};
  c.LiveMonitor.AvailableMetricsMap = {c.LiveMonitor.AvailableMetrics.begin(), c.LiveMonitor.AvailableMetrics.end()};
  c.LiveMonitor.AvailableMetricsMap.insert("all");
}

// --- Saving -----------------------------------------------------------------------

YAML::Node ToYaml(const nlohmann::ordered_json& j) {
  YAML::Node n;
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      n = YAML::Node(YAML::NodeType::Map);
      for (const auto& [k, v] : j.items()) n[k] = ToYaml(v);
      return n;
    case nlohmann::json::value_t::array:
      n = YAML::Node(YAML::NodeType::Sequence);
      for (const auto& v : j) n.push_back(ToYaml(v));
      return n;
    case nlohmann::json::value_t::string:
      n = j.get<std::string>();
      n.SetTag("!");  // a text, written quoted when it would read back as another type
      return n;
    case nlohmann::json::value_t::null:
      return YAML::Node(YAML::NodeType::Null);
    default:  // numbers and booleans in their plain form
      n = j.dump();
      n.SetTag("?");
      return n;
  }
}

// Merges `src` into `dst` in place: nested mappings merge, other values replace, new keys
// are appended. Untouched entries keep their order.
Status Merge(YAML::Node src, YAML::Node dst) {
  if (!src.IsMap() || !dst.IsMap()) return Fail(Error::New("expected mapping nodes"));
  for (const auto& kv : src) {
    std::optional<YAML::Node> existing;
    for (auto it = dst.begin(); it != dst.end(); ++it) {
      if (it->first.IsScalar() && kv.first.IsScalar() && it->first.Scalar() == kv.first.Scalar()) {
        existing = it->second;
        break;
      }
    }
    if (existing && existing->IsMap() && kv.second.IsMap()) {
      if (auto st = Merge(kv.second, *existing); !st) return st;
    } else if (existing) {
      dst[kv.first.Scalar()] = kv.second;
    } else {
      dst[kv.first] = kv.second;
    }
  }
  return {};
}

// The file's new text: the changes spliced into what the user wrote, so that every line
// the merge does not touch stays as it was. A layout the splice cannot edit in place, or a
// splice that would not read back as the merged tree, writes the tree whole instead
// (comments lost, the settings kept).
std::string MergedText(const std::string& original, const YAML::Node& doc, const YAML::Node& src,
                       const YAML::Node& merged) {
  try {
    std::optional<std::string> spliced = SpliceMerge(original, doc, src);
    if (spliced && SameTree(YAML::Load(*spliced), merged)) return *spliced;
  } catch (const std::exception&) {
    // A splice that does not parse: the whole tree below.
  }
  log::Logger().Warn("user config rewritten whole: its layout could not be kept");
  return EmitYaml(merged);
}

}  // namespace

// --- Rules --------------------------------------------------------------------------

void Sanitize(Config& config) {
  std::string& host = config.VRKServer.Host;
  if (host.starts_with("http://")) {
    host.erase(0, 7);
  } else if (host.starts_with("https://")) {
    host.erase(0, 8);
  }
}

// The rules `config` breaks: each field's YAML key and the validator's line for it.
std::vector<std::pair<std::string_view, std::string>> Breaches(const Config& config) {
  // Fields() takes pointers for decoding too; here they are only read.
  std::vector<std::pair<std::string_view, std::string>> lines;
  for (const Field& f : Fields(const_cast<Config&>(config))) {
    std::string_view rule;
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (f.required && p->empty()) rule = "required";
          } else if constexpr (!std::is_same_v<T, bool>) {
            double v = 0;
            if constexpr (std::is_same_v<T, Duration>) {
              v = Ns(*p);
            } else {
              v = static_cast<double>(*p);
            }
            // Written so that NaN breaks every bound.
            if (f.min && !(v >= *f.min)) {
              rule = "min";
            } else if (f.max && !(v <= *f.max)) {
              rule = "max";
            }
          }
        },
        f.ptr);
    if (rule.empty()) continue;
    std::string_view name = f.key.substr(f.key.rfind('.') + 1);
    lines.emplace_back(f.yaml,
                       fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", f.key, name, rule));
  }
  return lines;
}

Status Validate(const Config& config) {
  std::vector<std::string> lines;
  for (auto& [key, line] : Breaches(config)) lines.push_back(std::move(line));
  if (lines.empty()) return {};
  return Fail(Error::New(fmt::format("{}", fmt::join(lines, "\n"))));
}

// --- The manager --------------------------------------------------------------------

Result<std::unique_ptr<GlobalConfigManager>> GlobalConfigManager::Load(const std::string& dir,
                                                                       std::vector<std::string>* notes_out) {
  Notes notes;
  Result<std::unique_ptr<GlobalConfigManager>> out = [&]() -> Result<std::unique_ptr<GlobalConfigManager>> {
    auto c = std::make_shared<Config>();
    const std::string settings = dir + "/settings.yaml", user = dir + "/user.yaml";
    if (auto st = Layer(settings, *c, notes, false); !st) {
      return Fail(Wrap(st.error(), "failed to parse default config: {}", st.error()));
    }
    if (auto st = Layer(user, *c, notes, true); !st) {
      return Fail(Wrap(st.error(), "failed to parse user config: {}", st.error()));
    }
    Fill(*c);
    Sanitize(*c);
    if (auto st = Validate(*c); !st) {
      for (const auto& [key, line] : Breaches(*c)) {
        auto from = notes.origins.find(key);
        notes.lines.push_back(from != notes.origins.end()
                                  ? fmt::format("{}: key {}: {}", from->second, key, line)
                                  : fmt::format("key {}: {} (set in neither {} nor {})", key, line, settings, user));
      }
      return Fail(Wrap(st.error(), "configuration validation failed: {}", st.error()));
    }
    return std::unique_ptr<GlobalConfigManager>(new GlobalConfigManager(dir, std::move(c)));
  }();
  if (notes_out != nullptr) *notes_out = std::move(notes.lines);
  return out;
}

std::shared_ptr<const Config> GlobalConfigManager::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

Status GlobalConfigManager::UpdateConfig(const std::function<void(Config&)>& updater,
                                         const nlohmann::ordered_json& overrides) {
  std::shared_ptr<const Config> old;
  std::shared_ptr<Config> next;
  std::vector<ConfigChangeListener*> listeners;
  uint64_t ticket = 0;
  {
    std::unique_lock lock(mu_);
    old = config_;
    next = std::make_shared<Config>(*old);
    updater(*next);
    next->LiveMonitor.AvailableMetrics = old->LiveMonitor.AvailableMetrics;
    next->LiveMonitor.AvailableMetricsMap = old->LiveMonitor.AvailableMetricsMap;
    Sanitize(*next);
    if (auto st = Validate(*next); !st) {
      return Fail(Wrap(st.error(), "configuration validation failed: {}", st.error()));
    }
    if (auto st = SaveOverrides(overrides); !st) {
      return Fail(Wrap(st.error(), "failed to save user config: {}", st.error()));
    }
    config_ = next;
    listeners = listeners_;
    ticket = next_ticket_++;
  }
  // Notifications follow the order in which changes took the lock, without holding it:
  // a listener may read the configuration.
  std::unique_lock lock(callback_mu_);
  callback_cv_.wait(lock, [&] { return notified_ == ticket; });
  // The next change's turn comes even when a listener throws.
  struct Done {
    GlobalConfigManager* self;
    ~Done() {
      ++self->notified_;
      self->callback_cv_.notify_all();
    }
  } done{this};
  for (ConfigChangeListener* l : listeners) l->OnConfigChanged(old, next);
  return {};
}

Status GlobalConfigManager::SaveOverrides(const nlohmann::ordered_json& overrides) const {
  YAML::Node src;
  try {
    src = YAML::Load(EmitYaml(ToYaml(overrides)));
  } catch (const YAML::Exception& e) {
    Error cause = Error::New(e.what());
    return Fail(Wrap(cause, "failed to marshal overrides: {}", cause));
  }
  const std::string path = dir_ + "/user.yaml";
  std::string original;
  YAML::Node doc;  // the file as written, with the positions of its nodes
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    original = text.str();
    try {
      doc = YAML::Load(original);
    } catch (const YAML::Exception& e) {
      Error cause = Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
      return Fail(Wrap(cause, "failed to unmarshal existing user config: {}", cause));
    }
  }
  // An empty or comment-only file (what an installer leaves) holds no document: it merges
  // as an empty mapping.
  YAML::Node merged = doc.IsNull() ? YAML::Node(YAML::NodeType::Map) : YAML::Clone(doc);
  if (auto st = Merge(src, merged); !st) return Fail(Wrap(st.error(), "failed to merge configs: {}", st.error()));

  if (merged.size() == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("remove {}: {}", path, ErrnoText(errno)));
    }
    return {};
  }
  if (auto st = MkdirAll(dir_, 0755); !st) return Fail(Wrap(st.error(), "failed to create config directory: {}", st.error()));
  std::string text;
  try {
    text = MergedText(original, doc, src, merged);
  } catch (const YAML::Exception& e) {
    Error cause = Error::New(e.what());
    return Fail(Wrap(cause, "failed to marshal user config: {}", cause));
  }
  if (auto st = WriteFileAtomic(path, text, 0700, ModeRule::kKeepExisting); !st) {
    return Fail(Wrap(st.error(), "failed to write user config file: {}", st.error()));
  }
  return {};
}

void GlobalConfigManager::AddListener(ConfigChangeListener* listener) {
  std::unique_lock lock(mu_);
  listeners_.push_back(listener);
}

void GlobalConfigManager::RemoveListener(ConfigChangeListener* listener) {
  std::unique_lock lock(mu_);
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

namespace {

struct ProcessManager {
  std::unique_ptr<GlobalConfigManager> manager;
  std::optional<Error> cause;       // why loading failed
  std::vector<std::string> notes;  // where: files, lines and keys
};

const ProcessManager& Process() {
  static const ProcessManager* pm = [] {
    auto* p = new ProcessManager();  // lives until exit: components hold the manager
    auto loaded = GlobalConfigManager::Load(RootPath(kConfigDir), &p->notes);
    if (loaded) {
      p->manager = std::move(*loaded);
      // Loaded all the same (a key nobody reads, a settings file not there): said once.
      for (const std::string& note : p->notes) log::Logger().Warn("configuration: {}", note);
    } else {
      p->cause = loaded.error();
    }
    return p;
  }();
  return *pm;
}

}  // namespace

Result<GlobalConfigManager*> MustGetGlobalConfigManager() {
  const ProcessManager& pm = Process();
  if (!pm.manager) return Fail(vrkerr::ErrConfigurationError);
  return pm.manager.get();
}

GlobalConfigManager& GetGlobalConfigManager() {
  const ProcessManager& pm = Process();
  if (!pm.manager) {
    for (const std::string& note : pm.notes) log::Logger().Error("configuration: {}", note);
    log::Logger().Fatal("failed to load config: {}", *pm.cause);
  }
  return *pm.manager;
}

const std::vector<std::string>& LoadNotes() { return Process().notes; }

const std::map<std::string, ThermalConfig>& ThermalConfigMap() {
  static const std::map<std::string, ThermalConfig> kMap = {
      {"KX-10A-KX-20A", {true, "thermal_zone0", "trip_point_0_temp"}},
      {"KX-30A", {true, "thermal_zone0", "trip_point_1_temp"}},
      {"KX-40A", {true, "thermal_zone0", "trip_point_1_temp"}},
      {"KX-80A", {true, "thermal_zone1", "trip_point_0_temp"}},
  };
  return kMap;
}

}  // namespace orvel::agent::config
