/*
 * Runs the account store on a real SQLite file with an in-memory OS back-end and checks what a
 * start-up and the later role and account operations leave in that file. The fixture performs one
 * start before a test body begins; a test then changes the OS accounts, the permission files or
 * the rows and restarts on the same file to see what is rebuilt and what persists. Results are
 * read back through the store's own calls, and through raw SQL where the stored form or a dangling
 * link matters. Start-up reads its inputs once, so a changed input shows only after the next
 * restart.
 */
#include "orvel-edge/pkg/account/account_base.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/account/account_db.h"
#include "orvel-edge/pkg/account/fake_platform_test_util.h"

namespace orvel::edge::account {
namespace {

using namespace std::chrono;
using testutil::ScratchDir;
using testutil::WriteFile;

// The admin role lists just A_RW, so a B_R found on it must come from the start-up rule for role 1
// and not from this list. The second A_R entry differs in all its other fields, which makes it
// visible if it ever replaced or merged into the first.
constexpr std::string_view kAccountBaseProfile = R"(
authentication:
  acccontDb:
    defaultRoles:
      - {id: 1, name: admin, description: "all of it", permissions: [A_RW]}
      - {id: 2, name: reader, description: "", permissions: [A_R, B_R]}
    defaultPermissions:
      - {id: A_R, adminOnly: false, name: "A read", urls: {/api/v1/a: ro}}
      - {id: A_RW, adminOnly: true, name: "A write", urls: {/api/v1/a: rw, /api/v1/a2: rw}}
      - {id: B_R, adminOnly: false, name: "B read", urls: {/api/v1/b: ro}}
      - {id: A_R, adminOnly: true, name: "duplicate: ignored", urls: {/x: rw}}
)";

// Keeps the order of the input, so comparing the result with a literal list also checks the order
// in which permissions are returned.
std::vector<std::string> Ids(const std::vector<Permission>& perms) {
  std::vector<std::string> ids;
  for (const Permission& p : perms) ids.push_back(p.ID);
  return ids;
}

// A store on a real database file in a scratch directory, over the in-memory OS
// back-end; Restart() runs the start-up again on the same file, as a daemon restart.
class AccountBaseTest : public ::testing::Test {
 protected:
  // The OS account list is still empty during this first start. A test that needs OS accounts
  // fills os_users_ and restarts.
  AccountBaseTest() { Restart(); }

  void Restart(std::string_view profile = kAccountBaseProfile) {
    // The old store must go first, so that its connection is closed before the same file is opened
    // again.
    store_.reset();
    auto pam = std::make_unique<FakePlatform>();
    // A copy, not a move: the accounts have to be there again at the next restart.
    pam->users = os_users_;
    store_ = std::make_unique<AccountLinuxDb>(std::move(pam), DbPath(), dir_ / "permissions.d",
                                              edgef::ParseProfile(profile).authentication.acccontDb);
  }
  std::string DbPath() const { return dir_ / "account.db"; }
  std::vector<std::string> RolePermissions(int64_t id) {
    Role r;
    r.ID = id;
    EXPECT_TRUE(store_->GetRole(r));
    return r.PermissionsBody;
  }
  std::string Column(const std::string& sql) {
    return store_->base().WithDb([&](sqlite::Sqlite& db) {
      auto st = db.Prepare(sql);
      return st && st->Step().value_or(false) ? st->ColumnText(0) : std::string("<none>");
    });
  }

  // Declared before store_, so it is destroyed after it: the database is closed before its
  // directory goes away.
  ScratchDir dir_;
  std::vector<osi::account::PlatformUser> os_users_;
  std::unique_ptr<AccountLinuxDb> store_;
};

TEST_F(AccountBaseTest, FirstStartBuildsTheCatalogue) {
  for (const char* table : {"users", "roles", "permissions", "api_tokens", "user_roles", "role_permissions"}) {
    EXPECT_EQ(Column(fmt::format("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '{}'", table)),
              table);
  }
  struct stat st {};
  ASSERT_EQ(::stat(DbPath().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 1 is SQLite's full auto-vacuum mode. It has to be set before the first table is created, since
  // later a change takes effect only through VACUUM.
  EXPECT_EQ(Column("PRAGMA auto_vacuum"), "1");

  const std::vector<Permission> perms = store_->GetPermissions();
  ASSERT_EQ(Ids(perms), (std::vector<std::string>{"A_R", "A_RW", "B_R"}));
  EXPECT_EQ(perms[0].Name, "A read");  // the first of two entries with one id
  EXPECT_TRUE(perms[1].AdminOnly);
  // The URL map is held twice, as JSON text and as a parsed map; this line and the next check that
  // the two agree.
  EXPECT_EQ(perms[1].URLs, R"({"/api/v1/a":"rw","/api/v1/a2":"rw"})");
  EXPECT_EQ(perms[1].URLsBody, (std::map<std::string, std::string>{{"/api/v1/a", "rw"}, {"/api/v1/a2", "rw"}}));
  EXPECT_EQ(perms[1].ToJson().dump(),
            R"({"id":"A_RW","name":"A write","adminOnly":true,"urls":{"/api/v1/a":"rw","/api/v1/a2":"rw"}})");

  // Role 1 holds everything but read-only twins of read-write permissions.
  EXPECT_EQ(RolePermissions(1), (std::vector<std::string>{"A_RW", "B_R"}));
  // A_R stays here although role 1 loses it: role 2 gets exactly the list in its profile entry.
  EXPECT_EQ(RolePermissions(2), (std::vector<std::string>{"A_R", "B_R"}));
  const std::vector<Role> roles = store_->GetRoles();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[1].ToJson().dump(), R"({"id":2,"name":"reader","description":"","permissions":["A_R","B_R"]})");
}

TEST_F(AccountBaseTest, PermissionFilesMergeIntoTheProfileCatalogue) {
  WriteFile(dir_ / "permissions.d/b-addon.yaml", R"(
kind: Permission
version: v1
spec:
  name: addon
  displayname: Add-on
  required: [A_R]
  addon:
    - {id: A_RW, adminOnly: false, name: "renamed: ignored", urls: {/api/v1/a: ro, /api/v1/plugin: rw}}
    - {id: P_RW, adminOnly: false, name: "Plugin", urls: {/api/v1/plugin/x: rw}}
)");
  // Files are read in lexical order, nested directories too; a file that does not
  // parse, or holds a value of the wrong type, is skipped whole.
  WriteFile(dir_ / "permissions.d/a-broken.yaml", "spec: [unclosed\n");
  WriteFile(dir_ / "permissions.d/c/nested.yaml",
            "spec:\n  addon:\n    - {id: Q_R, name: Q, urls: {/api/v1/q: ro}}\n    - {id: P_RW, urls: {/p2: ro}}\n");
  WriteFile(dir_ / "permissions.d/c/typed.yaml", "spec:\n  addon:\n    - {id: T_R, urls: [1]}\n");
  WriteFile(dir_ / "permissions.d/d-wrong-type.yaml", "spec:\n  addon:\n    - {id: W_R, adminOnly: maybe}\n");
  Restart();

  const std::vector<Permission> perms = store_->GetPermissions();
  // T_R and W_R are absent because their files were skipped, while the valid files read before and
  // between them still count.
  ASSERT_EQ(Ids(perms), (std::vector<std::string>{"A_R", "A_RW", "B_R", "P_RW", "Q_R"}));
  EXPECT_EQ(perms[1].Name, "A write");
  EXPECT_TRUE(perms[1].AdminOnly);
  // The URL maps are merged key by key and the file wins: /api/v1/a goes from rw to ro, /api/v1/a2
  // stays from the profile and /api/v1/plugin is added. Name and AdminOnly keep the profile's
  // values.
  EXPECT_EQ(perms[1].URLsBody, (std::map<std::string, std::string>{
                                   {"/api/v1/a", "ro"}, {"/api/v1/a2", "rw"}, {"/api/v1/plugin", "rw"}}));
  // Two files define P_RW. The first creates it with /api/v1/plugin/x and c/nested.yaml, read
  // later, adds /p2.
  EXPECT_EQ(perms[3].URLsBody, (std::map<std::string, std::string>{{"/api/v1/plugin/x", "rw"}, {"/p2", "ro"}}));
  // Role 1 picks up permissions that come from files too. Q_R remains because there is no Q_RW to
  // cover it, whereas A_R is dropped in favour of A_RW.
  EXPECT_EQ(RolePermissions(1), (std::vector<std::string>{"A_RW", "B_R", "P_RW", "Q_R"}));

  // A role of the administrator's making links the file's permission; without the file
  // the link stays but shows nothing, and with the file back the role holds it again.
  Role custom;
  custom.Name = "plugin-user";
  custom.PermissionsBody = {"P_RW", "B_R"};
  ASSERT_TRUE(store_->AddRole(custom));
  // AddRole writes the new id into the record; 1 and 2 are taken by the profile roles.
  EXPECT_EQ(custom.ID, 3);
  std::filesystem::rename(dir_ / "permissions.d", dir_ / "away");
  Restart();
  EXPECT_EQ(Ids(store_->GetPermissions()), (std::vector<std::string>{"A_R", "A_RW", "B_R"}));
  // Back to /api/v1/a and /api/v1/a2: URLs merged from a file do not outlive the rebuild at the
  // next start.
  EXPECT_EQ(store_->GetPermissions()[1].URLsBody.size(), 2u);
  EXPECT_EQ(RolePermissions(3), (std::vector<std::string>{"B_R"}));
  // Clears whatever may stand at this path after the restart, so that the rename has a free
  // target; remove_all does nothing when the path is missing.
  std::filesystem::remove_all(dir_ / "permissions.d");
  std::filesystem::rename(dir_ / "away", dir_ / "permissions.d");
  Restart();
  // The role was added with P_RW first, but its permissions are read back in id order.
  EXPECT_EQ(RolePermissions(3), (std::vector<std::string>{"B_R", "P_RW"}));
}

// Each case pairs a file's text with the expected message: the line counted from 1, the offending
// value, the dotted field path and the wanted type. A bad value inside urls is reported against
// the map as a whole, so the last two cases yield the same message.
TEST_F(AccountBaseTest, PermissionFileOfTheWrongShapeIsRefusedWithWhereAndWhatWasWanted) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"just words\n", "yaml: line 1: cannot read `just words` into the permission file (an object)"},
      {"kind: [a]\n", "yaml: line 1: cannot read a list into field kind (a text)"},
      {"spec: [1]\n", "yaml: line 1: cannot read a list into field spec (an object)"},
      {"spec:\n  required: A_R\n", "yaml: line 2: cannot read `A_R` into field spec.required (a list of texts)"},
      {"spec:\n  addon: {id: X}\n", "yaml: line 2: cannot read an object into field spec.addon (a list of objects)"},
      {"spec:\n  addon:\n    - X\n", "yaml: line 3: cannot read `X` into field spec.addon (an object)"},
      {"spec:\n  addon:\n    - {id: W_R, adminOnly: maybe}\n",
       "yaml: line 3: cannot read `maybe` into field spec.addon.adminOnly (a true/false value)"},
      {"spec:\n  addon:\n    - id: T_R\n      urls: [1]\n",
       "yaml: line 4: cannot read a list into field spec.addon.urls (a map of texts)"},
      {"spec:\n  addon:\n    - id: T_R\n      urls: {/a: [rw]}\n",
       "yaml: line 4: cannot read a list into field spec.addon.urls (a map of texts)"},
  };
  const std::filesystem::path file = dir_ / "permissions.d/p.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same path is overwritten in each round, so one permission file exists at a time and the
    // message can only be about the current case.
    WriteFile(file, c.text);
    // Capturing has to begin before the restart, because the message is written while the store
    // starts.
    testutil::CaptureFd err(STDERR_FILENO);
    Restart();
    const std::string logged = err.Stop();
    // Searches instead of comparing, as other log output may surround the message; the closing
    // newline still proves that nothing follows the error text.
    EXPECT_NE(logged.find("Failed to unmarshal file " + file.string() + ": " + c.error + "\n"), std::string::npos)
        << logged;
    // Nothing of a refused file lands.
    EXPECT_EQ(Ids(store_->GetPermissions()), (std::vector<std::string>{"A_R", "A_RW", "B_R"}));
  }
}

TEST_F(AccountBaseTest, RoleOperations) {
  Role role;
  role.Name = "ops";
  role.Description = "operators";
  // B_R exists and NOPE does not: one unknown id is enough to refuse the whole role.
  role.PermissionsBody = {"B_R", "NOPE"};
  auto added = store_->AddRole(role);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(ErrInvalidPermission));
  EXPECT_EQ(store_->GetRoles().size(), 2u);

  role.PermissionsBody = {"B_R"};
  ASSERT_TRUE(store_->AddRole(role));
  const int64_t id = role.ID;
  // The refused attempt above used up no id.
  EXPECT_EQ(id, 3);

  // Changes the name and adds a valid permission next to the unknown one, so a partly applied
  // update would show in the read below as either "renamed" or A_R.
  Role bad = role;
  bad.Name = "renamed";
  bad.PermissionsBody = {"A_R", "NOPE"};
  auto updated = store_->UpdateRole(bad);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().Is(ErrInvalidPermission));
  Role read;
  read.ID = id;
  ASSERT_TRUE(store_->GetRole(read));
  EXPECT_EQ(read.Name, "ops");
  EXPECT_EQ(read.PermissionsBody, (std::vector<std::string>{"B_R"}));
  EXPECT_TRUE(read.Users.empty());

  Role taken = read;
  taken.Name = "reader";  // another role's name
  EXPECT_FALSE(store_->UpdateRole(taken));

  // A lookup by name that finds nothing leaves the record as it was, while a hit fills it from the
  // row. The preset description tells the two apart.
  Role probe;
  probe.Name = "no-such-role";
  probe.Description = "kept";
  EXPECT_FALSE(store_->IsExistRoleByName(probe));
  EXPECT_EQ(probe.Description, "kept");
  EXPECT_EQ(probe.ID, 0);
  probe.Name = "ops";
  EXPECT_TRUE(store_->IsExistRoleByName(probe));
  EXPECT_EQ(probe.ID, id);
  EXPECT_EQ(probe.Description, "operators");

  Role missing;
  missing.ID = 99;
  auto got = store_->GetRole(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "record not found");

  // A profile role changed through the role operations is reset at the next start.
  Role reader;
  reader.ID = 2;
  ASSERT_TRUE(store_->GetRole(reader));
  reader.Name = "changed";
  reader.Description = "by hand";
  reader.PermissionsBody = {"A_RW"};
  ASSERT_TRUE(store_->UpdateRole(reader));
  Restart();
  // Emptied first, so that the values compared below can only come from the read and not from the
  // edit above.
  reader = Role{};
  reader.ID = 2;
  ASSERT_TRUE(store_->GetRole(reader));
  EXPECT_EQ(reader.Name, "reader");
  EXPECT_EQ(reader.Description, "");
  EXPECT_EQ(reader.PermissionsBody, (std::vector<std::string>{"A_R", "B_R"}));

  // DeleteRole trusts the record's list of holders: filled and not empty, nothing
  // happens; not filled, the role goes even though an account holds it.
  User holder;
  holder.ID = 1500;
  holder.Name = "holder";
  holder.Roles = {read};
  ASSERT_TRUE(store_->UpdateUser(holder, true));
  // The earlier read took place before the account existed, so the role is read again to fill its
  // list of holders.
  ASSERT_TRUE(store_->GetRole(read));
  ASSERT_EQ(read.Users, (std::vector<RoleUser>{{1500, "holder"}}));
  ASSERT_TRUE(store_->DeleteRole(read));
  EXPECT_TRUE(store_->GetRole(read));
  // Same role, but with only the id set: its empty list of holders lets the deletion through.
  Role unfilled;
  unfilled.ID = id;
  ASSERT_TRUE(store_->DeleteRole(unfilled));
  EXPECT_FALSE(store_->GetRole(unfilled));
  EXPECT_EQ(Column(fmt::format("SELECT count(*) FROM role_permissions WHERE role_id = {}", id)), "0");
  // The holder's dangling link is ignored when read.
  auto h = store_->GetUserByID(1500);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Roles.empty());
}

// Start-up links the mirrored account to role 1 even though this profile defines no roles. The
// link is stored, yet the account shows none.
TEST_F(AccountBaseTest, ProfileWithoutRoleOneLeavesAdminLinksDangling) {
  os_users_ = {{1001, "root-like", true, false, std::nullopt}};
  store_.reset();
  // The fixture's first start has already stored roles 1 and 2. The store is closed and the file
  // removed, so that the next start begins with an empty database.
  std::filesystem::remove(DbPath());
  Restart("authentication:\n  acccontDb:\n    defaultPermissions:\n      - {id: A_R, urls: {/a: ro}}\n");
  EXPECT_TRUE(store_->GetRoles().empty());
  auto u = store_->GetUserByName("root-like");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Roles.empty());
  EXPECT_EQ(Column("SELECT role_id FROM user_roles WHERE user_id = 1001"), "1");
}

TEST_F(AccountBaseTest, TimesRoundTripInTheStoredForm) {
  User u;
  u.ID = 1200;
  u.Name = "timer";
  // The instant is 12:03:09.123456789 UTC and the offset 5 h 30 min, so the stored text shows
  // local time, 17:33:09.123456789+05:30. Nanoseconds and offset must both survive the round trip.
  const Time changed{sqlite::SysNanos(sys_days(2024y / May / 7)) + 12h + 3min + 9s + 123456789ns,
                     hours(5) + minutes(30)};
  const Time remind = sqlite::Utc(sqlite::SysNanos(sys_days(2025y / January / 1)));
  u.ChangedPasswordAt = changed;
  u.RemindPasswordExpiredAfter = remind;
  // Together with the upper bound taken after the read, this brackets the creation stamp without
  // relying on how long the write takes.
  const auto before = sqlite::Now().instant;
  ASSERT_TRUE(store_->UpdateUser(u, true));
  EXPECT_EQ(Column("SELECT changed_password_at FROM users WHERE id = 1200"), "2024-05-07 17:33:09.123456789+05:30");
  EXPECT_EQ(Column("SELECT remind_password_expired_after FROM users WHERE id = 1200"), "2025-01-01 00:00:00+00:00");

  auto read = store_->GetUserByID(1200);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ChangedPasswordAt, changed);
  EXPECT_EQ(read->RemindPasswordExpiredAfter, remind);
  EXPECT_FALSE(read->UpdatedAt);
  ASSERT_TRUE(read->CreatedAt);
  EXPECT_GE(read->CreatedAt->instant, before);  // stamped by the write, however slow
  EXPECT_LE(read->CreatedAt->instant, sqlite::Now().instant);
  // JSON separates date and time with a T where the database column uses a space.
  EXPECT_EQ(read->ToJson()["passwordChangedAt"], "2024-05-07T17:33:09.123456789+05:30");

  // The creation time survives later writes of records that do not carry it.
  const std::string created = Column("SELECT created_at FROM users WHERE id = 1200");
  User again;
  again.ID = 1200;
  again.Name = "timer";
  ASSERT_TRUE(store_->UpdateUser(again, true));
  EXPECT_EQ(Column("SELECT created_at FROM users WHERE id = 1200"), created);
  // Unlike the creation time, a password time missing from the record is cleared by the write, not
  // kept.
  EXPECT_EQ(Column("SELECT changed_password_at IS NULL FROM users WHERE id = 1200"), "1");
}

TEST_F(AccountBaseTest, ApiTokenRecordsWithoutAnIdGetOneAtStart) {
  os_users_ = {{.Uid = 1300, .Name = "owner"}};
  // Mirrors the OS account into the database, so that user 1300 exists before tokens are inserted
  // for it.
  Restart();
  // Records as an older daemon wrote them: no id, or an empty one; one with its id.
  ASSERT_TRUE(store_->base().WithDb([](sqlite::Sqlite& db) -> Status {
    if (auto st = db.Run("INSERT INTO api_tokens (user_id, name) VALUES (1300, 'null-id')"); !st) return st;
    if (auto st = db.Run("INSERT INTO api_tokens (id, user_id, name) VALUES ('', 1300, 'empty-id')"); !st) return st;
    return db.Run("INSERT INTO api_tokens (id, user_id, name) VALUES ('api-token-kept', 1300, 'kept')");
  }));
  Restart();
  auto owner = store_->GetUserByID(1300);
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->Tokens.size(), 3u);
  // The pattern must match the whole id: the prefix and then exactly 36 hex digits or hyphens.
  // NULL and the empty string both count as having no id.
  EXPECT_THAT(owner->Tokens[0].ID, ::testing::MatchesRegex("api-token-[0-9a-f-]{36}"));
  EXPECT_THAT(owner->Tokens[1].ID, ::testing::MatchesRegex("api-token-[0-9a-f-]{36}"));
  EXPECT_NE(owner->Tokens[0].ID, owner->Tokens[1].ID);
  EXPECT_EQ(owner->Tokens[2].ID, "api-token-kept");
}

}  // namespace
}  // namespace orvel::edge::account
