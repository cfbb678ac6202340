/*
 * Serves the memory record and, on a second route, its used percentage alone. Both handlers share
 * the provider that New creates, ask it anew on each request, and turn its error into a thrown 500
 * with the same text.
 */
#include "orvel-edge/internal/api/device/info/memory/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/info/memory/krt.h"

namespace orvel::edge::api::memory {

Service::Service(core::Bootstrap& root, std::shared_ptr<const osi::memory::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  web::RouterGroup g = root_.Router().Group("/api/v1/device/info/memory");
  g.GET("", [provider = provider_](web::Context& c) {
    auto info = provider->GetInfo();
    if (!info) throw server::HttpError(500, info.error().message());
    c.res.Json(200, {{"data", osi::memory::ToJson(*info)}});
  });
  // This route makes its own reading, so its percentage can differ from the one in a record
  // fetched a moment earlier.
  g.GET("/usage", [provider = provider_](web::Context& c) {
    auto usage = provider->GetUsage();
    if (!usage) throw server::HttpError(500, usage.error().message());
    c.res.Json(200, {{"data", osi::memory::ToJson(*usage)}});
  });
  return {};
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::memory::KRTProvider>());
}

}  // namespace orvel::edge::api::memory
