// The audit database "/var/log/orvel-edge/audit.db" and what bounds its size: storing
// and selecting records, the retention settings, and the retention pass, which deletes
// records past their time to live, rotates the oldest records out when the file
// reaches its desired size, and raises the alerts PH18, PH05 and PH11.
//
//   AuditDb& db = Default();
//   db.InitAuditConf();                                     // at the service's start
//   auto st = db.AddAudit("AA10", "System", "", "Account bob be locked.", "");
//   Criteria c;  c.severities = {"alert"};  c.limit = 100;  c.descending = true;
//   auto page = db.Find(c);                                 // page->records, page->total
//   db.ClearAudits(false);                                  // one retention pass
//
// The file keeps SQLite's rollback journal (no WAL) and full auto-vacuum, so that its
// size on disk follows deletions at once: the rotation reads that size after each turn.
// Creation times are stored as text in UTC ("2024-05-01 08:00:00.5+00:00") with an
// index on them.
//
// Thread-safety: every member may be called from any thread. One lock (the database
// lock) serialises stores, selections and the deleting steps of retention passes; the
// settings have a lock of their own, and a pass works on a snapshot of them.
// The scheduler named in the options must be stopped before the AuditDb is destroyed
// (its "log-cleaner" handler calls back into it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/internal/sqlite/sqlite.h"
#include "orvel-edge/pkg/logging/audit/db/configuration.h"
#include "orvel-edge/pkg/logging/audit/models/audit_const.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"
#include "orvel-edge/pkg/logging/audit/scheduler/scheduler.h"

namespace orvel::edge::audit::db {

using sqlite::ColumnKind;
using sqlite::Sqlite;
using sqlite::Statement;

inline constexpr std::string_view kAuditDbPath = "/var/log/orvel-edge/audit.db";
inline constexpr std::string_view kLogCleanerEvent = "log-cleaner";

inline const Error ErrNotInProfiles = Error::New("the audit log isn't in audit profiles");
inline const Error ErrDbNotReady = Error::New("db is not ready");
inline const Error ErrInvalidDesiredSize = Error::New("invalid desire disk cache size");
inline const Error ErrMarshalConfig = Error::New("failed to marshal config");
inline const Error ErrWriteConfig = Error::New("failed to write into file");

// One selection of records. Empty lists set no condition; every value reaches SQLite
// as a bound parameter.
struct Criteria {
  std::vector<std::string> sources;     // source equals one of them
  std::vector<std::string> severities;  // severity equals one of them
  std::vector<std::string> names;       // name equals one of them
  std::vector<std::string> categories;  // category equals one of them
  std::vector<std::string> messages;    // message contains one of them (LIKE rules)
  int64_t offset = 0;                   // used only when limit >= 1
  int64_t limit = 0;                    // 0 or less: every row
  std::string orderBy;                  // "", "id", "name", "category", "severity"
  bool descending = false;
  std::optional<models::SysNanos> createdAfter;  // only records created at or before it
};

struct FindResult {
  std::vector<models::AuditEntry> records;  // creation times in the device's zone
  int64_t total = 0;                        // all matching records, whatever the page
};

// The position (counted from 0, in ascending id order) of the last record one rotation
// turn deletes: keep = 95 × (count × desiredBytes / size) / 100, cut = count − keep,
// integer divisions in that order, the product in 128 bits. Clamped to [-1, count]:
// -1 when the turn would keep more records than there are (it deletes nothing), count
// when it keeps none (it deletes them all). `size` must be positive.
int64_t RotationCut(int64_t count, int64_t desiredBytes, int64_t size);

// The interval of the "log-cleaner" event for a file of `size` bytes with the given
// desired size, and whether its pass rotates even below the desired size.
struct CleanerSchedule {
  std::chrono::nanoseconds interval;
  bool force = false;
};
CleanerSchedule CleanerScheduleFor(int64_t desiredBytes, int64_t size);

class AuditDb {
 public:
  struct Options {
    std::string dbPath;      // empty: "/var/log/orvel-edge/audit.db" below the root
    std::string configPath;  // empty: the settings file below the root
    std::string customDir;   // empty: "audits.d" below the root
    // The device's zone name (the time service's); default DeviceZoneName.
    std::function<Result<std::string>()> zoneName;
    // The bound of the desired size; default MaxSizeMBOf("/var/log/" below the root).
    std::function<std::optional<int64_t>()> maxSizeMB;
    // The current time; default the system clock.
    std::function<models::SysNanos()> now;
    models::Catalogue* catalogue = nullptr;     // default: the process's catalogue
    scheduler::Scheduler* scheduler = nullptr;  // where the cleaner is registered; none: not
  };

  AuditDb();  // the default options
  explicit AuditDb(Options options);
  AuditDb(const AuditDb&) = delete;
  AuditDb& operator=(const AuditDb&) = delete;

  // Loads and applies the settings file (defaults when it is missing or not valid),
  // writes it back, and reads the custom catalogue.
  void InitAuditConf();
  // The current settings.
  Configuration GetConfiguration() const;
  // Validates, bounds, applies and saves; the alert may be raised again afterwards.
  [[nodiscard]] Status SetConfiguration(Configuration c);

  // Stores one record (category, name and severity from the catalogue, time now) and
  // hands it to the stream sink.
  [[nodiscard]] Status AddAudit(std::string_view auditId, std::string_view source, std::string_view sourceIp,
                                std::string_view message, std::string_view detail);
  [[nodiscard]] Result<FindResult> Find(const Criteria& criteria);
  // The records of Find's selection and page handed to `each` one at a time, straight
  // from the database cursor (creation times in UTC), so that a selection of any size
  // costs the memory of one record; no total is counted. The database lock is held
  // until the last record, so `each` must not call back into this AuditDb. An error
  // from `each` ends the read and is returned.
  [[nodiscard]] Status FindEach(const Criteria& criteria,
                                const std::function<Status(const models::AuditEntry&)>& each);
  // One retention pass; `force` rotates even below the desired size.
  void ClearAudits(bool force);

  // Receives every stored record (with its id, time in UTC); must never block.
  void SetStreamSink(std::function<void(const models::AuditEntry&)> sink);

  // Re-registers the "log-cleaner" event for the current file size.
  void ClearScheduler(int64_t desiredBytes);

  const std::string& dbPath() const { return dbPath_; }

 private:
  // Opens the database when it is not open; called with dbMu_ held.
  Sqlite* EnsureOpen();
  [[nodiscard]] Status Migrate(Sqlite& db);
  std::optional<int64_t> FileSize(bool log_failure) const;
  std::optional<models::AuditConst> Lookup(std::string_view id) const;
  // Stores one of the pass's own alerts, logging a failure.
  void RaiseAlert(std::string_view id, std::string message);
  int64_t CurrentMaxSizeMB() const;

  const std::string dbPath_;
  const std::string configPath_;
  const std::string customDir_;
  const Options options_;

  std::mutex dbMu_;  // the database lock: guards db_ and insert_
  std::unique_ptr<Sqlite> db_;
  Statement insert_;

  mutable std::mutex confMu_;  // guards conf_ and sink_
  Configuration conf_;
  std::function<void(const models::AuditEntry&)> sink_;
  // PH11 raised since the settings were last applied; set by test-and-set so that
  // overlapping passes raise it once.
  std::atomic<bool> alerted_{false};
};

// The process's audit database, registering its cleaner with InitScheduler().
AuditDb& Default();

}  // namespace orvel::edge::audit::db
