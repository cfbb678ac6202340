/*
 * Turns the text of identity requests into values, checking form and types but not whether a role
 * exists or a name is allowed. ReadJsonBody parses the text; ReadRole or ReadUser then hands the
 * members to a JsonRecord, whose Finish() tells whether the read failed. A failed read returns its
 * error alone, never a half-filled record. SplitList and ParseInt64 work on plain text, apart from
 * the JSON path.
 */
#include "orvel-edge/internal/api/auth/request.h"

#include <charconv>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/strings.h"

namespace orvel::edge::api::auth {
namespace {

using nlohmann::json;

// A reader of an optional text member of `record`.
std::function<Status(const json&)> OptionalText(std::string_view record, std::string_view key,
                                                std::optional<std::string>& out) {
  // Holds views of `record` and `key` and a reference to `out`, so all three must outlive the
  // JsonRecord that runs it.
  return [record, key, &out](const json& m) -> Status {
    if (!m.is_string()) {
      return Fail(FieldReadError(JsonTypeName(m), fmt::format("{}.{}", record, key), ValueKind::kText));
    }
    out = m.get<std::string>();
    return {};
  };
}

}  // namespace

Result<json> ReadJsonBody(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail(Error::New("EOF"));
  return ParseJson(body);
}

Result<account::Role> ReadRole(const json& v) {
  account::Role role;
  JsonRecord r(v, "Role");
  r.Field("id", role.ID)
      .Field("name", role.Name)
      .Field("description", OptionalText("Role", "description", role.Description))
      .Field("permissions", role.PermissionsBody);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return role;
}

Result<UserBody> ReadUser(const json& v) {
  UserBody body;
  account::User& u = body.record;
  auto roles = [&](const json& m) -> Status {
    if (!m.is_array()) return Fail(FieldReadError(JsonTypeName(m), "User.roles", ValueKind::kObjectList));
    for (const json& e : m) {
      if (!e.is_object() && !e.is_null()) {
        return Fail(FieldReadError(JsonTypeName(e), "User.roles", ValueKind::kObject));
      }
      account::Role role;
      JsonRecord r(e, "User.roles");
      r.Field("id", role.ID).Field("name", role.Name);
      if (auto st = r.Finish(); !st) return st;
      u.Roles.push_back(std::move(role));
    }
    // Set once every element has been read, and for [] too: that tells "no roles" from "roles not
    // given".
    body.roles_present = true;
    return {};
  };
  JsonRecord r(v, "User");
  r.Field("id", u.ID)
      .Field("name", OptionalText("User", "name", u.Name))
      .Field("password", OptionalText("User", "password", u.UserPassword))
      .Field("oldPassword", OptionalText("User", "oldPassword", u.OldPassword))
      .Field("newPassword", OptionalText("User", "newPassword", u.NewPassword))
      .Field("roles", roles);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return body;
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    // Without a further comma the count is larger than the rest, and substr stops at the end:
    // "a,,b" gives "a", "", "b".
    parts.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An unsigned from_chars takes no sign, so "--5" fails here, as do "12x" and values above 64
  // bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The lowest int64 has a magnitude of kMax + 1. Negating while unsigned wraps instead of
    // overflowing: 5 becomes 2^64 - 5, which converts to -5.
    if (v > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > kMax) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace orvel::edge::api::auth
