/*
 * Offers two POST routes that hand a reset or a decommission to the task queue instead of running
 * it inside the request. Start binds the handlers, and each gives the queue a callable around the
 * shared provider.
 */
#include "orvel-edge/internal/api/system/reset/service.h"

#include "orvel-edge/internal/api/system/task/enqueue.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/system/reset/krt.h"

namespace orvel::edge::api::reset {

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::reset::Provider> provider,
                 task_manager::TaskQueue& queue)
    : root_(root), provider_(std::move(provider)), task_queue_(queue) {}

// The handlers capture this, so the service must outlive the routes it registers.
Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.POST("/reset", [this](web::Context& c) {
    // The callable holds its own shared_ptr to the provider, which keeps it alive until the task
    // has run.
    task::Enqueue(c, task_queue_, "reset",
                  [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Reset(ctx, ud); });
  });
  g.POST("/decommission", [this](web::Context& c) {
    task::Enqueue(c, task_queue_, "decommission", [p = provider_](const Context& ctx, const task_manager::UserData& ud) {
      return p->Decommission(ctx, ud);
    });
  });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::reset::KRTProvider>(), task_manager::GetTaskQueue());
}

}  // namespace orvel::edge::api::reset
