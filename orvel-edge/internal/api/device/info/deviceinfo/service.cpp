/*
 * Answers the device identity from a provider that New creates and Start hands to the route. Each
 * request asks the provider afresh; its error is thrown as a 500 with the same text.
 */
#include "orvel-edge/internal/api/device/info/deviceinfo/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"

namespace orvel::edge::api::deviceinfo {

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::deviceinfo::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group("/api/v1/device/info");
  // Capturing a copy of the shared pointer keeps the handler independent of this object's
  // lifetime.
  g.GET("/deviceinfo", [provider = provider_](web::Context& c) {
    auto info = provider->GetInfo();
    if (!info) throw server::HttpError(500, info.error().message());
    c.res.Json(200, {{"data", osi::deviceinfo::ToJson(*info)}});
  });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::deviceinfo::KeptKRT3Provider>());
}

}  // namespace orvel::edge::api::deviceinfo
