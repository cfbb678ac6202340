/*
 * Keeps users, roles, permissions and API tokens in one SQLite file and rebuilds in-memory objects
 * from its rows. Open first brings the tables up to the columns the TableDef constants list. After
 * that, methods either take mu_ and work on db_, or, when their name ends in Locked, work on the
 * database they are handed and take no lock themselves. Permissions must be stored before roles,
 * because a role may only name stored permission ids: ReloadPermissions comes first, then
 * LoadPermissionFiles merges extra entries, then ReloadRoles builds on the result. Writes replace
 * whole link sets, so callers pass complete lists.
 */
#include "orvel-edge/pkg/account/account_base.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/fs.h"
#include "common/jsonread.h"
#include "common/jsonwrite.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::account {
namespace {

namespace fs = std::filesystem;
using sqlite::ColumnKind;
using sqlite::Sqlite;
using sqlite::Statement;
using sqlite::Transaction;

// Built on the first call, so it does not depend on the order in which static objects are
// initialised.
const edgef::Logger& BaseLog() {
  static const edgef::Logger log("accountdb");
  return log;
}

// A new column has to be entered twice: in `create` for files that lack the table, and in
// `columns` so that Migrate adds it to a table that already exists.
struct TableDef {
  const char* name;
  const char* create;
  std::vector<std::pair<const char*, const char*>> columns;  // name, type
};

// entry_digest is absent from kUserColumns and from the upsert in WriteUserLocked. Saving a user
// therefore leaves it as it was; ReadEntryDigestLocked and WriteEntryDigestLocked are the way to
// it.
const TableDef kUsers{
    "users",
    "CREATE TABLE IF NOT EXISTS `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text NOT NULL UNIQUE,"
    "`created_at` datetime,`updated_at` datetime,`changed_password_at` datetime,"
    "`remind_password_expired_after` datetime,`flag` text,`entry_digest` text)",
    {{"id", "integer"},
     {"name", "text"},
     {"created_at", "datetime"},
     {"updated_at", "datetime"},
     {"changed_password_at", "datetime"},
     {"remind_password_expired_after", "datetime"},
     {"flag", "text"},
     {"entry_digest", "text"}}};
const TableDef kRoles{"roles",
                      "CREATE TABLE IF NOT EXISTS `roles` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
                      "`updated_at` datetime,`name` text NOT NULL UNIQUE,`description` text)",
                      {{"id", "integer"},
                       {"created_at", "datetime"},
                       {"updated_at", "datetime"},
                       {"name", "text"},
                       {"description", "text"}}};
const TableDef kPermissions{"permissions",
                            "CREATE TABLE IF NOT EXISTS `permissions` (`id` text NOT NULL,`name` text NOT NULL,"
                            "`admin_only` numeric NOT NULL,`urls` text NOT NULL,PRIMARY KEY (`id`))",
                            {{"id", "text"}, {"name", "text"}, {"admin_only", "numeric"}, {"urls", "text"}}};
// Two statements in one text, the table and its index. SQLite lets a text primary key hold NULL,
// which is why IdentifyApiTokens looks for NULL ids as well as empty ones.
const TableDef kApiTokens{
    "api_tokens",
    "CREATE TABLE IF NOT EXISTS `api_tokens` (`id` text,`user_id` integer,`name` text,`permissions` text,"
    "`created_at` text,`expires_at` text,PRIMARY KEY (`id`),"
    "CONSTRAINT `fk_users_tokens` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`));"
    "CREATE INDEX IF NOT EXISTS `idx_api_tokens_user_id` ON `api_tokens`(`user_id`)",
    {{"id", "text"},
     {"user_id", "integer"},
     {"name", "text"},
     {"permissions", "text"},
     {"created_at", "text"},
     {"expires_at", "text"}}};
// The paired key allows one row per user and role; the INSERT OR IGNORE in WriteUserLocked relies
// on it to drop repeats.
const TableDef kUserRoles{"user_roles",
                          "CREATE TABLE IF NOT EXISTS `user_roles` (`user_id` integer,`role_id` integer,"
                          "PRIMARY KEY (`user_id`,`role_id`),"
                          "CONSTRAINT `fk_user_roles_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`),"
                          "CONSTRAINT `fk_user_roles_role` FOREIGN KEY (`role_id`) REFERENCES `roles`(`id`))",
                          {{"user_id", "integer"}, {"role_id", "integer"}}};
const TableDef kRolePermissions{
    "role_permissions",
    "CREATE TABLE IF NOT EXISTS `role_permissions` (`role_id` integer,`permission_id` text,"
    "PRIMARY KEY (`role_id`,`permission_id`),"
    "CONSTRAINT `fk_role_permissions_role` FOREIGN KEY (`role_id`) REFERENCES `roles`(`id`),"
    "CONSTRAINT `fk_role_permissions_permission` FOREIGN KEY (`permission_id`) REFERENCES `permissions`(`id`))",
    {{"role_id", "integer"}, {"permission_id", "text"}}};

// Creates the table when missing and adds the columns it lacks.
Status Migrate(Sqlite& db, const TableDef& t) {
  // Has to come first: table_info yields no rows for a table that does not exist, and ALTER TABLE
  // would then fail.
  if (auto st = db.Exec(t.create); !st) return st;
  auto info = db.Prepare(fmt::format("PRAGMA table_info(`{}`)", t.name));
  if (!info) return Fail(info.error());
  std::set<std::string> have;
  for (;;) {
    auto row = info->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    // Column 1 of table_info is the column name; column 0 is its position.
    have.insert(info->ColumnText(1));
  }
  // Added columns get a type only, without NOT NULL, UNIQUE or a default, so rows already there
  // hold NULL in them. A users table without entry_digest gets "ALTER TABLE `users` ADD COLUMN
  // `entry_digest` text", and ReadEntryDigestLocked then gives "" for its old rows.
  for (const auto& [column, type] : t.columns) {
    if (have.contains(column)) continue;
    if (auto st = db.Exec(fmt::format("ALTER TABLE `{}` ADD COLUMN `{}` {}", t.name, column, type)); !st) return st;
  }
  return {};
}

// Keeps NULL apart from an empty text, which ColumnText alone would not tell the caller.
std::optional<std::string> OptText(const Statement& st, int col) {
  if (st.ColumnType(col) == ColumnKind::kNull) return std::nullopt;
  return st.ColumnText(col);
}

std::optional<Time> OptTime(const Statement& st, int col) {
  if (st.ColumnType(col) == ColumnKind::kNull) return std::nullopt;
  return sqlite::ParseTime(st.ColumnText(col));
}

// Keeps an absent time absent instead of turning it into text, so that COALESCE in the role and
// user writes can fall back to the stored or current time.
std::optional<std::string> TimeParam(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return sqlite::TimeText(*t);
}

// Starts from an explicit object because a default json value is null; an empty map thus stays an
// object. Paths come from a sorted map, so equal maps give equal input to the writer.
std::string UrlsText(const std::map<std::string, std::string>& urls) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [path, grant] : urls) j[path] = grant;
  return JsonMarshal(j);
}

// The stored URL map. A member that is not a text ends the read with what was read.
Result<std::map<std::string, std::string>> ParseUrls(std::string_view text) {
  std::map<std::string, std::string> urls;
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  // A stored JSON null counts as no URLs, not as an error.
  if (doc->is_null()) return urls;
  if (!doc->is_object()) return Fail(ValueReadError(JsonTypeName(*doc), ValueKind::kTextMap));
  for (const auto& [path, grant] : doc->items()) {
    // One member that is not a text fails the call: {"/a":"r","/b":1} returns the error for /b,
    // and the caller gets no map.
    if (!grant.is_string()) return Fail(ValueReadError(JsonTypeName(grant), ValueKind::kText));
    urls[path] = grant.get<std::string>();
  }
  return urls;
}

// A plain INSERT, so an id that is already stored breaks the primary key and comes back as an
// error. ReloadPermissions ignores that error, and this is how the first of two equal ids wins.
Status InsertPermission(Sqlite& db, const edgef::DefaultPermission& p) {
  return db.Run("INSERT INTO permissions (id, name, admin_only, urls) VALUES (?, ?, ?, ?)", p.id, p.name,
                int64_t{p.adminOnly ? 1 : 0}, UrlsText(p.urls));
}

// Reads by position: id, created_at, updated_at, name, description. The selects in GetRoleLocked
// and IsExistRoleByName must keep that order. Permissions and users of the role are not touched.
Status ReadRoleRow(Statement& st, Role& role) {
  role.ID = st.ColumnInt64(0);
  role.CreatedAt = OptTime(st, 1);
  role.UpdatedAt = OptTime(st, 2);
  role.Name = st.ColumnText(3);
  role.Description = OptText(st, 4);
  return {};
}

// ReadUserRows reads these by index, so a change in the order here needs the same change there.
// Callers append their own WHERE and ORDER BY.
constexpr std::string_view kUserColumns =
    "SELECT id, name, changed_password_at, flag, created_at, remind_password_expired_after FROM users";

// The account rows that `st` (kUserColumns ...) selects, each filled.
Result<std::vector<User>> ReadUserRows(Sqlite& db, Statement& st) {
  // The account rows are read to the end before any per-user query runs; roles and tokens are
  // filled in by the second loop.
  std::vector<User> users;
  for (;;) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    User u;
    u.ID = st.ColumnInt64(0);
    u.Name = OptText(st, 1);
    u.ChangedPasswordAt = OptTime(st, 2);
    u.Flag = st.ColumnText(3);
    u.CreatedAt = OptTime(st, 4);
    u.RemindPasswordExpiredAfter = OptTime(st, 5);
    users.push_back(std::move(u));
  }
  for (User& u : users) {
    // The join skips links whose role row is gone. DeleteRole leaves user_roles alone, and without
    // the join such a link would make GetRoleLocked return ErrRecordNotFound and fail the read of
    // all users.
    auto roles = db.Prepare(
        "SELECT r.id FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ? ORDER BY r.id");
    if (!roles) return Fail(roles.error());
    roles->Bind(1, u.ID);
    std::vector<int64_t> ids;
    for (;;) {
      auto row = roles->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      ids.push_back(roles->ColumnInt64(0));
    }
    for (int64_t id : ids) {
      Role r;
      r.ID = id;
      if (auto st2 = AccountBase::GetRoleLocked(db, r); !st2) return Fail(st2.error());
      u.Roles.push_back(std::move(r));
    }
    // WriteUserLocked deletes and reinserts tokens in list order, and new rowids normally grow, so
    // ordering by rowid gives the list back in the order it was saved.
    auto tokens = db.Prepare(
        "SELECT id, user_id, name, permissions, created_at, expires_at FROM api_tokens WHERE user_id = ? "
        "ORDER BY rowid");
    if (!tokens) return Fail(tokens.error());
    tokens->Bind(1, u.ID);
    for (;;) {
      auto row = tokens->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      u.Tokens.push_back(ApiToken{tokens->ColumnText(0), tokens->ColumnInt64(1), tokens->ColumnText(2),
                                  tokens->ColumnText(3), OptText(*tokens, 4), OptText(*tokens, 5)});
    }
  }
  return users;
}

// Takes the Result of Prepare as it is, so the callers need not handle a failed prepare
// themselves. No row becomes ErrRecordNotFound.
Result<User> ReadOneUser(Sqlite& db, Result<Statement> st) {
  if (!st) return Fail(st.error());
  auto users = ReadUserRows(db, *st);
  if (!users) return Fail(users.error());
  if (users->empty()) return Fail(ErrRecordNotFound);
  return std::move(users->front());
}

// What a permission file holds; only spec.addon is used.
struct CustPermissionFile {
  std::vector<edgef::DefaultPermission> addon;
};

// A value that does not fit its key, said in the words of the JSON read errors: "yaml:
// line 4: cannot read `maybe` into field spec.addon.adminOnly (a true/false value)".
struct WrongType {
  // The complete message. The type does not derive from std::exception, so MergePermissionFile
  // needs a catch clause of its own for it.
  std::string what;
};

[[noreturn]] void Refuse(const YAML::Node& n, std::string_view into) {
  const std::string held = n.IsScalar() ? fmt::format("`{}`", n.Scalar()) : n.IsMap() ? "an object" : "a list";
  throw WrongType{fmt::format("yaml: line {}: cannot read {} into {}", n.Mark().line + 1, held, into)};
}

[[noreturn]] void Refuse(const YAML::Node& n, std::string_view field, ValueKind want) {
  Refuse(n, fmt::format("field {} ({})", field, ValueKindName(want)));
}

// A missing or null key reads as "" and is no error; a map or list throws WrongType. Numbers come
// back as written, so `version: 2` gives "2". `want` affects only the wording of the message.
std::string Scalar(const YAML::Node& n, std::string_view field, ValueKind want = ValueKind::kText) {
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) Refuse(n, field, want);
  return n.Scalar();
}

// Lets missing and null nodes through, so the caller still has to test for them before using the
// node as a map.
void CheckRecord(const YAML::Node& n, std::string_view field) {
  if (n && !n.IsNull() && !n.IsMap()) Refuse(n, field, ValueKind::kObject);
}

// Throws at the first value that does not fit, as YAML::Load does on bad syntax. The caller
// therefore gets either the whole file or nothing, and stores no entries from a half-read one. An
// empty document, or one without spec or addon, gives an empty list.
CustPermissionFile ParsePermissionFile(const std::string& text) {
  CustPermissionFile file;
  const YAML::Node doc = YAML::Load(text);
  if (doc && !doc.IsNull() && !doc.IsMap()) Refuse(doc, "the permission file (an object)");
  if (!doc || doc.IsNull()) return file;
  // Called for the type check alone, the text is dropped: a file whose `kind` is a list is refused
  // although the value is not used.
  Scalar(doc["kind"], "kind");
  Scalar(doc["version"], "version");
  // The node is const on purpose: indexing a const node with a missing key gives an undefined
  // node, which the checks below treat as absent.
  const YAML::Node spec = doc["spec"];
  CheckRecord(spec, "spec");
  if (!spec || spec.IsNull()) return file;
  Scalar(spec["name"], "spec.name");
  Scalar(spec["displayname"], "spec.displayname");
  if (const YAML::Node req = spec["required"]; req && !req.IsNull()) {
    if (!req.IsSequence()) Refuse(req, "spec.required", ValueKind::kTextList);
    for (const auto& r : req) Scalar(r, "spec.required", ValueKind::kTextList);
  }
  const YAML::Node addon = spec["addon"];
  if (!addon || addon.IsNull()) return file;
  if (!addon.IsSequence()) Refuse(addon, "spec.addon", ValueKind::kObjectList);
  for (const auto& e : addon) {
    CheckRecord(e, "spec.addon");
    edgef::DefaultPermission p;
    // A null entry, such as a bare dash in the list, skips the reading but is still appended
    // below, with empty id, name and urls.
    if (e && !e.IsNull()) {
      p.id = Scalar(e["id"], "spec.addon.id");
      p.name = Scalar(e["name"], "spec.addon.name");
      if (const YAML::Node a = e["adminOnly"]; a && !a.IsNull()) {
        // decode writes straight into p.adminOnly and takes the YAML spellings, so `yes` and `on`
        // count as true while `maybe` is refused.
        if (!a.IsScalar() || !YAML::convert<bool>::decode(a, p.adminOnly)) {
          Refuse(a, "spec.addon.adminOnly", ValueKind::kBool);
        }
      }
      if (const YAML::Node u = e["urls"]; u && !u.IsNull()) {
        if (!u.IsMap()) Refuse(u, "spec.addon.urls", ValueKind::kTextMap);
        // Keys and values must both be scalars. A path without a value gets the grant "", and a
        // path given twice keeps the later grant.
        for (const auto& kv : u) {
          p.urls[Scalar(kv.first, "spec.addon.urls", ValueKind::kTextMap)] =
              Scalar(kv.second, "spec.addon.urls", ValueKind::kTextMap);
        }
      }
    }
    file.addon.push_back(std::move(p));
  }
  return file;
}

}  // namespace

// No lock is needed here, since the object does not exist for anyone else until the last line. Any
// step that fails returns its error and no object.
Result<std::unique_ptr<AccountBase>> AccountBase::Open(const std::string& path) {
  auto db = Sqlite::Open(path);
  if (!db) return Fail(db.error());
  // Freed pages go back to the file system as rows are deleted. Takes effect only on a
  // file without tables, as it always has.
  if (auto st = (*db)->Exec("PRAGMA auto_vacuum = FULL"); !st) return Fail(st.error());
  // api_tokens too: a file made before the tokens existed gets the table here rather
  // than never.
  for (const TableDef* t : {&kUsers, &kRoles, &kPermissions, &kUserRoles, &kRolePermissions, &kApiTokens}) {
    // Runs on each open and changes nothing when the tables already have their listed columns.
    if (auto st = Migrate(**db, *t); !st) return Fail(st.error());
  }
  // Comes after the migration, when the database file is sure to exist. Mode 0600 leaves reading
  // and writing to the owner alone, and a failure here fails the open.
  if (::chmod(path.c_str(), 0600) != 0) {
    return Fail(Errorf("chmod {}: {}", path, std::strerror(errno)));
  }
  return std::unique_ptr<AccountBase>(new AccountBase(std::move(*db)));
}

// Drops and recreates the user, role and link tables, while api_tokens is only migrated and
// permissions are emptied by a DELETE. Each failure is logged and the next step still runs; the
// caller gets no result. Roles and permissions stay empty until ReloadPermissions and ReloadRoles
// fill them again.
void AccountBase::Reset() {
  std::lock_guard lock(mu_);
  for (const char* table : {"users", "roles", "user_roles", "role_permissions"}) {
    if (auto st = db_->Exec(fmt::format("DROP TABLE IF EXISTS `{}`", table)); !st) {
      BaseLog().Warn("drop table: {}", st.error());
    }
  }
  for (const TableDef* t : {&kUsers, &kRoles, &kUserRoles, &kRolePermissions}) {
    if (auto st = Migrate(*db_, *t); !st) BaseLog().Warn("migrate user and role table: {}", st.error());
  }
  if (auto st = Migrate(*db_, kApiTokens); !st) BaseLog().Warn("migrate user and access token table: {}", st.error());
  if (auto st = Migrate(*db_, kPermissions); !st) BaseLog().Warn("migrate permission: {}", st.error());
  (void)db_->Exec("DELETE FROM permissions");
  BaseLog().Info("reset userdb default complete");
}

// Gives an id to token rows that have none. The other token code finds a token by its id, as in
// the ON CONFLICT(id) of WriteUserLocked.
Status AccountBase::IdentifyApiTokens() {
  std::lock_guard lock(mu_);
  Transaction tx(*db_);
  if (!tx.ok()) return Fail(tx.error());
  std::vector<int64_t> rows;
  {
    // Rows are addressed by rowid because several can share a NULL id. The block ends the select
    // before the updates change the table it reads.
    auto st = db_->Prepare("SELECT rowid FROM api_tokens WHERE id IS NULL OR id = ''");
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      rows.push_back(st->ColumnInt64(0));
    }
  }
  // Each row gets its own new id, since the column is the primary key. The first failure returns
  // before the commit.
  for (int64_t row : rows) {
    if (auto st = db_->Run("UPDATE api_tokens SET id = ? WHERE rowid = ?", NewApiTokenID(), row); !st) return st;
  }
  if (!rows.empty()) BaseLog().Info("gave {} API token records an id", rows.size());
  return tx.Commit();
}

// Replaces all stored permissions, including entries and URLs merged from permission files, so
// LoadPermissionFiles has to run again afterwards. The delete and the inserts share one
// transaction, so readers of the file do not see an empty table in between.
Status AccountBase::ReloadPermissions(const edgef::AcccontDb& profile) {
  std::lock_guard lock(mu_);
  Transaction tx(*db_);
  if (!tx.ok()) return Fail(tx.error());
  if (auto st = db_->Exec("DELETE FROM permissions"); !st) return st;
  // A duplicate id keeps the first entry.
  for (const edgef::DefaultPermission& p : profile.defaultPermissions) (void)InsertPermission(*db_, p);
  return tx.Commit();
}

// Holds no lock during the walk; MergePermissionFile takes mu_ for each file. Callers must not
// hold mu_, and other work on the database can come in between two files. A file that fails is
// skipped and the rest are still loaded.
void AccountBase::LoadPermissionFiles(const std::string& dir) {
  (void)MkdirAll(dir, 0700, ModeRule::kExact);  // a missing directory lists as empty
  // Depth first, each directory's entries in lexical order.
  std::function<void(const fs::path&)> walk = [&](const fs::path& d) {
    std::vector<fs::path> entries;
    std::error_code list_ec;
    // The error_code forms keep a listing failure from throwing. Such a failure ends the loop and
    // drops this directory's entries, while the walk of its siblings goes on.
    for (fs::directory_iterator it(d, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
      entries.push_back(it->path());
    }
    if (list_ec) {
      BaseLog().Error("Failed to walk permissions directory {}: {}\n", dir, list_ec.message());
      return;
    }
    // directory_iterator gives no fixed order, and the order matters here. The first file that
    // names an id sets its name and admin_only, and a later file overrides grants on the same URL.
    // With 10-a.yaml and 20-b.yaml both naming one id, 20-b.yaml only contributes URLs.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
      std::error_code st_ec;
      // symlink_status does not follow links, so a link to a directory is not walked into and a
      // loop of links cannot keep the recursion going.
      if (fs::symlink_status(p, st_ec).type() == fs::file_type::directory) {
        walk(p);
        continue;
      }
      std::ifstream in(p, std::ios::binary);
      std::stringstream text;
      // For an empty file the insertion sets failbit on `text`, not on `in`, so the check below
      // passes and the file merges as an empty document.
      if (in) text << in.rdbuf();
      if (!in || in.bad()) {
        BaseLog().Error("Failed to read file {}: {}\n", p.string(), std::strerror(errno));
        continue;
      }
      if (auto st = MergePermissionFile(p.string(), text.str()); !st) continue;
    }
  };
  walk(dir);
}

// Adds the entries of one file to the stored permissions. For an id already stored only the URLs
// are merged; the file's name and adminOnly are not used. Entries are written one by one without a
// transaction, so those ahead of a failing one stay stored.
Status AccountBase::MergePermissionFile(const std::string& path, const std::string& text) {
  CustPermissionFile file;
  try {
    // Parsed before the lock is taken: a malformed file neither holds up other callers nor reaches
    // the database.
    file = ParsePermissionFile(text);
  } catch (const YAML::Exception& e) {
    BaseLog().Error("Failed to unmarshal file {}: {}\n", path, e.what());
    return Fail(Error::New(e.what()));
  } catch (const WrongType& e) {
    BaseLog().Error("Failed to unmarshal file {}: {}\n", path, e.what);
    return Fail(Error::New(e.what));
  }
  std::lock_guard lock(mu_);
  // Each entry sees the writes of those before it, so an id that occurs twice in a file is
  // inserted first and merged the second time.
  for (const edgef::DefaultPermission& p : file.addon) {
    auto stored = db_->Prepare("SELECT urls FROM permissions WHERE id = ?");
    if (!stored) return Fail(stored.error());
    stored->Bind(1, p.id);
    auto row = stored->Step();
    // Three outcomes are possible: a row is merged here, no row leads to the insert below, and a
    // failed step also falls through to be logged and returned there.
    if (row && *row) {
      auto merged = ParseUrls(stored->ColumnText(0));
      Status st;
      if (!merged) {
        st = Fail(Wrap(merged.error(), "failed to parse URLsBody: {}", merged.error()));
      } else {
        // The file wins on equal paths and other stored paths stay. Stored {"/a":"r"} with
        // {"/a":"w","/b":"r"} from the file gives {"/a":"w","/b":"r"}.
        for (const auto& [url, grant] : p.urls) (*merged)[url] = grant;
        st = db_->Run("UPDATE permissions SET urls = ? WHERE id = ?", UrlsText(*merged), p.id);
      }
      if (!st) {
        BaseLog().Error("Failed to update permission {}: {}\n", p.id, st.error());
        return st;
      }
      continue;
    }
    Status st = row ? InsertPermission(*db_, p) : Status(Fail(row.error()));
    if (!st) {
      BaseLog().Error("Failed to add permission {}: {}\n", p.id, st.error());
      return st;
    }
  }
  return {};
}

// Must be called without mu_ held, as AddRole, UpdateRole, GetRole and GetPermissions each lock
// it. The whole is thus a series of separate changes, not one transaction. Roles that the profile
// does not name are left alone, except the administrator role, which is rewritten at the end.
Status AccountBase::ReloadRoles(const edgef::AcccontDb& profile) {
  for (const edgef::DefaultRole& d : profile.defaultRoles) {
    Role r;
    r.ID = d.id;
    r.Name = d.name;
    r.Description = d.description;
    r.PermissionsBody = d.permissions;
    // Decides between update and insert by id. A failed check counts as not existing and goes to
    // AddRole.
    auto exists = WithDb([&](Sqlite& db) { return RoleExistsLocked(db, d.id); });
    // An entry naming an unknown permission changes nothing.
    if (exists && *exists) {
      (void)UpdateRole(r);
    } else {
      (void)AddRole(r);
    }
  }
  std::set<std::string> ids;
  for (const Permission& p : GetPermissions()) ids.insert(p.ID);
  std::vector<std::string> full;
  // With ids log_R, net_R and net_RW, net_R is left out because net_R + "W" is there, while log_R
  // has no such partner and stays: the result is log_R, net_RW.
  for (const std::string& id : ids) {
    // A read-only twin goes when its read-write permission is there.
    if (id.ends_with("_R") && ids.contains(id + "W")) continue;
    full.push_back(id);
  }
  // The stored role is loaded first because UpdateRole writes every field; without it the name and
  // description would be overwritten with empty ones. The role must already exist, from the
  // profile or from before.
  Role admin;
  admin.ID = kAdminRoleID;
  if (auto st = GetRole(admin); !st) {
    BaseLog().Warn("administrator role {} not found: {}", kAdminRoleID, st.error());
    return st;
  }
  // Replaces whatever list the profile gave this role, so the administrator also gets the
  // permissions that came from files.
  admin.PermissionsBody = std::move(full);
  return UpdateRole(admin);
}

// Turns the ids in PermissionsBody into permission rows, replacing whatever the caller had in
// role.Permissions. One unknown id gives ErrInvalidPermission. Results are gathered in `mapped`
// first, so on failure role.Permissions is unchanged. AddRole and UpdateRoleLocked call it before
// they write anything.
Status AccountBase::MapPermissionsLocked(Sqlite& db, Role& role) {
  std::vector<Permission> mapped;
  for (const std::string& id : role.PermissionsBody) {
    auto st = db.Prepare("SELECT id, name, admin_only, urls FROM permissions WHERE id = ?");
    if (!st) return Fail(st.error());
    st->Bind(1, id);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrInvalidPermission);
    mapped.push_back(Permission{st->ColumnText(0), st->ColumnText(1), st->ColumnInt64(2) != 0, st->ColumnText(3), {}});
  }
  role.Permissions = std::move(mapped);
  return {};
}

// An ID of 0 lets SQLite choose one; any other value is inserted as given. A name or id already in
// use fails on its constraint.
Status AccountBase::AddRole(Role& role) {
  std::lock_guard lock(mu_);
  if (auto st = MapPermissionsLocked(*db_, role); !st) return st;
  Transaction tx(*db_);
  if (!tx.ok()) return Fail(tx.error());
  const std::string now = sqlite::TimeText(sqlite::Now());
  // The numbered parameters let ?2, the current time, serve twice: as updated_at and as created_at
  // when the role brings none.
  auto ins = db_->Prepare(role.ID != 0 ? "INSERT INTO roles (created_at, updated_at, name, description, id) "
                                         "VALUES (COALESCE(?1, ?2), ?2, ?3, ?4, ?5)"
                                       : "INSERT INTO roles (created_at, updated_at, name, description) "
                                         "VALUES (COALESCE(?1, ?2), ?2, ?3, ?4)");
  if (!ins) return Fail(ins.error());
  ins->Bind(1, TimeParam(role.CreatedAt));
  ins->Bind(2, now);
  ins->Bind(3, role.Name);
  ins->Bind(4, role.Description);
  if (role.ID != 0) ins->Bind(5, role.ID);
  if (auto st = ins->Run(); !st) return st;
  // Read before the link rows go in, because each of those inserts changes the last row id.
  const int64_t id = role.ID != 0 ? role.ID : db_->LastInsertRowId();
  for (const Permission& p : role.Permissions) {
    // A permission listed twice in PermissionsBody is mapped twice; OR IGNORE keeps the second
    // from breaking the paired key.
    if (auto st = db_->Run("INSERT OR IGNORE INTO role_permissions (role_id, permission_id) VALUES (?, ?)", id, p.ID);
        !st) {
      return st;
    }
  }
  if (auto st = tx.Commit(); !st) return st;
  // Set only after the commit, so a failed call does not leave the caller with an id that was
  // never stored.
  role.ID = id;
  return {};
}

Status AccountBase::UpdateRole(Role& role) {
  std::lock_guard lock(mu_);
  return UpdateRoleLocked(*db_, role);
}

// Writes the role as a whole: the links are deleted and rebuilt from PermissionsBody, so an empty
// list takes all permissions away. An unknown id is refused before the transaction starts, which
// leaves the old links in place.
Status AccountBase::UpdateRoleLocked(Sqlite& db, Role& role) {
  if (auto st = MapPermissionsLocked(db, role); !st) return st;
  Transaction tx(db);
  if (!tx.ok()) return Fail(tx.error());
  if (auto st = db.Run("DELETE FROM role_permissions WHERE role_id = ?", role.ID); !st) return st;
  // Inserts the role when its id is not stored yet. On an existing row a missing created_at keeps
  // the stored one, while updated_at becomes the current time.
  auto up = db.Prepare(
      "INSERT INTO roles (id, created_at, updated_at, name, description) VALUES (?1, COALESCE(?2, ?3), ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET created_at = COALESCE(?2, roles.created_at), updated_at = ?3, name = ?4, "
      "description = ?5");
  if (!up) return Fail(up.error());
  up->Bind(1, role.ID);
  up->Bind(2, TimeParam(role.CreatedAt));
  up->Bind(3, sqlite::TimeText(sqlite::Now()));
  up->Bind(4, role.Name);
  up->Bind(5, role.Description);
  if (auto st = up->Run(); !st) return st;
  for (const Permission& p : role.Permissions) {
    if (auto st = db.Run("INSERT OR IGNORE INTO role_permissions (role_id, permission_id) VALUES (?, ?)", role.ID,
                         p.ID);
        !st) {
      return st;
    }
  }
  return tx.Commit();
}

// Relies on role.Users as the caller filled it, for example through GetRole; the list is not read
// again here. A role that still has users is kept. The return value is success in every case, also
// when nothing was deleted.
Status AccountBase::DeleteRole(const Role& role) {
  if (!role.Users.empty()) return {};
  std::lock_guard lock(mu_);
  Transaction tx(*db_);
  if (!tx.ok()) return {};
  if (!db_->Run("DELETE FROM roles WHERE id = ?", role.ID)) return {};
  if (!db_->Run("DELETE FROM role_permissions WHERE role_id = ?", role.ID)) return {};
  (void)tx.Commit();
  return {};
}

// Uses role.ID as the key and overwrites the rest. The lists are cleared before filling, so a role
// object can be passed in again. On an error partway the role may be only partly filled.
Status AccountBase::GetRoleLocked(Sqlite& db, Role& role) {
  auto st = db.Prepare("SELECT id, created_at, updated_at, name, description FROM roles WHERE id = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, role.ID);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrRecordNotFound);
  (void)ReadRoleRow(*st, role);

  // The join leaves out links to permissions that are no longer stored, as can happen after
  // ReloadPermissions. PermissionsBody then holds only known ids and passes MapPermissionsLocked
  // when the role is saved again.
  auto perms = db.Prepare(
      "SELECT p.id, p.name, p.admin_only, p.urls FROM role_permissions rp JOIN permissions p "
      "ON p.id = rp.permission_id WHERE rp.role_id = ? ORDER BY p.id");
  if (!perms) return Fail(perms.error());
  perms->Bind(1, role.ID);
  role.Permissions.clear();
  role.PermissionsBody.clear();
  for (;;) {
    auto r = perms->Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    role.Permissions.push_back(
        Permission{perms->ColumnText(0), perms->ColumnText(1), perms->ColumnInt64(2) != 0, perms->ColumnText(3), {}});
    role.PermissionsBody.push_back(perms->ColumnText(0));
  }

  // Takes just the id and name of each user. Loading full users would lead back through
  // ReadUserRows to this method without end.
  auto users = db.Prepare(
      "SELECT u.id, u.name FROM user_roles ur JOIN users u ON u.id = ur.user_id WHERE ur.role_id = ? ORDER BY u.id");
  if (!users) return Fail(users.error());
  users->Bind(1, role.ID);
  role.Users.clear();
  for (;;) {
    auto r = users->Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    role.Users.push_back(RoleUser{users->ColumnInt64(0), OptText(*users, 1)});
  }
  return {};
}

Status AccountBase::GetRole(Role& role) {
  std::lock_guard lock(mu_);
  return GetRoleLocked(*db_, role);
}

// An empty list can mean no roles or a failed read; one role that cannot be filled empties the
// whole result.
std::vector<Role> AccountBase::GetRoles() {
  std::lock_guard lock(mu_);
  std::vector<Role> roles;
  auto st = db_->Prepare("SELECT id FROM roles ORDER BY id");
  if (!st) return {};
  for (;;) {
    auto row = st->Step();
    if (!row) return {};
    if (!*row) break;
    Role r;
    r.ID = st->ColumnInt64(0);
    roles.push_back(std::move(r));
  }
  for (Role& r : roles) {
    if (!GetRoleLocked(*db_, r)) return {};
  }
  return roles;
}

// A failed query answers true, so a caller checking for a free name treats it as taken. When a row
// is found, the role gets its own columns, id included, but not its permissions or users.
bool AccountBase::IsExistRoleByName(Role& role) {
  std::lock_guard lock(mu_);
  auto st = db_->Prepare("SELECT id, created_at, updated_at, name, description FROM roles WHERE name = ? "
                         "ORDER BY id LIMIT 1");
  if (!st) return true;
  st->Bind(1, role.Name);
  auto row = st->Step();
  if (!row) return true;
  if (!*row) return false;
  (void)ReadRoleRow(*st, role);
  return true;
}

std::vector<Permission> AccountBase::GetPermissions() {
  std::lock_guard lock(mu_);
  std::vector<Permission> perms;
  auto st = db_->Prepare("SELECT id, name, admin_only, urls FROM permissions ORDER BY id");
  if (!st) return {};
  for (;;) {
    auto row = st->Step();
    if (!row) return {};
    if (!*row) break;
    Permission p{st->ColumnText(0), st->ColumnText(1), st->ColumnInt64(2) != 0, st->ColumnText(3), {}};
    // A permission whose URL text cannot be read is still listed, with the raw text in URLs and an
    // empty URLsBody. ReloadRoles needs only the ids and so still counts it.
    if (auto urls = ParseUrls(p.URLs)) {
      p.URLsBody = std::move(*urls);
    } else {
      BaseLog().Error("failed to unmarshal URLs: {}", urls.error());
    }
    perms.push_back(std::move(p));
  }
  return perms;
}

Result<bool> AccountBase::RoleExistsLocked(Sqlite& db, int64_t id) {
  auto st = db.Prepare("SELECT 1 FROM roles WHERE id = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, id);
  // The step result is the answer: true for a row, false for none, and an error is passed on.
  return st->Step();
}

Result<User> AccountBase::ReadUserByIDLocked(Sqlite& db, int64_t id) {
  auto st = db.Prepare(std::string(kUserColumns) + " WHERE id = ? ORDER BY id LIMIT 1");
  // A failed prepare is not bound but handed on, and ReadOneUser returns its error.
  if (st) st->Bind(1, id);
  return ReadOneUser(db, std::move(st));
}

Result<User> AccountBase::ReadUserByNameLocked(Sqlite& db, std::string_view name) {
  auto st = db.Prepare(std::string(kUserColumns) + " WHERE name = ? ORDER BY id LIMIT 1");
  if (st) st->Bind(1, name);
  return ReadOneUser(db, std::move(st));
}

Result<std::vector<User>> AccountBase::ReadUsersLocked(Sqlite& db) {
  std::string sql(kUserColumns);
  sql += " ORDER BY id";  // appended, not a sum of temporaries: GCC 12 warns on that
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  return ReadUserRows(db, *st);
}

// Stores the user as given: roles missing from the list are unlinked, and tokens too when
// with_tokens is set. Otherwise the token rows stay as they are. It opens no transaction of its
// own, so a caller that needs all or nothing has to hold one. user.ID is used as it is; no id is
// chosen or handed back.
Status AccountBase::WriteUserLocked(Sqlite& db, const User& user, bool with_tokens) {
  if (with_tokens) {
    // A failure here is only logged; the ON CONFLICT clause below copes with token rows that are
    // still there.
    if (auto st = db.Run("DELETE FROM api_tokens WHERE user_id = ?", user.ID); !st) {
      BaseLog().Info("delete user's access token failed, err: {}", st.error());
    }
  }
  if (auto st = db.Run("DELETE FROM user_roles WHERE user_id = ?", user.ID); !st) return st;
  // As with roles, a missing created_at keeps the stored time, or takes the current one for a new
  // row.
  auto up = db.Prepare(
      "INSERT INTO users (id, name, created_at, updated_at, changed_password_at, remind_password_expired_after, flag) "
      "VALUES (?1, ?2, COALESCE(?3, ?4), ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET name = ?2, "
      "created_at = COALESCE(?3, users.created_at), updated_at = ?4, changed_password_at = ?5, "
      "remind_password_expired_after = ?6, flag = ?7");
  if (!up) return Fail(up.error());
  up->Bind(1, user.ID);
  up->Bind(2, user.Name);
  up->Bind(3, TimeParam(user.CreatedAt));
  up->Bind(4, sqlite::TimeText(sqlite::Now()));
  up->Bind(5, TimeParam(user.ChangedPasswordAt));
  up->Bind(6, TimeParam(user.RemindPasswordExpiredAfter));
  up->Bind(7, user.Flag);
  if (auto st = up->Run(); !st) return st;
  for (const Role& r : user.Roles) {
    if (auto st = db.Run("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?, ?)", user.ID, r.ID); !st) {
      return st;
    }
  }
  if (!with_tokens) return {};
  for (const ApiToken& t : user.Tokens) {
    // After the delete above, a conflict means the id is held by a row of another user, by one
    // without an owner, or by a repeat in this list. Only the owner changes then; the stored name,
    // permissions and dates stay.
    auto st = db.Prepare(
        "INSERT INTO api_tokens (id, user_id, name, permissions, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id");
    if (!st) return Fail(st.error());
    st->Bind(1, t.ID);
    st->Bind(2, user.ID);
    st->Bind(3, t.Name);
    st->Bind(4, t.Permissions);
    st->Bind(5, t.CreatedAt);
    st->Bind(6, t.ExpiresAt);
    if (auto r = st->Run(); !r) return r;
  }
  return {};
}

// An unknown user gives ErrRecordNotFound, while a user without a digest gives "", so the two can
// be told apart.
Result<std::string> AccountBase::ReadEntryDigestLocked(Sqlite& db, int64_t id) {
  auto st = db.Prepare("SELECT entry_digest FROM users WHERE id = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrRecordNotFound);
  return OptText(*st, 0).value_or("");
}

// An unknown id matches no row, which SQLite does not treat as an error.
Status AccountBase::WriteEntryDigestLocked(Sqlite& db, int64_t id, std::string_view digest) {
  return db.Run("UPDATE users SET entry_digest = ? WHERE id = ?", std::string(digest), id);
}

// Token rows are kept but lose their owner, so ReadUserRows, which selects by user_id, no longer
// finds them. The three statements share no transaction unless the caller holds one.
Status AccountBase::RemoveUserRowsLocked(Sqlite& db, int64_t id) {
  if (auto st = db.Run("DELETE FROM users WHERE id = ?", id); !st) return st;
  if (auto st = db.Run("DELETE FROM user_roles WHERE user_id = ?", id); !st) return st;
  return db.Run("UPDATE api_tokens SET user_id = NULL WHERE user_id = ?", id);
}

}  // namespace orvel::edge::account
