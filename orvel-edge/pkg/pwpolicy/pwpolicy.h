// The password policy: whether a new password is good enough (Check), whether it is on
// the list of refused passwords (InBlacklist), whether a login should remind its user to
// change the password (Remind), and the rules for display (GetPolicy).
//
// The profile's "authentication.passwordPolicy" picks one of three, once:
//   "self": the daemon's own rules from "pwPolicy.json" and "pwBlacklist.json";
//   "os":   the system's password-quality settings through libpwquality (shown, not
//           enforced: the system's own tools enforce them);
//   other:  a policy that accepts every password.
//
//   std::unique_ptr<PasswordPolicy> policy = NewPwPolicyMgr();
//   if (!policy->Check(pw) || policy->InBlacklist(pw)) throw ...;
//
// A policy is made before any request uses it and is read-only afterwards: any number of
// threads may call it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/edgef/profile.h"

namespace orvel::edge::pwpolicy {

inline constexpr std::string_view kPolicyPath = "/var/lib/orvel-edge/data/account/pwPolicy.json";
inline constexpr std::string_view kBlacklistPath = "/var/lib/orvel-edge/data/account/pwBlacklist.json";

// The longest password any policy accepts, in bytes.
inline constexpr size_t kMaxPasswordBytes = 256;

struct Configuration {
  int64_t MinLength = 0;       // bytes; 8..256 in the file
  int64_t MinDigit = 0;        // 0..256 each
  int64_t MinUpperCase = 0;
  int64_t MinLowerCase = 0;
  int64_t MinSpecialChar = 0;
  bool EnableDictionaryCheck = false;  // reported; Check consults no dictionary
  bool EnableReminder = false;         // not in the file: always off
  int64_t ReminderFrequencyDay = 0;

  bool operator==(const Configuration&) const = default;
};

// {"minLength", "minDigit", "minUpperCase", "minLowerCase", "minSpecialChar",
// "enableDictionaryCheck"} in this order; the reminder settings are not shown.
nlohmann::ordered_json ToJson(const Configuration& c);

class PasswordPolicy {
 public:
  virtual ~PasswordPolicy() = default;
  virtual bool Check(std::string_view password) const = 0;
  [[nodiscard]] virtual Result<Configuration> GetPolicy() const = 0;
  virtual bool InBlacklist(std::string_view password) const = 0;
  virtual bool Remind(std::chrono::system_clock::time_point last_change) const = 0;
};

// Accepts everything, refuses nothing, reminds nobody; its rules are all zero.
class PwPolicyMockMgr final : public PasswordPolicy {
 public:
  bool Check(std::string_view) const override { return true; }
  Result<Configuration> GetPolicy() const override { return Configuration{}; }
  bool InBlacklist(std::string_view) const override { return false; }
  bool Remind(std::chrono::system_clock::time_point) const override { return false; }
};

// The system's settings, read anew at every GetPolicy; checks nothing itself.
class PwPolicyPamMgr final : public PasswordPolicy {
 public:
  // `config_file`: empty for the library's default file (tests name their own).
  explicit PwPolicyPamMgr(std::string config_file = "") : config_file_(std::move(config_file)) {}
  bool Check(std::string_view) const override { return true; }
  // "failed to get pwquality config: <cause>" when the library fails.
  Result<Configuration> GetPolicy() const override;
  bool InBlacklist(std::string_view) const override { return false; }
  bool Remind(std::chrono::system_clock::time_point) const override { return false; }

 private:
  std::string config_file_;
};

// The daemon's own rules. Made by NewPwPolicySelf, which reads the two files once.
class PwPolicySelfMgr final : public PasswordPolicy {
 public:
  PwPolicySelfMgr(Configuration conf, std::vector<std::string> blacklist,
                  std::function<std::chrono::system_clock::time_point()> now = nullptr);

  // At most 256 bytes and at least MinLength, with at least the minimum count of each
  // character class: Unicode lower case, upper case, decimal digit, and everything else
  // (a byte that starts no valid UTF-8 sequence counts as one other character).
  bool Check(std::string_view password) const override;
  Result<Configuration> GetPolicy() const override { return conf_; }
  // Exact, case-sensitive match with an entry.
  bool InBlacklist(std::string_view password) const override;
  // With the reminder on: more than ReminderFrequencyDay days of 24 hours since the change.
  bool Remind(std::chrono::system_clock::time_point last_change) const override;

 private:
  Configuration conf_;
  std::unordered_set<std::string> blacklist_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// The rules of a file, as NewPwPolicySelf reads them: the failure's text is what it logs
// after "invalid configuration: ".
[[nodiscard]] Result<Configuration> ParsePolicy(std::string_view text);
// Each of the six file keys within its bounds.
[[nodiscard]] Status ValidatePolicy(const Configuration& c);

struct SelfFiles {
  std::string policy_path;                   // pwPolicy.json
  std::string blacklist_path;                // pwBlacklist.json
  std::vector<std::string> profile_blacklist;  // used when pwBlacklist.json is missing or invalid
};

// Reads the policy file (any failure: the all-zero default, which is then written back
// with mode 0600) and the blacklist (the file's array replaces the profile's list).
std::unique_ptr<PwPolicySelfMgr> NewPwPolicySelf(const SelfFiles& files);
// The same over the daemon's own files and the process's profile.
std::unique_ptr<PwPolicySelfMgr> NewPwPolicySelf();

// The policy the profile's "authentication.passwordPolicy" names ("os", "self", else the
// accepting one).
std::unique_ptr<PasswordPolicy> NewPwPolicyMgr(const edgef::Profile& profile);
std::unique_ptr<PasswordPolicy> NewPwPolicyMgr();

}  // namespace orvel::edge::pwpolicy
