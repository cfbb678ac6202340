// The snapshot resources: the component "snapshot" of boot phase "system_maintenance".
// Its Start registers, below "/api/v1/system/snapshot":
//
//   GET  ""          {"data": {"createTime", "size"}}, or {"data": {}} without a snapshot
//   GET  "/estimate" {"data": {"estimatedSize", "availableSize", "spaceSufficient", "unit"}}
//   POST "/create"   {"mode": "hot"|"cold"}  -> 202 task "snapshot-create"
//   POST "/restore"  -> 202 task "snapshot-restore"   (400 without a snapshot)
//   POST "/delete"   -> 202 task "snapshot-delete"    (400 without a snapshot)
//
// A create body that does not read answers 400 with the reader's message ("EOF" when
// empty), one that breaks its rules 400 with the validator's; a failing tool answers
// 500 with the provider's text. The task queue posts the end-of-task audit records.
//
//   phases[5].services = {..., {.name = "snapshot", .new_func = api::snapshot::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the queue, which guards its own state.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/system/system_manager/snapshot/interface.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::snapshot {

inline constexpr std::string_view kGroupPath = "/api/v1/system/snapshot";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::snapshot::Provider> provider,
          task_manager::TaskQueue& queue);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void GetInfo(web::Context& c);
  void Estimate(web::Context& c);
  void Create(web::Context& c);
  void Restore(web::Context& c);
  void Delete(web::Context& c);
  // 400 "no snapshot available, please create a snapshot first" without a snapshot.
  void RequireSnapshot();

  core::Bootstrap& root_;
  std::shared_ptr<const osi::snapshot::Provider> provider_;
  task_manager::TaskQueue& task_queue_;
};

// The component with the KRT3 platform's provider and the process-wide task queue.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::snapshot
