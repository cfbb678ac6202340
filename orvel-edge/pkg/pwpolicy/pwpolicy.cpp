/*
 * Builds the password policy that a profile names and judges passwords against it. The choice "os"
 * gives a manager that translates the system's pwquality settings when asked, "self" gives one
 * that holds its own limits and blacklist, and any other value gives the mock. For "self", the
 * policy text passes through ParsePolicy and then ValidatePolicy; if either step fails, the
 * defaults are used and written to the policy path. The checking methods only read what the
 * constructor stored, so later edits to the files take effect when a new manager is built.
 */
#include "orvel-edge/pkg/pwpolicy/pwpolicy.h"

#include <re2/re2.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/jsonread.h"
#include "common/root.h"
#include "common/utf8.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/pwpolicy/pwquality/pwquality.h"

namespace orvel::edge::pwpolicy {

namespace {

const edgef::Logger kLog("password-policy");

// Each character counts in exactly one class. kOther is the count compared with MinSpecialChar,
// and it takes whatever is no cased letter or decimal digit: punctuation, blanks, letters without
// case and invalid bytes.
enum class CharClass { kLower, kUpper, kDigit, kOther };

// The class of one character, given as its valid UTF-8 sequence.
CharClass Classify(std::string_view ch) {
  // A one-byte sequence is ASCII and is settled by plain comparisons, so the expressions below run
  // only for longer sequences.
  if (ch.size() == 1) {
    const char c = ch[0];
    if (c >= 'a' && c <= 'z') return CharClass::kLower;
    if (c >= 'A' && c <= 'Z') return CharClass::kUpper;
    if (c >= '0' && c <= '9') return CharClass::kDigit;
    return CharClass::kOther;
  }
  // The Unicode general categories: lower-case letter, upper-case letter, decimal digit.
  static const RE2 kLower("\\p{Ll}"), kUpper("\\p{Lu}"), kDigit("\\p{Nd}");
  // The input is a single character, so a full match tests its category. The two bytes of "é"
  // match \p{Ll} and give kLower; "中" has no case, matches none of the three and ends as kOther.
  const re2::StringPiece piece(ch.data(), ch.size());
  if (RE2::FullMatch(piece, kLower)) return CharClass::kLower;
  if (RE2::FullMatch(piece, kUpper)) return CharClass::kUpper;
  if (RE2::FullMatch(piece, kDigit)) return CharClass::kDigit;
  return CharClass::kOther;
}

Result<std::vector<std::string>> ParseBlacklist(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> list;
  // A JSON null is an empty list, not an error, whereas an object, number or string is refused.
  if (doc->is_null()) return list;
  if (!doc->is_array()) return Fail(ValueReadError(JsonTypeName(*doc), ValueKind::kTextList));
  for (const auto& e : *doc) {
    if (e.is_null()) {
      // A null entry becomes an empty string, which InBlacklist can match only against an empty
      // password.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      // One entry of the wrong type rejects the whole list, so the caller never gets a part of it.
      return Fail(ValueReadError(JsonTypeName(e), ValueKind::kText));
    }
  }
  return list;
}

}  // namespace

// The keys must stay the same as in ParsePolicy, which reads this text back on the next start. The
// ordered type keeps them in the order of assignment.
nlohmann::ordered_json ToJson(const Configuration& c) {
  nlohmann::ordered_json j;
  j["minLength"] = c.MinLength;
  j["minDigit"] = c.MinDigit;
  j["minUpperCase"] = c.MinUpperCase;
  j["minLowerCase"] = c.MinLowerCase;
  j["minSpecialChar"] = c.MinSpecialChar;
  j["enableDictionaryCheck"] = c.EnableDictionaryCheck;
  return j;
}

// --- "os" ---

Result<Configuration> PwPolicyPamMgr::GetPolicy() const {
  auto s = pwquality::ReadSettings(config_file_);
  if (!s) return Fail(Wrap(s.error(), "failed to get pwquality config: {}", s.error()));
  // A negative credit is the minimum count of its class; a positive one is a bonus
  // toward the length, which this policy has no place for.
  const auto least = [](int credit) -> int64_t { return credit < 0 ? -static_cast<int64_t>(credit) : 0; };
  // A dcredit of -2 gives a MinDigit of 2, and a dcredit of 1 gives 0. The value is widened before
  // it is negated, so even the smallest int does not overflow.
  Configuration c;
  c.MinLength = s->minlen;
  c.MinDigit = least(s->dcredit);
  c.MinUpperCase = least(s->ucredit);
  c.MinLowerCase = least(s->lcredit);
  c.MinSpecialChar = least(s->ocredit);
  c.EnableDictionaryCheck = s->dictcheck != 0;
  return c;
}

// --- "self" ---

PwPolicySelfMgr::PwPolicySelfMgr(Configuration conf, std::vector<std::string> blacklist,
                                 std::function<std::chrono::system_clock::time_point()> now)
    : conf_(conf), blacklist_(blacklist.begin(), blacklist.end()), now_(std::move(now)) {}

bool PwPolicySelfMgr::Check(std::string_view password) const {
  // Length is measured in bytes: "éééé" has four characters but counts as 8. The upper bound also
  // limits the work of the loop below.
  if (static_cast<int64_t>(password.size()) < conf_.MinLength || password.size() > kMaxPasswordBytes) return false;
  int64_t lower = 0, upper = 0, digit = 0, other = 0;
  while (!password.empty()) {
    // A length of 0 marks bytes that are not valid UTF-8. One such byte is counted as kOther.
    const size_t n = Utf8SequenceLength(password);
    switch (n == 0 ? CharClass::kOther : Classify(password.substr(0, n))) {
      case CharClass::kLower: ++lower; break;
      case CharClass::kUpper: ++upper; break;
      case CharClass::kDigit: ++digit; break;
      case CharClass::kOther: ++other; break;
    }
    // Stepping over at least one byte is what ends the loop on invalid input.
    password.remove_prefix(n == 0 ? 1 : n);
  }
  // All minimums must hold together. "Abcdef1!" counts 5 lower, 1 upper, 1 digit and 1 other, so
  // it passes with each minimum at 1 and fails once MinDigit is 2. The blacklist is not consulted
  // here; callers ask InBlacklist separately.
  return digit >= conf_.MinDigit && upper >= conf_.MinUpperCase && lower >= conf_.MinLowerCase &&
         other >= conf_.MinSpecialChar;
}

bool PwPolicySelfMgr::InBlacklist(std::string_view password) const {
  // Only the exact, case-sensitive password matches, not one that merely contains an entry.
  return blacklist_.contains(std::string(password));
}

bool PwPolicySelfMgr::Remind(std::chrono::system_clock::time_point last_change) const {
  if (!conf_.EnableReminder) return false;
  // An empty now_ means the system clock; a given one lets the caller fix the time.
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  // A day is 24 hours, not a calendar day, and the comparison is strict: with a frequency of 90,
  // exactly 90 x 24 hours after the change there is no reminder yet.
  return now > last_change + std::chrono::hours(24) * conf_.ReminderFrequencyDay;
}

Result<Configuration> ParsePolicy(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  Configuration c;
  JsonRecord r(*doc, "Configuration");
  r.Field("minLength", c.MinLength)
      .Field("minDigit", c.MinDigit)
      .Field("minUpperCase", c.MinUpperCase)
      .Field("minLowerCase", c.MinLowerCase)
      .Field("minSpecialChar", c.MinSpecialChar)
      .Field("enableDictionaryCheck", c.EnableDictionaryCheck);
  // Success means only that the fields could be read. Their ranges are left to ValidatePolicy,
  // which has to follow before the values are used.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return c;
}

Status ValidatePolicy(const Configuration& c) {
  validation::Validation v("Configuration");
  // The length has a floor of 8, while the class minimums may be 0, which asks for no character of
  // that class.
  v.Field("MinLength", c.MinLength).Min(8).Max(256);
  v.Field("MinDigit", c.MinDigit).Min(0).Max(256);
  v.Field("MinUpperCase", c.MinUpperCase).Min(0).Max(256);
  v.Field("MinLowerCase", c.MinLowerCase).Min(0).Max(256);
  v.Field("MinSpecialChar", c.MinSpecialChar).Min(0).Max(256);
  return v.Result();
}

std::unique_ptr<PwPolicySelfMgr> NewPwPolicySelf(const SelfFiles& files) {
  // Stays empty on every failing branch below and is set only after reading, parsing and
  // validation have all succeeded.
  std::optional<Configuration> loaded;
  std::error_code ec;
  // A missing file makes exists() return false without setting ec. If the status cannot be found
  // out, ec is set and the read below is tried instead, so that case is not taken for a first
  // start.
  if (!std::filesystem::exists(files.policy_path, ec) && !ec) {
    // A device's first start: the default policy is written below. Nothing is wrong.
    kLog.Info("no configuration yet, using the default");
  } else if (auto text = file::ReadFile(files.policy_path); !text) {
    kLog.Error("fail to read configuration");
  } else if (auto conf = ParsePolicy(*text); !conf) {
    kLog.Error("invalid configuration: {}", conf.error());
  } else if (auto st = ValidatePolicy(*conf); !st) {
    kLog.Error("invalid configuration: {}", st.error());
  } else {
    loaded = *conf;
  }
  const Configuration conf = loaded.value_or(Configuration{});
  if (!loaded) {
    const std::string text = ToJson(conf).dump(2) + "\n";
    // A failed write is only logged; the manager still runs with the defaults in memory. Mode 0600
    // limits the file to its owner.
    if (!file::WriteFileAtomic(files.policy_path, text, 0600)) {
      kLog.Error("save config failed. (err: {})", "failed to save the configuration");
    }
  }

  // The profile's list is the fallback. A valid file replaces it entirely, even with an empty
  // list; an unreadable file leaves it in place without a log line, an invalid one with an error.
  std::vector<std::string> blacklist = files.profile_blacklist;
  if (auto text = file::ReadFile(files.blacklist_path)) {
    if (auto list = ParseBlacklist(*text)) {
      blacklist = std::move(*list);
    } else {
      kLog.Error("invalid blacklist: {}", list.error());
    }
  }
  return std::make_unique<PwPolicySelfMgr>(conf, std::move(blacklist));
}

std::unique_ptr<PwPolicySelfMgr> NewPwPolicySelf() {
  return NewPwPolicySelf(SelfFiles{.policy_path = RootPath(kPolicyPath),
                                   .blacklist_path = RootPath(kBlacklistPath),
                                   .profile_blacklist = edgef::defaultProfile().authentication.passwordBlackList});
}

std::unique_ptr<PasswordPolicy> NewPwPolicyMgr(const edgef::Profile& profile) {
  const std::string& choice = profile.authentication.passwordPolicy;
  if (choice == "os") return std::make_unique<PwPolicyPamMgr>();
  if (choice == "self") {
    // Uses the same paths as the overload without arguments, but takes the fallback blacklist from
    // the given profile instead of the default one.
    return NewPwPolicySelf(SelfFiles{.policy_path = RootPath(kPolicyPath),
                                     .blacklist_path = RootPath(kBlacklistPath),
                                     .profile_blacklist = profile.authentication.passwordBlackList});
  }
  return std::make_unique<PwPolicyMockMgr>();
}

std::unique_ptr<PasswordPolicy> NewPwPolicyMgr() { return NewPwPolicyMgr(edgef::defaultProfile()); }

}  // namespace orvel::edge::pwpolicy
