// The claims of the daemon's bearer tokens. A session token carries the account's id,
// name, session id and permission ids; an API token carries the owner's id with bit 31
// set, the token's name, an empty session id and the record id of the token in "jti".
//
//   SessionClaims c{.UserID = 1000, .Name = "alice", .SessionID = id, .Permissions = {"NET_RW"}};
//   c.ExpiresAt = now + 8h;
//   std::string payload = MarshalClaims(c);
//   // {"UserID":1000,"Name":"alice","SessionID":"session-...","Permissions":["NET_RW"],"exp":1700000000}
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::session {

// Set in "UserID" of an API token; the owner's account id is the value without it.
inline constexpr int64_t kApiTokenUserBit = 0x80000000;

struct SessionClaims {
  int64_t UserID = 0;
  std::string Name;
  std::string SessionID;
  std::vector<std::string> Permissions;

  // The registered claims; each is left out of the JSON when empty.
  std::string Issuer;                                  // "iss"
  std::string Subject;                                 // "sub"
  std::vector<std::string> Audience;                   // "aud"
  std::optional<std::chrono::sys_seconds> ExpiresAt;   // "exp"
  std::optional<std::chrono::sys_seconds> NotBefore;   // "nbf"
  std::optional<std::chrono::sys_seconds> IssuedAt;    // "iat"
  std::string ID;                                      // "jti"

  bool IsApiToken() const { return (UserID & kApiTokenUserBit) != 0; }

  bool operator==(const SessionClaims&) const = default;
};

// The JSON text of the claims: "UserID", "Name", "SessionID", "Permissions", then the
// registered claims that are set, in the order "iss", "sub", "aud", "exp", "nbf", "iat",
// "jti"; times as whole seconds since the epoch.
std::string MarshalClaims(const SessionClaims& c);

// The claims of a token's payload. Members are matched exactly, then without regard to
// case; unknown members are ignored; a member of the wrong type fails the read, as does
// a time that is not a number of seconds within ±2^53. A time's fraction is dropped;
// "aud" may be one text or a list of texts.
[[nodiscard]] Result<SessionClaims> UnmarshalClaims(const nlohmann::json& payload);

}  // namespace orvel::edge::session
