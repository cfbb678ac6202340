// The role resources below /api/v1/roles, and three things the web interface shows: the
// permissions (/api/v1/permissions), the login lock-out state (/api/v1/auth-lock) and
// the password policy (/api/v1/password-policy). The permissions are fixed by the
// profile and the permission files; roles bundle them, and only the administrator role
// (id 1, rebuilt at every start) may hold an admin-only one.
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/auth/request.h"
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"

namespace orvel::edge::api::auth {
namespace {

using server::HttpError;
namespace client = audit::client;

// More roles than this are refused at creation.
constexpr size_t kMaxRoles = 64;

// The role id of the show and change routes: the generic id rule, then an integer.
int64_t RoleID(const web::Context& c) {
  const std::string id = c.req.Param("id");
  if (auto st = validation::ValidateID(id, validation::kIDTypeGeneric); !st) throw HttpError(400, st.error().message());
  auto n = ParseInt64(id);
  if (!n) throw HttpError(400, "invalid input, err: id must be integer");
  return *n;
}

// {"name", "permissions"}: the detail of a role's audit records.
client::Detail RoleDetail(const account::Role& role) {
  return {{"name", role.Name}, {"permissions", role.PermissionsBody}};
}

// A permission id that names no permission is the request's fault, not the store's.
HttpError WriteRoleError(const Error& err) {
  if (err.Is(account::ErrInvalidPermission)) return HttpError(400, "invalid input, err: " + err.message());
  return HttpError(500, err.message());
}

}  // namespace

void Service::RegisterRoleRoutes(web::Router& r) {
  r.GET("/api/v1/permissions", [this](web::Context& c) { GetPermissions(c); });
  r.GET("/api/v1/auth-lock", [this](web::Context& c) { GetAuthLock(c); });
  auto g = r.Group("/api/v1/roles");
  g.GET("", [this](web::Context& c) { GetRoles(c); });
  g.POST("", [this](web::Context& c) { PostRole(c); });
  g.GET("/:id", [this](web::Context& c) { GetRoleByID(c); });
  g.PUT("/:id", [this](web::Context& c) { PutRoleByID(c); });
  g.DELETE("/:id", [this](web::Context& c) { DeleteRoleByID(c); });
}

void Service::RegisterPolicyRoutes(web::Router& r) {
  r.GET("/api/v1/password-policy", [this](web::Context& c) { GetPolicy(c); });
}

void Service::GetPermissions(web::Context& c) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const account::Permission& p : accountMgr_.GetPermissions()) data.push_back(p.ToJson());
  const size_t count = data.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::GetAuthLock(web::Context& c) {
  auto lock = accountMgr_.GetAccountLock();
  if (!lock) throw HttpError(500, lock.error().message());
  c.res.Json(200, {{"data", osi::lockout::ToJson(*lock)}});
}

void Service::GetPolicy(web::Context& c) {
  auto policy = pwPolicyMgr_.GetPolicy();
  if (!policy) throw HttpError(500, policy.error().message());
  c.res.Json(200, {{"data", pwpolicy::ToJson(*policy)}});
}

void Service::GetRoles(web::Context& c) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const account::Role& role : accountMgr_.GetRoles()) data.push_back(role.ToJson());
  const size_t count = data.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::GetRoleByID(web::Context& c) {
  account::Role role;
  role.ID = RoleID(c);
  if (!accountMgr_.GetRole(role)) throw HttpError(404, "role not found");
  c.res.Json(200, {{"data", role.ToJson()}});
}

// The ids of `permissions` that are admin-only may go to the administrator role alone;
// ids that name no permission pass here (the database refuses them).
bool Service::AdminOnlyAllowed(int64_t role_id, const std::vector<std::string>& permissions) {
  if (role_id == account::kAdminRoleID) return true;
  std::unordered_set<std::string> admin_only;
  for (const account::Permission& p : accountMgr_.GetPermissions()) {
    if (p.AdminOnly) admin_only.insert(p.ID);
  }
  for (const std::string& id : permissions) {
    if (admin_only.contains(id)) return false;
  }
  return true;
}

account::Role Service::ReadCheckedRole(const web::Request& req) {
  auto body = ReadJsonBody(req.Body());
  if (!body) throw server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  auto role = ReadRole(*body);
  if (!role) throw server::HTTPErrorBadRequest("invalid input, err: {}", role.error());
  validation::Validation v = validator_.Check("Role");
  account::CheckRole(v, *role);
  if (auto st = v.Result(); !st) throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
  // The id that marks a login whose password must change is never a role's to grant.
  for (const std::string& id : role->PermissionsBody) {
    if (id == kPasswordMustChangePermission) {
      throw HttpError(400, "invalid input, err: " + account::ErrInvalidPermission.message());
    }
  }
  return std::move(*role);
}

void Service::PostRole(web::Context& c) {
  if (accountMgr_.GetRoles().size() >= kMaxRoles) {
    throw HttpError(403, "role creation failed: maximum role limit reached");
  }
  account::Role role = ReadCheckedRole(c.req);
  // Role 1 is the administrator role, rebuilt from the profile at every start; an id
  // below it names no role. Taking either would create a role with every right.
  if (role.ID < 0 || role.ID == account::kAdminRoleID) throw HttpError(400, "invalid input, err: invalid role id");
  account::Role same_name;
  same_name.Name = role.Name;
  if (accountMgr_.IsExistRoleByName(same_name)) throw HttpError(400, "invalid input, err: role exists");
  if (role.PermissionsBody.empty()) throw HttpError(400, "invalid input, err: no valid permission");
  if (!AdminOnlyAllowed(role.ID, role.PermissionsBody)) {
    throw HttpError(400, "invalid input, err: request contains admin used only permissions");
  }
  RequireTokenCovers(c, role.PermissionsBody);
  if (auto st = accountMgr_.AddRole(role); !st) throw WriteRoleError(st.error());
  if (auto st = accountMgr_.GetRole(role); !st) throw HttpError(500, st.error().message());
  client::PostByUser(c, "AA01", RoleDetail(role), {role.Name});
  c.res.Json(200, {{"data", role.ToJson()}});
}

void Service::PutRoleByID(web::Context& c) {
  const int64_t id = RoleID(c);
  if (id == account::kAdminRoleID) throw HttpError(400, "invalid input, err: id 1 can not be updated");
  const account::Role body = ReadCheckedRole(c.req);
  if (body.PermissionsBody.empty()) throw HttpError(400, "invalid input, err: no valid permission");
  account::Role stored;
  stored.ID = id;
  if (!accountMgr_.GetRole(stored)) throw HttpError(404, "role not found");
  if (!AdminOnlyAllowed(id, body.PermissionsBody)) {
    throw HttpError(400, "invalid input, err: request contains admin used only permissions");
  }
  if (body.Name != stored.Name) {
    account::Role same_name;
    same_name.Name = body.Name;
    if (accountMgr_.IsExistRoleByName(same_name)) throw HttpError(400, "invalid input, err: role exists");
  }
  RequireTokenCovers(c, stored.PermissionsBody);
  RequireTokenCovers(c, body.PermissionsBody);
  stored.Name = body.Name;
  stored.Description = body.Description;
  stored.PermissionsBody = body.PermissionsBody;
  if (auto st = accountMgr_.UpdateRole(stored); !st) throw WriteRoleError(st.error());
  // The role's members lose what it no longer holds, in their open sessions too.
  for (const account::RoleUser& member : stored.Users) EndSessionsBeyondRights(accountMgr_, member.ID);
  client::PostByUser(c, "AA03", RoleDetail(stored), {stored.Name});
  GetRoleByID(c);
}

void Service::DeleteRoleByID(web::Context& c) {
  auto id = ParseInt64(c.req.Param("id"));
  if (!id) throw HttpError(400, "invalid input, err: id must be integer");
  if (*id < 2) throw HttpError(400, "invalid input, err: administrator can not be deleted");
  account::Role role;
  role.ID = *id;
  if (!accountMgr_.GetRole(role)) throw HttpError(404, "role not found");
  if (!role.Users.empty()) throw HttpError(400, "invalid input, err: users exist");
  RequireTokenCovers(c, role.PermissionsBody);
  // A role that no account holds: no session carries rights that came from it alone
  // (rights taken with a role change already ended the sessions that held them).
  (void)accountMgr_.DeleteRole(role);
  client::PostByUser(c, "AA02", client::Detail(), {role.Name});
  c.res.Data(204, "", "");
}

}  // namespace orvel::edge::api::auth
