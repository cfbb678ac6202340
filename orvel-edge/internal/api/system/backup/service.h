// The backup resources: the component "backup" of boot phase "system_maintenance". Its
// Start registers, below "/api/v1/system/backup" (each route takes the query parameter
// "partition": a data partition holding the backup; absent or empty, the tool's own
// directory):
//
//   GET  ""           {"data": {"backupDir", "createTime", "size", "compressedSize"}},
//                     or {"data": {}} without a backup
//   GET  "/estimate"  {"data": {"estimatedSize", "availableSize", "spaceSufficient", "unit"}}
//   GET  "/download"  the backup as one tar stream ("backup.tar*" files, then "info")
//   POST "/upload"    multipart "file": a backup archive (tar or tar.gz) of this model,
//                     verified by the file-verification mode ("signature" and "keyId"
//                     or "keyName", or "checksum", beside it) -> {"data": the new
//                     backup's info}
//   POST "/create"    {"compress": bool, "mode": "hot"|"cold"} -> 202 task "backup-create"
//   POST "/restore"   -> 202 task "backup-restore"  (400 without a backup)
//   POST "/delete"    -> 202 task "backup-delete"   (400 without a backup)
//
// A partition name is checked before any tool runs (400 for a name that is not one, or
// that begins with "-": it reaches the interface manager's command line); an unknown
// partition or one of the system disk answers 400, an unmounted one 409.
//
// The download's files are listed, checked and sized before its first byte, so those
// failures still answer 500, and the archive carries its length ("Content-Length"); a
// failure after the first byte, or a file that changed size meanwhile, aborts the
// connection, so a cut archive never looks whole, whatever the client's HTTP version. An upload is checked in full (model, names, types, the
// stream to its end, room) before the present backup is deleted: a refused archive
// leaves it untouched.
//
//   phases[5].services = {..., {.name = "backup", .new_func = api::backup::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless providers and the queue, which guards its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/interface.h"
#include "orvel-edge/pkg/osi/system/system_manager/backup/interface.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::backup {

inline constexpr std::string_view kGroupPath = "/api/v1/system/backup";

class Service final : public core::Service {
 public:
  struct Providers {
    std::shared_ptr<const osi::backup::Provider> backup;
    std::shared_ptr<const osi::deviceinfo::Provider> device;
    std::shared_ptr<const osi::imageinfo::Provider> image;
  };
  // `spool_dir`: where the server spools uploads; the upload's room check measures its
  // file system.
  Service(core::Bootstrap& root, Providers providers, task_manager::TaskQueue& queue, std::string spool_dir);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void GetInfo(web::Context& c);
  void Estimate(web::Context& c);
  void Download(web::Context& c);
  void Upload(web::Context& c);
  void Create(web::Context& c);
  void Restore(web::Context& c);
  void Delete(web::Context& c);

  // `getInternalInfo`: the backup's info, nullopt without a backup; the partition's
  // refusals and other failures raise their answers.
  std::optional<osi::backup::Info> getInternalInfo(const std::string& partition) const;

  core::Bootstrap& root_;
  Providers providers_;
  task_manager::TaskQueue& task_queue_;
  std::string spool_dir_;
};

// The component with the KRT3 platform's providers and the process-wide task queue.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::backup
