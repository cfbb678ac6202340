// The system profile: a YAML file that tunes the framework and the identity and access
// components. Member names are the file's keys exactly as devices spell them
// (including "acccontDb" and "allowAssginAdmintoOthersUser"). Every key is optional; a
// missing key reads as zero, false, an empty list or an empty map, and each reader
// applies its own defaults (the task queue's 100, 30, 2880, 60 among them).
//
//   const edgef::Profile& p = edgef::defaultProfile();
//   int64_t max = p.task.maxTaskCount;  // 0 when the key is absent
//
// `defaultProfile` loads the profile once per process (concurrent first calls load it
// once) and never changes it, so readers share it without locks. The other functions
// are pure or stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-edge/pkg/edgef/paths.h"

namespace orvel::edge::edgef {

struct DefaultRole {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::vector<std::string> permissions;
  bool operator==(const DefaultRole&) const = default;
};

struct DefaultPermission {
  std::string id;
  bool adminOnly = false;
  std::string name;
  std::map<std::string, std::string> urls;
  bool operator==(const DefaultPermission&) const = default;
};

struct AcccontDb {
  bool remindPasswordChange = false;
  bool allowAssginAdmintoOthersUser = false;
  std::vector<DefaultRole> defaultRoles;
  std::vector<DefaultPermission> defaultPermissions;
  bool operator==(const AcccontDb&) const = default;
};

struct AccountLock {
  bool enable = false;
  int64_t failWindow = 0;
  int64_t failTimes = 0;
  int64_t lockWindow = 0;
  bool operator==(const AccountLock&) const = default;
};

struct AccountSecurity {
  AccountLock accountLock;
  bool operator==(const AccountSecurity&) const = default;
};

struct SessionManager {
  int64_t timeoutMin = 0;
  int64_t maxCount = 0;
  int64_t maxCountByUser = 0;
  int64_t idleTimeoutMin = 0;
  bool operator==(const SessionManager&) const = default;
};

struct Authentication {
  std::string database;
  std::string passwordPolicy;
  std::string failMessage;
  AcccontDb acccontDb;
  AccountSecurity accountSecurity;
  SessionManager sessionManager;
  std::vector<std::string> passwordBlackList;
  std::map<std::string, std::string> bypassPermissionUrls;
  bool operator==(const Authentication&) const = default;
};

struct TaskProfile {
  int64_t maxTaskCount = 0;
  int64_t pendingTTLMinutes = 0;
  int64_t retentionTTLMinutes = 0;
  int64_t timeoutMinutes = 0;
  bool operator==(const TaskProfile&) const = default;
};

struct PluginProfile {
  std::string name;
  std::string version;
  bool operator==(const PluginProfile&) const = default;
};

struct ApiTokenProfile {
  int64_t defaultExpirationDays = 0;
  int64_t maxExpirationDays = 0;
  bool operator==(const ApiTokenProfile&) const = default;
};

// The HTTPS front end's defaults, and the floor under the pace of the daemon's answers
// that end (downloads, long lists, files): the average pace, in bytes a second, that a
// client must keep, counted only over the time the daemon waits for it, from
// `paceGraceSeconds` of such waiting on (0: the server's own, 16 KiB and 60 seconds).
struct HttpServerProfile {
  bool ipv6Enable = false;
  int64_t httpsPort = 0;
  int64_t minPaceBytesPerSecond = 0;
  int64_t paceGraceSeconds = 0;
  bool operator==(const HttpServerProfile&) const = default;
};

// Upload-and-execute: how much a bundle may unpack to, in MiB (0: the reader's default).
struct UploadAndExecuteProfile {
  int64_t maxBundleSizeMB = 0;
  bool operator==(const UploadAndExecuteProfile&) const = default;
};

// Audit exports: the average pace a download must keep, in bytes of the archive a second,
// counted from `paceGraceSeconds` after it began (0: the audit service's own, 16 KiB and
// 60 seconds).
struct AuditExportProfile {
  int64_t minPaceBytesPerSecond = 0;
  int64_t paceGraceSeconds = 0;
  bool operator==(const AuditExportProfile&) const = default;
};

struct Profile {
  Authentication authentication;
  TaskProfile task;
  std::vector<PluginProfile> plugins;
  ApiTokenProfile apiToken;
  HttpServerProfile httpServer;
  UploadAndExecuteProfile uploadAndExecute;
  AuditExportProfile auditExport;
  bool operator==(const Profile&) const = default;
};

// What a parse found wrong, each with its line: why the text gave the empty Profile
// (empty when it did not), and the keys of records that no reader knows (a misspelt key,
// ignored).
struct ProfileProblems {
  std::string refused;                    // "line 3: cannot read `x` as an integer", yaml-cpp's message
  std::vector<std::string> unknown_keys;  // "line 5: unknown key \"acountDb\""
};

// The profile that `text` (YAML) describes. Text that does not parse, or in which any
// key holds a value of the wrong type (a text where an integer belongs, a list where a
// record belongs...), gives the empty Profile. Unknown keys and null values are ignored.
// With `problems`, says what was wrong.
Profile ParseProfile(std::string_view text, ProfileProblems* problems = nullptr);

// Reads the profile files now, without caching: custom.yaml when it can be read, else
// default.yaml (custom.yaml wins entirely, even for keys it lacks), else no text; paths
// resolved through RootPath at the time of the call. A file that does not parse, and
// each unknown key, is logged as an error naming the file (tag "profile").
Profile LoadProfile();

// The process's profile: `LoadProfile` on the first call, the same object afterwards.
const Profile& defaultProfile();

}  // namespace orvel::edge::edgef
