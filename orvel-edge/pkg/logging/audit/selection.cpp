#include "orvel-edge/pkg/logging/audit/selection.h"

#include <optional>
#include <utility>

#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/pkg/logging/audit/criteria.h"

namespace orvel::edge::audit {

Result<std::shared_ptr<BatchedSelection>> BatchedSelection::Begin(web::Context& c, db::AuditDb& db,
                                                                  const db::Criteria& criteria,
                                                                  db::ReadOptions options) {
  // Who the client is, asked once: its rank is a lookup. The selections keep places for
  // administrators alone.
  web::AnswerClient who = server::LongAnswerClient(c.req);
  const bool admin = who.rank == web::Rank::kPrivileged;
  bool scan_refused = false;
  auto ids = [&]() -> Result<db::SelectedIds> {
    auto pass = AdmitSelection(c, db, who);
    // Held until the read ends, after the selection's own place is.
    std::optional<db::AuditDb::SelectionPass> scan;
    bool wants_scan = false;
    options.before_scan = [&]() -> Status {
      if (scan) return {};
      // A scan's place free now is taken at once. Waiting for one happens outside the
      // read, which would hold its snapshot (and the log's truncation) meanwhile.
      auto now = db.AdmitScan(who.key, c.req.ctx.Token(), admin, /*wait=*/false);
      if (!now) {
        wants_scan = true;
        return Fail(now.error());
      }
      scan.emplace(std::move(*now));
      return {};
    };
    auto first = db.SelectIds(criteria, options);
    if (first || !wants_scan) return first;
    auto admitted = db.AdmitScan(who.key, c.req.ctx.Token(), admin);
    if (!admitted) {
      scan_refused = !c.req.ctx.Done();
      return Fail(admitted.error());
    }
    scan.emplace(std::move(*admitted));
    return db.SelectIds(criteria, std::move(options));
  }();
  if (scan_refused) RefuseSelection(c, db::ErrBusy);
  if (!ids) return Fail(ids.error());
  return std::make_shared<BatchedSelection>(db, std::move(who.key), admin, std::move(*ids));
}

Result<std::vector<models::AuditEntry>> BatchedSelection::Next(std::stop_token stop) {
  std::vector<models::AuditEntry> batch;
  auto pass = db_.ContinueSelection(client_, stop, admin_);
  if (!pass) return Fail(pass.error());
  if (auto st = db_.ReadRecords(cursor_, kBatchRecords, kBatchBytes, std::move(stop), batch); !st) {
    return Fail(st.error());
  }
  return batch;
}

}  // namespace orvel::edge::audit
