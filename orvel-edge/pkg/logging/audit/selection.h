// A list, export or stream backlog read a batch at a time, so that no read of the
// database stays open while the client takes the answer: the selection's ids (and
// total) come from one short read when the request begins, under a place among the
// selections taken for the request's client; each batch of records is then read by id
// in a read of its own, under a place of its own, and written after that read ended.
// The answer holds exactly the records the selection found when it began, in its
// order, less those that retention deleted before their batch was read; records
// stored meanwhile never come into it.
//
//   auto sel = BatchedSelection::Begin(c, db, criteria, {.total = true, .stop = c.req.ctx.Token()});
//   if (!sel) ...;                                  // the database failed
//   c.res.Chunked(200, type, [sel = *sel](web::StreamWriter& w) {
//     for (;;) {
//       auto batch = sel->Next(w.Done().Token());   // empty at the end
//       ...
//     }
//   });
//
// A BatchedSelection is used by one thread at a time (the answer's producer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"

namespace orvel::edge::audit {

class BatchedSelection {
 public:
  // A batch holds at most this many records, and stops once their texts reach
  // kBatchBytes: a batch costs a bounded amount of memory whatever the records hold.
  static constexpr size_t kBatchRecords = 256;
  static constexpr size_t kBatchBytes = 256 * 1024;

  // Takes a place among the selections for the client of `c`'s request (refused:
  // HttpError 503 with "Retry-After", AdmitSelection), reads the selection's ids with
  // `options`, and gives the place back. A read that must scan the table takes a place
  // among the scans too for as long as it runs (refused alike). A failing read is
  // returned.
  [[nodiscard]] static Result<std::shared_ptr<BatchedSelection>> Begin(web::Context& c, db::AuditDb& db,
                                                                       const db::Criteria& criteria,
                                                                       db::ReadOptions options);

  // `admin`: the client acts for an administrator (AuditDb::AdmitSelection).
  BatchedSelection(db::AuditDb& db, std::string client, bool admin, db::SelectedIds ids)
      : db_(db), client_(std::move(client)), admin_(admin), ids_(std::move(ids)), cursor_(ids_.ids) {}
  BatchedSelection(const BatchedSelection&) = delete;
  BatchedSelection& operator=(const BatchedSelection&) = delete;

  // Every matching record when the selection began (with ReadOptions::total).
  int64_t total() const { return ids_.total; }
  // The records the selection found (of the page, or of the tail).
  size_t count() const { return ids_.ids.size(); }
  // The largest id among them (0: none).
  int64_t largest() const { return ids_.ids.largest(); }

  // The next records, in the selection's order; empty at the end. Waits for a place of
  // its own within its client's share until `stop` is requested (its client hung up).
  [[nodiscard]] Result<std::vector<models::AuditEntry>> Next(std::stop_token stop);

 private:
  db::AuditDb& db_;
  const std::string client_;
  const bool admin_;
  const db::SelectedIds ids_;
  db::IdList::Cursor cursor_;
};

}  // namespace orvel::edge::audit
