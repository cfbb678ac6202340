// The daemon's one thin wrapper over SQLite (the audit and account databases): a
// connection, prepared statements with bound parameters, transactions, and errors as
// `Result`s carrying SQLite's own message. Values reach SQL only as bound parameters.
//
//   auto db = Sqlite::Open("/var/log/orvel-edge/audit.db");
//   auto st = (*db)->Prepare("SELECT count(*) FROM audit_entries WHERE source = ?");
//   st->Bind(1, "System");
//   if (auto row = st->Step(); row && *row) n = st->ColumnInt64(0);
//
//   Transaction tx(**db);                     // BEGIN IMMEDIATE
//   if (!tx.ok()) return Fail(tx.error());
//   ... statements ...
//   return tx.Commit();                        // not reached: rolled back in ~Transaction
//
// A connection and its statements are not thread-safe: the owner serialises every use
// (each database does so under its own lock). A statement must not outlive its
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvel::edge::sqlite {

// The storage class of a column value.
enum class ColumnKind { kInteger, kFloat, kText, kBlob, kNull };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts are copied by SQLite.
  void Bind(int index, std::string_view text);
  void Bind(int index, int64_t value);
  void BindNull(int index);
  void Bind(int index, const std::string& text) { Bind(index, std::string_view(text)); }
  void Bind(int index, const char* text) { Bind(index, std::string_view(text)); }
  // A text, or NULL when absent.
  void Bind(int index, const std::optional<std::string>& text);
  // The number of the last parameter (the count of "?" marks).
  int ParameterCount() const;

  // Advances: true with a row ready, false when done, or the error.
  [[nodiscard]] Result<bool> Step();
  // Runs to completion, ignoring rows.
  [[nodiscard]] Status Run();
  // Back to the start, bindings cleared, ready for the next use.
  void Reset();

  ColumnKind ColumnType(int col) const;
  int64_t ColumnInt64(int col) const;
  std::string ColumnText(int col) const;

 private:
  friend class Sqlite;
  Statement(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Sqlite {
 public:
  // Opens (creating it when missing) the database file at `path`.
  [[nodiscard]] static Result<std::unique_ptr<Sqlite>> Open(const std::string& path);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Runs one or more statements without parameters (schema, pragmas, VACUUM).
  [[nodiscard]] Status Exec(const std::string& sql);
  [[nodiscard]] Result<Statement> Prepare(std::string_view sql);
  int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Whether a transaction is open (BEGIN without its COMMIT or ROLLBACK yet).
  bool InTransaction() const;

  // Copies every frame of the write-ahead log into the database file and truncates
  // the log to nothing, waiting up to `wait` (the connection's busy time-out when
  // absent) for the write lock and for readers of older snapshots. True when the log
  // was emptied, so that the file's size is the database's; false when someone held it
  // up (what could be copied is copied all the same).
  [[nodiscard]] Result<bool> CheckpointTruncate(std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // Copies what it can of the write-ahead log into the database file without waiting
  // for anyone (readers of older snapshots keep their frames). True when every frame
  // of the log was copied. A connection learns that the file is in WAL mode only when
  // it first reads it, and would copy nothing before: it reads the schema's version
  // first.
  [[nodiscard]] Result<bool> CheckpointPassive();
  // Copies what it can of the write-ahead log as CheckpointPassive does, and gives the
  // frames it could not copy (held up by readers of older snapshots, or by another
  // copy under way: then every frame of the log counts); 0 without a log.
  [[nodiscard]] Result<int64_t> LogFramesBehind();
  // Stops this connection from copying the log back by itself after its commits (it
  // would do so inside the commit) and counts the log's frames instead: LogFrames()
  // gives their number after the connection's last commit.
  void TakeOverCheckpoints();
  int LogFrames() const { return log_frames_; }

  // Statements of this connection end with the error "interrupted" once `stop` is
  // requested (looked at every thousand steps of SQLite's machine or so), until it is
  // called again; a token that can't be stopped (the default) lets them run.
  void StopWhen(std::stop_token stop);

  // The connection itself, for what the wrapper does not cover (tests trace it).
  sqlite3* handle() const { return db_; }

  // Runs `sql` once with the texts and integers of `params` bound in order.
  template <class... Params>
  [[nodiscard]] Status Run(std::string_view sql, const Params&... params) {
    auto st = Prepare(sql);
    if (!st) return Fail(st.error());
    int i = 0;
    (st->Bind(++i, params), ...);
    return st->Run();
  }

 private:
  explicit Sqlite(sqlite3* db) : db_(db) {}
  // A checkpoint of that mode; whether every frame of the log was copied.
  [[nodiscard]] Result<bool> Checkpoint(int mode);
  sqlite3* db_;
  int log_frames_ = 0;
  std::stop_token stop_;
};

// One transaction, begun IMMEDIATE (the write lock taken at once, so it cannot fail
// half-way on a lock upgrade). Rolled back when destroyed without Commit.
class Transaction {
 public:
  explicit Transaction(Sqlite& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // False when BEGIN failed; error() says why.
  bool ok() const { return !begin_error_; }
  const Error& error() const { return *begin_error_; }
  [[nodiscard]] Status Commit();

 private:
  Sqlite& db_;
  std::optional<Error> begin_error_;
  bool open_ = false;
};

}  // namespace orvel::edge::sqlite
