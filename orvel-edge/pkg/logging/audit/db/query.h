// Reading one selection of audit records: the filters, order and page of a list,
// export or stream backlog (Criteria), turned into statements that answer from the
// indexes of "audit_entries", and run in one read transaction so that the total and
// the records come from one snapshot.
//
//   auto st = ReadSelection(conn, criteria, {.total = true},
//                           [&](int64_t total) -> Status { ... },              // first
//                           [&](const models::AuditEntry& e) -> Status { ... });  // each
//
// The table has an index on the creation time, one on (column, creation time) for
// each filter column (source, severity, name, category) and a keyword index of the
// messages' trigrams, so a filter, its order by creation time and its paging walk one
// index range, and its total counts index entries. Where SQLite alone would sort (or
// walk far), the statements are shaped for it:
//   - order by name, category or severity: one index range per value of that column,
//     in the column's order, each newest first; values before the page are skipped by
//     their counts, which also sum to the total;
//   - order by id with a filter: the table in id order when matches are dense, else
//     the ids of the filter's index range sorted (only ids, at most offset + limit);
//   - a keyword ("messages") of three characters or more (search_index.h): when the
//     index's query of its rarest trigrams has few matches, those alone are checked
//     against every condition, counted and sorted in one statement, whatever the
//     order and page; else, when the index's phrases would cost more than reading
//     every record (a phrase reads the list of each trigram of its keyword in every
//     segment of the index: 30 keywords of 250 letters are 7,440 lists), as a shorter
//     keyword below; else, when another filter leaves few records, that filter's
//     index range with each message checked; else, where id order is the selection's
//     order (order by id, or a log whose ids follow creation order, CreateOrderBound,
//     the snapshot bound then an id), one pass over the index's matches in that order
//     counts them and keeps the page's ids, each match looked up only when other
//     conditions must be checked; else counted in the index, and the page by the
//     creation-time index when matches are dense enough to fill it soon, else the
//     index's matches sorted;
//   - a filter whose values are those of every record (two severities, commonly) sets
//     no condition: each range between its values is seen to be empty first;
//   - a shorter keyword, one while the index is still being filled, or keywords
//     whose phrases cost more than a read of the records: the
//     creation-time index when matches are dense enough to fill the page soon, else
//     one pass over the table that keeps only the page's ids.
// Equal creation times are ordered by id in the same direction, so that every form
// gives the same order and pages never overlap. Without a limit nothing is sorted:
// records go to the caller as the cursor reads them.
//
// A Sqlite connection is used by one thread at a time; ReadSelection leaves it without
// an open transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "orvel-edge/internal/sqlite/sqlite.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"

namespace orvel::edge::audit::db {

using sqlite::ColumnKind;
using sqlite::Sqlite;
using sqlite::Statement;

// One selection of records. Empty lists set no condition; every value reaches SQLite
// as a bound parameter.
struct Criteria {
  std::vector<std::string> sources;     // source equals one of them
  std::vector<std::string> severities;  // severity equals one of them
  std::vector<std::string> names;       // name equals one of them
  std::vector<std::string> categories;  // category equals one of them
  // The message contains one of them, ASCII letters in either case; "%" and "_" are
  // literal characters.
  std::vector<std::string> messages;
  int64_t offset = 0;                   // used only when limit >= 1
  int64_t limit = 0;                    // 0 or less: every row
  std::string orderBy;                  // "", "id", "name", "category", "severity"
  bool descending = false;
  std::optional<models::SysNanos> createdAfter;  // only records created at or before it
};

struct ReadOptions {
  // Count every matching record and hand the count to on_total before any record.
  bool total = false;
  // The last `limit` records of the selection's order instead of the page at `offset`
  // (every record when there is no limit): the newest ones, oldest first, for an
  // ascending order.
  bool tail = false;
  // Once requested (the client of the request hung up), the selection ends with the
  // error "interrupted" at its next step, wherever it is.
  std::stop_token stop{};
  // Called once before the selection reads records that no index narrows (every
  // record of the table, or of the ranges of an order column, each message checked):
  // a scan, whose cost grows with the table rather than with the answer. Its caller
  // may wait for room there; an error ends the selection and is returned as it is.
  std::function<Status()> before_scan{};
};

// The statements that create the indexes the selections rely on (IF NOT EXISTS).
const std::vector<std::string>& IndexStatements();

// Creates, when missing, the record of how far the records keep creation order: the
// table "audit_order" holds the newest id that some record of a smaller id was created
// after, or that has no creation time ("unordered_to", 0: none), computed for the
// records present. New records are checked a batch at a time, with the keyword index's
// tail (RaiseOrderBound), and a trigger raises it to the newest id in the transaction
// of each update of an id or a creation time. Every record above it then comes after
// every older id in creation order too, so that where it lies below every id the
// records' id order is their creation order. Runs no transaction of its own.
[[nodiscard]] Status CreateOrderBound(Sqlite& db);

// The newest record above `above` that has no creation time or was created before a
// record of a smaller id (0: none).
[[nodiscard]] Result<int64_t> NewestOutOfOrder(Sqlite& db, int64_t above);

// Raises the order bound to NewestOutOfOrder(above), in the caller's transaction.
[[nodiscard]] Status RaiseOrderBound(Sqlite& db, int64_t above);

// Runs the selection in one read transaction on `db`. on_total (with options.total)
// comes first; then on_record for each record of the page in order, its creation time
// in UTC. An error from a callback ends the read and is returned as it is.
[[nodiscard]] Status ReadSelection(Sqlite& db, const Criteria& criteria, ReadOptions options,
                                   const std::function<Status(int64_t total)>& on_total,
                                   const std::function<Status(const models::AuditEntry&)>& on_record);

// `text` for a LIKE pattern with the escape character "\": "\", "%" and "_" preceded
// by it, so that each stands for itself.
std::string EscapeLike(std::string_view text);

// One record by its id, for reading a selection's records a batch at a time: the
// statement, prepared once per batch, and the record it reads (nullopt when there is no
// such id, as after a deletion), its creation time in UTC.
[[nodiscard]] Result<Statement> PrepareRecordById(Sqlite& db);
[[nodiscard]] Result<std::optional<models::AuditEntry>> RecordById(Statement& by_id, int64_t id);

}  // namespace orvel::edge::audit::db
