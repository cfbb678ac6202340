/*
 * Takes an uploaded program from the request to a queued task, and reboots the device when no task
 * is active. An upload passes the query, name, size and verification checks before the provider
 * stores it; the stored path then travels with the task, which runs it later. Until the task is
 * queued the handler itself removes the upload directory on failure, and afterwards the run or the
 * discard hook does. A refusal is thrown as HttpError, which ends the handler at that point.
 */
#include "orvel-edge/internal/api/system/general/service.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "common/tar/archive.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/server/upload_spool.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/middleware/upload.h"
#include "orvel-edge/pkg/osi/system/general/krt.h"

namespace orvel::edge::api::general {
namespace {

using server::HttpError;

constexpr std::string_view kTooLarge = "file size too large, max 100MB";
constexpr int64_t kMinTimeoutMinutes = 5;
constexpr int64_t kMaxTimeoutMinutes = 1440;

// The task's time limit in minutes; 0 (the queue's default) without "timeout".
int64_t TimeoutMinutes(const web::Request& req) {
  auto text = req.Query("timeout");
  if (!text) return 0;
  auto minutes = Atoi(*text);
  if (!minutes) throw HttpError(400, "invalid timeout");
  // Both bounds are allowed: 5 and 1440 pass, 4 and 1441 do not. An explicit "timeout=0" is
  // refused too, although 0 is what an absent parameter yields.
  if (*minutes < kMinTimeoutMinutes || *minutes > kMaxTimeoutMinutes) {
    throw HttpError(400, "invalid timeout, must be between 5 and 1440 minutes");
  }
  return *minutes;
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::general::Provider> provider,
                 task_manager::TaskQueue& queue, std::optional<task_manager::TaskLimits> limits)
    : root_(root), provider_(std::move(provider)), task_queue_(queue), limits_(std::move(limits)) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  // The bound holds while the body streams: a larger program is never spooled whole.
  g.POST("/upload-and-execute", web::LimitFilePart("file", kMaxUploadBytes, std::string(kTooLarge)),
         [this](web::Context& c) { UploadAndExecute(c); });
  g.POST("/reboot", [this](web::Context& c) { Reboot(c); });
  return {};
}

void Service::UploadAndExecute(web::Context& c) {
  const auto mode = c.req.Query("mode");
  if (!mode) throw HttpError(400, "missing mode");
  const int64_t timeout = TimeoutMinutes(c.req);
  // Tested after the timeout, so "mode=zip&timeout=4" is answered for its timeout and not for its
  // mode.
  if (*mode != "file" && *mode != "bundle") throw HttpError(400, "invalid type, must be file or bundle");

  auto part = c.req.FormFile("file");
  if (!part) throw HttpError(400, part.error().message());
  const web::UploadedFile& file = **part;
  if (auto st = validation::ValidateFileName(file.filename); !st) throw HttpError(400, st.error().message());
  // A file of exactly 104857600 bytes passes; one byte more is refused.
  if (file.size > kMaxUploadBytes) throw HttpError(400, std::string(kTooLarge));
  // Verification and the provider get this same descriptor, so both work on the one opened file
  // instead of looking the path up twice. O_CLOEXEC keeps it from being inherited by programs the
  // daemon executes.
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw HttpError(500, fmt::format("open {}: {}", file.path, ErrnoText(errno)));
  middleware::UploadVerification(fd.get(), c.req);

  auto program = *mode == "file" ? provider_->Upload(fd.get(), file.filename)
                                 : provider_->UploadTar(fd.get(), file.filename);
  if (!program) {
    // What the upload holds is the client's fault; a failing disk is the device's.
    const bool refused =
        program.error().Is(osi::general::ErrFileFormatInvalid) || program.error().Is(tar::ErrArchiveRefused);
    // A copy that found no room says so, not where it wrote.
    server::RefuseNoSpace(program.error());
    // Only the two error kinds tested above give 400; whatever else reaches this line gives 500.
    throw HttpError(refused ? 400 : 500, program.error().message());
  }
  // From here on a failure of the request takes the upload directory with it.
  const std::string dir = std::filesystem::path(*program).parent_path().string();
  // The work captures the provider and not the service, and finds the program through the path
  // handed over as the task's data. Without injected limits, the profile's are obtained anew for
  // each upload.
  auto task = task_manager::NewTask(
      "upload-and-execute", server::GetUserName(c.req), "", timeout,
      [provider = provider_](const Context& ctx, const task_manager::UserData& ud) {
        return provider->Execute(ctx, ud);
      },
      *program, limits_.value_or(task_manager::TaskLimits::FromProfile()));
  if (!task) {
    // No task exists yet to carry the discard hook, so the directory must be removed by hand.
    osi::general::RemoveUploadDir(dir);
    throw HttpError(500, task.error().message());
  }
  (*task)->SetDiscard([dir] { osi::general::RemoveUploadDir(dir); });
  // The record as queued: the worker may start the task before the answer is written.
  nlohmann::ordered_json record = (*task)->ToJson();
  // A task the queue turned down will not run, so its directory is removed here before the error
  // is raised.
  if (auto added = task_queue_.AddTask(*task); !added) {
    osi::general::RemoveUploadDir(dir);
    throw HttpError(500, added.error().message());
  }

  (void)audit::client::post("MA28", "System", "", {{"filename", file.filename}, {"taskID", (*task)->ID()}},
                            {{audit::client::FormatArg(file.filename)}});
  // 202 means queued, not finished: the client follows the outcome through the task in "data".
  c.res.Json(202, {{"data", std::move(record)}, {"message", "check the task manager for progress"}});
}

void Service::Reboot(web::Context& c) {
  // Comes before the provider call, so a refused request neither runs the reboot command nor
  // leaves an audit record.
  if (task_queue_.IsTaskActive()) {
    throw HttpError(409, "task is currently in pending or running state, please try again later");
  }
  // The audit record and the answer follow only a successful return; the result of the audit post
  // is discarded, so it can't change the 200.
  if (auto st = provider_->Reboot(); !st) throw HttpError(500, st.error().message());
  (void)audit::client::Post("MA05", {});
  c.res.Json(200, {{"message", "rebooting"}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(
      root, std::make_shared<osi::general::KRTProvider>(osi::general::MaxBundleBytesFromProfile()),
      task_manager::GetTaskQueue());
}

}  // namespace orvel::edge::api::general
