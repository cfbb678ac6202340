/*
 * Converts session claims to JSON text and back. Writing builds an ordered object, so members come
 * out in the order they are assigned. Reading hands each member to a typed target or a reader
 * function that fills one local claims object, which is returned only if the whole record was read
 * without error.
 */
#include "orvel-edge/pkg/session/claims.h"

#include <cmath>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/jsonwrite.h"

namespace orvel::edge::session {

namespace {

// Times beyond this many seconds are no dates any clock reaches; refusing them keeps
// the conversion to an integer defined.
constexpr double kMaxSeconds = 9007199254740992.0;  // 2^53

// The returned reader keeps the name pointer and a reference to `out`, so both must outlive it.
// UnmarshalClaims passes literals and fields of its local claims, which last until Finish.
std::function<Status(const nlohmann::json&)> ReadNumericDate(const char* name,
                                                             std::optional<std::chrono::sys_seconds>& out) {
  return [name, &out](const nlohmann::json& v) -> Status {
    if (!v.is_number()) {
      return Fail(FieldReadError(JsonTypeName(v), fmt::format("SessionClaims.{}", name), ValueKind::kNumber));
    }
    const double secs = v.is_number_float() ? v.get<double>() : static_cast<double>(v.get<int64_t>());
    if (!std::isfinite(secs) || std::fabs(secs) > kMaxSeconds) {
      return Fail(Errorf("json: {} out of range", name));
    }
    if (v.is_number_integer()) {
      out = std::chrono::sys_seconds(std::chrono::seconds(v.get<int64_t>()));
    } else {
      // Rounds down, also before the epoch: 1700000000.9 becomes 1700000000 and -0.5 becomes -1,
      // where a bare cast would give 0.
      out = std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(std::floor(secs))));
    }
    return {};
  };
}

}  // namespace

std::string MarshalClaims(const SessionClaims& c) {
  nlohmann::ordered_json j;
  j["UserID"] = c.UserID;
  j["Name"] = c.Name;
  j["SessionID"] = c.SessionID;
  j["Permissions"] = c.Permissions;
  if (!c.Issuer.empty()) j["iss"] = c.Issuer;
  if (!c.Subject.empty()) j["sub"] = c.Subject;
  if (!c.Audience.empty()) j["aud"] = c.Audience;
  // The optional decides, not the value: a time set to the epoch itself is written as 0.
  if (c.ExpiresAt) j["exp"] = c.ExpiresAt->time_since_epoch().count();
  if (c.NotBefore) j["nbf"] = c.NotBefore->time_since_epoch().count();
  if (c.IssuedAt) j["iat"] = c.IssuedAt->time_since_epoch().count();
  if (!c.ID.empty()) j["jti"] = c.ID;
  return JsonMarshal(j);
}

Result<SessionClaims> UnmarshalClaims(const nlohmann::json& payload) {
  SessionClaims c;
  // Accepts both forms of "aud" but stores a list, so a single text "a" is written back by
  // MarshalClaims as ["a"]. An empty list reads as no audience and is then left out.
  auto audience = [&c](const nlohmann::json& v) -> Status {
    if (v.is_string()) {
      c.Audience = {v.get<std::string>()};
      return {};
    }
    if (v.is_array()) {
      for (const auto& e : v) {
        if (!e.is_string()) return Fail(Error::New("json: aud must be a text or a list of texts"));
        c.Audience.push_back(e.get<std::string>());
      }
      return {};
    }
    return Fail(Error::New("json: aud must be a text or a list of texts"));
  };
  JsonRecord r(payload, "SessionClaims");
  r.Field("UserID", c.UserID)
      .Field("Name", c.Name)
      .Field("SessionID", c.SessionID)
      .Field("Permissions", c.Permissions)
      .Field("iss", c.Issuer)
      .Field("sub", c.Subject)
      .Field("aud", audience)
      .Field("exp", ReadNumericDate("exp", c.ExpiresAt))
      .Field("nbf", ReadNumericDate("nbf", c.NotBefore))
      .Field("iat", ReadNumericDate("iat", c.IssuedAt))
      .Field("jti", c.ID);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return c;
}

}  // namespace orvel::edge::session
