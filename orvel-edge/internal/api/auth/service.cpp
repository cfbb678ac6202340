#include "orvel-edge/internal/api/auth/service.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "common/dir_watch.h"
#include "common/strings.h"
#include "orvel-edge/internal/api/auth/request.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

// The account store and the password policy, shared by every construction of the
// service in the process.
struct Managers {
  account::AccountDb* accounts;
  pwpolicy::PasswordPolicy* policy;
};

// The files whose change may change who is an account and who an administrator: the
// mirroring runs when one of them is written or replaced.
constexpr std::string_view kAccountFilesDir = "/etc";
constexpr std::string_view kAccountFiles[] = {"passwd", "group", "sudoers"};

const Managers& ProcessManagers() {
  static const Managers managers = [] {
    account::AccountDb& accounts = account::GetAccountSourceDb();
    // A mirroring that takes rights from an account (the OS removed it, or took it out
    // of the administrators) ends the sessions that carry them.
    accounts.SetRightsChangedListener([&accounts](int64_t id) { EndSessionsBeyondRights(accounts, id); });
    // A request that names its user by "X-Auth-Uid" alone acts under that account's name.
    server::SetUserNameLookup([&accounts](int64_t id) -> Result<std::string> {
      auto user = accounts.GetUserByID(id);
      if (!user) return Fail(user.error());
      if (!user->Name || user->Name->empty()) return Fail(server::ErrUserNotFound);
      return *user->Name;
    });
    // Never freed: request threads may use them until the process ends.
    return Managers{&accounts, pwpolicy::NewPwPolicyMgr().release()};
  }();
  return managers;
}

std::string_view ModeOf(const std::string& mode) {
  if (mode == permtree::kReadOnly || mode == permtree::kReadWrite) return mode;
  return {};
}

}  // namespace

Service::Service(core::Bootstrap& root)
    : root_(root), accountMgr_(*ProcessManagers().accounts), pwPolicyMgr_(*ProcessManagers().policy) {
  LoadPermissionTree(permtree::Instance(), accountMgr_.GetPermissions(),
                     edgef::defaultProfile().authentication.bypassPermissionUrls);
}

Status Service::Start() {
  WatchAccountFiles();
  web::Router& r = root_.Router();
  RegisterAuthRoutes(r);
  session::GetDefSM().Initialize();
  RegisterSessionRoutes(r);
  RegisterApiTokenRoutes(r);
  RegisterRoleRoutes(r);
  RegisterUserRoutes(r);
  RegisterPolicyRoutes(r);
  if (auto st = RegisterValidatorRules(); !st) log_.Error("failed to register the validation rules: {}", st.error());
  return {};
}

Status Service::Stop() {
  watcher_ = {};
  mirror_ = {};
  session::StopDefSMScheduler();
  return {};
}

void Service::WatchAccountFiles() {
  auto watcher = DirWatcher::Open();
  if (watcher) {
    if (auto st = (*watcher)->Add(std::string(kAccountFilesDir)); !st) watcher = Fail(st.error());
  }
  if (!watcher) {
    log_.Warn("account files are not watched, accounts follow the OS at logins only: {}", watcher.error());
    return;
  }
  // One thread notes changes, one mirrors: changes that come while a mirroring runs
  // (an account tool rewrites several files) make one more mirroring, not one each.
  mirror_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mirror_mu_);
    while (mirror_cv_.wait(lock, stop, [this] { return mirror_due_; })) {
      mirror_due_ = false;
      lock.unlock();
      if (auto st = accountMgr_.SyncPlatformUsers(); !st) log_.Warn("failed to mirror the OS accounts: {}", st.error());
      lock.lock();
    }
  });
  watcher_ = std::jthread([this, w = std::move(*watcher)](std::stop_token stop) {
    while (auto ev = w->Next(stop)) {
      if (!*ev) return;  // stopped
      const std::string_view path = (*ev)->path;
      if (path.size() <= kAccountFilesDir.size()) continue;  // the directory itself
      const std::string_view name = path.substr(kAccountFilesDir.size() + 1);
      if (std::ranges::find(kAccountFiles, name) == std::end(kAccountFiles)) continue;
      {
        std::lock_guard lock(mirror_mu_);
        mirror_due_ = true;
      }
      mirror_cv_.notify_one();
    }
  });
}

Status Service::RegisterValidatorRules() {
  if (auto st = validator_.RegisterValidation("username", IsValidAccountName); !st) return st;
  if (auto st = validator_.RegisterValidation("rolename", IsValidAccountName); !st) return st;
  return validator_.RegisterValidation("password", IsValidPassword);
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) { return std::make_unique<Service>(root); }

// ---- shared steps ----

void LoadPermissionTree(permtree::Tree& tree, const std::vector<account::Permission>& permissions,
                        const std::map<std::string, std::string>& bypass) {
  static const edgef::Logger log("auth");
  for (const account::Permission& p : permissions) {
    if (p.ID == kPasswordMustChangePermission) {
      log.Warn("permission {} is reserved and left out", p.ID);
      continue;
    }
    for (const auto& [url, mode] : p.URLsBody) tree.AddPermissioRule(url, p.ID, ModeOf(mode));
  }
  for (const auto& [url, mode] : bypass) tree.AddPermissioRule(url, permtree::kAnyPermission, ModeOf(mode));
}

bool AddFlag(account::User& user, std::string_view marker) {
  if (user.Flag.find(marker) != std::string::npos) return false;
  user.Flag += marker;
  return true;
}

bool RemoveFlag(account::User& user, std::string_view marker) {
  if (user.Flag.find(marker) == std::string::npos) return false;
  user.Flag = account::RemoveFlag(std::move(user.Flag), marker);
  return true;
}

std::vector<std::string> TokenPermissions(const account::User& user) {
  if (user.Flag.find(account::kFlagPasswordMustChange) != std::string::npos) {
    return {std::string(kPasswordMustChangePermission)};
  }
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const account::Role& role : user.Roles) {
    for (const std::string& id : role.PermissionsBody) {
      if (id != kPasswordMustChangePermission && seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

std::vector<std::string> ApiTokenPermissions(const account::User& owner, std::string_view token_id) {
  const auto token = std::ranges::find_if(owner.Tokens, [&](const account::ApiToken& t) { return t.ID == token_id; });
  if (token == owner.Tokens.end()) return {};
  std::unordered_set<std::string_view> granted;
  for (const account::Role& role : owner.Roles) granted.insert(role.PermissionsBody.begin(), role.PermissionsBody.end());
  std::vector<std::string> out;
  for (std::string& p : SplitList(token->Permissions)) {
    if (granted.contains(p)) out.push_back(std::move(p));
  }
  return out;
}

bool CoversPermissions(const std::vector<std::string>& granted, const std::vector<std::string>& wanted) {
  const std::unordered_set<std::string_view> held(granted.begin(), granted.end());
  return std::ranges::all_of(wanted, [&](const std::string& p) {
    return held.contains(p) || (p.ends_with("_R") && held.contains(p + "W"));
  });
}

std::vector<std::string> Service::PermissionsOfRoles(const std::vector<account::Role>& roles) {
  std::unordered_set<int64_t> ids;
  for (const account::Role& r : roles) ids.insert(r.ID);
  std::vector<std::string> out;
  for (const account::Role& r : accountMgr_.GetRoles()) {
    if (ids.contains(r.ID)) out.insert(out.end(), r.PermissionsBody.begin(), r.PermissionsBody.end());
  }
  return out;
}

void Service::RequireTokenCovers(const web::Context& c, const std::vector<std::string>& permissions) {
  const std::string token_id = server::GetApiTokenID(c.req);
  if (token_id.empty()) return;
  auto owner = accountMgr_.GetUserByID(server::GetUserID(c.req));
  if (!owner || !CoversPermissions(ApiTokenPermissions(*owner, token_id), permissions)) {
    throw server::HttpError(403, std::string(kBeyondTokenMessage));
  }
}

void EndSessionsBeyondRights(account::AccountDb& accounts, int64_t uid) {
  static const edgef::Logger log("auth");
  session::SessionManager& sm = session::GetDefSM();
  auto user = accounts.GetUserByID(uid);
  if (!user) {
    (void)sm.RevokeSessionByUser(uid);
    return;
  }
  // A login whose password must be changed holds only the marker; it keeps it.
  std::vector<std::string> allowed = {std::string(kPasswordMustChangePermission)};
  for (const account::Role& role : user->Roles) {
    allowed.insert(allowed.end(), role.PermissionsBody.begin(), role.PermissionsBody.end());
  }
  for (const session::Session& ended : sm.RevokeSessionsBeyond(uid, allowed)) {
    log.Info("session {} of {} ended: its rights were reduced", ended.ID, ended.UserName);
  }
}

nlohmann::ordered_json AnsweredUser(const account::User& user) {
  auto whole_seconds_utc = [](std::optional<account::Time>& t) {
    if (t) t = sqlite::Utc(std::chrono::floor<std::chrono::seconds>(t->instant));
  };
  account::User u = user;
  whole_seconds_utc(u.CreatedAt);
  whole_seconds_utc(u.ChangedPasswordAt);
  for (account::Role& r : u.Roles) {
    account::Role slim;
    slim.ID = r.ID;
    slim.Name = std::move(r.Name);
    r = std::move(slim);
  }
  u.Password.reset();
  u.UserPassword.reset();
  u.OldPassword.reset();
  u.NewPassword.reset();
  return u.ToJson();
}

bool IsValidAccountName(std::string_view name) {
  auto alnum = [](char c) { return IsAsciiAlnum(c); };
  size_t lead = 0;
  while (lead < name.size() && alnum(name[lead])) ++lead;
  if (lead == 0 || name.size() - lead > 63) return false;
  for (char c : name.substr(lead)) {
    if (!alnum(c) && std::string_view("+=,.@_-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsValidPassword(std::string_view password) {
  static constexpr std::string_view kPunctuation = "`\"+=~!@#$%^&*()_,.{}[]|\\:;'<>?/-";
  if (password.size() < 8 || password.size() > 256) return false;
  for (char c : password) {
    if (!IsAsciiAlnum(c) && kPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace orvel::edge::api::auth
