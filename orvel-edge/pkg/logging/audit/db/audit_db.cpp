#include "orvel-edge/pkg/logging/audit/db/audit_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/text_forms.h"
#include "common/root.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"

namespace orvel::edge::audit::db {
namespace {

using namespace std::chrono;
using models::SysNanos;

const edgef::Logger kLog("auditConf");

constexpr std::string_view kSystemSource = "System";

// The table as the device's earlier releases created it; columns missing from an
// older file are added when it is opened.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS `audit_entries` (`id` integer PRIMARY KEY AUTOINCREMENT,`category` text,"
    "`name` text,`severity` text,`message` text,`detail` text,`source` text,`source_ip` text,`created` datetime)";
struct Column {
  std::string_view name;
  std::string_view type;
};
constexpr Column kColumns[] = {{"category", "text"}, {"name", "text"},      {"severity", "text"},
                               {"message", "text"},  {"detail", "text"},    {"source", "text"},
                               {"source_ip", "text"}, {"created", "datetime"}};
// Selections by time and the listing order need it on large files.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS `idx_audit_entries_created` ON `audit_entries`(`created`)";

constexpr std::string_view kSelectColumns =
    "SELECT id, category, name, severity, message, detail, source, source_ip, created FROM audit_entries";

// "2024-05-01 08:00:00.5 +0000 UTC", the form the pass's log line has always shown.
std::string LogTimeText(SysNanos t) {
  std::string stored = models::StoredTimeText(t);
  return stored.substr(0, stored.size() - std::string_view("+00:00").size()) + " +0000 UTC";
}

// The creation time of a row: stored text read tolerantly, or a number of seconds
// (milliseconds when too large for seconds) since 1970.
std::optional<SysNanos> CreatedOf(const Statement& st, int col) {
  switch (st.ColumnType(col)) {
    case ColumnKind::kText:
    case ColumnKind::kBlob: return models::ParseStoredTime(st.ColumnText(col));
    case ColumnKind::kInteger: {
      int64_t v = st.ColumnInt64(col);
      if (v > 1'000'000'000'000 || v < -1'000'000'000'000) return SysNanos(milliseconds(v));
      return SysNanos(seconds(v));
    }
    default: return std::nullopt;
  }
}

std::string StatErrorText(const std::string& path, int err) {
  return fmt::format("&fs.PathError{{Op:\"stat\", Path:\"{}\", Err:0x{:x}}}", path, err);
}

int64_t SaturatedInt64(__int128 v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return v > kMax ? kMax : v < kMin ? kMin : static_cast<int64_t>(v);
}

}  // namespace

int64_t RotationCut(int64_t count, int64_t desiredBytes, int64_t size) {
  if (size <= 0) return -1;
  __int128 fit = static_cast<__int128>(count) * desiredBytes / size;
  // Beyond twice the count the turn keeps everything anyway (95 × (2c+1) / 100 > c);
  // the bound keeps 95 × fit inside 128 bits.
  fit = std::min<__int128>(fit, 2 * static_cast<__int128>(count) + 1);
  __int128 keep = 95 * fit / 100;
  __int128 cut = static_cast<__int128>(count) - keep;
  if (cut < 0) return -1;
  if (cut > count) return count;
  return static_cast<int64_t>(cut);
}

CleanerSchedule CleanerScheduleFor(int64_t desiredBytes, int64_t size) {
  int64_t remain = SaturatedInt64(static_cast<__int128>(desiredBytes) - size);
  int64_t remainKiB = remain / 1024;
  int64_t remainMiB = remainKiB / 1024;
  kLog.Debug("clean log remainBytes: {},remainKiB: {},remainMiB: {}", remain, remainKiB, remainMiB);
  if (remainKiB > 5120) return {30min, false};
  if (remainKiB >= 1024) return {minutes(5 * remainMiB), false};
  if (remainKiB >= 512) return {4min, false};
  if (remainKiB >= 256) return {2min, false};
  if (remainKiB >= 128) return {1min, false};
  if (remainKiB >= 64) return {30s, false};
  return {5s, true};
}

AuditDb::AuditDb() : AuditDb(Options{}) {}

AuditDb::AuditDb(Options options)
    : dbPath_(options.dbPath.empty() ? RootPath(kAuditDbPath) : options.dbPath),
      configPath_(options.configPath.empty() ? RootPath(kConfigurationPath) : options.configPath),
      customDir_(options.customDir.empty() ? RootPath(models::kCustomAuditDir) : options.customDir),
      options_(std::move(options)) {}

std::optional<models::AuditConst> AuditDb::Lookup(std::string_view id) const {
  auto* cat = options_.catalogue != nullptr ? options_.catalogue : &models::DefaultCatalogue();
  return cat->Lookup(id);
}

int64_t AuditDb::CurrentMaxSizeMB() const {
  std::optional<int64_t> max =
      options_.maxSizeMB ? options_.maxSizeMB() : MaxSizeMBOf(RootPath(kLogFileSystem));
  // Without the file system's figures the default desired size stays allowed.
  return max.value_or(kDefaultDesiredSizeMB);
}

// ---- settings -------------------------------------------------------------------

void AuditDb::InitAuditConf() {
  std::error_code ec;
  auto dir = std::filesystem::path(configPath_).parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  Configuration loaded = LoadConfiguration(configPath_).value_or(DefaultConfiguration());
  loaded.maxSizeMB = CurrentMaxSizeMB();
  {
    std::lock_guard lock(confMu_);
    conf_ = loaded;
  }
  alerted_.store(false);
  if (auto st = SetConfiguration(loaded); !st) {
    kLog.Warn("save initialized config failed: {}", st.error());
  }
  auto* cat = options_.catalogue != nullptr ? options_.catalogue : &models::DefaultCatalogue();
  cat->LoadCustom(customDir_);
}

Configuration AuditDb::GetConfiguration() const {
  std::lock_guard lock(confMu_);
  return conf_;
}

Status AuditDb::SetConfiguration(Configuration c) {
  if (auto st = c.Validate(); !st) return st;
  int64_t max = CurrentMaxSizeMB();
  if (c.desiredDiskCacheSizeMB > max) return Fail(ErrInvalidDesiredSize);
  c.maxSizeMB = max;
  {
    std::lock_guard lock(confMu_);
    conf_ = c;
  }
  alerted_.store(false);
  if (auto st = SaveConfiguration(configPath_, c); !st) {
    kLog.Error("save config failed. (err: {})", st.error());
    return Fail(ErrWriteConfig);
  }
  return {};
}

void AuditDb::SetStreamSink(std::function<void(const models::AuditEntry&)> sink) {
  std::lock_guard lock(confMu_);
  sink_ = std::move(sink);
}

// ---- the database -----------------------------------------------------------------

Sqlite* AuditDb::EnsureOpen() {
  if (db_) return db_.get();
  auto opened = Sqlite::Open(dbPath_);
  if (!opened) {
    kLog.Error("failed to open audit log db:{}", opened.error());
    return nullptr;
  }
  if (auto st = Migrate(**opened); !st) {
    kLog.Error("failed to open audit log db:{}", st.error());
    return nullptr;
  }
  auto insert = (*opened)->Prepare(
      "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) {
    kLog.Error("failed to open audit log db:{}", insert.error());
    return nullptr;
  }
  insert_ = std::move(*insert);
  db_ = std::move(*opened);
  return db_.get();
}

Status AuditDb::Migrate(Sqlite& db) {
  // Takes effect on a new file at once, on an older one at its next VACUUM.
  if (auto st = db.Exec("PRAGMA auto_vacuum = FULL"); !st) return st;
  if (auto st = db.Exec(std::string(kCreateTable)); !st) return st;
  auto info = db.Prepare("PRAGMA table_info(`audit_entries`)");
  if (!info) return Fail(info.error());
  std::set<std::string> present;
  for (;;) {
    auto row = info->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    present.insert(info->ColumnText(1));
  }
  for (const auto& col : kColumns) {
    if (present.contains(std::string(col.name))) continue;
    if (auto st = db.Exec(fmt::format("ALTER TABLE `audit_entries` ADD COLUMN `{}` {}", col.name, col.type)); !st) {
      return st;
    }
  }
  return db.Exec(std::string(kCreateIndex));
}

Status AuditDb::AddAudit(std::string_view auditId, std::string_view source, std::string_view sourceIp,
                         std::string_view message, std::string_view detail) {
  auto entry_const = Lookup(auditId);
  if (!entry_const) return Fail(ErrNotInProfiles);
  models::AuditEntry e;
  e.category = entry_const->category;
  e.name = entry_const->name;
  e.severity = entry_const->severity;
  e.message = message;
  e.detail = detail;
  e.source = source;
  e.sourceIp = sourceIp;
  SysNanos now = options_.now ? options_.now() : time_point_cast<nanoseconds>(system_clock::now());
  e.created = models::Timestamp{now, seconds(0)};
  {
    std::lock_guard lock(dbMu_);
    if (EnsureOpen() == nullptr) return Fail(ErrDbNotReady);
    insert_.Reset();
    insert_.Bind(1, e.category);
    insert_.Bind(2, e.name);
    insert_.Bind(3, e.severity);
    insert_.Bind(4, e.message);
    insert_.Bind(5, e.detail);
    insert_.Bind(6, e.source);
    insert_.Bind(7, e.sourceIp);
    insert_.Bind(8, models::StoredTimeText(now));
    auto st = insert_.Run();
    insert_.Reset();
    if (!st) return st;
    e.id = static_cast<uint64_t>(db_->LastInsertRowId());
  }
  std::function<void(const models::AuditEntry&)> sink;
  {
    std::lock_guard lock(confMu_);
    sink = sink_;
  }
  if (sink) sink(e);
  return {};
}

namespace {

// The WHERE and ORDER BY clauses of a selection and the values bound to its marks.
struct Selection {
  std::string where;
  std::string order;
  std::vector<std::string> params;
};

Selection SelectionOf(const Criteria& criteria) {
  Selection sel;
  std::vector<std::string>& params = sel.params;
  std::string& where = sel.where;
  auto add = [&](std::string part) { where += where.empty() ? " WHERE " + part : " AND " + part; };
  auto add_in = [&](std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::string marks;
    for (const auto& v : values) {
      marks += marks.empty() ? "?" : ",?";
      params.push_back(v);
    }
    add(fmt::format("{} IN ({})", column, marks));
  };
  add_in("source", criteria.sources);
  add_in("severity", criteria.severities);
  add_in("name", criteria.names);
  add_in("category", criteria.categories);
  if (!criteria.messages.empty()) {
    std::string group;
    for (const auto& m : criteria.messages) {
      group += group.empty() ? "(message LIKE ?" : " OR message LIKE ?";
      params.push_back("%" + m + "%");
    }
    add(group + ")");
  }
  if (criteria.createdAfter) {
    add("created <= ?");
    params.push_back(models::StoredTimeText(*criteria.createdAfter));
  }

  // The order column comes from this fixed set only, never from the request's text.
  static const std::set<std::string, std::less<>> kOrderColumns = {"id", "name", "category", "severity"};
  if (kOrderColumns.contains(criteria.orderBy)) {
    sel.order = fmt::format(" ORDER BY {}{}, created DESC", criteria.orderBy, criteria.descending ? " DESC" : "");
  } else {
    sel.order = criteria.descending ? " ORDER BY created DESC" : " ORDER BY created";
  }
  return sel;
}

// Prepares the selection's page: its rows in order, every value bound.
Result<Statement> PreparePage(Sqlite& db, const Criteria& criteria, const Selection& sel) {
  const bool paged = criteria.limit >= 1;
  auto select = db.Prepare(std::string(kSelectColumns) + sel.where + sel.order + (paged ? " LIMIT ? OFFSET ?" : ""));
  if (!select) return Fail(select.error());
  int idx = 1;
  for (const auto& p : sel.params) select->Bind(idx++, p);
  if (paged) {
    select->Bind(idx++, criteria.limit);
    select->Bind(idx++, std::max<int64_t>(criteria.offset, 0));
  }
  return select;
}

// The record of the cursor's current row, its creation time in UTC.
models::AuditEntry EntryOf(const Statement& select) {
  models::AuditEntry e;
  e.id = static_cast<uint64_t>(select.ColumnInt64(0));
  e.category = select.ColumnText(1);
  e.name = select.ColumnText(2);
  e.severity = select.ColumnText(3);
  e.message = select.ColumnText(4);
  e.detail = select.ColumnText(5);
  e.source = select.ColumnText(6);
  e.sourceIp = select.ColumnText(7);
  if (auto t = CreatedOf(select, 8)) e.created = models::Timestamp{*t, seconds(0)};
  return e;
}

}  // namespace

Result<FindResult> AuditDb::Find(const Criteria& criteria) {
  const Selection sel = SelectionOf(criteria);
  const std::string& where = sel.where;
  const std::vector<std::string>& params = sel.params;

  FindResult result;
  {
    std::lock_guard lock(dbMu_);
    Sqlite* db = EnsureOpen();
    if (db == nullptr) return Fail(ErrDbNotReady);

    auto count = db->Prepare("SELECT count(*) FROM audit_entries" + where);
    if (!count) return Fail(count.error());
    for (size_t i = 0; i < params.size(); ++i) count->Bind(static_cast<int>(i + 1), params[i]);
    auto row = count->Step();
    if (!row) return Fail(row.error());
    result.total = *row ? count->ColumnInt64(0) : 0;

    auto select = PreparePage(*db, criteria, sel);
    if (!select) return Fail(select.error());
    for (;;) {
      auto r = select->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      result.records.push_back(EntryOf(*select));
    }
  }

  // Answers show the device's zone; the instants are unchanged.
  std::string zone_name;
  auto zone = options_.zoneName ? options_.zoneName() : DeviceZoneName();
  if (zone) {
    zone_name = *zone;
  } else {
    kLog.Error("failed to get time info: {}", zone.error());
  }
  DisplayZone display = DisplayZone::Named(zone_name);
  for (auto& e : result.records) {
    if (e.created) e.created->offset = display.OffsetAt(e.created->instant);
  }
  return result;
}

Status AuditDb::FindEach(const Criteria& criteria, const std::function<Status(const models::AuditEntry&)>& each) {
  const Selection sel = SelectionOf(criteria);
  std::lock_guard lock(dbMu_);
  Sqlite* db = EnsureOpen();
  if (db == nullptr) return Fail(ErrDbNotReady);
  auto select = PreparePage(*db, criteria, sel);
  if (!select) return Fail(select.error());
  for (;;) {
    auto r = select->Step();
    if (!r) return Fail(r.error());
    if (!*r) return {};
    if (auto st = each(EntryOf(*select)); !st) return st;
  }
}

// ---- retention ----------------------------------------------------------------------

std::optional<int64_t> AuditDb::FileSize(bool log_failure) const {
  struct stat st {};
  if (::stat(dbPath_.c_str(), &st) != 0) {
    if (log_failure) kLog.Error("get log.db err: {}", StatErrorText(dbPath_, errno));
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_size);
}

void AuditDb::RaiseAlert(std::string_view id, std::string message) {
  if (auto st = AddAudit(id, kSystemSource, "", message, ""); !st) {
    kLog.Error("failed to add audit {}: {}", id, st.error());
  }
}

void AuditDb::ClearAudits(bool force) {
  {
    std::lock_guard lock(dbMu_);
    if (EnsureOpen() == nullptr) return;
  }
  const Configuration conf = GetConfiguration();

  if (conf.enableTimeToLive) {
    SysNanos now = options_.now ? options_.now() : time_point_cast<nanoseconds>(system_clock::now());
    SysNanos cutoff = now - seconds(int64_t{conf.timeToLiveDay} * 86'400);
    kLog.Info("delete events by time-to-live before {}", LogTimeText(cutoff));
    int64_t deleted = 0;
    {
      std::lock_guard lock(dbMu_);
      auto del = db_->Prepare("DELETE FROM audit_entries WHERE created <= ?");
      if (del) {
        del->Bind(1, models::StoredTimeText(cutoff));
        if (auto st = del->Run(); st) {
          deleted = db_->Changes();
        } else {
          kLog.Error("failed to delete audits by time-to-live: {}", st.error());
        }
      } else {
        kLog.Error("failed to delete audits by time-to-live: {}", del.error());
      }
      if (auto st = db_->Exec("VACUUM"); !st) kLog.Error("failed to vacuum audit log db: {}", st.error());
    }
    if (deleted > 0) {
      auto ph18 = Lookup("PH18");
      RaiseAlert("PH18", ph18 ? ph18->messageF : "");
    }
  }

  auto size = FileSize(true);
  if (!size) return;
  const int64_t desiredBytes = SaturatedInt64(static_cast<__int128>(conf.desiredDiskCacheSizeMB) * 1'000'000);
  const int64_t alertBytes = SaturatedInt64(static_cast<__int128>(conf.desiredDiskCacheSizeMB) *
                                            conf.alertThreshold * 1'000'000 / 100);
  if (*size < alertBytes) {
    kLog.Debug("alert: {}, size: {}", alertBytes, *size);
    ClearScheduler(desiredBytes);
    return;
  }

  if (force || *size >= desiredBytes) {
    kLog.Info("size ({}) reach threshold, rotate", *size);
    bool size_lost = false;
    {
      std::lock_guard lock(dbMu_);
      for (;;) {
        int64_t count = 0;
        if (auto st = db_->Prepare("SELECT count(*) FROM audit_entries"); st) {
          if (auto row = st->Step(); row && *row) count = st->ColumnInt64(0);
        }
        if (*size == 0) {
          kLog.Warn("log file size is zero, skipping rotation");
          break;
        }
        const int64_t cut = RotationCut(count, desiredBytes, *size);
        // The id of the record at the cut; when the cut lies past the last record the
        // turn keeps nothing, so the newest id bounds the deletion.
        int64_t cut_id = 0;
        if (cut >= 0) {
          auto pick = cut < count ? db_->Prepare("SELECT id FROM audit_entries ORDER BY id LIMIT 1 OFFSET ?")
                                  : db_->Prepare("SELECT max(id) FROM audit_entries");
          if (pick) {
            if (cut < count) pick->Bind(1, cut);
            if (auto row = pick->Step(); row && *row) cut_id = pick->ColumnInt64(0);
          }
        }
        kLog.Debug("id <= {} will be deleted", cut_id);
        int64_t deleted = 0;
        if (cut_id != 0) {
          if (auto del = db_->Prepare("DELETE FROM audit_entries WHERE id <= ?"); del) {
            del->Bind(1, cut_id);
            if (auto st = del->Run(); st) {
              deleted = db_->Changes();
            } else {
              kLog.Error("failed to rotate audit log db: {}", st.error());
            }
          }
        }
        if (auto st = db_->Exec("VACUUM"); !st) kLog.Error("failed to vacuum audit log db: {}", st.error());
        size = FileSize(true);
        if (!size) {
          size_lost = true;
          break;
        }
        kLog.Info("size after rotated: {}", *size);
        // Every turn must shrink the table, and a turn that had to delete everything
        // (or had nothing to delete) is the last: the loop always ends.
        if (deleted == 0 || cut < 0 || cut >= count) break;
        if (!(*size >= desiredBytes && cut != 0)) break;
      }
    }
    if (size_lost) {
      // Without a size the alert still stands; PH05 is not raised.
      if (!alerted_.exchange(true)) {
        auto ph11 = Lookup("PH11");
        RaiseAlert("PH11", models::FormatMessage(ph11 ? ph11->messageF : "", {conf.alertThreshold}));
      }
      ClearScheduler(desiredBytes);
      return;
    }
    auto ph05 = Lookup("PH05");
    RaiseAlert("PH05", models::FormatMessage(ph05 ? ph05->messageF : "", {conf.reachThresholdPolicy}));
  }

  if (!alerted_.exchange(true)) {
    auto ph11 = Lookup("PH11");
    RaiseAlert("PH11", models::FormatMessage(ph11 ? ph11->messageF : "", {conf.alertThreshold}));
  }
  ClearScheduler(desiredBytes);
}

void AuditDb::ClearScheduler(int64_t desiredBytes) {
  scheduler::Scheduler* s = options_.scheduler;
  if (s == nullptr) return;
  (void)s->Notify(scheduler::Event{std::string(kLogCleanerEvent), nanoseconds(0), nullptr});
  int64_t size = FileSize(false).value_or(0);
  kLog.Debug("desiredBytes: {}, currentBytes:{}", desiredBytes, size);
  CleanerSchedule next = CleanerScheduleFor(desiredBytes, size);
  kLog.Info("clean log scheduler: {}", DurationText(next.interval));
  const bool force = next.force;
  auto st = s->Notify(scheduler::Event{std::string(kLogCleanerEvent), next.interval,
                                       [this, force](const orvel::Context&) {
                                         kLog.Debug("clean log...");
                                         ClearAudits(force);
                                       }});
  // Another pass re-registered it in between: its interval is as recent as ours.
  (void)st;
}

AuditDb& Default() {
  static AuditDb* const kDb = [] {
    AuditDb::Options o;
    o.scheduler = &scheduler::InitScheduler();
    return new AuditDb(std::move(o));
  }();
  return *kDb;
}

}  // namespace orvel::edge::audit::db
