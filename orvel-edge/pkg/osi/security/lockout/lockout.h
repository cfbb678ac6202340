// The login lock-out state. The daemon counts no failed logins itself: the system's
// faillock module does, and this package reads that module's configuration
// ("/etc/security/faillock.conf"), whether the PAM authentication stack
// ("/etc/pam.d/common-auth") names it, and each account's records (the `faillock`
// tool) to answer whether an account is locked now and which accounts are.
//
//   if (lockout::IsLock(user.Name)) audit::Post("AA10", user.Name);
//   Result<AccountLock> state = lockout::GetAccountLock(names);   // in the accounts' order
//
// The account store's IsLock and GetAccountLock are these two, given its accounts.
// Nothing is kept or cached and nothing is changed: every question reads both files and
// runs the tools again, each run once it has its place among the platform tools as the
// calling thread's client (cmdutils::TakeToolPlace; a login's are the logins' places): in
// a request a refusal throws cmdutils::ToolsBusy (answered 503). A run is killed at the
// system tools' limit (cmdutils::SystemToolLimit, 30 s) and fails as a failing run does:
// a hung search of the PAM stack is an error, a hung `faillock` gives no failures. Safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::lockout {

inline constexpr std::string_view kFaillockConfPath = "/etc/security/faillock.conf";
inline constexpr std::string_view kCommonAuthPath = "/etc/pam.d/common-auth";

inline constexpr int64_t kDefaultDeny = 3;
inline constexpr int64_t kDefaultFailInterval = 900;
inline constexpr int64_t kDefaultUnlockTime = 600;

// The lock-out configuration as reported.
struct Faillock {
  bool Enable = false;          // faillock is named on an active line of the PAM stack
  int64_t Deny = 0;             // failures that lock an account
  int64_t FailIntervalSec = 0;  // faillock's counting window (reported only)
  int64_t UnlockTimeSec = 0;    // seconds after the last failure at which a lock ends; <= 0: never

  bool operator==(const Faillock&) const = default;
};

struct AccountLock {
  Faillock Config;
  std::vector<std::string> Locked;  // names of the accounts locked now
};

// {"enable", "deny", "failIntervalSec", "unlockTimeSec", "locked"}; the three numbers are
// left out when 0, "locked" is [] when nobody is.
nlohmann::ordered_json ToJson(const AccountLock& a);

// One account's valid faillock records: how many, and the time of the latest.
struct Failures {
  int64_t Count = 0;
  std::optional<std::chrono::sys_seconds> Latest;
};

// The keys of a faillock.conf-style file ("key = value", "# comments", bare flag words
// with an empty value; a later key wins). Errors: "open <path> failed: open <path>:
// <reason>", "scanner error: <reason>" (a line of 64 KiB or more, a read error).
[[nodiscard]] Result<std::map<std::string, std::string>> ReadConfFile(const std::string& path);

// Whether a line of the PAM stack at `path` that is neither empty nor a comment names
// faillock. An error when no line names it at all (or, outside a request, when the
// search found no place to run: cmdutils::ErrToolsBusy).
[[nodiscard]] Result<bool> IsFaillockActive(const std::string& path);

// The configuration from the two files below the root: faillock.conf's "deny",
// "fail_interval" and "unlock_time" (decimal integers; anything else keeps the defaults
// 3, 900, 600) and whether the PAM stack uses faillock.
[[nodiscard]] Result<Faillock> ReadFaillockConfig();

// The records in `faillock --user` output: lines ending in "V", whose first two fields
// are the date and time ("2024-03-05 09:07:00") in the zone faillock wrote them in, the
// process's local zone.
Failures ParseFaillockOutput(std::string_view text);

// Runs `faillock --user <name>` (no shell, killed at the system tools' limit); a tool
// that cannot run (nor, outside a request, find its place), is killed, or prints nothing
// usable gives no failures.
Failures GetFailures(const std::string& name);

// At least `deny` records, and the latest less than `unlock_time` seconds before `now`
// (or `unlock_time` <= 0: no lock ends by itself).
bool IsLocked(int64_t deny, int64_t unlock_time, const Failures& f, std::chrono::system_clock::time_point now);

// Whether the account is locked now: false when the configuration can't be read or
// deny is below 1. Whether faillock is active plays no part.
bool IsLock(const std::string& name, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The configuration and the names among `names` (in their order) that are locked now
// (none while deny is below 1); the configuration's error when it can't be read.
[[nodiscard]] Result<AccountLock> GetAccountLock(
    const std::vector<std::string>& names, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orvel::edge::osi::lockout
