// The system failback resources: the component "failback" of boot phase
// "system_maintenance". Its Start registers, below "/api/v1/system/failback":
//
//   GET  ""          {"data": {"createTime", "size"}}, or {"data": {}} without a failback
//   GET  "/estimate" {"data": {"estimatedSize", "availableSize", "spaceSufficient", "unit"}}
//   POST "/enable"   {"mode": "hot"|"cold"}  -> 202 task "failback-enable"
//   POST "/disable"  -> 202 task "failback-disable"   (400 without a failback)
//
// An enable body that does not read answers 400 with the reader's message ("EOF" when
// empty), one that breaks its rules 400 with the validator's; enabling while a failback
// exists is left to the tool. A failing tool answers 500 with the provider's text. The
// task queue posts the end-of-task audit records.
//
//   phases[5].services = {..., {.name = "failback", .new_func = api::failback::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the queue, which guards its own state.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/system/system_manager/failback/interface.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::failback {

inline constexpr std::string_view kGroupPath = "/api/v1/system/failback";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::failback::Provider> provider,
          task_manager::TaskQueue& queue);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void GetInfo(web::Context& c);
  void Estimate(web::Context& c);
  void Enable(web::Context& c);
  void Disable(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::failback::Provider> provider_;
  task_manager::TaskQueue& task_queue_;
};

// The component with the KRT3 platform's provider and the process-wide task queue.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::failback
