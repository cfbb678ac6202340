#include "orvel-edge/pkg/edgef/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "common/root.h"

namespace orvel::edge::edgef {
namespace {

// Raised when a value does not fit the key's type, or the text is not well-formed YAML;
// the whole profile is then empty.
struct WrongType {};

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
    if (kv.second.IsNull() && key.pos >= 0 && key.pos == value.pos) throw WrongType{};
    if (kv.first.IsScalar()) {
      for (const std::string& k : keys) {
        if (k == kv.first.Scalar()) throw WrongType{};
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

void Decode(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) throw WrongType{};
  out = n.Scalar();
}

void Decode(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar() || IsTextTagged(n)) throw WrongType{};
  if (!YAML::convert<int64_t>::decode(n, out)) throw WrongType{};
}

void Decode(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar() || IsTextTagged(n)) throw WrongType{};
  if (!YAML::convert<bool>::decode(n, out)) throw WrongType{};
}

void Decode(const YAML::Node& n, std::map<std::string, std::string>& out) {
  if (n.IsNull()) return;
  if (!n.IsMap()) throw WrongType{};
  for (const auto& kv : n) {
    std::string key, value;
    Decode(kv.first, key);
    Decode(kv.second, value);
    out[key] = value;
  }
}

// The records, declared ahead of the list and field templates that call them.
void Decode(const YAML::Node& n, DefaultRole& out);
void Decode(const YAML::Node& n, DefaultPermission& out);
void Decode(const YAML::Node& n, AcccontDb& out);
void Decode(const YAML::Node& n, AccountLock& out);
void Decode(const YAML::Node& n, AccountSecurity& out);
void Decode(const YAML::Node& n, SessionManager& out);
void Decode(const YAML::Node& n, Authentication& out);
void Decode(const YAML::Node& n, TaskProfile& out);
void Decode(const YAML::Node& n, PluginProfile& out);
void Decode(const YAML::Node& n, ApiTokenProfile& out);
void Decode(const YAML::Node& n, HttpServerProfile& out);
void Decode(const YAML::Node& n, UploadAndExecuteProfile& out);

template <class T>
void Decode(const YAML::Node& n, std::vector<T>& out) {
  if (n.IsNull()) return;
  if (!n.IsSequence()) throw WrongType{};
  for (const auto& item : n) {
    T v{};
    Decode(item, v);
    out.push_back(std::move(v));
  }
}

// The value at `key` of the record `n` into `out`, when present.
template <class T>
void Field(const YAML::Node& n, const char* key, T& out) {
  const YAML::Node child = n[key];
  if (child) Decode(child, out);
}

// A record: null reads as the zero record, anything but a map is the wrong type.
bool IsRecord(const YAML::Node& n) {
  if (n.IsNull()) return false;
  if (!n.IsMap()) throw WrongType{};
  return true;
}

void Decode(const YAML::Node& n, DefaultRole& out) {
  if (!IsRecord(n)) return;
  Field(n, "id", out.id);
  Field(n, "name", out.name);
  Field(n, "description", out.description);
  Field(n, "permissions", out.permissions);
}

void Decode(const YAML::Node& n, DefaultPermission& out) {
  if (!IsRecord(n)) return;
  Field(n, "id", out.id);
  Field(n, "adminOnly", out.adminOnly);
  Field(n, "name", out.name);
  Field(n, "urls", out.urls);
}

void Decode(const YAML::Node& n, AcccontDb& out) {
  if (!IsRecord(n)) return;
  Field(n, "remindPasswordChange", out.remindPasswordChange);
  Field(n, "allowAssginAdmintoOthersUser", out.allowAssginAdmintoOthersUser);
  Field(n, "defaultRoles", out.defaultRoles);
  Field(n, "defaultPermissions", out.defaultPermissions);
}

void Decode(const YAML::Node& n, AccountLock& out) {
  if (!IsRecord(n)) return;
  Field(n, "enable", out.enable);
  Field(n, "failWindow", out.failWindow);
  Field(n, "failTimes", out.failTimes);
  Field(n, "lockWindow", out.lockWindow);
}

void Decode(const YAML::Node& n, AccountSecurity& out) {
  if (!IsRecord(n)) return;
  Field(n, "accountLock", out.accountLock);
}

void Decode(const YAML::Node& n, SessionManager& out) {
  if (!IsRecord(n)) return;
  Field(n, "timeoutMin", out.timeoutMin);
  Field(n, "maxCount", out.maxCount);
  Field(n, "maxCountByUser", out.maxCountByUser);
  Field(n, "idleTimeoutMin", out.idleTimeoutMin);
}

void Decode(const YAML::Node& n, Authentication& out) {
  if (!IsRecord(n)) return;
  Field(n, "database", out.database);
  Field(n, "passwordPolicy", out.passwordPolicy);
  Field(n, "failMessage", out.failMessage);
  Field(n, "acccontDb", out.acccontDb);
  Field(n, "accountSecurity", out.accountSecurity);
  Field(n, "sessionManager", out.sessionManager);
  Field(n, "passwordBlackList", out.passwordBlackList);
  Field(n, "bypassPermissionUrls", out.bypassPermissionUrls);
}

void Decode(const YAML::Node& n, TaskProfile& out) {
  if (!IsRecord(n)) return;
  Field(n, "maxTaskCount", out.maxTaskCount);
  Field(n, "pendingTTLMinutes", out.pendingTTLMinutes);
  Field(n, "retentionTTLMinutes", out.retentionTTLMinutes);
  Field(n, "timeoutMinutes", out.timeoutMinutes);
}

void Decode(const YAML::Node& n, PluginProfile& out) {
  if (!IsRecord(n)) return;
  Field(n, "name", out.name);
  Field(n, "version", out.version);
}

void Decode(const YAML::Node& n, ApiTokenProfile& out) {
  if (!IsRecord(n)) return;
  Field(n, "defaultExpirationDays", out.defaultExpirationDays);
  Field(n, "maxExpirationDays", out.maxExpirationDays);
}

void Decode(const YAML::Node& n, HttpServerProfile& out) {
  if (!IsRecord(n)) return;
  Field(n, "ipv6Enable", out.ipv6Enable);
  Field(n, "httpsPort", out.httpsPort);
}

void Decode(const YAML::Node& n, UploadAndExecuteProfile& out) {
  if (!IsRecord(n)) return;
  Field(n, "maxBundleSizeMB", out.maxBundleSizeMB);
}

void Decode(const YAML::Node& n, Profile& out) {
  if (!IsRecord(n)) return;
  Field(n, "authentication", out.authentication);
  Field(n, "task", out.task);
  Field(n, "plugins", out.plugins);
  Field(n, "apiToken", out.apiToken);
  Field(n, "httpServer", out.httpServer);
  Field(n, "uploadAndExecute", out.uploadAndExecute);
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

Profile ParseProfile(std::string_view text) {
  Profile p;
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    CheckWellFormed(doc);
    Decode(doc, p);
  } catch (const WrongType&) {
    return Profile{};
  } catch (const YAML::Exception&) {
    return Profile{};
  }
  return p;
}

Profile LoadProfile() {
  std::optional<std::string> text = ReadFile(RootPath(kCustomProfilePath));
  if (!text) text = ReadFile(RootPath(kDefaultProfilePath));
  return ParseProfile(text.value_or(""));
}

const Profile& defaultProfile() {
  static std::once_flag once;
  static const Profile* profile = nullptr;  // never freed: readers may hold it to the end
  std::call_once(once, [] { profile = new Profile(LoadProfile()); });
  return *profile;
}

}  // namespace orvel::edge::edgef
