/*
 * Connects the failback routes to a provider and a task queue. The two reads call the provider on
 * the request's own thread and pass its result to the shared answer helpers. Enable and disable
 * only queue a task, whose work calls the provider later on, so a tool failure there shows up in
 * the task and not in the request's answer.
 */
#include "orvel-edge/internal/api/system/failback/service.h"

#include "orvel-edge/internal/api/system/task/area.h"
#include "orvel-edge/internal/api/system/task/enqueue.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/system/system_manager/failback/krt.h"

namespace orvel::edge::api::failback {

namespace fb = osi::failback;

Service::Service(core::Bootstrap& root, std::shared_ptr<const fb::Provider> provider, task_manager::TaskQueue& queue)
    : root_(root), provider_(std::move(provider)), task_queue_(queue) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.GET("", [this](web::Context& c) { GetInfo(c); });
  g.GET("/estimate", [this](web::Context& c) { Estimate(c); });
  g.POST("/enable", [this](web::Context& c) { Enable(c); });
  g.POST("/disable", [this](web::Context& c) { Disable(c); });
  return {};
}

void Service::GetInfo(web::Context& c) { task::AnswerCopy(c, provider_->GetInfo(), fb::ErrNoSystemFailbackFile); }

void Service::Estimate(web::Context& c) { task::AnswerEstimate(c, provider_->EstimateSize()); }

void Service::Enable(web::Context& c) {
  fb::FailbackReq req = task::ReadModeRequest<fb::FailbackReq>(c.req.Body(), "FailbackReq");
  // The work holds its own reference to the provider instead of `this`, so it doesn't depend on
  // the service's lifetime.
  task::Enqueue(
      c, task_queue_, "failback-enable",
      [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Enable(ctx, ud); }, req);
}

void Service::Disable(web::Context& c) {
  // Checked before queueing, so a request without a failback ends here and leaves no task behind.
  task::RequireCopy(provider_->GetInfo(), fb::ErrNoSystemFailbackFile,
                    "no system failback available, please enable system failback first");
  task::Enqueue(c, task_queue_, "failback-disable",
                [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Disable(ctx, ud); });
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<fb::KRTProvider>(), task_manager::GetTaskQueue());
}

}  // namespace orvel::edge::api::failback
