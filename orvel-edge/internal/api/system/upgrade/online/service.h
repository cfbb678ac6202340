// The online upgrade resource: the component "online" of boot phase
// "system_maintenance". Its Start registers, below "/api/v1/system/upgrade/online":
//
//   GET  "/packages"             {"data": [Package...], "count": n}
//   GET  "/upgradable-packages"  {"data": [UpgradablePackage...], "count": n}
//   GET  "/sources"              {"data": [Source...], "count": n}
//   POST "/update"               {"message": "update success"}            audit MA39
//   POST "/upgrade"              {"packages"?: [name...]}, query "dry-run"
//        "dry-run=true": {"data": [UpgradablePackage...], "count": n}
//        otherwise:      200 {"data": task, "message": "check the task manager for progress"}
//
// The upgrade itself runs as the task "online-upgrade" of the task queue, whose end
// posts MA40 or MA41 with the names joined by ",". A package name that begins with "-"
// is refused with 400 before anything runs (a tool would read it as an option); a body
// that does not read answers 400 with the reader's text; a failing back-end answers 500
// with its text.
//
//   phases[5].services = {..., {.name = "online", .new_func = api::online::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the queue, which guards its own state.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/interface.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::online {

inline constexpr std::string_view kGroupPath = "/api/v1/system/upgrade/online";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::online::Provider> provider,
          task_manager::TaskQueue& queue);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void GetPackages(web::Context& c);
  void GetUpgradePackages(web::Context& c);
  void GetSources(web::Context& c);
  void Update(web::Context& c);
  void Upgrade(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::online::Provider> provider_;
  task_manager::TaskQueue& task_queue_;
};

// The component with the KRT3 platform's provider and the process-wide task queue.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::online
