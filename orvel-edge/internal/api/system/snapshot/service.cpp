/*
 * Answers snapshot reads straight from the provider and turns create, restore and delete into
 * queued tasks. The shared task helpers shape the answers and throw the HTTP errors, so a handler
 * here picks the provider call, the task name and the check before it. Restore and delete first
 * ask whether a snapshot exists, while create checks its request body.
 */
#include "orvel-edge/internal/api/system/snapshot/service.h"

#include "orvel-edge/internal/api/system/task/area.h"
#include "orvel-edge/internal/api/system/task/enqueue.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/system/system_manager/snapshot/krt.h"

namespace orvel::edge::api::snapshot {

namespace snap = osi::snapshot;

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

// A missing snapshot is a normal answer here, 200 with an empty object, where RequireSnapshot
// turns the same error into 400.
void Service::GetInfo(web::Context& c) { task::AnswerCopy(c, provider_->GetInfo(), snap::ErrNoSnapshotFile); }

void Service::Estimate(web::Context& c) { task::AnswerEstimate(c, provider_->EstimateSize()); }

void Service::Create(web::Context& c) {
  // Throws on a bad body before anything is queued. The checked request goes to Enqueue as its
  // last argument; the callable captures just the provider.
  snap::SnapshotReq req = task::ReadModeRequest<snap::SnapshotReq>(c.req.Body(), "SnapshotReq");
  task::Enqueue(
      c, task_queue_, "snapshot-create",
      [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Create(ctx, ud); }, req);
}

void Service::RequireSnapshot() {
  task::RequireCopy(provider_->GetInfo(), snap::ErrNoSnapshotFile,
                    "no snapshot available, please create a snapshot first");
}

void Service::Restore(web::Context& c) {
  // Asked during the request, so a missing snapshot is refused at once and no task is queued.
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
