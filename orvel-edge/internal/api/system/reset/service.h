// Reset and decommission: the component "reset" of boot phase "system_maintenance". Its
// Start registers, below "/api/v1/system":
//
//   POST "/reset"         -> 202 task "reset"
//   POST "/decommission"  -> 202 task "decommission"
//
// Neither route reads a body or query parameters; the action runs when the task
// queue's single worker reaches it, and the queue posts its end-of-task audit record.
//
//   phases[5].services = {..., {.name = "reset", .new_func = api::reset::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the queue, which guards its own state.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/system/reset/interface.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::api::reset {

inline constexpr std::string_view kGroupPath = "/api/v1/system";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::reset::Provider> provider,
          task_manager::TaskQueue& queue);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
  std::shared_ptr<const osi::reset::Provider> provider_;
  task_manager::TaskQueue& task_queue_;
};

// The component with the KRT3 platform's provider and the process-wide task queue.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::reset
