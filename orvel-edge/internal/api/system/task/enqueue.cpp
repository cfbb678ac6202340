/*
 * Turns a piece of work into a queued task and answers the request with that task's record; a task
 * that can't be made or added ends in a thrown 500.
 */
#include "orvel-edge/internal/api/system/task/enqueue.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::api::task {

void Enqueue(web::Context& c, task_manager::TaskQueue& queue, std::string name, task_manager::TaskCallback callback,
             task_manager::UserData userdata, int status) {
  auto t = task_manager::NewTask(std::move(name), server::GetUserName(c.req), "", 0, std::move(callback),
                                 std::move(userdata));
  if (!t) throw server::HttpError(500, t.error().message());
  auto added = queue.AddTask(*t);
  if (!added) throw server::HttpError(500, added.error().message());
  // The record is read after the add, so a quick worker may already have moved its state on.
  c.res.Json(status, nlohmann::ordered_json{{"data", (*added)->ToJson()}, {"message", kTaskQueuedMessage}});
}

}  // namespace orvel::edge::api::task
