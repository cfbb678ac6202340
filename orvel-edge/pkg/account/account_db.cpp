#include "orvel-edge/pkg/account/account_db.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/root.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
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

std::chrono::sys_seconds NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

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

AuthResult AccountLinuxDb::DoAuth(const User& user, std::string_view password,
                                  const osi::account::CheckClient& client) {
  return pam_->Auth(NameOf(user), password, client);
}

bool AccountLinuxDb::IsLock(const User& user) { return osi::lockout::IsLock(NameOf(user)); }

Result<osi::lockout::AccountLock> AccountLinuxDb::GetAccountLock() {
  std::vector<std::string> names;
  for (const User& u : GetUsers()) names.push_back(NameOf(u));
  return osi::lockout::GetAccountLock(names);
}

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

// ---- the view of the OS ----

bool AccountLinuxDb::InLineLocked(bool caught_up, std::chrono::sys_seconds now) const {
  return watch_ && caught_up && listed_ == changes_ && (!next_refusal_ || now < *next_refusal_);
}

AccountLinuxDb::ReadStart AccountLinuxDb::StartRead() {
  std::shared_ptr<const OsWatch> watch;
  {
    MutexLock lock(view_mu_);
    watch = watch_;
  }
  // Asked before the count of changes is read: a change the watch had not taken in then
  // is either still waiting (not caught up) or noted by now.
  const bool caught_up = watch && watch->caught_up && watch->caught_up();
  MutexLock lock(view_mu_);
  return {InLineLocked(caught_up, NowSeconds()), changes_};
}

const AccountLinuxDb::OsAccount* AccountLinuxDb::ViewByNameLocked(std::string_view name) const {
  for (const auto& [uid, account] : view_) {
    if (account.name == name) return &account;
  }
  return nullptr;
}

bool AccountLinuxDb::StaleLocked(uint64_t changes) const { return changes < written_; }

void AccountLinuxDb::ViewOneLocked(int64_t id, const std::optional<osi::account::PlatformUser>& os, uint64_t changes,
                                   std::vector<int64_t>& changed) {
  written_ = std::max(written_, changes);
  if (!os) {
    view_.erase(id);
  } else {
    // A name is one account's: under another uid it is what the OS held before the
    // account's uid changed.
    std::erase_if(view_, [&](const auto& entry) { return entry.first != id && entry.second.name == os->Name; });
    const bool was_refused = view_.contains(id) && view_[id].refused;
    view_[id] = OsAccount{.name = os->Name,
                          .admin = os->IsAdmin,
                          .expired = os->IsExpired,
                          .refused = os->LoginRefused,
                          .refused_from = os->LoginRefusedFrom};
    if (os->LoginRefused && !was_refused) changed.push_back(id);
  }
  UpdateNextRefusalLocked();
}

void AccountLinuxDb::UpdateNextRefusalLocked() {
  next_refusal_.reset();
  for (const auto& [uid, account] : view_) {
    if (account.refused_from && (!next_refusal_ || *account.refused_from < *next_refusal_)) {
      next_refusal_ = account.refused_from;
    }
  }
}

bool AccountLinuxDb::MayLogIn(int64_t id) {
  MutexLock lock(view_mu_);
  auto it = view_.find(id);
  if (it == view_.end()) return true;
  const OsAccount& a = it->second;
  return !a.refused && !(a.refused_from && NowSeconds() >= *a.refused_from);
}

void AccountLinuxDb::SetOsWatch(std::shared_ptr<const OsWatch> watch) {
  MutexLock lock(view_mu_);
  watch_ = std::move(watch);
}

void AccountLinuxDb::NoteOsChange() {
  MutexLock lock(view_mu_);
  ++changes_;
}

std::optional<std::chrono::sys_seconds> AccountLinuxDb::NextLoginRefusal() {
  MutexLock lock(view_mu_);
  return next_refusal_;
}

void AccountLinuxDb::OsChangedHere() {
  MutexLock lock(view_mu_);
  ++changes_;
  mirror_asked_ = true;
}

void AccountLinuxDb::AskForMirror() {
  std::shared_ptr<const OsWatch> watch;
  {
    MutexLock lock(view_mu_);
    if (!mirror_asked_) return;
    mirror_asked_ = false;
    watch = watch_;
  }
  if (watch && watch->mirror_due) watch->mirror_due();
}

bool AccountLinuxDb::IsAdmin(const User& user) {
  if (StartRead().in_line) {
    MutexLock lock(view_mu_);
    const OsAccount* a = ViewByNameLocked(NameOf(user));
    return a != nullptr && a->admin;
  }
  return pam_->IsAdmin(NameOf(user));
}

Result<bool> AccountLinuxDb::IsPasswordExpired(const User& user) {
  if (StartRead().in_line) {
    MutexLock lock(view_mu_);
    const OsAccount* a = ViewByNameLocked(NameOf(user));
    return a != nullptr && a->expired;
  }
  return pam_->IsExpired(NameOf(user));
}

bool AccountLinuxDb::IsUserExist(std::string_view name) {
  if (StartRead().in_line) {
    MutexLock lock(view_mu_);
    return ViewByNameLocked(name) != nullptr;
  }
  return pam_->IsExist(name);
}

// ---- mirroring ----

std::set<int64_t> AccountLinuxDb::GoneUids(const std::vector<osi::account::PlatformUser>& listed) {
  std::set<int64_t> listed_uids;
  for (const osi::account::PlatformUser& os : listed) listed_uids.insert(os.Uid);
  std::set<int64_t> gone;
  for (const osi::account::PlatformUser& os : listed) {
    auto stored = GetUserByName(os.Name);
    if (!stored || stored->ID == os.Uid || listed_uids.contains(stored->ID)) continue;
    if (!pam_->HasUid(stored->ID)) gone.insert(stored->ID);
  }
  return gone;
}

std::set<int64_t> AccountLinuxDb::MovingLocked(const std::vector<osi::account::PlatformUser>& listed,
                                               const std::set<int64_t>& gone, const std::set<int64_t>& before) {
  std::map<std::string_view, const osi::account::PlatformUser*> by_name;
  for (const osi::account::PlatformUser& os : listed) by_name.emplace(os.Name, &os);
  std::set<int64_t> moving;
  // Whether anything in the window says that a name may now be another person's.
  bool doubt = false;
  base_->WithDb([&](Sqlite& db) {
    auto stored = AccountBase::ReadUsersLocked(db);
    if (!stored) {
      doubt = true;
      return;
    }
    for (const User& u : *stored) {
      if (!before.contains(u.ID)) continue;
      const auto it = by_name.find(NameOf(u));
      if (it != by_name.end() && it->second->Uid == u.ID) continue;  // as it was
      // Vanished (deleted, renamed away, out of the group), or its name is at another
      // uid: a move only when its old uid is gone, the new one was no other account's
      // (else the name came to it by a rename, whatever became of the old uid) and the
      // entry is the one the account was mirrored from.
      if (it == by_name.end() || !gone.contains(u.ID)) {
        doubt = true;
        continue;
      }
      const osi::account::PlatformUser& os = *it->second;
      auto holder = AccountBase::ReadUserByIDLocked(db, os.Uid);
      auto digest = AccountBase::ReadEntryDigestLocked(db, u.ID);
      if (holder || !holder.error().Is(ErrRecordNotFound) || !digest || digest->empty() || *digest != os.EntryDigest) {
        doubt = true;
        continue;
      }
      moving.insert(u.ID);
    }
  });
  // One doubt takes every move of the window: a name whose entry was kept may still be
  // the one another account was renamed into, its entry copied along.
  if (doubt) return {};
  return moving;
}

bool AccountLinuxDb::TangledLocked(const osi::account::PlatformUser& os) {
  auto stored = base_->WithDb([&](Sqlite& db) { return AccountBase::ReadUserByNameLocked(db, os.Name); });
  return stored && stored->ID != os.Uid;
}

Status AccountLinuxDb::MirrorLocked(const osi::account::PlatformUser& os, const std::set<int64_t>& moving,
                                    std::vector<int64_t>& changed) {
  auto stored = base_->WithDb([&](Sqlite& db) { return AccountBase::ReadUserByNameLocked(db, os.Name); });
  if (!stored && !stored.error().Is(ErrRecordNotFound)) return Fail(stored.error());
  // The name is stored under another uid that does not move here: the name passed to
  // this uid by renames (a swap, one account renamed away and another into its name,
  // or so it may be: MovingLocked doubted), and the stored account is another person's. Nothing of it passes here,
  // whichever of the two is mirrored first: its rows go, and the name is a new account
  // under this uid. An account moves only from a uid the OS no longer has, only onto a
  // uid the store held for no one, and only with the entries it had (MovingLocked).
  std::optional<int64_t> renamed_away;
  if (stored && stored->ID != os.Uid && !moving.contains(stored->ID)) {
    renamed_away = stored->ID;
    stored = Fail(ErrRecordNotFound);
  }
  // Another account stored under this uid is not this one (accounts follow their name):
  // the OS renamed it, or gave its uid to another. It goes, as a removed member does, so
  // that nothing issued to it passes to the account mirrored now.
  auto holder = base_->WithDb([&](Sqlite& db) { return AccountBase::ReadUserByIDLocked(db, os.Uid); });
  if (!holder && !holder.error().Is(ErrRecordNotFound)) return Fail(holder.error());
  const bool uid_taken = holder && NameOf(*holder) != os.Name;
  auto admin_roles = [&] {
    std::vector<Role> roles;
    if (os.IsAdmin) {
      // Linked even when the profile lacks role 1: the link is then ignored when read.
      Role admin;
      admin.ID = kAdminRoleID;
      (void)base_->GetRole(admin);
      roles.push_back(std::move(admin));
    }
    return roles;
  };
  if (!stored) {
    User u;
    u.ID = os.Uid;
    u.Name = os.Name;
    u.Roles = admin_roles();
    if (os.IsExpired) {
      u.Flag = std::string(kFlagPasswordMustChange);
    } else {
      u.ChangedPasswordAt = OsChangeTime(os);
    }
    Status st = base_->WithDb([&](Sqlite& db) -> Status {
      Transaction tx(db);
      if (!tx.ok()) return Fail(tx.error());
      if (renamed_away) {
        if (auto r = AccountBase::RemoveUserRowsLocked(db, *renamed_away); !r) return r;
      }
      if (uid_taken) {
        if (auto r = AccountBase::RemoveUserRowsLocked(db, os.Uid); !r) return r;
      }
      if (auto w = AccountBase::WriteUserLocked(db, u, /*with_tokens=*/false); !w) return w;
      if (auto w = AccountBase::WriteEntryDigestLocked(db, u.ID, os.EntryDigest); !w) return w;
      return tx.Commit();
    });
    if (!st) DbLog().Warn("create platform user failed, err: {}\n", st.error());
    if (st && renamed_away) changed.push_back(*renamed_away);
    if (st && uid_taken) changed.push_back(os.Uid);
    return st;
  }
  if (stored->ID != os.Uid) {
    // The OS gave the account another uid (its old one is gone, the new one was no
    // other account's, its entries are those it had), and its id is its uid:
    // it moves there with its name, roles, flag and dates. What was issued to the old
    // uid (sessions, API tokens, which name their owner by uid) ends: its token records
    // lose their owner.
    User moved = std::move(*stored);
    const int64_t old_id = moved.ID;
    moved.ID = os.Uid;
    moved.Tokens.clear();
    if (moved.HoldsAdminRole() != os.IsAdmin) moved.Roles = admin_roles();
    Status st = base_->WithDb([&](Sqlite& db) -> Status {
      Transaction tx(db);
      if (!tx.ok()) return Fail(tx.error());
      if (auto r = AccountBase::RemoveUserRowsLocked(db, old_id); !r) return r;
      if (uid_taken) {
        if (auto r = AccountBase::RemoveUserRowsLocked(db, os.Uid); !r) return r;
      }
      if (auto w = AccountBase::WriteUserLocked(db, moved, /*with_tokens=*/false); !w) return w;
      if (auto w = AccountBase::WriteEntryDigestLocked(db, moved.ID, os.EntryDigest); !w) return w;
      return tx.Commit();
    });
    if (!st) {
      DbLog().Warn("failed to move platform user {} from uid {} to {}: {}", os.Name, old_id, os.Uid, st.error());
      return st;
    }
    changed.push_back(old_id);
    changed.push_back(os.Uid);
    return st;
  }
  // The same account, whatever else its entries now say (a new password, home or
  // GECOS; an account deleted and made again with its uid): kept as the mark that a
  // later move of its name to another uid is checked against.
  Status noted = base_->WithDb([&](Sqlite& db) -> Status {
    auto digest = AccountBase::ReadEntryDigestLocked(db, os.Uid);
    if (!digest) return Fail(digest.error());
    if (*digest == os.EntryDigest) return {};
    return AccountBase::WriteEntryDigestLocked(db, os.Uid, os.EntryDigest);
  });
  if (!noted) DbLog().Warn("failed to note the entries of platform user {}: {}", os.Name, noted.error());
  // Only the administrator status follows the OS; name, flag and change date stay.
  if (stored->HoldsAdminRole() == os.IsAdmin) return noted;
  stored->Roles = admin_roles();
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
  const ReadStart start = StartRead();
  if (start.in_line) return {};
  return MirrorAllShared(start.changes);
}

Status AccountLinuxDb::MirrorAllShared(uint64_t changes) {
  return mirrors_.Do(fmt::format("*@{}", changes), [&] { return MirrorAll(changes); });
}

Status AccountLinuxDb::MirrorAll(uint64_t changes) {
  // Accounts stored before the listing began: only these may be removed for missing
  // from it, so an account added while the OS tools ran is not taken for a stale one.
  std::set<int64_t> before;
  {
    MutexLock lock(store_mu_);
    for (const User& u : GetUsers()) before.insert(u.ID);
  }
  auto listed = pam_->GetAllUsers();
  if (!listed) return Fail(listed.error());
  // Against the whole listing: a name that moved to another uid of it is a rename.
  const std::set<int64_t> gone = GoneUids(*listed);
  std::vector<int64_t> changed;
  {
    MutexLock lock(store_mu_);
    {
      MutexLock view(view_mu_);
      // A mirroring that began after a later change has written already.
      if (StaleLocked(changes)) return {};
    }
    // Before the first write: a uid that an earlier step of this loop frees was still
    // another account's.
    const std::set<int64_t> moving = MovingLocked(*listed, gone, before);
    std::set<std::string> names;
    for (const osi::account::PlatformUser& os : *listed) {
      names.insert(os.Name);
      (void)MirrorLocked(os, moving, changed);
    }
    for (const User& u : GetUsers()) {
      if (!u.Name || names.contains(*u.Name) || !before.contains(u.ID)) continue;
      if (auto st = RemoveUserLocked(u.ID); !st) {
        DbLog().Warn("failed to delete platform user {} from db: {}", *u.Name, st.error());
        continue;
      }
      changed.push_back(u.ID);
    }
    MutexLock view(view_mu_);
    written_ = std::max(written_, changes);
    std::map<int64_t, OsAccount> old = std::move(view_);
    view_.clear();
    for (const osi::account::PlatformUser& os : *listed) {
      if (old.contains(os.Uid)) view_[os.Uid] = old[os.Uid];
      ViewOneLocked(os.Uid, os, changes, changed);
    }
    UpdateNextRefusalLocked();  // also when the group has no member left
    listed_ = changes;
  }
  NotifyRightsChanged(changed);
  return {};
}

Status AccountLinuxDb::SyncPlatformUser(std::string_view name) {
  const ReadStart start = StartRead();
  if (start.in_line) {
    bool known = false;
    {
      MutexLock lock(view_mu_);
      known = ViewByNameLocked(name) != nullptr;
    }
    if (!known) return Fail(Errorf("user {} not found", name));
    if (GetUserByName(name)) return {};
  }
  std::string key = fmt::format("name:{}@{}", start.changes, name);
  return mirrors_.Do(key, [&] { return MirrorByName(name, start.changes); });
}

Status AccountLinuxDb::MirrorByName(std::string_view name, uint64_t changes) {
  auto os = pam_->GetUser(name);
  if (!os && os.error().Is(cmdutils::ErrToolsBusy)) return Fail(os.error());
  // Of an account stored under the name that the group no longer lists: whether the OS
  // no longer has its uid at all.
  bool uid_gone = false;
  if (!os) {
    if (auto stored = GetUserByName(name); stored && !pam_->HasUid(stored->ID)) uid_gone = true;
  }
  bool tangled = false;
  std::vector<int64_t> changed;
  Status st = [&]() -> Status {
    MutexLock lock(store_mu_);
    {
      MutexLock view(view_mu_);
      if (StaleLocked(changes)) {
        if (ViewByNameLocked(name) != nullptr) return {};
        return Fail(Errorf("user {} not found", name));
      }
    }
    if (os) {
      if (TangledLocked(*os)) {
        tangled = true;
        return {};
      }
      Status mirrored = MirrorLocked(*os, {}, changed);
      MutexLock view(view_mu_);
      ViewOneLocked(os->Uid, *os, changes, changed);
      return mirrored;
    }
    auto stored = GetUserByName(name);
    if (stored) {
      // The OS still has the uid, under another name or out of the group: removing its
      // rows here could free it for an account that has no claim to it.
      if (!uid_gone) {
        tangled = true;
        return {};
      }
      if (auto removed = RemoveUserLocked(stored->ID); !removed) return removed;
      changed.push_back(stored->ID);
      MutexLock view(view_mu_);
      ViewOneLocked(stored->ID, std::nullopt, changes, changed);
    }
    return Fail(os.error());
  }();
  NotifyRightsChanged(changed);
  if (tangled) {
    if (auto all = MirrorAllShared(changes); !all) return all;
    if (!os) return Fail(os.error());
  }
  return st;
}

Status AccountLinuxDb::SyncPlatformUserByID(int64_t id) {
  const ReadStart start = StartRead();
  if (start.in_line) {
    bool known = false;
    {
      MutexLock lock(view_mu_);
      known = view_.contains(id);
    }
    if (!known) return Fail(Errorf("user {} not found", id));
    if (GetUserByID(id)) return {};
  }
  return mirrors_.Do(fmt::format("uid:{}@{}", start.changes, id), [&] { return MirrorByID(id, start.changes); });
}

Status AccountLinuxDb::MirrorByID(int64_t id, uint64_t changes) {
  auto os = pam_->GetUserByUid(id);
  if (!os) return Fail(os.error());
  // No member has the uid: when the OS has no account of that uid at all, the account
  // stored under it may still be a member, under another uid the OS gave it. Whether it
  // moves there is for a complete mirroring to settle, rather than it being taken for
  // gone here (and coming back later as a new account without its roles).
  bool tangled = false;
  if (!*os) {
    if (auto stored = GetUserByID(id); stored && stored->Name && !pam_->HasUid(id)) {
      auto by_name = pam_->GetUser(*stored->Name);
      if (!by_name && by_name.error().Is(cmdutils::ErrToolsBusy)) return Fail(by_name.error());
      tangled = by_name && by_name->Uid != id;
    }
  }
  std::vector<int64_t> changed;
  Status st = [&]() -> Status {
    MutexLock lock(store_mu_);
    {
      MutexLock view(view_mu_);
      if (StaleLocked(changes)) {
        if (view_.contains(id)) return {};
        return Fail(Errorf("user {} not found", id));
      }
    }
    if (*os) {
      if (TangledLocked(**os)) {
        tangled = true;
        return {};
      }
      Status mirrored = MirrorLocked(**os, {}, changed);
      MutexLock view(view_mu_);
      ViewOneLocked(id, *os, changes, changed);
      return mirrored;
    }
    if (tangled) return {};
    if (GetUserByID(id)) {
      if (auto removed = RemoveUserLocked(id); !removed) return removed;
      changed.push_back(id);
    }
    {
      MutexLock view(view_mu_);
      ViewOneLocked(id, std::nullopt, changes, changed);
    }
    return Fail(Errorf("user {} not found", id));
  }();
  NotifyRightsChanged(changed);
  if (tangled) {
    if (auto all = MirrorAllShared(changes); !all) return all;
    if (!*os) return Fail(Errorf("user {} not found", id));
  }
  return st;
}

// ---- changes ----

Status AccountLinuxDb::AddUser(User& user) {
  for (const Role& r : user.Roles) {
    if (r.ID == kAdminRoleID) return Fail(ErrProhibitAdmin);
    auto exists = base_->WithDb([&](Sqlite& db) { return AccountBase::RoleExistsLocked(db, r.ID); });
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(ErrInvalidRole);
  }
  auto os = pam_->CreateUser(NameOf(user), user.Password.value_or(""), /*nologin=*/true);
  if (!os) return Fail(os.error());
  OsChangedHere();
  AskForMirror();
  user.ID = os->Uid;
  user.ChangedPasswordAt = OsChangeTime(*os);
  MutexLock lock(store_mu_);
  return base_->WithDb([&](Sqlite& db) -> Status {
    Transaction tx(db);
    if (!tx.ok()) return Fail(tx.error());
    if (auto st = AccountBase::RemoveUserRowsLocked(db, user.ID); !st) return st;
    if (auto st = AccountBase::WriteUserLocked(db, user, /*with_tokens=*/true); !st) return st;
    if (auto st = AccountBase::WriteEntryDigestLocked(db, user.ID, os->EntryDigest); !st) return st;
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
    OsChangedHere();
  }
  return base_->WithDb([&](Sqlite& db) -> Status {
    Transaction tx(db);
    if (!tx.ok()) return Fail(tx.error());
    if (auto st = AccountBase::WriteUserLocked(db, user, /*with_tokens=*/true); !st) return st;
    return tx.Commit();
  });
}

Status AccountLinuxDb::UpdateUser(User& user, bool flag) {
  Status st;
  {
    MutexLock lock(store_mu_);
    st = UpdateUserLocked(user, flag);
  }
  AskForMirror();
  return st;
}

Status AccountLinuxDb::ModifyUser(int64_t id, const std::function<Status(User&)>& change, bool flag) {
  Status st = [&]() -> Status {
    MutexLock lock(store_mu_);
    auto user = GetUserByID(id);
    if (!user) return Fail(user.error());
    if (auto changed = change(*user); !changed) return changed;
    return UpdateUserLocked(*user, flag);
  }();
  AskForMirror();
  return st;
}

Status AccountLinuxDb::DeleteUser(const User& user) {
  const std::string name = NameOf(user);
  Status deleted = pam_->DeleteUser(name);
  if (!deleted && pam_->HasAccount(name)) return deleted;
  OsChangedHere();
  {
    MutexLock lock(store_mu_);
    (void)RemoveUserLocked(user.ID);
    MutexLock view(view_mu_);
    view_.erase(user.ID);
    UpdateNextRefusalLocked();
  }
  AskForMirror();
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
