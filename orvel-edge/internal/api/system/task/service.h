// The task resources: the component "task" of boot phase "system_maintenance", through
// which clients follow and manage the long operations of the task queue. Its Start
// registers, below "/api/v1/system/tasks":
//
//   GET  ""                    {"count": n, "data": [task, ...]} (oldest first)
//   GET  "/:taskId"            {"data": task}
//   POST "/:taskId/delete"     {"message": "task deleted successfully"}      audit MA30
//   POST "/:taskId/terminate"  {"message": "task terminated successfully"}   audit MA29
//
// A task id that is not a slug answers 400 with the validator's text; an unknown one
// 404 "task not found"; a delete or terminate that the task's state forbids 409 with
// the queue's message. Access control happens before the request arrives (the
// authentication gate, through nginx).
//
//   phases[5].services = {..., {.name = "task", .new_func = api::task::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share only the queue, which guards its own state.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::task {

inline constexpr std::string_view kGroupPath = "/api/v1/system/tasks";

class Service final : public core::Service {
 public:
  // `post` records MA29 and MA30 as "System"; its failures are ignored.
  Service(core::Bootstrap& root, task_manager::TaskQueue& queue, task_manager::AuditPostFunc post);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void List(web::Context& c);
  void GetOne(web::Context& c);
  void Delete(web::Context& c);
  void Terminate(web::Context& c);

  core::Bootstrap& root_;
  task_manager::TaskQueue& task_queue_;
  task_manager::AuditPostFunc post_;
};

// The component over the process-wide queue (made here on first use) and the audit
// client.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::task
