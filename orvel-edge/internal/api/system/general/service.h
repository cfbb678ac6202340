// Reboot and upload-and-execute: the component "general", first of boot phase
// "system_maintenance" (it makes the process-wide task queue). Its Start registers,
// below "/api/v1/system":
//
//   POST "/upload-and-execute?mode=file|bundle[&timeout=MINUTES]"   multipart: "file"
//        (and what the file-verification mode asks for: "checksum", or "signature"
//        with "keyId" or "keyName")
//        -> 202 {"data": task, "message": "check the task manager for progress"}
//   POST "/reboot"  -> 200 {"message": "rebooting"}                        audit MA05
//
// Upload-and-execute saves the program ("file": the upload itself; "bundle": a tar or
// tar.gz whose top level holds the regular file "run") into a fresh upload directory
// and queues the task "upload-and-execute", whose work runs it there once with the
// time limit "timeout" (5 to 1440 minutes; absent: the queue's default), and posts
// MA28 as "System" with {"filename", "taskID"}. The directory goes when the run ends,
// when the request fails after making it, and when the task expires unrun. Checks, in
// order, each ending the request with 400: "missing mode", "invalid timeout", "invalid
// timeout, must be between 5 and 1440 minutes", "invalid type, must be file or
// bundle", the form reader's text (also "file size too large, max 100MB": the part is
// cut at 100 MiB while it streams, and the connection closes after the answer), the file
// name rule; then the upload verification's answer; a bundle without a regular "run"
// at its top: 400 "file format invalid: ...". Other failures: 500 with their text.
//
// Reboot refuses with 409 while a task is pending or running, and answers only after
// "reboot" returned.
//
//   phases[5].services = {{.name = "general", .new_func = api::general::New}, ...};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the queue, which guards its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/system/general/interface.h"
#include "orvel-edge/pkg/task_manager/task_queue.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::general {

inline constexpr std::string_view kGroupPath = "/api/v1/system";
// The largest program or bundle: 100 MiB, that size itself included.
inline constexpr uint64_t kMaxUploadBytes = 104857600;

class Service final : public core::Service {
 public:
  // `limits`: the tasks' limits (tests shorten their minutes); nullopt: the profile's.
  Service(core::Bootstrap& root, std::shared_ptr<const osi::general::Provider> provider,
          task_manager::TaskQueue& queue, std::optional<task_manager::TaskLimits> limits = std::nullopt);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void UploadAndExecute(web::Context& c);
  void Reboot(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::general::Provider> provider_;
  task_manager::TaskQueue& task_queue_;
  std::optional<task_manager::TaskLimits> limits_;
};

// The component with the KRT3 platform's provider and the process-wide task queue,
// which it makes.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::general
