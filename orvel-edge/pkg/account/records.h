// The records of the account database: accounts (`User`, id = OS uid), roles, the
// permissions roles bundle, and API tokens; with the JSON form the REST resources show.
// Fields named "(request)" exist only in memory: request inputs and what the store
// hands to the OS back-end, never stored.
//
//   account::User u = *store.GetUserByID(1000);
//   bool admin = u.HoldsAdminRole();
//   nlohmann::ordered_json j = u.ToJson();   // {"id":1000,"name":"alice","createdAt":...}
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/sqlite/time.h"
#include "orvel-edge/internal/validation/record.h"

namespace orvel::edge::account {

using Time = sqlite::Time;

// The administrator role: OS administrators (sudoers) hold it, nobody else.
inline constexpr int64_t kAdminRoleID = 1;

// Markers appended to `User::Flag`.
inline constexpr std::string_view kFlagPasswordMustChange = "[passwordMustChange]";
inline constexpr std::string_view kFlagPasswordChangeRemind = "[passwordChangeRemind]";

struct Permission {
  std::string ID{};  // the key roles, API tokens and the permission tree use
  std::string Name{};
  bool AdminOnly = false;
  std::string URLs{};                             // stored: URLsBody as a JSON object
  std::map<std::string, std::string> URLsBody{};  // URL path -> "ro" or "rw"

  // {"id", "name", "adminOnly", "urls"}.
  nlohmann::ordered_json ToJson() const;
  bool operator==(const Permission&) const = default;
};

struct RoleUser {
  int64_t ID = 0;
  std::optional<std::string> Name{};

  // {"id", "name"}.
  nlohmann::ordered_json ToJson() const;
  bool operator==(const RoleUser&) const = default;
};

struct Role {
  int64_t ID = 0;  // 0: the next free id when added
  std::optional<Time> CreatedAt{};
  std::optional<Time> UpdatedAt{};
  std::string Name{};
  std::optional<std::string> Description{};
  std::vector<Permission> Permissions{};       // as read
  std::vector<std::string> PermissionsBody{};  // the ids; what writes use
  std::vector<RoleUser> Users{};               // the accounts holding the role

  // {"id", "name", "description" (when present), "permissions" (when not empty),
  // "users" (when not empty)}.
  nlohmann::ordered_json ToJson() const;
  bool operator==(const Role&) const = default;
};

struct ApiToken {
  std::string ID{};  // "api-token-" + a random UUID (NewApiTokenID); the token's "jti"
  int64_t UserID = 0;
  std::string Name{};
  std::string Permissions{};
  std::optional<std::string> CreatedAt{};  // RFC 3339, stored as given
  std::optional<std::string> ExpiresAt{};

  // {"id", "name", "permissions", "createdAt", "expiresAt"}.
  nlohmann::ordered_json ToJson() const;
  bool operator==(const ApiToken&) const = default;
};

// A fresh id of an API-token record.
std::string NewApiTokenID();

struct User {
  int64_t ID = 0;  // the OS uid
  std::optional<std::string> Name{};
  std::optional<Time> CreatedAt{};
  std::optional<Time> UpdatedAt{};        // never read back
  std::optional<std::string> Password{};  // (request) for the OS back-end
  std::optional<Time> ChangedPasswordAt{};
  std::optional<Time> RemindPasswordExpiredAfter{};
  std::vector<Role> Roles{};
  std::optional<std::string> UserPassword{};  // (request) "password"
  std::optional<std::string> OldPassword{};   // (request) "oldPassword"
  std::optional<std::string> NewPassword{};   // (request) "newPassword"
  std::vector<ApiToken> Tokens{};
  std::string Flag{};

  // True when any role has an id below 2.
  bool HoldsAdminRole() const;
  // {"id", "name", "createdAt", "passwordChangedAt", "roles", "password",
  // "oldPassword", "newPassword" (each when present), "flag" (when not empty)}; an
  // absent creation time reads "0001-01-01T00:00:00Z".
  nlohmann::ordered_json ToJson() const;
  bool operator==(const User&) const = default;
};

// The records' own rules, for the resources that take them in request bodies. The
// validator must know the text rules "username", "password" (users) and "rolename"
// (roles), which the authentication service registers:
//
//   validation::Validation v = validator.Check("User");
//   CheckUser(v, user);
//   if (auto st = v.Result(); !st) throw HttpError(400, 400, "invalid input, err: " + st.error().message());
//
// User: Name 1 to 64 characters and "username"; Password, UserPassword, OldPassword and
// NewPassword 8 to 256 and "password"; each only when present. Role: Name 1 to 64 and
// "rolename"; Description at most 512 characters of display text ("description",
// validation::IsDisplayText) when present.
void CheckUser(validation::Validation& v, const User& user);
void CheckRole(validation::Validation& v, const Role& role);

// `flag` with every occurrence of `marker` removed.
std::string RemoveFlag(std::string flag, std::string_view marker);

}  // namespace orvel::edge::account
