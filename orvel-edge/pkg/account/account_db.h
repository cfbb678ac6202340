// The account store: the daemon's accounts are the OS accounts of the group
// "orvel-edge", mirrored into the account database with the roles each holds. Every
// part that needs accounts, roles or permissions goes through `AccountDb`; the
// process-wide instance is GetAccountSourceDb().
//
//   AccountDb& store = GetAccountSourceDb();
//   auto user = store.GetUserByID(uid);                // "record not found"
//   if (user && store.DoAuth(*user, password, client) == AuthResult::kAccepted) ...
//   // change an account: read, change and save under the store lock, so that no other
//   // change of the same account falls in between
//   auto st = store.ModifyUser(uid, [](User& u) { u.Flag += kFlagPasswordChangeRemind; return Status{}; },
//                              /*flag=*/true);
//
// Mirroring reads the OS through its account tools. Reads of one account (by id, by name)
// and of all are shared while in flight: callers that come during one wait for it, so
// a crowd costs one run of the tools per account. While the OS account files are
// watched (SetOsWatch; the authentication service runs the watch) and the last complete
// mirroring began after the last change noted, the store knows itself in line with
// the OS: mirroring and the account tests then answer from what that mirroring found,
// and run no tool. A mirroring that began before a change whose own mirroring has
// already written writes nothing: an old view never overwrites a newer one.
//
// The OS may refuse an account's logins (its password locked, the account or its
// password expired): MayLogIn tells it as the mirroring found it, and a mirroring that
// finds an account newly refused tells the rights listener, as it does of an account
// gone or demoted.
//
// Thread safety: every operation is safe from any thread. Reads take only the database
// lock. Writes of accounts (adding, updating, deleting, mirroring) are serialised by one
// store lock held from the read of the account to the save, so concurrent changes of an
// account never undo each other. Setting a password runs chpasswd under it (the new
// password and the save that records it are one step); creating and deleting OS
// accounts and listing them run outside it. The view of the OS (what the mirroring
// found) has a lock of its own, held only to read or replace it. Lock order: store
// lock, then view lock, then database lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "orvel-edge/internal/admission/admission.h"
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
  // The PAM check of the account's name and `password`, for `client` (whose share of the
  // password checks it takes; see osi/account/linux_pam.h).
  virtual AuthResult DoAuth(const User& user, std::string_view password, const osi::account::CheckClient& client) = 0;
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
  // Mirror one OS account (by name, by uid) or all of them into the database. Mirroring
  // one account that finds its name stored under another uid (renamed, given a new
  // uid, or out of the group) mirrors them all: a rename or a move is settled against
  // every member.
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
  // account is gone from the OS group, its roles followed a change of its
  // administrator status, the OS now refuses its logins, or the uid passed from one
  // account to another (the OS renamed an account, whose old name's rows go and whose
  // new name is a new account under the same uid; or gave an account a new uid, where
  // it is then stored: both uids are told). An account moves to a new uid only when the
  // OS no longer has its old one, the store holds the new one for no other account,
  // its home, GECOS and password hash are those it had, and no other account of the
  // same mirroring vanished, was renamed or moved with other entries: a name that
  // passed to another uid still in the OS (names swapped, one account renamed away and
  // another into its name), or to a uid stored for another account, or whose entries
  // are another person's (an account deleted, or renamed away, and another renamed into
  // its name with a new uid; names swapped with new uids), is a rename of each, and no
  // role passes between them. An account deleted and made again under the same uid is
  // the same account. Called after the store lock is released.
  using RightsChangedListener = std::function<void(int64_t id)>;
  virtual void SetRightsChangedListener(RightsChangedListener listener) = 0;

  // Whether the OS lets the account log in, as the latest mirroring of it found: false
  // once its logins are refused (a locked password, an expired account or password),
  // or the time that mirroring found for that has come. True for an account that no
  // mirroring has seen. Runs no tool.
  virtual bool MayLogIn(int64_t id) = 0;

  // The watch of the OS account files (osi::account::kAccountFiles), as its owner shows
  // it to the store.
  struct OsWatch {
    // Asks the owner for a complete mirroring (the store changed the OS itself).
    std::function<void()> mirror_due;
    // Whether every change made so far has been noted (NoteOsChange), none still on its
    // way from the kernel. Cheap, and safe from any thread.
    std::function<bool()> caught_up;
  };
  // While a watch is set the files are watched; nullptr: they are not (the watch stopped
  // or broke), and every read goes to the OS.
  virtual void SetOsWatch(std::shared_ptr<const OsWatch> watch) = 0;
  // A change the watch saw: until a complete mirroring that began after it has
  // ended, reads go to the OS.
  virtual void NoteOsChange() = 0;
  // When the passing of time next refuses the logins of an account the mirroring found
  // (its expiry day, its password's age), so that the watch mirrors again then;
  // nullopt when no such time lies ahead.
  virtual std::optional<std::chrono::sys_seconds> NextLoginRefusal() = 0;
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
  AuthResult DoAuth(const User& user, std::string_view password, const osi::account::CheckClient& client) override;
  [[nodiscard]] Result<osi::lockout::AccountLock> GetAccountLock() override;
  std::vector<Permission> GetPermissions() override { return base_->GetPermissions(); }
  [[nodiscard]] Status GetRole(Role& role) override { return base_->GetRole(role); }
  std::vector<Role> GetRoles() override { return base_->GetRoles(); }
  [[nodiscard]] Result<User> GetUserByID(int64_t id) override;
  [[nodiscard]] Result<User> GetUserByName(std::string_view name) override;
  std::vector<User> GetUsers() override;
  bool IsAdmin(const User& user) override ORVEL_EXCLUDES(view_mu_);
  bool IsExistRoleByName(Role& role) override { return base_->IsExistRoleByName(role); }
  bool IsLock(const User& user) override;
  [[nodiscard]] Result<bool> IsPasswordExpired(const User& user) override ORVEL_EXCLUDES(view_mu_);
  bool IsUserExist(std::string_view name) override ORVEL_EXCLUDES(view_mu_);
  [[nodiscard]] Status SyncPlatformUser(std::string_view name) override ORVEL_EXCLUDES(store_mu_, view_mu_);
  [[nodiscard]] Status SyncPlatformUserByID(int64_t id) override ORVEL_EXCLUDES(store_mu_, view_mu_);
  [[nodiscard]] Status SyncPlatformUsers() override ORVEL_EXCLUDES(store_mu_, view_mu_);
  [[nodiscard]] Status UpdateRole(Role& role) override { return base_->UpdateRole(role); }
  [[nodiscard]] Status UpdateUser(User& user, bool flag) override ORVEL_EXCLUDES(store_mu_);
  [[nodiscard]] Status ModifyUser(int64_t id, const std::function<Status(User&)>& change, bool flag) override
      ORVEL_EXCLUDES(store_mu_);
  void SetRightsChangedListener(RightsChangedListener listener) override;
  bool MayLogIn(int64_t id) override ORVEL_EXCLUDES(view_mu_);
  void SetOsWatch(std::shared_ptr<const OsWatch> watch) override ORVEL_EXCLUDES(view_mu_);
  void NoteOsChange() override ORVEL_EXCLUDES(view_mu_);
  std::optional<std::chrono::sys_seconds> NextLoginRefusal() override ORVEL_EXCLUDES(view_mu_);

  AccountBase& base() { return *base_; }
  // How many callers, in all, got the result of a mirroring that another caller ran.
  uint64_t mirror_joins() const { return mirrors_.joins(); }

 private:
  // An OS account as the mirroring last found it.
  struct OsAccount {
    std::string name;
    bool admin = false;
    bool expired = false;  // its password must be changed
    bool refused = false;  // the OS refuses its logins
    std::optional<std::chrono::sys_seconds> refused_from;
  };
  // What a read of the OS starts with: whether the store is in line with the OS (then
  // the view answers), else the count of changes noted, which the read carries.
  struct ReadStart {
    bool in_line = false;
    uint64_t changes = 0;
  };

  ReadStart StartRead() ORVEL_EXCLUDES(view_mu_);
  // With the watch caught up (asked before the lock was taken).
  bool InLineLocked(bool caught_up, std::chrono::sys_seconds now) const ORVEL_REQUIRES(view_mu_);
  // The view's account of that name; nullptr when none.
  const OsAccount* ViewByNameLocked(std::string_view name) const ORVEL_REQUIRES(view_mu_);
  // Whether a mirroring that began at `changes` comes after one that has written.
  bool StaleLocked(uint64_t changes) const ORVEL_REQUIRES(view_mu_);
  // The mirrorings proper, run once per key at a time (mirrors_).
  [[nodiscard]] Status MirrorAll(uint64_t changes) ORVEL_EXCLUDES(store_mu_, view_mu_);
  // MirrorAll, shared with the complete mirrorings in flight that began at `changes`.
  [[nodiscard]] Status MirrorAllShared(uint64_t changes) ORVEL_EXCLUDES(store_mu_, view_mu_);
  // One account's mirrorings. One that meets a name stored under another uid leaves it
  // to a complete mirroring (see TangledLocked).
  [[nodiscard]] Status MirrorByName(std::string_view name, uint64_t changes) ORVEL_EXCLUDES(store_mu_, view_mu_);
  [[nodiscard]] Status MirrorByID(int64_t id, uint64_t changes) ORVEL_EXCLUDES(store_mu_, view_mu_);
  // The uids, among those under which a name of `listed` is stored while the OS lists
  // it under another, that the OS no longer has (a lookup, run before the store lock).
  std::set<int64_t> GoneUids(const std::vector<osi::account::PlatformUser>& listed);
  // The uids of the accounts (of those stored `before` the listing) that move to the
  // uid the OS now lists their name under: each one's old uid is in `gone`, the store
  // holds the new uid for no account, and the entry listed is the one the account was
  // last mirrored from (its EntryDigest). And only when nothing else of the window
  // casts doubt on a name: no other account stored before vanished from the listing,
  // was renamed or moved with another entry; else none moves. Read before a mirroring
  // writes, so that what the store held decides, not what earlier steps left of it.
  std::set<int64_t> MovingLocked(const std::vector<osi::account::PlatformUser>& listed, const std::set<int64_t>& gone,
                                 const std::set<int64_t>& before) ORVEL_REQUIRES(store_mu_);
  // Whether the name of `os` is stored under another uid. A move, or a rename, can only
  // be told against the whole listing (MovingLocked): mirrored alone, a uid given to
  // another name might be left free in the store for an account with no claim to it,
  // or an account moved while another vanished in the same edit.
  bool TangledLocked(const osi::account::PlatformUser& os) ORVEL_REQUIRES(store_mu_);
  // The caller holds the store lock. An account stored under the name at another uid
  // moves to the OS's uid only when that uid is in `moving` (MovingLocked of what was
  // read); otherwise its rows go and the name is a new account. The account keeps the
  // entry digest of `os`. `changed` collects the ids of accounts whose roles the
  // mirroring replaced or whose rows it removed.
  [[nodiscard]] Status MirrorLocked(const osi::account::PlatformUser& os, const std::set<int64_t>& moving,
                                    std::vector<int64_t>& changed) ORVEL_REQUIRES(store_mu_);
  // Notes one account as found (nullopt: not a member) in the view; `changed` gets its
  // id when the OS has newly refused its logins.
  void ViewOneLocked(int64_t id, const std::optional<osi::account::PlatformUser>& os, uint64_t changes,
                     std::vector<int64_t>& changed) ORVEL_REQUIRES(store_mu_, view_mu_);
  void UpdateNextRefusalLocked() ORVEL_REQUIRES(view_mu_);
  // The store changed the OS itself: reads go to the OS until the watch's next complete
  // mirroring, which AskForMirror asks for once no store lock is held.
  void OsChangedHere() ORVEL_EXCLUDES(view_mu_);
  void AskForMirror() ORVEL_EXCLUDES(store_mu_, view_mu_);
  [[nodiscard]] Status UpdateUserLocked(User& user, bool flag) ORVEL_REQUIRES(store_mu_);
  [[nodiscard]] Status RemoveUserLocked(int64_t id) ORVEL_REQUIRES(store_mu_);
  // Tells the listener of each id; the caller holds no lock.
  void NotifyRightsChanged(const std::vector<int64_t>& ids);

  std::unique_ptr<osi::account::PlatformAccountMgr> pam_;
  std::unique_ptr<AccountBase> base_;
  Mutex store_mu_ ORVEL_ACQUIRED_BEFORE(view_mu_);  // the store lock: serialises every write of accounts
  std::mutex listener_mu_;  // the listener; taken alone, never with the store lock
  RightsChangedListener listener_;

  // The view of the OS.
  Mutex view_mu_;
  std::shared_ptr<const OsWatch> watch_ ORVEL_GUARDED_BY(view_mu_);  // set while the files are watched
  bool mirror_asked_ ORVEL_GUARDED_BY(view_mu_) = false;             // the store changed the OS itself
  uint64_t changes_ ORVEL_GUARDED_BY(view_mu_) = 0;  // the changes noted
  // The count of changes when the last complete mirroring began (nullopt: none ended).
  std::optional<uint64_t> listed_ ORVEL_GUARDED_BY(view_mu_);
  uint64_t written_ ORVEL_GUARDED_BY(view_mu_) = 0;  // the newest such count a mirroring wrote with
  std::map<int64_t, OsAccount> view_ ORVEL_GUARDED_BY(view_mu_);  // by uid
  std::optional<std::chrono::sys_seconds> next_refusal_ ORVEL_GUARDED_BY(view_mu_);
  // The mirrorings in flight, by what they read and the changes they began at.
  admission::SharedCalls<Status> mirrors_;
};

// The process-wide store: made on the first call (concurrent first callers wait for
// that one start-up) with the LinuxPAM back-end, the profile and the device's paths.
AccountDb& GetAccountSourceDb();

}  // namespace orvel::edge::account
