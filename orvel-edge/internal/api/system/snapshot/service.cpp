#include "orvel-edge/internal/api/system/snapshot/service.h"

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/api/system/task/enqueue.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/system/system_manager/snapshot/krt.h"

namespace orvel::edge::api::snapshot {
namespace {

namespace snap = osi::snapshot;

// The create body, bound and checked (400 with the reader's or the validator's text).
snap::SnapshotReq ReadRequest(std::string_view body) {
  if (TrimSpace(body).empty()) throw server::HttpError(400, "EOF");
  auto doc = ParseJson(body);
  if (!doc) throw server::HttpError(400, doc.error().message());
  snap::SnapshotReq req;
  if (auto st = snap::ReadJson(*doc, req); !st) throw server::HttpError(400, st.error().message());
  validation::Validation v("SnapshotReq");
  v.Field("Mode", req.Mode).Required().OneOf({"cold", "hot"});
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());
  return req;
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const snap::Provider> provider,
                 task_manager::TaskQueue& queue)
    : root_(root), provider_(std::move(provider)), task_queue_(queue) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.GET("", [this](web::Context& c) { GetInfo(c); });
  g.GET("/estimate", [this](web::Context& c) { Estimate(c); });
  g.POST("/create", [this](web::Context& c) { Create(c); });
  g.POST("/restore", [this](web::Context& c) { Restore(c); });
  g.POST("/delete", [this](web::Context& c) { Delete(c); });
  return {};
}

void Service::GetInfo(web::Context& c) {
  auto info = provider_->GetInfo();
  if (!info) {
    if (info.error().Is(snap::ErrNoSnapshotFile)) {
      c.res.Json(200, {{"data", nlohmann::ordered_json::object()}});
      return;
    }
    throw server::HttpError(500, info.error().message());
  }
  c.res.Json(200, {{"data", snap::ToJson(*info)}});
}

void Service::Estimate(web::Context& c) {
  auto est = provider_->EstimateSize();
  if (!est) throw server::HttpError(500, est.error().message());
  c.res.Json(200, {{"data", ToJson(*est)}});
}

void Service::Create(web::Context& c) {
  snap::SnapshotReq req = ReadRequest(c.req.Body());
  task::Enqueue(
      c, task_queue_, "snapshot-create",
      [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Create(ctx, ud); }, req);
}

void Service::RequireSnapshot() {
  auto info = provider_->GetInfo();
  if (info) return;
  if (info.error().Is(snap::ErrNoSnapshotFile)) {
    throw server::HttpError(400, "no snapshot available, please create a snapshot first");
  }
  throw server::HttpError(500, info.error().message());
}

void Service::Restore(web::Context& c) {
  RequireSnapshot();
  task::Enqueue(c, task_queue_, "snapshot-restore",
                [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Restore(ctx, ud); });
}

void Service::Delete(web::Context& c) {
  RequireSnapshot();
  task::Enqueue(c, task_queue_, "snapshot-delete",
                [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Delete(ctx, ud); });
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<snap::KRTProvider>(), task_manager::GetTaskQueue());
}

}  // namespace orvel::edge::api::snapshot
