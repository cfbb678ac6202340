// The user resources below /api/v1/users: list and show the accounts, create one,
// change its roles, delete it, and let a logged-in user change their own password.
// Accounts are the OS accounts of the group "orvel-edge": before reading one, the
// handlers mirror it from the OS, so that accounts made or removed outside the daemon
// show up; creating, deleting and setting a password act on the OS account first.
#include <algorithm>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/auth/request.h"
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/middleware/gate.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

using server::HttpError;
namespace client = audit::client;

// More accounts than this are refused at creation.
constexpr size_t kMaxUsers = 128;

// The account a path names: "me" is the acting user (id 0 without one).
struct PathUser {
  int64_t id = 0;
  bool me = false;
};

PathUser getID(const web::Context& c) {
  const std::string id = c.req.Param("id");
  if (auto st = validation::ValidateID(id, validation::kIDTypeGeneric); !st) throw HttpError(400, st.error().message());
  if (id == "me") return {server::GetUserID(c.req), true};
  auto n = ParseInt64(id);
  if (!n) throw HttpError(400, "invalid input, err: invalid user id");
  return {*n, false};
}

bool AdminToOthersAllowed() { return edgef::defaultProfile().authentication.acccontDb.allowAssginAdmintoOthersUser; }

bool NamesAdminRole(const std::vector<account::Role>& roles) {
  for (const account::Role& r : roles) {
    if (r.ID == account::kAdminRoleID) return true;
  }
  return false;
}

// {"name", "roles": [{"id"}...]}: the detail of an account's audit records.
client::Detail UserDetail(const account::User& u) {
  client::Detail roles = client::Detail::array();
  for (const account::Role& r : u.Roles) roles.push_back({{"id", r.ID}});
  return {{"name", u.Name.value_or("")}, {"roles", std::move(roles)}};
}

// Whether `claims` are those of a login session of account `uid` opened while its
// password had to be changed (its token holds the marker permission alone).
bool IsMustChangeSession(const std::optional<session::SessionClaims>& claims, int64_t uid) {
  return claims && !claims->IsApiToken() && !claims->SessionID.empty() && claims->UserID == uid &&
         std::ranges::find(claims->Permissions, kPasswordMustChangePermission) != claims->Permissions.end();
}

UserBody ReadBody(const web::Request& req) {
  auto doc = ReadJsonBody(req.Body());
  if (!doc) throw server::HTTPErrorBadRequest("invalid input, err: {}", doc.error());
  auto body = ReadUser(*doc);
  if (!body) throw server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  return std::move(*body);
}

}  // namespace

void Service::RegisterUserRoutes(web::Router& r) {
  auto g = r.Group("/api/v1/users");
  g.GET("", [this](web::Context& c) { GetUsers(c); });
  g.GET("/:id", [this](web::Context& c) { GetUserByID(c); });
  g.POST("", [this](web::Context& c) { PostUser(c); });
  g.PUT("/:id", [this](web::Context& c) { PutUserByID(c); });
  g.PUT("/:id/password", [this](web::Context& c) { PutUserPassword(c); });
  g.DELETE("/:id", [this](web::Context& c) { DeleteUserByID(c); });
}

void Service::GetUsers(web::Context& c) {
  if (auto st = accountMgr_.SyncPlatformUsers(); !st) ThrowAccountReadFailure(st.error(), 500, st.error().message());
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const account::User& u : accountMgr_.GetUsers()) data.push_back(AnsweredUser(u));
  const size_t count = data.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::AnswerUser(web::Context& c, int64_t id) {
  if (auto st = accountMgr_.SyncPlatformUserByID(id); !st) ThrowAccountReadFailure(st.error(), 404, "user not found");
  auto user = accountMgr_.GetUserByID(id);
  if (!user) throw HttpError(404, "user not found");
  c.res.Json(200, {{"data", AnsweredUser(*user)}});
}

void Service::GetUserByID(web::Context& c) { AnswerUser(c, getID(c).id); }

void Service::PostUser(web::Context& c) {
  if (auto st = accountMgr_.SyncPlatformUsers(); !st) ThrowAccountReadFailure(st.error(), 500, st.error().message());
  if (accountMgr_.GetUsers().size() >= kMaxUsers) {
    throw HttpError(403, "User creation failed: maximum user limit reached");
  }
  UserBody body = ReadBody(c.req);
  account::User& user = body.record;
  if (!user.Name || !user.UserPassword || user.Roles.empty()) {
    throw HttpError(400, "invalid input, err: missing required field(s)");
  }
  if (accountMgr_.IsUserExist(*user.Name)) throw HttpError(400, "invalid input, err: user exists");
  validation::Validation v = validator_.Check("User");
  account::CheckUser(v, user);
  if (auto st = v.Result(); !st) throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
  if (NamesAdminRole(user.Roles) && !AdminToOthersAllowed()) {
    throw HttpError(400, "invalid input, err: assgin administrator role is not allowed.");
  }
  // A new account's password meets the policy and its blacklist, as a changed one does.
  if (!pwPolicyMgr_.Check(*user.UserPassword)) throw HttpError(400, "invalid input, err: invalid password");
  if (pwPolicyMgr_.InBlacklist(*user.UserPassword)) throw HttpError(400, "invalid input, err: password is in blacklist");
  RequireTokenCovers(c, PermissionsOfRoles(user.Roles));
  user.Password = user.UserPassword;
  if (auto st = accountMgr_.AddUser(user); !st) throw HttpError(400, st.error().message());
  auto made = accountMgr_.GetUserByID(user.ID);
  if (!made) throw HttpError(500, made.error().message());
  client::PostByUser(c, "AA04", UserDetail(*made), {made->Name.value_or("")});
  c.res.Json(200, {{"data", AnsweredUser(*made)}});
}

void Service::PutUserByID(web::Context& c) {
  const UserBody body = ReadBody(c.req);
  if (!body.roles_present) throw HttpError(400, "invalid input");
  const PathUser path = getID(c);
  if (auto st = accountMgr_.SyncPlatformUserByID(path.id); !st) {
    ThrowAccountReadFailure(st.error(), 404, "user not found");
  }
  std::unordered_set<int64_t> known;
  for (const account::Role& r : accountMgr_.GetRoles()) known.insert(r.ID);
  for (const account::Role& r : body.record.Roles) {
    if (!known.contains(r.ID)) throw HttpError(400, "invalid input, err: invalid role");
  }
  auto user = accountMgr_.GetUserByID(path.id);
  if (!user) throw HttpError(404, "user not found");

  // An OS administrator holds the administrator role alone, as mirroring gives it.
  const bool os_admin = accountMgr_.IsAdmin(*user);
  if (os_admin) {
    if (!NamesAdminRole(body.record.Roles)) {
      throw HttpError(400, "remove administrator role of admin sudoer user is forbidden");
    }
  } else if (NamesAdminRole(body.record.Roles) && !AdminToOthersAllowed()) {
    throw HttpError(400, "invalid input, err: assgin administrator role is not allowed.");
  }
  RequireTokenCovers(c, PermissionsOfRoles(user->Roles));
  RequireTokenCovers(c, PermissionsOfRoles(body.record.Roles));
  Status st = accountMgr_.ModifyUser(
      path.id,
      [&](account::User& u) {
        if (!os_admin) u.Roles = body.record.Roles;
        return Status{};
      },
      /*flag=*/false);
  if (!st) throw HttpError(500, st.error().message());
  // What the account lost ends with the sessions that carry it.
  EndSessionsBeyondRights(accountMgr_, path.id);
  auto after = accountMgr_.GetUserByID(path.id);
  if (!after) throw HttpError(500, after.error().message());
  client::PostByUser(c, "AA06", UserDetail(*after), {after->Name.value_or("")});
  AnswerUser(c, path.id);
}

void Service::PutUserPassword(web::Context& c) {
  if (c.req.Param("id") != "me") throw HttpError(404, "page not found");
  const int64_t uid = getID(c).id;
  const UserBody body = ReadBody(c.req);
  // The new password goes to chpasswd as one "name:password" line: nothing but the
  // characters of the password rule may reach it, whatever the policy allows. Refused
  // here, it is refused as the policy refuses it.
  validation::Validation v = validator_.Check("User");
  v.Field("NewPassword", body.record.NewPassword).Min(8).Max(256).Rule("password");
  if (!v.Result()) throw HttpError(400, "invalid input, err: invalid new password");
  if (uid < 1) throw HttpError(401, "invalid user");
  // Only the login whose password must be changed, in the session that login opened, is
  // spared the old password. An API token of the account (however narrow, it is admitted
  // here like any token of the account) always gives it, and must carry the accounts'
  // read-write permission: a token must not be a way to take over its owner's account.
  // A token refused here spends nothing of the owner's allowance of attempts below,
  // which the owner's own change would then find used up.
  const std::optional<session::SessionClaims> bearer = middleware::GetCurrentClaims(c.req);
  const bool api_token = !server::GetApiTokenID(c.req).empty() || (bearer && bearer->IsApiToken());
  if (api_token) RequireTokenCovers(c, {std::string(kAccountsPermission)});
  // Before anything costly (the account's mirroring, the password checks): held to the
  // answer.
  auto attempt = password_changes_.Begin(std::to_string(uid));
  if (!attempt) {
    c.res.headers.Set("Retry-After", std::to_string(attempt.error().count()));
    throw HttpError(429, std::string(kPasswordChangesMessage));
  }
  if (auto st = accountMgr_.SyncPlatformUserByID(uid); !st) ThrowAccountReadFailure(st.error(), 404, "user not found");
  auto user = accountMgr_.GetUserByID(uid);
  if (!user) throw HttpError(401, "invalid user");

  const std::optional<std::string>& old_password = body.record.OldPassword;
  const bool must_change = !api_token && user->Flag.find(account::kFlagPasswordMustChange) != std::string::npos &&
                           IsMustChangeSession(bearer, uid);
  if (!must_change) {
    if (!old_password) throw HttpError(400, "invalid input, err: original password required");
    const account::AuthResult old_checked = accountMgr_.DoAuth(*user, *old_password, {server::SourceClient(c.req)});
    if (old_checked == account::AuthResult::kBusy) RefuseBusy(c.res, kPasswordChecksBusyMessage);
    if (old_checked != account::AuthResult::kAccepted) throw HttpError(403, "incorrect password");
  }
  const std::optional<std::string>& new_password = body.record.NewPassword;
  if (!new_password || !pwPolicyMgr_.Check(*new_password)) {
    throw HttpError(400, "invalid input, err: invalid new password");
  }
  if (pwPolicyMgr_.InBlacklist(*new_password)) throw HttpError(400, "invalid input, err: password is in blacklist");
  // With the old password just verified, the two are compared here: one more PAM
  // attempt would count as a failed login toward the lock-out.
  const account::AuthResult same =
      !must_change ? (*new_password == *old_password ? account::AuthResult::kAccepted : account::AuthResult::kRefused)
                   : accountMgr_.DoAuth(*user, *new_password, {server::SourceClient(c.req)});
  if (same == account::AuthResult::kBusy) RefuseBusy(c.res, kPasswordChecksBusyMessage);
  if (same == account::AuthResult::kAccepted) {
    throw HttpError(400, "invalid input, err: same password is not allowed");
  }

  Status st = accountMgr_.ModifyUser(
      uid,
      [&](account::User& u) {
        u.Password = *new_password;
        return Status{};
      },
      /*flag=*/true);
  if (!st) throw HttpError(500, st.error().message());
  client::PostByUser(c, "AA07", client::Detail(), {user->Name.value_or("")});
  // Logged out everywhere, this request's session included.
  (void)session::GetDefSM().RevokeSessionByUser(uid);
  AnswerUser(c, uid);
}

void Service::DeleteUserByID(web::Context& c) {
  const PathUser path = getID(c);
  if (auto st = accountMgr_.SyncPlatformUserByID(path.id); !st) {
    ThrowAccountReadFailure(st.error(), 404, "user not found");
  }
  auto user = accountMgr_.GetUserByID(path.id);
  if (!user) throw HttpError(404, "user not found");
  if (path.me) throw HttpError(404, "page not found");
  if (user->HoldsAdminRole()) throw HttpError(400, "delete Administrator is forbidden");
  RequireTokenCovers(c, PermissionsOfRoles(user->Roles));
  // The OS account goes first: a deletion that failed leaves the account and its
  // sessions as they were, and no login can open a session once it is gone.
  if (auto st = accountMgr_.DeleteUser(*user); !st) throw HttpError(500, st.error().message());
  (void)session::GetDefSM().RevokeSessionByUser(path.id);
  client::PostByUser(c, "AA05", client::Detail(), {user->Name.value_or("")});
  c.res.Data(204, "", "");
}

}  // namespace orvel::edge::api::auth
