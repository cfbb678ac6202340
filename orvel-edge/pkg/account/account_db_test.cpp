#include "orvel-edge/pkg/account/account_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/root.h"
#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/testing/testing.h"
#include "orvel-edge/pkg/account/fake_platform_test_util.h"
#include "orvel-edge/pkg/osi/account/linux_pam.h"

namespace orvel::edge::account {
namespace {

using namespace std::chrono;
using osi::account::PlatformUser;
using testutil::RunCommand;
using testutil::ScratchDir;

constexpr std::string_view kAccountDbProfile = R"(
authentication:
  acccontDb:
    defaultRoles:
      - {id: 1, name: admin, permissions: [A_RW]}
      - {id: 2, name: reader, permissions: [A_R]}
      - {id: 3, name: other, permissions: [A_R]}
    defaultPermissions:
      - {id: A_R, urls: {/api/v1/a: ro}}
      - {id: A_RW, urls: {/api/v1/a: rw}}
)";

std::vector<int64_t> RoleIds(const User& u) {
  std::vector<int64_t> ids;
  for (const Role& r : u.Roles) ids.push_back(r.ID);
  return ids;
}

Role RoleOf(int64_t id) {
  Role r;
  r.ID = id;
  return r;
}

// The store over the in-memory OS back-end.
class AccountStoreTest : public ::testing::Test {
 protected:
  // A first start: a new database file (a test may start again for another case).
  void Start(std::vector<PlatformUser> os) {
    store_.reset();
    std::filesystem::remove(dir_ / "account.db");
    auto pam = std::make_unique<FakePlatform>();
    pam->users = std::move(os);
    pam_ = pam.get();
    store_ = std::make_unique<AccountLinuxDb>(std::move(pam), dir_ / "account.db", dir_ / "permissions.d",
                                              edgef::ParseProfile(kAccountDbProfile).authentication.acccontDb);
  }
  int64_t Count(const std::string& sql) {
    return store_->base().WithDb([&](sqlite::Sqlite& db) {
      auto st = db.Prepare(sql);
      return st && st->Step().value_or(false) ? st->ColumnInt64(0) : -1;
    });
  }

  ScratchDir dir_;
  FakePlatform* pam_ = nullptr;
  std::unique_ptr<AccountLinuxDb> store_;
};

TEST_F(AccountStoreTest, FirstStartMirrorsTheGroup) {
  const auto may7 = sys_seconds(sys_days(2024y / May / 7));
  Start({{1001, "sudoer", true, false, may7}, {1002, "plain", false, false, may7}, {1003, "fresh", false, true, {}}});
  const std::vector<User> users = store_->GetUsers();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].ID, 1001);
  EXPECT_EQ(RoleIds(users[0]), std::vector<int64_t>{1});
  EXPECT_EQ(users[0].Roles[0].Name, "admin");
  EXPECT_EQ(users[0].Roles[0].PermissionsBody, std::vector<std::string>{"A_RW"});
  EXPECT_TRUE(RoleIds(users[1]).empty());
  EXPECT_EQ(users[1].ChangedPasswordAt, sqlite::Utc(sqlite::SysNanos(may7)));
  EXPECT_EQ(users[1].Flag, "");
  EXPECT_EQ(users[2].Flag, "[passwordMustChange]");
  EXPECT_FALSE(users[2].ChangedPasswordAt);

  auto json = users[1].ToJson();
  EXPECT_EQ(json["passwordChangedAt"], "2024-05-07T00:00:00Z");
  EXPECT_EQ(json["roles"], nlohmann::ordered_json::array());
  EXPECT_FALSE(json.contains("flag"));
  EXPECT_FALSE(json.contains("password"));
}

// A crowd reading one account while no watch vouches for the store: the callers that
// come while its mirroring runs wait for that one run.
TEST_F(AccountStoreTest, ACrowdReadingOneAccountSharesOneMirroring) {
  Start({{1001, "alice", false, false, {}}, {1002, "bob", false, false, {}}});
  std::latch release(1);
  std::atomic<int> holding{0};
  pam_->reads = 0;
  pam_->on_read = [&] {
    ++holding;
    release.wait();
  };
  constexpr int kReaders = 16;
  std::atomic<int> found{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        if (store_->SyncPlatformUserByID(1001)) ++found;
      });
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return store_->mirror_joins() == kReaders - 1; }));
    EXPECT_EQ(holding.load(), 1);
    release.count_down();
  }
  EXPECT_EQ(found.load(), kReaders);
  EXPECT_EQ(pam_->reads.load(), 1) << "one read of the OS for the whole crowd";
  pam_->on_read = nullptr;
  // Another account is another mirroring.
  EXPECT_TRUE(store_->SyncPlatformUserByID(1002));
  EXPECT_EQ(pam_->reads.load(), 2);
}

// While the account files are watched and the last complete mirroring saw every
// change, reads answer from what it found and run no tool; a change sends them to the
// OS until the next complete mirroring; the store's own change of the OS asks for one.
TEST_F(AccountStoreTest, WhileTheWatchVouchesForTheStoreReadsRunNoTool) {
  Start({{1001, "alice", true, false, {}}, {1002, "bob", false, true, {}}});
  int asked = 0;
  bool caught_up = true;
  store_->NoteOsChange();
  store_->SetOsWatch(std::make_shared<AccountDb::OsWatch>(
      AccountDb::OsWatch{.mirror_due = [&] { ++asked; }, .caught_up = [&] { return caught_up; }}));
  ASSERT_TRUE(store_->SyncPlatformUsers());  // the watch's first mirroring
  User alice = *store_->GetUserByID(1001), bob = *store_->GetUserByID(1002);
  auto without_tools = [&] {
    pam_->reads = 0;
    EXPECT_TRUE(store_->SyncPlatformUsers());
    EXPECT_TRUE(store_->SyncPlatformUserByID(1001));
    auto gone = store_->SyncPlatformUserByID(1003);
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_EQ(gone.error().message(), "user 1003 not found");
    }
    EXPECT_TRUE(store_->SyncPlatformUser("bob"));
    EXPECT_FALSE(store_->SyncPlatformUser("carol"));
    EXPECT_TRUE(store_->IsUserExist("alice"));
    EXPECT_FALSE(store_->IsUserExist("carol"));
    EXPECT_TRUE(store_->IsPasswordExpired(bob).value_or(false));
    EXPECT_FALSE(store_->IsPasswordExpired(alice).value_or(true));
    EXPECT_EQ(pam_->reads.load(), 0);
  };
  without_tools();
  EXPECT_TRUE(store_->IsAdmin(alice));
  EXPECT_FALSE(store_->IsAdmin(bob));
  // A change on its way from the kernel, not yet noted: the reads go to the OS.
  caught_up = false;
  pam_->reads = 0;
  EXPECT_TRUE(store_->IsUserExist("alice"));
  EXPECT_EQ(pam_->reads.load(), 1);
  caught_up = true;

  // A change: reads go to the OS until the next complete mirroring.
  pam_->users[0].IsAdmin = false;
  store_->NoteOsChange();
  pam_->reads = 0;
  EXPECT_FALSE(store_->IsAdmin(alice));
  EXPECT_GT(pam_->reads.load(), 0);
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_TRUE(RoleIds(*store_->GetUserByID(1001)).empty());
  without_tools();
  EXPECT_FALSE(store_->IsAdmin(alice));

  // The store's own change of the OS asks for a complete mirroring, and is read from the
  // OS until it has run: the new account is found at once.
  User carol;
  carol.Name = "carol";
  carol.Password = "Carol-pass-1";
  carol.Roles = {RoleOf(2)};
  ASSERT_TRUE(store_->AddUser(carol));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(store_->SyncPlatformUserByID(carol.ID));
  EXPECT_TRUE(store_->IsUserExist("carol"));
  ASSERT_TRUE(store_->SyncPlatformUsers());
  pam_->reads = 0;
  EXPECT_TRUE(store_->SyncPlatformUserByID(carol.ID));
  EXPECT_EQ(pam_->reads.load(), 0);

  // Not watched: every read goes to the OS.
  store_->SetOsWatch(nullptr);
  pam_->reads = 0;
  EXPECT_TRUE(store_->SyncPlatformUsers());
  EXPECT_TRUE(store_->SyncPlatformUserByID(1001));
  EXPECT_EQ(pam_->reads.load(), 2);
}

// A mirroring that read the OS before a change, and ends after the mirroring of that
// change wrote, writes nothing: the administrator the OS demoted stays demoted.
TEST_F(AccountStoreTest, AMirroringFromBeforeAChangeNeverOverwritesALaterOne) {
  Start({{1001, "alice", true, false, {}}});
  store_->SetOsWatch(std::make_shared<AccountDb::OsWatch>(AccountDb::OsWatch{.mirror_due = [] {}, .caught_up = [] {
    return true;
  }}));
  std::latch release(1);
  std::atomic<bool> held{false};
  pam_->on_read = [&] {
    if (!held.exchange(true)) release.wait();
  };
  store_->NoteOsChange();
  std::jthread old_mirroring([&] { EXPECT_TRUE(store_->SyncPlatformUsers()); });
  ASSERT_TRUE(testutil::WaitFor([&] { return held.load(); }));  // it saw alice a sudoer

  pam_->users[0].IsAdmin = false;
  store_->NoteOsChange();
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_TRUE(RoleIds(*store_->GetUserByID(1001)).empty());
  release.count_down();
  old_mirroring.join();
  pam_->on_read = nullptr;
  EXPECT_TRUE(RoleIds(*store_->GetUserByID(1001)).empty()) << "the older view came back";
  pam_->reads = 0;
  EXPECT_FALSE(store_->IsAdmin(*store_->GetUserByID(1001)));
  EXPECT_EQ(pam_->reads.load(), 0) << "the later mirroring vouches for the store";
}

// The OS refusing an account's logins (locked, expired) is a loss of rights the
// listener hears of once; the store answers MayLogIn without a tool, and knows when the
// passing of time refuses the next account.
TEST_F(AccountStoreTest, AnAccountTheOsRefusesLosesItsRightsOnce) {
  Start({{1001, "alice", false, false, {}}, {1002, "bob", false, false, {}}, {1003, "carol", false, false, {}}});
  std::vector<int64_t> told;
  store_->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });
  EXPECT_TRUE(store_->MayLogIn(1001));
  EXPECT_FALSE(store_->NextLoginRefusal());

  const auto now = floor<seconds>(system_clock::now());
  pam_->users[0].LoginRefused = true;               // locked
  pam_->users[1].LoginRefusedFrom = now + hours(1);  // expires in an hour
  pam_->users[2].LoginRefusedFrom = now - seconds(1);  // its time came since the read
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_EQ(told, std::vector<int64_t>{1001});
  EXPECT_FALSE(store_->MayLogIn(1001));
  EXPECT_TRUE(store_->MayLogIn(1002));
  EXPECT_FALSE(store_->MayLogIn(1003));
  EXPECT_TRUE(store_->MayLogIn(4242)) << "an account no mirroring has seen";
  EXPECT_EQ(store_->NextLoginRefusal(), now - seconds(1));

  ASSERT_TRUE(store_->SyncPlatformUserByID(1001));
  EXPECT_EQ(told.size(), 1u) << "refused already: not told again";
  pam_->users[0].LoginRefused = false;  // unlocked
  ASSERT_TRUE(store_->SyncPlatformUser("alice"));
  EXPECT_TRUE(store_->MayLogIn(1001));
  pam_->users[0].LoginRefused = true;
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_EQ(told, (std::vector<int64_t>{1001, 1001}));
}

TEST_F(AccountStoreTest, MirroringFollowsTheAdministratorStatusOnly) {
  Start({{1001, "alice", false, false, {}}, {1002, "bob", true, false, {}}});
  // alice holds two roles, then becomes a sudoer: role 1 alone. bob loses sudo: no role.
  ASSERT_TRUE(store_->ModifyUser(1001, [](User& u) {
    u.Roles = {RoleOf(2), RoleOf(3)};
    return Status{};
  }, true));
  ASSERT_TRUE(store_->ModifyUser(1002, [](User& u) {
    u.Roles.push_back(RoleOf(2));
    u.Flag = "kept";
    return Status{};
  }, true));
  std::vector<int64_t> told;
  store_->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });
  pam_->users = {{1001, "alice", true, true, {}}, {1002, "bob", false, false, {}}};
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_EQ(told, (std::vector<int64_t>{1001, 1002})) << "both accounts' rights changed";
  EXPECT_EQ(RoleIds(*store_->GetUserByID(1001)), std::vector<int64_t>{1});
  EXPECT_EQ(store_->GetUserByID(1001)->Flag, "");  // expiry is not refreshed
  EXPECT_TRUE(RoleIds(*store_->GetUserByID(1002)).empty());
  EXPECT_EQ(store_->GetUserByID(1002)->Flag, "kept");

  // Agreeing status writes nothing.
  ASSERT_TRUE(store_->ModifyUser(1002, [](User& u) {
    u.Roles = {RoleOf(3)};
    return Status{};
  }, true));
  ASSERT_TRUE(store_->SyncPlatformUser("bob"));
  EXPECT_EQ(RoleIds(*store_->GetUserByID(1002)), std::vector<int64_t>{3});
  EXPECT_EQ(told.size(), 2u) << "nothing changed";
}

TEST_F(AccountStoreTest, AMemberLeavingTheGroupDisappearsAndItsTokensLoseTheirOwner) {
  Start({{1001, "alice", false, false, {}}, {1002, "bob", false, false, {}}});
  ASSERT_TRUE(store_->ModifyUser(1001, [](User& u) {
    u.Roles = {RoleOf(2)};
    u.Tokens.push_back(ApiToken{"tok-1", 0, "ci", "A_R", "2024-05-07T00:00:00Z", "2025-05-07T00:00:00Z"});
    return Status{};
  }, true));
  ASSERT_EQ(store_->GetUserByID(1001)->Tokens.size(), 1u);
  EXPECT_EQ(store_->GetUserByID(1001)->Tokens[0].UserID, 1001);

  std::vector<int64_t> told;
  store_->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });
  pam_->users.erase(pam_->users.begin());
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_EQ(told, std::vector<int64_t>{1001});
  auto gone = store_->GetUserByID(1001);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrRecordNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM user_roles WHERE user_id = 1001"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens WHERE id = 'tok-1' AND user_id IS NULL"), 1);
  EXPECT_TRUE(store_->GetUserByID(1002));

  // A listing that fails changes nothing.
  pam_->list_fails = true;
  EXPECT_FALSE(store_->SyncPlatformUsers());
  EXPECT_TRUE(store_->GetUserByID(1002));
}

TEST_F(AccountStoreTest, SyncOneAccountByNameOrUid) {
  Start({{1001, "alice", false, false, {}}});
  pam_->users.push_back({1002, "bob", false, false, {}});
  ASSERT_TRUE(store_->SyncPlatformUserByID(1002));
  EXPECT_EQ(store_->GetUserByName("bob")->ID, 1002);

  auto unknown = store_->SyncPlatformUserByID(4242);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "user 4242 not found");
  EXPECT_EQ(store_->GetUsers().size(), 2u);

  std::vector<int64_t> told;
  store_->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });
  pam_->users.clear();
  auto by_name = store_->SyncPlatformUser("alice");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().message(), "user alice not found");
  EXPECT_FALSE(store_->GetUserByName("alice"));
  EXPECT_EQ(store_->SyncPlatformUserByID(1002).error().message(), "user 1002 not found");
  EXPECT_TRUE(store_->GetUsers().empty());
  EXPECT_EQ(told, (std::vector<int64_t>{1001, 1002})) << "each removal, once";
}

// The OS renames an account (same uid, another name): accounts follow their name, so the
// old name's rows go (its API tokens lose their owner) and the new name is a new
// account under the uid, with the roles its administrator status gives; the listener
// hears of the uid, whichever mirroring finds the change.
TEST_F(AccountStoreTest, ARenamedAccountIsANewAccountUnderItsUid) {
  const std::function<Status(AccountLinuxDb&)> mirrorings[] = {
      [](AccountLinuxDb& s) { return s.SyncPlatformUsers(); },
      [](AccountLinuxDb& s) { return s.SyncPlatformUser("alice2"); },
      [](AccountLinuxDb& s) { return s.SyncPlatformUserByID(1001); },
  };
  for (size_t i = 0; i < std::size(mirrorings); ++i) {
    SCOPED_TRACE(i);
    Start({{1001, "alice", true, false, {}}, {1002, "bob", false, false, {}}});
    ASSERT_TRUE(store_->ModifyUser(1001, [](User& u) {
      u.Flag = "kept";
      u.Tokens.push_back(ApiToken{"tok-1", 0, "ci", "A_RW", "2024-05-07T00:00:00Z", "2025-05-07T00:00:00Z"});
      return Status{};
    }, true));
    std::vector<int64_t> told;
    store_->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });
    pam_->users[0] = {1001, "alice2", false, false, {}};

    ASSERT_TRUE(mirrorings[i](*store_));
    EXPECT_EQ(told, std::vector<int64_t>{1001});
    auto renamed = store_->GetUserByID(1001);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->Name, "alice2");
    EXPECT_TRUE(renamed->Roles.empty()) << "not an administrator under its new name";
    EXPECT_TRUE(renamed->Tokens.empty());
    EXPECT_EQ(renamed->Flag, "") << "nothing of the old name's row";
    EXPECT_FALSE(store_->GetUserByName("alice"));
    EXPECT_EQ(Count("SELECT count(*) FROM api_tokens WHERE id = 'tok-1' AND user_id IS NULL"), 1);
    EXPECT_TRUE(store_->GetUserByID(1002));
  }
}

// The OS gives an account a new uid that the store holds for no account, and nothing
// else (`usermod -u`): the account moves there (its id is its uid) with its name,
// roles and flag; what was issued to the old uid ends (its API tokens lose their
// owner), and no other account is touched. Whichever mirroring finds it, the old uid
// included, and the listener hears of both. (A new uid that the store holds for
// another account came to the name by a rename, as did one that comes with another
// person's entries or while another account vanishes:
// ANamePassingToAnotherLiveUidTakesNothingAlong, AMoveKeepsItsRolesOnlyWithTheEntriesItHad.)
TEST_F(AccountStoreTest, AnAccountGivenANewUidMovesThere) {
  struct Case {
    std::function<Status(AccountLinuxDb&)> mirror;
    bool found;  // the mirroring answers success
  } cases[] = {
      {[](AccountLinuxDb& s) { return s.SyncPlatformUsers(); }, true},
      {[](AccountLinuxDb& s) { return s.SyncPlatformUser("alice"); }, true},
      {[](AccountLinuxDb& s) { return s.SyncPlatformUserByID(3001); }, true},
      {[](AccountLinuxDb& s) { return s.SyncPlatformUserByID(1001); }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Start({{.Uid = 1001, .Name = "alice", .EntryDigest = "alice's"}, {.Uid = 2001, .Name = "other"}});
    ASSERT_TRUE(store_->ModifyUser(1001, [](User& u) {
      u.Roles = {RoleOf(2), RoleOf(3)};
      u.Flag = "kept";
      u.Tokens.push_back(ApiToken{"tok-1", 0, "ci", "A_R", "2024-05-07T00:00:00Z", "2025-05-07T00:00:00Z"});
      return Status{};
    }, true));
    ASSERT_TRUE(store_->ModifyUser(2001, [](User& u) {
      u.Roles = {RoleOf(3)};
      return Status{};
    }, true));
    const auto created = store_->GetUserByID(1001)->CreatedAt;
    std::vector<int64_t> told;
    store_->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });
    pam_->users = {{.Uid = 2001, .Name = "other"}, {.Uid = 3001, .Name = "alice", .EntryDigest = "alice's"}};

    Status st = cases[i].mirror(*store_);
    EXPECT_EQ(st.has_value(), cases[i].found) << (st ? "" : st.error().message());
    auto moved = store_->GetUserByID(3001);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Name, "alice");
    EXPECT_EQ(RoleIds(*moved), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(moved->Flag, "kept");
    EXPECT_EQ(moved->CreatedAt, created);
    EXPECT_TRUE(moved->Tokens.empty()) << "tokens name their owner by the old uid";
    EXPECT_TRUE(store_->GetUserByID(1001).error().Is(ErrRecordNotFound));
    EXPECT_EQ(Count("SELECT count(*) FROM api_tokens WHERE id = 'tok-1' AND user_id IS NULL"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM user_roles WHERE user_id = 1001"), 0);
    auto other = store_->GetUserByID(2001);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Name, "other");
    EXPECT_EQ(RoleIds(*other), std::vector<int64_t>{3});
    std::ranges::sort(told);
    told.erase(std::ranges::unique(told).begin(), told.end());
    EXPECT_EQ(told, (std::vector<int64_t>{1001, 3001}));
    // Once moved, the account stays where it is.
    told.clear();
    ASSERT_TRUE(store_->SyncPlatformUsers());
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(RoleIds(*store_->GetUserByID(3001)), (std::vector<int64_t>{2, 3}));
  }
}

// A name that passes to another uid the OS still has was renamed, never given a new
// uid: two accounts swapping names, or one renamed away (out of the group) and another
// into its name, are renames of each. So is a name that passes to a uid the store holds
// for another account, though its old uid is gone: the operator renamed (or deleted)
// and given a new uid in the same edit that gives the viewer its name. And so is a
// name that passes to a new uid with another person's entries, or while another
// account vanishes: the operator deleted and the viewer renamed into its name under a
// new uid (S15u), or both names swapped and given new uids (S18); and, on the safe
// side, a new uid while another account is deleted in the same edit. No role, flag or
// API token passes from one OS account to the other, whichever mirroring sees the
// change, in whatever order, and whatever the group's order; the listener hears of both
// uids.
TEST_F(AccountStoreTest, ANamePassingToAnotherLiveUidTakesNothingAlong) {
  using Mirror = std::function<void(AccountLinuxDb&)>;
  const Mirror all = [](AccountLinuxDb& s) { EXPECT_TRUE(s.SyncPlatformUsers()); };
  const auto by_names = [](std::vector<std::string> names) -> Mirror {
    return [names](AccountLinuxDb& s) {
      for (const std::string& n : names) (void)s.SyncPlatformUser(n);
    };
  };
  const auto by_uids = [](std::vector<int64_t> uids) -> Mirror {
    return [uids](AccountLinuxDb& s) {
      for (int64_t id : uids) (void)s.SyncPlatformUserByID(id);
    };
  };
  // The entries (home, GECOS, password hash) follow the person, not the name.
  const std::string v_entry = "viewer's entry", o_entry = "operator's entry";
  const std::vector<PlatformUser> swapped = {{1001, "swo", false, false, {}}, {1002, "swv", false, false, {}}};
  const std::vector<PlatformUser> swapped_reversed = {swapped[1], swapped[0]};
  // swo (1002) renamed to "swo-old" and left the group; swv (1001) renamed "swo".
  const std::vector<PlatformUser> replaced = {{1001, "swo", false, false, {}}};
  // The swap, and the operator (now "swv") given the new uid 3002: its old uid is gone.
  const std::vector<PlatformUser> swapped_moved = {{1001, "swo", false, false, {}}, {3002, "swv", false, false, {}}};
  // swo renamed "swo-old" under the new uid 3002 (in the group, or out of it), or
  // deleted; swv renamed "swo".
  const std::vector<PlatformUser> retired_moved = {{1001, "swo", false, false, {}},
                                                   {3002, "swo-old", false, false, {}}};
  // S15u: swo deleted; swv renamed "swo" under the new uid 3001.
  const std::vector<PlatformUser> s15u = {{.Uid = 3001, .Name = "swo", .EntryDigest = v_entry}};
  // S18: the names swapped, and both given new uids.
  const std::vector<PlatformUser> s18 = {{.Uid = 3001, .Name = "swo", .EntryDigest = v_entry},
                                         {.Uid = 3002, .Name = "swv", .EntryDigest = o_entry}};
  // swv deleted; swo given the new uid 3002, its entry kept.
  const std::vector<PlatformUser> moved_beside_a_deletion = {{.Uid = 3002, .Name = "swo", .EntryDigest = o_entry}};
  struct Case {
    std::string what;
    std::vector<PlatformUser> after;
    std::vector<int64_t> outsiders;
    Mirror mirror;
    int64_t swo_at = 1001;  // the uid the name "swo" has after the change
  } cases[] = {
      {"swap, complete mirroring", swapped, {}, all},
      {"swap listed the other way", swapped_reversed, {}, all},
      {"swap, the new operator's name first", swapped, {}, by_names({"swo", "swv"})},
      {"swap, the new viewer's name first", swapped, {}, by_names({"swv", "swo"})},
      {"swap, by uid", swapped, {}, by_uids({1001, 1002})},
      {"swap, by uid the other way", swapped, {}, by_uids({1002, 1001})},
      {"replaced, complete mirroring", replaced, {1002}, all},
      {"replaced, by name", replaced, {1002}, by_names({"swo"})},
      {"replaced, by the old uid", replaced, {1002}, by_uids({1002, 1001})},
      {"replaced, by the new uid", replaced, {1002}, by_uids({1001})},
      {"swap and new uid, complete mirroring", swapped_moved, {}, all},
      {"swap and new uid listed the other way", {swapped_moved[1], swapped_moved[0]}, {}, all},
      {"swap and new uid, the new operator's name first", swapped_moved, {}, by_names({"swo", "swv"})},
      {"swap and new uid, the new viewer's name first", swapped_moved, {}, by_names({"swv", "swo"})},
      {"swap and new uid, by uid", swapped_moved, {}, by_uids({1001, 3002})},
      {"swap and new uid, the new uid first", swapped_moved, {}, by_uids({3002, 1001})},
      {"swap and new uid, the gone uid first", swapped_moved, {}, by_uids({1002, 3002, 1001})},
      {"retired under a new uid, complete mirroring", retired_moved, {}, all},
      {"retired under a new uid, by names", retired_moved, {}, by_names({"swo-old", "swv", "swo"})},
      {"retired under a new uid, by uid", retired_moved, {}, by_uids({3002, 1001})},
      {"retired under a new uid, the gone uid first", retired_moved, {}, by_uids({1002, 1001})},
      {"retired out of the group under a new uid", replaced, {3002}, all},
      {"retired out of the group under a new uid, by name", replaced, {3002}, by_names({"swv", "swo"})},
      {"retired out of the group under a new uid, by the gone uid", replaced, {3002}, by_uids({1002})},
      {"deleted and replaced, complete mirroring", replaced, {}, all},
      {"deleted and replaced, by name", replaced, {}, by_names({"swo"})},
      {"deleted and replaced, by the old names", replaced, {}, by_names({"swv", "swo"})},
      {"deleted and replaced, by the gone uid", replaced, {}, by_uids({1002, 1001})},
      {"deleted and replaced, by the new uid", replaced, {}, by_uids({1001})},
      {"S15u, complete mirroring", s15u, {}, all, 3001},
      {"S15u, by name", s15u, {}, by_names({"swo"}), 3001},
      {"S15u, by the new uid", s15u, {}, by_uids({3001}), 3001},
      {"S15u, by the operator's gone uid", s15u, {}, by_uids({1002}), 3001},
      // The viewer's account goes first, alone: the entry still tells.
      {"S15u, by the viewer's gone uid first", s15u, {}, by_uids({1001, 3001}), 3001},
      {"S18, complete mirroring", s18, {}, all, 3001},
      {"S18 listed the other way", {s18[1], s18[0]}, {}, all, 3001},
      {"S18, by names", s18, {}, by_names({"swo", "swv"}), 3001},
      {"S18, by the new uids", s18, {}, by_uids({3002, 3001}), 3001},
      {"S18, by the gone uids", s18, {}, by_uids({1001, 1002}), 3001},
      {"a new uid beside a deletion, complete mirroring", moved_beside_a_deletion, {}, all, 3002},
      {"a new uid beside a deletion, by name", moved_beside_a_deletion, {}, by_names({"swo"}), 3002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({{.Uid = 1001, .Name = "swv", .EntryDigest = v_entry}, {.Uid = 1002, .Name = "swo", .EntryDigest = o_entry}});
    ASSERT_TRUE(store_->ModifyUser(1001, [](User& u) {
      u.Roles = {RoleOf(3)};
      return Status{};
    }, true));
    ASSERT_TRUE(store_->ModifyUser(1002, [](User& u) {
      u.Roles = {RoleOf(2)};
      u.Flag = "operator's";
      u.Tokens.push_back(ApiToken{"tok-1", 0, "ci", "A_R", "2024-05-07T00:00:00Z", "2025-05-07T00:00:00Z"});
      return Status{};
    }, true));
    std::set<int64_t> told;
    store_->SetRightsChangedListener([&](int64_t id) { told.insert(id); });
    pam_->users = c.after;
    pam_->outsiders = c.outsiders;

    c.mirror(*store_);
    for (const User& u : store_->GetUsers()) {
      SCOPED_TRACE(u.ID);
      EXPECT_EQ(RoleIds(u), std::vector<int64_t>{});
      EXPECT_EQ(u.Flag, "");
      EXPECT_TRUE(u.Tokens.empty());
      const auto os = std::ranges::find(c.after, u.ID, &PlatformUser::Uid);
      ASSERT_NE(os, c.after.end()) << "an account of a uid the group no longer lists";
      EXPECT_EQ(u.Name, os->Name);
    }
    auto swo = store_->GetUserByName("swo");
    ASSERT_TRUE(swo) << "the name logs in";
    EXPECT_EQ(swo->ID, c.swo_at);
    EXPECT_EQ(Count("SELECT count(*) FROM api_tokens WHERE id = 'tok-1' AND user_id IS NULL"), 1);
    EXPECT_EQ(told, (std::set<int64_t>{1001, 1002}));
  }

  // The old uid gone from the OS altogether, the entry kept, and nothing else changed:
  // the account was given a new uid, and keeps its roles there.
  Start({{.Uid = 1001, .Name = "swv", .EntryDigest = v_entry}, {.Uid = 1002, .Name = "swo", .EntryDigest = o_entry}});
  ASSERT_TRUE(store_->ModifyUser(1002, [](User& u) {
    u.Roles = {RoleOf(2)};
    return Status{};
  }, true));
  pam_->users = {{.Uid = 1001, .Name = "swv", .EntryDigest = v_entry},
                 {.Uid = 3002, .Name = "swo", .EntryDigest = o_entry}};
  ASSERT_TRUE(store_->SyncPlatformUser("swo"));
  EXPECT_EQ(RoleIds(*store_->GetUserByID(3002)), std::vector<int64_t>{2});
  EXPECT_FALSE(store_->GetUserByID(1002));
}

// A move to a new uid keeps the account's roles only with the entries (home, GECOS,
// password hash) the account was last mirrored with: with other entries, or with none
// noted (a row of a file from before they were kept), the name starts without roles and
// what was issued to the old uid ends. Two accounts given new uids in one edit, their
// entries kept, both move with their roles.
TEST_F(AccountStoreTest, AMoveKeepsItsRolesOnlyWithTheEntriesItHad) {
  struct Case {
    std::string what;
    std::string entry_after;  // alice's, under its new uid
    bool forget_entry;        // the row holds no digest
    bool bob_moves;           // bob is given a new uid in the same edit
    bool kept;
  } cases[] = {
      {"its own entries", "alice's", false, false, true},
      {"another home, GECOS or password", "another's", false, false, false},
      {"no entries noted", "alice's", true, false, false},
      {"beside another move", "alice's", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({{.Uid = 1001, .Name = "alice", .EntryDigest = "alice's"},
           {.Uid = 1002, .Name = "bob", .EntryDigest = "bob's"}});
    for (int64_t id : {1001, 1002}) {
      ASSERT_TRUE(store_->ModifyUser(id, [](User& u) {
        u.Roles = {RoleOf(2)};
        return Status{};
      }, true));
    }
    if (c.forget_entry) {
      ASSERT_TRUE(
          store_->base().WithDb([](sqlite::Sqlite& db) { return db.Run("UPDATE users SET entry_digest = NULL"); }));
    }
    std::set<int64_t> told;
    store_->SetRightsChangedListener([&](int64_t id) { told.insert(id); });
    pam_->users = {{.Uid = 3001, .Name = "alice", .EntryDigest = c.entry_after},
                   {.Uid = c.bob_moves ? 3002 : 1002, .Name = "bob", .EntryDigest = "bob's"}};

    ASSERT_TRUE(store_->SyncPlatformUser("alice"));
    auto alice = store_->GetUserByName("alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->ID, 3001);
    EXPECT_EQ(RoleIds(*alice), c.kept ? std::vector<int64_t>{2} : std::vector<int64_t>{});
    EXPECT_TRUE(told.contains(1001)) << "the old uid's sessions end";
    auto bob = store_->GetUserByName("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->ID, c.bob_moves ? 3002 : 1002);
    EXPECT_EQ(RoleIds(*bob), std::vector<int64_t>{2});
  }
}

// An account deleted and made again between two mirrorings under the same name and
// uid (`userdel b && useradd b`) is the same account for the store: its roles stay and
// nothing is told (its sessions go on), and its new entries are the ones a later move
// is held to.
TEST_F(AccountStoreTest, AnAccountMadeAgainUnderItsUidIsTheSameAccount) {
  Start({{.Uid = 1002, .Name = "bob", .EntryDigest = "bob's first"}});
  ASSERT_TRUE(store_->ModifyUser(1002, [](User& u) {
    u.Roles = {RoleOf(2)};
    return Status{};
  }, true));
  std::vector<int64_t> told;
  store_->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });
  pam_->users = {{.Uid = 1002, .Name = "bob", .EntryDigest = "bob's second"}};
  ASSERT_TRUE(store_->SyncPlatformUsers());
  ASSERT_TRUE(store_->SyncPlatformUser("bob"));
  EXPECT_EQ(RoleIds(*store_->GetUserByID(1002)), std::vector<int64_t>{2});
  EXPECT_TRUE(told.empty());

  pam_->users = {{.Uid = 3002, .Name = "bob", .EntryDigest = "bob's second"}};
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_EQ(RoleIds(*store_->GetUserByID(3002)), std::vector<int64_t>{2});
}

// An account file written before entries were kept: it opens, its accounts keep their
// roles, and the first mirroring notes their entries, so that a later `usermod -u`
// keeps the roles too.
TEST_F(AccountStoreTest, AnAccountFileFromBeforeEntriesWereKeptKeepsWorking) {
  store_.reset();
  {
    auto db = sqlite::Sqlite::Open(dir_ / "account.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text NOT NULL UNIQUE,"
        "`created_at` datetime,`updated_at` datetime,`changed_password_at` datetime,"
        "`remind_password_expired_after` datetime,`flag` text);"
        "CREATE TABLE `user_roles` (`user_id` integer,`role_id` integer,PRIMARY KEY (`user_id`,`role_id`));"
        "INSERT INTO users (id, name, flag) VALUES (1001, 'alice', 'kept');"
        "INSERT INTO user_roles VALUES (1001, 2);"));
  }
  auto pam = std::make_unique<FakePlatform>();
  pam->users = {{.Uid = 1001, .Name = "alice", .EntryDigest = "alice's"}};
  pam_ = pam.get();
  store_ = std::make_unique<AccountLinuxDb>(std::move(pam), dir_ / "account.db", dir_ / "permissions.d",
                                            edgef::ParseProfile(kAccountDbProfile).authentication.acccontDb);
  auto alice = store_->GetUserByID(1001);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->Flag, "kept");
  EXPECT_EQ(RoleIds(*alice), std::vector<int64_t>{2});

  pam_->users = {{.Uid = 3001, .Name = "alice", .EntryDigest = "alice's"}};
  ASSERT_TRUE(store_->SyncPlatformUsers());
  EXPECT_EQ(RoleIds(*store_->GetUserByID(3001)), std::vector<int64_t>{2});
}

TEST_F(AccountStoreTest, AddUserChecksRolesBeforeTheOS) {
  Start({});
  User admin;
  admin.Name = "eve";
  admin.Password = "password1";
  admin.Roles = {RoleOf(1)};
  auto st = store_->AddUser(admin);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrProhibitAdmin));
  admin.Roles = {RoleOf(77)};
  st = store_->AddUser(admin);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidRole));
  EXPECT_EQ(pam_->creates, 0);

  admin.Roles = {RoleOf(2)};
  ASSERT_TRUE(store_->AddUser(admin));
  EXPECT_EQ(admin.ID, 1000);
  auto read = store_->GetUserByName("eve");
  ASSERT_TRUE(read);
  EXPECT_EQ(RoleIds(*read), std::vector<int64_t>{2});
  EXPECT_TRUE(read->ChangedPasswordAt);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE name = 'eve'"), 1);

  // The OS refuses a taken name: its error, as is.
  User twin;
  twin.Name = "eve";
  twin.Password = "password2";
  EXPECT_EQ(store_->AddUser(twin).error().message(), "exit status 9");
}

TEST_F(AccountStoreTest, UpdateUserPasswordAndFlags) {
  Start({{1001, "alice", false, true, {}}});
  User u = *store_->GetUserByID(1001);
  EXPECT_EQ(u.Flag, "[passwordMustChange]");
  u.Flag += "[passwordChangeRemind]x";
  u.Password = "refused";
  auto st = store_->UpdateUser(u, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrChangePassword));
  EXPECT_EQ(store_->GetUserByID(1001)->Flag, "[passwordMustChange]");  // nothing written

  u = *store_->GetUserByID(1001);
  u.Password = "new secret";
  const auto before = sqlite::Now().instant;
  ASSERT_TRUE(store_->UpdateUser(u, true));
  EXPECT_EQ(pam_->Auth("alice", "new secret", {"test"}), AuthResult::kAccepted);
  auto read = store_->GetUserByID(1001);
  EXPECT_EQ(read->Flag, "");
  ASSERT_TRUE(read->ChangedPasswordAt);
  EXPECT_GE(read->ChangedPasswordAt->instant, before);  // stamped by the change, however slow
  EXPECT_LE(read->ChangedPasswordAt->instant, sqlite::Now().instant);

  u = *read;
  u.Password = "another";
  ASSERT_TRUE(store_->UpdateUser(u, false));
  EXPECT_FALSE(store_->GetUserByID(1001)->ChangedPasswordAt);

  // Without a password nothing reaches the OS and the record is written as it is.
  u = *store_->GetUserByID(1001);
  u.Flag = "[passwordChangeRemind]";
  const Time at = sqlite::Utc(sqlite::SysNanos(sys_days(2023y / March / 3)));
  u.ChangedPasswordAt = at;
  ASSERT_TRUE(store_->UpdateUser(u, false));
  EXPECT_EQ(store_->GetUserByID(1001)->Flag, "[passwordChangeRemind]");
  EXPECT_EQ(store_->GetUserByID(1001)->ChangedPasswordAt, at);
  EXPECT_EQ(pam_->Auth("alice", "another", {"test"}), AuthResult::kAccepted);

  u.Roles = {RoleOf(55)};
  EXPECT_TRUE(store_->UpdateUser(u, true).error().Is(ErrInvalidRole));
}

TEST_F(AccountStoreTest, UpdateUserReplacesTokensWithTheRecords) {
  Start({{1001, "alice", false, false, {}}});
  ASSERT_TRUE(store_->ModifyUser(1001, [](User& u) {
    u.Tokens = {ApiToken{"t1", 0, "one", "A_R", {}, {}}, ApiToken{"t2", 0, "two", "A_R", {}, {}}};
    return Status{};
  }, true));
  EXPECT_EQ(store_->GetUserByID(1001)->Tokens.size(), 2u);
  User from_request;  // built without reading: no tokens
  from_request.ID = 1001;
  from_request.Name = "alice";
  ASSERT_TRUE(store_->UpdateUser(from_request, true));
  EXPECT_TRUE(store_->GetUserByID(1001)->Tokens.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM api_tokens"), 0);
}

TEST_F(AccountStoreTest, ConcurrentChangesOfOneAccountAllLand) {
  Start({{1001, "alice", false, false, {}}});
  constexpr int kThreads = 8;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto st = store_->ModifyUser(1001, [i](User& u) {
        u.Tokens.push_back(ApiToken{fmt::format("tok-{}", i), 0, "t", "A_R", {}, {}});
        return Status{};
      }, true);
      EXPECT_TRUE(st);
    });
  }
  threads.clear();
  EXPECT_EQ(store_->GetUserByID(1001)->Tokens.size(), size_t{kThreads});
  auto refused = store_->ModifyUser(1001, [](User& u) {
    u.Tokens.clear();
    return Status(Fail(Error::New("changed my mind")));
  }, true);
  EXPECT_EQ(refused.error().message(), "changed my mind");
  EXPECT_EQ(store_->GetUserByID(1001)->Tokens.size(), size_t{kThreads});
}

TEST_F(AccountStoreTest, DeleteUserFailsOnlyWhileTheOSAccountRemains) {
  Start({{1001, "alice", false, false, {}}, {1002, "bob", false, false, {}}});
  pam_->delete_fails = true;
  pam_->delete_leaves_it = true;
  User alice = *store_->GetUserByID(1001);
  auto st = store_->DeleteUser(alice);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 12");
  EXPECT_TRUE(store_->GetUserByID(1001));

  // userdel complained (its home, say) but the account is gone: success.
  pam_->delete_leaves_it = false;
  EXPECT_TRUE(store_->DeleteUser(alice));
  EXPECT_FALSE(store_->GetUserByID(1001));

  pam_->delete_fails = false;
  EXPECT_TRUE(store_->DeleteUser(*store_->GetUserByID(1002)));
  EXPECT_TRUE(store_->GetUsers().empty());
  EXPECT_TRUE(pam_->users.empty());
}

// The real system: accounts, tools and PAM inside the account sandbox; the device's
// files below a scratch root with the shipped profile.
class AccountSandboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    testutil::InstallDefaultProfile(root_.path());
    std::filesystem::create_directories(root_ / "var/lib/orvel-edge/data/account");
  }
  std::unique_ptr<AccountLinuxDb> Start() {
    return std::make_unique<AccountLinuxDb>(std::make_unique<osi::account::LinuxPAM>(), RootPath(kAccountDbPath),
                                            RootPath(kPermissionsDir), edgef::LoadProfile().authentication.acccontDb);
  }
  static bool HasOsAccount(const std::string& name) {
    std::string out;
    return RunCommand({"id", "-u", name}, &out) == 0;
  }
  static int64_t UidOf(const std::string& name) {
    std::string out;
    return RunCommand({"id", "-u", name}, &out) == 0 ? std::stoll(out) : -1;
  }
  // New OS accounts `v` and `o` of the daemon's group (each's password: its name and
  // "-Pass-1"), mirrored, `v` with the viewer's role and `o` with the operator's; their
  // uids, or -1 for one that could not be made.
  static std::pair<int64_t, int64_t> ViewerAndOperator(AccountLinuxDb& store, const std::string& v,
                                                       const std::string& o) {
    Role viewer, operator_role;
    viewer.Name = "viewer";
    operator_role.Name = "operator";
    EXPECT_TRUE(store.IsExistRoleByName(viewer));
    EXPECT_TRUE(store.IsExistRoleByName(operator_role));
    for (const std::string& name : {v, o}) {
      EXPECT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", name}), 0);
      EXPECT_EQ(RunCommand({"chpasswd"}, nullptr, name + ":" + name + "-Pass-1\n"), 0);
    }
    EXPECT_TRUE(store.SyncPlatformUsers());
    const int64_t v_uid = UidOf(v), o_uid = UidOf(o);
    for (const auto& [uid, role] : {std::pair{v_uid, viewer}, std::pair{o_uid, operator_role}}) {
      EXPECT_TRUE(store.ModifyUser(uid, [&](User& u) {
        u.Roles = {role};
        return Status{};
      }, true));
    }
    return {v_uid, o_uid};
  }

  ScratchDir root_;
  testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
};

TEST_F(AccountSandboxStoreTest, CreateLogInChangePasswordDelete) {
  auto store = Start();
  Role viewer;
  viewer.Name = "viewer";
  ASSERT_TRUE(store->IsExistRoleByName(viewer));

  User u;
  u.Name = "alice";
  u.Password = "Alice-pass 1";
  u.Roles = {viewer};
  ASSERT_TRUE(store->AddUser(u));
  EXPECT_GE(u.ID, 1000);
  EXPECT_TRUE(HasOsAccount("alice"));
  auto alice = store->GetUserByName("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->ID, u.ID);
  EXPECT_EQ(RoleIds(*alice), std::vector<int64_t>{viewer.ID});
  EXPECT_TRUE(store->IsUserExist("alice"));
  EXPECT_FALSE(store->IsAdmin(*alice));
  EXPECT_FALSE(*store->IsPasswordExpired(*alice));

  EXPECT_EQ(store->DoAuth(*alice, "Alice-pass 1", {"test"}), AuthResult::kAccepted);
  EXPECT_EQ(store->DoAuth(*alice, "Alice-pass 2", {"test"}), AuthResult::kRefused);

  ASSERT_TRUE(store->ModifyUser(alice->ID, [](User& a) {
    a.Password = "Alice-pass 2";
    return Status{};
  }, true));
  EXPECT_EQ(store->DoAuth(*alice, "Alice-pass 2", {"test"}), AuthResult::kAccepted);
  EXPECT_EQ(store->DoAuth(*alice, "Alice-pass 1", {"test"}), AuthResult::kRefused);
  EXPECT_EQ(RoleIds(*store->GetUserByID(alice->ID)), std::vector<int64_t>{viewer.ID});

  ASSERT_TRUE(store->DeleteUser(*store->GetUserByID(alice->ID)));
  EXPECT_FALSE(HasOsAccount("alice"));
  EXPECT_FALSE(store->GetUserByName("alice"));
  struct stat st {};
  EXPECT_NE(::stat("/home/alice", &st), 0);
}

TEST_F(AccountSandboxStoreTest, MirrorsTheGroupAtStartAndAfterChanges) {
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge,sudo", "root2"}), 0);
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", "bob"}), 0);
  ASSERT_EQ(RunCommand({"useradd", "-m", "outsider"}), 0);
  auto store = Start();
  std::vector<User> users = store->GetUsers();
  ASSERT_EQ(users.size(), 2u);
  auto root2 = store->GetUserByName("root2");
  ASSERT_TRUE(root2);
  EXPECT_EQ(RoleIds(*root2), std::vector<int64_t>{1});
  EXPECT_TRUE(store->IsAdmin(*root2));
  // Role 1 holds every shipped permission but the read-only twins.
  const Role& admin = root2->Roles[0];
  EXPECT_EQ(admin.Name, "admin");
  EXPECT_NE(std::find(admin.PermissionsBody.begin(), admin.PermissionsBody.end(), "ACCOUNT_RW"),
            admin.PermissionsBody.end());
  EXPECT_EQ(std::find(admin.PermissionsBody.begin(), admin.PermissionsBody.end(), "ACCOUNT_R"),
            admin.PermissionsBody.end());

  auto bob = store->GetUserByName("bob");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->Roles.empty());
  EXPECT_EQ(bob->Flag, "");  // useradd sets no password: chage prints a date
  ASSERT_TRUE(store->ModifyUser(bob->ID, [](User& b) {
    b.Tokens.push_back(ApiToken{"bob-token", 0, "ci", "DEVICE_R", {}, {}});
    return Status{};
  }, true));

  // bob leaves the group; "outsider" joins it as a sudoer; root2 loses sudo.
  ASSERT_EQ(RunCommand({"gpasswd", "-d", "bob", "orvel-edge"}), 0);
  ASSERT_EQ(RunCommand({"usermod", "-aG", "orvel-edge,sudo", "outsider"}), 0);
  ASSERT_EQ(RunCommand({"gpasswd", "-d", "root2", "sudo"}), 0);
  ASSERT_TRUE(store->SyncPlatformUsers());
  EXPECT_FALSE(store->GetUserByName("bob"));
  EXPECT_EQ(store->base().WithDb([](sqlite::Sqlite& db) {
    auto st = db.Prepare("SELECT count(*) FROM api_tokens WHERE id = 'bob-token' AND user_id IS NULL");
    return st && st->Step().value_or(false) ? st->ColumnInt64(0) : -1;
  }), 1);
  EXPECT_TRUE(store->GetUserByName("root2")->Roles.empty());
  EXPECT_EQ(RoleIds(*store->GetUserByName("outsider")), std::vector<int64_t>{1});
}

// Names passing between accounts, as an administrator of the device does it: three
// renames that swap the names of a viewer and an operator, or one edit of the account
// files (as with vipw) that renames the operator away and the viewer into its name,
// or that swaps their names, and in the same edit gives the operator a new uid or
// renames it away under one. Neither account then holds a role that was given to the
// other, whether a complete mirroring or the login's mirroring of the name finds it,
// though the viewer's password now opens the operator's old name, and the listener
// hears of both uids (whose sessions then end). A new uid alone keeps the roles.
TEST_F(AccountSandboxStoreTest, RenamesPassNoRoleBetweenAccounts) {
  auto store = Start();
  Role operator_role;
  operator_role.Name = "operator";
  ASSERT_TRUE(store->IsExistRoleByName(operator_role));
  const auto swap = [](const std::string& v, const std::string& o) {
    for (const auto& [from, to] : {std::pair{v, v + "-tmp"}, std::pair{o, v}, std::pair{v + "-tmp", o}}) {
      ASSERT_EQ(RunCommand({"usermod", "-l", to, from}), 0) << from << " to " << to;
    }
  };
  // Both account files in one pass each; the group file keeps the old names.
  const auto retire_and_replace = [](const std::string& v, const std::string& o) {
    for (const char* file : {"/etc/passwd", "/etc/shadow"}) {
      ASSERT_EQ(RunCommand({"sed", "-i", "-e", "s/^" + o + ":/" + o + "-old:/", "-e", "s/^" + v + ":/" + o + ":/", file}),
                0);
    }
  };
  // The operator's uid in the account files, replaced in the same pass: a uid no
  // account has (the sandbox gives out its own from 1000 upwards).
  const auto new_uid_of = [](const std::string& o) { return std::to_string(UidOf(o) + 5000); };
  const auto swap_moving_the_operator = [&](const std::string& v, const std::string& o) {
    const std::string tmp = v + "-tmp", moved = new_uid_of(o);
    ASSERT_EQ(RunCommand({"sed", "-i", "-e", "s/^" + v + ":/" + tmp + ":/", "-e",
                          "s/^" + o + ":\\([^:]*\\):[0-9]*:/" + v + ":\\1:" + moved + ":/", "-e",
                          "s/^" + tmp + ":/" + o + ":/", "/etc/passwd"}),
              0);
    ASSERT_EQ(RunCommand({"sed", "-i", "-e", "s/^" + v + ":/" + tmp + ":/", "-e", "s/^" + o + ":/" + v + ":/", "-e",
                          "s/^" + tmp + ":/" + o + ":/", "/etc/shadow"}),
              0);
  };
  // The operator's old name stays out of the group: the group file names its members.
  const auto retire_moving_the_operator = [&](const std::string& v, const std::string& o) {
    const std::string moved = new_uid_of(o);
    ASSERT_EQ(RunCommand({"sed", "-i", "-e", "s/^" + o + ":\\([^:]*\\):[0-9]*:/" + o + "-old:\\1:" + moved + ":/",
                          "-e", "s/^" + v + ":/" + o + ":/", "/etc/passwd"}),
              0);
    ASSERT_EQ(RunCommand({"sed", "-i", "-e", "s/^" + o + ":/" + o + "-old:/", "-e", "s/^" + v + ":/" + o + ":/",
                          "/etc/shadow"}),
              0);
  };
  struct Case {
    std::string v, o;  // the viewer's and the operator's names
    std::function<void(const std::string&, const std::string&)> change;
    bool by_login;  // mirrored as the login does, by the name logged in with
  } cases[] = {
      {"swv", "swo", swap, false},
      {"lgv", "lgo", swap, true},
      {"rav", "rao", retire_and_replace, false},
      {"rlv", "rlo", retire_and_replace, true},
      {"smv", "smo", swap_moving_the_operator, false},
      {"slv", "slo", swap_moving_the_operator, true},
      {"rmv", "rmo", retire_moving_the_operator, false},
      {"rnv", "rno", retire_moving_the_operator, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v + "/" + c.o);
    const auto [v_uid, o_uid] = ViewerAndOperator(*store, c.v, c.o);
    ASSERT_GT(v_uid, 0);
    ASSERT_GT(o_uid, 0);
    std::set<int64_t> told;
    store->SetRightsChangedListener([&](int64_t id) { told.insert(id); });

    c.change(c.v, c.o);
    ASSERT_EQ(UidOf(c.o), v_uid);
    if (c.by_login) {
      ASSERT_TRUE(store->SyncPlatformUser(c.o));
    } else {
      ASSERT_TRUE(store->SyncPlatformUsers());
    }
    User logged_in;
    logged_in.Name = c.o;
    EXPECT_EQ(store->DoAuth(logged_in, c.v + "-Pass-1", {"test"}), AuthResult::kAccepted) << "the viewer's password";
    auto as_o = store->GetUserByName(c.o);
    ASSERT_TRUE(as_o);
    EXPECT_EQ(as_o->ID, v_uid);
    EXPECT_EQ(RoleIds(*as_o), std::vector<int64_t>{}) << "the operator's role passed to the viewer";
    if (auto other = store->GetUserByID(o_uid)) {
      EXPECT_EQ(other->Name, c.v);
      EXPECT_EQ(RoleIds(*other), std::vector<int64_t>{}) << "the viewer's role passed to the operator";
    }
    ASSERT_TRUE(store->SyncPlatformUsers());
    for (const User& u : store->GetUsers()) {
      EXPECT_EQ(RoleIds(u), std::vector<int64_t>{}) << u.Name.value_or("") << " (" << u.ID << ") holds a role of before";
    }
    EXPECT_TRUE(told.contains(v_uid) && told.contains(o_uid)) << told.size() << " told";
    store->SetRightsChangedListener(nullptr);
  }

  // usermod -u alone: the same account under a new uid, with its roles.
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", "movu"}), 0);
  ASSERT_TRUE(store->SyncPlatformUsers());
  const int64_t old_uid = UidOf("movu"), new_uid = old_uid + 100;
  ASSERT_TRUE(store->ModifyUser(old_uid, [&](User& u) {
    u.Roles = {operator_role};
    return Status{};
  }, true));
  ASSERT_EQ(RunCommand({"usermod", "-u", std::to_string(new_uid), "movu"}), 0);
  ASSERT_TRUE(store->SyncPlatformUsers());
  auto moved = store->GetUserByID(new_uid);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Name, "movu");
  EXPECT_EQ(RoleIds(*moved), std::vector<int64_t>{operator_role.ID});
  EXPECT_FALSE(store->GetUserByID(old_uid));
}

// One edit of the account files (vipw-style: each file written beside itself and
// renamed over it) that hands names around with new uids: the operator deleted and the
// viewer renamed into its name under a new uid (S15u), or the two names swapped and
// both given new uids (S18). The viewer's password opens the operator's name, and
// whoever logs in under either name holds no role of before, whether a complete
// mirroring or the login's mirroring finds the change; the listener hears of both old
// uids (whose sessions then end).
TEST_F(AccountSandboxStoreTest, OneEditGivingNamesNewUidsPassesNoRole) {
  auto store = Start();
  struct Case {
    std::string v, o;  // the viewer's and the operator's names
    bool swap;         // S18; else S15u
    bool by_login;     // mirrored as the login does, by the name logged in with
  } cases[] = {
      {"s15v", "s15o", false, false},
      {"s15lv", "s15lo", false, true},
      {"s18v", "s18o", true, false},
      {"s18lv", "s18lo", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v + "/" + c.o);
    const auto [v_uid, o_uid] = ViewerAndOperator(*store, c.v, c.o);
    ASSERT_GT(v_uid, 0);
    ASSERT_GT(o_uid, 0);
    std::set<int64_t> told;
    store->SetRightsChangedListener([&](int64_t id) { told.insert(id); });

    testutil::AccountFilesEdit edit{.uids = {{c.v, v_uid + 5000}}};
    if (c.swap) {
      edit.names = {{c.v, c.o}, {c.o, c.v}};
      edit.uids[c.o] = o_uid + 5000;
    } else {
      edit.names = {{c.o, ""}, {c.v, c.o}};
    }
    ASSERT_EQ(testutil::EditAccountFiles(edit), "");
    ASSERT_EQ(UidOf(c.o), v_uid + 5000);
    if (c.by_login) {
      ASSERT_TRUE(store->SyncPlatformUser(c.o));
    } else {
      ASSERT_TRUE(store->SyncPlatformUsers());
    }
    User logged_in;
    logged_in.Name = c.o;
    EXPECT_EQ(store->DoAuth(logged_in, c.v + "-Pass-1", {"test"}), AuthResult::kAccepted) << "the viewer's password";
    auto as_o = store->GetUserByName(c.o);
    ASSERT_TRUE(as_o);
    EXPECT_EQ(as_o->ID, v_uid + 5000);
    EXPECT_EQ(RoleIds(*as_o), std::vector<int64_t>{}) << "the operator's role passed to the viewer";
    auto as_v = store->GetUserByName(c.v);
    EXPECT_EQ(as_v.has_value(), c.swap);
    if (as_v) {
      EXPECT_EQ(as_v->ID, o_uid + 5000);
      EXPECT_EQ(RoleIds(*as_v), std::vector<int64_t>{}) << "the viewer's role passed to the operator";
    }
    EXPECT_TRUE(told.contains(v_uid) && told.contains(o_uid)) << told.size() << " told";
    store->SetRightsChangedListener(nullptr);
  }
}

// `userdel b && useradd b` between two mirrorings, the new account given the old one's
// uid: the same account for the store, which keeps its roles and tells nothing (its
// sessions go on); a later `usermod -u` of it keeps them too.
TEST_F(AccountSandboxStoreTest, AnAccountMadeAgainUnderItsUidKeepsItsRoles) {
  auto store = Start();
  Role operator_role;
  operator_role.Name = "operator";
  ASSERT_TRUE(store->IsExistRoleByName(operator_role));
  ASSERT_EQ(RunCommand({"useradd", "-m", "-G", "orvel-edge", "again"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "again:Again-pass-1\n"), 0);
  ASSERT_TRUE(store->SyncPlatformUsers());
  std::string out;
  ASSERT_EQ(RunCommand({"id", "-u", "again"}, &out), 0);
  const int64_t uid = std::stoll(out);
  ASSERT_TRUE(store->ModifyUser(uid, [&](User& u) {
    u.Roles = {operator_role};
    return Status{};
  }, true));
  std::vector<int64_t> told;
  store->SetRightsChangedListener([&](int64_t id) { told.push_back(id); });

  ASSERT_EQ(RunCommand({"userdel", "-r", "again"}), 0);
  ASSERT_EQ(RunCommand({"useradd", "-m", "-u", std::to_string(uid), "-G", "orvel-edge", "again"}), 0);
  ASSERT_EQ(RunCommand({"chpasswd"}, nullptr, "again:Again-pass-2\n"), 0);
  ASSERT_TRUE(store->SyncPlatformUser("again"));
  ASSERT_TRUE(store->SyncPlatformUsers());
  EXPECT_EQ(RoleIds(*store->GetUserByID(uid)), std::vector<int64_t>{operator_role.ID});
  EXPECT_TRUE(told.empty());

  ASSERT_EQ(RunCommand({"usermod", "-u", std::to_string(uid + 100), "again"}), 0);
  ASSERT_TRUE(store->SyncPlatformUsers());
  EXPECT_EQ(RoleIds(*store->GetUserByID(uid + 100)), std::vector<int64_t>{operator_role.ID});
  store->SetRightsChangedListener(nullptr);
}

TEST_F(AccountSandboxStoreTest, AFailedCreateLeavesNoAccount) {
  auto store = Start();
  ASSERT_EQ(RunCommand({"groupdel", "orvel-edge"}), 0);
  User u;
  u.Name = "carol";
  u.Password = "Carol-pass 1";
  EXPECT_FALSE(store->AddUser(u));
  EXPECT_FALSE(HasOsAccount("carol"));
  EXPECT_FALSE(store->GetUserByName("carol"));

  User crlf;
  crlf.Name = "dave";
  crlf.Password = "pw\nroot:owned";
  auto st = store->AddUser(crlf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(osi::account::ErrInvalidPassword));
  EXPECT_FALSE(HasOsAccount("dave"));
}

}  // namespace
}  // namespace orvel::edge::account
