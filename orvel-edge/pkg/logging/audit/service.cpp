#include "orvel-edge/pkg/logging/audit/service.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/root.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/answer_pace.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/server/recovery.h"
#include "orvel-edge/internal/server/upload_spool.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/logging/audit/criteria.h"
#include "orvel-edge/pkg/logging/audit/db/time_zone.h"
#include "orvel-edge/pkg/logging/audit/export.h"
#include "orvel-edge/pkg/logging/audit/models/audit_const.h"
#include "orvel-edge/pkg/logging/audit/selection.h"

namespace orvel::edge::audit {
namespace {

using nlohmann::ordered_json;

const edgef::Logger kServiceLog("audit");
const edgef::Logger kHttpLog("httpServer");

constexpr std::string_view kLastIdHeader = "last-audit-id";

std::string EventText(uint64_t id, const models::AuditEntry& e) {
  return fmt::format("id:{}\nevent:message\ndata:{}\n\n", id, web::JsonMarshal(e.ToJson()));
}

// "last-audit-id" as an unsigned decimal; 0 when absent or not such a number.
uint64_t LastAuditId(const web::Request& req) {
  const std::string text = req.Header(kLastIdHeader);
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

// Unregisters a stream from the hub when the last copy of its answer's producer goes,
// on every path the request takes.
class Registration {
 public:
  Registration(std::shared_ptr<StreamHub> hub, std::shared_ptr<HubClient> client)
      : hub_(std::move(hub)), client_(std::move(client)) {
    hub_->Register(client_);
  }
  ~Registration() { hub_->Unregister(client_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<StreamHub> hub_;
  std::shared_ptr<HubClient> client_;
};

// Gathers a streamed answer into chunks of about 64 KiB, each written (and flushed) at
// once; a tail set aside is written by Finish. Status() turns false once the client is
// gone, and everything after is dropped.
class ChunkedWriter {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  explicit ChunkedWriter(web::StreamWriter& w) : w_(w) {}

  void Add(std::string_view text) {
    if (!ok_) return;
    buf_ += text;
    if (buf_.size() >= kChunk) Flush();
  }
  void Tail(std::string text) { tail_ = std::move(text); }
  void Finish() {
    Add(tail_);
    tail_.clear();
    Flush();
  }
  orvel::Status Status() const {
    if (ok_) return {};
    return Fail(Error::New("the client stopped reading"));
  }

 private:
  void Flush() {
    if (ok_ && !buf_.empty()) ok_ = w_.Write(buf_);
    buf_.clear();
  }
  web::StreamWriter& w_;
  std::string buf_;
  std::string tail_;
  bool ok_ = true;
};

}  // namespace

Audit::Audit(core::Bootstrap& root) : Audit(root, Options{}) {}

Audit::Audit(core::Bootstrap& root, Options options)
    : root_(root),
      opts_(std::move(options)),
      db_(opts_.db != nullptr ? *opts_.db : db::Default()),
      scheduler_(opts_.scheduler != nullptr ? *opts_.scheduler : scheduler::InitScheduler()),
      exports_(opts_.exports, opts_.spool ? opts_.spool : server::UploadSpool()) {
  if (opts_.socket_path.empty()) opts_.socket_path = RootPath(client::kAuditSocketPath);
  if (!opts_.zone_name) opts_.zone_name = db::DeviceZoneName;
}

Audit::~Audit() { (void)Stop(); }

Status Audit::Start() {
  db_.InitAuditConf();
  // Before any route is added, so that every audit route has the error envelope.
  root_.Router().Use(server::Recovery);
  root_.Router().Use(server::PlatformToolsOfClient);

  std::tie(ctx_, cancel_) = orvel::Context::WithCancel(root_.Context());
  hub_ = std::make_shared<StreamHub>();
  dispatcher_ = std::jthread([hub = hub_, ctx = ctx_] { hub->Run(ctx); });
  db_.SetStreamSink([hub = hub_](std::span<const models::AuditEntry> records) {
    // Never waits: a transaction the hub has no room for is stored but not streamed.
    (void)hub->queue().Push(MakeBatch(records));
  });

  auto group = root_.Router().Group(kGroupPath);
  group.POST("", [this](web::Context& c) { PostEvts(c); });
  group.GET("", [this](web::Context& c) { GetEvts(c); });
  group.GET("/profile", [this](web::Context& c) { GetProfile(c); });
  group.GET("/configuration", [this](web::Context& c) { GetConfiguration(c); });
  group.PUT("/configuration", [this](web::Context& c) { PutConfiguration(c); });

  // The router belongs to the bootstrap, which outlives every component.
  web::ServerOptions so;
  so.read_header_timeout = kReadHeaderTimeout;
  // Its uploads (none of its routes reads one) would share the daemon's one spool.
  server::UseUploadSpool(so, "audit");
  so.log = [](std::string_view line) { kHttpLog.Error("{}", line); };
  server::UseActingUser(so);
  // The lists it serves are held to the same pace as on the daemon's socket.
  server::UseAnswerPace(so, edgef::defaultProfile().httpServer);
  server_ = std::make_unique<web::Server>(root_.Router(), so);
  // Its streams end as the stop begins, with the daemon's socket's (core/server).
  end_streams_.emplace(ctx_.Token(), std::function<void()>([srv = server_.get()] { srv->EndStreams(); }));
  // Listen replaces a socket file left by another run (or another audit process) and
  // gives the socket mode 0644.
  if (auto st = server_->Listen(opts_.socket_path); !st) {
    kServiceLog.Warn("{}", st.error());
  } else {
    kServiceLog.Info("listening and serving HTTP on unix:/{}", opts_.socket_path);
    serving_ = std::jthread([this] {
      Status served = server_->Serve();
      // The end of a shutdown that Stop asked for is no failure.
      if (!served && served.error().Is(web::ErrServerClosed)) {
        kServiceLog.Info("{}", served.error());
      } else if (!served) {
        kServiceLog.Warn("{}", served.error());
      }
    });
  }

  scheduler_.Start();
  db_.ClearAudits(false);
  started_ = true;
  return {};
}

Status Audit::Stop() {
  if (!started_) return {};
  started_ = false;
  cancel_();
  if (dispatcher_.joinable()) dispatcher_.join();
  end_streams_.reset();
  server_->Shutdown(opts_.shutdown_grace);
  if (serving_.joinable()) serving_.join();
  kServiceLog.Info("server shutdown success");
  scheduler_.Stop();
  // Posts already queued (and the pass's alerts) are written before the service ends.
  db_.StopWriter();
  db_.SetStreamSink(nullptr);
  return {};
}

void Audit::PostEvts(web::Context& c) {
  auto doc = ParseJson(c.req.Body());
  if (!doc) throw server::HTTPErrorBadRequest("invalid input, err: {}", doc.error());
  auto entry = models::PostEntry::FromJson(*doc);
  if (!entry) throw server::HTTPErrorBadRequest("invalid input, err: {}", entry.error());
  if (auto st = entry->Validate(); !st) throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
  if (auto st = db_.AddAudit(entry->auditId, entry->source, entry->sourceIp, entry->message, entry->detail); !st) {
    if (st.error().Is(db::ErrNotInProfiles)) throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
    throw server::HttpError(500, st.error().message());
  }
  c.res.Json(200, {{"data", "ok"}});
}

void Audit::GetEvts(web::Context& c) {
  const db::Criteria criteria = GetCriteria(c);
  if (c.req.Query("download")) {
    ServeExport(c, criteria, db_, exports_, opts_.zone_name);
  } else if (c.req.Query("monitor")) {
    Monitor(c, criteria);
  } else {
    List(c, criteria);
  }
}

void Audit::List(web::Context& c, const db::Criteria& criteria) {
  auto sel = BatchedSelection::Begin(c, db_, criteria, db::ReadOptions{.total = true, .stop = c.req.ctx.Token()});
  if (!sel) {
    // The listing stays answerable: it shows nothing.
    if (!c.req.ctx.Done()) kServiceLog.Warn("logd failed to find the logs from db: {}", sel.error());
    c.res.Data(200, "application/json; charset=utf-8",
               fmt::format(R"({{"count":0,"data":[],"limit":{},"offset":{},"total":0}})", criteria.limit,
                           criteria.offset));
    return;
  }
  // Written a batch at a time, each read before it is written: a list without a limit
  // costs the memory of one batch, and its client's pace holds no read open.
  c.res.Chunked(200, "application/json; charset=utf-8", [this, criteria, sel = *sel](web::StreamWriter& w) {
    ChunkedWriter out(w);
    const db::DisplayZone zone = db_.ListZone();
    // The count and the total are those of the selection's start.
    out.Add(fmt::format(R"({{"count":{},"data":[)", sel->count()));
    int64_t written = 0;
    for (;;) {
      auto batch = sel->Next(w.Done().Token());
      if (!out.Status() || w.Done().Done()) return;  // the client went away
      // Part of the answer is out: it is cut rather than ended as if it were whole.
      if (!batch) throw std::runtime_error(fmt::format("audit list failed while written: {}", batch.error()));
      if (batch->empty()) break;
      for (auto& e : *batch) {
        if (e.created) e.created->offset = zone.OffsetAt(e.created->instant);
        if (written++ > 0) out.Add(",");
        out.Add(web::JsonMarshal(e.ToJson()));
      }
    }
    out.Add(fmt::format(R"(],"limit":{},"offset":{},"total":{}}})", criteria.limit, criteria.offset, sel->total()));
    out.Finish();
  });
}

void Audit::Monitor(web::Context& c, const db::Criteria& criteria) {
  auto client = std::make_shared<HubClient>(criteria, opts_.client_buffer);
  // Registered before the backlog is read, so that nothing stored meanwhile is missed.
  auto registration = std::make_shared<Registration>(hub_, client);

  uint64_t last_id = LastAuditId(c.req);
  std::shared_ptr<BatchedSelection> backlog;
  if (c.req.Query("limit") && last_id == 0) {
    // The newest matching records up to the limit, oldest first; their ids are read
    // before the stream begins, so that a failure can still be answered.
    if (auto st = db_.Open(); !st) throw server::HTTPErrorf(500, "failed to find the logs from db: {}", st.error());
    db::Criteria newest = criteria;
    newest.offset = 0;
    newest.orderBy.clear();
    newest.descending = false;
    auto sel = BatchedSelection::Begin(c, db_, newest, db::ReadOptions{.tail = true, .stop = c.req.ctx.Token()});
    if (!sel) throw server::HTTPErrorf(500, "failed to find the logs from db: {}", sel.error());
    backlog = *sel;
  }

  c.res.headers.Set("Cache-Control", "no-cache");
  c.res.headers.Set("Connection", "keep-alive");
  c.res.headers.Set("X-Accel-Buffering", "no");
  c.res.Stream(200, std::string(kStreamContentType),
               [this, registration, client, backlog, last_id, ping = opts_.ping_period](web::StreamWriter& w) mutable {
                 if (!w.Write(": connected\n\n")) return;
                 if (backlog) {
                   // Written a batch at a time, each read before it is written.
                   const db::DisplayZone zone = db_.ListZone();
                   ChunkedWriter out(w);
                   for (;;) {
                     auto batch = backlog->Next(w.Done().Token());
                     if (!out.Status() || w.Done().Done()) return;  // the client went away
                     if (!batch) throw std::runtime_error(fmt::format("failed to find the logs from db: {}", batch.error()));
                     if (batch->empty()) break;
                     for (auto& e : *batch) {
                       if (e.created) e.created->offset = zone.OffsetAt(e.created->instant);
                       last_id = e.id;
                       out.Add(EventText(e.id, e));
                     }
                   }
                   out.Finish();
                   if (!out.Status()) return;
                 }
                 // The hub was joined before the backlog was read, so a record committed just
                 // before can come both ways: the backlog already had it.
                 const uint64_t backlog_end = backlog ? static_cast<uint64_t>(backlog->largest()) : 0;
                 backlog.reset();
                 while (true) {
                   Batch batch;
                   switch (client->Next(w.Done(), ping, batch)) {
                     case HubClient::Wait::kItem: {
                       std::string events;
                       for (const auto& e : *batch) {
                         if (e.id <= backlog_end || !Match(client->criteria(), e)) continue;
                         // Event ids never go down, even for a record also sent in the backlog.
                         last_id = std::max(last_id, e.id);
                         events += EventText(last_id, e);
                       }
                       if (!events.empty() && !w.Write(events)) return;
                       break;
                     }
                     case HubClient::Wait::kTimeout:
                       if (!w.Write(": ping\n\n")) return;
                       break;
                     case HubClient::Wait::kClosed:
                       return;
                   }
                 }
               });
}

void Audit::GetProfile(web::Context& c) {
  struct Event {
    std::string id;
    models::AuditConst entry;
  };
  std::vector<Event> events;
  for (const auto& [id, entry] : models::BuiltinAudits()) events.push_back({id, entry});
  for (const auto& [id, entry] : models::DefaultCatalogue().Custom()) events.push_back({id, entry});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.id < b.id; });

  ordered_json list = ordered_json::array();
  std::vector<std::string> names;
  for (const auto& ev : events) {
    list.push_back(ordered_json{{"eventId", ev.id},
                                {"category", ev.entry.category},
                                {"name", ev.entry.name},
                                {"severity", ev.entry.severity}});
    names.push_back(ev.entry.name);
  }
  std::sort(names.begin(), names.end());
  ordered_json data;
  data["events"] = std::move(list);
  data["names"] = names;
  data["severities"] = {models::kSeverityNotice, models::kSeverityAlert};
  c.res.Json(200, {{"data", data}});
}

void Audit::GetConfiguration(web::Context& c) {
  c.res.Json(200, {{"data", db_.GetConfiguration().ToJson()}});
}

void Audit::PutConfiguration(web::Context& c) {
  auto doc = ParseJson(c.req.Body());
  if (!doc) throw server::HTTPErrorBadRequest("invalid input, err: {}", doc.error());
  // Keys absent from the body keep their current values.
  auto conf = db::Configuration::Decode(*doc, db_.GetConfiguration());
  if (!conf) throw server::HTTPErrorBadRequest("invalid input, err: {}", conf.error());
  if (auto st = db_.SetConfiguration(*conf); !st) {
    if (st.error().Is(db::ErrMarshalConfig) || st.error().Is(db::ErrWriteConfig)) {
      throw server::HttpError(500, st.error().message());
    }
    throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
  }
  client::PostByUser(c, "CU01", client::Detail(), {"Audit"});
  db_.ClearAudits(false);
  c.res.Json(200, {{"data", db_.GetConfiguration().ToJson()}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  // The exports' pace as the profile tunes it; the service's own where it says nothing.
  const edgef::AuditExportProfile& tuned = edgef::defaultProfile().auditExport;
  Audit::Options options;
  if (tuned.minPaceBytesPerSecond > 0) options.exports.min_pace = tuned.minPaceBytesPerSecond;
  if (tuned.paceGraceSeconds > 0) options.exports.pace_grace = std::chrono::seconds(tuned.paceGraceSeconds);
  return std::make_unique<Audit>(root, std::move(options));
}

}  // namespace orvel::edge::audit
