// The session configuration: the absolute lifetime of a session token, the most live
// sessions in total and per user, and the idle time-out, with its bounds and its file
// "/var/lib/orvel-edge/data/account/sessions.json" (one flat compact JSON object).
//
//   SessionConf c = DefaultsFromProfile(edgef::defaultProfile().authentication.sessionManager);
//   if (auto st = Validate(c); !st) ...;       // names the field and the broken bound
//   auto st = SaveSessionConf(RootPath(kSessionsConfPath), c);
//
// Plain values and functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/edgef/profile.h"

namespace orvel::edge::session {

inline constexpr std::string_view kSessionsConfPath = "/var/lib/orvel-edge/data/account/sessions.json";

struct Bounds {
  int64_t min;
  int64_t max;
};
inline constexpr Bounds kTimeoutMinBounds{60, 28800};
inline constexpr Bounds kMaxCountBounds{32, 1024};
inline constexpr Bounds kMaxCountByUserBounds{1, 32};
inline constexpr Bounds kIdleTimeoutMinBounds{1, 1440};

// What a profile without session settings gets: eight hours, 64 sessions, 8 per user,
// 30 idle minutes.
inline constexpr int64_t kDefaultTimeoutMin = 480;
inline constexpr int64_t kDefaultMaxCount = 64;
inline constexpr int64_t kDefaultMaxCountByUser = 8;
inline constexpr int64_t kDefaultIdleTimeoutMin = 30;

struct SessionConf {
  int64_t TimeoutMin = 0;      // minutes a session token lives ("exp" = creation + this)
  int64_t MaxCount = 0;        // most live sessions in total
  int64_t MaxCountByUser = 0;  // most live sessions of one user
  int64_t IdleTimeoutMin = 0;  // minutes without a request after which a session ends

  bool operator==(const SessionConf&) const = default;
};

// {"timeoutMin", "maxCount", "maxCountByUser", "idleTimeoutMin"} in this order.
nlohmann::ordered_json ToJson(const SessionConf& c);

// Reads a JSON object onto `out`: members present replace its values, others keep them
// (exact name first, then without regard to case; a wrong type fails the read).
[[nodiscard]] Status ReadJson(const nlohmann::json& v, SessionConf& out);

// Every field within its bounds; the failure names each failing field, one line each
// ("Key: 'SessionConf.TimeoutMin' Error:Field validation for 'TimeoutMin' failed on the
// 'min' tag").
[[nodiscard]] Status Validate(const SessionConf& c);

// The profile's session settings made usable: a value of 0 or less (the key is absent)
// takes the built-in default, a value outside its bounds the nearest bound, so that no
// session is refused or expired by a setting nobody made.
SessionConf DefaultsFromProfile(const edgef::SessionManager& profile);

// The file's configuration when it can be read, decodes into the four fields and every
// field is within its bounds (a missing key reads as 0 and so fails); nothing otherwise.
std::optional<SessionConf> LoadSessionConf(const std::string& path);

// Writes the compact JSON form to `path` with mode 0600, creating its directory (0755)
// when missing and replacing the old file in one step.
[[nodiscard]] Status SaveSessionConf(const std::string& path, const SessionConf& c);

}  // namespace orvel::edge::session
