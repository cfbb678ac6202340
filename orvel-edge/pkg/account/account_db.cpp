#include "orvel-edge/pkg/account/account_db.h"

#include <filesystem>
#include <set>

#include "common/root.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/account/linux_pam.h"

namespace orvel::edge::account {
namespace {

using sqlite::Sqlite;
using sqlite::Transaction;

const edgef::Logger& DbLog() {
  static const edgef::Logger log("accountdb");
  return log;
}

std::optional<Time> OsChangeTime(const osi::account::PlatformUser& os) {
  if (!os.ChangedPasswordAt) return std::nullopt;
  return sqlite::Utc(sqlite::SysNanos(*os.ChangedPasswordAt));
}

std::string NameOf(const User& u) { return u.Name.value_or(""); }

}  // namespace

AccountLinuxDb::AccountLinuxDb(std::unique_ptr<osi::account::PlatformAccountMgr> pam, const std::string& db_path,
                               const std::string& permissions_dir, const edgef::AcccontDb& profile)
    : pam_(std::move(pam)) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(db_path, ec);
  auto base = AccountBase::Open(db_path);
  if (!base) DbLog().Fatal("failed to open account database {}: {}", db_path, base.error());
  base_ = std::move(*base);
  if (!existed) base_->Reset();
  (void)SyncPlatformUsers();
  if (auto st = base_->IdentifyApiTokens(); !st) DbLog().Warn("failed to identify API tokens: {}", st.error());
  (void)base_->ReloadPermissions(profile);
  base_->LoadPermissionFiles(permissions_dir);
  (void)base_->ReloadRoles(profile);
}

Result<User> AccountLinuxDb::GetUserByID(int64_t id) {
  return base_->WithDb([&](Sqlite& db) { return AccountBase::ReadUserByIDLocked(db, id); });
}

Result<User> AccountLinuxDb::GetUserByName(std::string_view name) {
  return base_->WithDb([&](Sqlite& db) { return AccountBase::ReadUserByNameLocked(db, name); });
}

std::vector<User> AccountLinuxDb::GetUsers() {
  auto users = base_->WithDb([](Sqlite& db) { return AccountBase::ReadUsersLocked(db); });
  return users ? std::move(*users) : std::vector<User>{};
}

AuthResult AccountLinuxDb::DoAuth(const User& user, std::string_view password) {
  return pam_->Auth(NameOf(user), password);
}

bool AccountLinuxDb::IsAdmin(const User& user) { return pam_->IsAdmin(NameOf(user)); }

bool AccountLinuxDb::IsLock(const User& user) { return osi::lockout::IsLock(NameOf(user)); }

Result<osi::lockout::AccountLock> AccountLinuxDb::GetAccountLock() {
  std::vector<std::string> names;
  for (const User& u : GetUsers()) names.push_back(NameOf(u));
  return osi::lockout::GetAccountLock(names);
}

Result<bool> AccountLinuxDb::IsPasswordExpired(const User& user) { return pam_->IsExpired(NameOf(user)); }

void AccountLinuxDb::SetRightsChangedListener(RightsChangedListener listener) {
  std::lock_guard lock(listener_mu_);
  listener_ = std::move(listener);
}

void AccountLinuxDb::NotifyRightsChanged(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  RightsChangedListener listener;
  {
    std::lock_guard lock(listener_mu_);
    listener = listener_;
  }
  if (!listener) return;
  for (int64_t id : ids) listener(id);
}

Status AccountLinuxDb::MirrorLocked(const osi::account::PlatformUser& os, std::vector<int64_t>& changed) {
  auto stored = base_->WithDb([&](Sqlite& db) { return AccountBase::ReadUserByNameLocked(db, os.Name); });
  if (!stored && !stored.error().Is(ErrRecordNotFound)) return Fail(stored.error());
  if (!stored) {
    User u;
    u.ID = os.Uid;
    u.Name = os.Name;
    if (os.IsAdmin) {
      // Linked even when the profile lacks role 1: the link is then ignored when read.
      Role admin;
      admin.ID = kAdminRoleID;
      (void)base_->GetRole(admin);
      u.Roles.push_back(std::move(admin));
    }
    if (os.IsExpired) {
      u.Flag = std::string(kFlagPasswordMustChange);
    } else {
      u.ChangedPasswordAt = OsChangeTime(os);
    }
    Status st = base_->WithDb([&](Sqlite& db) -> Status {
      Transaction tx(db);
      if (!tx.ok()) return Fail(tx.error());
      if (auto w = AccountBase::WriteUserLocked(db, u, /*with_tokens=*/false); !w) return w;
      return tx.Commit();
    });
    if (!st) DbLog().Warn("create platform user failed, err: {}\n", st.error());
    return st;
  }
  // Only the administrator status follows the OS; name, flag and change date stay.
  if (stored->HoldsAdminRole() == os.IsAdmin) return {};
  stored->Roles.clear();
  if (os.IsAdmin) {
    Role admin;
    admin.ID = kAdminRoleID;
    (void)base_->GetRole(admin);
    stored->Roles.push_back(std::move(admin));
  }
  Status st = UpdateUserLocked(*stored, true);
  if (st) changed.push_back(stored->ID);
  return st;
}

Status AccountLinuxDb::RemoveUserLocked(int64_t id) {
  return base_->WithDb([&](Sqlite& db) -> Status {
    Transaction tx(db);
    if (!tx.ok()) return Fail(tx.error());
    if (auto st = AccountBase::RemoveUserRowsLocked(db, id); !st) return st;
    return tx.Commit();
  });
}

Status AccountLinuxDb::SyncPlatformUsers() {
  // Accounts stored before the listing began: only these may be removed for missing
  // from it, so an account added while the OS tools ran is not taken for a stale one.
  std::set<int64_t> before;
  {
    std::lock_guard lock(store_mu_);
    for (const User& u : GetUsers()) before.insert(u.ID);
  }
  auto listed = pam_->GetAllUsers();
  if (!listed) return Fail(listed.error());
  std::vector<int64_t> changed;
  {
    std::lock_guard lock(store_mu_);
    std::set<std::string> names;
    for (const osi::account::PlatformUser& os : *listed) {
      names.insert(os.Name);
      (void)MirrorLocked(os, changed);
    }
    for (const User& u : GetUsers()) {
      if (!u.Name || names.contains(*u.Name) || !before.contains(u.ID)) continue;
      if (auto st = RemoveUserLocked(u.ID); !st) {
        DbLog().Warn("failed to delete platform user {} from db: {}", *u.Name, st.error());
        continue;
      }
      changed.push_back(u.ID);
    }
  }
  NotifyRightsChanged(changed);
  return {};
}

Status AccountLinuxDb::SyncPlatformUser(std::string_view name) {
  auto os = pam_->GetUser(name);
  std::vector<int64_t> changed;
  Status st = [&]() -> Status {
    std::lock_guard lock(store_mu_);
    if (os) return MirrorLocked(*os, changed);
    auto stored = GetUserByName(name);
    if (stored) {
      if (auto removed = RemoveUserLocked(stored->ID); !removed) return removed;
      changed.push_back(stored->ID);
    }
    return Fail(os.error());
  }();
  NotifyRightsChanged(changed);
  return st;
}

Status AccountLinuxDb::SyncPlatformUserByID(int64_t id) {
  auto os = pam_->GetUserByUid(id);
  if (!os) return Fail(os.error());
  std::vector<int64_t> changed;
  Status st = [&]() -> Status {
    std::lock_guard lock(store_mu_);
    if (*os) return MirrorLocked(**os, changed);
    if (GetUserByID(id)) {
      if (auto removed = RemoveUserLocked(id); !removed) return removed;
      changed.push_back(id);
    }
    return Fail(Errorf("user {} not found", id));
  }();
  NotifyRightsChanged(changed);
  return st;
}

Status AccountLinuxDb::AddUser(User& user) {
  for (const Role& r : user.Roles) {
    if (r.ID == kAdminRoleID) return Fail(ErrProhibitAdmin);
    auto exists = base_->WithDb([&](Sqlite& db) { return AccountBase::RoleExistsLocked(db, r.ID); });
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(ErrInvalidRole);
  }
  auto os = pam_->CreateUser(NameOf(user), user.Password.value_or(""), /*nologin=*/true);
  if (!os) return Fail(os.error());
  user.ID = os->Uid;
  user.ChangedPasswordAt = OsChangeTime(*os);
  std::lock_guard lock(store_mu_);
  return base_->WithDb([&](Sqlite& db) -> Status {
    Transaction tx(db);
    if (!tx.ok()) return Fail(tx.error());
    if (auto st = AccountBase::RemoveUserRowsLocked(db, user.ID); !st) return st;
    if (auto st = AccountBase::WriteUserLocked(db, user, /*with_tokens=*/true); !st) return st;
    return tx.Commit();
  });
}

Status AccountLinuxDb::UpdateUserLocked(User& user, bool flag) {
  for (const Role& r : user.Roles) {
    auto exists = base_->WithDb([&](Sqlite& db) { return AccountBase::RoleExistsLocked(db, r.ID); });
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(ErrInvalidRole);
  }
  if (user.Password) {
    user.ChangedPasswordAt = flag ? std::optional<Time>(sqlite::Now()) : std::nullopt;
    user.Flag = RemoveFlag(RemoveFlag(user.Flag, kFlagPasswordMustChange), kFlagPasswordChangeRemind);
    if (auto st = pam_->UpdateUserNewPassword(NameOf(user), *user.Password); !st) {
      DbLog().Warn("change platform user password failed, err: {}", st.error());
      return Fail(ErrChangePassword);
    }
  }
  return base_->WithDb([&](Sqlite& db) -> Status {
    Transaction tx(db);
    if (!tx.ok()) return Fail(tx.error());
    if (auto st = AccountBase::WriteUserLocked(db, user, /*with_tokens=*/true); !st) return st;
    return tx.Commit();
  });
}

Status AccountLinuxDb::UpdateUser(User& user, bool flag) {
  std::lock_guard lock(store_mu_);
  return UpdateUserLocked(user, flag);
}

Status AccountLinuxDb::ModifyUser(int64_t id, const std::function<Status(User&)>& change, bool flag) {
  std::lock_guard lock(store_mu_);
  auto user = GetUserByID(id);
  if (!user) return Fail(user.error());
  if (auto st = change(*user); !st) return st;
  return UpdateUserLocked(*user, flag);
}

Status AccountLinuxDb::DeleteUser(const User& user) {
  const std::string name = NameOf(user);
  if (auto st = pam_->DeleteUser(name); !st && pam_->HasAccount(name)) return st;
  std::lock_guard lock(store_mu_);
  (void)RemoveUserLocked(user.ID);
  return {};
}

AccountDb& GetAccountSourceDb() {
  static AccountDb* const store = [] {
    const edgef::Profile& profile = edgef::defaultProfile();
    // Never freed: request threads may use it until the process ends.
    return new AccountLinuxDb(std::make_unique<osi::account::LinuxPAM>(), RootPath(kAccountDbPath),
                              RootPath(kPermissionsDir), profile.authentication.acccontDb);
  }();
  return *store;
}

}  // namespace orvel::edge::account
