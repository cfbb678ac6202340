// How a maintenance resource starts a long operation: the handler makes a task of the
// work, queues it, and answers at once with the task's record; the client follows it
// below "/api/v1/system/tasks".
//
//   g.POST("/create", [this](web::Context& c) {
//     ...
//     task::Enqueue(c, task_queue_, "backup-create",
//                   [p = provider_](const Context& ctx, const task_manager::UserData& ud) {
//                     return p->Create(ctx, ud);
//                   },
//                   req);
//   });
//   // 202 {"data": <task>, "message": "check the task manager for progress"}
//
// The task is triggered by the request's acting user, has an empty description and the
// profile's time-out (counted from creation). A task that can't be made or added
// answers 500 with its error's text. Safe from any request thread.
#pragma once

#include <string>

#include "orvel-edge/pkg/task_manager/task.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::task {

inline constexpr const char* kTaskQueuedMessage = "check the task manager for progress";

// Makes the task `name`, adds it to `queue` (waiting while the queue is full) and answers
// `status` with {"data": <task>, "message": kTaskQueuedMessage}. Throws
// server::HttpError(500) when the task can't be made or added.
void Enqueue(web::Context& c, task_manager::TaskQueue& queue, std::string name, task_manager::TaskCallback callback,
             task_manager::UserData userdata = {}, int status = 202);

}  // namespace orvel::edge::api::task
