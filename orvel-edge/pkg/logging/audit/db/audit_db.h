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
// Stores are group-committed: AddAudit queues its record for one writer thread, which
// writes every record waiting at that moment in one transaction, and returns once the
// transaction holding its record is durable (or failed: then every record of it fails
// with the same error). The queue is bounded; a poster finding it full waits for room.
// The stream sink receives each committed transaction's records in commit order.
//
// The file is in write-ahead-log mode with full synchronous commits: a commit is one
// append to the log and one sync (a rollback journal costs a journal file, its
// deletion and several syncs), and readers work on a snapshot beside the writer, so a
// running list does not hold posts up. Selections use connections of their own (at
// most 5 kept idle, 20 open). Full auto-vacuum returns freed pages at each commit.
//
// The log is copied back into the file while the service runs, so that the file holds
// the records (its size is what retention reads) and the log stays small: once it
// holds kCheckpointFrames pages (about 4 MB), a thread of its own copies it back
// beside the writer, without waiting for anyone; the writer then copies the few pages
// committed meanwhile and truncates the log to nothing between two transactions
// (waiting at most kTruncateWait for readers). Should the copying fall behind, the
// writer waits for it at kMaxLogFrames (about 8 MB): under any flood of posts the log
// stays within that, plus one transaction. Only a selection's snapshot holds it up (a
// reader's pages can't be overwritten under it): the log then grows by what is
// committed while that selection runs, and is emptied once it ends; a truncation held
// up so is tried again after kCheckpointFrames more pages. After the retention pass's
// VACUUM the log is copied back and truncated under the write lock, so the size
// of "audit.db" read after each turn is the database's. The VACUUM itself writes the
// whole compacted database through the log in one transaction, which no copy can
// take before it commits: for those seconds the log is about as large as the
// database, and a rotation needs that much free space beside it. (Compacting into a
// copy and renaming it over the file would need the same space, and every connection
// of the process reopened; a rollback journal, which the write-ahead log cannot be
// left for while readers are open, would hold the old pages instead.)
//
// Creation times are stored as text in UTC ("2024-05-01 08:00:00.5+00:00"), indexed alone and behind each filter
// column (query.h); messages are in a keyword index kept in the records' own
// transactions, the newest ones taken in a batch at a time (search_index.h). A file of an earlier release gets that index
// when it is opened, and its records are indexed by the writer while it has nothing
// to store, one short transaction at a time; selections read the records until then.
//
// Selections that answer requests take a place first (AdmitSelection): a few run at
// once, one client (an account, or a local process) holds only a share of them, a
// place and a few spots in line are kept for administrators, and each ends at its next
// step once its client hangs up (ReadOptions::stop). A selection that must read the
// records no index narrows (a scan of the table) takes a place among the scans too
// (AdmitScan), of which fewer run at once. An answer
// that is written while its client takes it never keeps a read open meanwhile, or the
// log could not start again and would grow with every post for as long as the slowest
// client takes: SelectIds reads the selection's ids (and total) in one short read, and
// ReadRecords then reads the records a batch at a time, each batch in a read of its
// own, under a place of its own (ContinueSelection), written to the client after the
// read has ended. A record that retention deletes before its batch is read is left out
// of the answer; records stored after the selection began never come into it.
//
// Retention reads the size of "audit.db" and of the part of its log that could not be
// copied back yet (a reader's snapshot holds it up; the log is copied back and
// truncated first where none does): what the records take on disk, wherever they are.
// A clean stop (StopWriter) copies the log back and truncates it.
//
// Thread-safety: every member may be called from any thread. The write lock serialises
// the writer's transactions and the deleting steps of retention passes; the settings
// have a lock of their own, and a pass works on a snapshot of them.
// The scheduler named in the options must be stopped before the AuditDb is destroyed
// (its "log-cleaner" handler calls back into it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "orvel-edge/internal/admission/admission.h"
#include "orvel-edge/internal/sqlite/sqlite.h"
#include "orvel-edge/pkg/logging/audit/db/configuration.h"
#include "orvel-edge/pkg/logging/audit/db/query.h"
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"
#include "orvel-edge/pkg/logging/audit/models/audit_const.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"
#include "orvel-edge/pkg/logging/audit/scheduler/scheduler.h"

namespace orvel::edge::audit::db {

inline constexpr std::string_view kAuditDbPath = "/var/log/orvel-edge/audit.db";
inline constexpr std::string_view kLogCleanerEvent = "log-cleaner";

inline const Error ErrNotInProfiles = Error::New("the audit log isn't in audit profiles");
inline const Error ErrDbNotReady = Error::New("db is not ready");
inline const Error ErrInvalidDesiredSize = Error::New("invalid desire disk cache size");
inline const Error ErrMarshalConfig = Error::New("failed to marshal config");
inline const Error ErrWriteConfig = Error::New("failed to write into file");
inline const Error ErrBusy = Error::New("too many audit selections at once, try again later");

// The ids of a selection in its order, kept as differences from the id before (as
// variable-length integers): ids that follow each other take a byte each, so that a
// selection of the whole table costs about a byte per record until it is written.
class IdList {
 public:
  void Add(int64_t id);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The largest id listed (0 when none).
  int64_t largest() const { return largest_; }

  // Reads the list from its start.
  class Cursor {
   public:
    explicit Cursor(const IdList& list) : list_(&list) {}
    // The next id; false at the end.
    bool Next(int64_t& id);

   private:
    const IdList* list_;
    size_t at_ = 0;
    int64_t last_ = 0;
  };

 private:
  std::string bytes_;
  int64_t last_ = 0;
  int64_t largest_ = 0;
  size_t size_ = 0;
};

// What SelectIds found: the selection's ids in its order, and the total of every
// matching record (with ReadOptions::total).
struct SelectedIds {
  int64_t total = 0;
  IdList ids;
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

// The log's length, in pages, at which it is copied back and then emptied; and the
// length at which the writer waits for the copy (see above).
inline constexpr int kCheckpointFrames = 1000;
inline constexpr int kMaxLogFrames = 2000;
// The longest a truncation of the log waits for readers (posts wait meanwhile).
inline constexpr std::chrono::milliseconds kTruncateWait{20};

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
    std::string db_path;      // empty: "/var/log/orvel-edge/audit.db" below the root
    std::string config_path;  // empty: the settings file below the root
    std::string custom_dir;   // empty: "audits.d" below the root
    // The device's zone name (the time service's); default DeviceZoneName.
    std::function<Result<std::string>()> zone_name;
    // The bound of the desired size; default MaxSizeMBOf("/var/log/" below the root).
    std::function<std::optional<int64_t>()> max_size_mb;
    // The current time; default the system clock.
    std::function<models::SysNanos()> now;
    models::Catalogue* catalogue = nullptr;     // default: the process's catalogue
    scheduler::Scheduler* scheduler = nullptr;  // where the cleaner is registered; none: not
    // Records that may wait for the writer before posters wait for room.
    size_t queue_capacity = 1024;
    // Records written in one transaction at most.
    size_t max_batch = 512;
    // Selections of requests that run at once at most (AdmitSelection), callers that
    // wait for one at most, and how long each waits.
    size_t selections_at_once = 4;
    size_t selections_waiting = 16;
    std::chrono::milliseconds selection_wait{1000};
    // Places one client holds at most, and how many of its selections wait in line.
    size_t selections_per_client = 2;
    size_t selections_waiting_per_client = 4;
    // Places beyond selections_at_once, and spots in line beyond selections_waiting,
    // that only administrators take: no number of other clients keeps them from the
    // audit trail.
    size_t selections_reserved = 1;
    size_t selections_waiting_reserved = 2;
    // Selections that read records no index narrows (scans, AdmitScan) running at once
    // at most, of which `scans_reserved` only for administrators, and for one client;
    // how long a scan waits for its place.
    size_t scans_at_once = 3;
    size_t scans_reserved = 1;
    size_t scans_per_client = 1;
    std::chrono::milliseconds scan_wait{5000};
  };

  AuditDb();  // the default options
  explicit AuditDb(Options options);
  AuditDb(const AuditDb&) = delete;
  AuditDb& operator=(const AuditDb&) = delete;
  // Writes what is queued, then closes the database.
  ~AuditDb();

  // Loads and applies the settings file (defaults when it is missing or not valid),
  // writes it back, and reads the custom catalogue.
  void InitAuditConf();
  // The current settings.
  Configuration GetConfiguration() const;
  // Validates, bounds, applies and saves; the alert may be raised again afterwards.
  [[nodiscard]] Status SetConfiguration(Configuration c);

  // Stores one record (category, name and severity from the catalogue, time now) and
  // hands it to the stream sink; returns once its transaction is durable.
  [[nodiscard]] Status AddAudit(std::string_view auditId, std::string_view source, std::string_view sourceIp,
                                std::string_view message, std::string_view detail);
  // Opens the database when it is not open; ErrDbNotReady when it can't be.
  [[nodiscard]] Status Open();
  // A place among the selections that answer requests, held while the pass lives: at
  // most Options::selections_at_once of them run at once, so that a crowd of costly
  // readers leaves processors to the rest, and `client` (who asks: "account 5",
  // "pid 1234") holds at most selections_per_client of them. A caller beyond them waits
  // in line, at most selection_wait, behind at most selections_waiting others (of its
  // client, selections_waiting_per_client), and not once `stop` is requested (its
  // client hung up): ErrBusy otherwise. Take it before the answer's status goes out, so
  // that a refusal can still be one.
  // An administrator's selection (`admin`) may also take the places and spots in line
  // kept for administrators (selections_reserved, selections_waiting_reserved).
  using SelectionPass = admission::FairTurnstile::Pass;
  [[nodiscard]] Result<SelectionPass> AdmitSelection(const std::string& client, std::stop_token stop,
                                                     bool admin = false);
  // A place for the next batch of a selection whose answer is under way: it waits
  // within its client's share for as long as it takes, past the line's bounds, until
  // `stop` is requested (then ErrBusy).
  [[nodiscard]] Result<SelectionPass> ContinueSelection(const std::string& client, std::stop_token stop,
                                                        bool admin = false);
  // A place among the scans, for a selection that holds its place among the selections
  // and is about to read records that no index narrows (ReadOptions::before_scan): a
  // scan costs a processor for as long as it reads the table, so a few run at once
  // (one of a client; one place kept for administrators), whatever the places among the
  // selections allow. Waits at most scan_wait (with `wait`; else not at all), not once
  // `stop` is requested: ErrBusy otherwise. Taken after the selection's place, never
  // before it, so that no holder of a scan's place waits for anything.
  [[nodiscard]] Result<SelectionPass> AdmitScan(const std::string& client, std::stop_token stop, bool admin = false,
                                                bool wait = true);
  size_t ScansRunning() const { return scans_.running(); }
  // Callers waiting for a place among the selections, and places held.
  size_t SelectionsWaiting() const { return selections_.waiting(); }
  size_t SelectionsRunning() const { return selections_.running(); }
  // The zone in which answers show creation times: the device's (a failure of the time
  // service is logged and means UTC).
  DisplayZone ListZone() const;
  // The page of the selection, creation times in the device's zone, and the total.
  [[nodiscard]] Result<FindResult> Find(const Criteria& criteria);
  // The selection read straight from the database cursor (creation times in UTC), so
  // that a selection of any size costs the memory of one record: on_total first (with
  // options.total), then each record of the page. The records come from one snapshot,
  // which stays open until the last one; writers are not held up by it. An error from
  // a callback ends the read and is returned.
  [[nodiscard]] Status Select(const Criteria& criteria, ReadOptions options,
                              const std::function<Status(int64_t total)>& on_total,
                              const std::function<Status(const models::AuditEntry&)>& on_record);
  // Select without a total; `stop` as ReadOptions::stop.
  [[nodiscard]] Status FindEach(const Criteria& criteria, std::stop_token stop,
                                const std::function<Status(const models::AuditEntry&)>& each);
  [[nodiscard]] Status FindEach(const Criteria& criteria,
                                const std::function<Status(const models::AuditEntry&)>& each) {
    return FindEach(criteria, {}, each);
  }
  // The ids of the selection in its order (of the page, or of the tail), and the total
  // with options.total, from one read that ends before this returns.
  [[nodiscard]] Result<SelectedIds> SelectIds(const Criteria& criteria, ReadOptions options);
  // The records of the ids that `ids` gives next, in that order, read in one short read
  // until `max_records` of them, or `max_bytes` of their texts, are in `out`
  // (creation times in UTC); ids of records deleted meanwhile are passed over. `out`
  // stays empty only at the end of the list.
  [[nodiscard]] Status ReadRecords(IdList::Cursor& ids, size_t max_records, size_t max_bytes, std::stop_token stop,
                                   std::vector<models::AuditEntry>& out);
  // One retention pass; `force` rotates even below the desired size.
  void ClearAudits(bool force);

  // Receives the records of each committed transaction (with their ids, times in
  // UTC), in commit order, on the writer's thread; must never block.
  using StreamSink = std::function<void(std::span<const models::AuditEntry>)>;
  void SetStreamSink(StreamSink sink);

  // Records waiting for the writer (not yet in a transaction).
  size_t Queued() const;
  // Records the writer has taken and is storing now: in their transaction, or waiting
  // for the database's write lock to begin it.
  size_t Storing() const { return storing_.load(std::memory_order_acquire); }

  // Writes what is queued, ends the writer thread (a later AddAudit starts it again),
  // and copies the log back into the file, truncating it. The audit service calls it
  // when it stops.
  void StopWriter();

  // Re-registers the "log-cleaner" event for the current file size.
  void ClearScheduler(int64_t desiredBytes);

  const std::string& dbPath() const { return dbPath_; }

 private:
  struct Pending;
  class ReaderPool;

  // The writer's connection, opened (and the table brought up to date) when it is not
  // open; called with writeMu_ held. nullptr when the database can't be opened.
  Sqlite* Writer() ORVEL_REQUIRES(writeMu_);
  // Opens the database unless it is open; false when it can't be.
  bool EnsureOpen() ORVEL_EXCLUDES(writeMu_);
  [[nodiscard]] Status Migrate(Sqlite& db);
  // The size of "audit.db" and of the part of its log not copied back yet: what the
  // records take on disk.
  std::optional<int64_t> FileSize(bool log_failure) const;
  // The bytes of the log not copied back yet (after copying what can be); nullopt when
  // they can't be read (the log file's size is taken instead).
  std::optional<int64_t> LogBytesBehind() const;
  // Copies the log back and truncates it, unless a reader holds that up (kTruncateWait),
  // so that a size read next holds no log already copied back.
  void SettleLog() ORVEL_EXCLUDES(writeMu_);
  std::optional<models::AuditConst> Lookup(std::string_view id) const;
  // Stores one of the pass's own alerts, logging a failure.
  void RaiseAlert(std::string_view id, std::string message);
  int64_t CurrentMaxSizeMB() const;
  // VACUUM, then the log copied back so that the file's size is the database's; false
  // when the copy could not finish (readers of older snapshots held it up).
  bool VacuumAndCheckpoint(Sqlite& db);

  // The steps of a retention pass (ClearAudits).
  // Deletes the records past their time to live and raises PH18 when there were any.
  void DeleteExpired(const Configuration& conf);
  // How the rotating turns of a pass ended.
  enum class Rotation {
    kNone,      // the size, read again under the write lock, asked for none
    kRotated,   // one turn or more (PH05 is due)
    kSizeLost,  // the file's size could not be read
  };
  // Rotates under the write lock while the file is at its desired size or beyond
  // (once at least with `force`).
  Rotation Rotate(bool force, int64_t desiredBytes);
  // One turn, write lock held: the oldest records up to the cut deleted and the file
  // vacuumed.
  struct RotationTurn {
    int64_t count = 0;     // records before the turn
    int64_t cut = -1;      // RotationCut of them
    int64_t deleted = 0;   // records deleted
    bool settled = false;  // the log was copied back: the next size read is final
  };
  RotationTurn RotateOnce(int64_t desiredBytes, int64_t size) ORVEL_REQUIRES(writeMu_);
  // Raises PH11 unless it was raised since the settings were last applied.
  void RaiseThresholdAlert(const Configuration& conf);

  // Starts the writer thread unless it runs; called with queueMu_ held.
  void StartWriter();
  void WriterLoop();
  void CheckpointLoop(std::stop_token stop);
  // Writes the batch in one transaction; the ids are set on success.
  [[nodiscard]] Status Commit(std::span<Pending*> batch) ORVEL_EXCLUDES(writeMu_);
  // Inserts the records of `chunk` with one statement (at most kRowsPerInsert); their
  // ids are set.
  [[nodiscard]] Status InsertRecords(Sqlite& db, std::span<Pending*> chunk) ORVEL_REQUIRES(writeMu_);
  // After a commit of the writer's connection: asks for a copy of the log when it has
  // grown, and empties it once that is done (or the log reached kMaxLogFrames).
  void AfterCommit(Sqlite& db) ORVEL_REQUIRES(writeMu_) ORVEL_EXCLUDES(ckptMu_);
  // Indexes one batch of the keyword index's backlog in one transaction; whether
  // records are left (false also on failure, which is logged).
  bool IndexStep() ORVEL_EXCLUDES(writeMu_);

  const std::string dbPath_;
  const std::string configPath_;
  const std::string customDir_;
  const Options options_;

  // The write lock: guards db_, inserts_, tailAbove_ and truncateFrom_. Taken before
  // queueMu_ and ckptMu_ where both are held (opening the database starts the writer
  // for the keyword index's backlog; a commit asks for a copy of the log).
  Mutex writeMu_;
  std::unique_ptr<Sqlite> db_ ORVEL_GUARDED_BY(writeMu_);
  // The insert of n records at once at [n - 1], prepared when first needed.
  std::vector<std::optional<Statement>> inserts_ ORVEL_GUARDED_BY(writeMu_);
  // The keyword index's tail bound as last read (-1: not read), so that a commit reads
  // it only when a batch may be due. The bound only rises (a rotation raises it too),
  // so an old value costs one read more, never a batch missed.
  int64_t tailAbove_ ORVEL_GUARDED_BY(writeMu_) = -1;
  // The log's length from which the writer empties it: kCheckpointFrames, or more
  // after a truncation that readers held up.
  int truncateFrom_ ORVEL_GUARDED_BY(writeMu_) = kCheckpointFrames;
  std::atomic<bool> open_{false};
  std::unique_ptr<ReaderPool> readers_;
  admission::FairTurnstile selections_;
  admission::FairTurnstile scans_;

  mutable std::mutex queueMu_;  // guards the members up to writer_
  std::condition_variable work_;   // a record was queued, or the writer must stop
  std::condition_variable room_;   // the queue has room again
  std::condition_variable done_;   // a transaction ended
  std::deque<Pending*> queue_;
  bool stopWriter_ = false;
  bool writerRunning_ = false;
  bool backlog_ = false;  // records wait for the keyword index (IndexStep)
  std::atomic<size_t> storing_{0};  // the writer's batch in hand (Storing)
  std::jthread writer_;
  std::jthread checkpointer_;

  // The checkpointer copies the log back beside the writer, so that no commit waits
  // for that; the writer asks for a copy when the log has grown, and empties the log
  // once a copy caught up with it.
  Mutex ckptMu_ ORVEL_ACQUIRED_AFTER(writeMu_);
  CondVar ckptCv_;  // a copy is wanted, or one ended
  bool ckptWanted_ ORVEL_GUARDED_BY(ckptMu_) = false;
  bool ckptRunning_ ORVEL_GUARDED_BY(ckptMu_) = false;
  // The last copy took every page of the log as it found it, and the log has not been
  // emptied since.
  bool ckptCaughtUp_ ORVEL_GUARDED_BY(ckptMu_) = false;

  // Serialises settings changes, so that the file always ends with the value that is
  // current.
  std::mutex setMu_;
  mutable std::mutex confMu_;  // guards conf_ and sink_
  Configuration conf_;
  StreamSink sink_;
  // PH11 raised since the settings were last applied; set by test-and-set so that
  // overlapping passes raise it once.
  std::atomic<bool> alerted_{false};
};

// The process's audit database, registering its cleaner with InitScheduler().
AuditDb& Default();

}  // namespace orvel::edge::audit::db
