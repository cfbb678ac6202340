/*
 * Turns account records into the JSON that the REST resources show, checks user and role fields
 * against their limits, and strips markers from flag text. The JSON is built with ordered_json, so
 * members come out in the order written here; Role and User call ToJson on the user and role
 * records nested in them. Absent optional values are written as null in some places and left out
 * in others. Nothing here keeps state, so the calls need no order.
 */
#include "orvel-edge/pkg/account/records.h"

#include "common/uuid.h"
#include "orvel-edge/internal/validation/names.h"

namespace orvel::edge::account {
namespace {

nlohmann::ordered_json TextOrNull(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json TimeOrNull(const std::optional<Time>& t) {
  return t ? nlohmann::ordered_json(sqlite::Rfc3339Nano(*t)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json Permission::ToJson() const {
  // Starts as an empty object, so a permission without paths shows {} rather than null. The paths
  // come from URLsBody; the stored text in URLs is not read.
  nlohmann::ordered_json urls = nlohmann::ordered_json::object();
  for (const auto& [path, grant] : URLsBody) urls[path] = grant;
  return {{"id", ID}, {"name", Name}, {"adminOnly", AdminOnly}, {"urls", std::move(urls)}};
}

nlohmann::ordered_json RoleUser::ToJson() const { return {{"id", ID}, {"name", TextOrNull(Name)}}; }

nlohmann::ordered_json Role::ToJson() const {
  nlohmann::ordered_json j = {{"id", ID}, {"name", Name}};
  if (Description) j["description"] = *Description;
  if (!PermissionsBody.empty()) j["permissions"] = PermissionsBody;
  if (!Users.empty()) {
    auto users = nlohmann::ordered_json::array();
    for (const RoleUser& u : Users) users.push_back(u.ToJson());
    j["users"] = std::move(users);
  }
  return j;
}

std::string NewApiTokenID() { return "api-token-" + NewUUID(); }

nlohmann::ordered_json ApiToken::ToJson() const {
  return {{"id", ID},
          {"name", Name},
          {"permissions", Permissions},
          {"createdAt", TextOrNull(CreatedAt)},
          {"expiresAt", TextOrNull(ExpiresAt)}};
}

// Compares by range, not with kAdminRoleID: ids 1, 0 and below count, 2 does not. An account
// without roles gives false.
bool User::HoldsAdminRole() const {
  for (const Role& r : Roles) {
    if (r.ID < 2) return true;
  }
  return false;
}

// Password, Tokens and RemindPasswordExpiredAfter are never written.
nlohmann::ordered_json User::ToJson() const {
  nlohmann::ordered_json roles = nlohmann::ordered_json::array();
  for (const Role& r : Roles) roles.push_back(r.ToJson());
  nlohmann::ordered_json j = {{"id", ID},
                              {"name", TextOrNull(Name)},
                              {"createdAt", CreatedAt ? sqlite::Rfc3339Nano(*CreatedAt) : "0001-01-01T00:00:00Z"},
                              {"passwordChangedAt", TimeOrNull(ChangedPasswordAt)},
                              {"roles", std::move(roles)}};
  if (UserPassword) j["password"] = *UserPassword;
  if (OldPassword) j["oldPassword"] = *OldPassword;
  if (NewPassword) j["newPassword"] = *NewPassword;
  if (!Flag.empty()) j["flag"] = Flag;
  return j;
}

void CheckUser(validation::Validation& v, const User& user) {
  v.Field("Name", user.Name).Min(1).Max(64).Rule("username");
  v.Field("Password", user.Password).Min(8).Max(256).Rule("password");
  v.Field("UserPassword", user.UserPassword).Min(8).Max(256).Rule("password");
  v.Field("OldPassword", user.OldPassword).Min(8).Max(256).Rule("password");
  v.Field("NewPassword", user.NewPassword).Min(8).Max(256).Rule("password");
}

// Name is a plain string here, not an optional as in User, so a role left without one fails the
// minimum of 1.
void CheckRole(validation::Validation& v, const Role& role) {
  v.Field("Name", role.Name).Min(1).Max(64).Rule("rolename");
  v.Field("Description", role.Description).Max(512).Rule("description", [](const std::string& d) {
    return validation::IsDisplayText(d);
  });
}

std::string RemoveFlag(std::string flag, std::string_view marker) {
  // An empty marker is found at every position and erases nothing, so the loop below would never
  // end.
  if (marker.empty()) return flag;
  // One pass: text joined by a removal is not searched again.
  for (size_t at = 0; (at = flag.find(marker, at)) != flag.npos;) flag.erase(at, marker.size());
  return flag;
}

}  // namespace orvel::edge::account
