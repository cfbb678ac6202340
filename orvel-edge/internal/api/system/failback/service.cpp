#include "orvel-edge/internal/api/system/failback/service.h"

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/api/system/task/enqueue.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/system/system_manager/failback/krt.h"

namespace orvel::edge::api::failback {
namespace {

namespace fb = osi::failback;

// The enable body, bound and checked (400 with the reader's or the validator's text).
fb::FailbackReq ReadRequest(std::string_view body) {
  if (TrimSpace(body).empty()) throw server::HttpError(400, "EOF");
  auto doc = ParseJson(body);
  if (!doc) throw server::HttpError(400, doc.error().message());
  fb::FailbackReq req;
  if (auto st = fb::ReadJson(*doc, req); !st) throw server::HttpError(400, st.error().message());
  validation::Validation v("FailbackReq");
  v.Field("Mode", req.Mode).Required().OneOf({"cold", "hot"});
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());
  return req;
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const fb::Provider> provider, task_manager::TaskQueue& queue)
    : root_(root), provider_(std::move(provider)), task_queue_(queue) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.GET("", [this](web::Context& c) { GetInfo(c); });
  g.GET("/estimate", [this](web::Context& c) { Estimate(c); });
  g.POST("/enable", [this](web::Context& c) { Enable(c); });
  g.POST("/disable", [this](web::Context& c) { Disable(c); });
  return {};
}

void Service::GetInfo(web::Context& c) {
  auto info = provider_->GetInfo();
  if (!info) {
    if (info.error().Is(fb::ErrNoSystemFailbackFile)) {
      c.res.Json(200, {{"data", nlohmann::ordered_json::object()}});
      return;
    }
    throw server::HttpError(500, info.error().message());
  }
  c.res.Json(200, {{"data", fb::ToJson(*info)}});
}

void Service::Estimate(web::Context& c) {
  auto est = provider_->EstimateSize();
  if (!est) throw server::HttpError(500, est.error().message());
  c.res.Json(200, {{"data", ToJson(*est)}});
}

void Service::Enable(web::Context& c) {
  fb::FailbackReq req = ReadRequest(c.req.Body());
  task::Enqueue(
      c, task_queue_, "failback-enable",
      [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Enable(ctx, ud); }, req);
}

void Service::Disable(web::Context& c) {
  auto info = provider_->GetInfo();
  if (!info) {
    if (info.error().Is(fb::ErrNoSystemFailbackFile)) {
      throw server::HttpError(400, "no system failback available, please enable system failback first");
    }
    throw server::HttpError(500, info.error().message());
  }
  task::Enqueue(c, task_queue_, "failback-disable",
                [p = provider_](const Context& ctx, const task_manager::UserData& ud) { return p->Disable(ctx, ud); });
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<fb::KRTProvider>(), task_manager::GetTaskQueue());
}

}  // namespace orvel::edge::api::failback
