/*
 * Lets clients list, read, delete and terminate the tasks of a queue that it holds by reference. A
 * request for one task first has its id checked, then goes to the queue; a refusal leaves as a
 * thrown HttpError, so the lines after it run only on success. Delete and terminate end with an
 * audit record and a fixed message.
 */
#include "orvel-edge/internal/api/system/task/service.h"

#include <string>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::api::task {

namespace {

// The path parameter, checked as a slug (400 with the validator's text).
std::string TaskID(web::Context& c) {
  std::string id = c.req.Param("taskId");
  if (auto st = validation::ValidateID(id, validation::kIDTypeSlug); !st) {
    throw server::HttpError(400, st.error().message());
  }
  return id;
}

// The answer to a refused delete or terminate: 404 for an unknown task, 409 when the
// task's state forbids it (with the queue's message), 500 for anything else.
[[noreturn]] void Refuse(const Error& err) {
  if (err.Is(task_manager::ErrTaskNotFound)) throw server::HttpError(404, "task not found");
  if (err.Is(task_manager::ErrTaskStateConflict)) throw server::HttpError(409, err.message());
  throw server::HttpError(500, err.message());
}

}  // namespace

Service::Service(core::Bootstrap& root, task_manager::TaskQueue& queue, task_manager::AuditPostFunc post)
    : root_(root), task_queue_(queue), post_(std::move(post)) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  // The routes keep `this`, so the service must outlive the router's last request.
  g.GET("", [this](web::Context& c) { List(c); });
  g.GET("/:taskId", [this](web::Context& c) { GetOne(c); });
  g.POST("/:taskId/delete", [this](web::Context& c) { Delete(c); });
  g.POST("/:taskId/terminate", [this](web::Context& c) { Terminate(c); });
  return {};
}

void Service::List(web::Context& c) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& t : task_queue_.GetAllTasks()) data.push_back(t->ToJson());
  // Taken before `data` is moved into the answer, where its size would be lost.
  const size_t count = data.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::GetOne(web::Context& c) {
  const std::string id = TaskID(c);
  auto t = task_queue_.GetTaskByID(id);
  if (!t) throw server::HttpError(404, "task not found");
  c.res.Json(200, nlohmann::ordered_json{{"data", (*t)->ToJson()}});
}

void Service::Delete(web::Context& c) {
  const std::string id = TaskID(c);
  if (auto st = task_queue_.DeleteTask(id); !st) Refuse(st.error());
  // Posted only after the queue accepts, so a refused delete leaves no record; an empty `post_`
  // skips it.
  if (post_) (void)post_("MA30", {id});
  c.res.Json(200, nlohmann::ordered_json{{"message", "task deleted successfully"}});
}

void Service::Terminate(web::Context& c) {
  const std::string id = TaskID(c);
  // Success means the stop was accepted, not that the work has ended: while a callback ignores its
  // context the task stays running, and a second terminate succeeds and is recorded again.
  if (auto st = task_queue_.TerminateTask(id); !st) Refuse(st.error());
  if (post_) (void)post_("MA29", {id});
  c.res.Json(200, nlohmann::ordered_json{{"message", "task terminated successfully"}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, task_manager::GetTaskQueue(), task_manager::SystemAuditPost());
}

}  // namespace orvel::edge::api::task
