// The offline upgrade resources: the component "offline" of boot phase
// "system_maintenance". Its Start registers, below "/api/v1/system/upgrade/offline":
//
//   GET  "/releases"                       {"data": {"productSeries", "optionCode", "release": [...]}}
//   GET  "/releases/:version"              {"data": release}            (400 "version not found")
//   GET  "/upgradable-packages/:version"   {"count": n, "data": [package, ...]}
//   POST "/upload"                         multipart "file" (the pack) and "signature" (*.signed)
//                                          -> {"message": "upload successfully"}, audit MA42
//   POST "/upgrade"                        {"version": V, "failback": bool} -> 202 task "offline-upgrade"
//   POST "/refresh-upgrade"                {"version": V} -> 202 task "offline-refresh-upgrade"
//
// Every route but the upload answers 403 "system upgrade is not available, please
// upload upgrade pack first" while the updater's release note file is missing (looked
// up on every request). A version in a body that begins with "-" is refused (400): it
// follows "-r" on the updater's command line. The task queue posts the end-of-task
// audit records (MA43 to MA46) with the version.
//
//   phases[5].services = {..., {.name = "offline", .new_func = api::offline::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the queue, which guards its own state.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/system/upgrade/offline/interface.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::offline {

inline constexpr std::string_view kGroupPath = "/api/v1/system/upgrade/offline";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::offline::Provider> provider,
          task_manager::TaskQueue& queue);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  // The availability check of every route but the upload.
  void middleware(web::Context& c);
  void getReleaseInfo(web::Context& c);
  void getReleaseInfoByVersion(web::Context& c);
  void GetUpgradablePackages(web::Context& c);
  void upload(web::Context& c);
  void upgrade(web::Context& c);
  void refreshUpgrade(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::offline::Provider> provider_;
  task_manager::TaskQueue& task_queue_;
};

// The component with the KRT3 platform's provider and the process-wide task queue.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::offline
