#include "orvel-edge/internal/api/auth/service.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/dir_watch.h"
#include "common/strings.h"
#include "orvel-edge/internal/api/auth/request.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/middleware/original_uri.h"
#include "orvel-edge/pkg/osi/account/interface.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

// The account store and the password policy, shared by every construction of the
// service in the process.
struct Managers {
  account::AccountDb* accounts;
  pwpolicy::PasswordPolicy* policy;
};

namespace osa = osi::account;

// How long a mirroring that failed (the account tools busy, say) waits to try again.
constexpr std::chrono::seconds kMirrorRetry{5};

// Whether `path`, as the watch names it, is one the OS account back-end reads: one of
// the account files, or a file of sudo's rule directory (or that directory itself).
bool IsAccountFile(std::string_view path) {
  const std::string_view dir = osa::kAccountFilesDir;
  if (path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/') {
    const std::string_view name = path.substr(dir.size() + 1);
    if (std::ranges::find(osa::kAccountFiles, name) != std::end(osa::kAccountFiles)) return true;
  }
  return path.starts_with(osa::kSudoersDir) &&
         (path.size() == osa::kSudoersDir.size() || path[osa::kSudoersDir.size()] == '/');
}

// The ids of the permissions that grant a change somewhere (a read-write URL), as the
// permission tree takes them: an account whose roles hold one is an operator. Read once:
// the permissions, like the tree, are made at start-up and never change after.
std::set<std::string> ChangingPermissions(const std::vector<account::Permission>& permissions) {
  std::set<std::string> ids;
  for (const account::Permission& p : permissions) {
    if (p.ID == kPasswordMustChangePermission) continue;
    for (const auto& [url, mode] : p.URLsBody) {
      if (mode == permtree::kReadWrite) ids.insert(p.ID);
    }
  }
  return ids;
}

const Managers& ProcessManagers() {
  static const Managers managers = [] {
    account::AccountDb& accounts = account::GetAccountSourceDb();
    // A mirroring that takes rights from an account (the OS removed it, took it out of
    // the administrators, or gave its uid to another name) ends the sessions that carry
    // them.
    accounts.SetRightsChangedListener([&accounts](int64_t id) { EndSessionsBeyondRights(accounts, id); });
    // A request that names its user by "X-Auth-Uid" alone acts under that account's name.
    server::SetUserNameLookup([&accounts](int64_t id) -> Result<std::string> {
      auto user = accounts.GetUserByID(id);
      if (!user) return Fail(user.error());
      if (!user->Name || user->Name->empty()) return Fail(server::ErrUserNotFound);
      return *user->Name;
    });
    // Whose requests take the places kept for administrators, and for operators.
    server::SetAccountRankLookup([&accounts, changing = ChangingPermissions(accounts.GetPermissions())](int64_t id) {
      auto user = accounts.GetUserByID(id);
      if (!user) return web::Rank::kOrdinary;
      if (user->HoldsAdminRole()) return web::Rank::kPrivileged;
      for (const account::Role& role : user->Roles) {
        for (const std::string& permission : role.PermissionsBody) {
          if (changing.contains(permission)) return web::Rank::kOperator;
        }
      }
      return web::Rank::kOrdinary;
    });
    server::SetStreamBindingCheck([&accounts](const server::StreamBinding& binding) {
      return StreamStillAdmitted(accounts, session::GetDefSM(), permtree::Instance(), binding);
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
  accountMgr_.SetOsWatch(nullptr);
  watcher_ = {};
  mirror_ = {};
  session::StopDefSMScheduler();
  return {};
}

void Service::MirrorRequests::Ask() {
  {
    std::lock_guard lock(mu);
    due = true;
  }
  cv.notify_one();
}

void Service::WatchAccountFiles() {
  auto watcher = DirWatcher::Open();
  if (watcher) {
    if (auto st = (*watcher)->Add(std::string(osa::kAccountFilesDir)); !st) watcher = Fail(st.error());
  }
  if (!watcher) {
    log_.Warn("account files are not watched, accounts follow the OS at each read: {}", watcher.error());
    return;
  }
  // sudo's rule directory may come later: its creation in /etc adds it then.
  (void)(*watcher)->Add(std::string(osa::kSudoersDir));
  // Shared with the store, which asks it whether every change has been noted.
  std::shared_ptr<DirWatcher> w = std::move(*watcher);
  // What changed before the watch began is mirrored once now; from then on the store
  // answers from its mirror while no change comes.
  std::shared_ptr<MirrorRequests> requests = mirror_requests_;
  accountMgr_.NoteOsChange();
  accountMgr_.SetOsWatch(std::make_shared<const account::AccountDb::OsWatch>(account::AccountDb::OsWatch{
      .mirror_due = [requests] { requests->Ask(); }, .caught_up = [w] { return w->CaughtUp(); }}));
  requests->Ask();

  // One thread notes changes, one mirrors: changes that come while a mirroring runs
  // (an account tool rewrites several files) make one more mirroring, not one each. The
  // mirror thread also wakes when the passing of time refuses an account's logins.
  mirror_ = std::jthread([this, requests](std::stop_token stop) {
    bool retry = false;
    std::chrono::system_clock::time_point mirrored_at{};  // when the last mirroring began
    for (;;) {
      std::optional<std::chrono::system_clock::time_point> wake;
      // A time that came before the last mirroring began was seen by it.
      if (auto refusal = accountMgr_.NextLoginRefusal(); refusal && *refusal > mirrored_at) wake = *refusal;
      if (retry) {
        const auto again = std::chrono::system_clock::now() + kMirrorRetry;
        if (!wake || again < *wake) wake = again;
      }
      {
        std::unique_lock lock(requests->mu);
        auto due = [&] { return requests->due; };
        if (wake) {
          requests->cv.wait_until(lock, stop, *wake, due);
        } else {
          requests->cv.wait(lock, stop, due);
        }
        if (stop.stop_requested()) return;
        requests->due = false;
      }
      mirrored_at = std::chrono::system_clock::now();
      Status st = accountMgr_.SyncPlatformUsers();
      retry = !st;
      if (!st) log_.Warn("failed to mirror the OS accounts: {}", st.error());
    }
  });
  watcher_ = std::jthread([this, requests, w](std::stop_token stop) {
    for (;;) {
      auto ev = w->Next(stop);
      if (ev && !*ev) return;  // stopped
      if (!ev) {
        // Events were lost: anything may have changed. A broken watch sees nothing more,
        // and the store goes back to asking the OS at each read.
        log_.Warn("account files' watch: {}", ev.error());
        accountMgr_.NoteOsChange();
        if (w->broken()) {
          accountMgr_.SetOsWatch(nullptr);
          return;
        }
        requests->Ask();
        continue;
      }
      const std::string& path = (*ev)->path;
      if (!IsAccountFile(path)) continue;
      accountMgr_.NoteOsChange();
      if (path == osa::kSudoersDir) (void)w->Add(std::string(osa::kSudoersDir));
      requests->Ask();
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

void ThrowAccountReadFailure(const Error& e, int status, std::string_view message) {
  // Answered as every route answers a run that found no place (503 with Retry-After).
  if (e.Is(cmdutils::ErrToolsBusy)) throw cmdutils::ToolsBusy();
  throw server::HttpError(status, std::string(message));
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
  // An account whose logins the OS refuses keeps no session, as a deleted one.
  if (!accounts.MayLogIn(uid)) {
    for (const session::Session& ended : sm.RevokeSessionByUser(uid)) {
      log.Info("session {} of {} ended: the OS refuses the account's logins", ended.ID, ended.UserName);
    }
    return;
  }
  // A login whose password must be changed holds only the marker; it keeps it.
  std::vector<std::string> allowed = {std::string(kPasswordMustChangePermission)};
  for (const account::Role& role : user->Roles) {
    allowed.insert(allowed.end(), role.PermissionsBody.begin(), role.PermissionsBody.end());
  }
  const std::string name = user->Name.value_or("");
  for (const session::Session& ended : sm.RevokeSessionsBeyond(uid, name, allowed)) {
    if (ended.UserName != name) {
      log.Info("session {} of {} ended: uid {} is now the account {}", ended.ID, ended.UserName, uid, name);
    } else {
      log.Info("session {} of {} ended: its rights were reduced", ended.ID, ended.UserName);
    }
  }
}

bool StreamStillAdmitted(account::AccountDb& accounts, session::SessionManager& sessions, const permtree::Tree& tree,
                         const server::StreamBinding& binding) {
  if (!binding.session_id.empty()) {
    auto s = sessions.GetLiveSession(binding.session_id);
    if (!s || s->UserID != binding.uid) return false;
  }
  if (!binding.token_id.empty()) {
    // As the token's own next use would be judged: an owner the OS refuses holds none
    // that works.
    if (!accounts.MayLogIn(binding.uid)) return false;
    auto owner = accounts.GetUserByID(binding.uid);
    if (!owner) return false;
    auto path = middleware::NormalizeRequestPath(binding.uri);
    if (!path || !tree.CheckPermissionUrl("GET", *path, ApiTokenPermissions(*owner, binding.token_id))) return false;
  }
  return true;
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
