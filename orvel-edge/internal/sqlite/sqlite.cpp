/*
 * Wraps SQLite's C interface so that destructors release the handles and failures come back as
 * Results with the library's message. Open makes a connection, Prepare hands out Statements that
 * borrow it, and Transaction drives BEGIN, COMMIT and ROLLBACK through Exec on it. The busy
 * time-out, log hook and progress handler are settings of the whole connection, so changing one
 * affects every statement on it.
 */
#include "orvel-edge/internal/sqlite/sqlite.h"

#include <algorithm>

#include <sqlite3.h>

#include <utility>

namespace orvel::edge::sqlite {
namespace {

// Another process (the stand-alone audit service) may hold the file briefly.
constexpr int kBusyTimeoutMs = 5000;

// The connection keeps the message of its latest failed call only, so read it before making
// another call or closing. Without a connection, the code's general text has to do.
Error SqliteError(sqlite3* db, int rc) {
  return Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  // Self-assignment would otherwise finalize the handle it is about to keep. The exchange leaves
  // the source null, so its destructor finalizes nothing.
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::Bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

void Statement::Bind(int index, const std::optional<std::string>& text) {
  if (text) {
    Bind(index, std::string_view(*text));
  } else {
    BindNull(index);
  }
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_, rc));
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  // A reset returns the last Step's error again, which Step has already reported, so the code is
  // ignored. Bindings survive a reset, hence the second call.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

ColumnKind Statement::ColumnType(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnKind::kInteger;
    case SQLITE_FLOAT: return ColumnKind::kFloat;
    case SQLITE_TEXT: return ColumnKind::kText;
    case SQLITE_BLOB: return ColumnKind::kBlob;
    default: return ColumnKind::kNull;
  }
}

int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::ColumnText(int col) const {
  // Fetch the text before its length: fetching may convert the value, and the count must be that
  // of the converted bytes. NULL gives an empty string; ColumnType, asked beforehand, tells the
  // two apart.
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::unique_ptr<Sqlite>> Sqlite::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed
    // after reading it.
    Error e = SqliteError(raw, rc);
    sqlite3_close_v2(raw);
    return Fail(e);
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return std::unique_ptr<Sqlite>(new Sqlite(raw));
}

void Sqlite::TakeOverCheckpoints() {
  // SQLite's automatic checkpoint is itself a log hook, and a connection has room for one, so this
  // one displaces it. The hook keeps `this`, which stays valid because Open puts the object on the
  // heap and it cannot be copied.
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<Sqlite*>(self)->log_frames_ = frames;
        return SQLITE_OK;
      },
      this);
}

Sqlite::~Sqlite() { sqlite3_close_v2(db_); }

Status Sqlite::Exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = Error::New(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return Fail(e);
  }
  return {};
}

Result<Statement> Sqlite::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return Statement(s, db_);
}

int64_t Sqlite::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

int64_t Sqlite::Changes() const { return sqlite3_changes64(db_); }

bool Sqlite::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<bool> Sqlite::Checkpoint(int mode) {
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, mode, &log, &copied);
  if (rc == SQLITE_OK && log < 0) {
    // The connection has not read the file yet, so it does not know of the log.
    if (auto st = Exec("PRAGMA schema_version"); !st) return Fail(st.error());
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, mode, &log, &copied);
  }
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  // 300 frames with 280 copied give false. After a truncation both counts are 0, and without a log
  // both are -1, so either gives true.
  return log == copied;
}

Result<bool> Sqlite::CheckpointPassive() { return Checkpoint(SQLITE_CHECKPOINT_PASSIVE); }

Result<int64_t> Sqlite::LogFramesBehind() {
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc == SQLITE_OK && log < 0) {
    if (auto st = Exec("PRAGMA schema_version"); !st) return Fail(st.error());
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  }
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return Fail(SqliteError(db_, rc));
  if (log < 0) return int64_t{0};
  if (rc == SQLITE_BUSY) copied = 0;
  return static_cast<int64_t>(log) - std::max(copied, 0);
}

Result<bool> Sqlite::CheckpointTruncate(std::optional<std::chrono::milliseconds> wait) {
  if (wait) sqlite3_busy_timeout(db_, static_cast<int>(wait->count()));
  auto emptied = Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  // Restored even when the checkpoint failed, or later statements would keep the caller's wait.
  if (wait) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  return emptied;
}

void Sqlite::StopWhen(std::stop_token stop) {
  stop_ = std::move(stop);
  if (!stop_.stop_possible()) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  // The handler reads stop_ through `this` at each look, so the token is stored first. A nonzero
  // answer aborts the running statement.
  sqlite3_progress_handler(
      db_, 1000, [](void* self) { return static_cast<Sqlite*>(self)->stop_.stop_requested() ? 1 : 0; }, this);
}

Transaction::Transaction(Sqlite& db) : db_(db) {
  if (auto st = db_.Exec("BEGIN IMMEDIATE"); !st) {
    // Kept for ok() and Commit, as a constructor returns nothing. With open_ still false, the
    // destructor will not roll back a transaction that was already open on the connection and made
    // this BEGIN fail.
    begin_error_ = st.error();
  } else {
    open_ = true;
  }
}

Transaction::~Transaction() {
  if (open_) (void)db_.Exec("ROLLBACK");
}

Status Transaction::Commit() {
  if (!open_) return Fail(begin_error_ ? *begin_error_ : Error::New("transaction is not open"));
  auto st = db_.Exec("COMMIT");
  // After a failed COMMIT open_ stays set, so the caller may try again, or the destructor rolls
  // back.
  if (st) open_ = false;
  return st;
}

}  // namespace orvel::edge::sqlite
