#include "orvel-edge/pkg/logging/audit/db/audit_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text_forms.h"
#include "common/root.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/logging/audit/db/search_index.h"
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"
#include "orvel-edge/pkg/logging/audit/models/message.h"

namespace orvel::edge::audit::db {
namespace {

using namespace std::chrono;
using models::SysNanos;

const edgef::Logger kLog("auditConf");

constexpr std::string_view kSystemSource = "System";

// The longest a stop waits for readers to copy the log back and truncate it.
constexpr auto kStopTruncateWait = 1000ms;
// The pause before a copy of the log after one that a reader's snapshot held up.
constexpr auto kCheckpointPause = 50ms;
// The log file's length after its first transaction once it starts again from its
// beginning (where the log was not truncated): the bound above, in bytes.
constexpr int64_t kLogSizeLimit = int64_t{kMaxLogFrames} * 4096;
// Ids of the keyword index's backlog indexed in one transaction: a few tens of
// milliseconds, the longest a post waits for it.
constexpr int64_t kIndexBatch = 2000;
// The newest records the keyword index takes together (each selection with a keyword
// reads their messages meanwhile).
constexpr int64_t kTailBatch = 256;

// Records inserted by one statement at most: the statement's set-up is paid once for
// them rather than for each.
constexpr size_t kRowsPerInsert = 32;

std::string InsertSql(size_t rows) {
  std::string sql =
      "INSERT INTO audit_entries (category, name, severity, message, detail, source, source_ip, created) VALUES ";
  for (size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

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
// "2024-05-01 08:00:00.5 +0000 UTC", the form the pass's log line has always shown.
std::string LogTimeText(SysNanos t) {
  std::string stored = models::StoredTimeText(t);
  return stored.substr(0, stored.size() - std::string_view("+00:00").size()) + " +0000 UTC";
}

std::string StatErrorText(const std::string& path, int err) {
  return fmt::format("&fs.PathError{{Op:\"stat\", Path:\"{}\", Err:0x{:x}}}", path, err);
}

int64_t SaturatedInt64(__int128 v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return v > kMax ? kMax : v < kMin ? kMin : static_cast<int64_t>(v);
}

// The log names who did what, from where: its file is root's alone (0600), made so
// before SQLite opens it, since SQLite gives the -wal and -shm files it makes the
// database file's mode. Files of an earlier release are brought to that mode too.
void KeepPrivate(const std::string& db) {
  int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string path = db + suffix;
    if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) kLog.Warn("chmod {}: {}", path, ErrnoText(errno));
  }
}

}  // namespace

void IdList::Add(int64_t id) {
  // The difference in two's complement, zig-zagged so that small steps either way are
  // small numbers, then seven bits a byte.
  const auto diff = static_cast<int64_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(last_));
  uint64_t v = (static_cast<uint64_t>(diff) << 1) ^ static_cast<uint64_t>(diff >> 63);
  while (v >= 0x80) {
    bytes_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  bytes_.push_back(static_cast<char>(v));
  last_ = id;
  largest_ = size_ == 0 ? id : std::max(largest_, id);
  ++size_;
}

bool IdList::Cursor::Next(int64_t& id) {
  const std::string& b = list_->bytes_;
  if (at_ >= b.size()) return false;
  uint64_t v = 0;
  for (int shift = 0; at_ < b.size(); shift += 7) {
    const auto byte = static_cast<uint8_t>(b[at_++]);
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  const auto diff = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  last_ = static_cast<int64_t>(static_cast<uint64_t>(last_) + static_cast<uint64_t>(diff));
  id = last_;
  return true;
}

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

// A record waiting for the writer, owned by the AddAudit call that waits for it.
struct AuditDb::Pending {
  models::AuditEntry entry;
  std::optional<Status> result;  // set by the writer when its transaction ended
};

// The connections of selections: at most kMaxIdle kept for the next one, at most
// kMaxOpen at a time (a further selection waits for one to come back).
class AuditDb::ReaderPool {
 public:
  static constexpr size_t kMaxIdle = 5;
  static constexpr size_t kMaxOpen = 20;

  explicit ReaderPool(std::string path) : path_(std::move(path)) {}

  // A connection for one selection, given back by its deleter.
  using Lease = std::unique_ptr<Sqlite, std::function<void(Sqlite*)>>;
  Result<Lease> Acquire() {
    std::unique_ptr<Sqlite> conn;
    {
      std::unique_lock lock(mu_);
      freed_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxOpen; });
      ++open_;
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!conn) {
      auto opened = Sqlite::Open(path_);
      Status ready = opened ? (*opened)->Exec("PRAGMA query_only = ON") : Status(Fail(opened.error()));
      if (!ready) {
        Release(nullptr);
        return Fail(ready.error());
      }
      conn = std::move(*opened);
    }
    return Lease(conn.release(), [this](Sqlite* c) { Release(std::unique_ptr<Sqlite>(c)); });
  }

 private:
  // A connection left inside a transaction (its end failed) is not reused.
  void Release(std::unique_ptr<Sqlite> conn) {
    {
      std::lock_guard lock(mu_);
      --open_;
      if (conn && !conn->InTransaction() && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
    // A connection beyond the idle ones closes here, outside the lock.
  }

  const std::string path_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Sqlite>> idle_;
  size_t open_ = 0;
};

AuditDb::AuditDb() : AuditDb(Options{}) {}

AuditDb::AuditDb(Options options)
    : dbPath_(options.db_path.empty() ? RootPath(kAuditDbPath) : options.db_path),
      configPath_(options.config_path.empty() ? RootPath(kConfigurationPath) : options.config_path),
      customDir_(options.custom_dir.empty() ? RootPath(models::kCustomAuditDir) : options.custom_dir),
      options_(std::move(options)),
      readers_(std::make_unique<ReaderPool>(dbPath_)),
      selections_({.slots = std::max<size_t>(options_.selections_at_once, 1) + options_.selections_reserved,
                   .max_waiting = options_.selections_waiting + options_.selections_waiting_reserved,
                   .share = options_.selections_per_client,
                   .share_waiting = options_.selections_waiting_per_client,
                   .reserved = options_.selections_reserved,
                   .reserved_waiting = options_.selections_waiting_reserved}),
      scans_({.slots = options_.scans_at_once,
              .share = options_.scans_per_client,
              .reserved = options_.scans_reserved}) {}

AuditDb::~AuditDb() { StopWriter(); }

std::optional<models::AuditConst> AuditDb::Lookup(std::string_view id) const {
  auto* cat = options_.catalogue != nullptr ? options_.catalogue : &models::DefaultCatalogue();
  return cat->Lookup(id);
}

int64_t AuditDb::CurrentMaxSizeMB() const {
  std::optional<int64_t> max =
      options_.max_size_mb ? options_.max_size_mb() : MaxSizeMBOf(RootPath(kLogFileSystem));
  // Without the file system's figures the default desired size stays allowed.
  return max.value_or(kDefaultDesiredSizeMB);
}

// ---- settings -------------------------------------------------------------------

void AuditDb::InitAuditConf() {
  (void)MkdirAll(DirPath(configPath_), 0755, ModeRule::kExact);  // a failure shows in the reads below
  auto read = ReadConfiguration(configPath_);
  // A file that is there but can't be used keeps the settings someone chose: it is
  // reported and left as it is (the next change replaces it), while the defaults apply.
  const bool keep_file = !read.has_value();
  if (!read) {
    kLog.Error("audit settings {} can't be used, the defaults apply until the next change: {}", configPath_,
               read.error());
  }
  Configuration loaded = read && *read ? **read : DefaultConfiguration();
  loaded.maxSizeMB = CurrentMaxSizeMB();
  {
    std::lock_guard lock(confMu_);
    conf_ = loaded;
  }
  alerted_.store(false);
  if (!keep_file) {
    if (auto st = SetConfiguration(loaded); !st) {
      kLog.Warn("save initialized config failed: {}", st.error());
    }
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
  // One change at a time, from applying to saving: the file ends with the current value.
  std::lock_guard serial(setMu_);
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

void AuditDb::SetStreamSink(StreamSink sink) {
  std::lock_guard lock(confMu_);
  sink_ = std::move(sink);
}

// ---- the database -----------------------------------------------------------------

Sqlite* AuditDb::Writer() {
  if (db_) return db_.get();
  KeepPrivate(dbPath_);
  auto opened = Sqlite::Open(dbPath_);
  if (!opened) {
    kLog.Error("failed to open audit log db:{}", opened.error());
    return nullptr;
  }
  if (auto st = Migrate(**opened); !st) {
    kLog.Error("failed to open audit log db:{}", st.error());
    return nullptr;
  }
  inserts_.clear();
  inserts_.resize(kRowsPerInsert);
  tailAbove_ = -1;
  auto insert = (*opened)->Prepare(InsertSql(1));
  if (!insert) {
    kLog.Error("failed to open audit log db:{}", insert.error());
    return nullptr;
  }
  inserts_[0] = std::move(*insert);
  (*opened)->TakeOverCheckpoints();
  auto complete = SearchIndexComplete(**opened);
  db_ = std::move(*opened);
  open_.store(true);
  if (!complete || !*complete) {
    // Records of an earlier release wait for the keyword index: the writer indexes
    // them while it has nothing to store, and selections read the records meanwhile.
    std::lock_guard lock(queueMu_);
    backlog_ = true;
    StartWriter();
    work_.notify_one();
  }
  return db_.get();
}

bool AuditDb::EnsureOpen() {
  if (open_.load()) return true;
  MutexLock lock(writeMu_);
  return Writer() != nullptr;
}

Status AuditDb::Migrate(Sqlite& db) {
  // Takes effect on a new file at once, on an older one at its next VACUUM.
  if (auto st = db.Exec("PRAGMA auto_vacuum = FULL"); !st) return st;
  // A file of an earlier release (rollback journal) changes mode here; the mode stays
  // with the file. Where the log starts again from its beginning rather than being
  // truncated (a reader held the truncation up), the limit gives its space back.
  if (auto st = db.Exec(fmt::format("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                                    "PRAGMA journal_size_limit = {}",
                                    kLogSizeLimit));
      !st) {
    return st;
  }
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
  // A file without them gets them here, once (a million records take a few seconds).
  for (const auto& index : IndexStatements()) {
    if (auto st = db.Exec(index); !st) return st;
  }
  // The keyword index and the bound of the records' creation order, each whole or not
  // at all; the records already there are indexed later, by the writer (IndexStep),
  // while their order is read here, once (a million records take a fraction of a
  // second).
  if (auto st = db.Exec("BEGIN IMMEDIATE"); !st) return st;
  Status st = CreateSearchIndex(db);
  if (st) st = CreateOrderBound(db);
  if (st) st = db.Exec("COMMIT");
  if (!st && db.InTransaction()) (void)db.Exec("ROLLBACK");
  return st;
}

Status AuditDb::AddAudit(std::string_view auditId, std::string_view source, std::string_view sourceIp,
                         std::string_view message, std::string_view detail) {
  auto entry_const = Lookup(auditId);
  if (!entry_const) return Fail(ErrNotInProfiles);
  Pending p;
  models::AuditEntry& e = p.entry;
  e.category = entry_const->category;
  e.name = entry_const->name;
  e.severity = entry_const->severity;
  e.message = message;
  e.detail = detail;
  e.source = source;
  e.sourceIp = sourceIp;

  std::unique_lock lock(queueMu_);
  StartWriter();
  // Back-pressure: a full queue makes posters wait for the writer.
  room_.wait(lock, [&] { return queue_.size() < std::max<size_t>(options_.queue_capacity, 1); });
  // The time is read as the record takes its place in the queue, whose order gives
  // the ids: while the clock runs forward, id order is creation order, which lets a
  // keyword's matches be paged in the keyword index's own order (query.h).
  SysNanos now = options_.now ? options_.now() : time_point_cast<nanoseconds>(system_clock::now());
  e.created = models::Timestamp{now, seconds(0)};
  queue_.push_back(&p);
  work_.notify_one();
  done_.wait(lock, [&] { return p.result.has_value(); });
  return *p.result;
}

void AuditDb::StartWriter() {
  if (writerRunning_) return;
  // The writer left its loop (or never ran): a new one takes over.
  if (writer_.joinable()) writer_.join();
  stopWriter_ = false;
  writerRunning_ = true;
  writer_ = std::jthread([this] { WriterLoop(); });
  if (!checkpointer_.joinable()) checkpointer_ = std::jthread([this](std::stop_token st) { CheckpointLoop(st); });
}

void AuditDb::WriterLoop() {
  const size_t max_batch = std::max<size_t>(options_.max_batch, 1);
  std::vector<Pending*> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(queueMu_);
      work_.wait(lock, [&] { return !queue_.empty() || stopWriter_ || backlog_; });
      if (queue_.empty() && !stopWriter_) {
        // Nothing to store: a step of the keyword index's backlog, then the queue
        // again, so that a post waits for one step at most.
        lock.unlock();
        const bool more = IndexStep();
        lock.lock();
        backlog_ = backlog_ && more;
        continue;
      }
      if (queue_.empty()) {
        writerRunning_ = false;
        return;
      }
      while (!queue_.empty() && batch.size() < max_batch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
      storing_.store(batch.size(), std::memory_order_release);
    }
    room_.notify_all();

    Status st = Commit(batch);
    storing_.store(0, std::memory_order_release);
    if (st) {
      // In commit order: this thread is the only one that commits records.
      StreamSink sink;
      {
        std::lock_guard lock(confMu_);
        sink = sink_;
      }
      if (sink) {
        std::vector<models::AuditEntry> committed;
        committed.reserve(batch.size());
        for (Pending* p : batch) committed.push_back(p->entry);
        sink(committed);
      }
    }
    {
      std::lock_guard lock(queueMu_);
      for (Pending* p : batch) p->result = st;
    }
    done_.notify_all();
  }
}

Status AuditDb::Commit(std::span<Pending*> batch) {
  MutexLock lock(writeMu_);
  Sqlite* db = Writer();
  if (db == nullptr) return Fail(ErrDbNotReady);
  if (auto st = db->Exec("BEGIN IMMEDIATE"); !st) return st;
  Status st;
  for (size_t at = 0; st && at < batch.size(); at += kRowsPerInsert) {
    st = InsertRecords(*db, batch.subspan(at, std::min(kRowsPerInsert, batch.size() - at)));
  }
  if (st && (tailAbove_ < 0 || static_cast<int64_t>(batch.back()->entry.id) - tailAbove_ >= kTailBatch)) {
    if (auto above = IndexTail(*db, kTailBatch)) {
      tailAbove_ = *above;
    } else {
      st = Fail(above.error());
    }
  }
  if (st) st = db->Exec("COMMIT");
  if (st) AfterCommit(*db);
  if (!st) {
    // Nothing of the batch is stored: every one of its posts fails alike.
    if (db->InTransaction()) (void)db->Exec("ROLLBACK");
    tailAbove_ = -1;
    for (Pending* p : batch) p->entry.id = 0;
    kLog.Error("failed to store {} audit records: {}", batch.size(), st.error());
  }
  return st;
}

Status AuditDb::InsertRecords(Sqlite& db, std::span<Pending*> chunk) {
  std::optional<Statement>& insert = inserts_[chunk.size() - 1];
  if (!insert) {
    auto prepared = db.Prepare(InsertSql(chunk.size()));
    if (!prepared) return Fail(prepared.error());
    insert = std::move(*prepared);
  }
  int n = 0;
  for (const Pending* p : chunk) {
    const models::AuditEntry& e = p->entry;
    insert->Bind(++n, e.category);
    insert->Bind(++n, e.name);
    insert->Bind(++n, e.severity);
    insert->Bind(++n, e.message);
    insert->Bind(++n, e.detail);
    insert->Bind(++n, e.source);
    insert->Bind(++n, e.sourceIp);
    insert->Bind(++n, models::StoredTimeText(e.created->instant));
  }
  Status st = insert->Run();
  insert->Reset();
  if (!st) return st;
  // The rows took consecutive ids in their order, each one above the largest there
  // has been (the writer alone inserts, in its own transaction).
  int64_t id = db.LastInsertRowId() - static_cast<int64_t>(chunk.size());
  for (Pending* p : chunk) p->entry.id = static_cast<uint64_t>(++id);
  return {};
}

void AuditDb::AfterCommit(Sqlite& db) {
  const int frames = db.LogFrames();
  if (frames < kCheckpointFrames) return;
  bool empty = false;
  {
    MutexLock lock(ckptMu_);
    if (frames >= truncateFrom_) {
      if (ckptCaughtUp_ && !ckptRunning_) {
        empty = true;
      } else if (frames >= truncateFrom_ + (kMaxLogFrames - kCheckpointFrames)) {
        // The copy fell behind the posts: they wait for it here, so that the log
        // stays within its bound.
        while (ckptRunning_) ckptCv_.Wait(ckptMu_);
        empty = true;
      }
    }
    if (empty) {
      ckptCaughtUp_ = false;
    } else if (!ckptRunning_ && !ckptWanted_) {
      ckptWanted_ = true;
      ckptCv_.NotifyAll();
    }
  }
  if (!empty) return;
  // The pages committed since the copy, then the log truncated: between two
  // transactions, so no commit of ours is in the way, only readers.
  auto emptied = db.CheckpointTruncate(kTruncateWait);
  if (!emptied) kLog.Warn("failed to checkpoint audit log db: {}", emptied.error());
  // Held up: tried again once the log has grown as much again.
  truncateFrom_ = emptied && *emptied ? kCheckpointFrames : frames + kCheckpointFrames;
}

bool AuditDb::IndexStep() {
  MutexLock lock(writeMu_);
  Sqlite* db = Writer();
  if (db == nullptr) return false;
  if (auto st = db->Exec("BEGIN IMMEDIATE"); !st) {
    kLog.Error("failed to index audit messages: {}", st.error());
    return false;
  }
  auto left = IndexBacklog(*db, kIndexBatch);
  Status st = left ? db->Exec("COMMIT") : Status(Fail(left.error()));
  if (!st) {
    // Tried again when the database is next opened.
    if (db->InTransaction()) (void)db->Exec("ROLLBACK");
    kLog.Error("failed to index audit messages: {}", st.error());
    return false;
  }
  AfterCommit(*db);
  if (*left == 0) kLog.Info("audit messages indexed");
  return *left > 0;
}

size_t AuditDb::Queued() const {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

void AuditDb::StopWriter() {
  std::jthread writer, checkpointer;
  {
    std::lock_guard lock(queueMu_);
    stopWriter_ = true;
    writer = std::move(writer_);
    checkpointer = std::move(checkpointer_);
  }
  work_.notify_all();
  // It writes what is queued before it leaves.
  if (writer.joinable()) writer.join();
  checkpointer.request_stop();
  if (checkpointer.joinable()) checkpointer.join();
  // The file is left whole and the log empty: another program (a backup, the next
  // start) finds the records in "audit.db" alone.
  MutexLock lock(writeMu_);
  if (db_) {
    auto emptied = db_->CheckpointTruncate(kStopTruncateWait);
    if (!emptied) {
      kLog.Warn("failed to checkpoint audit log db: {}", emptied.error());
    } else if (!*emptied) {
      kLog.Warn("audit log db checkpoint held up by a reader at stop");
    }
  }
}

void AuditDb::CheckpointLoop(std::stop_token stop) {
  std::unique_ptr<Sqlite> conn;
  // After a copy that a reader's snapshot held up, the next one waits a little: at
  // once, it would find the same.
  steady_clock::time_point resume_at;
  for (;;) {
    {
      MutexLock lock(ckptMu_);
      while (!ckptWanted_) {
        if (!ckptCv_.Wait(ckptMu_, stop)) return;
      }
      while (steady_clock::now() < resume_at) {
        if (stop.stop_requested()) return;
        (void)ckptCv_.WaitUntil(ckptMu_, resume_at);
      }
      ckptWanted_ = false;
      ckptRunning_ = true;
      ckptCaughtUp_ = false;
    }
    bool caught_up = false;
    if (!conn) {
      auto opened = Sqlite::Open(dbPath_);
      if (opened) {
        conn = std::move(*opened);
      } else {
        kLog.Warn("failed to checkpoint audit log db: {}", opened.error());
      }
    }
    if (conn) {
      auto copied = conn->CheckpointPassive();
      if (!copied) kLog.Warn("failed to checkpoint audit log db: {}", copied.error());
      caught_up = copied && *copied;
    }
    if (!caught_up) resume_at = steady_clock::now() + kCheckpointPause;
    MutexLock lock(ckptMu_);
    ckptRunning_ = false;
    ckptCaughtUp_ = caught_up;
    ckptCv_.NotifyAll();
  }
}

Result<FindResult> AuditDb::Find(const Criteria& criteria) {
  FindResult result;
  auto st = Select(
      criteria, ReadOptions{.total = true},
      [&](int64_t total) -> Status {
        result.total = total;
        return {};
      },
      [&](const models::AuditEntry& e) -> Status {
        result.records.push_back(e);
        return {};
      });
  if (!st) return Fail(st.error());
  // Answers show the device's zone; the instants are unchanged.
  const DisplayZone display = ListZone();
  for (auto& e : result.records) {
    if (e.created) e.created->offset = display.OffsetAt(e.created->instant);
  }
  return result;
}

namespace {
admission::FairTurnstile::Rank RankOf(bool admin) {
  return admin ? admission::FairTurnstile::Rank::kPrivileged : admission::FairTurnstile::Rank::kOrdinary;
}
}  // namespace

Result<AuditDb::SelectionPass> AuditDb::AdmitSelection(const std::string& client, std::stop_token stop, bool admin) {
  auto pass = selections_.Enter(client, admission::FairTurnstile::Clock::now() + options_.selection_wait,
                                std::move(stop), admission::FairTurnstile::Line::kBounded, RankOf(admin));
  if (!pass) return Fail(ErrBusy);
  return std::move(*pass);
}

Result<AuditDb::SelectionPass> AuditDb::ContinueSelection(const std::string& client, std::stop_token stop,
                                                          bool admin) {
  auto pass = selections_.Enter(client, admission::FairTurnstile::Clock::time_point::max(), std::move(stop),
                                admission::FairTurnstile::Line::kUnbounded, RankOf(admin));
  if (!pass) return Fail(ErrBusy);
  return std::move(*pass);
}

Result<AuditDb::SelectionPass> AuditDb::AdmitScan(const std::string& client, std::stop_token stop, bool admin,
                                                  bool wait) {
  const auto now = admission::FairTurnstile::Clock::now();
  auto pass = scans_.Enter(client, wait ? now + options_.scan_wait : now, std::move(stop),
                           admission::FairTurnstile::Line::kBounded, RankOf(admin));
  if (!pass) return Fail(ErrBusy);
  return std::move(*pass);
}

Status AuditDb::Open() {
  if (!EnsureOpen()) return Fail(ErrDbNotReady);
  return {};
}

DisplayZone AuditDb::ListZone() const {
  auto zone = options_.zone_name ? options_.zone_name() : DeviceZoneName();
  if (!zone) {
    kLog.Error("failed to get time info: {}", zone.error());
    return DisplayZone::Named("");
  }
  return DisplayZone::Named(*zone);
}

Status AuditDb::Select(const Criteria& criteria, ReadOptions options,
                       const std::function<Status(int64_t total)>& on_total,
                       const std::function<Status(const models::AuditEntry&)>& on_record) {
  if (!EnsureOpen()) return Fail(ErrDbNotReady);
  auto conn = readers_->Acquire();
  if (!conn) return Fail(conn.error());
  return ReadSelection(**conn, criteria, options, on_total, on_record);
}

Status AuditDb::FindEach(const Criteria& criteria, std::stop_token stop,
                         const std::function<Status(const models::AuditEntry&)>& each) {
  return Select(criteria, ReadOptions{.stop = std::move(stop)}, [](int64_t) -> Status { return {}; }, each);
}

Result<SelectedIds> AuditDb::SelectIds(const Criteria& criteria, ReadOptions options) {
  SelectedIds out;
  auto st = Select(
      criteria, std::move(options),
      [&](int64_t total) -> Status {
        out.total = total;
        return {};
      },
      [&](const models::AuditEntry& e) -> Status {
        out.ids.Add(static_cast<int64_t>(e.id));
        return {};
      });
  if (!st) return Fail(st.error());
  return out;
}

Status AuditDb::ReadRecords(IdList::Cursor& ids, size_t max_records, size_t max_bytes, std::stop_token stop,
                            std::vector<models::AuditEntry>& out) {
  if (!EnsureOpen()) return Fail(ErrDbNotReady);
  auto conn = readers_->Acquire();
  if (!conn) return Fail(conn.error());
  Sqlite& db = **conn;
  // One snapshot for the batch, ended before its records go to the client.
  if (auto st = db.Exec("BEGIN"); !st) return st;
  db.StopWhen(std::move(stop));
  Status result;
  size_t bytes = 0;
  if (auto by_id = PrepareRecordById(db); !by_id) {
    result = Fail(by_id.error());
  } else {
    int64_t id = 0;
    while (out.size() < std::max<size_t>(max_records, 1) && bytes < max_bytes && ids.Next(id)) {
      auto record = RecordById(*by_id, id);
      if (!record) {
        result = Fail(record.error());
        break;
      }
      if (!*record) continue;  // deleted since the selection began
      const models::AuditEntry& e = **record;
      bytes += e.category.size() + e.name.size() + e.severity.size() + e.message.size() + e.detail.size() +
               e.source.size() + e.sourceIp.size();
      out.push_back(std::move(**record));
    }
  }
  db.StopWhen({});
  if (db.InTransaction()) {
    auto ended = db.Exec(result ? "COMMIT" : "ROLLBACK");
    if (result && !ended) result = ended;
  }
  return result;
}

// ---- retention ----------------------------------------------------------------------

std::optional<int64_t> AuditDb::FileSize(bool log_failure) const {
  struct stat st {};
  if (::stat(dbPath_.c_str(), &st) != 0) {
    if (log_failure) kLog.Error("get log.db err: {}", StatErrorText(dbPath_, errno));
    return std::nullopt;
  }
  // The log holds records too until it is copied back (a reader may hold that up): the
  // records take the file and the part of the log not copied back yet. A log already
  // copied back but not yet truncated holds nothing the file lacks.
  int64_t size = static_cast<int64_t>(st.st_size);
  if (auto behind = LogBytesBehind()) {
    size += *behind;
  } else {
    const std::string log = dbPath_ + "-wal";
    if (::stat(log.c_str(), &st) == 0) size += static_cast<int64_t>(st.st_size);
  }
  return size;
}

std::optional<int64_t> AuditDb::LogBytesBehind() const {
  // A connection of its own, so that no lock of ours is needed (a rotation reads the
  // size under the write lock).
  auto conn = Sqlite::Open(dbPath_);
  if (!conn) return std::nullopt;
  auto frames = (*conn)->LogFramesBehind();
  if (!frames) return std::nullopt;
  auto page = (*conn)->Prepare("PRAGMA page_size");
  if (!page) return std::nullopt;
  auto row = page->Step();
  if (!row || !*row) return std::nullopt;
  // Each frame is a page and its header.
  return *frames * (page->ColumnInt64(0) + 24);
}

void AuditDb::RaiseAlert(std::string_view id, std::string message) {
  if (auto st = AddAudit(id, kSystemSource, "", message, ""); !st) {
    kLog.Error("failed to add audit {}: {}", id, st.error());
  }
}

bool AuditDb::VacuumAndCheckpoint(Sqlite& db) {
  if (auto st = db.Exec("VACUUM"); !st) kLog.Error("failed to vacuum audit log db: {}", st.error());
  auto copied = db.CheckpointTruncate();
  if (!copied) {
    kLog.Error("failed to checkpoint audit log db: {}", copied.error());
    return false;
  }
  if (!*copied) kLog.Warn("audit log db checkpoint held up by a reader; the file's size is not final yet");
  return *copied;
}

void AuditDb::SettleLog() {
  MutexLock lock(writeMu_);
  if (!db_) return;
  // Held up by a reader, the log keeps what that reader's snapshot hides from the copy,
  // and its size counts.
  if (auto emptied = db_->CheckpointTruncate(kTruncateWait); !emptied) {
    kLog.Warn("failed to checkpoint audit log db: {}", emptied.error());
  }
}

void AuditDb::ClearAudits(bool force) {
  if (!EnsureOpen()) return;
  const Configuration conf = GetConfiguration();
  if (conf.enableTimeToLive) DeleteExpired(conf);

  SettleLog();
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
    switch (Rotate(force, desiredBytes)) {
      case Rotation::kSizeLost:
        // Without a size the alert still stands; PH05 is not raised.
        RaiseThresholdAlert(conf);
        ClearScheduler(desiredBytes);
        return;
      case Rotation::kRotated: {
        auto ph05 = Lookup("PH05");
        RaiseAlert("PH05", models::FormatMessage(ph05 ? ph05->messageF : "", {conf.reachThresholdPolicy}));
        break;
      }
      case Rotation::kNone: break;
    }
  }
  RaiseThresholdAlert(conf);
  ClearScheduler(desiredBytes);
}

void AuditDb::DeleteExpired(const Configuration& conf) {
  SysNanos now = options_.now ? options_.now() : time_point_cast<nanoseconds>(system_clock::now());
  SysNanos cutoff = now - seconds(int64_t{conf.timeToLiveDay} * 86'400);
  kLog.Info("delete events by time-to-live before {}", LogTimeText(cutoff));
  int64_t deleted = 0;
  {
    MutexLock lock(writeMu_);
    auto del = db_->Prepare("DELETE FROM audit_entries WHERE created <= ?");
    if (del) {
      del->Bind(1, models::StoredTimeText(cutoff));
      if (auto st = del->Run(); st) {
        deleted = db_->Changes();
        // The records' index entries are only marked deleted until the index is merged.
        if (deleted > 0) {
          if (auto merged = MergeSearchIndex(*db_); !merged) {
            kLog.Error("failed to merge the audit keyword index: {}", merged.error());
          }
        }
      } else {
        kLog.Error("failed to delete audits by time-to-live: {}", st.error());
      }
    } else {
      kLog.Error("failed to delete audits by time-to-live: {}", del.error());
    }
    (void)VacuumAndCheckpoint(*db_);
  }
  if (deleted > 0) {
    auto ph18 = Lookup("PH18");
    RaiseAlert("PH18", ph18 ? ph18->messageF : "");
  }
}

AuditDb::Rotation AuditDb::Rotate(bool force, int64_t desiredBytes) {
  MutexLock lock(writeMu_);
  // Another pass may have rotated while this one waited for the lock: the turns go by
  // the size it left, or the records that fit would go too.
  auto size = FileSize(true);
  if (!size) return Rotation::kSizeLost;
  if (!force && *size < desiredBytes) return Rotation::kNone;
  for (;;) {
    if (*size == 0) {
      kLog.Warn("log file size is zero, skipping rotation");
      break;
    }
    const RotationTurn turn = RotateOnce(desiredBytes, *size);
    size = FileSize(true);
    if (!size) return Rotation::kSizeLost;
    kLog.Info("size after rotated: {}", *size);
    // Every turn must shrink the table, and a turn that had to delete everything (or
    // had nothing to delete) is the last: the loop always ends. A size read before the
    // log is copied back would be stale and ask for more deletions than needed: such a
    // turn is the last too.
    if (turn.deleted == 0 || turn.cut < 0 || turn.cut >= turn.count || !turn.settled) break;
    if (!(*size >= desiredBytes && turn.cut != 0)) break;
  }
  return Rotation::kRotated;
}

AuditDb::RotationTurn AuditDb::RotateOnce(int64_t desiredBytes, int64_t size) {
  RotationTurn turn;
  if (auto st = db_->Prepare("SELECT count(*) FROM audit_entries"); st) {
    if (auto row = st->Step(); row && *row) turn.count = st->ColumnInt64(0);
  }
  turn.cut = RotationCut(turn.count, desiredBytes, size);
  // The id of the record at the cut; when the cut lies past the last record the turn
  // keeps nothing, so the newest id bounds the deletion.
  int64_t cut_id = 0;
  if (turn.cut >= 0) {
    auto pick = turn.cut < turn.count ? db_->Prepare("SELECT id FROM audit_entries ORDER BY id LIMIT 1 OFFSET ?")
                                      : db_->Prepare("SELECT max(id) FROM audit_entries");
    if (pick) {
      if (turn.cut < turn.count) pick->Bind(1, turn.cut);
      if (auto row = pick->Step(); row && *row) cut_id = pick->ColumnInt64(0);
    }
  }
  kLog.Debug("id <= {} will be deleted", cut_id);
  if (cut_id != 0) {
    sqlite::Transaction tx(*db_);
    auto deleted = tx.ok() ? DeleteRecordsThrough(*db_, cut_id, 2 * turn.cut > turn.count) : Fail(tx.error());
    Status st = deleted ? tx.Commit() : Status(Fail(deleted.error()));
    if (st) {
      turn.deleted = *deleted;
    } else {
      kLog.Error("failed to rotate audit log db: {}", st.error());
    }
  }
  turn.settled = VacuumAndCheckpoint(*db_);
  return turn;
}

void AuditDb::RaiseThresholdAlert(const Configuration& conf) {
  if (alerted_.exchange(true)) return;
  auto ph11 = Lookup("PH11");
  RaiseAlert("PH11", models::FormatMessage(ph11 ? ph11->messageF : "", {conf.alertThreshold}));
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
