// The account store: the daemon's accounts are the OS accounts of the group
// "orvel-edge", mirrored into the account database with the roles each holds. Every
// part that needs accounts, roles or permissions goes through `AccountDb`; the
// process-wide instance is GetAccountSourceDb().
//
//   AccountDb& store = GetAccountSourceDb();
//   auto user = store.GetUserByID(uid);                // "record not found"
//   if (user && store.DoAuth(*user, password) == AuthResult::kAccepted) ...
//   // change an account: read, change and save under the store lock, so that no other
//   // change of the same account falls in between
//   auto st = store.ModifyUser(uid, [](User& u) { u.Flag += kFlagPasswordChangeRemind; return Status{}; },
//                              /*flag=*/true);
//
// Thread safety: every operation is safe from any thread. Reads take only the database
// lock. Writes of accounts (adding, updating, deleting, mirroring) are serialised by one
// store lock held from the read of the account to the save, so concurrent changes of an
// account never undo each other. Setting a password runs chpasswd under it (the new
// password and the save that records it are one step); creating and deleting OS
// accounts and listing them run outside it. Lock order: store lock, then database lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/account/account_base.h"
#include "orvel-edge/pkg/account/records.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/osi/account/interface.h"
#include "orvel-edge/pkg/osi/security/lockout/lockout.h"

namespace orvel::edge::account {

inline const Error ErrInvalidRole = Error::New("invalid role");
inline const Error ErrProhibitAdmin = Error::New("prohibit the creation of another admin(sudoer) user");
// The same error value as the OS back-end's.
inline const Error& ErrChangePassword = osi::account::ErrChangePassword;
using osi::account::AuthResult;

class AccountDb {
 public:
  virtual ~AccountDb() = default;

  [[nodiscard]] virtual Status AddRole(Role& role) = 0;
  // Creates the OS account (nologin shell) from `Name` and `Password`, then the account
  // with the record's roles; sets `ID` (the uid) and `ChangedPasswordAt`. Role 1:
  // ErrProhibitAdmin; a role that does not exist: ErrInvalidRole; nothing is created.
  [[nodiscard]] virtual Status AddUser(User& user) = 0;
  [[nodiscard]] virtual Status DeleteRole(const Role& role) = 0;  // always succeeds
  // Deletes the OS account, then the account's rows (its API tokens lose their owner).
  // Fails only when the OS account still exists afterwards; the rows then stay.
  [[nodiscard]] virtual Status DeleteUser(const User& user) = 0;
  // The PAM check of the account's name and `password`.
  virtual AuthResult DoAuth(const User& user, std::string_view password) = 0;
  // The lock-out configuration and the names of the accounts locked now, in the order of
  // GetUsers (the system's faillock decides; see osi/security/lockout).
  [[nodiscard]] virtual Result<osi::lockout::AccountLock> GetAccountLock() = 0;
  virtual std::vector<Permission> GetPermissions() = 0;
  [[nodiscard]] virtual Status GetRole(Role& role) = 0;
  virtual std::vector<Role> GetRoles() = 0;
  // One account with its roles (each filled) and API tokens; ErrRecordNotFound.
  [[nodiscard]] virtual Result<User> GetUserByID(int64_t id) = 0;
  [[nodiscard]] virtual Result<User> GetUserByName(std::string_view name) = 0;
  // All accounts by id, filled; empty when the read fails.
  virtual std::vector<User> GetUsers() = 0;
  virtual bool IsAdmin(const User& user) = 0;
  virtual bool IsExistRoleByName(Role& role) = 0;
  // Whether faillock holds the account locked now (false when its settings can't be read).
  virtual bool IsLock(const User& user) = 0;
  // The OS says the password must be changed; the error is always absent.
  [[nodiscard]] virtual Result<bool> IsPasswordExpired(const User& user) = 0;
  virtual bool IsUserExist(std::string_view name) = 0;
  // Mirror one OS account (by name, by uid) or all of them into the database.
  [[nodiscard]] virtual Status SyncPlatformUser(std::string_view name) = 0;
  [[nodiscard]] virtual Status SyncPlatformUserByID(int64_t id) = 0;
  [[nodiscard]] virtual Status SyncPlatformUsers() = 0;
  [[nodiscard]] virtual Status UpdateRole(Role& role) = 0;
  // Sets the OS password when the record carries `Password` (`flag`: stamp the change
  // time now, else clear it; both flag markers are removed), then replaces the
  // account's row, role links and API tokens by the record's. Pass a record read from
  // the store (or use ModifyUser): a record without tokens deletes the account's tokens.
  [[nodiscard]] virtual Status UpdateUser(User& user, bool flag) = 0;
  // Reads the account `id`, lets `change` edit it and saves it as UpdateUser(flag) does,
  // all under the store lock. An error from `change` saves nothing and is returned.
  [[nodiscard]] virtual Status ModifyUser(int64_t id, const std::function<Status(User&)>& change, bool flag) = 0;

  // Called with the id of each account whose rights a mirroring took or changed: the
  // account is gone from the OS group, or its roles followed a change of its
  // administrator status. Called after the store lock is released.
  using RightsChangedListener = std::function<void(int64_t id)>;
  virtual void SetRightsChangedListener(RightsChangedListener listener) = 0;
};

// AccountDb over the account database and an OS account back-end.
class AccountLinuxDb : public AccountDb {
 public:
  // Runs the start-up: opens the file at `db_path` (the process ends when it cannot),
  // resets a new file, mirrors the OS accounts, gives API-token records without an id
  // one, rebuilds the permissions from `profile` and the files below `permissions_dir`,
  // and the roles from `profile`. Failures of the later steps are ignored; each step
  // runs whatever the earlier ones did.
  AccountLinuxDb(std::unique_ptr<osi::account::PlatformAccountMgr> pam, const std::string& db_path,
                 const std::string& permissions_dir, const edgef::AcccontDb& profile);

  [[nodiscard]] Status AddRole(Role& role) override { return base_->AddRole(role); }
  [[nodiscard]] Status AddUser(User& user) override;
  [[nodiscard]] Status DeleteRole(const Role& role) override { return base_->DeleteRole(role); }
  [[nodiscard]] Status DeleteUser(const User& user) override;
  AuthResult DoAuth(const User& user, std::string_view password) override;
  [[nodiscard]] Result<osi::lockout::AccountLock> GetAccountLock() override;
  std::vector<Permission> GetPermissions() override { return base_->GetPermissions(); }
  [[nodiscard]] Status GetRole(Role& role) override { return base_->GetRole(role); }
  std::vector<Role> GetRoles() override { return base_->GetRoles(); }
  [[nodiscard]] Result<User> GetUserByID(int64_t id) override;
  [[nodiscard]] Result<User> GetUserByName(std::string_view name) override;
  std::vector<User> GetUsers() override;
  bool IsAdmin(const User& user) override;
  bool IsExistRoleByName(Role& role) override { return base_->IsExistRoleByName(role); }
  bool IsLock(const User& user) override;
  [[nodiscard]] Result<bool> IsPasswordExpired(const User& user) override;
  bool IsUserExist(std::string_view name) override { return pam_->IsExist(name); }
  [[nodiscard]] Status SyncPlatformUser(std::string_view name) override;
  [[nodiscard]] Status SyncPlatformUserByID(int64_t id) override;
  [[nodiscard]] Status SyncPlatformUsers() override;
  [[nodiscard]] Status UpdateRole(Role& role) override { return base_->UpdateRole(role); }
  [[nodiscard]] Status UpdateUser(User& user, bool flag) override;
  [[nodiscard]] Status ModifyUser(int64_t id, const std::function<Status(User&)>& change, bool flag) override;
  void SetRightsChangedListener(RightsChangedListener listener) override;

  AccountBase& base() { return *base_; }

 private:
  // The caller holds the store lock. `changed` collects the ids of accounts whose roles
  // the mirroring replaced or whose rows it removed.
  [[nodiscard]] Status MirrorLocked(const osi::account::PlatformUser& os, std::vector<int64_t>& changed);
  [[nodiscard]] Status UpdateUserLocked(User& user, bool flag);
  [[nodiscard]] Status RemoveUserLocked(int64_t id);
  // Tells the listener of each id; the caller holds no lock.
  void NotifyRightsChanged(const std::vector<int64_t>& ids);

  std::unique_ptr<osi::account::PlatformAccountMgr> pam_;
  std::unique_ptr<AccountBase> base_;
  std::mutex store_mu_;  // the store lock: serialises every write of accounts
  std::mutex listener_mu_;  // the listener; taken alone, never with the store lock
  RightsChangedListener listener_;
};

// The process-wide store: made on the first call (concurrent first callers wait for
// that one start-up) with the LinuxPAM back-end, the profile and the device's paths.
AccountDb& GetAccountSourceDb();

}  // namespace orvel::edge::account
