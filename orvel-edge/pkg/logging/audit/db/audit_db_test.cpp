#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/db/search_index.h"
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"

namespace orvel::edge::audit::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using models::SysNanos;
using ::testing::HasSubstr;
using ::testing::Not;

const SysNanos kT0 = sys_days{2024y / 5 / 1} + 8h;

// The ids in the first column of what a reference statement answers, in its order.
std::vector<uint64_t> StatementIds(sqlite::Statement& st) {
  std::vector<uint64_t> ids;
  while (st.Step().value_or(false)) ids.push_back(static_cast<uint64_t>(st.ColumnInt64(0)));
  return ids;
}

// The ids of a found page, in its order.
std::vector<uint64_t> RecordIds(const std::vector<models::AuditEntry>& records) {
  std::vector<uint64_t> ids;
  for (const auto& e : records) ids.push_back(e.id);
  return ids;
}

// A database of its own in a temporary directory, a clock the test moves, and the
// settings' bound fixed at 1000 (MB).
class AuditDbTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("audit-db-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data/audit");
    fs::create_directories(dir_ / "audits.d");
    opts_.db_path = (dir_ / "audit.db").string();
    opts_.config_path = (dir_ / "data/audit/configuration.json").string();
    opts_.custom_dir = (dir_ / "audits.d").string();
    opts_.zone_name = [this]() -> Result<std::string> { return zone_; };
    opts_.max_size_mb = [this] { return std::optional<int64_t>(max_mb_); };
    opts_.now = [this] { return now_ += 1ms; };
    opts_.catalogue = &catalogue_;
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  AuditDb& Db() {
    if (!db_) db_ = std::make_unique<AuditDb>(opts_);
    return *db_;
  }
  std::vector<uint64_t> Ids(const Criteria& c) {
    auto r = Db().Find(c);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    std::vector<uint64_t> ids;
    if (r) {
      for (const auto& e : r->records) ids.push_back(e.id);
    }
    return ids;
  }
  // Raw access to the same file, for what only SQLite itself can show or do fast.
  std::unique_ptr<Sqlite> Raw() {
    auto db = Sqlite::Open(opts_.db_path);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  // `n` records of about `bytes` bytes each.
  void Fill(int n, size_t bytes) {
    const std::string detail(bytes, 'x');
    FillWith(n, "('Maintenance', 'deviceReboot', 'notice', 'Device reboot', ?, 'System', '', ?)",
             [&](Statement& ins, int) { ins.Bind(1, detail); });
  }
  // `n` records whose messages differ (the keyword index then takes much of the file).
  void FillVaried(int n) {
    std::mt19937_64 rng(7);
    FillWith(n, "('Account', 'accountLock', 'alert', ?, '', 'admin', '', ?)", [&](Statement& ins, int i) {
      ins.Bind(1, fmt::format("Account user{} be locked at {:016x}{:016x}{:016x}", i, rng(), rng(), rng()));
    });
  }
  // `n` records of `values`, whose two parameters are bound by `bind` for the i-th
  // record and to the creation time, in one transaction that takes them into the
  // keyword index, as the writer's do.
  void FillWith(int n, const std::string& values, const std::function<void(Statement&, int)>& bind) {
    ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());  // creates the file
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("BEGIN").has_value());
    auto ins = raw->Prepare(
        "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) VALUES " +
        values);
    ASSERT_TRUE(ins.has_value());
    for (int i = 0; i < n; ++i) {
      ins->Reset();
      bind(*ins, i);
      ins->Bind(2, models::StoredTimeText(now_ += 1ms));
      ASSERT_TRUE(ins->Run().has_value());
    }
    ASSERT_TRUE(IndexTail(*raw, 0).has_value());
    ASSERT_TRUE(raw->Exec("COMMIT").has_value());
  }
  int64_t Count(const std::string& where = "") {
    auto raw = Raw();
    auto st = raw->Prepare("SELECT count(*) FROM audit_entries" + where);
    EXPECT_TRUE(st.has_value());
    auto row = st->Step();
    return row && *row ? st->ColumnInt64(0) : -1;
  }
  int64_t FileSize() { return static_cast<int64_t>(fs::file_size(opts_.db_path)); }
  // The size of one of the files the store writes ("", "-wal", "-shm"); 0 when absent.
  int64_t SizeOf(const char* suffix) {
    std::error_code ec;
    const auto n = fs::file_size(opts_.db_path + suffix, ec);
    return ec ? 0 : static_cast<int64_t>(n);
  }
  // `n` records of about `bytes` bytes each, posted through AddAudit by `threads`
  // threads at once, as the audit socket's requests post them.
  void Post(int n, size_t bytes, int threads = 32) {
    const std::string detail(bytes, 'x');
    AuditDb& db = Db();
    std::atomic<int> next{0}, failed{0};
    {
      std::vector<std::jthread> posters;
      for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
          for (int i; (i = next++) < n;) {
            if (!db.AddAudit("AA04", "admin", "", fmt::format("Account u{} be created.", i), detail)) ++failed;
          }
        });
      }
    }
    EXPECT_EQ(failed.load(), 0);
  }

  // The keyword index holds exactly the records' messages: nothing of a record that is
  // gone, nothing missing (SQLite's own check against the indexed view).
  // The records of the tail are taken into it first: they wait outside by design.
  void ExpectIndexAgrees() {
    auto raw = Raw();
    IndexTheTail(*raw);
    auto st = raw->Exec("INSERT INTO audit_messages(audit_messages, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  static void IndexTheTail(Sqlite& raw) {
    ASSERT_TRUE(raw.Exec("BEGIN IMMEDIATE").has_value());
    ASSERT_TRUE(IndexTail(raw, 0).has_value());
    ASSERT_TRUE(raw.Exec("COMMIT").has_value());
  }
  // The newest id out of creation order that the database records.
  int64_t UnorderedTo() {
    auto raw = Raw();
    auto st = raw->Prepare("SELECT unordered_to FROM audit_order");
    EXPECT_TRUE(st.has_value());
    if (!st) return -1;
    auto row = st->Step();
    return row && *row ? st->ColumnInt64(0) : -1;
  }
  bool IndexComplete() {
    auto raw = Raw();
    return SearchIndexComplete(*raw).value_or(false);
  }
  struct Searched {
    std::vector<uint64_t> ids;
    int64_t total = -1;
    bool indexed = false;  // a statement read the keyword index
    size_t statements = 0;  // statements run
  };
  // The newest 100 records holding one of `keywords`, as the list reads them.
  Searched Search(const std::vector<std::string>& keywords) {
    Criteria c;
    c.messages = keywords;
    c.limit = 100;
    c.descending = true;
    auto conn = Raw();
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        conn->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql != nullptr) static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql);
          return 0;
        },
        &statements);
    Searched out;
    EXPECT_TRUE(ReadSelection(
                    *conn, c, ReadOptions{.total = true},
                    [&](int64_t total) -> Status {
                      out.total = total;
                      return {};
                    },
                    [&](const models::AuditEntry& e) -> Status {
                      out.ids.push_back(e.id);
                      return {};
                    })
                    .has_value());
    out.statements = statements.size();
    out.indexed = std::any_of(statements.begin(), statements.end(),
                              [](const std::string& sql) { return sql.find(" MATCH ?") != std::string::npos; });
    return out;
  }
  // The same selection as the list's LIKE finds it, reading every record.
  std::vector<uint64_t> ScanFor(const std::vector<std::string>& keywords) {
    std::string where;
    for (size_t i = 0; i < keywords.size(); ++i) where += fmt::format("{}message LIKE ? ESCAPE '\\'", i == 0 ? "" : " OR ");
    auto raw = Raw();
    auto st = raw->Prepare("SELECT id FROM audit_entries NOT INDEXED WHERE " + where +
                           " ORDER BY created DESC, id DESC LIMIT 100");
    EXPECT_TRUE(st.has_value());
    for (size_t i = 0; i < keywords.size(); ++i) st->Bind(static_cast<int>(i + 1), "%" + EscapeLike(keywords[i]) + "%");
    std::vector<uint64_t> ids;
    while (st->Step().value_or(false)) ids.push_back(static_cast<uint64_t>(st->ColumnInt64(0)));
    return ids;
  }
  // A file as the device's earlier releases left it: the table alone, `n` records.
  void FillOlderFile(int n) {
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("CREATE TABLE `audit_entries` (`id` integer PRIMARY KEY AUTOINCREMENT,`category` text,"
                          "`name` text,`severity` text,`message` text,`detail` text,`source` text,`source_ip` text,"
                          "`created` datetime)")
                    .has_value());
    ASSERT_TRUE(raw->Exec("BEGIN").has_value());
    auto ins = raw->Prepare(
        "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) "
        "VALUES ('Account', 'accountLock', 'alert', ?, '', 'admin', '', ?)");
    ASSERT_TRUE(ins.has_value());
    for (int i = 0; i < n; ++i) {
      ins->Reset();
      ins->Bind(1, fmt::format("Account User{} be locked.", i % 97));
      ins->Bind(2, models::StoredTimeText(now_ += 1ms));
      ASSERT_TRUE(ins->Run().has_value());
    }
    ASSERT_TRUE(raw->Exec("COMMIT").has_value());
  }

  fs::path dir_;
  AuditDb::Options opts_;
  models::Catalogue catalogue_;
  std::string zone_;
  int64_t max_mb_ = 1000;
  SysNanos now_ = kT0;
  std::unique_ptr<AuditDb> db_;
};

TEST(AuditRotation, CutArithmetic) {
  struct Case {
    int64_t count, desired, size, want;
  };
  const Case cases[] = {
      // 95 × (10000 × 100e6 / 120e6 = 8333) / 100 = 7916 kept: the record at 2084 is the last to go.
      {10'000, 100'000'000, 120'000'000, 2'084},
      {10'000, 100'000'000, 100'000'000, 500},
      // Below 95 % of the desired size a turn keeps more than there is: nothing to cut.
      {10'000, 100'000'000, 90'000'000, -1},
      // A few records far larger than the desired size: keep none.
      {1, 10'000'000, 25'000'000, 1},
      {3, 10'000'000, 300'000'000, 3},
      {0, 10'000'000, 25'000'000, 0},
      // count × desired does not fit in 64 bits.
      {4'000'000'000, 5'000'000'000'000, 6'000'000'000'000, 833'333'334},
      {INT64_MAX, INT64_MAX, 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RotationCut(c.count, c.desired, c.size), c.want) << c.count << " " << c.desired << " " << c.size;
  }
}

TEST(AuditRotation, CleanerInterval) {
  const int64_t desired = 100'000'000;
  struct Case {
    int64_t remainKiB;
    nanoseconds interval;
    bool force;
  };
  const Case cases[] = {
      {5121, 30min, false}, {5120, 25min, false}, {1024, 5min, false}, {1023, 4min, false}, {512, 4min, false},
      {511, 2min, false},   {256, 2min, false},   {255, 1min, false},  {128, 1min, false},  {127, 30s, false},
      {64, 30s, false},     {63, 5s, true},       {0, 5s, true},       {-1024, 5s, true},
  };
  for (const auto& c : cases) {
    auto s = CleanerScheduleFor(desired, desired - c.remainKiB * 1024);
    EXPECT_EQ(s.interval, c.interval) << c.remainKiB;
    EXPECT_EQ(s.force, c.force) << c.remainKiB;
  }
}

// The log is root's alone: the database and the -wal and -shm files SQLite makes beside
// it, also when an earlier release left them readable by all.
TEST_F(AuditDbTest, FilesAreRootsAlone) {
  for (bool earlier : {false, true}) {
    db_.reset();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (earlier) {
      for (const char* suffix : {"", "-wal"}) {
        std::ofstream(opts_.db_path + suffix).flush();
        fs::permissions(opts_.db_path + suffix, fs::perms(0644));
      }
    }
    ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());
    ASSERT_TRUE(Db().Find(Criteria{}).has_value());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string path = opts_.db_path + suffix;
      ASSERT_TRUE(fs::exists(path)) << path;
      EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << path << (earlier ? " (earlier release)" : "");
    }
  }
}

TEST_F(AuditDbTest, AddAuditStoresTheRecordAndTheExactTimeText) {
  std::vector<models::AuditEntry> streamed;
  Db().SetStreamSink([&](std::span<const models::AuditEntry> recs) { streamed.insert(streamed.end(), recs.begin(), recs.end()); });

  auto missing = Db().AddAudit("MA16", "System", "", "m", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotInProfiles));
  EXPECT_EQ(missing.error().message(), "the audit log isn't in audit profiles");

  now_ = kT0 + 119ms;  // the clock adds 1 ms per reading
  ASSERT_TRUE(Db().AddAudit("AA10", "alice", "10.0.0.9", "Account bob be locked.", R"({"uri":"/x"})").has_value());
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(streamed[0].id, 1u);
  EXPECT_EQ(models::JsonText(streamed[0].ToJson()),
            R"({"id":1,"category":"Account and Access","name":"accountLock","severity":"alert",)"
            R"("message":"Account bob be locked.","detail":"{\"uri\":\"/x\"}","source":"alice",)"
            R"("sourceIp":"10.0.0.9","createdAt":"2024-05-01T08:00:00.12Z"})");

  auto raw = Raw();
  auto st = raw->Prepare("SELECT created, typeof(created) FROM audit_entries");
  ASSERT_TRUE(st.has_value() && st->Step().value_or(false));
  EXPECT_EQ(st->ColumnText(0), "2024-05-01 08:00:00.12+00:00");
  EXPECT_EQ(st->ColumnText(1), "text");
}

TEST_F(AuditDbTest, ReadsOlderTimeFormsAndShowsTheDeviceZone) {
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());
  auto raw = Raw();
  ASSERT_TRUE(raw->Exec("INSERT INTO audit_entries (name, created) VALUES "
                        "('t', '2024-05-01T08:00:00Z'), ('space', '2024-05-01 08:00:00'), "
                        "('unix', 1714550400), ('bad', 'whenever')")
                  .has_value());
  zone_ = "Asia/Taipei";
  Criteria c;
  c.orderBy = "id";
  auto r = Db().Find(c);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), 5u);
  EXPECT_EQ(r->records[0].ToJson()["createdAt"], "2024-05-01T16:00:00.001+08:00");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(r->records[i].ToJson()["createdAt"], "2024-05-01T16:00:00+08:00") << i;
  EXPECT_FALSE(r->records[4].created.has_value());

  // The time service failing means UTC.
  opts_.zone_name = []() -> Result<std::string> { return Fail(Error::New("no zone")); };
  db_.reset();
  r = Db().Find(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records[1].ToJson()["createdAt"], "2024-05-01T08:00:00Z");
}

TEST_F(AuditDbTest, FindCriteria) {
  struct Rec {
    const char* id;
    const char* source;
    const char* message;
  };
  // ids 1..6, created 1 ms apart in this order.
  const Rec recs[] = {
      {"AA10", "alice", "Account bob be locked."},  // 1 alert  accountLock   Account and Access
      {"AA08", "bob", "Account bob login success."},  // 2 notice loginSuccess  Account and Access
      {"MA05", "System", "Device reboot"},            // 3 notice deviceReboot  Maintenance
      {"PH11", "System", "usage reach 80%"},          // 4 alert  auditLogReach.. Performance and Health
      {"CI02", "x' OR '1'='1", "Interface eth0 connected."},  // 5 notice
      {"AA09", "carol", "Login fail."},               // 6 alert  loginFailure  Account and Access
  };
  for (const auto& r : recs) ASSERT_TRUE(Db().AddAudit(r.id, r.source, "", r.message, "").has_value());

  struct Case {
    const char* what;
    Criteria c;
    std::vector<uint64_t> want;
    int64_t total;
  };
  auto crit = [](auto&& fill) {
    Criteria c;
    fill(c);
    return c;
  };
  const Case cases[] = {
      {"everything, oldest first", Criteria{}, {1, 2, 3, 4, 5, 6}, 6},
      {"newest first", crit([](Criteria& c) { c.descending = true; }), {6, 5, 4, 3, 2, 1}, 6},
      {"sources", crit([](Criteria& c) { c.sources = {"alice", "System"}; }), {1, 3, 4}, 3},
      {"a quote is a value, not SQL", crit([](Criteria& c) { c.sources = {"x' OR '1'='1"}; }), {5}, 1},
      {"severities", crit([](Criteria& c) { c.severities = {"alert"}; }), {1, 4, 6}, 3},
      {"names", crit([](Criteria& c) { c.names = {"loginSuccess", "deviceReboot"}; }), {2, 3}, 2},
      {"one empty name matches nothing", crit([](Criteria& c) { c.names = {""}; }), {}, 0},
      {"categories", crit([](Criteria& c) { c.categories = {"Account and Access"}; }), {1, 2, 6}, 3},
      {"one empty message matches everything", crit([](Criteria& c) { c.messages = {""}; }), {1, 2, 3, 4, 5, 6}, 6},
      {"messages ignore ASCII case", crit([](Criteria& c) { c.messages = {"LOCKED", "reboot"}; }), {1, 3}, 2},
      {"\"%\" and \"_\" are literal", crit([](Criteria& c) { c.messages = {"eth_", "%"}; }), {4}, 1},
      {"so is the escape character", crit([](Criteria& c) { c.messages = {"\\%"}; }), {}, 0},
      {"conditions are joined by AND",
       crit([](Criteria& c) {
         c.categories = {"Account and Access"};
         c.severities = {"alert"};
         c.messages = {"fail"};
       }),
       {6},
       1},
      {"a page; the total counts every match",
       crit([](Criteria& c) {
         c.limit = 2;
         c.offset = 1;
         c.descending = true;
       }),
       {5, 4},
       6},
      {"limit 0 ignores the offset",
       crit([](Criteria& c) {
         c.limit = 0;
         c.offset = 4;
       }),
       {1, 2, 3, 4, 5, 6},
       6},
      {"order by severity, then newest first", crit([](Criteria& c) { c.orderBy = "severity"; }), {6, 4, 1, 5, 3, 2}, 6},
      {"order by name descending",
       crit([](Criteria& c) {
         c.orderBy = "name";
         c.descending = true;
       }),
       {2, 6, 3, 5, 4, 1},
       6},
      {"an unknown order is the time order", crit([](Criteria& c) { c.orderBy = "id; DROP TABLE audit_entries"; }),
       {1, 2, 3, 4, 5, 6}, 6},
      {"the largest limit past an offset, by id",
       crit([](Criteria& c) {
         c.sources = {"alice", "System"};
         c.orderBy = "id";
         c.limit = INT64_MAX;
         c.offset = 1;
       }),
       {3, 4},
       3},
      {"the largest limit past an offset, by keyword",
       crit([](Criteria& c) {
         c.messages = {"o"};
         c.limit = INT64_MAX;
         c.offset = 3;
       }),
       {5, 6},
       5},
      {"snapshot bound, inclusive", crit([](Criteria& c) { c.createdAfter = kT0 + 3ms; }), {1, 2, 3}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Db().Find(c.c);
    ASSERT_TRUE(r.has_value());
    std::vector<uint64_t> ids;
    for (const auto& e : r->records) ids.push_back(e.id);
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(r->total, c.total);
  }
  EXPECT_EQ(Count(), 6);
}

// Lists as long as a query string allows: every form of the selection still answers,
// and none builds a statement whose size is the product of two lists.
TEST_F(AuditDbTest, LongFilterListsStillSelect) {
  Fill(2000, 10);
  ASSERT_TRUE(Db().AddAudit("AA10", "alice", "", "Account bob be locked.", "").has_value());
  ASSERT_TRUE(Db().AddAudit("AA10", "bob", "", "Account bob be locked.", "").has_value());
  std::vector<std::string> names = {"accountLock"}, sources = {"alice"};
  for (int i = 0; i < 900; ++i) names.push_back(fmt::format("n{}", i));
  for (int i = 0; i < 400; ++i) sources.push_back(fmt::format("s{}", i));
  for (const char* order : {"", "id", "name", "category"}) {
    SCOPED_TRACE(order);
    Criteria c;
    c.names = names;
    c.sources = sources;
    c.orderBy = order;
    c.limit = 100;
    c.descending = true;
    EXPECT_EQ(Ids(c), std::vector<uint64_t>{2002});
  }
  // Ordered by a listed column: beyond the values one walk takes, SQLite sorts the
  // page, rather than one statement running per listed value.
  std::vector<std::string> many = {"accountLock"};
  for (int i = 0; i < 5000; ++i) many.push_back(fmt::format("n{}", i));
  Criteria c;
  c.names = many;
  c.orderBy = "name";
  c.limit = 100;
  auto conn = Raw();
  int statements = 0;
  sqlite3_trace_v2(
      conn->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void*) -> int {
        ++*static_cast<int*>(ctx);
        return 0;
      },
      &statements);
  std::vector<uint64_t> ids;
  ASSERT_TRUE(ReadSelection(*conn, c, ReadOptions{.total = true}, [](int64_t) -> Status { return {}; },
                            [&](const models::AuditEntry& e) -> Status {
                              ids.push_back(e.id);
                              return {};
                            })
                  .has_value());
  EXPECT_EQ(ids, (std::vector<uint64_t>{2003, 2002}));
  EXPECT_LT(statements, 10);
}

// Lists as long as the service takes (a thousand values in a filter) answer whole in
// every form, as the statement that defines them does: none grows past what SQLite
// prepares (a compound of 500 SELECTs, an expression 1000 deep).
TEST_F(AuditDbTest, AThousandValuesOfAFilterAnswerWhole) {
  Fill(2000, 10);  // deviceReboot, Maintenance, notice, System
  ASSERT_TRUE(Db().AddAudit("AA10", "alice", "", "Account bob be locked.", "").has_value());
  ASSERT_TRUE(Db().AddAudit("AA04", "bob", "", "Account carol be created.", "").has_value());
  auto reference = Raw();
  struct Field {
    const char* column;
    std::vector<std::string> Criteria::*values;
    std::vector<std::string> real;
  };
  const Field fields[] = {{"name", &Criteria::names, {"deviceReboot", "accountLock"}},
                          {"category", &Criteria::categories, {"Maintenance"}},
                          {"source", &Criteria::sources, {"System", "bob"}},
                          {"severity", &Criteria::severities, {"alert"}}};
  for (const auto& f : fields) {
    std::vector<std::string> values = f.real;
    for (size_t i = values.size(); i < 1000; ++i) values.push_back(fmt::format("z{}", i));
    for (const char* order : {"", "id", "name", "category", "severity"}) {
      for (const int64_t limit : {int64_t{1}, int64_t{0}}) {
        SCOPED_TRACE(fmt::format("{} order '{}' limit {}", f.column, order, limit));
        Criteria c;
        c.*(f.values) = values;
        c.orderBy = order;
        c.limit = limit;
        c.descending = true;
        const std::string by = std::string(order).empty() ? "created DESC, id DESC"
                               : std::string(order) == "id" ? "id DESC"
                                                            : fmt::format("{} DESC, created DESC, id DESC", order);
        auto ref = reference->Prepare(fmt::format(
            "SELECT id FROM audit_entries WHERE {} IN (SELECT value FROM json_each(?)) ORDER BY {}{}", f.column, by,
            limit > 0 ? " LIMIT 1" : ""));
        ASSERT_TRUE(ref.has_value());
        ref->Bind(1, nlohmann::json(values).dump());
        const std::vector<uint64_t> want = StatementIds(*ref);
        auto got = Db().Find(c);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(RecordIds(got->records), want);
        EXPECT_EQ(got->total, Count(fmt::format(" WHERE {} IN ('{}')", f.column, fmt::join(f.real, "','"))));
      }
    }
  }
}

TEST_F(AuditDbTest, WithoutADatabaseNothingHappens) {
  opts_.db_path = (dir_ / "no-such-dir/audit.db").string();
  auto add = Db().AddAudit("MA05", "System", "", "Device reboot", "");
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(add.error().Is(ErrDbNotReady));
  auto find = Db().Find({});
  ASSERT_FALSE(find.has_value());
  EXPECT_EQ(find.error().message(), "db is not ready");
  scheduler::Scheduler s;
  opts_.scheduler = &s;
  db_.reset();
  Db().ClearAudits(true);
  EXPECT_TRUE(s.Events().empty());
  // Opening is tried again on the next use.
  fs::create_directories(dir_ / "no-such-dir");
  EXPECT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());
}

TEST_F(AuditDbTest, SettingsFileLoadValidationAndBound) {
  // No file: the defaults, written back compact with mode 0600.
  Db().InitAuditConf();
  Configuration want = DefaultConfiguration();
  want.maxSizeMB = 1000;
  EXPECT_EQ(Db().GetConfiguration(), want);
  std::ifstream in(opts_.config_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            R"({"desiredDiskCacheSizeMB":100,"maxSizeMB":1000,"enableTimeToLive":false,"timeToLiveDay":7,)"
            R"("reachThresholdPolicy":"rotate","alertThreshold":80})");
  struct stat st {};
  ASSERT_EQ(::stat(opts_.config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  struct Case {
    const char* file;
    Configuration want;
  };
  auto conf = [](int64_t desired, bool ttl, int days, int64_t alert) {
    Configuration c;
    c.desiredDiskCacheSizeMB = desired;
    c.maxSizeMB = 1000;
    c.enableTimeToLive = ttl;
    c.timeToLiveDay = days;
    c.alertThreshold = alert;
    return c;
  };
  const Case cases[] = {
      {R"({"desiredDiskCacheSizeMB":50,"maxSizeMB":3,"enableTimeToLive":true,"timeToLiveDay":3,)"
       R"("reachThresholdPolicy":"rotate","alertThreshold":90})",
       conf(50, true, 3, 90)},
      {R"({"desiredDiskCacheSizeMB":50,"timeToLiveDay":3,"reachThresholdPolicy":"rotate","alertThreshold":0})", want},
      {R"({"desiredDiskCacheSizeMB":50,"timeToLiveDay":3,"reachThresholdPolicy":"rotate"})", want},
      {R"({"desiredDiskCacheSizeMB":"50"})", want},
      {"not json", want},
      // Above the bound the loaded value still holds (and the file is not rewritten).
      {R"({"desiredDiskCacheSizeMB":5000,"timeToLiveDay":3,"reachThresholdPolicy":"rotate","alertThreshold":60})",
       conf(5000, false, 3, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(opts_.config_path) << c.file;
    db_.reset();
    Db().InitAuditConf();
    EXPECT_EQ(Db().GetConfiguration(), c.want);
  }

  // Changes: validated, bounded by the file system, the old value kept on failure.
  max_mb_ = 9;
  Configuration before = Db().GetConfiguration();
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  auto bound = Db().SetConfiguration(c);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "invalid desire disk cache size");
  c.desiredDiskCacheSizeMB = 9;
  c.timeToLiveDay = 31;
  auto invalid = Db().SetConfiguration(c);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(),
            "Key: 'Configuration.DesiredDiskCacheSizeMB' Error:Field validation for 'DesiredDiskCacheSizeMB' failed "
            "on the 'min' tag\n"
            "Key: 'Configuration.TimeToLiveDay' Error:Field validation for 'TimeToLiveDay' failed on the 'max' tag");
  EXPECT_EQ(Db().GetConfiguration(), before);

  max_mb_ = 1000;
  c = DefaultConfiguration();
  c.maxSizeMB = 123456;  // never taken from input
  c.enableTimeToLive = true;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  EXPECT_EQ(Db().GetConfiguration().maxSizeMB, 1000);
  EXPECT_EQ(LoadConfiguration(opts_.config_path)->enableTimeToLive, true);
}

TEST_F(AuditDbTest, ASettingsFileThatCannotBeUsedIsReportedAndKept) {
  const std::string kept = R"({"desiredDiskCacheSizeMB":50,"timeToLive)";  // cut short
  std::ofstream(opts_.config_path) << kept;
  orvel::testutil::CaptureFd err(STDERR_FILENO);
  Db().InitAuditConf();
  const std::string log = err.Stop();
  EXPECT_THAT(log, HasSubstr("<auditConf> audit settings " + opts_.config_path + " can't be used"));
  Configuration want = DefaultConfiguration();
  want.maxSizeMB = 1000;
  EXPECT_EQ(Db().GetConfiguration(), want);
  std::ifstream in(opts_.config_path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kept);

  // A change replaces it, as a change always does.
  ASSERT_TRUE(Db().SetConfiguration(want).has_value());
  EXPECT_EQ(LoadConfiguration(opts_.config_path), want);
}

TEST_F(AuditDbTest, TimeToLiveDeletesOldRecordsAndRaisesPH18) {
  Fill(5, 10);  // ids 1..6, at kT0
  now_ = kT0 + days(8);
  Fill(3, 10);  // ids 7..10 (one through AddAudit), eight days later
  Configuration c = DefaultConfiguration();
  c.enableTimeToLive = true;
  c.timeToLiveDay = 7;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Db().ClearAudits(false);

  Criteria all;
  all.orderBy = "id";
  auto r = Db().Find(all);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), 5u);
  EXPECT_EQ(r->records.front().id, 7u);
  EXPECT_EQ(r->records.back().name, "auditLogReachTTL");
  EXPECT_EQ(r->records.back().message, "Audit log have exceeded the configured live time, log rotate triggered.");
  EXPECT_EQ(r->records.back().source, "System");

  Db().ClearAudits(false);  // nothing old left: no second PH18
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachTTL'"), 1);
  ExpectIndexAgrees();
}

TEST_F(AuditDbTest, RealRotationBringsTheFileUnderItsDesiredSize) {
  scheduler::Scheduler s;  // not started: registrations only
  opts_.scheduler = &s;
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Fill(14'000, 1000);
  const int64_t before = FileSize();
  ASSERT_GT(before, 10'000'000);
  const int64_t count_before = Count();

  Db().ClearAudits(false);

  const int64_t after = FileSize();
  EXPECT_LT(after, 10'000'000);
  EXPECT_GE(after, 8'000'000);  // about 95 % of what fits stays
  EXPECT_LT(Count(), count_before);
  ExpectIndexAgrees();
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachThreshold'"), 1);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachAlertThreshold'"), 1);
  Criteria alerts;
  alerts.severities = {"alert"};
  auto r = Db().Find(alerts);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->records[0].message, "Audit log run out of space, log rotate triggered.");
  EXPECT_EQ(r->records[1].message, "System detects audit log storage usage reach 80%");
  // The oldest records went, the newest stayed.
  EXPECT_EQ(Count(" WHERE id = 1"), 0);
  EXPECT_EQ(Count(" WHERE id = " + std::to_string(count_before)), 1);

  auto events = s.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "log-cleaner");
  EXPECT_EQ(events[0].interval, CleanerScheduleFor(10'000'000, FileSize()).interval);

  // Still above the alert threshold, below the desired size: no new alert, no rotation.
  Db().ClearAudits(false);
  EXPECT_EQ(Count(" WHERE severity = 'alert'"), 2);
  // Applying the settings again re-arms the alert.
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Db().ClearAudits(false);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachAlertThreshold'"), 2);
}

// Where most records go at once and the keyword index is a large part of the file, the
// index's share goes with them: the file ends under its desired size with the newest
// records kept, and a smaller deletion frees its index space too.
TEST_F(AuditDbTest, RotationFreesTheKeywordIndexOfTheRecordsItDeletes) {
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  FillVaried(60'000);
  ASSERT_GT(FileSize(), 30'000'000);
  const int64_t count_before = Count();

  Db().ClearAudits(false);

  EXPECT_LT(FileSize(), 10'000'000);
  EXPECT_GE(FileSize(), 8'000'000);
  EXPECT_GT(Count(), count_before / 10);
  EXPECT_EQ(Count(" WHERE id = " + std::to_string(count_before)), 1);
  ExpectIndexAgrees();
  EXPECT_TRUE(IndexComplete());

  // A turn that deletes a few of the records left (the size it reads asks for it).
  FillVaried(10'000);
  ASSERT_GT(FileSize(), 10'000'000);
  Db().ClearAudits(false);
  EXPECT_LT(FileSize(), 10'000'000);
  EXPECT_GE(FileSize(), 8'000'000);
  ExpectIndexAgrees();
  Searched s = Search({"user59999 "});
  EXPECT_TRUE(s.indexed);
  EXPECT_EQ(s.total, 1);
}

TEST_F(AuditDbTest, RotationEndsWhenRecordsAreLargerThanTheDesiredSize) {
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Fill(1, 25'000'000);  // with the record of Fill's AddAudit: two records, keep = 0
  ASSERT_GT(FileSize(), 25'000'000);

  Db().ClearAudits(false);

  EXPECT_LT(FileSize(), 1'000'000);
  EXPECT_EQ(Count(), 2);  // PH05 and PH11 only
  EXPECT_EQ(Count(" WHERE severity = 'alert'"), 2);
}

// The log the writer appends to is copied back into the file while the service runs,
// and emptied: the file holds the records, and the log stays within its bound however
// many posts come, in every file the store writes.
TEST_F(AuditDbTest, TheLogIsCopiedBackAndStaysWithinItsBound) {
  // One transaction of the largest batch, beyond the log's bound.
  constexpr int64_t kLogBound = int64_t{kMaxLogFrames} * 4120 + 4'000'000;
  constexpr int64_t kShmBound = 64 * 1024;
  Post(3000, 1000);
  EXPECT_GE(SizeOf(""), 2'000'000);  // most of 3 MB of records
  EXPECT_LE(SizeOf("-wal"), kLogBound);
  EXPECT_LE(SizeOf("-shm"), kShmBound);

  // A flood, the log's size watched meanwhile.
  std::atomic<bool> flooding{true};
  std::atomic<int64_t> largest{0};
  std::jthread watch([&] {
    while (flooding) {
      largest = std::max(largest.load(), SizeOf("-wal"));
      std::this_thread::sleep_for(1ms);
    }
  });
  Post(15'000, 1000);
  flooding = false;
  watch.join();
  EXPECT_EQ(Count(), 18'000);
  EXPECT_GE(SizeOf(""), 15'000'000);
  EXPECT_LE(largest.load(), kLogBound);
  EXPECT_LE(SizeOf("-wal"), kLogBound);
  EXPECT_LE(SizeOf("-shm"), kShmBound);
  ExpectIndexAgrees();
}

// Retention reads the size of "audit.db": with the log copied back it sees the
// records, rotates them down to the desired size and raises PH05 and PH11.
TEST_F(AuditDbTest, RetentionOfPostedRecordsReachesItsDesiredSize) {
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Post(14'000, 1000);
  ASSERT_GT(SizeOf(""), 10'000'000);

  Db().ClearAudits(false);

  EXPECT_LT(SizeOf(""), 10'000'000);
  EXPECT_GE(SizeOf(""), 8'000'000);
  EXPECT_LT(SizeOf("-wal"), 1'000'000);
  EXPECT_LT(Count(), 14'000);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachThreshold'"), 1);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachAlertThreshold'"), 1);
  ExpectIndexAgrees();
}

// While a reader's snapshot keeps the log from being copied back, the records posted
// meanwhile are in the log alone: retention reads the two files together, so it sees
// them; and a clean stop copies the log back and leaves it empty.
TEST_F(AuditDbTest, RetentionCountsTheLogAndAStopLeavesItEmpty) {
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  c.alertThreshold = 50;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Post(100, 1000);
  Db().StopWriter();  // the log empty: what it holds next is the records posted below
  ASSERT_EQ(SizeOf("-wal"), 0);
  auto reader = Raw();
  ASSERT_TRUE(reader->Exec("BEGIN").has_value());
  {
    auto seen = reader->Prepare("SELECT count(*) FROM audit_entries");
    ASSERT_TRUE(seen.has_value());
    ASSERT_TRUE(seen->Step().value_or(false));
  }
  int64_t posted = 100;
  while (SizeOf("") + SizeOf("-wal") < 5'000'000) {
    Post(200, 1000);
    posted += 200;
  }
  ASSERT_LT(SizeOf(""), 5'000'000);  // the records are not in the file
  ASSERT_LT(SizeOf("") + SizeOf("-wal"), 10'000'000);  // nor is it time to rotate

  Db().ClearAudits(false);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachAlertThreshold'"), 1);

  ASSERT_TRUE(reader->Exec("COMMIT").has_value());
  reader.reset();
  Db().StopWriter();
  EXPECT_EQ(SizeOf("-wal"), 0);
  EXPECT_EQ(Count(), posted + 1);  // and the alert
}

// The ids of a selection are read at once; its records then come a batch at a time,
// each batch in a read of its own, in the selection's order, less those deleted
// meanwhile, and none stored after the selection began.
TEST_F(AuditDbTest, ASelectionIsReadByIdsThenInBatches) {
  Post(500, 10, 1);
  Criteria c;
  c.orderBy = "id";
  c.descending = true;
  auto sel = Db().SelectIds(c, ReadOptions{.total = true});
  ASSERT_TRUE(sel.has_value()) << sel.error().message();
  EXPECT_EQ(sel->total, 500);
  EXPECT_EQ(sel->ids.size(), 500u);
  EXPECT_EQ(sel->ids.largest(), 500);
  Post(10, 10, 1);  // ids 501..510, after the selection began
  ASSERT_TRUE(Raw()->Exec("DELETE FROM audit_entries WHERE id > 100 AND id <= 300").has_value());

  IdList::Cursor cursor(sel->ids);
  std::vector<uint64_t> ids;
  size_t batches = 0;
  for (;;) {
    std::vector<models::AuditEntry> batch;
    ASSERT_TRUE(Db().ReadRecords(cursor, 64, 1 << 20, {}, batch).has_value());
    if (batch.empty()) break;
    EXPECT_LE(batch.size(), 64u);
    ++batches;
    for (const auto& e : batch) ids.push_back(e.id);
  }
  std::vector<uint64_t> want;
  for (uint64_t id = 500; id > 300; --id) want.push_back(id);
  for (uint64_t id = 100; id > 0; --id) want.push_back(id);
  EXPECT_EQ(ids, want);
  EXPECT_GE(batches, want.size() / 64);

  // A batch stops once its texts reach the bound.
  IdList::Cursor again(sel->ids);
  std::vector<models::AuditEntry> small;
  ASSERT_TRUE(Db().ReadRecords(again, 64, 1, {}, small).has_value());
  EXPECT_EQ(small.size(), 1u);

  // Ids far apart and in any order come back as they went in.
  IdList list;
  const std::vector<int64_t> odd = {7, 3, 9'000'000'000'000, 1, 1, INT64_MAX, 0, 42};
  for (int64_t id : odd) list.Add(id);
  IdList::Cursor read(list);
  std::vector<int64_t> back;
  for (int64_t id; read.Next(id);) back.push_back(id);
  EXPECT_EQ(back, odd);
  EXPECT_EQ(list.largest(), INT64_MAX);
}

TEST_F(AuditDbTest, ConcurrentPassesRaiseTheAlertOnce) {
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  c.alertThreshold = 50;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Fill(5'000, 1000);  // above 50 %, below the desired size (with the keyword index)
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i) passes.emplace_back([this] { Db().ClearAudits(false); });
  for (auto& t : passes) t.join();
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachAlertThreshold'"), 1);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachThreshold'"), 0);
}

// Holds the database's write lock from a connection of its own, as another process
// would, so that posts queue up behind the writer; they are committed once it ends.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(std::unique_ptr<Sqlite> raw) : raw_(std::move(raw)) {
    EXPECT_TRUE(raw_->Exec("BEGIN IMMEDIATE").has_value());
  }
  ~WriteLockHolder() { Release(); }
  void Release() {
    if (raw_ && raw_->InTransaction()) {
      EXPECT_TRUE(raw_->Exec("COMMIT").has_value());
    }
  }

 private:
  std::unique_ptr<Sqlite> raw_;
};

// A pass that waited for the lock while another rotated goes by the size the other
// left, not the one it read before: the records that fit stay.
TEST_F(AuditDbTest, OverlappingPassesRotateOnce) {
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Fill(14'000, 1000);
  ASSERT_GT(FileSize(), 12'000'000);
  std::thread first, second;
  {
    // Holds the first pass in its deletion, so that the second reads the size before
    // the first has changed it, and then waits for the first.
    WriteLockHolder other(Raw());
    first = std::thread([this] { Db().ClearAudits(false); });
    std::this_thread::sleep_for(300ms);
    second = std::thread([this] { Db().ClearAudits(false); });
    std::this_thread::sleep_for(300ms);
  }
  first.join();
  second.join();
  EXPECT_LT(FileSize(), 10'000'000);
  EXPECT_GE(FileSize(), 8'000'000);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachThreshold'"), 1);
}

TEST_F(AuditDbTest, ConcurrentPostsShareTransactionsAndStreamInCommitOrder) {
  std::mutex mu;
  std::vector<std::vector<uint64_t>> batches;
  std::map<uint64_t, std::string> streamed_messages;
  Db().SetStreamSink([&](std::span<const models::AuditEntry> recs) {
    std::lock_guard lock(mu);
    auto& b = batches.emplace_back();
    for (const auto& e : recs) {
      b.push_back(e.id);
      streamed_messages[e.id] = e.message;
    }
  });
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());  // creates the file

  constexpr int kThreads = 16, kEach = 50;
  std::atomic<int> failed{0};
  std::vector<std::jthread> posters;  // joined after the lock below is released
  {
    // While another connection writes, posts queue up: they go in as one transaction.
    WriteLockHolder other(Raw());
    // The writer takes this one alone and waits for the lock with it.
    posters.emplace_back([&] {
      if (!Db().AddAudit("MA05", "System", "", "Device reboot", "")) ++failed;
    });
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Db().Queued() == 0; }, 10s));
    std::this_thread::sleep_for(50ms);
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!Db().AddAudit("AA04", fmt::format("t{}", t), "", fmt::format("Account t{}-{} be created.", t, i), "")) {
            ++failed;
          }
        }
      });
    }
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Db().Queued() == kThreads; }, 10s));
  }
  posters.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Count(), 2 + kThreads * kEach);

  std::vector<uint64_t> streamed;
  size_t largest = 0;
  for (const auto& b : batches) {
    streamed.insert(streamed.end(), b.begin(), b.end());
    largest = std::max(largest, b.size());
  }
  // Every record once, in the order of the ids the commits gave them.
  ASSERT_EQ(streamed.size(), static_cast<size_t>(2 + kThreads * kEach));
  for (size_t i = 0; i < streamed.size(); ++i) EXPECT_EQ(streamed[i], i + 1) << i;
  EXPECT_GE(largest, static_cast<size_t>(kThreads));
  // The id a post was given is its record's.
  auto raw = Raw();
  auto stored = raw->Prepare("SELECT id, message FROM audit_entries");
  ASSERT_TRUE(stored.has_value());
  while (stored->Step().value_or(false)) {
    EXPECT_EQ(streamed_messages[static_cast<uint64_t>(stored->ColumnInt64(0))], stored->ColumnText(1));
  }
  // Each poster's records are stored in the order it posted them.
  for (int t = 0; t < kThreads; ++t) {
    Criteria c;
    c.sources = {fmt::format("t{}", t)};
    c.orderBy = "id";
    auto r = Db().Find(c);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->records.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(r->records[i].message, fmt::format("Account t{}-{} be created.", t, i));
  }
}

TEST_F(AuditDbTest, AFullQueueMakesPostersWait) {
  opts_.queue_capacity = 2;
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "first", "").has_value());
  std::atomic<int> done{0};
  std::vector<std::jthread> posters;  // joined after the lock below is released
  {
    WriteLockHolder other(Raw());
    posters.emplace_back([&] {
      if (Db().AddAudit("MA05", "System", "", "taken", "")) ++done;
    });
    // The writer has it in hand, and waits for the lock with it.
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Db().Storing() == 1; }, 10s));
    for (int i = 0; i < 5; ++i) {
      posters.emplace_back([&, i] {
        if (Db().AddAudit("MA05", "System", "", fmt::format("waiting {}", i), "")) ++done;
      });
    }
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Db().Queued() == 2; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Db().Queued(), 2u);  // the others wait for room
    EXPECT_EQ(done.load(), 0);
  }
  posters.clear();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(Count(), 7);
}

TEST_F(AuditDbTest, AFailingTransactionFailsEveryPostOfItAndNoneOther) {
  std::mutex mu;
  std::vector<std::string> streamed;
  Db().SetStreamSink([&](std::span<const models::AuditEntry> recs) {
    std::lock_guard lock(mu);
    for (const auto& e : recs) streamed.push_back(e.message);
  });
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "first", "").has_value());
  // A record the database refuses: its whole transaction rolls back.
  ASSERT_TRUE(Raw()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_entries WHEN NEW.message = 'boom' "
                          "BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
                  .has_value());

  std::map<std::string, Status> results;
  std::vector<std::jthread> posters;  // joined after the lock below is released
  auto post = [&](std::string message) {
    posters.emplace_back([&, message] {
      Status st = Db().AddAudit("MA05", "System", "", message, "");
      std::lock_guard lock(mu);
      results.emplace(message, st);
    });
  };
  {
    WriteLockHolder other(Raw());
    post("alone");  // taken by the writer at once, which then waits for the lock
    // The writer has it in hand, and waits for the lock with it.
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Db().Storing() == 1; }, 10s));
    for (const char* m : {"ok-1", "boom", "ok-2"}) post(m);
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Db().Queued() == 3; }, 10s));
  }
  posters.clear();

  EXPECT_TRUE(results.at("alone").has_value());
  for (const char* m : {"ok-1", "boom", "ok-2"}) {
    ASSERT_FALSE(results.at(m).has_value()) << m;
    EXPECT_EQ(results.at(m).error().message(), "boom refused") << m;
  }
  EXPECT_EQ(Count(" WHERE message IN ('ok-1', 'boom', 'ok-2')"), 0);
  // The writer goes on with the next transaction.
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "after", "").has_value());
  EXPECT_THAT(streamed, ::testing::ElementsAre("first", "alone", "after"));
}

// Every selection form against the plain statement that defines its result: random
// filters, orders and pages over records with shared creation times, NULL columns,
// rare and common values and keywords, so that every plan (index range, group walk,
// id sort, table pass, creation-time walk, the keyword index's forms) meets its edge
// cases. `set_back`: a few records are created before older ones (a clock set back),
// else the records' id order is their creation order.
void ExpectSelectionsMatchTheirDefiningStatement(AuditDbTest& t, bool set_back) {
  ASSERT_TRUE(t.Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());
  std::mt19937 rng(20240501);
  const char* names[] = {"accountLock", "loginSuccess", "deviceReboot", "rare"};
  const char* cats[] = {"Account and Access", "Maintenance", "Zeta"};
  const char* sources[] = {"System", "admin", "bob"};
  const char* words[] = {"alpha", "Beta 50%", "gam_ma", "delta"};
  {
    auto raw = t.Raw();
    ASSERT_TRUE(raw->Exec("BEGIN").has_value());
    auto ins = raw->Prepare(
        "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) "
        "VALUES (?, ?, ?, ?, '', ?, '', ?)");
    ASSERT_TRUE(ins.has_value());
    for (int i = 0; i < 3000; ++i) {
      ins->Reset();
      const int n = rng() % 100 == 0 ? 3 : static_cast<int>(rng() % 3);
      if (rng() % 50 == 0) {
        ins->BindNull(1);
      } else {
        ins->Bind(1, cats[rng() % 3]);
      }
      ins->Bind(2, names[n]);
      ins->Bind(3, rng() % 8 == 0 ? "alert" : "notice");
      ins->Bind(4, fmt::format("{} {}", words[rng() % 4], i));
      ins->Bind(5, sources[rng() % 3]);
      // Times rising, with repeats, and a few steps back.
      const bool back = set_back && rng() % 40 == 0;
      ins->Bind(6, models::StoredTimeText(kT0 + 1s + milliseconds(i / 3) - (back ? hours(1) : hours(0))));
      ASSERT_TRUE(ins->Run().has_value());
      // The newest records stay in the keyword index's tail.
      if (i == 2400) {
        ASSERT_TRUE(IndexTail(*raw, 0).has_value());
      }
    }
    ASSERT_TRUE(raw->Exec("COMMIT").has_value());
  }
  EXPECT_EQ(t.UnorderedTo() != 0, set_back);
  auto reference = t.Raw();
  auto pick = [&](auto& list, std::vector<std::string>& out) {
    if (rng() % 3 != 0) return;
    for (const auto* v : list) {
      if (rng() % 2 == 0) out.emplace_back(v);
    }
    if (out.empty()) out.emplace_back(list[0]);
  };
  // Common and rare keywords, and one the index can't take.
  const char* keywords[] = {"beta 50%", "GAM_", "lpha 1", "delta 12", "a 2999", "zz", "no such"};
  for (int round = 0; round < 400; ++round) {
    Criteria c;
    pick(names, c.names);
    pick(cats, c.categories);
    pick(sources, c.sources);
    switch (rng() % 6) {
      case 0: c.severities = {"alert"}; break;
      case 1: c.severities = {"notice"}; break;
      case 2: c.severities = {"notice", "alert"}; break;  // every record's
      default: break;
    }
    if (rng() % 2 == 0) {
      c.messages = {keywords[rng() % std::size(keywords)]};
      if (rng() % 3 == 0) c.messages.emplace_back(keywords[rng() % std::size(keywords)]);
    }
    if (rng() % 4 == 0) c.createdAfter = kT0 + 1s + milliseconds(rng() % 1000);
    const char* orders[] = {"", "id", "name", "category", "severity"};
    c.orderBy = orders[rng() % 5];
    c.descending = rng() % 2 == 0;
    c.limit = rng() % 4 == 0 ? 0 : static_cast<int64_t>(1 + rng() % 150);
    c.offset = rng() % 3 == 0 ? 0 : static_cast<int64_t>(rng() % 2500);

    // The defining statement.
    std::string where;
    std::vector<std::string> params;
    auto add_in = [&](const char* col, const std::vector<std::string>& values) {
      if (values.empty()) return;
      where += where.empty() ? " WHERE " : " AND ";
      where += fmt::format("{} IN ({})", col, fmt::join(std::vector<std::string>(values.size(), "?"), ","));
      params.insert(params.end(), values.begin(), values.end());
    };
    add_in("source", c.sources);
    add_in("severity", c.severities);
    add_in("name", c.names);
    add_in("category", c.categories);
    if (!c.messages.empty()) {
      where += where.empty() ? " WHERE (" : " AND (";
      for (size_t i = 0; i < c.messages.size(); ++i) {
        where += i == 0 ? "instr(lower(message), lower(?)) > 0" : " OR instr(lower(message), lower(?)) > 0";
        params.push_back(c.messages[i]);
      }
      where += ")";
    }
    if (c.createdAfter) {
      where += where.empty() ? " WHERE created <= ?" : " AND created <= ?";
      params.push_back(models::StoredTimeText(*c.createdAfter));
    }
    const std::string dir = c.descending ? " DESC" : "";
    std::string order = c.orderBy.empty()   ? fmt::format(" ORDER BY created{0}, id{0}", dir)
                        : c.orderBy == "id" ? fmt::format(" ORDER BY id{}", dir)
                                            : fmt::format(" ORDER BY {}{}, created DESC, id DESC", c.orderBy, dir);
    std::string page = c.limit >= 1 ? fmt::format(" LIMIT {} OFFSET {}", c.limit, c.offset) : "";
    auto ref = reference->Prepare("SELECT id FROM audit_entries NOT INDEXED" + where + order + page);
    ASSERT_TRUE(ref.has_value()) << ref.error().message();
    for (size_t i = 0; i < params.size(); ++i) ref->Bind(static_cast<int>(i + 1), params[i]);
    const std::vector<uint64_t> want = StatementIds(*ref);
    auto total = reference->Prepare("SELECT count(*) FROM audit_entries NOT INDEXED" + where);
    for (size_t i = 0; i < params.size(); ++i) total->Bind(static_cast<int>(i + 1), params[i]);
    ASSERT_TRUE(total->Step().value_or(false));

    SCOPED_TRACE(fmt::format("round {}: where{} order{} page{} [{}]", round, where, order, page,
                             fmt::join(params, "|")));
    auto got = t.Db().Find(c);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(RecordIds(got->records), want);
    EXPECT_EQ(got->total, total->ColumnInt64(0));

    if (c.limit >= 1) {
      // The tail: the last `limit` records of the order.
      std::vector<uint64_t> all_ids;
      Criteria all = c;
      all.limit = 0;
      ASSERT_TRUE(t.Db().FindEach(all, [&](const models::AuditEntry& e) -> Status {
                          all_ids.push_back(e.id);
                          return {};
                        }).has_value());
      std::vector<uint64_t> tail;
      ASSERT_TRUE(t.Db().Select(c, ReadOptions{.tail = true}, [](int64_t) -> Status { return {}; },
                                [&](const models::AuditEntry& e) -> Status {
                                  tail.push_back(e.id);
                                  return {};
                                })
                      .has_value());
      const size_t keep = std::min(all_ids.size(), static_cast<size_t>(c.limit));
      EXPECT_EQ(tail, std::vector<uint64_t>(all_ids.end() - static_cast<ptrdiff_t>(keep), all_ids.end()));
    }
  }
}

TEST_F(AuditDbTest, SelectionsMatchTheirDefiningStatement) { ExpectSelectionsMatchTheirDefiningStatement(*this, true); }

TEST_F(AuditDbTest, SelectionsInCreationOrderMatchTheirDefiningStatement) {
  ExpectSelectionsMatchTheirDefiningStatement(*this, false);
}

// The bound of the records' creation order: read from the records of a file that had
// none, then raised by each record created before an older one, and only by those,
// once the keyword index's tail (which holds the new records) is taken in.
TEST_F(AuditDbTest, TheOrderBoundFollowsTheRecords) {
  FillOlderFile(0);
  auto bound = [&] {
    IndexTheTail(*Raw());
    return UnorderedTo();
  };
  {
    auto raw = Raw();
    // Ids 1-6: 1 has no time; equal times keep the order; 5 comes before 4.
    ASSERT_TRUE(raw->Exec("INSERT INTO audit_entries (message, created) VALUES "
                          "('a', NULL), ('b', '2024-05-01 08:00:01+00:00'), ('c', '2024-05-01 08:00:02+00:00'), "
                          "('d', '2024-05-01 08:00:03+00:00'), ('e', '2024-05-01 08:00:02.5+00:00'), "
                          "('f', '2024-05-01 08:00:03+00:00')")
                    .has_value());
  }
  // What the rule gives, record by record.
  auto reference = [&] {
    auto raw = Raw();
    auto st = raw->Prepare(
        "SELECT coalesce(max(b.id), 0) FROM audit_entries b WHERE b.created IS NULL "
        "OR EXISTS (SELECT 1 FROM audit_entries a WHERE a.id < b.id AND a.created > b.created)");
    EXPECT_TRUE(st.has_value() && st->Step().value_or(false));
    return st->ColumnInt64(0);
  };
  EXPECT_EQ(reference(), 5);
  ASSERT_TRUE(Db().Open().has_value());
  EXPECT_EQ(bound(), 5);
  {
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("DELETE FROM audit_entries WHERE id IN (1, 5, 6)").has_value());
    EXPECT_EQ(bound(), 5);  // a deletion never breaks the order
  }
  now_ = kT0 + days(1);
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "in order", "").has_value());  // id 7
  EXPECT_EQ(bound(), 5);
  now_ = kT0 - days(1);
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "set back", "").has_value());  // id 8
  EXPECT_EQ(bound(), 8);
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "after 8, before 7", "").has_value());  // id 9
  EXPECT_EQ(bound(), 9);
  EXPECT_EQ(reference(), 9);
  now_ = kT0 + days(2);
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "in order again", "").has_value());  // id 10
  EXPECT_EQ(bound(), 9);
  {
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("UPDATE audit_entries SET created = '2020-01-01 00:00:00+00:00' WHERE id = 2").has_value());
  }
  EXPECT_EQ(bound(), 10);
}

// A record of the tail created before older ones (a clock set back) is listed in its
// place while it waits there, before the tail's order is checked for the bound.
TEST_F(AuditDbTest, ATailRecordOutOfOrderIsListedInItsPlace) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(Db().AddAudit("AA04", "admin", "", fmt::format("Account {} be locked.", i), "").has_value());
  }
  IndexTheTail(*Raw());
  ASSERT_EQ(UnorderedTo(), 0);
  now_ = kT0 - days(1);
  ASSERT_TRUE(Db().AddAudit("AA04", "admin", "", "Account bob be locked.", "").has_value());
  const Searched got = Search({"locked"});
  EXPECT_TRUE(got.indexed);
  EXPECT_EQ(got.ids, ScanFor({"locked"}));
  EXPECT_EQ(got.total, 301);
  IndexTheTail(*Raw());
  EXPECT_EQ(UnorderedTo(), 301);
}

// What SQLite plans for each kind of selection: every filter, order and page reads an
// index range (a keyword of two characters, which no index serves, reads the table
// once or walks the creation-time index), and nothing is sorted but a page's ids and
// a keyword's matches.
TEST_F(AuditDbTest, SelectionsAnswerFromIndexes) {
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());
  ASSERT_TRUE(Db().AddAudit("AA10", "System", "", "Account bob be locked.", "").has_value());
  // A table that looks large to the planner: records in one transaction, then the
  // statistics the daemon never collects are not needed; the plans must hold without.
  Fill(2000, 10);
  struct Case {
    const char* what;
    Criteria c;
    bool table_pass_allowed = false;
  };
  auto crit = [](auto&& fill) {
    Criteria c;
    c.limit = 100;
    c.descending = true;
    fill(c);
    return c;
  };
  const Case cases[] = {
      {"no filter", crit([](Criteria&) {})},
      {"source", crit([](Criteria& c) { c.sources = {"System"}; })},
      {"two names", crit([](Criteria& c) { c.names = {"deviceReboot", "accountLock"}; })},
      {"category at an offset", crit([](Criteria& c) {
         c.categories = {"Maintenance"};
         c.offset = 1000;
       })},
      {"severity, oldest first", crit([](Criteria& c) {
         c.severities = {"notice"};
         c.descending = false;
       })},
      {"time range", crit([](Criteria& c) { c.createdAfter = kT0 + 500ms; })},
      {"severity and time range", crit([](Criteria& c) {
         c.severities = {"alert"};
         c.createdAfter = kT0 + 500ms;
       })},
      {"nothing matches", crit([](Criteria& c) { c.names = {"noSuchName"}; })},
      {"order by name", crit([](Criteria& c) {
         c.orderBy = "name";
         c.descending = false;
         c.offset = 10;
       })},
      {"order by category, descending", crit([](Criteria& c) { c.orderBy = "category"; })},
      {"order by severity of one source", crit([](Criteria& c) {
         c.orderBy = "severity";
         c.sources = {"System"};
       })},
      {"order by id", crit([](Criteria& c) { c.orderBy = "id"; })},
      {"order by id, one name", crit([](Criteria& c) {
         c.orderBy = "id";
         c.names = {"deviceReboot"};
       })},
      {"no limit, two severities", crit([](Criteria& c) {
         c.limit = 0;
         c.severities = {"alert", "notice"};
       })},
      {"keyword", crit([](Criteria& c) { c.messages = {"reboot"}; })},
      {"keyword and source", crit([](Criteria& c) {
         c.messages = {"reboot"};
         c.sources = {"System"};
       })},
      {"rare keyword", crit([](Criteria& c) { c.messages = {"bob be"}; })},
      {"rare keyword, a source and a time range, by id", crit([](Criteria& c) {
         c.messages = {"bob be"};
         c.sources = {"System"};
         c.createdAfter = kT0 + 500ms;
         c.orderBy = "id";
       })},
      {"two-character keyword", crit([](Criteria& c) { c.messages = {"ob"}; }), true},
  };
  auto conn = Raw();
  std::vector<std::string> statements;
  sqlite3_trace_v2(
      conn->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) -> int {
        auto* out = static_cast<std::vector<std::string>*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql != nullptr && std::string_view(sql).starts_with("SELECT")) out->emplace_back(sql);
        return 0;
      },
      &statements);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statements.clear();
    ASSERT_TRUE(ReadSelection(*conn, c.c, ReadOptions{.total = true}, [](int64_t) -> Status { return {}; },
                              [](const models::AuditEntry&) -> Status { return {}; })
                    .has_value());
    ASSERT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      auto plan = conn->Prepare("EXPLAIN QUERY PLAN " + sql);
      ASSERT_TRUE(plan.has_value()) << sql;
      std::string text;
      while (plan->Step().value_or(false)) text += plan->ColumnText(3) + "\n";
      SCOPED_TRACE(sql + "\n" + text);
      // A statement that picks the page's ids first sorts the page's rows after
      // (at most `limit`); sorting the ids themselves is the id order's sparse form.
      // The keyword index's candidates are sorted only when they are few; its matches
      // joined with the table come in the index's order.
      size_t sorts = 0;
      for (size_t at = 0; (at = text.find("TEMP B-TREE", at)) != std::string::npos; ++at) ++sorts;
      const bool page_ids = sql.find("WHERE id IN (SELECT") != std::string::npos;
      // With the index's tail, each arm of the union is sorted on its own and merged.
      const bool with_tail = sql.find("UNION ALL") != std::string::npos;
      const bool candidates = (sql.find("MATCH ?) CROSS JOIN") != std::string::npos ||
                               sql.find("id > ?) CROSS JOIN") != std::string::npos) &&
                              sql.find("ORDER BY rid") == std::string::npos;
      const size_t allowed = (page_ids ? 1 : 0) + (sql.find("ORDER BY +id") != std::string::npos ? 1 : 0) +
                             (page_ids && sql.find("WHERE id IN (SELECT id") != std::string::npos &&
                                      sql.find(" MATCH ?") != std::string::npos
                                  ? 1
                                  : 0) +
                             (candidates ? 1 : 0) + (with_tail ? 1 : 0);
      if (!c.table_pass_allowed) {
        EXPECT_LE(sorts, allowed);
        // A scan of the table itself reads every record; SEARCH and index scans do not.
        for (size_t at = 0; (at = text.find("SCAN audit_entries", at)) != std::string::npos; ++at) {
          const std::string line = text.substr(at, text.find('\n', at) - at);
          const bool ordered_walk = line.find("INDEX") != std::string::npos ||
                                    sql.find("ORDER BY id") != std::string::npos;
          EXPECT_TRUE(ordered_walk) << line;
        }
      }
    }
  }
}

// A keyword the index can take is answered from it, and finds what the list's LIKE
// finds over the records: ASCII letters in either case, every other character as it
// is, "%" and "_" literal. Shorter ones are answered by reading the records.
TEST_F(AuditDbTest, KeywordsFromTheIndexMatchAScan) {
  const std::string messages[] = {"Account bob be locked.", "ACCOUNT ALICE BE LOCKED.", "Disk 50% full",
                                   "Disk 5x0 full",          "Disk 500 full",            "eth_0 up",
                                   "eth10 up",               "path a\\b",               "Größe ÄNDERUNG",
                                   "größe änderung",         "日本語のメッセージ",        "say \"hi\" now",
                                   ""};
  for (const auto& m : messages) ASSERT_TRUE(Db().AddAudit("AA04", "admin", "", m, "").has_value());
  {
    // A message that is no text: LIKE never matches it.
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("INSERT INTO audit_entries (message, created) VALUES "
                          "(NULL, '2024-05-01 09:00:00+00:00'), (X'6c6f636b6564', '2024-05-01 09:00:00+00:00')")
                    .has_value());
  }
  struct Case {
    const char* what;
    std::vector<std::string> keywords;
    size_t found;
    bool indexed;
  };
  const Case cases[] = {
      {"no match", {"zebra"}, 0, true},
      {"one match, in capitals", {"alice"}, 1, true},
      {"many", {"locked"}, 2, true},
      {"a keyword in capitals finds small letters", {"LOCKED"}, 2, true},
      {"\"%\" is literal", {"50%"}, 1, true},
      {"\"_\" is literal", {"h_0"}, 1, true},
      {"the escape character is literal", {"a\\b"}, 1, true},
      {"letters beyond ASCII keep their case", {"änderung"}, 1, true},
      {"ASCII letters around them do not", {"GRößE"}, 2, true},
      {"more than one byte a character", {"メッセージ"}, 1, true},
      {"double quotes", {"\"hi\""}, 1, true},
      {"several keywords", {"alice", "50%", "zebra"}, 2, true},
      {"three characters", {"00 "}, 1, true},
      {"two characters", {"up"}, 2, false},
      {"one of them short", {"alice", "up"}, 3, false},
      {"an empty keyword matches every text", {""}, 13, false},
      {"not UTF-8", {"\xffoc"}, 0, false},
  };
  // First with the records in the index's tail, then in the index itself.
  for (const bool in_tail : {true, false}) {
    if (!in_tail) IndexTheTail(*Raw());
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, in_tail ? ", in the tail" : ""));
      const Searched got = Search(c.keywords);
      const std::vector<uint64_t> want = ScanFor(c.keywords);
      EXPECT_EQ(got.ids, want);
      EXPECT_EQ(got.total, static_cast<int64_t>(want.size()));
      EXPECT_EQ(want.size(), c.found);
      EXPECT_EQ(got.indexed, c.indexed);
    }
  }
  ExpectIndexAgrees();
}

// A keyword's cost does not grow with its length: the index is asked about a sample of
// its trigrams, not about each, and the answer is still the scan's.
TEST_F(AuditDbTest, ALongKeywordCostsAsFewStatementsAsAShortOne) {
  FillVaried(3000);
  std::mt19937 rng(58);
  std::string random_letters;
  for (int i = 0; i < 256; ++i) random_letters += static_cast<char>('a' + rng() % 26);
  // The keyword of a record, and of none, each as long as the service takes.
  std::string found = "Account user2999 be locked at ";
  while (found.size() < 256) found += "x";
  ASSERT_TRUE(Db().AddAudit("AA10", "admin", "", found, "").has_value());
  IndexTheTail(*Raw());
  const Searched shortest = Search({"user12 "});
  for (const auto& k : {random_letters, found, found.substr(0, 40)}) {
    SCOPED_TRACE(k);
    const Searched got = Search({k});
    EXPECT_TRUE(got.indexed);
    EXPECT_EQ(got.ids, ScanFor({k}));
    EXPECT_LE(got.statements, shortest.statements + 8);
  }
  EXPECT_EQ(Search({found}).total, 1);
}

// Keywords on a log of varied messages, where most trigrams of letters have long lists
// in the index: whichever way a selection finds them (the rarest trigrams' candidates
// checked one by one, the index's phrases, or a read of the records when the phrases
// would cost more), every order, page and total is that of a scan with the list's LIKE.
TEST_F(AuditDbTest, KeywordsOnVariedMessagesAnswerAsAScan) {
  ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());  // creates the file
  std::mt19937_64 rng(20240502);
  auto word = [&](size_t shortest, size_t longest) {
    std::string w(shortest + rng() % (longest - shortest + 1), 'a');
    for (char& ch : w) ch = static_cast<char>('a' + rng() % 26);
    return w;
  };
  std::vector<std::string> users, hosts;
  for (int i = 0; i < 300; ++i) users.push_back(word(4, 9));
  for (int i = 0; i < 200; ++i) hosts.push_back(word(5, 10));
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // Long enough for a keyword of 250 characters whose every trigram is common.
  std::string boilerplate = "Configuration of the device changed by the administrator: ";
  while (boilerplate.size() < 300) boilerplate += "settings saved, services restarted, ";
  const char* names[] = {"loginSuccess", "accountLock", "configurationChange", "deviceReboot", "taskDone"};
  {
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("BEGIN").has_value());
    auto ins = raw->Prepare(
        "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) "
        "VALUES ('Account', ?, 'notice', ?, '', 'admin', '', ?)");
    ASSERT_TRUE(ins.has_value());
    for (int i = 0; i < 6000; ++i) {
      std::string m;
      switch (i % 8) {
        case 0:  // every user at least twice
          m = fmt::format("Account {} login success from 10.{}.{}.{}.", users[static_cast<size_t>(i / 8) % users.size()],
                          rng() % 256, rng() % 256, rng() % 256);
          break;
        case 1: m = fmt::format("File /{}/{}.conf changed by {}.", word(3, 8), word(4, 10), pick(users)); break;
        case 2: m = fmt::format("Task task-{:016x}{:016x} of {} done.", rng(), rng(), pick(users)); break;
        case 3: m = fmt::format("Host name changed to {}-{}.", pick(hosts), word(3, 6)); break;
        case 4: m = fmt::format("Disk 50% full on eth_{} of {}", rng() % 4, pick(hosts)); break;
        case 5: m = fmt::format("Größe von {} geändert; 日本語のメッセージ {}", pick(hosts), word(5, 12)); break;
        case 6: m = boilerplate + word(6, 12); break;
        default: m = fmt::format("ACCOUNT {} LOCKED AFTER {} FAILURES", pick(users), rng() % 10); break;
      }
      ins->Reset();
      ins->Bind(1, names[rng() % std::size(names)]);
      ins->Bind(2, m);
      ins->Bind(3, models::StoredTimeText(now_ += 1ms));
      ASSERT_TRUE(ins->Run().has_value());
    }
    ASSERT_TRUE(IndexTail(*raw, 0).has_value());
    ASSERT_TRUE(raw->Exec("COMMIT").has_value());
  }
  // A few newer records wait in the index's tail.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Db().AddAudit("AA04", "admin", "", fmt::format("Account {} login success.", users[i]), "").has_value());
  }
  ASSERT_TRUE(IndexComplete());

  auto random_letters = [&](int n, size_t length) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(word(length, length));
    return out;
  };
  std::vector<std::string> one_found = random_letters(29, 250);
  one_found.push_back(users[7]);
  std::vector<std::string> long_common;
  for (int i = 0; i < 30; ++i) long_common.push_back(boilerplate.substr(static_cast<size_t>(i), 250));
  struct Case {
    const char* what;
    std::vector<std::string> keywords;
  };
  const Case cases[] = {
      {"common trigrams", {"account"}},
      {"common, in capitals", {"LOCKED AFTER"}},
      {"rare", {users[3] + " login"}},
      {"absent", {"zebra crossing"}},
      {"overlapping", {"ccount ", "account", "nt lo"}},
      {"letters beyond ASCII", {"größe von"}},
      {"ASCII capitals around them", {"GRößE"}},
      {"more than one byte a character", {"メッセージ"}},
      {"\"%\" and \"_\" literal", {"50% full on eth_1"}},
      {"shorter than three characters", {"ed"}},
      {"one short among long ones", {"zebra crossing", "0%"}},
      {"30 keywords of 250 random letters", random_letters(30, 250)},
      {"the same, one of them a user's name", one_found},
      {"30 keywords of 250 letters, every trigram common", long_common},
      {"one of them", {long_common[5]}},
  };
  struct Shape {
    const char* what;
    std::string order;
    bool descending;
    int64_t offset, limit;
  };
  const Shape shapes[] = {
      {"no limit", "", true, 0, 0},
      {"by name from an offset", "name", false, 700, 10},
      {"newest first", "", true, 0, 100},
      {"by id from an offset", "id", false, 40, 20},
      {"by category, descending, no limit", "category", true, 0, 0},
  };
  auto reference = Raw();
  for (const auto& k : cases) {
    std::string cond;
    for (size_t i = 0; i < k.keywords.size(); ++i) cond += fmt::format("{}message LIKE ? ESCAPE '\\'", i == 0 ? "" : " OR ");
    auto bind = [&](Statement& st) {
      for (size_t i = 0; i < k.keywords.size(); ++i) {
        st.Bind(static_cast<int>(i + 1), "%" + EscapeLike(k.keywords[i]) + "%");
      }
    };
    auto total = reference->Prepare("SELECT count(*) FROM audit_entries NOT INDEXED WHERE " + cond);
    ASSERT_TRUE(total.has_value());
    bind(*total);
    ASSERT_TRUE(total->Step().value_or(false));
    const int64_t want_total = total->ColumnInt64(0);
    for (const auto& shape : shapes) {
      SCOPED_TRACE(fmt::format("{}, {}", k.what, shape.what));
      Criteria c;
      c.messages = k.keywords;
      c.orderBy = shape.order;
      c.descending = shape.descending;
      c.offset = shape.offset;
      c.limit = shape.limit;
      const std::string dir = c.descending ? " DESC" : "";
      const std::string order = c.orderBy.empty()   ? fmt::format(" ORDER BY created{0}, id{0}", dir)
                                : c.orderBy == "id" ? fmt::format(" ORDER BY id{}", dir)
                                                    : fmt::format(" ORDER BY {}{}, created DESC, id DESC", c.orderBy, dir);
      const std::string page = c.limit >= 1 ? fmt::format(" LIMIT {} OFFSET {}", c.limit, c.offset) : "";
      auto ref = reference->Prepare("SELECT id FROM audit_entries NOT INDEXED WHERE " + cond + order + page);
      ASSERT_TRUE(ref.has_value());
      bind(*ref);
      const std::vector<uint64_t> want = StatementIds(*ref);

      auto got = Db().Find(c);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(RecordIds(got->records), want);
      EXPECT_EQ(got->total, want_total);
      // The stream's backlog: the last records of the order, with no total.
      if (c.limit >= 1 && c.orderBy.empty()) {
        std::vector<uint64_t> tail;
        ASSERT_TRUE(Db().Select(c, ReadOptions{.tail = true}, [](int64_t) -> Status { return {}; },
                                [&](const models::AuditEntry& e) -> Status {
                                  tail.push_back(e.id);
                                  return {};
                                })
                        .has_value());
        Criteria all = c;
        all.limit = 0;
        auto every = Db().Find(all);
        ASSERT_TRUE(every.has_value());
        const size_t keep = std::min(every->records.size(), static_cast<size_t>(c.limit));
        std::vector<uint64_t> last;
        for (size_t i = every->records.size() - keep; i < every->records.size(); ++i) last.push_back(every->records[i].id);
        EXPECT_EQ(tail, last);
      }
    }
    // The fixture gives each kind of keyword what it stands for.
    SCOPED_TRACE(k.what);
    if (std::string_view(k.what) == "absent" || std::string_view(k.what) == "30 keywords of 250 random letters") {
      EXPECT_EQ(want_total, 0);
    } else {
      EXPECT_GT(want_total, 0);
    }
  }
}

// A selection whose stop is requested (its client hung up) ends at its next step with
// "interrupted", whatever it reads; the connection serves the next one in full.
TEST_F(AuditDbTest, ASelectionEndsOnceItsStopIsRequested) {
  Fill(5000, 10);
  std::stop_source hang_up;
  int64_t read = 0;
  auto st = Db().Select(
      Criteria{}, ReadOptions{.total = true, .stop = hang_up.get_token()},
      [&](int64_t total) -> Status {
        EXPECT_EQ(total, 5001);
        hang_up.request_stop();
        return {};
      },
      [&](const models::AuditEntry&) -> Status {
        ++read;
        return {};
      });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "interrupted");
  EXPECT_LT(read, 1000);
  auto all = Db().Find(Criteria{});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->records.size(), 5001u);
}

// A file of an earlier release gets the index when it is opened; its records are
// indexed by the writer afterwards, while selections read the records and retention
// deletes, and the index then holds exactly the records left.
TEST_F(AuditDbTest, AnOlderFileIsIndexedAfterItOpens) {
  FillOlderFile(9000);  // several steps
  now_ = kT0 + days(1) + 2999ms;  // the pass's time is 1 ms later: the first 3000 records are past a day
  Configuration c = DefaultConfiguration();
  c.enableTimeToLive = true;
  c.timeToLiveDay = 1;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Db().ClearAudits(false);  // opens the file
  EXPECT_EQ(Count(" WHERE name = 'accountLock'"), 6000);

  // Answered meanwhile, whether or not the index is complete yet.
  Searched early = Search({"user42 "});
  EXPECT_EQ(early.ids, ScanFor({"user42 "}));
  EXPECT_EQ(early.total, 62);

  ASSERT_TRUE(testutil::WaitFor([&] { return IndexComplete(); }, 60s));
  ExpectIndexAgrees();
  Searched late = Search({"user42 "});
  EXPECT_TRUE(late.indexed);
  EXPECT_EQ(late.ids, early.ids);
  EXPECT_EQ(late.total, 62);
  // New records are indexed as they are stored.
  ASSERT_TRUE(Db().AddAudit("AA04", "admin", "", "Account user42 be created.", "").has_value());
  EXPECT_EQ(Search({"user42 "}).total, 63);
  ExpectIndexAgrees();
}

TEST(AuditTimeZone, DeviceZoneNameFromTheRoot) {
  fs::path root = fs::path(::testing::TempDir()) / fmt::format("audit-tz-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  ::setenv("ORVEL_ROOT", root.c_str(), 1);

  auto none = DeviceZoneName();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "could not determine timezone from /etc/localtime or /etc/timezone");

  std::ofstream(root / "etc/timezone") << "  Europe/Berlin\n";
  EXPECT_EQ(DeviceZoneName().value_or("?"), "Europe/Berlin");

  fs::create_symlink("/usr/share/zoneinfo/Asia/Taipei", root / "etc/localtime");
  EXPECT_EQ(DeviceZoneName().value_or("?"), "Asia/Taipei");

  fs::remove(root / "etc/localtime");
  fs::create_symlink("/somewhere/zoneinfo/Mars/Olympus", root / "etc/localtime");
  auto unknown = DeviceZoneName();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "failed to load timezone location 'Mars/Olympus': unknown time zone Mars/Olympus");

  fs::remove(root / "etc/localtime");
  std::ofstream(root / "etc/timezone") << " \n";
  EXPECT_EQ(DeviceZoneName().error().message(), "could not determine timezone");

  EXPECT_EQ(DisplayZone::Named("Asia/Taipei").OffsetAt(kT0), 8h);
  EXPECT_EQ(DisplayZone::Named("").OffsetAt(kT0), 0s);
  ::unsetenv("ORVEL_ROOT");
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvel::edge::audit::db
