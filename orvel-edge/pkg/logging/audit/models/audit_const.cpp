/*
 * Turns an audit id such as "MA08" into its category, name, severity, message format and detail
 * format. Built-in ids come from a compiled table, whose category, severity and detail format are
 * worked out from the id. Further ids come from YAML files: LoadCustom walks a directory, reads
 * and parses each file, and hands the entries one by one to SetCustom. Lookup asks the built-in
 * entries first and the custom ones after. The custom map is shared between threads under mu_,
 * while the built-in map no longer changes once made and is read without a lock.
 */
#include "orvel-edge/pkg/logging/audit/models/audit_const.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/text_forms.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::audit::models {
namespace {

const edgef::Logger kLog("auditConf");

// One row of the built-in table; the views point at string literals, so they stay valid for the
// whole run. A new row needs the array's size raised with it: too small a size does not compile,
// too large a one leaves blank rows that would enter the catalogue under an empty id.
struct BuiltinLine {
  std::string_view id;
  std::string_view name;
  std::string_view messageF;
};

// Names and formats as the device's audit records have always carried them,
// misspellings included: clients match on them.
constexpr std::array<BuiltinLine, 99> kBuiltinLines = {{
    {"AA01", "roleCreate", "Role %s be created."},
    {"AA02", "roleDelete", "Role %s be deleted."},
    {"AA03", "roleUpdate", "Role %s be updated."},
    {"AA04", "accountCreate", "Account %s be created."},
    {"AA05", "accountDelete", "Account %s be deleted."},
    {"AA06", "accountUpdate", "Account %s be updated."},
    {"AA07", "passwordChange", "Account %s password changed."},
    {"AA08", "loginSuccess", "Account %s login success."},
    {"AA09", "loginFailure", "Login fail."},
    {"AA10", "accountLock", "Account %s be locked."},
    {"AA11", "accountUnlock", "Account %s unlocked."},
    {"AA12", "tokenRefresh", "Account %s auth token refresh success."},
    {"AA13", "tokenRevoke", "Account %s auth token revoked."},
    {"AA14", "sessionDelete", "Session %v be deleted."},
    {"AA15", "apiTokenCreate", "API token %v be created."},
    {"AA16", "apiTokenDelete", "API token %v be deleted."},
    {"CU01", "configurationChange", "%s configuration changed."},
    {"CI01", "ipRenew", "IP renew on interface %s."},
    {"CI02", "connectionStatusConnect", "Interface %s connected."},
    {"CI03", "connectionStatusDisconnect", "Interface %s disconnected."},
    {"CI04", "appServerConnectionEstablish", "%s accepted connection request from client."},
    {"CI05", "appServerConnectionDrop", "%s drop connection from client."},
    {"CI06", "appClientConnectionConnect", "%s connected."},
    {"CI07", "appClientConnectionDisconnect", "%s disconnected."},
    {"CI08", "appClientConnectFailure", "%s failed to connect."},
    {"CI09", "cellularSimPlugIn", "SIM %s plugged-in."},
    {"CI10", "cellularSimPlugOut", "SIM %s plugged-out."},
    {"CI11", "ethernetPortPlugIn", "Ethernet port %s plugged-in."},
    {"CI12", "ethernetPortPlugOut", "Ethernet port %s plugged-out."},
    {"CI13", "externalStoragePlugIn", "External storage %s plugged-in."},
    {"CI14", "externalStoragePlugOut", "External storage %s plugged-out."},
    {"CI15", "internetConnectionStatusChange", "Internet Connection changed to %s"},
    {"CI16", "externalStorageEncrypted", "New External storage %s"},
    {"CI17", "appOpenPortSuccess", "Service %s port opened"},
    {"CI18", "appOpenPortFailure", "Service %s failed to open port"},
    {"MA01", "systemBackup", "System backup success."},
    {"MA02", "systemRestore", "System restore backup success."},
    {"MA03", "configurationExport", "Configuration export success."},
    {"MA04", "configuraitonImport", "Configuration import success."},
    {"MA05", "deviceReboot", "Device reboot"},
    {"MA06", "softwarePackageUpdate", "Software package update %s."},
    {"MA07", "newSoftwareAvailable", "New software package(s) available"},
    {"MA08", "auditLogExport", "Audit log export success."},
    {"MA09", "systemLogExport", "System log export success."},
    {"MA10", "resetToFactoryDefault", "Reset to factory default."},
    {"MA11", "resetToConfigurationDefault", "Reset to configuration default."},
    {"MA12", "timeUpdate", "System Time update success."},
    {"MA13", "timeUpdateFailure", "System Time update failure."},
    {"MA14", "systemBackupFailure", "System backup failure"},
    {"MA15", "systemRestoreFailure", "System restore backup failure"},
    {"MA17", "systemSnapshot", "System snapshot success."},
    {"MA18", "systemSnapshotFailure", "System snapshot failure"},
    {"MA19", "systemRestoreSnapshot", "System restore snapshot success."},
    {"MA20", "systemRestoreSnapshotFailure", "System restore snapshot failure"},
    {"MA21", "serviceConfigChange", "%s"},
    {"MA24", "buttonActionChange", "%v"},
    {"MA25", "dioHookChange", "%v"},
    {"MA26", "networkConfigChange", "%v"},
    {"MA27", "timeConfigChange", "%v"},
    {"MA28", "uploadAndExecution", "Upload and Execute file %v"},
    {"MA29", "taskTerminated", "Task \"%v\" terminated"},
    {"MA30", "taskDeleted", "Task \"%v\" deleted"},
    {"MA31", "failbackEnabled", "Failback enabled"},
    {"MA32", "failbackDisabled", "Failback disabled"},
    {"MA33", "failbackEnableFailure", "Failback enable failure"},
    {"MA34", "failbackDisableFailure", "Failback disable failure"},
    {"MA35", "systemReset", "System reset successful"},
    {"MA36", "systemDecommission", "System decommission successful"},
    {"MA37", "systemResetFailure", "System reset failure"},
    {"MA38", "systemDecommissionFailure", "System decommission failure"},
    {"MA39", "onlineUpgradeUpdate", "Update upgradable apt package list"},
    {"MA40", "onlineUpgradeUpgrade", "Apt upgrade %v successful"},
    {"MA41", "onlineUpgradeUpgradeFailure", "Apt upgrade %v failure"},
    {"MA42", "offlineUpgradeUpload", "Offline upgrade upload %v successful"},
    {"MA43", "offlineUpgradeUpgrade", "Offline upgrade version %v successful"},
    {"MA44", "offlineUpgradeUpgradeFailure", "Offline upgrade version %v failure"},
    {"MA45", "offlineUpgradeRefresh", "Offline upgrade refresh version %v successful"},
    {"MA46", "offlineUpgradeRefreshFailure", "Offline upgrade refresh version %v failure"},
    {"MA47", "securityConfigChange", "Security configuration changed"},
    {"MA48", "securityKeyUpload", "Security key %v (%v) upload successful"},
    {"MA49", "securityKeyDelete", "Security key %v (%v) deleted"},
    {"PH01", "untrustExecutionEnvironment", "The application is running on an untrust execution environment."},
    {"PH02", "storageUsageAlarm",
     "System detects %s storage usage reach 95%%. You shall take necessary action immediately, before lose control "
     "from the device."},
    {"PH03", "storageUsageNotice",
     "System detects %s storage usage reach 80%%. You shall take necessary action, before lose control from the "
     "device."},
    {"PH04", "systemLoadingAlarm",
     "System detects unexpect system loading(%d). You may upgrade device hardware spec or reduce unnecessarry "
     "processes, to avoid system outage risk."},
    {"PH05", "auditLogReachThreshold", "Audit log run out of space, log %s triggered."},
    {"PH06", "httpMaxSessionExceeded", "Reach max HTTP/HTTPS session limit."},
    {"PH07", "certificateExpired", "Certificate(%s) is going to expired"},
    {"PH08", "certificateAdd", "Certificate(%s) be added."},
    {"PH09", "certificateRemove", "Certificate(%s) be removed."},
    {"PH10", "memoryUsageAlarm", "System detects memory usage reach 85%."},
    {"PH11", "auditLogReachAlertThreshold", "System detects audit log storage usage reach %d%%"},
    {"PH12", "systemInitialize", ""},
    {"PH13", "unlockPinFailure", "Failed to unlock SIM card's PIN code on interface %s."},
    {"PH14", "certificateUpdate", "Certificate(%s) be updated."},
    {"PH15", "secretsAdd", "Secrets(%s) be added."},
    {"PH16", "secretsRemove", "Secrets(%s) be removed."},
    {"PH17", "secretsUpdate", "Secrets(%s) be updated."},
    {"PH18", "auditLogReachTTL", "Audit log have exceeded the configured live time, log rotate triggered."},
}};

// The first two characters decide, so "CI09" gives "Connection and Interface". A prefix not tested
// here falls through to the last category, so a new family of ids needs its own line. Custom
// entries do not pass through here: they carry the category their file spells.
std::string_view CategoryOf(std::string_view id) {
  std::string_view prefix = id.substr(0, 2);
  if (prefix == "AA") return "Account and Access";
  if (prefix == "CU") return "Configuration Update";
  if (prefix == "CI") return "Connection and Interface";
  if (prefix == "MA") return "Maintenance";
  return "Performance and Health";  // PH
}

// Severity has two values for built-in ids: those listed here are alerts and the rest notices, so
// MA13 is an alert and MA12 a notice. A new id left out of the set becomes a notice without any
// error.
bool IsAlert(std::string_view id) {
  static const std::set<std::string_view> kAlerts = {"AA09", "AA10", "CI18", "MA13", "MA14", "MA15",
                                                      "MA18", "MA20", "PH01", "PH02", "PH05", "PH06",
                                                      "PH10", "PH11", "PH13", "PH18"};
  return kAlerts.contains(id);
}

// The format of a record's detail, apart from that of its message: PH04 gets "%d", PH02 and PH03 a
// JSON object of four numbers. An id named nowhere here, such as MA08, gets an empty format. The
// special ids are not in kText, so the order of the tests does not matter.
std::string_view DetailFormatOf(std::string_view id) {
  static const std::set<std::string_view> kText = {
      "AA01", "AA03", "AA04", "AA06", "CU01", "CI01", "CI02", "CI04", "CI05", "CI06", "CI07", "CI08",
      "CI11", "CI13", "CI15", "CI16", "CI17", "CI18", "MA06", "MA10", "MA11", "MA12", "MA13", "PH06",
      "PH07", "PH08", "PH09", "PH10", "PH14"};
  if (kText.contains(id)) return "%s";
  if (id == "PH04") return "%d";
  if (id == "MA07") return R"({"patchPackages":%v})";
  if (id == "PH02" || id == "PH03") return R"({"total":%d,"free":%d,"used":%d,"percent":%f})";
  return "";
}

// A YAML scalar as the text it spells; anything else is a decoding error.
bool ScalarText(const YAML::Node& node, std::string& out) {
  // A missing key or a null leaves `out` as it was and counts as success, which makes every key of
  // an entry optional. The test for a missing node must come first, since asking such a node for
  // its type throws.
  if (!node || node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  // The scalar is taken as spelled, without conversion: an unquoted 010 stays "010" and true stays
  // "true".
  out = node.Scalar();
  return true;
}

// Parses one catalogue file ("kind", "version", "spec": [{id, category, name, severity,
// messagef, detailf}, ...]); "kind" and "version" are not looked at.
bool ParseCustomFile(const std::string& text, std::vector<std::pair<std::string, AuditConst>>& out,
                     std::string& error) {
  // yaml-cpp reports malformed text by throwing; the exception is turned into `error` and false
  // here, so that one bad file does not end the caller's walk.
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file, or one without a "spec", is valid and adds nothing.
    if (!root || root.IsNull()) return true;
    if (!root.IsMap()) {
      error = "the file is not a mapping";
      return false;
    }
    YAML::Node spec = root["spec"];
    if (!spec || spec.IsNull()) return true;
    if (!spec.IsSequence()) {
      error = "\"spec\" is not a list";
      return false;
    }
    for (const auto& item : spec) {
      // One bad element fails the whole file. `out` may by then hold the elements before it, so a
      // caller must not use it after false.
      if (!item.IsMap()) {
        error = "an element of \"spec\" is not a mapping";
        return false;
      }
      std::string id;
      AuditConst c;
      if (!ScalarText(item["id"], id) || !ScalarText(item["category"], c.category) ||
          !ScalarText(item["name"], c.name) || !ScalarText(item["severity"], c.severity) ||
          !ScalarText(item["messagef"], c.messageF) || !ScalarText(item["detailf"], c.detailF)) {
        error = "an entry holds a value that is not a text";
        return false;
      }
      // File order is kept and repeated ids are not merged, so that when the entries are stored in
      // turn the last one of an id wins.
      out.emplace_back(std::move(id), std::move(c));
    }
    return true;
  } catch (const YAML::Exception& e) {
    error = e.what();
    return false;
  }
}

// Appends to `out`, so the caller passes an empty string; after a failed read it may hold the part
// read so far. The file is read until its end rather than by a size asked for beforehand, so one
// that grows or shrinks meanwhile does no harm to the loop.
bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("open {}: {}", path, ErrnoText(errno));
    return false;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has taken no data, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is made before the descriptor is closed, because close may overwrite errno.
      error = fmt::format("read {}: {}", path, ErrnoText(errno));
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

const std::map<std::string, AuditConst, std::less<>>& BuiltinAudits() {
  // Made at the first call, once even when several threads arrive together, and never freed, so
  // the reference stays good for code that runs while the process exits.
  static const auto* const kCatalogue = [] {
    auto* m = new std::map<std::string, AuditConst, std::less<>>();
    for (const auto& line : kBuiltinLines) {
      // emplace keeps the entry already there: were an id listed twice in the table, its first row
      // would count.
      m->emplace(std::string(line.id),
                 AuditConst{std::string(CategoryOf(line.id)), std::string(line.name),
                            std::string(IsAlert(line.id) ? kSeverityAlert : kSeverityNotice),
                            std::string(line.messageF), std::string(DetailFormatOf(line.id))});
    }
    return m;
  }();
  return *kCatalogue;
}

// A custom entry cannot replace a built-in one: a file that defines "AA01" is stored, yet this
// still answers with the built-in text. The entry is returned as a copy, since a reference into
// custom_ could be overwritten by SetCustom once the lock is gone. An unknown id gives nullopt.
std::optional<AuditConst> Catalogue::Lookup(std::string_view id) const {
  const auto& builtin = BuiltinAudits();
  if (auto it = builtin.find(id); it != builtin.end()) return it->second;
  std::shared_lock lock(mu_);
  if (auto it = custom_.find(id); it != custom_.end()) return it->second;
  return std::nullopt;
}

// A copy taken under the lock, so the caller can go through it while others add entries. It also
// shows custom entries whose id is built in, which Lookup passes over.
std::map<std::string, AuditConst, std::less<>> Catalogue::Custom() const {
  std::shared_lock lock(mu_);
  return custom_;
}

// Adds the entry or replaces the custom one with the same id.
void Catalogue::SetCustom(std::string id, AuditConst entry) {
  std::unique_lock lock(mu_);
  custom_[std::move(id)] = std::move(entry);
}

// Adds to what is already there: entries of an earlier load stay unless a file names their id
// again. The lock is taken for each entry, not for the whole load, so a concurrent Lookup may see
// some files applied and others not yet.
void Catalogue::LoadCustom(const std::string& dir) {
  namespace fs = std::filesystem;
  // Lexical order at every level, directories entered where they sort, as the
  // device's earlier releases walked it.
  std::error_code ec;
  // On failure the reason stays in the shared `ec`, which walk reads for its message. Each call
  // sets it anew.
  auto list_sorted = [&](const fs::path& d, std::vector<fs::directory_entry>& entries) -> bool {
    entries.clear();
    fs::directory_iterator it(d, ec), end;
    // The error_code forms are used because a range-based loop would throw when a step fails. `ec`
    // is tested before the iterator is used again.
    for (; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return false;
    // Names compare byte by byte, so "10.yaml" comes before "9.yaml". The order matters because a
    // later file replaces the custom entries of an earlier one.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    return true;
  };

  // A file that cannot be read or parsed is logged and skipped, and the walk goes on.
  auto read_file = [&](const fs::path& path) {
    std::string text, error;
    if (!ReadWholeFile(path.string(), text, error)) {
      kLog.Info("Failed to read file {}: {}", path.string(), error);
      return;
    }
    std::vector<std::pair<std::string, AuditConst>> entries;
    if (!ParseCustomFile(text, entries, error)) {
      kLog.Info("Failed to unmarshal file {}: {}", path.string(), error);
      return;
    }
    // Reached only when the whole file parsed, so a file adds all its entries or none.
    for (auto& [id, entry] : entries) SetCustom(std::move(id), std::move(entry));
  };

  // Depth-first, so a sub-directory's files come before the siblings that sort after it.
  std::function<bool(const fs::path&)> walk = [&](const fs::path& d) -> bool {
    std::vector<fs::directory_entry> entries;
    // Unlike a bad file, a directory that cannot be listed ends the whole walk: false passes up
    // through every level. Entries stored before that remain.
    if (!list_sorted(d, entries)) {
      kLog.Warn("Failed to walk audits.d directory: {}", fmt::format("open {}: {}", d.string(), ec.message()));
      return false;
    }
    for (const auto& e : entries) {
      // Links are not followed: a link to a directory is read as a file (and fails),
      // so a link cycle cannot trap the walk.
      std::error_code sec;
      // When the status cannot be had, the type is not `directory`, so the entry goes to
      // read_file, which logs the failure if it cannot be opened either.
      if (e.symlink_status(sec).type() == fs::file_type::directory) {
        if (!walk(e.path())) return false;
      } else {
        read_file(e.path());
      }
    }
    return true;
  };
  // The result is dropped because walk has already logged the failure; a missing directory thus
  // gives a warning and leaves the custom entries as they were.
  walk(fs::path(dir));
}

// One catalogue for the whole process, made at first use and never destroyed, so threads still
// running at exit can go on using it.
Catalogue& DefaultCatalogue() {
  static Catalogue* const kCatalogue = new Catalogue();
  return *kCatalogue;
}

}  // namespace orvel::edge::audit::models
