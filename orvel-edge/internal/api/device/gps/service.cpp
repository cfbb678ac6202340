/*
 * Serves the GPS reading over HTTP and ties the monitor's running time to the component's Start
 * and Stop.
 */
#include "orvel-edge/internal/api/device/gps/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/gps/krt.h"

namespace orvel::edge::api::gps {

Service::Service(core::Bootstrap& root, std::shared_ptr<osi::gps::Monitor> monitor,
                 std::shared_ptr<const osi::gps::Provider> provider)
    : root_(root), monitor_(std::move(monitor)), provider_(std::move(provider)) {}

Status Service::Start() {
  monitor_->Start();
  // The handler captures this, so the service must outlive every request the router passes to it.
  root_.Router().GET("/api/v1/device/gps", [this](web::Context& c) {
    auto info = provider_->GetInfo();
    // Throwing here keeps the dereference below from touching a result without a value.
    if (!info) throw server::HttpError(500, info.error().message());
    c.res.Json(200, {{"data", info->ToJson()}});
  });
  return {};
}

Status Service::Stop() {
  monitor_->Stop();
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  // The provider and the service share this one monitor, so Start and Stop act on the instance the
  // provider was given.
  auto monitor = std::make_shared<osi::gps::Monitor>();
  auto provider = std::make_shared<osi::gps::KRT3Provider>(monitor);
  return std::make_unique<Service>(root, std::move(monitor), std::move(provider));
}

}  // namespace orvel::edge::api::gps
