/*
 * Serves the processor record and its busy percentages from one provider shared by both routes.
 * Start registers the handlers; each asks the provider, throws a 500 carrying the provider's error
 * text on failure, and otherwise answers the JSON under "data".
 */
#include "orvel-edge/internal/api/device/info/cpu/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/info/cpu/krt.h"

namespace orvel::edge::api::cpu {

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::cpu::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group("/api/v1/device/info/cpu");
  // The handler copies the shared pointer instead of capturing this, so the provider lives as long
  // as the route does.
  g.GET("", [provider = provider_](web::Context& c) {
    auto info = provider->GetInfo();
    if (!info) throw server::HttpError(500, info.error().message());
    c.res.Json(200, {{"data", osi::cpu::ToJson(*info)}});
  });
  g.GET("/usage", [provider = provider_](web::Context& c) {
    auto usage = provider->GetUsage();
    if (!usage) throw server::HttpError(500, usage.error().message());
    c.res.Json(200, {{"data", osi::cpu::ToJson(*usage)}});
  });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  // The provider takes the daemon's busy meter, and with it the baseline of the first
  // reading.
  return std::make_unique<Service>(root, std::make_shared<osi::cpu::KRTProvider>());
}

}  // namespace orvel::edge::api::cpu
