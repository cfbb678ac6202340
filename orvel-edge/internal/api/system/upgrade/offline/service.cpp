/*
 * Serves the releases of an uploaded upgrade pack, takes in new packs and starts upgrades. Reads
 * ask the provider anew on each request and keep nothing between them; the two upgrade calls only
 * check the body and queue a task, whose callback calls the provider later on. Handlers refuse by
 * throwing HttpError, so the steps after a check can rely on it. Apart from upload, a route first
 * passes the availability check.
 */
#include "orvel-edge/internal/api/system/upgrade/offline/service.h"

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/api/system/task/area.h"
#include "orvel-edge/internal/api/system/task/enqueue.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/server/upload_spool.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/system/upgrade/offline/krt.h"

namespace orvel::edge::api::offline {
namespace {

namespace off = osi::offline;

// The path's version (400 "version is required" when empty).
std::string PathVersion(const web::Context& c) {
  std::string version = c.req.Param("version");
  if (version.empty()) throw server::HttpError(400, "version is required");
  return version;
}

// A request body bound to `Req` and checked: 400 with the reader's or the validator's
// text; a version that the updater would read as an option is refused too.
template <class Req>
Req ReadRequest(std::string_view body, const char* record) {
  auto req = task::ReadTaskBody<Req>(body);
  validation::Validation v(record);
  v.Field("Version", req.version).Required();
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());
  // Required has already caught an empty version, so this sees text: "-x" is refused, "1-x"
  // passes.
  if (req.version.starts_with('-')) throw server::HttpError(400, "invalid version: must not begin with '-'");
  return req;
}

// A file part of the form: 400 `missing` when absent, 500 for another form error, 400
// for a file name that is not one.
off::UploadedFile FormPart(const web::Context& c, std::string_view field, const char* missing) {
  auto file = c.req.FormFile(field);
  if (!file) {
    if (file.error().Is(web::ErrMissingFile)) throw server::HttpError(400, missing);
    throw server::HttpError(500, file.error().message());
  }
  // The name is the client's own text, and the pack's also goes into the audit record, so it is
  // checked before it is handed on.
  if (auto st = validation::ValidateFileName((*file)->filename); !st) {
    throw server::HttpError(400, st.error().message());
  }
  return {.filename = (*file)->filename, .path = (*file)->path};
}

// The file name's text from its last dot on ("" without a dot).
std::string_view Extension(std::string_view name) {
  // "pack.tar.signed" gives ".signed" and "signed" gives "". The result points into `name`, whose
  // text must outlive it.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const off::Provider> provider, task_manager::TaskQueue& queue)
    : root_(root), provider_(std::move(provider)), task_queue_(queue) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  auto available = [this](web::Context& c) { middleware(c); };
  g.GET("/releases", available, [this](web::Context& c) { getReleaseInfo(c); });
  g.GET("/releases/:version", available, [this](web::Context& c) { getReleaseInfoByVersion(c); });
  g.GET("/upgradable-packages/:version", available, [this](web::Context& c) { GetUpgradablePackages(c); });
  // No availability check here: uploading is how a pack gets there, and the check would block the
  // first one.
  g.POST("/upload", [this](web::Context& c) { upload(c); });
  g.POST("/upgrade", available, [this](web::Context& c) { upgrade(c); });
  g.POST("/refresh-upgrade", available, [this](web::Context& c) { refreshUpgrade(c); });
  return {};
}

void Service::middleware(web::Context& c) {
  // Returning lets the route's handler run. Things may change between this check and the handler's
  // own calls, so the handlers test the provider's results as well.
  if (provider_->IsAvailable()) return;
  c.Abort();
  throw server::HTTPErrorForbidden("system upgrade is not available, please upload upgrade pack first");
}

void Service::getReleaseInfo(web::Context& c) {
  auto info = provider_->GetReleaseInfo();
  if (!info) throw server::HttpError(500, info.error().message());
  c.res.Json(200, {{"data", off::ToJson(*info)}});
}

void Service::getReleaseInfoByVersion(web::Context& c) {
  const std::string version = PathVersion(c);
  auto info = provider_->GetReleaseInfo();
  if (!info) throw server::HttpError(500, info.error().message());
  for (const off::Release& r : info->release) {
    // An exact text match: "1.0" does not find "1.0.0".
    if (r.version == version) {
      c.res.Json(200, {{"data", off::ToJson(r)}});
      return;
    }
  }
  throw server::HttpError(400, "version not found");
}

void Service::GetUpgradablePackages(web::Context& c) {
  const std::string version = PathVersion(c);
  auto info = provider_->GetReleaseInfo();
  if (!info) throw server::HttpError(500, info.error().message());
  // Settled before the provider is asked for packages, so an unknown version answers 400 and not
  // the 500 of a provider failure.
  bool known = false;
  for (const off::Release& r : info->release) known = known || r.version == version;
  if (!known) throw server::HttpError(400, "version not found");
  auto pkgs = provider_->GetUpgradablePackages(version);
  if (!pkgs) throw server::HttpError(500, pkgs.error().message());
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const off::Package& p : *pkgs) data.push_back(off::ToJson(p));
  // Taken before `data` is moved away.
  const size_t count = data.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::upload(web::Context& c) {
  off::UploadedFile pack = FormPart(c, "file", "missing 'file' in form-data");
  off::UploadedFile signature = FormPart(c, "signature", "missing 'signature' in form-data");
  // The comparison is case-sensitive, so "pack.SIGNED" is refused. Both parts and this ending are
  // checked before the provider is given anything.
  if (Extension(signature.filename) != ".signed") throw server::HttpError(400, "file extension must be .signed");
  if (auto st = provider_->Upload(pack, signature); !st) {
    // A pack that found no room where it is saved says so, not where that was.
    server::RefuseNoSpace(st.error());
    throw server::HttpError(500, st.error().message());
  }
  // Reached only after a successful upload. The result of the post is dropped, so a lost record
  // does not turn the answer into an error.
  const audit::client::FormatArg args[] = {pack.filename};
  (void)audit::client::post("MA42", "System", "", audit::client::Detail(), args);
  c.res.Json(200, {{"message", "upload successfully"}});
}

void Service::upgrade(web::Context& c) {
  auto req = ReadRequest<off::UpgradeRequest>(c.req.Body(), "UpgradeRequest");
  // The callback copies the shared pointer, which keeps the provider alive however long the task
  // waits or runs. The checked request travels as the task's user data and comes back as `ud`;
  // nothing of `c` may be captured, since the request can be over by then.
  task::Enqueue(
      c, task_queue_, "offline-upgrade",
      [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Upgrade(ctx, ud); }, req);
}

void Service::refreshUpgrade(web::Context& c) {
  // Differs from upgrade in the body's type and the provider call; a bad body throws here, before
  // a task is queued.
  auto req = ReadRequest<off::RefreshUpgradeRequest>(c.req.Body(), "RefreshUpgradeRequest");
  task::Enqueue(
      c, task_queue_, "offline-refresh-upgrade",
      [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->RefreshUpgrade(ctx, ud); },
      req);
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<off::KRTProvider>(), task_manager::GetTaskQueue());
}

}  // namespace orvel::edge::api::offline
