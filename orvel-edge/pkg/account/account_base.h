// AccountBase: the account database "account.db" (SQLite): its tables, the catalogue of
// permissions and roles rebuilt at every start (from the profile and the permission
// files in "permissions.d"), the role and permission operations, and the row-level
// reads and writes of accounts that the account store (account_db.h) builds on.
//
//   auto base = AccountBase::Open(RootPath(kAccountDbPath));
//   if (!base) log.Fatal(...);
//   (*base)->ReloadPermissions(profile.authentication.acccontDb);
//   (*base)->LoadPermissionFiles(RootPath(kPermissionsDir));
//   (*base)->ReloadRoles(profile.authentication.acccontDb);
//
// Foreign keys are declared, never enforced: a link whose target row is missing is
// ignored when read (deleting every permission at start relies on it). Points in time
// are stored in the text form of sqlite/time.h.
//
// Thread safety: every public operation is safe from any thread. One connection serves
// the process, guarded by the database lock for the length of one operation, so each
// multi-statement write (a role with its links, an account with its links and tokens)
// is one transaction that no reader sees half done. The *Locked row helpers are for the
// account store, which calls them inside WithDb.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/internal/sqlite/sqlite.h"
#include "orvel-edge/pkg/account/records.h"
#include "orvel-edge/pkg/edgef/profile.h"

namespace orvel::edge::account {

// Resolve through RootPath.
inline constexpr std::string_view kAccountDbPath = "/var/lib/orvel-edge/data/account/account.db";
inline constexpr std::string_view kPermissionsDir = "/var/lib/orvel-edge/data/permissions.d";

inline const Error ErrInvalidPermission = Error::New("invalid permission");
inline const Error ErrRecordNotFound = Error::New("record not found");

class AccountBase {
 public:
  // Opens (creating when missing) the file, creates what is missing of the schema, and
  // gives the file mode 0600.
  [[nodiscard]] static Result<std::unique_ptr<AccountBase>> Open(const std::string& path);

  // Start-up steps, in the order the store runs them.
  void Reset();  // for a new file only
  [[nodiscard]] Status ReloadPermissions(const edgef::AcccontDb& profile);
  void LoadPermissionFiles(const std::string& dir);
  [[nodiscard]] Status ReloadRoles(const edgef::AcccontDb& profile);
  // Gives every API-token record without an id (written before tokens carried one) a
  // fresh id (NewApiTokenID), so that a request acting with it is known by its record.
  [[nodiscard]] Status IdentifyApiTokens();

  // Role and permission operations.
  [[nodiscard]] Status AddRole(Role& role);
  [[nodiscard]] Status DeleteRole(const Role& role);  // always succeeds
  std::vector<Permission> GetPermissions();
  [[nodiscard]] Status GetRole(Role& role);
  std::vector<Role> GetRoles();
  bool IsExistRoleByName(Role& role);
  [[nodiscard]] Status UpdateRole(Role& role);

  // Runs `fn` with the connection under the database lock.
  template <class Fn>
  auto WithDb(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(*db_);
  }

  // Row helpers for the account store; the caller holds the database lock (WithDb).
  [[nodiscard]] static Result<User> ReadUserByIDLocked(sqlite::Sqlite& db, int64_t id);
  [[nodiscard]] static Result<User> ReadUserByNameLocked(sqlite::Sqlite& db, std::string_view name);
  [[nodiscard]] static Result<std::vector<User>> ReadUsersLocked(sqlite::Sqlite& db);
  [[nodiscard]] static Result<bool> RoleExistsLocked(sqlite::Sqlite& db, int64_t id);
  [[nodiscard]] static Status GetRoleLocked(sqlite::Sqlite& db, Role& role);
  // The users row (upsert: created_at kept unless the record carries one, updated_at
  // now), its user_roles rows and, when `with_tokens`, its api_tokens rows, replacing
  // what was linked before. No transaction of its own.
  [[nodiscard]] static Status WriteUserLocked(sqlite::Sqlite& db, const User& user, bool with_tokens);
  // The digest of the OS entries the account was last mirrored from
  // (osi::account::PlatformUser::EntryDigest): "" when none was stored (a row written
  // before digests were kept, or by a back-end that has none); ErrRecordNotFound. Only
  // the mirroring reads and writes it: account reads and WriteUserLocked leave it alone.
  [[nodiscard]] static Result<std::string> ReadEntryDigestLocked(sqlite::Sqlite& db, int64_t id);
  [[nodiscard]] static Status WriteEntryDigestLocked(sqlite::Sqlite& db, int64_t id, std::string_view digest);
  // Deletes the users row and its role links and disowns its API tokens. No
  // transaction of its own.
  [[nodiscard]] static Status RemoveUserRowsLocked(sqlite::Sqlite& db, int64_t id);

 private:
  explicit AccountBase(std::unique_ptr<sqlite::Sqlite> db) : db_(std::move(db)) {}
  [[nodiscard]] static Status MapPermissionsLocked(sqlite::Sqlite& db, Role& role);
  [[nodiscard]] static Status UpdateRoleLocked(sqlite::Sqlite& db, Role& role);
  [[nodiscard]] Status MergePermissionFile(const std::string& path, const std::string& text);

  std::mutex mu_;  // the database lock
  std::unique_ptr<sqlite::Sqlite> db_;
};

}  // namespace orvel::edge::account
