#include "orvel-edge/internal/api/device/info/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/info/cpu/krt.h"
#include "orvel-edge/pkg/osi/device/info/krt.h"

namespace orvel::edge::api::info {

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::info::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group("/api/v1/device/info");
  g.GET("", [provider = provider_](web::Context& c) {
    auto info = provider->GetInfo();
    if (!info) throw server::HttpError(500, info.error().message());
    c.res.Json(200, {{"data", osi::info::ToJson(*info)}});
  });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  // The summary's processor part measures against the daemon's busy meter: its baseline
  // is taken now, at the start.
  (void)osi::cpu::ProcessBusyMeter();
  return std::make_unique<Service>(root, std::make_shared<osi::info::KRTProvider>());
}

}  // namespace orvel::edge::api::info
