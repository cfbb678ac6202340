#include "orvel-edge/pkg/edgef/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/root.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::edgef {
namespace {

const Logger kProfileLog("profile");

// Raised when a value does not fit the key's type, or the text is not well-formed YAML;
// the whole profile is then empty. `what` says where and why, for the log.
struct WrongType {
  std::string what;
};

// "line 3: " for the node's place in the text (yaml-cpp counts from 0).
std::string At(const YAML::Node& n) { return fmt::format("line {}: ", n.Mark().line + 1); }

[[noreturn]] void Refuse(const YAML::Node& n, std::string_view expected) {
  const std::string shown = n.IsScalar() ? fmt::format("`{}`", n.Scalar()) : n.IsMap() ? "a mapping" : "a list";
  throw WrongType{fmt::format("{}cannot read {} as {}", At(n), shown, expected)};
}

// What a parse met on its way: every mapping read as a record, and of those the keys
// read as fields (by their place in the text), so that the keys nobody reads can be
// named: a misspelt key is otherwise passed over without a word.
struct Reader {
  std::vector<YAML::Node> records;
  std::set<int> used;  // Mark().pos of each key read

  // In the order of the text.
  std::vector<std::string> UnknownKeys() const {
    std::vector<std::pair<int, std::string>> found;
    for (const YAML::Node& record : records) {
      for (const auto& kv : record) {
        if (used.contains(kv.first.Mark().pos)) continue;
        found.emplace_back(kv.first.Mark().pos, fmt::format("{}unknown key \"{}\"", At(kv.first),
                                                            kv.first.IsScalar() ? kv.first.Scalar() : "?"));
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [pos, text] : found) out.push_back(std::move(text));
    return out;
  }
};

// What yaml-cpp lets through but a YAML parser must refuse: a block-mapping line without
// its ':' at the end of a mapping ("  pendingTTLMinutes 3"), which yaml-cpp reads as a
// key with a null value placed at the key itself; and a key defined twice in a mapping.
void CheckWellFormed(const YAML::Node& n) {
  if (n.IsSequence()) {
    for (const auto& item : n) CheckWellFormed(item);
    return;
  }
  if (!n.IsMap()) return;
  std::vector<std::string> keys;
  for (const auto& kv : n) {
    const YAML::Mark key = kv.first.Mark(), value = kv.second.Mark();
    if (kv.second.IsNull() && key.pos >= 0 && key.pos == value.pos) {
      throw WrongType{fmt::format("{}a mapping line without its ':'", At(kv.first))};
    }
    if (kv.first.IsScalar()) {
      for (const std::string& k : keys) {
        if (k == kv.first.Scalar()) throw WrongType{fmt::format("{}key \"{}\" given twice", At(kv.first), k)};
      }
      keys.push_back(kv.first.Scalar());
    }
    CheckWellFormed(kv.first);
    CheckWellFormed(kv.second);
  }
}

// A scalar written quoted or tagged as a string is a text, never a number or a flag.
bool IsTextTagged(const YAML::Node& n) {
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

void Decode(Reader&, const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) Refuse(n, "a text");
  out = n.Scalar();
}

void Decode(Reader&, const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar() || IsTextTagged(n) || !YAML::convert<int64_t>::decode(n, out)) Refuse(n, "an integer");
}

void Decode(Reader&, const YAML::Node& n, bool& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar() || IsTextTagged(n) || !YAML::convert<bool>::decode(n, out)) Refuse(n, "a flag");
}

void Decode(Reader& r, const YAML::Node& n, std::map<std::string, std::string>& out) {
  if (n.IsNull()) return;
  if (!n.IsMap()) Refuse(n, "a map");
  for (const auto& kv : n) {
    std::string key, value;
    Decode(r, kv.first, key);
    Decode(r, kv.second, value);
    out[key] = value;
  }
}

// The records, declared ahead of the list and field templates that call them.
void Decode(Reader& r, const YAML::Node& n, DefaultRole& out);
void Decode(Reader& r, const YAML::Node& n, DefaultPermission& out);
void Decode(Reader& r, const YAML::Node& n, AcccontDb& out);
void Decode(Reader& r, const YAML::Node& n, AccountLock& out);
void Decode(Reader& r, const YAML::Node& n, AccountSecurity& out);
void Decode(Reader& r, const YAML::Node& n, SessionManager& out);
void Decode(Reader& r, const YAML::Node& n, Authentication& out);
void Decode(Reader& r, const YAML::Node& n, TaskProfile& out);
void Decode(Reader& r, const YAML::Node& n, PluginProfile& out);
void Decode(Reader& r, const YAML::Node& n, ApiTokenProfile& out);
void Decode(Reader& r, const YAML::Node& n, HttpServerProfile& out);
void Decode(Reader& r, const YAML::Node& n, UploadAndExecuteProfile& out);
void Decode(Reader& r, const YAML::Node& n, AuditExportProfile& out);

template <class T>
void Decode(Reader& r, const YAML::Node& n, std::vector<T>& out) {
  if (n.IsNull()) return;
  if (!n.IsSequence()) Refuse(n, "a list");
  for (const auto& item : n) {
    T v{};
    Decode(r, item, v);
    out.push_back(std::move(v));
  }
}

// The value at `key` of the record `n` into `out`, when present.
template <class T>
void Field(Reader& r, const YAML::Node& n, const char* key, T& out) {
  for (const auto& kv : n) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) r.used.insert(kv.first.Mark().pos);
  }
  const YAML::Node child = n[key];
  if (child) Decode(r, child, out);
}

// A record: null reads as the zero record, anything but a map is the wrong type.
bool IsRecord(Reader& r, const YAML::Node& n) {
  if (n.IsNull()) return false;
  if (!n.IsMap()) Refuse(n, "a record");
  r.records.push_back(n);
  return true;
}

void Decode(Reader& r, const YAML::Node& n, DefaultRole& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "id", out.id);
  Field(r, n, "name", out.name);
  Field(r, n, "description", out.description);
  Field(r, n, "permissions", out.permissions);
}

void Decode(Reader& r, const YAML::Node& n, DefaultPermission& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "id", out.id);
  Field(r, n, "adminOnly", out.adminOnly);
  Field(r, n, "name", out.name);
  Field(r, n, "urls", out.urls);
}

void Decode(Reader& r, const YAML::Node& n, AcccontDb& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "remindPasswordChange", out.remindPasswordChange);
  Field(r, n, "allowAssginAdmintoOthersUser", out.allowAssginAdmintoOthersUser);
  Field(r, n, "defaultRoles", out.defaultRoles);
  Field(r, n, "defaultPermissions", out.defaultPermissions);
}

void Decode(Reader& r, const YAML::Node& n, AccountLock& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "enable", out.enable);
  Field(r, n, "failWindow", out.failWindow);
  Field(r, n, "failTimes", out.failTimes);
  Field(r, n, "lockWindow", out.lockWindow);
}

void Decode(Reader& r, const YAML::Node& n, AccountSecurity& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "accountLock", out.accountLock);
}

void Decode(Reader& r, const YAML::Node& n, SessionManager& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "timeoutMin", out.timeoutMin);
  Field(r, n, "maxCount", out.maxCount);
  Field(r, n, "maxCountByUser", out.maxCountByUser);
  Field(r, n, "idleTimeoutMin", out.idleTimeoutMin);
}

void Decode(Reader& r, const YAML::Node& n, Authentication& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "database", out.database);
  Field(r, n, "passwordPolicy", out.passwordPolicy);
  Field(r, n, "failMessage", out.failMessage);
  Field(r, n, "acccontDb", out.acccontDb);
  Field(r, n, "accountSecurity", out.accountSecurity);
  Field(r, n, "sessionManager", out.sessionManager);
  Field(r, n, "passwordBlackList", out.passwordBlackList);
  Field(r, n, "bypassPermissionUrls", out.bypassPermissionUrls);
}

void Decode(Reader& r, const YAML::Node& n, TaskProfile& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "maxTaskCount", out.maxTaskCount);
  Field(r, n, "pendingTTLMinutes", out.pendingTTLMinutes);
  Field(r, n, "retentionTTLMinutes", out.retentionTTLMinutes);
  Field(r, n, "timeoutMinutes", out.timeoutMinutes);
}

void Decode(Reader& r, const YAML::Node& n, PluginProfile& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "name", out.name);
  Field(r, n, "version", out.version);
}

void Decode(Reader& r, const YAML::Node& n, ApiTokenProfile& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "defaultExpirationDays", out.defaultExpirationDays);
  Field(r, n, "maxExpirationDays", out.maxExpirationDays);
}

void Decode(Reader& r, const YAML::Node& n, HttpServerProfile& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "ipv6Enable", out.ipv6Enable);
  Field(r, n, "httpsPort", out.httpsPort);
  Field(r, n, "minPaceBytesPerSecond", out.minPaceBytesPerSecond);
  Field(r, n, "paceGraceSeconds", out.paceGraceSeconds);
}

void Decode(Reader& r, const YAML::Node& n, UploadAndExecuteProfile& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "maxBundleSizeMB", out.maxBundleSizeMB);
}

void Decode(Reader& r, const YAML::Node& n, AuditExportProfile& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "minPaceBytesPerSecond", out.minPaceBytesPerSecond);
  Field(r, n, "paceGraceSeconds", out.paceGraceSeconds);
}

void Decode(Reader& r, const YAML::Node& n, Profile& out) {
  if (!IsRecord(r, n)) return;
  Field(r, n, "authentication", out.authentication);
  Field(r, n, "task", out.task);
  Field(r, n, "plugins", out.plugins);
  Field(r, n, "apiToken", out.apiToken);
  Field(r, n, "httpServer", out.httpServer);
  Field(r, n, "uploadAndExecute", out.uploadAndExecute);
  Field(r, n, "auditExport", out.auditExport);
}

// The whole content of `path`, or nothing when it cannot be opened or read (missing,
// unreadable, a directory).
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Profile ParseProfile(std::string_view text, ProfileProblems* problems) {
  Profile p;
  Reader r;
  std::string refused;
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    CheckWellFormed(doc);
    Decode(r, doc, p);
  } catch (const WrongType& e) {
    refused = e.what;
  } catch (const YAML::Exception& e) {
    refused = e.what();
  }
  if (problems != nullptr) {
    *problems = {.refused = refused, .unknown_keys = refused.empty() ? r.UnknownKeys() : std::vector<std::string>{}};
  }
  return refused.empty() ? p : Profile{};
}

Profile LoadProfile() {
  std::string path = RootPath(kCustomProfilePath);
  std::optional<std::string> text = ReadFile(path);
  if (!text) {
    path = RootPath(kDefaultProfilePath);
    text = ReadFile(path);
  }
  if (!text) return Profile{};
  ProfileProblems problems;
  Profile p = ParseProfile(*text, &problems);
  // The profile goes on as it is (empty, or without the unknown keys); the log says why,
  // since what follows from it (no administrator role, other limits) names no file.
  if (!problems.refused.empty()) {
    kProfileLog.Error("failed to parse profile {}: {}; it counts as empty, so every default applies", path,
               problems.refused);
  }
  for (const std::string& unknown : problems.unknown_keys) kProfileLog.Error("profile {}: {}, ignored", path, unknown);
  return p;
}

const Profile& defaultProfile() {
  static std::once_flag once;
  static const Profile* profile = nullptr;  // never freed: readers may hold it to the end
  std::call_once(once, [] { profile = new Profile(LoadProfile()); });
  return *profile;
}

}  // namespace orvel::edge::edgef
