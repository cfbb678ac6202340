#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"

namespace orvel::edge::audit::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using models::SysNanos;

const SysNanos kT0 = sys_days{2024y / 5 / 1} + 8h;

// A database of its own in a temporary directory, a clock the test moves, and the
// settings' bound fixed at 1000 (MB).
class AuditDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("audit-db-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data/audit");
    fs::create_directories(dir_ / "audits.d");
    opts_.dbPath = (dir_ / "audit.db").string();
    opts_.configPath = (dir_ / "data/audit/configuration.json").string();
    opts_.customDir = (dir_ / "audits.d").string();
    opts_.zoneName = [this]() -> Result<std::string> { return zone_; };
    opts_.maxSizeMB = [this] { return std::optional<int64_t>(max_mb_); };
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
    auto db = Sqlite::Open(opts_.dbPath);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  // `n` records of about `bytes` bytes each, in one transaction.
  void Fill(int n, size_t bytes) {
    ASSERT_TRUE(Db().AddAudit("MA05", "System", "", "Device reboot", "").has_value());  // creates the file
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("BEGIN").has_value());
    auto ins = raw->Prepare(
        "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) "
        "VALUES ('Maintenance', 'deviceReboot', 'notice', 'Device reboot', ?, 'System', '', ?)");
    ASSERT_TRUE(ins.has_value());
    std::string detail(bytes, 'x');
    for (int i = 0; i < n; ++i) {
      ins->Reset();
      ins->Bind(1, detail);
      ins->Bind(2, models::StoredTimeText(now_ += 1ms));
      ASSERT_TRUE(ins->Run().has_value());
    }
    ASSERT_TRUE(raw->Exec("COMMIT").has_value());
  }
  int64_t Count(const std::string& where = "") {
    auto raw = Raw();
    auto st = raw->Prepare("SELECT count(*) FROM audit_entries" + where);
    EXPECT_TRUE(st.has_value());
    auto row = st->Step();
    return row && *row ? st->ColumnInt64(0) : -1;
  }
  int64_t FileSize() { return static_cast<int64_t>(fs::file_size(opts_.dbPath)); }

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
  opts_.zoneName = []() -> Result<std::string> { return Fail(Error::New("no zone")); };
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

TEST_F(AuditDbTest, WithoutADatabaseNothingHappens) {
  opts_.dbPath = (dir_ / "no-such-dir/audit.db").string();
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
  std::ifstream in(opts_.configPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            R"({"desiredDiskCacheSizeMB":100,"maxSizeMB":1000,"enableTimeToLive":false,"timeToLiveDay":7,)"
            R"("reachThresholdPolicy":"rotate","alertThreshold":80})");
  struct stat st {};
  ASSERT_EQ(::stat(opts_.configPath.c_str(), &st), 0);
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
    std::ofstream(opts_.configPath) << c.file;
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
  EXPECT_EQ(LoadConfiguration(opts_.configPath)->enableTimeToLive, true);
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

TEST_F(AuditDbTest, ConcurrentPassesRaiseTheAlertOnce) {
  Configuration c = DefaultConfiguration();
  c.desiredDiskCacheSizeMB = 10;
  c.alertThreshold = 50;
  ASSERT_TRUE(Db().SetConfiguration(c).has_value());
  Fill(6'000, 1000);  // above 50 %, below the desired size
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i) passes.emplace_back([this] { Db().ClearAudits(false); });
  for (auto& t : passes) t.join();
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachAlertThreshold'"), 1);
  EXPECT_EQ(Count(" WHERE name = 'auditLogReachThreshold'"), 0);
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
