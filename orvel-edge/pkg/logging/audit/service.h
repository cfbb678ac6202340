// The audit service: the daemon component "audit" of boot phase "init" (and, alone, of
// the command "audit daemon"). It owns the audit database at run time, serves the
// process's one shared router on the audit socket "/run/orvel-edge/audit.sock", and
// adds the audit resources to that router:
//
//   POST /audits                  store one record (the posting client's way in);
//                                 answered once its transaction is durable
//   GET  /audits                  list; "download": CSV export as tar.gz; "monitor":
//                                 live stream of content type "text/audit-stream";
//                                 lists, backlogs and exports are read a batch at a
//                                 time, no read open while the client takes one
//   GET  /audits/profile          the catalogue
//   GET  /audits/configuration    the retention settings
//   PUT  /audits/configuration    change them (merged over the current ones)
//
//   phases[0].services = {{.name = "audit", .new_func = audit::New}};
//
// The selections of lists, exports and stream backlogs run a few at once, one client
// holding only a share of them (db::AuditDb::AdmitSelection; beyond a short wait: 503
// with "Retry-After"), each batch under a place of its own (selection.h), each ending
// as soon as its client hangs up, and their filters are bounded (criteria.h); fewer
// still of those that must scan the table (db::AuditDb::AdmitScan). Exports in
// progress are bounded per client and in all, and so are their files and the time a
// slow download keeps its place (export.h). Places are kept for administrators among
// the selections, the scans and the exports (server::AccountRank): the audit trail is
// their tool for seeing what others did, so no number of other accounts may keep them
// from it. Among the exports, places (and room for their files) are kept for operators
// too, so that no number of readers keeps them from the record of what they changed.
//
// Because the router is shared, these routes answer on the daemon's main socket too,
// and the audit socket answers every route of the daemon. They carry no
// authentication of their own: POST "/audits" is meant for the daemon's own components
// and local programs, and nothing may forward it from outside. The live streams of the
// audit socket end as the daemon's stop begins, as those of the main socket do.
//
// Start and Stop are called by the bootstrap, one at a time; requests run concurrently
// on the socket server's threads and meet in the database's, the settings' and the
// hub's own locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/pkg/logging/audit/db/audit_db.h"
#include "orvel-edge/pkg/logging/audit/export.h"
#include "orvel-edge/pkg/logging/audit/scheduler/scheduler.h"
#include "orvel-edge/pkg/logging/audit/stream_hub.h"

namespace orvel::edge::audit {

inline constexpr std::string_view kGroupPath = "/audits";
inline constexpr std::string_view kStreamContentType = "text/audit-stream";
inline constexpr std::chrono::seconds kPingPeriod{50};
inline constexpr std::chrono::seconds kShutdownGrace{5};
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};

class Audit final : public core::Service {
 public:
  struct Options {
    // The socket to serve; empty: "/run/orvel-edge/audit.sock" below the root.
    std::string socket_path;
    // The audit database; nullptr: db::Default().
    db::AuditDb* db = nullptr;
    // The scheduler the database registers its cleaner with; nullptr: the process's
    // one (scheduler::InitScheduler()), which db::Default() uses.
    scheduler::Scheduler* scheduler = nullptr;
    // The device's zone name for the export; default db::DeviceZoneName.
    std::function<Result<std::string>()> zone_name;
    // A stream with nothing to send writes a ping after this long.
    std::chrono::nanoseconds ping_period = kPingPeriod;
    // How many records a stream may fall behind by before it is dropped.
    size_t client_buffer = HubClient::kBuffer;
    std::chrono::milliseconds shutdown_grace = kShutdownGrace;
    // Exports in progress and the bytes of their files.
    Exports::Limits exports;
    // The disk that export files share with uploads; nullptr: the daemon's upload spool
    // (server::UploadSpool()), where they are written.
    std::shared_ptr<web::SpoolBudget> spool;
  };

  explicit Audit(core::Bootstrap& root);
  Audit(core::Bootstrap& root, Options options);
  ~Audit() override;

  // Loads the settings and the custom catalogue, installs the recovery stage, starts
  // the live-stream hub, registers the routes, serves the socket, starts the scheduler
  // and runs the first retention pass. A socket that can't be listened on is logged
  // and the service goes on without it. Never fails.
  [[nodiscard]] Status Start() override;
  // Ends the hub, shuts the socket server down (up to the grace for requests in
  // progress), stops the scheduler, waiting for a running retention pass, and ends the
  // database's writer once what is queued is written.
  [[nodiscard]] Status Stop() override;

 private:
  void PostEvts(web::Context& c);
  void GetEvts(web::Context& c);
  void List(web::Context& c, const db::Criteria& criteria);
  void Monitor(web::Context& c, const db::Criteria& criteria);
  void GetProfile(web::Context& c);
  void GetConfiguration(web::Context& c);
  void PutConfiguration(web::Context& c);

  core::Bootstrap& root_;
  Options opts_;
  db::AuditDb& db_;
  scheduler::Scheduler& scheduler_;
  orvel::Context ctx_;  // the service's own, a child of the root context
  orvel::Context::CancelFunc cancel_;
  // Shared with the streams and the database's sink, which may outlive a Stop.
  std::shared_ptr<StreamHub> hub_;
  std::jthread dispatcher_;
  Exports exports_;
  std::unique_ptr<web::Server> server_;
  // Ends the server's live streams when the service's context ends (the daemon's stop
  // begins); gone before the server.
  std::optional<std::stop_callback<std::function<void()>>> end_streams_;
  std::jthread serving_;
  bool started_ = false;
};

// The component on "/run/orvel-edge/audit.sock" with the process's audit database, its
// exports' pace as the profile's "auditExport" sets it.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::audit
